// Mesh creation and conversion kernels of the Vespane stand-in (see creation.h for the layouts).
#include "creation.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>

namespace vespane::core {

namespace {

// ---- per-type descriptions (VTK local order) ----------------------------------------------------

using Pair = std::array<int, 2>;
using Cycle = std::vector<int>;
using Rows = std::vector<std::vector<int>>;

/// What the conversions need to know of one element type.
struct Shape {
    const char *name = "Element_NA";
    int nodes = 0;
    int corners = 0;
    int linear = kElementNA;       // the linear type of a quadratic one (itself when linear)
    int quadratic = kElementNA;    // the edge-middle quadratic type of a linear one
    std::vector<Pair> edges;       // corner pairs, in the order of the quadratic type's middle nodes
    std::vector<Cycle> faces;      // corner cycles, outward by the right-hand rule (3-D types)
    std::vector<int> mirror;       // a local order that flips the orientation
    // The faces again as fixed arrays, with a bit mask of their corners (for the simplex split).
    int n_faces = 0;
    int face_size[6] = {};
    int face[6][4] = {};
    unsigned face_mask[6] = {};
};

/// One child of a split: its type and its nodes as local indices of the split element.
struct Child {
    int type;
    std::vector<int> nodes;
};

const std::vector<Pair> kBarEdges{{0, 1}};
const std::vector<Pair> kTriangleEdges{{0, 1}, {1, 2}, {2, 0}};
const std::vector<Pair> kQuadEdges{{0, 1}, {1, 2}, {2, 3}, {3, 0}};
const std::vector<Pair> kTetraEdges{{0, 1}, {1, 2}, {2, 0}, {0, 3}, {1, 3}, {2, 3}};
const std::vector<Pair> kPyramidEdges{{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 4}, {1, 4}, {2, 4}, {3, 4}};
const std::vector<Pair> kWedgeEdges{{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {0, 3}, {1, 4}, {2, 5}};
const std::vector<Pair> kHexaEdges{{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                   {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

const std::vector<Cycle> kTetraFaces{{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};
const std::vector<Cycle> kPyramidFaces{{0, 3, 2, 1}, {0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
const std::vector<Cycle> kWedgeFaces{{0, 2, 1}, {3, 4, 5}, {0, 1, 4, 3}, {1, 2, 5, 4}, {2, 0, 3, 5}};
/// Hexahedron faces in the order of the 27-node hexahedron's face centres (nodes 20..25).
const std::vector<Cycle> kHexaFaces{{0, 3, 7, 4}, {1, 2, 6, 5}, {0, 1, 5, 4},
                                    {3, 2, 6, 7}, {0, 1, 2, 3}, {4, 5, 6, 7}};
/// The same faces, outward.
const std::vector<Cycle> kHexaOutwardFaces{{0, 4, 7, 3}, {1, 2, 6, 5}, {0, 1, 5, 4},
                                           {3, 7, 6, 2}, {0, 3, 2, 1}, {4, 5, 6, 7}};
/// The quadrangle faces that get a centre node when an element is divided: a quadrangle's own, a
/// pyramid's base and a wedge's sides (in the order of the 18-node wedge's face centres).
const std::vector<Cycle> kQuadFace{{0, 1, 2, 3}};
const std::vector<Cycle> kWedgeSides{{0, 1, 4, 3}, {1, 2, 5, 4}, {2, 0, 3, 5}};

std::vector<Shape> make_shapes() {
    std::vector<Shape> s(kElementCodeCount);
    auto set = [&](int code, const char *name, int nodes, int corners, int linear, int quadratic,
                   const std::vector<Pair> &edges, const std::vector<Cycle> &faces, std::vector<int> mirror) {
        Shape &entry = s[code] = Shape{name, nodes, corners, linear, quadratic, edges, faces, std::move(mirror)};
        entry.n_faces = static_cast<int>(faces.size());
        for (std::size_t f = 0; f < faces.size(); ++f) {
            entry.face_size[f] = static_cast<int>(faces[f].size());
            for (std::size_t k = 0; k < faces[f].size(); ++k) {
                entry.face[f][k] = faces[f][k];
                entry.face_mask[f] |= 1u << faces[f][k];
            }
        }
    };
    set(kPoint1, "Point_1", 1, 1, kPoint1, kElementNA, {}, {}, {0});
    set(kBar2, "Bar_2", 2, 2, kBar2, kBar3, kBarEdges, {}, {1, 0});
    set(kBar3, "Bar_3", 3, 2, kBar2, kElementNA, kBarEdges, {}, {1, 0, 2});
    set(kTriangle3, "Triangle_3", 3, 3, kTriangle3, kTriangle6, kTriangleEdges, {}, {0, 2, 1});
    set(kTriangle6, "Triangle_6", 6, 3, kTriangle3, kElementNA, kTriangleEdges, {}, {0, 2, 1, 5, 4, 3});
    set(kQuadrangle4, "Quadrangle_4", 4, 4, kQuadrangle4, kQuadrangle8, kQuadEdges, {}, {0, 3, 2, 1});
    set(kQuadrangle8, "Quadrangle_8", 8, 4, kQuadrangle4, kElementNA, kQuadEdges, {}, {0, 3, 2, 1, 7, 6, 5, 4});
    set(kQuadrangle9, "Quadrangle_9", 9, 4, kQuadrangle4, kElementNA, kQuadEdges, {},
        {0, 3, 2, 1, 7, 6, 5, 4, 8});
    set(kTetrahedron4, "Tetrahedron_4", 4, 4, kTetrahedron4, kTetrahedron10, kTetraEdges, kTetraFaces,
        {0, 2, 1, 3});
    set(kTetrahedron10, "Tetrahedron_10", 10, 4, kTetrahedron4, kElementNA, kTetraEdges, kTetraFaces,
        {0, 2, 1, 3, 6, 5, 4, 7, 9, 8});
    set(kPyramid5, "Pyramid_5", 5, 5, kPyramid5, kPyramid13, kPyramidEdges, kPyramidFaces, {0, 3, 2, 1, 4});
    set(kPyramid13, "Pyramid_13", 13, 5, kPyramid5, kElementNA, kPyramidEdges, kPyramidFaces,
        {0, 3, 2, 1, 4, 8, 7, 6, 5, 9, 12, 11, 10});
    set(kWedge6, "Wedge_6", 6, 6, kWedge6, kWedge15, kWedgeEdges, kWedgeFaces, {0, 2, 1, 3, 5, 4});
    set(kWedge15, "Wedge_15", 15, 6, kWedge6, kElementNA, kWedgeEdges, kWedgeFaces,
        {0, 2, 1, 3, 5, 4, 8, 7, 6, 11, 10, 9, 12, 14, 13});
    set(kHexahedron8, "Hexahedron_8", 8, 8, kHexahedron8, kHexahedron20, kHexaEdges, kHexaOutwardFaces,
        {0, 3, 2, 1, 4, 7, 6, 5});
    set(kHexahedron20, "Hexahedron_20", 20, 8, kHexahedron8, kElementNA, kHexaEdges, kHexaOutwardFaces,
        {0, 3, 2, 1, 4, 7, 6, 5, 11, 10, 9, 8, 15, 14, 13, 12, 16, 19, 18, 17});
    set(kHexahedron27, "Hexahedron_27", 27, 8, kHexahedron8, kElementNA, kHexaEdges, kHexaOutwardFaces,
        {0, 3, 2, 1, 4, 7, 6, 5, 11, 10, 9, 8, 15, 14, 13, 12, 16, 19, 18, 17, 22, 23, 20, 21, 24, 25, 26});
    return s;
}

const Shape &shape(int type) {
    static const std::vector<Shape> shapes = make_shapes();
    if (type <= kElementNA || type >= kElementCodeCount) throw InvalidInput("unknown element type code " + std::to_string(type));
    return shapes[type];
}

[[noreturn]] void throw_node_outside(const Shape &s, std::size_t element, Index node, Index n_nodes) {
    throw InvalidInput(std::string(s.name) + " element " + std::to_string(element) + " uses node " +
                       std::to_string(node) + ", outside the mesh's " + std::to_string(n_nodes) + " nodes");
}

/// Children of the uniform split of each fully quadratic type, over its local nodes. Pyramid_13 and
/// Wedge_15 are split over their nodes followed by the centres of their quadrangle faces (node 13,
/// the base's; nodes 15, 16, 17, the sides' in the order of `kWedgeSides`). Every edge is halved and
/// every face divided the same way in every type (a triangle in four at its edge middles, a
/// quadrangle in four around its centre), so neighbours of any types agree on their shared faces.
const std::vector<Child> &split_children(int type) {
    static const std::vector<Child> none;
    static const std::vector<Child> bar{{kBar2, {0, 2}}, {kBar2, {2, 1}}};
    static const std::vector<Child> triangle{
        {kTriangle3, {0, 3, 5}}, {kTriangle3, {3, 1, 4}}, {kTriangle3, {5, 4, 2}}, {kTriangle3, {3, 4, 5}}};
    static const std::vector<Child> quad9{{kQuadrangle4, {0, 4, 8, 7}}, {kQuadrangle4, {4, 1, 5, 8}},
                                          {kQuadrangle4, {7, 8, 6, 3}}, {kQuadrangle4, {8, 5, 2, 6}}};
    // A pyramid on each quarter of the base under the middle of its lateral edge, the top pyramid
    // over the lateral middles, the same quadrangle turned down to the base centre, and a
    // tetrahedron under each lateral face's inner triangle.
    static const std::vector<Child> pyramid{
        {kPyramid5, {0, 5, 13, 8, 9}}, {kPyramid5, {5, 1, 6, 13, 10}}, {kPyramid5, {13, 6, 2, 7, 11}},
        {kPyramid5, {8, 13, 7, 3, 12}}, {kPyramid5, {9, 10, 11, 12, 4}}, {kPyramid5, {9, 12, 11, 10, 13}},
        {kTetrahedron4, {5, 9, 10, 13}}, {kTetrahedron4, {6, 10, 11, 13}}, {kTetrahedron4, {7, 11, 12, 13}},
        {kTetrahedron4, {8, 12, 9, 13}}};
    // Two layers (bottom to the vertical middles, and on to the top), each triangle in four.
    static const std::vector<Child> wedge{
        {kWedge6, {0, 6, 8, 12, 15, 17}}, {kWedge6, {6, 1, 7, 15, 13, 16}}, {kWedge6, {8, 7, 2, 17, 16, 14}},
        {kWedge6, {6, 7, 8, 15, 16, 17}}, {kWedge6, {12, 15, 17, 3, 9, 11}}, {kWedge6, {15, 13, 16, 9, 4, 10}},
        {kWedge6, {17, 16, 14, 11, 10, 5}}, {kWedge6, {15, 16, 17, 9, 10, 11}}};
    // A tetrahedron at each corner and the inner octahedron cut along its 6-8 diagonal.
    static const std::vector<Child> tetra{
        {kTetrahedron4, {0, 4, 6, 7}}, {kTetrahedron4, {4, 1, 5, 8}}, {kTetrahedron4, {6, 5, 2, 9}},
        {kTetrahedron4, {7, 8, 9, 3}}, {kTetrahedron4, {6, 8, 4, 5}}, {kTetrahedron4, {6, 8, 5, 9}},
        {kTetrahedron4, {6, 8, 9, 7}}, {kTetrahedron4, {6, 8, 7, 4}}};
    static const std::vector<Child> hexa{
        {kHexahedron8, {0, 8, 24, 11, 16, 22, 26, 20}}, {kHexahedron8, {8, 1, 9, 24, 22, 17, 21, 26}},
        {kHexahedron8, {11, 24, 10, 3, 20, 26, 23, 19}}, {kHexahedron8, {24, 9, 2, 10, 26, 21, 18, 23}},
        {kHexahedron8, {16, 22, 26, 20, 4, 12, 25, 15}}, {kHexahedron8, {22, 17, 21, 26, 12, 5, 13, 25}},
        {kHexahedron8, {20, 26, 23, 19, 15, 25, 14, 7}}, {kHexahedron8, {26, 21, 18, 23, 25, 13, 6, 14}}};
    switch (type) {
        case kBar3: return bar;
        case kTriangle6: return triangle;
        case kQuadrangle9: return quad9;
        case kTetrahedron10: return tetra;
        case kPyramid13: return pyramid;
        case kWedge15: return wedge;
        case kHexahedron27: return hexa;
        default: return none;
    }
}

// ---- sizes ----------------------------------------------------------------------------------------

/// A table of `rows` x `cols`, refused before allocating when the count passes the id range.
template <typename T>
Table<T> new_table(std::size_t rows, std::size_t cols, const std::string &what) {
    const Index count = checked_product({static_cast<Index>(rows), static_cast<Index>(cols)}, what);
    require_memory(static_cast<double>(count) * sizeof(T), what);
    return Table<T>(rows, cols);
}

Table<Index> consecutive(Index first, std::size_t n) {
    Table<Index> out = new_table<Index>(n, 1, "element sources");
    for (std::size_t i = 0; i < n; ++i) out.values[i] = first + static_cast<Index>(i);
    return out;
}

/// A block kept as it is (copied), each row its own source.
ElementBlock copied_block(const BlockView &view) {
    const std::size_t width = static_cast<std::size_t>(shape(view.type).nodes);
    ElementBlock out;
    out.type = view.type;
    out.connectivity = new_table<Index>(view.rows, width, "elements");
    std::copy(view.connectivity, view.connectivity + view.rows * width, out.connectivity.values.get());
    out.source = consecutive(view.first_global, view.rows);
    return out;
}

// ---- simplex split --------------------------------------------------------------------------------

/// Writes the two triangles of the quadrangle (a, b, c, d) cut by the diagonal through its smallest
/// node, keeping its orientation; returns the rows written.
inline int split_quad(Index a, Index b, Index c, Index d, Index *out) {
    const Index low = std::min(std::min(a, b), std::min(c, d));
    if (low == a || low == c) {
        out[0] = a, out[1] = b, out[2] = c, out[3] = a, out[4] = c, out[5] = d;
    } else {
        out[0] = b, out[1] = c, out[2] = d, out[3] = b, out[4] = d, out[5] = a;
    }
    return 2;
}

/// Tetrahedra of a convex linear 3-D element coned from its smallest node over the faces that do
/// not hold it (each outward triangle (a, b, c) gives (a, c, b, apex), of positive volume).
int split_solid(const Shape &s, const Index *nodes, Index *out) {
    int apex = 0;
    for (int i = 1; i < s.corners; ++i)
        if (nodes[i] < nodes[apex]) apex = i;
    const Index top = nodes[apex];
    int written = 0;
    Index triangles[6];
    for (int f = 0; f < s.n_faces; ++f) {
        if (s.face_mask[f] & (1u << apex)) continue;
        const int *face = s.face[f];
        int count = 1;
        if (s.face_size[f] == 3) {
            triangles[0] = nodes[face[0]], triangles[1] = nodes[face[1]], triangles[2] = nodes[face[2]];
        } else {
            count = split_quad(nodes[face[0]], nodes[face[1]], nodes[face[2]], nodes[face[3]], triangles);
        }
        for (int t = 0; t < count; ++t, ++written) {
            Index *row = out + 4 * written;
            row[0] = triangles[3 * t], row[1] = triangles[3 * t + 2], row[2] = triangles[3 * t + 1], row[3] = top;
        }
    }
    return written;
}

/// Simplices per element of the types that are split.
int simplices_per_element(int type) {
    switch (type) {
        case kQuadrangle4: return 2;
        case kPyramid5: return 2;
        case kWedge6: return 3;
        case kHexahedron8: return 6;
        default: return 0;
    }
}

bool is_simplex_or_lower(int type) {
    switch (type) {
        case kPoint1: case kBar2: case kBar3: case kTriangle3: case kTriangle6:
        case kTetrahedron4: case kTetrahedron10: return true;
        default: return false;
    }
}

ElementBlock split_block_into_simplices(const BlockView &view) {
    const Shape &s = shape(view.type);
    const int per = simplices_per_element(view.type);
    const bool flat = view.type == kQuadrangle4;
    ElementBlock out;
    out.type = flat ? kTriangle3 : kTetrahedron4;
    const std::size_t width = flat ? 3 : 4;
    out.connectivity = new_table<Index>(view.rows * per, width, "simplices");
    out.source = new_table<Index>(view.rows * per, 1, "element sources");
    Index *target = out.connectivity.values.get();
    for (std::size_t r = 0; r < view.rows; ++r) {
        const Index *nodes = view.connectivity + r * s.nodes;
        const int made = flat ? split_quad(nodes[0], nodes[1], nodes[2], nodes[3], target) : split_solid(s, nodes, target);
        target += made * width;
        std::fill_n(out.source.row(r * per), per, view.first_global + static_cast<Index>(r));
    }
    return out;
}

// ---- shared edges and faces -----------------------------------------------------------------------

/// One occurrence of an edge in an element: the larger node (negative, ~node, when the element
/// already holds the edge's middle node at `slot`) and where its middle node id goes.
struct EdgeUse {
    Index high;
    Index *slot;
};

/// One occurrence of a quadrangle face: its three larger nodes, sorted, and where its centre goes
/// (`held` when the element already holds the face's centre node there).
struct FaceUse {
    Index b, c, d;
    Index *slot;
    bool held;
};

/// Occurrences bucketed by their smallest node (a counting sort), ready for grouping.
template <typename Use>
struct Buckets {
    std::vector<Index> start;  // n_nodes + 1 offsets
    Table<Use> uses;           // every occurrence, bucket after bucket

    Use *begin(std::size_t bucket) { return uses.values.get() + start[bucket]; }
    Use *end(std::size_t bucket) { return uses.values.get() + start[bucket + 1]; }
};

template <typename Use, typename Visit>
Buckets<Use> bucket_uses(Index n_nodes, std::size_t count, Visit &&visit) {
    Buckets<Use> buckets;
    buckets.start.assign(static_cast<std::size_t>(n_nodes) + 1, 0);
    visit([&](Index low, const Use &) { ++buckets.start[low + 1]; });
    for (std::size_t i = 1; i < buckets.start.size(); ++i) buckets.start[i] += buckets.start[i - 1];
    buckets.uses = new_table<Use>(count, 1, "shared entity numbering");
    std::vector<Index> cursor(buckets.start.begin(), buckets.start.end() - 1);
    visit([&](Index low, const Use &use) { buckets.uses.values[cursor[low]++] = use; });
    return buckets;
}

/// Sorts a bucket: insertion sort for the few entries a mesh node usually has, std::sort beyond.
template <typename T, typename Less>
void sort_bucket(T *first, T *last, Less less) {
    if (last - first > 24) {
        std::sort(first, last, less);
        return;
    }
    for (T *i = first + 1; i < last; ++i) {
        T value = *i;
        T *j = i;
        for (; j > first && less(value, *(j - 1)); --j) *j = *(j - 1);
        *j = value;
    }
}

inline Index edge_high(const EdgeUse &u) { return u.high < 0 ? ~u.high : u.high; }

/// Sorts each bucket and gives every distinct edge one middle node: the one an element already
/// holds, or a new id from `next` (its parents recorded in order). Returns the new nodes' parents.
Table<Index> number_edges(Buckets<EdgeUse> &buckets, Index &next) {
    const std::size_t n_low = buckets.start.size() - 1;
    std::size_t fresh = 0;
    for (std::size_t a = 0; a < n_low; ++a) {
        EdgeUse *first = buckets.begin(a), *last = buckets.end(a);
        sort_bucket(first, last, [](const EdgeUse &x, const EdgeUse &y) {
            const Index hx = edge_high(x), hy = edge_high(y);
            return hx != hy ? hx < hy : x.high < y.high;  // held middles (negative) first in a group
        });
        for (EdgeUse *it = first; it != last;) {
            EdgeUse *end = it;
            while (end != last && edge_high(*end) == edge_high(*it)) ++end;
            if (it->high >= 0) ++fresh;
            it = end;
        }
    }
    Table<Index> parents = new_table<Index>(fresh, 2, "edge middle nodes");
    std::size_t made = 0;
    for (std::size_t a = 0; a < n_low; ++a) {
        EdgeUse *first = buckets.begin(a), *last = buckets.end(a);
        for (EdgeUse *it = first; it != last;) {
            Index middle;
            if (it->high < 0) {
                middle = *it->slot;
            } else {
                middle = next++;
                parents.row(made)[0] = static_cast<Index>(a);
                parents.row(made)[1] = it->high;
                ++made;
            }
            const Index high = edge_high(*it);
            for (; it != last && edge_high(*it) == high; ++it)
                if (it->high >= 0) *it->slot = middle;
        }
    }
    return parents;
}

/// Gives every distinct quadrangle face one centre node: the one an element already holds, or a new
/// id from `next`. Returns the new nodes' parents (the face's corners, sorted).
Table<Index> number_faces(Buckets<FaceUse> &buckets, Index &next) {
    const std::size_t n_low = buckets.start.size() - 1;
    auto same = [](const FaceUse &x, const FaceUse &y) { return x.b == y.b && x.c == y.c && x.d == y.d; };
    std::size_t fresh = 0;
    for (std::size_t a = 0; a < n_low; ++a) {
        FaceUse *first = buckets.begin(a), *last = buckets.end(a);
        sort_bucket(first, last, [](const FaceUse &x, const FaceUse &y) {
            // Held centres first in a group, so the group takes one of them.
            return std::tie(x.b, x.c, x.d, y.held) < std::tie(y.b, y.c, y.d, x.held);
        });
        for (FaceUse *it = first; it != last; ++it)
            if ((it == first || !same(*it, *(it - 1))) && !it->held) ++fresh;
    }
    Table<Index> parents = new_table<Index>(fresh, 4, "face centre nodes");
    std::size_t made = 0;
    for (std::size_t a = 0; a < n_low; ++a) {
        FaceUse *first = buckets.begin(a), *last = buckets.end(a);
        Index centre = -1;
        for (FaceUse *it = first; it != last; ++it) {
            if (it == first || !same(*it, *(it - 1))) {
                if (it->held) {
                    centre = *it->slot;
                } else {
                    centre = next++;
                    Index *row = parents.row(made++);
                    row[0] = static_cast<Index>(a), row[1] = it->b, row[2] = it->c, row[3] = it->d;
                }
            }
            if (!it->held) *it->slot = centre;
        }
    }
    return parents;
}

inline void sort4(Index *v) {
    if (v[0] > v[1]) std::swap(v[0], v[1]);
    if (v[2] > v[3]) std::swap(v[2], v[3]);
    if (v[0] > v[2]) std::swap(v[0], v[2]);
    if (v[1] > v[3]) std::swap(v[1], v[3]);
    if (v[1] > v[2]) std::swap(v[1], v[2]);
}

/// A block being enriched: its source view and the wider table its rows are copied into.
struct Enriched {
    const BlockView *view;
    int target_type;
    ElementBlock block;
};

/// Copies each block's rows into a table of `width_of(target_type)` columns (its own nodes first),
/// ready for the middle and centre nodes.
std::vector<Enriched> widened(const std::vector<BlockView> &blocks, int (*target_of)(int),
                              int (*width_of)(int) = nodes_per_element) {
    std::vector<Enriched> out;
    out.reserve(blocks.size());
    for (const BlockView &view : blocks) {
        const int target = target_of(view.type);
        const Shape &from = shape(view.type);
        const std::size_t width = static_cast<std::size_t>(width_of(target));
        Enriched e{&view, target, ElementBlock{}};
        e.block.type = target;
        e.block.connectivity = new_table<Index>(view.rows, width, "elements");
        for (std::size_t r = 0; r < view.rows; ++r)
            std::copy(view.connectivity + r * from.nodes, view.connectivity + (r + 1) * from.nodes,
                      e.block.connectivity.row(r));
        e.block.source = consecutive(view.first_global, view.rows);
        out.push_back(std::move(e));
    }
    return out;
}

/// Refuses a widened row on a node outside [0, n_nodes). The copies are checked, not the caller's
/// buffers: those stay writable by other threads while the kernels run without the interpreter lock,
/// and the copies are what the numbering indexes with.
void require_widened_in_range(const std::vector<Enriched> &blocks, Index n_nodes) {
    for (const Enriched &e : blocks) {
        const Shape &from = shape(e.view->type);
        for (std::size_t r = 0; r < e.block.connectivity.rows; ++r) {
            const Index *row = e.block.connectivity.row(r);
            for (int k = 0; k < from.nodes; ++k)
                if (row[k] < 0 || row[k] >= n_nodes) throw_node_outside(from, r, row[k], n_nodes);
        }
    }
}

/// Fills the edge middle slots of every widened block (slot corners + e for edge e), sharing one
/// middle node per mesh edge. Blocks whose type is already the target hold their middles.
Table<Index> fill_edges(std::vector<Enriched> &blocks, Index n_nodes, Index &next) {
    std::size_t count = 0;
    for (auto &e : blocks)
        if (shape(e.target_type).nodes > shape(e.target_type).corners) count += e.view->rows * shape(e.view->type).edges.size();
    require_memory(static_cast<double>(count) * sizeof(EdgeUse) + static_cast<double>(n_nodes) * 16, "edge numbering");
    auto visit = [&](auto &&emit) {
        for (auto &e : blocks) {
            const Shape &s = shape(e.target_type);
            if (s.nodes == s.corners) continue;  // points
            const bool held = e.view->type == e.target_type;
            for (std::size_t r = 0; r < e.block.connectivity.rows; ++r) {
                Index *row = e.block.connectivity.row(r);
                for (std::size_t k = 0; k < s.edges.size(); ++k) {
                    const Index a = row[s.edges[k][0]], b = row[s.edges[k][1]];
                    Index *slot = row + s.corners + k;
                    const Index low = std::min(a, b), high = std::max(a, b);
                    emit(low, EdgeUse{held ? ~high : high, slot});
                }
            }
        }
    };
    Buckets<EdgeUse> buckets = bucket_uses<EdgeUse>(n_nodes, count, visit);
    return number_edges(buckets, next);
}

/// The quadrangle faces whose centre nodes a widened block has slots for: their corner cycles, the
/// slot of the first centre, and whether the source type holds them already.
struct CentreFaces {
    const std::vector<Cycle> *cycles = nullptr;
    int first_slot = 0;
    bool held = false;
};

CentreFaces centre_faces(const Enriched &e) {
    const std::size_t width = e.block.connectivity.cols;
    const bool same = e.view->type == e.target_type;
    switch (e.target_type) {
        case kQuadrangle9: return {&kQuadFace, 8, same};
        case kHexahedron27: return {&kHexaFaces, 20, same};
        case kPyramid13: return width > 13 ? CentreFaces{&kQuadFace, 13, false} : CentreFaces{};
        case kWedge15: return width > 15 ? CentreFaces{&kWedgeSides, 15, false} : CentreFaces{};
        default: return {};
    }
}

/// Fills the face centre slots of the widened blocks that have them (Quadrangle_9, Hexahedron_27,
/// and the Pyramid_13 and Wedge_15 of a division), one centre per mesh face, a held one where an
/// element on the face holds it.
Table<Index> fill_faces(std::vector<Enriched> &blocks, Index n_nodes, Index &next) {
    std::size_t count = 0;
    for (auto &e : blocks)
        if (const CentreFaces f = centre_faces(e); f.cycles) count += e.view->rows * f.cycles->size();
    require_memory(static_cast<double>(count) * sizeof(FaceUse) + static_cast<double>(n_nodes) * 16, "face numbering");
    auto visit = [&](auto &&emit) {
        for (auto &e : blocks) {
            const CentreFaces faces = centre_faces(e);
            if (!faces.cycles) continue;
            for (std::size_t r = 0; r < e.block.connectivity.rows; ++r) {
                Index *row = e.block.connectivity.row(r);
                for (std::size_t k = 0; k < faces.cycles->size(); ++k) {
                    const Cycle &f = (*faces.cycles)[k];
                    Index key[4] = {row[f[0]], row[f[1]], row[f[2]], row[f[3]]};
                    sort4(key);
                    emit(key[0], FaceUse{key[1], key[2], key[3], row + faces.first_slot + k, faces.held});
                }
            }
        }
    };
    Buckets<FaceUse> buckets = bucket_uses<FaceUse>(n_nodes, count, visit);
    return number_faces(buckets, next);
}

/// Gives every widened Hexahedron_27 row made from a `from` element a centre node of its own.
/// Returns its parents: the nodes the element had (8 corners, or the 20 nodes of a Hexahedron_20).
Table<Index> fill_bodies(std::vector<Enriched> &blocks, Index &next, int from) {
    const std::size_t width = static_cast<std::size_t>(shape(from).nodes);
    std::size_t count = 0;
    for (auto &e : blocks)
        if (e.target_type == kHexahedron27 && e.view->type == from) count += e.view->rows;
    Table<Index> parents = new_table<Index>(count, width, "body centre nodes");
    std::size_t made = 0;
    for (auto &e : blocks) {
        if (e.target_type != kHexahedron27 || e.view->type != from) continue;
        for (std::size_t r = 0; r < e.block.connectivity.rows; ++r, ++made) {
            Index *row = e.block.connectivity.row(r);
            std::copy(row, row + width, parents.row(made));
            row[26] = next++;
        }
    }
    return parents;
}

/// Local indices of the middle nodes of a face's edges, in the order of its cycle.
std::array<int, 4> face_middles(const Shape &s, const Cycle &face) {
    std::array<int, 4> out{};
    for (std::size_t k = 0; k < 4; ++k) {
        const int a = face[k], b = face[(k + 1) % 4];
        for (std::size_t e = 0; e < s.edges.size(); ++e)
            if ((s.edges[e][0] == a && s.edges[e][1] == b) || (s.edges[e][0] == b && s.edges[e][1] == a))
                out[k] = s.corners + static_cast<int>(e);
    }
    return out;
}

/// The parents of the face centres `first`..`first + count - 1` that `fill_faces` made: the face's
/// four corners, then its four edge middles (the nodes the face's quadratic map reads), taken from
/// the first element found on each face. [O(elements)]
Table<Index> quadratic_face_parents(const std::vector<Enriched> &blocks, Index first, std::size_t count) {
    Table<Index> parents = new_table<Index>(count, 8, "face centre nodes");
    std::vector<bool> done(count, false);
    for (const auto &e : blocks) {
        const CentreFaces faces = centre_faces(e);
        if (!faces.cycles || faces.held) continue;
        const Shape &s = shape(e.view->type);
        for (std::size_t k = 0; k < faces.cycles->size(); ++k) {
            const Cycle &f = (*faces.cycles)[k];
            const std::array<int, 4> middles = face_middles(s, f);
            for (std::size_t r = 0; r < e.block.connectivity.rows; ++r) {
                const Index *row = e.block.connectivity.row(r);
                const Index centre = row[faces.first_slot + static_cast<int>(k)];
                if (centre < first || centre >= first + static_cast<Index>(count)) continue;  // a held one
                const std::size_t at = static_cast<std::size_t>(centre - first);
                if (done[at]) continue;
                done[at] = true;
                Index *out = parents.row(at);
                for (std::size_t c = 0; c < 4; ++c) out[c] = row[f[c]], out[4 + c] = row[middles[c]];
            }
        }
    }
    return parents;
}

/// Splits a block of a fully quadratic type into its children, grouped by child type in the order
/// of first appearance (rows of one element stay together within each group).
std::vector<ElementBlock> split_block(const ElementBlock &block) {
    const std::vector<Child> &children = split_children(block.type);
    std::vector<int> types;
    for (const Child &c : children)
        if (std::find(types.begin(), types.end(), c.type) == types.end()) types.push_back(c.type);
    std::vector<ElementBlock> out;
    for (int type : types) {
        std::size_t per = 0;
        for (const Child &c : children) per += c.type == type;
        ElementBlock part;
        part.type = type;
        const std::size_t width = static_cast<std::size_t>(shape(type).nodes);
        part.connectivity = new_table<Index>(block.connectivity.rows * per, width, "split elements");
        part.source = new_table<Index>(block.connectivity.rows * per, 1, "element sources");
        Index *target = part.connectivity.values.get();
        for (std::size_t r = 0; r < block.connectivity.rows; ++r) {
            const Index *row = block.connectivity.row(r);
            for (const Child &c : children) {
                if (c.type != type) continue;
                for (int local : c.nodes) *target++ = row[local];
            }
            std::fill_n(part.source.row(r * per), per, block.source.values[r]);
        }
        out.push_back(std::move(part));
    }
    return out;
}

/// The corners of a quadratic block as a block of its linear type.
ElementBlock corner_block(const BlockView &view) {
    const Shape &s = shape(view.type);
    ElementBlock out;
    out.type = s.linear;
    out.connectivity = new_table<Index>(view.rows, static_cast<std::size_t>(s.corners), "linear elements");
    for (std::size_t r = 0; r < view.rows; ++r)
        std::copy(view.connectivity + r * s.nodes, view.connectivity + r * s.nodes + s.corners, out.connectivity.row(r));
    out.source = consecutive(view.first_global, view.rows);
    return out;
}

int quadratic_target(int type) {
    const Shape &s = shape(type);
    return s.quadratic != kElementNA ? s.quadratic : type;
}

/// The layout a quadratic element is divided over: its own nodes and the centres it lacks.
int divided_target(int type) {
    switch (type) {
        case kQuadrangle8: return kQuadrangle9;
        case kHexahedron20: return kHexahedron27;
        default: return type;
    }
}

int divided_width(int type) {
    switch (type) {
        case kPyramid13: return 14;  // and the base centre
        case kWedge15: return 18;    // and the centres of the three sides
        default: return nodes_per_element(type);
    }
}

int refined_target(int type) {
    switch (type) {
        case kPoint1: return kPoint1;
        case kBar2: return kBar3;
        case kTriangle3: return kTriangle6;
        case kQuadrangle4: return kQuadrangle9;
        case kTetrahedron4: return kTetrahedron10;
        case kHexahedron8: return kHexahedron27;
        default:
            throw InvalidInput(std::string("SubDivideMesh cannot refine ") + shape(type).name +
                               " elements (it refines points, Bar_2, Triangle_3, Quadrangle_4, Tetrahedron_4 and "
                               "Hexahedron_8)");
    }
}

}  // namespace

// ---- public -----------------------------------------------------------------------------------------

int nodes_per_element(int type) {
    if (type <= kElementNA || type >= kElementCodeCount) return 0;
    return shape(type).nodes;
}

Index checked_product(const std::vector<Index> &factors, const std::string &what) {
    Index product = 1;
    for (Index f : factors) {
        if (f < 0) throw InvalidInput(what + ": negative size");
        if (f != 0 && product > std::numeric_limits<Index>::max() / f)
            throw InvalidInput(what + " would pass the 64-bit id range");
        product *= f;
    }
    return product;
}

namespace {

/// MemAvailable of `meminfo` (which counts reclaimable caches and leaves out what other processes hold),
/// else the physical memory; -1 when neither is known.
double machine_memory(const std::string &meminfo_path) {
    std::ifstream meminfo(meminfo_path);
    std::string line;
    while (std::getline(meminfo, line)) {
        unsigned long long kibibytes = 0;
        if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kibibytes) == 1) return 1024.0 * kibibytes;
    }
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return -1;
    return static_cast<double>(pages) * static_cast<double>(page);
}

/// The number a cgroup control file starts with; -1 when the file is missing or starts with none (a
/// v2 limit of "max").
double leading_number(const std::string &path) {
    std::ifstream file(path);
    unsigned long long value = 0;
    if (!(file >> value)) return -1;
    return static_cast<double>(value);
}

/// The value of `key` in a "key value" file such as memory.stat; 0 when it holds none.
double keyed_number(const std::string &path, const std::string &key) {
    std::ifstream file(path);
    std::string name;
    unsigned long long value = 0;
    while (file >> name >> value)
        if (name == key) return static_cast<double>(value);
    return 0;
}

/// The smaller of two amounts of memory, -1 standing for one not known.
double smaller_known(double a, double b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

/// The control files of one cgroup version's memory controller.
struct MemoryController {
    const char *limit, *usage, *inactive_file;
};
constexpr MemoryController kVersion2{"memory.max", "memory.current", "inactive_file"};
constexpr MemoryController kVersion1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};

/// Room left under the limit of the cgroup in `folder`; -1 when it sets none.
double room_in(const std::string &folder, const MemoryController &controller) {
    const double limit = leading_number(folder + "/" + controller.limit);
    if (limit < 0) return -1;
    double used = std::max(0.0, leading_number(folder + "/" + controller.usage));
    used -= std::min(used, keyed_number(folder + "/memory.stat", controller.inactive_file));
    return std::max(0.0, limit - used);
}

/// The least room under the limits met from the cgroup `path` (as /proc/self/cgroup names it) up to
/// the root of its hierarchy mounted at `mount`; -1 when none sets one. Every ancestor's limit holds
/// the process too, and in a container the mount shows the container's own cgroup at the root while
/// the path may still name it from the host's root, so the folders the path names may be missing. A
/// path that climbs out of the mount (a cgroup outside the process's cgroup namespace) counts as the
/// mount's root.
double least_room(const std::string &mount, std::string path, const MemoryController &controller) {
    if (path.find("..") != std::string::npos) path.clear();
    double least = -1;
    while (true) {
        while (!path.empty() && path.back() == '/') path.pop_back();
        least = smaller_known(least, room_in(mount + path, controller));
        if (path.empty()) return least;
        const std::size_t parent_end = path.find_last_of('/');
        path.erase(parent_end == std::string::npos ? 0 : parent_end);
    }
}

/// The least room under the memory limits of the process's cgroups (each line of /proc/self/cgroup is
/// "id:controllers:path"; v2 is id 0 with no controllers, mounted at the root or, on hybrid systems, at
/// "unified"; v1's memory controller has a hierarchy of its own at "memory"); -1 when none sets one.
double cgroup_room(const MemoryFiles &files) {
    std::ifstream cgroups(files.own_cgroups);
    std::string line;
    double least = -1;
    while (std::getline(cgroups, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (id == "0" && controllers.empty()) {
            least = smaller_known(least, least_room(files.cgroup_mount, path, kVersion2));
            least = smaller_known(least, least_room(files.cgroup_mount + "/unified", path, kVersion2));
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            least = smaller_known(least, least_room(files.cgroup_mount + "/memory", path, kVersion1));
        }
    }
    return least;
}

}  // namespace

double available_memory(const MemoryFiles &files) {
    return smaller_known(machine_memory(files.meminfo), cgroup_room(files));
}

void require_memory(double bytes, const std::string &what, const MemoryFiles &files) {
    // Reading the system's figures costs about 0.2 ms, more than making a small table: below a few MiB a
    // working set passes unweighed (a process without that much to spare fails at its next step anyway).
    constexpr double kWeighedFrom = 4.0 * 1048576.0;
    if (bytes < kWeighedFrom) return;
    const double available = available_memory(files);
    if (available < 0) return;  // unknown: leave it to the allocator
    if (bytes > available)
        throw TooLarge(what + " would need " + std::to_string(static_cast<long long>(bytes / 1048576.0)) +
                       " MiB, more than the " + std::to_string(static_cast<long long>(available / 1048576.0)) +
                       " MiB of memory available to this process");
}

void *allocate_table(std::size_t bytes) {
    constexpr std::size_t huge = std::size_t(2) << 20;
    if (bytes < 2 * huge) return std::malloc(bytes);
    void *p = nullptr;
    if (posix_memalign(&p, huge, bytes) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
    madvise(p, bytes, MADV_HUGEPAGE);  // advice only: a refusal leaves ordinary pages
#endif
    return p;
}

void FreeTable::operator()(void *p) const noexcept { std::free(p); }

std::size_t NewNodes::count() const {
    std::size_t n = 0;
    for (const auto &t : parents) n += t.rows;
    return n;
}

const std::vector<double> *NewNodes::weights_of(std::size_t t) const {
    return t < weights.size() && !weights[t].empty() ? &weights[t] : nullptr;
}

Table<double> grid_nodes(const std::vector<Index> &dims, const double *origin, const double *spacing) {
    const std::size_t d = dims.size();
    const Index n = checked_product(dims, "the grid's node count");
    require_memory(static_cast<double>(n) * static_cast<double>(d) * 8.0, "the grid's nodes");
    Table<double> nodes(static_cast<std::size_t>(n), d);
    const Index ny = d > 1 ? dims[1] : 1, nz = d > 2 ? dims[2] : 1;
    double *out = nodes.values.get();
    for (Index i = 0; i < dims[0]; ++i) {
        const double x = origin[0] + static_cast<double>(i) * spacing[0];
        for (Index j = 0; j < ny; ++j) {
            const double y = d > 1 ? origin[1] + static_cast<double>(j) * spacing[1] : 0.0;
            for (Index k = 0; k < nz; ++k) {
                *out++ = x;
                if (d > 1) *out++ = y;
                if (d > 2) *out++ = origin[2] + static_cast<double>(k) * spacing[2];
            }
        }
    }
    return nodes;
}

namespace {

/// The plain cells of a grid (bars, quadrangles or hexahedra), x-major, written row by row: one
/// tight loop per dimension, since image-sized grids are made this way. `cells` holds the cell
/// counts per axis, ny and nz the node counts of the inner axes.
void linear_grid_cells(std::size_t d, const std::vector<Index> &cells, Index ny, Index nz, Index *out) {
    if (d == 1) {
        for (Index i = 0; i < cells[0]; ++i, out += 2) out[0] = i, out[1] = i + 1;
    } else if (d == 2) {
        for (Index i = 0; i < cells[0]; ++i) {
            const Index left = i * ny, right = left + ny;
            for (Index j = 0; j < cells[1]; ++j, out += 4)
                out[0] = left + j, out[1] = right + j, out[2] = right + j + 1, out[3] = left + j + 1;
        }
    } else {
        const Index sx = ny * nz, sy = nz;
        for (Index i = 0; i < cells[0]; ++i)
            for (Index j = 0; j < cells[1]; ++j)
                for (Index k = 0, n0 = (i * ny + j) * nz; k < cells[2]; ++k, ++n0, out += 8) {
                    out[0] = n0, out[1] = n0 + sx, out[2] = n0 + sx + sy, out[3] = n0 + sy;
                    out[4] = n0 + 1, out[5] = n0 + sx + 1, out[6] = n0 + sx + sy + 1, out[7] = n0 + sy + 1;
                }
    }
}

}  // namespace

ElementBlock grid_cells(const std::vector<Index> &dims, bool simplices) {
    const std::size_t d = dims.size();
    std::vector<Index> cells(d);
    for (std::size_t a = 0; a < d; ++a) cells[a] = dims[a] - 1;
    const Index n_cells = checked_product(cells, "the grid's cell count");
    static const int linear[4] = {kElementNA, kBar2, kQuadrangle4, kHexahedron8};
    const int cell_type = linear[d];
    const int per = simplices ? std::max(1, simplices_per_element(cell_type)) : 1;
    ElementBlock block;
    block.type = simplices ? (d == 1 ? kBar2 : d == 2 ? kTriangle3 : kTetrahedron4) : cell_type;
    const std::size_t width = static_cast<std::size_t>(shape(block.type).nodes);
    checked_product({n_cells, per, static_cast<Index>(width)}, "the grid's connectivity");
    block.connectivity = new_table<Index>(static_cast<std::size_t>(n_cells) * per, width, "the grid's cells");
    const Index ny = d > 1 ? dims[1] : 1, nz = d > 2 ? dims[2] : 1;
    const Index cy = d > 1 ? cells[1] : 1, cz = d > 2 ? cells[2] : 1;
    Index *out = block.connectivity.values.get();
    if (!simplices) {
        linear_grid_cells(d, cells, ny, nz, out);
        return block;
    }
    const Shape &hexa = shape(kHexahedron8);
    for (Index i = 0; i < cells[0]; ++i)
        for (Index j = 0; j < cy; ++j)
            for (Index k = 0; k < cz; ++k) {
                const Index n0 = (i * ny + j) * nz + k;
                if (d == 1) {
                    out[0] = n0, out[1] = n0 + 1;  // a bar is its own simplex
                    out += 2;
                } else if (d == 2) {
                    out += 3 * split_quad(n0, n0 + ny, n0 + ny + 1, n0 + 1, out);
                } else {
                    const Index sx = ny * nz, sy = nz;
                    const Index c[8] = {n0, n0 + sx, n0 + sx + sy, n0 + sy,
                                        n0 + 1, n0 + sx + 1, n0 + sx + sy + 1, n0 + sy + 1};
                    out += 4 * split_solid(hexa, c, out);
                }
            }
    return block;
}

Disk disk(Index nr, Index n_theta, double r0, double r1, double theta0, double theta1, bool triangles) {
    const double turn = 2.0 * M_PI;
    const bool centre = r0 == 0.0;
    const bool closed = std::fabs(std::fabs(theta1 - theta0) - turn) <= 1e-9 * turn;
    const Index around = closed ? n_theta - 1 : n_theta;  // distinct angles
    const Index rings = centre ? nr - 1 : nr;
    const Index n_nodes = checked_product({rings, around}, "the disk's node count") + (centre ? 1 : 0);
    auto node = [&](Index i, Index j) -> Index {
        j %= around;
        return centre ? (i == 0 ? 0 : 1 + (i - 1) * around + j) : i * around + j;
    };
    Disk out;
    out.nodes = new_table<double>(static_cast<std::size_t>(n_nodes), 2, "the disk's nodes");
    for (Index i = 0; i < nr; ++i) {
        const double r = r0 + (r1 - r0) * static_cast<double>(i) / static_cast<double>(nr - 1);
        for (Index j = 0; j < around; ++j) {
            if (centre && i == 0 && j > 0) break;
            const double t = theta0 + (theta1 - theta0) * static_cast<double>(j) / static_cast<double>(n_theta - 1);
            double *row = out.nodes.row(static_cast<std::size_t>(node(i, j)));
            row[0] = r * std::cos(t), row[1] = r * std::sin(t);
        }
    }
    const bool forward = theta1 > theta0;  // counter-clockwise cells when the angle grows
    const Index cells_around = n_theta - 1;
    if (centre) {
        ElementBlock fan;
        fan.type = kTriangle3;
        fan.connectivity = new_table<Index>(static_cast<std::size_t>(cells_around), 3, "the disk's cells");
        for (Index j = 0; j < cells_around; ++j) {
            Index *row = fan.connectivity.row(static_cast<std::size_t>(j));
            row[0] = 0, row[1] = node(1, forward ? j : j + 1), row[2] = node(1, forward ? j + 1 : j);
        }
        out.blocks.push_back(std::move(fan));
    }
    const Index first_ring = centre ? 1 : 0;
    const Index quads = checked_product({nr - 1 - first_ring, cells_around}, "the disk's cell count");
    ElementBlock ring;
    ring.type = triangles ? kTriangle3 : kQuadrangle4;
    ring.connectivity = new_table<Index>(static_cast<std::size_t>(quads) * (triangles ? 2 : 1), triangles ? 3 : 4,
                                         "the disk's cells");
    Index *target = ring.connectivity.values.get();
    for (Index i = first_ring; i < nr - 1; ++i)
        for (Index j = 0; j < cells_around; ++j) {
            Index c[4] = {node(i, j), node(i + 1, j), node(i + 1, j + 1), node(i, j + 1)};
            if (!forward) std::swap(c[1], c[3]);
            if (triangles) {
                target += 3 * split_quad(c[0], c[1], c[2], c[3], target);
            } else {
                std::copy(c, c + 4, target);
                target += 4;
            }
        }
    if (quads > 0) out.blocks.push_back(std::move(ring));  // one ring around a centre is a fan only
    return out;
}

Bars uniform_bars(const double *start, const double *stop, std::size_t dim, Index n_points, bool second_order) {
    const Index bars = n_points - 1;
    const Index n_nodes = second_order ? checked_product({bars, 2}, "the bar mesh's node count") + 1 : n_points;
    Bars out;
    out.nodes = new_table<double>(static_cast<std::size_t>(n_nodes), dim, "the bar mesh's nodes");
    for (Index k = 0; k < n_nodes; ++k) {
        const double t = static_cast<double>(k) / static_cast<double>(n_nodes - 1);
        double *row = out.nodes.row(static_cast<std::size_t>(k));
        for (std::size_t a = 0; a < dim; ++a) row[a] = start[a] + (stop[a] - start[a]) * t;
    }
    out.block.type = second_order ? kBar3 : kBar2;
    out.block.connectivity = new_table<Index>(static_cast<std::size_t>(bars), second_order ? 3 : 2, "the bars");
    for (Index k = 0; k < bars; ++k) {
        Index *row = out.block.connectivity.row(static_cast<std::size_t>(k));
        if (second_order) row[0] = 2 * k, row[1] = 2 * k + 2, row[2] = 2 * k + 1;
        else row[0] = k, row[1] = k + 1;
    }
    return out;
}

void require_nodes_in_range(const std::vector<BlockView> &blocks, Index n_nodes) {
    for (const BlockView &b : blocks) {
        const Shape &s = shape(b.type);
        const std::size_t n = b.rows * static_cast<std::size_t>(s.nodes);
        for (std::size_t i = 0; i < n; ++i) {
            const Index v = b.connectivity[i];
            if (v < 0 || v >= n_nodes) throw_node_outside(s, i / static_cast<std::size_t>(s.nodes), v, n_nodes);
        }
    }
}

Converted to_simplices(const std::vector<BlockView> &blocks) {
    for (const BlockView &view : blocks)
        if (!is_simplex_or_lower(view.type) && simplices_per_element(view.type) == 0)
            throw InvalidInput(std::string("MeshToSimplex cannot split ") + shape(view.type).name +
                               " elements into simplices");
    Converted out;
    for (const BlockView &view : blocks)
        out.blocks.push_back(is_simplex_or_lower(view.type) ? copied_block(view) : split_block_into_simplices(view));
    return out;
}

Converted to_quadratic(const std::vector<BlockView> &blocks, Index n_nodes) {
    std::vector<Enriched> wide = widened(blocks, quadratic_target);
    require_widened_in_range(wide, n_nodes);
    Index next = n_nodes;
    Converted out;
    out.new_nodes.parents.push_back(fill_edges(wide, n_nodes, next));
    for (auto &e : wide) out.blocks.push_back(std::move(e.block));
    return out;
}

Converted subdivide(const std::vector<BlockView> &blocks, Index n_nodes) {
    for (const BlockView &view : blocks) refined_target(view.type);  // refuse before any work
    std::vector<Enriched> wide = widened(blocks, refined_target);
    require_widened_in_range(wide, n_nodes);
    Index next = n_nodes;
    Converted out;
    out.new_nodes.parents.push_back(fill_edges(wide, n_nodes, next));
    out.new_nodes.parents.push_back(fill_faces(wide, n_nodes, next));
    out.new_nodes.parents.push_back(fill_bodies(wide, next, kHexahedron8));
    for (auto &e : wide) {
        if (e.target_type == kPoint1) {
            out.blocks.push_back(std::move(e.block));
            continue;
        }
        for (auto &part : split_block(e.block)) out.blocks.push_back(std::move(part));
        e.block = ElementBlock{};  // the wide table is not needed any more
    }
    return out;
}

namespace {

/// Weights of the quadratic maps at a quadrangle face's centre (4 corners, 4 edge middles) and at a
/// 20-node hexahedron's centre (8 corners, 12 middles), as VTK's quadratic cells compute them.
std::vector<double> face_centre_weights() {
    std::vector<double> w(8, 0.5);
    std::fill_n(w.begin(), 4, -0.25);
    return w;
}

std::vector<double> body_centre_weights() {
    std::vector<double> w(20, 0.25);
    std::fill_n(w.begin(), 8, -0.25);
    return w;
}

Converted divided_to_linear(const std::vector<BlockView> &blocks, Index n_nodes) {
    std::vector<Enriched> wide = widened(blocks, divided_target, divided_width);
    require_widened_in_range(wide, n_nodes);
    Index next = n_nodes;
    fill_faces(wide, n_nodes, next);  // the corner parents it returns are not where the centres go
    Converted out;
    out.new_nodes.parents.push_back(quadratic_face_parents(wide, n_nodes, static_cast<std::size_t>(next - n_nodes)));
    out.new_nodes.weights.push_back(face_centre_weights());
    out.new_nodes.parents.push_back(fill_bodies(wide, next, kHexahedron20));
    out.new_nodes.weights.push_back(body_centre_weights());
    for (auto &e : wide) {
        const Shape &s = shape(e.view->type);
        if (s.nodes == s.corners) {
            out.blocks.push_back(std::move(e.block));
            continue;
        }
        for (auto &part : split_block(e.block)) out.blocks.push_back(std::move(part));
        e.block = ElementBlock{};  // the wide table is not needed any more
    }
    return out;
}

}  // namespace

Converted quadratic_to_linear(const std::vector<BlockView> &blocks, bool divide, Index n_nodes) {
    if (divide) return divided_to_linear(blocks, n_nodes);
    Converted out;
    for (const BlockView &view : blocks) {
        const Shape &s = shape(view.type);
        out.blocks.push_back(s.nodes == s.corners ? copied_block(view) : corner_block(view));
    }
    return out;
}

void linearize_middle_nodes(const std::vector<BlockView> &blocks, double *coords, std::size_t n, std::size_t dim) {
    require_nodes_in_range(blocks, static_cast<Index>(n));  // refuse before moving any node
    // Corner coordinates are read before the middle node is written, and corners are never middles.
    auto mean_into = [&](Index target, const Index *corners, const int *locals, std::size_t count) {
        double *out = coords + target * dim;
        for (std::size_t a = 0; a < dim; ++a) {
            double sum = 0;
            for (std::size_t l = 0; l < count; ++l) sum += coords[corners[locals[l]] * dim + a];
            out[a] = sum / static_cast<double>(count);
        }
    };
    static const std::vector<int> quad{0, 1, 2, 3};
    static const std::vector<int> hexa{0, 1, 2, 3, 4, 5, 6, 7};
    for (const BlockView &view : blocks) {
        const Shape &s = shape(view.type);
        if (s.nodes == s.corners) continue;
        for (std::size_t r = 0; r < view.rows; ++r) {
            // A checked copy of the row: the caller's buffer may change under us (see above).
            Index row[27];
            for (int k = 0; k < s.nodes; ++k) {
                row[k] = view.connectivity[r * s.nodes + k];
                if (row[k] < 0 || static_cast<std::size_t>(row[k]) >= n) throw_node_outside(s, r, row[k], static_cast<Index>(n));
            }
            for (std::size_t e = 0; e < s.edges.size(); ++e)
                mean_into(row[s.corners + e], row, s.edges[e].data(), 2);
            if (view.type == kQuadrangle9) mean_into(row[8], row, quad.data(), quad.size());
            if (view.type == kHexahedron27) {
                for (std::size_t f = 0; f < kHexaFaces.size(); ++f)
                    mean_into(row[20 + f], row, kHexaFaces[f].data(), kHexaFaces[f].size());
                mean_into(row[26], row, hexa.data(), hexa.size());
            }
        }
    }
}

Table<double> extended_coordinates(const double *coords, std::size_t n, std::size_t dim, const NewNodes &added) {
    const std::size_t total = n + added.count();
    Table<double> out = new_table<double>(total, dim, "node coordinates");
    std::copy(coords, coords + n * dim, out.values.get());
    std::size_t next = n;
    for (std::size_t t = 0; t < added.parents.size(); ++t) {
        const Table<Index> &parents = added.parents[t];
        const std::vector<double> *weights = added.weights_of(t);
        const double share = parents.cols ? 1.0 / static_cast<double>(parents.cols) : 0.0;
        for (std::size_t r = 0; r < parents.rows; ++r, ++next) {
            double *row = out.row(next);
            std::fill_n(row, dim, 0.0);
            for (std::size_t p = 0; p < parents.cols; ++p) {
                const double *from = coords + parents.row(r)[p] * dim;
                const double w = weights ? (*weights)[p] : 1.0;
                for (std::size_t a = 0; a < dim; ++a) row[a] += w * from[a];
            }
            if (!weights)
                for (std::size_t a = 0; a < dim; ++a) row[a] *= share;
        }
    }
    return out;
}

std::vector<Index> mirror_images(const double *coords, std::size_t n, std::size_t dim, std::size_t axis,
                                 double value, double tolerance, Index *images) {
    std::vector<Index> copied;
    Index next = static_cast<Index>(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(coords[i * dim + axis] - value) <= tolerance) {
            images[i] = static_cast<Index>(i);
        } else {
            images[i] = next++;
            copied.push_back(static_cast<Index>(i));
        }
    }
    return copied;
}

Mirrored mirrored_block(const BlockView &block, const Index *images, Index n_images) {
    const Shape &s = shape(block.type);
    Mirrored out;
    out.connectivity = new_table<Index>(block.rows, static_cast<std::size_t>(s.nodes), "mirrored elements");
    out.kept = new_table<Index>(block.rows, 1, "mirrored elements");
    std::size_t kept = 0;
    for (std::size_t r = 0; r < block.rows; ++r) {
        const Index *row = block.connectivity + r * s.nodes;
        Index *target = out.connectivity.row(kept);
        bool in_plane = true;
        for (int k = 0; k < s.nodes; ++k) {
            // Read once and checked as read: the caller's buffer may change while the kernel runs.
            const Index node = row[s.mirror[k]];
            if (node < 0 || node >= n_images) throw_node_outside(s, r, node, n_images);
            target[k] = images[node];
            in_plane = in_plane && target[k] == node;
        }
        if (!in_plane) out.kept.values[kept++] = static_cast<Index>(r);
    }
    // The tables keep their storage; only the rows written count.
    out.connectivity.rows = out.kept.rows = kept;
    return out;
}

}  // namespace vespane::core
