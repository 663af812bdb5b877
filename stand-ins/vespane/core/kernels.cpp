// Numeric kernels of the Vespane stand-in (see kernels.h for the buffer layouts).
#include "kernels.h"

#include "parallel.h"

#include <algorithm>
#include <limits>

namespace vespane::core {

std::ptrdiff_t first_negative(const Index *ids, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (ids[i] < 0) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

Index max_entry(const Index *ids, std::size_t n) {
    Index best = -1;
    for (std::size_t i = 0; i < n; ++i) best = std::max(best, ids[i]);
    return best;
}

namespace {

inline std::uint64_t byte_swapped(std::uint64_t v) {
    v = ((v & 0x00ff00ff00ff00ffULL) << 8) | ((v >> 8) & 0x00ff00ff00ff00ffULL);
    v = ((v & 0x0000ffff0000ffffULL) << 16) | ((v >> 16) & 0x0000ffff0000ffffULL);
    return (v << 32) | (v >> 32);
}

// The loops below reduce the entries to the largest one read as unsigned, which is also the check: a
// negative entry is larger than every index. Four running maxima, not one: a single one would chain
// every entry's comparison to the one before, and the loop would wait on that chain instead of on
// memory.

/// The entry `word` as the machine reads it.
template <bool Swap>
inline std::uint64_t entry(std::uint64_t word) {
    return Swap ? byte_swapped(word) : word;
}

inline void keep_larger(std::uint64_t &top, std::uint64_t v) { top = v > top ? v : top; }

inline std::uint64_t largest_of(const std::uint64_t (&tops)[4]) {
    return std::max(std::max(tops[0], tops[1]), std::max(tops[2], tops[3]));
}

/// The pass over `n` words: each read from `source` in the machine's order and, where `Write`, written
/// to `target` (which may be `source` itself: each word is read before it is written). In place without
/// a swap there is nothing to write, and the words are only read.
template <bool Swap, bool Write = true>
std::uint64_t pass_words(const std::uint64_t *source, std::uint64_t *target, std::size_t n) {
    std::uint64_t tops[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint64_t v = entry<Swap>(source[i + k]);
            if (Write) target[i + k] = v;
            keep_larger(tops[k], v);
        }
    for (; i < n; ++i) {
        const std::uint64_t v = entry<Swap>(source[i]);
        if (Write) target[i] = v;
        keep_larger(tops[0], v);
    }
    return largest_of(tops);
}

/// The largest of `pass(first, count)` over `n` entries. Large tables (a file's connectivity) are
/// passed over in a few slices at once: the pass is bound by memory traffic (and, for a copy, by the
/// first touch of the new pages), which one thread cannot saturate.
template <typename Pass>
std::uint64_t largest_in_slices(std::size_t n, Pass pass) {
    constexpr std::size_t slice_minimum = std::size_t(1) << 19;
    const std::size_t slices = std::min<std::size_t>(4, std::max<std::size_t>(1, n / slice_minimum));
    std::vector<std::uint64_t> tops(slices, 0);
    run_tasks(slices, [&](std::size_t s) {
        const std::size_t first = n * s / slices, last = n * (s + 1) / slices;
        tops[s] = pass(first, last - first);
    });
    return *std::max_element(tops.begin(), tops.end());
}

bool holds_negative(std::uint64_t top) {
    return top > static_cast<std::uint64_t>(std::numeric_limits<Index>::max());
}

/// The refusal of entries of which one at least is negative, naming the first.
InvalidInput negative_refusal(const Index *entries, std::size_t n) {
    return InvalidInput("connectivity holds the negative node index " +
                        std::to_string(entries[first_negative(entries, n)]));
}

/// What the passes return: the largest entry, -1 for none.
Index largest_entry(std::uint64_t top, std::size_t n) { return n ? static_cast<Index>(top) : Index{-1}; }

/// Copies `n` words in the machine's order, in slices; returns the largest read as unsigned.
std::uint64_t copied_in_slices(const std::uint64_t *source, std::uint64_t *target, std::size_t n, bool swap) {
    return largest_in_slices(n, [&](std::size_t first, std::size_t count) {
        return swap ? pass_words<true>(source + first, target + first, count)
                    : pass_words<false>(source + first, target + first, count);
    });
}

}  // namespace

Index copy_checked_indices(const std::uint64_t *source, Index *target, std::size_t n, bool swap) {
    // Index and its unsigned twin may alias: the words are written as they are read.
    const std::uint64_t top = copied_in_slices(source, reinterpret_cast<std::uint64_t *>(target), n, swap);
    if (holds_negative(top)) throw negative_refusal(target, n);
    return largest_entry(top, n);
}

void copy_words_in_order(const std::uint64_t *source, std::uint64_t *target, std::size_t n, bool swap) {
    copied_in_slices(source, target, n, swap);
}

Index swap_checked_indices(std::uint64_t *words, std::size_t n, bool swap) {
    auto pass = [&](std::size_t first, std::size_t count) {
        return swap ? pass_words<true>(words + first, words + first, count)
                    : pass_words<false, false>(words + first, words + first, count);
    };
    const std::uint64_t top = largest_in_slices(n, pass);
    if (holds_negative(top)) {
        const InvalidInput refusal = negative_refusal(reinterpret_cast<const Index *>(words), n);
        // A refused table is left as it came: swapping is its own inverse.
        if (swap) largest_in_slices(n, pass);
        throw refusal;
    }
    return largest_entry(top, n);
}

std::vector<Index> sorted_unique(const Index *ids, std::size_t n) {
    if (first_negative(ids, n) >= 0) throw InvalidInput("ids must not be negative");
    const Index top = max_entry(ids, n);
    std::vector<Index> out;
    if (n == 0) return out;
    // Dense ids (the usual case: node or element numbers) are sorted by marking, sparse ones by sort.
    if (static_cast<std::size_t>(top) <= 4 * n + 1024) {
        std::vector<std::uint8_t> mark(static_cast<std::size_t>(top) + 1, 0);
        for (std::size_t i = 0; i < n; ++i) mark[static_cast<std::size_t>(ids[i])] = 1;
        return ids_of(mark.data(), mark.size());
    }
    out.assign(ids, ids + n);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void require_sorted_unique(const Index *ids, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i)
        if (ids[i] <= ids[i - 1]) throw InvalidInput("ids must be sorted and unique");
}

std::vector<Index> union_sorted(const Index *a, std::size_t na, const Index *b, std::size_t nb) {
    require_sorted_unique(a, na);
    require_sorted_unique(b, nb);
    std::vector<Index> out;
    out.reserve(na + nb);
    std::set_union(a, a + na, b, b + nb, std::back_inserter(out));
    return out;
}

std::vector<Index> intersect_sorted(const Index *a, std::size_t na, const Index *b, std::size_t nb) {
    require_sorted_unique(a, na);
    require_sorted_unique(b, nb);
    std::vector<Index> out;
    out.reserve(std::min(na, nb));
    std::set_intersection(a, a + na, b, b + nb, std::back_inserter(out));
    return out;
}

std::vector<Index> complement_sorted(const Index *ids, std::size_t n, Index count) {
    require_sorted_unique(ids, n);
    std::vector<Index> out;
    if (count <= 0) return out;
    // The result is sized at once, so a count too large for memory fails here, not after filling it.
    const Index *lo = std::lower_bound(ids, ids + n, Index{0});
    const Index *hi = std::lower_bound(lo, ids + n, count);
    out.reserve(static_cast<std::size_t>(count) - static_cast<std::size_t>(hi - lo));
    std::size_t j = 0;
    for (Index v = 0; v < count; ++v) {
        while (j < n && ids[j] < v) ++j;
        if (j < n && ids[j] == v) continue;
        out.push_back(v);
    }
    return out;
}

std::vector<Index> slice_range(const Index *ids, std::size_t n, Index lo, Index hi) {
    require_sorted_unique(ids, n);
    const Index *begin = std::lower_bound(ids, ids + n, lo);
    const Index *end = std::lower_bound(begin, ids + n, hi);
    std::vector<Index> out(begin, end);
    for (Index &v : out)
        if (__builtin_sub_overflow(v, lo, &v))
            throw InvalidInput("ids shifted by " + std::to_string(lo) + " do not fit in 64 bits");
    return out;
}

std::vector<std::uint8_t> mask_of(const Index *ids, std::size_t n, Index count) {
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(std::max<Index>(count, 0)), 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (ids[i] < 0 || ids[i] >= count)
            throw InvalidInput("id " + std::to_string(ids[i]) + " is outside 0.." +
                               std::to_string(count - 1));
        mask[static_cast<std::size_t>(ids[i])] = 1;
    }
    return mask;
}

std::vector<Index> rows_with_all_nodes(const Index *conn, std::size_t rows, std::size_t cols,
                                       const std::uint8_t *node_mask, std::size_t mask_size) {
    std::vector<Index> out;
    for (std::size_t r = 0; r < rows; ++r) {
        const Index *row = conn + r * cols;
        bool all = true;
        for (std::size_t c = 0; c < cols && all; ++c) {
            const Index node = row[c];
            all = node >= 0 && static_cast<std::size_t>(node) < mask_size &&
                  node_mask[static_cast<std::size_t>(node)];
        }
        if (all) out.push_back(static_cast<Index>(r));
    }
    return out;
}

void mark_nodes(const Index *conn, std::size_t rows, std::size_t cols, const Index *selected,
                std::size_t n_selected, std::uint8_t *mask, std::size_t n_nodes) {
    const std::size_t count = selected ? n_selected : rows;
    for (std::size_t k = 0; k < count; ++k) {
        const Index id = selected ? selected[k] : static_cast<Index>(k);
        if (id < 0 || static_cast<std::size_t>(id) >= rows)
            throw InvalidInput("element id " + std::to_string(id) + " is out of range for " +
                               std::to_string(rows) + " elements");
        const std::size_t r = static_cast<std::size_t>(id);
        const Index *row = conn + r * cols;
        for (std::size_t c = 0; c < cols; ++c) {
            if (row[c] < 0 || static_cast<std::size_t>(row[c]) >= n_nodes)
                throw InvalidInput("element " + std::to_string(r) + " uses node " +
                                   std::to_string(row[c]) + ", the mesh has " +
                                   std::to_string(n_nodes) + " nodes");
            mask[static_cast<std::size_t>(row[c])] = 1;
        }
    }
}

std::vector<Index> ids_of(const std::uint8_t *mask, std::size_t n) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += mask[i] != 0;
    std::vector<Index> out;
    out.reserve(total);
    for (std::size_t i = 0; i < n; ++i)
        if (mask[i]) out.push_back(static_cast<Index>(i));
    return out;
}

