// Interning of host objects to dense integers with the host mapping's key semantics (hash, then
// identity or equality), so the graph walks run on C++ integers while matching dict lookups exactly.
#pragma once

#include "corvane/nb.h"

#include <cstdint>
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

namespace corvane::arvelle {

/// Open-addressing set of fixed-size integer keys (interned ids packed into 64-bit words), for the
/// duplicate and connection tests that validation makes once per edge.
template <int Words>
class FlatSet {
public:
    struct Key {
        uint64_t w[Words];
        bool operator==(const Key &o) const {
            for (int i = 0; i < Words; ++i)
                if (w[i] != o.w[i]) return false;
            return true;
        }
    };
    explicit FlatSet(size_t expected = 8) {
        size_t cap = 16;
        while (cap < expected * 2 + 2) cap <<= 1;
        keys_.resize(cap);
        used_.assign(cap, 0);
    }
    /// Inserts the key; false when it was already present.
    bool insert(const Key &k) {
        if ((count_ + 1) * 2 > keys_.size()) grow();
        return place(k);
    }
    bool contains(const Key &k) const {
        size_t mask = keys_.size() - 1;
        for (size_t i = hash(k) & mask;; i = (i + 1) & mask) {
            if (!used_[i]) return false;
            if (keys_[i] == k) return true;
        }
    }

private:
    std::vector<Key> keys_;
    std::vector<unsigned char> used_;
    size_t count_ = 0;
    static size_t hash(const Key &k) {
        uint64_t h = 0x9E3779B97F4A7C15ULL;
        for (int i = 0; i < Words; ++i) {
            h ^= k.w[i] + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
            h *= 0xff51afd7ed558ccdULL;
        }
        return static_cast<size_t>(h ^ (h >> 33));
    }
    bool place(const Key &k) {
        size_t mask = keys_.size() - 1;
        for (size_t i = hash(k) & mask;; i = (i + 1) & mask) {
            if (!used_[i]) {
                used_[i] = 1;
                keys_[i] = k;
                ++count_;
                return true;
            }
            if (keys_[i] == k) return false;
        }
    }
    void grow() {
        std::vector<Key> old_keys;
        std::vector<unsigned char> old_used;
        old_keys.swap(keys_);
        old_used.swap(used_);
        keys_.resize(old_keys.size() * 2);
        used_.assign(keys_.size(), 0);
        count_ = 0;
        for (size_t i = 0; i < old_keys.size(); ++i)
            if (old_used[i]) place(old_keys[i]);
    }
};

using PairSet = FlatSet<1>;
using EdgeSet = FlatSet<2>;

}  // namespace corvane::arvelle
