// Interning of host objects to dense integers with the host mapping's key semantics (hash, then
// identity or equality), so the graph walks run on C++ integers while matching dict lookups exactly.
#pragma once

#include "corvane/nb.h"

#include <vector>

namespace corvane::arvelle {

class ObjTable {
public:
    explicit ObjTable(size_t expected = 8) { reset(expected); }
    ~ObjTable() { release(); }
    ObjTable(const ObjTable &) = delete;
    ObjTable &operator=(const ObjTable &) = delete;

    /// Index of `key`, or -1 when absent. Raises what hashing or comparing raises.
    int find(PyObject *key) const {
        Py_hash_t h = PyObject_Hash(key);
        if (h == -1) throw nb::python_error();
        return find_hashed(key, h);
    }

    /// Index of `key`, interning it with the next free index when absent.
    int intern(PyObject *key, bool *inserted = nullptr) {
        Py_hash_t h = PyObject_Hash(key);
        if (h == -1) throw nb::python_error();
        int found = find_hashed(key, h);
        if (inserted) *inserted = found < 0;
        if (found >= 0) return found;
        if ((used_ + 1) * 2 > slots_.size()) grow();
        int value = static_cast<int>(keys_.size());
        place(key, h, value);
        Py_INCREF(key);
        keys_.push_back(key);
        return value;
    }

    size_t size() const { return keys_.size(); }
    /// The interned object of an index (borrowed; the table holds it).
    PyObject *key(int index) const { return keys_[static_cast<size_t>(index)]; }

private:
    struct Slot {
        PyObject *key = nullptr;
        Py_hash_t hash = 0;
        int value = -1;
    };
    std::vector<Slot> slots_;
    std::vector<PyObject *> keys_;
    size_t used_ = 0;

    void reset(size_t expected) {
        size_t cap = 16;
        while (cap < expected * 2 + 2) cap <<= 1;
        slots_.assign(cap, Slot{});
        keys_.reserve(expected);
    }
    void release() {
        for (PyObject *k : keys_) Py_DECREF(k);
        keys_.clear();
    }
    int find_hashed(PyObject *key, Py_hash_t h) const {
        size_t mask = slots_.size() - 1;
        size_t i = static_cast<size_t>(h) & mask;
        while (true) {
            const Slot &s = slots_[i];
            if (!s.key) return -1;
            if (s.key == key) return s.value;
            if (s.hash == h) {
                int eq = PyObject_RichCompareBool(s.key, key, Py_EQ);
                if (eq < 0) throw nb::python_error();
                if (eq) return s.value;
            }
            i = (i + 1) & mask;
        }
    }
    void place(PyObject *key, Py_hash_t h, int value) {
        size_t mask = slots_.size() - 1;
        size_t i = static_cast<size_t>(h) & mask;
        while (slots_[i].key) i = (i + 1) & mask;
        slots_[i] = Slot{key, h, value};
        ++used_;
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, Slot{});
        used_ = 0;
        for (const Slot &s : old)
            if (s.key) place(s.key, s.hash, s.value);
    }
};

}  // namespace corvane::arvelle
