// Interning of host objects to dense integers with the host mapping's key semantics (hash, then
// identity or equality), so the graph walks run on C++ integers while matching dict lookups exactly.
#pragma once

#include "corvane/nb.h"

#include <cstdint>
#include <cstring>
#include <memory>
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
        if ((keys_.size() + 1) * 2 > slots_.size()) grow();
        int value = static_cast<int>(keys_.size());
        place(h, value);
        Py_INCREF(key);
        keys_.push_back(key);
        hashes_.push_back(h);
        return value;
    }

    size_t size() const { return keys_.size(); }
    /// Sizes an empty table for `expected` keys, sparing the regrowth while it fills.
    void reserve(size_t expected) {
        if (keys_.empty()) reset(expected);
    }
    /// The interned object of an index (borrowed; the table holds it).
    PyObject *key(int index) const { return keys_[static_cast<size_t>(index)]; }

private:
    // Slots are kept small (a hash tag and an index) so that large tables stay cache friendly; the
    // keys and their full hashes live in insertion order beside them.
    struct Slot {
        uint32_t tag = 0;
        int32_t value = -1;
    };
    std::vector<Slot> slots_;
    std::vector<PyObject *> keys_;
    std::vector<Py_hash_t> hashes_;

    /// Equality of two exact texts, as the host's text comparison decides it (same kind, length, code units).
    static bool texts_equal(PyObject *a, PyObject *b) {
        Py_ssize_t len = PyUnicode_GET_LENGTH(a);
        int kind = PyUnicode_KIND(a);
        return len == PyUnicode_GET_LENGTH(b) && kind == static_cast<int>(PyUnicode_KIND(b)) &&
               std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(len) * static_cast<size_t>(kind)) == 0;
    }
    static uint32_t tag_of(Py_hash_t h) {
        uint64_t u = static_cast<uint64_t>(h);
        return static_cast<uint32_t>(u ^ (u >> 32));
    }
    void reset(size_t expected) {
        size_t cap = 16;
        while (cap < expected * 2 + 2) cap <<= 1;
        slots_.assign(cap, Slot{});
        keys_.reserve(expected);
        hashes_.reserve(expected);
    }
    void release() {
        for (PyObject *k : keys_) Py_DECREF(k);
        keys_.clear();
    }
    int find_hashed(PyObject *key, Py_hash_t h) const {
        size_t mask = slots_.size() - 1;
        uint32_t tag = tag_of(h);
        for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
            const Slot &s = slots_[i];
            if (s.value < 0) return -1;
            if (s.tag != tag) continue;
            PyObject *candidate = keys_[static_cast<size_t>(s.value)];
            if (candidate == key) return s.value;
            if (hashes_[static_cast<size_t>(s.value)] != h) continue;
            if (PyUnicode_CheckExact(candidate) && PyUnicode_CheckExact(key)) {
                // Equal texts: ids read from edges are mostly other objects than the graph's keys.
                if (texts_equal(candidate, key)) return s.value;
                continue;
            }
            int eq = PyObject_RichCompareBool(candidate, key, Py_EQ);
            if (eq < 0) throw nb::python_error();
            if (eq) return s.value;
        }
    }
    void place(Py_hash_t h, int value) {
        size_t mask = slots_.size() - 1;
        size_t i = static_cast<size_t>(h) & mask;
        while (slots_[i].value >= 0) i = (i + 1) & mask;
        slots_[i] = Slot{tag_of(h), value};
    }
    void grow() {
        slots_.assign(slots_.size() * 2, Slot{});
        for (size_t v = 0; v < keys_.size(); ++v) place(hashes_[v], static_cast<int>(v));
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
        allocate(cap);
    }
    /// Inserts the key; false when it was already present.
    bool insert(const Key &k) {
        if ((count_ + 1) * 2 > cap_) grow();
        return place(k);
    }
    bool contains(const Key &k) const {
        size_t mask = cap_ - 1;
        for (size_t i = hash(k) & mask;; i = (i + 1) & mask) {
            if (!used_[i]) return false;
            if (keys_[i] == k) return true;
        }
    }

private:
    // Key slots are left uninitialised: `used_` tells which hold a key, so only the flags are cleared.
    std::unique_ptr<Key[]> keys_;
    std::unique_ptr<unsigned char[]> used_;
    size_t cap_ = 0, count_ = 0;
    void allocate(size_t cap) {
        keys_.reset(new Key[cap]);
        used_.reset(new unsigned char[cap]());
        cap_ = cap;
        count_ = 0;
    }
    static size_t hash(const Key &k) {
        // Every bit of every word reaches the low bits that pick the slot (a full 64-bit finaliser per word).
        uint64_t h = 0x9E3779B97F4A7C15ULL;
        for (int i = 0; i < Words; ++i) {
            h ^= k.w[i];
            h ^= h >> 33;
            h *= 0xff51afd7ed558ccdULL;
            h ^= h >> 33;
            h *= 0xc4ceb9fe1a85ec53ULL;
            h ^= h >> 33;
        }
        return static_cast<size_t>(h);
    }
    bool place(const Key &k) {
        size_t mask = cap_ - 1;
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
        std::unique_ptr<Key[]> old_keys = std::move(keys_);
        std::unique_ptr<unsigned char[]> old_used = std::move(used_);
        size_t old_cap = cap_;
        allocate(old_cap * 2);
        for (size_t i = 0; i < old_cap; ++i)
            if (old_used[i]) place(old_keys[i]);
    }
};

using PairSet = FlatSet<1>;
using EdgeSet = FlatSet<2>;

}  // namespace corvane::arvelle