namespace {

/// The three-column case, with the matrix and shifts in registers: the common one, and a loop the
/// compiler can keep in flight at memory speed.
void affine_rows_3(const double *points, std::size_t rows, const double A[9], const double pre[3],
                   const double post[3], double *out) {
    const double a00 = A[0], a01 = A[1], a02 = A[2], a10 = A[3], a11 = A[4], a12 = A[5], a20 = A[6], a21 = A[7],
                 a22 = A[8];
    const double p0 = pre[0], p1 = pre[1], p2 = pre[2], q0 = post[0], q1 = post[1], q2 = post[2];
    for (std::size_t r = 0; r < rows; ++r) {
        const double x = points[3 * r] - p0, y = points[3 * r + 1] - p1, z = points[3 * r + 2] - p2;
        out[3 * r] = x * a00 + y * a10 + z * a20 + q0;
        out[3 * r + 1] = x * a01 + y * a11 + z * a21 + q1;
        out[3 * r + 2] = x * a02 + y * a12 + z * a22 + q2;
    }
}

}  // namespace

void affine_rows(const double *points, std::size_t rows, std::size_t dim, const double A[9],
                 const double pre[3], const double post[3], double *out) {
    if (dim == 3) return affine_rows_3(points, rows, A, pre, post, out);
    for (std::size_t r = 0; r < rows; ++r) {
        double p[3] = {0.0, 0.0, 0.0};
        for (std::size_t c = 0; c < dim; ++c) p[c] = points[r * dim + c];
        // The padding zeros are shifted too, so a 2-D point is treated as lying in the plane z = 0.
        for (int c = 0; c < 3; ++c) p[c] -= pre[c];
        for (std::size_t c = 0; c < dim; ++c)
            out[r * dim + c] = p[0] * A[0 * 3 + c] + p[1] * A[1 * 3 + c] + p[2] * A[2 * 3 + c] + post[c];
    }
}

void assemble_vtk_cells(const std::vector<CellBlock> &blocks, Index n_points, Index *offsets,
                        Index *connectivity, std::uint8_t *types) {
    Index position = 0;
    std::size_t cell = 0;
    offsets[0] = 0;
    for (const CellBlock &b : blocks) {
        const std::size_t n = b.rows * b.cols;
        Index outside = 0;
        bool bad = false;
        for (std::size_t i = 0; i < n; ++i) {
            const Index node = b.conn[i];
            if (node < 0 || node >= n_points) {
                outside = node;
                bad = true;
            }
            connectivity[position + static_cast<Index>(i)] = node;
        }
        if (bad)
            throw InvalidInput("an element uses node " + std::to_string(outside) + ", the mesh has " +
                               std::to_string(n_points) + " nodes");
        for (std::size_t r = 0; r < b.rows; ++r) {
            position += static_cast<Index>(b.cols);
            offsets[cell + 1] = position;
            types[cell] = b.type;
            ++cell;
        }
    }
}

}  // namespace vespane::core
