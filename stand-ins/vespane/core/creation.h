// Mesh creation and conversion kernels of the Vespane stand-in: structured grids, simplex splits,
// quadratic enrichment, uniform refinement and mirroring over flat connectivity tables.
//
// No host (Python) types appear here. Element types are the codes of the library's ElementType
// enumeration (its member values); every type's local node order is VTK's. Connectivity tables are
// row-major int64 (one element per row), coordinates row-major float64 (one node per row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels.h"

namespace vespane::core {

/// Element type codes, equal to the values of the library's ElementType members.
enum ElementCode : int {
    kElementNA = 0, kPoint1, kBar2, kBar3, kTriangle3, kTriangle6, kQuadrangle4, kQuadrangle8,
    kQuadrangle9, kTetrahedron4, kTetrahedron10, kPyramid5, kPyramid13, kWedge6, kWedge15,
    kHexahedron8, kHexahedron20, kHexahedron27, kElementCodeCount
};

/// A result that would not fit in memory: the binding raises the host's MemoryError.
struct TooLarge : std::length_error {
    using std::length_error::length_error;
};

/// Number of nodes of one element of the type (0 for Element_NA and unknown codes).
int nodes_per_element(int type);

/// Product of the factors, refused (InvalidInput naming `what`) when it passes the 64-bit id range.
Index checked_product(const std::vector<Index> &factors, const std::string &what);

/// Where the memory guard reads what the system can give: the system's own files unless a test points
/// elsewhere.
struct MemoryFiles {
    std::string meminfo = "/proc/meminfo";          ///< MemAvailable
    std::string own_cgroups = "/proc/self/cgroup";  ///< the process's cgroup in each hierarchy
    std::string cgroup_mount = "/sys/fs/cgroup";    ///< where the cgroup hierarchies are mounted
};

/// Bytes the process can take now without swapping or being killed: MemAvailable (the physical memory
/// where the system does not report it), or less where the process's memory cgroup or one of its
/// ancestors sets a limit (v2 `memory.max`, v1 `memory.limit_in_bytes`): that limit less what the
/// cgroup uses (`memory.current`, `memory.usage_in_bytes`) beyond its inactive file cache, which the
/// kernel reclaims before it runs out. -1 when none of these is known.
double available_memory(const MemoryFiles &files = MemoryFiles());

/// Refuses (TooLarge) a working set of `bytes` larger than `available_memory(files)`; one below 4 MiB
/// passes without a look.
void require_memory(double bytes, const std::string &what, const MemoryFiles &files = MemoryFiles());

/// Storage of `bytes` bytes for a table, uninitialised; large blocks are aligned to and backed by huge
/// pages where the system offers them (a fresh table is written once in full, and first touching
/// millions of small pages would cost more than writing them). Null when memory is short.
void *allocate_table(std::size_t bytes);

struct FreeTable {
    void operator()(void *p) const noexcept;
};

/// A row-major table whose storage is allocated uninitialised (it is written in full by its maker).
template <typename T>
struct Table {
    std::unique_ptr<T[], FreeTable> values;
    std::size_t rows = 0, cols = 0;

