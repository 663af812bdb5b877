// Numeric kernels of the Vespane stand-in: flat algorithms over index and coordinate buffers.
//
// No host (Python) types appear here; the binding module converts arrays at the boundary.
// Index buffers are int64 (the library's index type); coordinates are float64, row-major.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vespane::core {

using Index = std::int64_t;

/// A refused input: the binding turns it into the host's ValueError with the same text.
struct InvalidInput : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

/// Position of the first negative entry of `ids[0..n)`, or -1 when every entry is >= 0. [O(n)]
std::ptrdiff_t first_negative(const Index *ids, std::size_t n);

/// Largest entry of `ids[0..n)`, or -1 for an empty buffer. [O(n)]
Index max_entry(const Index *ids, std::size_t n);

/// Copies `n` index entries from `source` (raw 64-bit words, byte-swapped first when `swap`) into
/// `target` in one pass, and checks them on the way: a negative entry is refused (naming it).
/// Returns the largest entry, or -1 for an empty buffer. [O(n)]
Index copy_checked_indices(const std::uint64_t *source, Index *target, std::size_t n, bool swap);

/// Copies `n` raw 64-bit words (coordinates or values, byte-swapped first when `swap`) from `source` to
/// `target`, which may be `source` itself (each word is read before it is written), large buffers in
/// the slices `copy_checked_indices` uses. [O(n)]
void copy_words_in_order(const std::uint64_t *source, std::uint64_t *target, std::size_t n, bool swap);

/// The same pass as `copy_checked_indices` in place, for a table its owner gives away: `words` are byte-swapped when `swap`
/// (and only read otherwise), after which they hold the int64 entries. A negative entry is refused
/// (naming it) with the words left as they came. Returns the largest entry, or -1 for an empty
/// buffer. [O(n)]
Index swap_checked_indices(std::uint64_t *words, std::size_t n, bool swap);

/// Sorted, duplicate-free copy of `ids`; negative entries are refused. [O(n log n), O(n + max) when dense]
std::vector<Index> sorted_unique(const Index *ids, std::size_t n);

/// Refuses a buffer that is not strictly ascending (the set operations below need sorted,
/// duplicate-free ids; anything else would give a silently wrong result). [O(n)]
void require_sorted_unique(const Index *ids, std::size_t n);

/// Union of two sorted duplicate-free buffers. [O(a + b)]
std::vector<Index> union_sorted(const Index *a, std::size_t na, const Index *b, std::size_t nb);

/// Intersection of two sorted duplicate-free buffers. [O(a + b)]
std::vector<Index> intersect_sorted(const Index *a, std::size_t na, const Index *b, std::size_t nb);

/// Entries of [0, count) missing from the sorted duplicate-free buffer `ids`. [O(count)]
std::vector<Index> complement_sorted(const Index *ids, std::size_t n, Index count);

/// Entries of the sorted buffer `ids` inside [lo, hi), shifted by -lo. [O(log n + k)]
std::vector<Index> slice_range(const Index *ids, std::size_t n, Index lo, Index hi);

/// Marks `ids` in a byte mask of `count` entries; ids outside [0, count) are refused. [O(n + count)]
std::vector<std::uint8_t> mask_of(const Index *ids, std::size_t n, Index count);

/// Local ids of the rows of `conn` (rows x cols) whose nodes are all marked in `node_mask`
/// (nodes beyond the mask count as unmarked). [O(rows * cols)]
std::vector<Index> rows_with_all_nodes(const Index *conn, std::size_t rows, std::size_t cols,
                                       const std::uint8_t *node_mask, std::size_t mask_size);

/// Marks in `mask` (size n_nodes) every node used by rows `selected` of `conn`; a null
/// `selected` means every row. Rows outside [0, rows) and nodes outside [0, n_nodes) are
/// refused. [O(k * cols)]
void mark_nodes(const Index *conn, std::size_t rows, std::size_t cols, const Index *selected,
                std::size_t n_selected, std::uint8_t *mask, std::size_t n_nodes);

/// Ids of the marked entries of a byte mask, ascending. [O(n)]
std::vector<Index> ids_of(const std::uint8_t *mask, std::size_t n);

/// out = (p - pre) * A + post for each row p of `points` (rows x dim, dim <= 3): rows are padded
/// with zeros to three components, transformed, and the first `dim` components kept. [O(rows)]
void affine_rows(const double *points, std::size_t rows, std::size_t dim, const double A[9],
                 const double pre[3], const double post[3], double *out);

/// One block of cells for VTK assembly: `rows` cells of `cols` nodes each, of VTK cell type `type`.
struct CellBlock {
    const Index *conn;
    std::size_t rows;
    std::size_t cols;
    std::uint8_t type;
};

/// VTK cell arrays of the blocks in order: offsets (cells + 1 entries), flat connectivity and one
/// cell type per cell, written to caller buffers sized by the block totals. A node index outside
/// [0, n_points) is refused, since VTK would read past its point array. [O(total nodes)]
void assemble_vtk_cells(const std::vector<CellBlock> &blocks, Index n_points, Index *offsets,
                        Index *connectivity, std::uint8_t *types);

}  // namespace vespane::core
