// Finite-element transfer operators of the Vespane stand-in: point location in a source mesh and the
// interpolation weights of nodal (P1: every element type's own shape functions) and piecewise-constant
// (P0) fields at target points.
//
// No host types appear here. Coordinates are float64 rows of three components (the binding pads
// narrower meshes with zeros); connectivity is int64, row-major, in VTK's local numbering of every
// type (corner nodes first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "element_shapes.h"
#include "kernels.h"

namespace vespane::core {

/// One block of candidate source elements: the selected rows of one element container.
///   conn: rows x cols node indices; selected: local row ids (n_selected of them, ascending);
///   first_global: global id of row 0 (the container's offset in the mesh's element order).
struct SourceBlock {
    Shape shape;
    const Index *conn;
    std::size_t rows;
    std::size_t cols;
    const Index *selected;
    std::size_t n_selected;
    Index first_global;
};

/// The transfer operator in compressed-row form plus, per target point, how it was resolved.
///   indptr (targets + 1), indices and weights: the rows of the operator, columns ascending within a
///   row, every row summing to 1 (non-negative for linear types; quadratic shape functions are negative
///   in parts of their element); status: 0 when the point lies in a source element, 1 when the
///   nearest entity was taken; entity: the source element holding the point, else the node (P1) or
///   element (P0) taken as nearest.
struct TransferOperator {
    std::vector<Index> indptr;
    std::vector<Index> indices;
    std::vector<double> weights;
    std::vector<std::int8_t> status;
    std::vector<Index> entity;
};

/// Builds the operator from the source's nodes (n_nodes x 3) and candidate element blocks to the
/// target points (n_targets x 3). `per_element` selects P0 (columns are global element ids) instead
/// of P1 (columns are node indices). Points are located through a uniform grid over the elements'
/// bounding boxes, by Newton's method on each element's own map; elements of a lower dimension than
/// three are matched by projection within a small distance. A point on a node of the element holding
/// it takes that node alone, with weight 1. With no element of positive dimension, a P1 operator maps
/// each point to its nearest node (among all nodes when there is no candidate element at all); points
/// outside every element take the nearest entity through a k-d tree, at a cost that does not grow with
/// their distance. Refuses node indices outside the mesh, non-finite coordinates, and a P0 operator
/// without candidate elements (a P1 one without nodes) when there is a target point.
/// [O((n + m) * k + p log e)] with k the elements per grid cell, p the points outside and e the entities.
TransferOperator transfer_operator(const double *nodes, std::size_t n_nodes,
                                   const std::vector<SourceBlock> &blocks, const double *targets,
                                   std::size_t n_targets, bool per_element);

/// Mean of the node coordinates of each row of `conn` (rows x cols), written to `out` (rows x dim)
/// from `nodes` (n_nodes x dim). Refuses node indices outside the mesh. [O(rows * cols)]
void element_centres(const double *nodes, std::size_t n_nodes, std::size_t dim, const Index *conn,
                     std::size_t rows, std::size_t cols, double *out);

/// Positions, within the sorted unique `selected`, of the entries of the sorted unique `ids` that
/// `selected` holds: a tag restricted to an extracted subset and renumbered. [O(a + b)]
std::vector<Index> positions_in_subset(const Index *ids, std::size_t n_ids, const Index *selected,
                                       std::size_t n_selected);

}  // namespace vespane::core