    Table() = default;
    Table(std::size_t rows_, std::size_t cols_) : rows(rows_), cols(cols_) {
        const std::size_t n = rows * cols;
        values.reset(static_cast<T *>(allocate_table((n ? n : 1) * sizeof(T))));
        if (!values) throw TooLarge("not enough memory for " + std::to_string(n) + " values");
    }
    T *row(std::size_t i) { return values.get() + i * cols; }
    const T *row(std::size_t i) const { return values.get() + i * cols; }
    std::size_t size() const { return rows * cols; }
};

/// One connectivity table the kernels read: `rows` elements of type `type`, the first of which has
/// the global element id `first_global` in the mesh it comes from.
struct BlockView {
    int type;
    const Index *connectivity;
    std::size_t rows;
    Index first_global;
};

/// A connectivity table the kernels make, with the global id of the element each row comes from.
struct ElementBlock {
    int type = kElementNA;
    Table<Index> connectivity;
    Table<Index> source;  // one column
};

/// New nodes made by a conversion, in the order they are appended after the existing nodes: one
/// table per kind (edge middles: 2 parents, face centres: 4, body centres: 8; a linearisation's face
/// and body centres: the 8 nodes of the face, the 20 of the hexahedron). A new node sits at the mean
/// of its parents, or where its table's `weights` (one per parent column) put it: the quadratic
/// element's own map at that point, which is not the mean of its nodes.
struct NewNodes {
    std::vector<Table<Index>> parents;
    std::vector<std::vector<double>> weights;  // by table; a table without weights takes equal shares
    std::size_t count() const;
    /// The weights of table `t`, or null for equal shares.
    const std::vector<double> *weights_of(std::size_t t) const;
};

/// Result of a conversion: the blocks made (several may share a type) and the new nodes.
struct Converted {
    std::vector<ElementBlock> blocks;
    NewNodes new_nodes;
};

// ---- structured meshes ---------------------------------------------------------------------------

/// Nodes of a structured grid with 1 to 3 axes, numbered x-major: node (i, j, k) is
/// (i * ny + j) * nz + k, at origin + index * spacing. [O(nodes)]
Table<double> grid_nodes(const std::vector<Index> &dims, const double *origin, const double *spacing);

/// Cells of the same grid, x-major: bars, quadrangles or hexahedra, or with `simplices` two
/// triangles or six tetrahedra per cell (the split of `to_simplices`, conforming on the grid).
/// Every element has positive measure for positive spacings. [O(cells)]
ElementBlock grid_cells(const std::vector<Index> &dims, bool simplices);

/// Nodes of a disk sector: rings i = 0..nr-1 at radii r0 + (r1 - r0) i / (nr - 1), angles
/// j = 0..n_theta-1 from theta0 to theta1; node (i, j) is i * n_theta + j. A zero inner radius keeps
/// one centre node (node 0, the others shifted by n_theta - 1); a whole turn shares the first angle
/// (node (i, n_theta-1) is node (i, 0)). The caller has refused r1 <= r0, r0 < 0 and theta0 == theta1.
struct Disk {
    Table<double> nodes;
    std::vector<ElementBlock> blocks;  // cells; centre triangles first when there is a centre
};
Disk disk(Index nr, Index n_theta, double r0, double r1, double theta0, double theta1, bool triangles);

/// `n_points` nodes evenly spaced from `start` to `stop` (`dim` components each), joined by bars;
/// with `second_order` a middle node is added between neighbours and the bars have three nodes.
struct Bars {
    Table<double> nodes;
    ElementBlock block;
};
Bars uniform_bars(const double *start, const double *stop, std::size_t dim, Index n_points, bool second_order);

// ---- conversions ---------------------------------------------------------------------------------

/// Refuses an element on a node outside [0, n_nodes) (InvalidInput naming it). [O(total nodes)]
void require_nodes_in_range(const std::vector<BlockView> &blocks, Index n_nodes);

/// Linear non-simplex elements split into simplices: quadrangle 2 triangles, hexahedron 6,
/// wedge 3 and pyramid 2 tetrahedra, by coning from the element's smallest global node over the
/// faces without it; every quadrangle face is cut by the diagonal through its smallest node, so
/// neighbours agree on shared faces (conforming). Points, bars and simplices (also quadratic ones)
/// are kept; other quadratic types are refused. Orientation is kept. [O(elements)]
Converted to_simplices(const std::vector<BlockView> &blocks);

/// Linear elements become their quadratic partners (Bar_3, Triangle_6, Quadrangle_8,
/// Tetrahedron_10, Pyramid_13, Wedge_15, Hexahedron_20) with one middle node per mesh edge,
/// shared by all elements on the edge; middle nodes of quadratic elements already present are
/// reused for their edges. Points and quadratic elements are kept. [O(elements + nodes)]
Converted to_quadratic(const std::vector<BlockView> &blocks, Index n_nodes);

/// One uniform refinement: Point_1 kept, Bar_2 2 bars, Triangle_3 4 triangles, Quadrangle_4 4
/// quadrangles, Tetrahedron_4 8 tetrahedra, Hexahedron_8 8 hexahedra; edge middles, quadrangle face
/// centres and hexahedron centres are new nodes, shared between neighbours. Other types are
/// refused. [O(elements + nodes)]
Converted subdivide(const std::vector<BlockView> &blocks, Index n_nodes);

/// Quadratic elements made linear; linear elements are kept. Without `divide`, only their corners are
/// kept (no new node). With `divide`, every quadratic element is split over its nodes, each edge,
/// triangle face and quadrangle face of it divided alike in every type, so a conforming mesh stays
/// conforming: Bar_3 2 bars, Triangle_6 4 triangles, Quadrangle_8 and _9 4 quadrangles,
/// Tetrahedron_10 8 tetrahedra, Pyramid_13 6 pyramids and 4 tetrahedra, Wedge_15 8 wedges,
/// Hexahedron_20 and _27 8 hexahedra. Quadrangle faces that hold no centre node get one, shared by
/// every element on the face (or the centre an element on it holds), at the face's quadratic map
/// (corners -1/4, edge middles +1/2); a Hexahedron_20 gets a body centre at its own map (corners
/// -1/4, middles +1/4), so straight-sided elements keep their measure exactly. Orientation is kept.
/// [O(elements + nodes)]
Converted quadratic_to_linear(const std::vector<BlockView> &blocks, bool divide, Index n_nodes);

/// Moves every non-corner node of the quadratic elements to the mean of its corners (edge middles
/// between their two corners, face and body centres amid theirs), in `coords` (n x dim). [O(elements)]
void linearize_middle_nodes(const std::vector<BlockView> &blocks, double *coords, std::size_t n,
                            std::size_t dim);

/// Coordinates of the existing nodes followed by the new ones, each at the mean of its parents.
/// [O((nodes + new nodes) * dim)]
Table<double> extended_coordinates(const double *coords, std::size_t n, std::size_t dim, const NewNodes &added);

/// Reflection across the plane `axis` = `value`: nodes within `tolerance` of the plane are their own
/// images; the others get new ids n, n+1, ... in node order. `images` receives the image of every
/// node (n entries); returns the ids of the nodes that were copied, in order. [O(nodes)]
std::vector<Index> mirror_images(const double *coords, std::size_t n, std::size_t dim, std::size_t axis,
                                 double value, double tolerance, Index *images);

/// The mirrored copy of a block: every node replaced by its image, the local order permuted so the
/// reflected element keeps a positive orientation; `images` has one entry per node of the mesh
/// (`n_images`), and an element on another node is refused. An element whose nodes are all their own
/// images lies in the plane and is its own image: it is left out of the copy (it would be the same
/// element twice, once turned over). `kept` gives the block row of every copied element. [O(elements)]
struct Mirrored {
    Table<Index> connectivity;
    Table<Index> kept;  // one column
};
Mirrored mirrored_block(const BlockView &block, const Index *images, Index n_images);

}  // namespace vespane::core
