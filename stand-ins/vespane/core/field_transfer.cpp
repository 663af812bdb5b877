// Point location and interpolation weights for field transfer (see field_transfer.h for layouts).
#include "field_transfer.h"

#include "parallel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>

namespace vespane::core {

namespace {

/// How far outside the element (in local coordinates) a point still counts as inside, so that points
/// on shared faces are found despite rounding.
constexpr double kReferenceTolerance = 1e-9;
/// Distance, relative to the size of the source mesh, within which a point counts as lying on an
/// element (for elements of a lower dimension than the space, and for rounding in the others).
constexpr double kRelativeDistanceTolerance = 1e-8;
/// Distance, relative to the size of the source mesh, within which a point counts as lying on a node:
/// the node then gets weight 1 exactly, so a mesh transferred onto itself keeps every value (Newton's
/// method would leave a rounding error in quadratic weights, and an integer field would lose it).
constexpr double kRelativeNodeTolerance = 1e-12;
/// Largest distance of the middle nodes of a quadratic element from where its corners put them,
/// relative to the element's size, up to which it counts as straight-sided: its map is then the one
/// of its corners (quadratic functions reproduce it), which is inverted at the linear type's cost.
constexpr double kStraightTolerance = 1e-13;
constexpr int kMaxNewtonSteps = 30;
/// The bounds Newton's iterates are held to, in local coordinates (the element spans [0, 1]).
constexpr double kLowestLocal = -2.0;
constexpr double kHighestLocal = 3.0;
/// Elements per grid cell: cells a little larger than the elements keep each element in few cells.
constexpr std::size_t kElementsPerCell = 4;

struct Box {
    double lo[3];
    double hi[3];
};

Box empty_box() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return Box{{inf, inf, inf}, {-inf, -inf, -inf}};
}

void extend(Box &box, const double *p) {
    for (int a = 0; a < 3; ++a) {
        box.lo[a] = std::min(box.lo[a], p[a]);
        box.hi[a] = std::max(box.hi[a], p[a]);
    }
}

void widen(Box &box, double margin) {
    for (int a = 0; a < 3; ++a) {
        box.lo[a] -= margin;
        box.hi[a] += margin;
    }
}

bool contains(const Box &box, const double *p) {
    for (int a = 0; a < 3; ++a)
        if (p[a] < box.lo[a] || p[a] > box.hi[a]) return false;
    return true;
}

double diagonal(const Box &box) {
    double sum = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double e = box.hi[a] - box.lo[a];
        if (e > 0) sum += e * e;
    }
    return std::sqrt(sum);
}

double squared_distance(const double *p, const double *q) {
    double sum = 0.0;
    for (int a = 0; a < 3; ++a) sum += (p[a] - q[a]) * (p[a] - q[a]);
    return sum;
}

// ---- inverting an element's map ------------------------------------------------------------------

/// Solves the k x k system A d = b (k <= 3) by elimination with partial pivoting; false when A is
/// singular relative to its own scale.
bool solve_small(double A[3][3], double *b, int k, double *d) {
    double scale = 0.0;
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) scale = std::max(scale, std::fabs(A[i][j]));
    if (!(scale > 0.0)) return false;
    for (int c = 0; c < k; ++c) {
        int pivot = c;
        for (int i = c + 1; i < k; ++i)
            if (std::fabs(A[i][c]) > std::fabs(A[pivot][c])) pivot = i;
        if (std::fabs(A[pivot][c]) <= 1e-14 * scale) return false;
        if (pivot != c) {
            for (int j = 0; j < k; ++j) std::swap(A[c][j], A[pivot][j]);
            std::swap(b[c], b[pivot]);
        }
        for (int i = c + 1; i < k; ++i) {
            const double f = A[i][c] / A[c][c];
            for (int j = c; j < k; ++j) A[i][j] -= f * A[c][j];
            b[i] -= f * b[c];
        }
    }
    for (int i = k - 1; i >= 0; --i) {
        double v = b[i];
        for (int j = i + 1; j < k; ++j) v -= A[i][j] * d[j];
        d[i] = v / A[i][i];
    }
    return true;
}

/// Squared distance from `p` to the point of the element whose shape functions are `N`; `residual`
/// receives p - x(local).
double residual_at(const double *N, const double (*X)[3], std::size_t nodes, const double *p, double *residual) {
    double sum = 0.0;
    for (int a = 0; a < 3; ++a) {
        double v = 0.0;
        for (std::size_t i = 0; i < nodes; ++i) v += N[i] * X[i][a];
        residual[a] = p[a] - v;
        sum += residual[a] * residual[a];
    }
    return sum;
}

bool is_simplex(Shape shape) {
    const Shape linear = linear_shape(shape);
    return linear == Shape::Bar2 || linear == Shape::Triangle3 || linear == Shape::Tetrahedron4;
}

/// Where Newton starts: the centre of the element or one of the points halfway from it to a corner,
/// whichever the element maps nearest to `p`. From the centre alone, a point near a wide corner of a
/// strongly tapered element can lead the iteration to another preimage of the map, outside the
/// element, and the point would be lost to the nearest-node fallback.
void newton_start(Shape shape, const double (*X)[3], const double *p, double *x) {
    local_centre(shape, x);
    if (dimension(shape) == 0 || (is_simplex(shape) && is_linear(shape))) return;
    const std::size_t nodes = node_count(shape);
    double N[kMaxNodes], residual[3], centre[3], trial[3];
    std::copy_n(x, 3, centre);
    shape_values(shape, x, N);
    double best = residual_at(N, X, nodes, p, residual);
    for (std::size_t i = 0; i < corner_count(shape); ++i) {
        local_node(shape, i, trial);
        for (int a = 0; a < 3; ++a) trial[a] = (centre[a] + trial[a]) / 2;
        shape_values(shape, trial, N);
        const double size = residual_at(N, X, nodes, p, residual);
        if (size < best) {
            best = size;
            std::copy_n(trial, 3, x);
        }
    }
}

/// Local coordinates of `p` in the element of type `shape` with nodes `X` (node_count x 3):
/// Gauss-Newton on the element's map from the local coordinates `x` holds, which for linear simplices
/// is the exact barycentric solve in one step. Returns false when the element is degenerate;
/// `distance` receives |p - x(local)|.
bool newton(Shape shape, const double (*X)[3], const double *p, double *x, double &distance) {
    const int k = dimension(shape);
    const std::size_t nodes = node_count(shape);
    double N[kMaxNodes], dN[kMaxNodes][3], residual[3];
    const int steps = is_simplex(shape) && is_linear(shape) ? 2 : kMaxNewtonSteps;
    const bool apex_above = linear_shape(shape) == Shape::Pyramid5;
    bool held_before = false;
    for (int step = 0; step < steps; ++step) {
        shape_functions(shape, x, N, dN);
        residual_at(N, X, nodes, p, residual);
        double J[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};  // J[a][c] = d x_a / d local_c
        for (int a = 0; a < 3; ++a)
            for (std::size_t i = 0; i < nodes; ++i)
                for (int c = 0; c < k; ++c) J[a][c] += dN[i][c] * X[i][a];
        // Normal equations: a projection for elements of a lower dimension than the space.
        double A[3][3], b[3], d[3] = {0, 0, 0};
        for (int c = 0; c < k; ++c) {
            b[c] = 0.0;
            for (int a = 0; a < 3; ++a) b[c] += J[a][c] * residual[a];
            for (int e = 0; e < k; ++e) {
                A[c][e] = 0.0;
                for (int a = 0; a < 3; ++a) A[c][e] += J[a][c] * J[a][e];
            }
        }
        if (!solve_small(A, b, k, d)) return false;
        const double before[3] = {x[0], x[1], x[2]};
        bool held = false;
        for (int c = 0; c < k; ++c) {
            // Far-away points may send the iteration off; keep it near the element, the inside
            // test decides afterwards.
            x[c] = std::clamp(x[c] + d[c], kLowestLocal, kHighestLocal);
            held = held || x[c] == kLowestLocal || x[c] == kHighestLocal;
        }
        // Above its apex a pyramid's map turns inside out and meets the points next to the apex a
        // second time; the iteration is kept below, where their own preimage is.
        if (apex_above) x[2] = std::min(x[2], 1.0);
        // Local coordinates to 1e-12 are far below the inside tolerance; asking for more only
        // chases rounding noise through the remaining steps. An iteration held at the bounds twice
        // in a row has left the element by more than its size and is not coming back (a step the
        // bounds take back entirely would be taken again and again).
        double largest = 0.0;
        for (int c = 0; c < k; ++c) largest = std::max(largest, std::fabs(x[c] - before[c]));
        if (largest < 1e-12 || (held && held_before)) break;
        held_before = held;
    }
    shape_values(shape, x, N);
    distance = std::sqrt(residual_at(N, X, nodes, p, residual));
    return true;
}

/// `newton` from the best of a few starts (see newton_start).
bool invert_map(Shape shape, const double (*X)[3], const double *p, double *x, double &distance) {
    newton_start(shape, X, p, x);
    return newton(shape, X, p, x, distance);
}

// ---- uniform grid ---------------------------------------------------------------------------------

/// Items (element or point numbers) bucketed by the grid cells their boxes overlap.
class Grid {
public:
    Grid(const Box &bounds, std::size_t items) : bounds_(bounds) {
        double extent[3], largest = 0.0;
        for (int a = 0; a < 3; ++a) {
            extent[a] = bounds.hi[a] - bounds.lo[a];
            if (!(extent[a] > 0.0 && extent[a] < std::numeric_limits<double>::infinity())) extent[a] = 0.0;
            largest = std::max(largest, extent[a]);
        }
        // Sized from the extents relative to the largest one, so that the volume of a very small or
        // very large box neither underflows (a cell edge of 0, the finest grid) nor overflows.
        bool live[3];
        double relative_volume = 1.0;
        int live_axes = 0;
        for (int a = 0; a < 3; ++a) {
            live[a] = largest > 0.0 && extent[a] > 1e-12 * largest;
            if (live[a]) {
                relative_volume *= extent[a] / largest;
                ++live_axes;
            }
        }
        const double count = static_cast<double>(std::max<std::size_t>(items, 1));
        // About one item per cell along the axes the items spread over, and never many more cells
        // than items (a flat box would otherwise get the finest grid along its long axes).
        double edge = live_axes ? std::pow(relative_volume / count, 1.0 / live_axes) : 1.0;
        const double most_cells = 8.0 * count + 64.0;
        for (;;) {
            double cells = 1.0;
            for (int a = 0; a < 3; ++a) {
                n_[a] = live[a] ? static_cast<std::size_t>(std::clamp(std::ceil(extent[a] / largest / edge), 1.0, 1024.0)) : 1;
                cells *= static_cast<double>(n_[a]);
            }
            if (cells <= most_cells) break;
            edge *= 1.5;
        }
        for (int a = 0; a < 3; ++a) cell_[a] = extent[a] > 0 ? extent[a] / static_cast<double>(n_[a]) : 1.0;
        start_.assign(n_[0] * n_[1] * n_[2] + 1, 0);
    }

    /// Two passes over the boxes: count, then fill (`fill` false, then true).
    template <typename Visit>
    void for_cells(const Box &box, Visit &&visit) const {
        std::size_t lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            lo[a] = index(a, box.lo[a]);
            hi[a] = index(a, box.hi[a]);
        }
        for (std::size_t i = lo[0]; i <= hi[0]; ++i)
            for (std::size_t j = lo[1]; j <= hi[1]; ++j)
                for (std::size_t k = lo[2]; k <= hi[2]; ++k) visit(cell(i, j, k));
    }

    void build(const std::vector<Box> &boxes) {
        for (const Box &box : boxes) for_cells(box, [&](std::size_t c) { ++start_[c + 1]; });
        for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
        items_.resize(static_cast<std::size_t>(start_.back()));
        std::vector<Index> next(start_.begin(), start_.end() - 1);
        for (std::size_t item = 0; item < boxes.size(); ++item)
            for_cells(boxes[item], [&](std::size_t c) { items_[static_cast<std::size_t>(next[c]++)] = static_cast<Index>(item); });
    }

    std::size_t index(int axis, double v) const {
        const double f = std::floor((v - bounds_.lo[axis]) / cell_[axis]);
        if (!(f > 0)) return 0;  // also NaN
        return std::min(static_cast<std::size_t>(std::min(f, 1e18)), n_[axis] - 1);
    }
    std::size_t cell(std::size_t i, std::size_t j, std::size_t k) const { return (i * n_[1] + j) * n_[2] + k; }
    const Index *begin(std::size_t c) const { return items_.data() + start_[c]; }
    const Index *end(std::size_t c) const { return items_.data() + start_[c + 1]; }
    std::size_t cells(int axis) const { return n_[axis]; }
    double cell_size(int axis) const { return cell_[axis]; }
    const Box &bounds() const { return bounds_; }

private:
    Box bounds_;
    std::size_t n_[3];
    double cell_[3];
    std::vector<Index> start_;
    std::vector<Index> items_;
};

/// Nearest of a set of points (ties to the lower number), by a k-d tree with the tight box of every
/// subtree.
///
/// A point q is nearer to p than b when sum_a (q_a - b_a) (q_a + b_a - 2 p_a) < 0, which is
/// |q - p|^2 - |b - p|^2 formed without |p|^2: for a point far away the squared distances would round
/// to the same value, while this difference keeps what tells the points apart (the nodes of a face
/// the point lies straight out from differ only across it). The same difference, each axis taken at
/// the box's coordinate nearest to p, bounds a whole box from below, so a box that cannot hold a
/// point as near as b is left out whatever the distance of p: a point far outside visits about as
/// many boxes as one just outside (those near the part of the source that faces it).
class NearestPoints {
public:
    explicit NearestPoints(const std::vector<std::array<double, 3>> &points) {
        entries_.reserve(points.size());
        Box all = empty_box();
        for (std::size_t i = 0; i < points.size(); ++i) {
            entries_.push_back({{points[i][0], points[i][1], points[i][2]}, i});
            extend(all, points[i].data());
        }
        if (entries_.empty()) return;
        std::map<std::size_t, std::size_t> sizes;
        nodes_.resize(subtree_nodes(entries_.size(), sizes));
        build(0, entries_.size(), all, 0, sizes, kParallelLevels);
    }

    /// Number of the nearest point to `p` (there is at least one point).
    std::size_t nearest(const double *p) const {
        std::size_t best = first_guess(p);
        std::size_t stack[2 * kMaxDepth + 2];
        std::size_t depth = 0;
        stack[depth++] = 0;
        while (depth) {
            const std::size_t at = stack[--depth];
            const Node &node = nodes_[at];
            if (!may_hold_as_near(node.box, p, entries_[best].p)) continue;
            if (!node.second) {
                for (std::size_t i = node.begin; i < node.end; ++i)
                    if (is_nearer(i, best, p)) best = i;
                continue;
            }
            // The nearer child last, so it is taken first and makes the bound of the other tighter.
            const bool second_nearer = p[node.axis] > node.split;
            stack[depth++] = second_nearer ? at + 1 : node.second;
            stack[depth++] = second_nearer ? node.second : at + 1;
        }
        return entries_[best].id;
    }

private:
    struct Entry {
        double p[3];
        std::size_t id;  // the caller's number
    };
    struct Node {
        Box box;  // the tight box of the subtree's points
        std::size_t begin, end;
        std::size_t second;  // the second child (the first follows the node); 0 for a leaf
        int axis;
        double split;
    };
    static constexpr std::size_t kLeafSize = 8;
    /// Halving from 2^64 points down to leaves stays far below this.
    static constexpr std::size_t kMaxDepth = 64;
    /// Subtrees of the first levels are built at once, on helper threads, when they are large.
    static constexpr int kParallelLevels = 2;
    static constexpr std::size_t kParallelSize = 1 << 16;

    /// Nodes of a subtree of `count` points. Halving gives at most two sizes a level, so `sizes`
    /// (the counts met so far) keeps this to a few steps.
    static std::size_t subtree_nodes(std::size_t count, std::map<std::size_t, std::size_t> &sizes) {
        if (count <= kLeafSize) return 1;
        const auto known = sizes.find(count);
        if (known != sizes.end()) return known->second;
        const std::size_t nodes = 1 + subtree_nodes(count / 2, sizes) + subtree_nodes(count - count / 2, sizes);
        sizes.emplace(count, nodes);
        return nodes;
    }

    /// Builds the subtree of entries_[begin, end) into nodes_ from `at` on, split at the median of the
    /// widest axis of `bounds` (a box holding its points); its own box is the union of its children's.
    /// Subtrees own disjoint ranges of entries and nodes, so the first levels build theirs at once.
    void build(std::size_t begin, std::size_t end, const Box &bounds, std::size_t at,
               const std::map<std::size_t, std::size_t> &sizes, int parallel) {
        Node &node = nodes_[at];
        node = Node{empty_box(), begin, end, 0, 0, 0.0};
        if (end - begin <= kLeafSize) {
            for (std::size_t i = begin; i < end; ++i) extend(node.box, entries_[i].p);
            return;
        }
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (bounds.hi[a] - bounds.lo[a] > bounds.hi[axis] - bounds.lo[axis]) axis = a;
        const std::size_t middle = begin + (end - begin) / 2;
        const auto first = entries_.begin();
        std::nth_element(first + static_cast<std::ptrdiff_t>(begin), first + static_cast<std::ptrdiff_t>(middle),
                         first + static_cast<std::ptrdiff_t>(end),
                         [axis](const Entry &a, const Entry &b) { return a.p[axis] < b.p[axis]; });
        node.axis = axis;
        node.split = entries_[middle].p[axis];
        Box lower = bounds, upper = bounds;
        lower.hi[axis] = upper.lo[axis] = node.split;
        const std::size_t second = at + 1 + (middle - begin <= kLeafSize ? 1 : sizes.at(middle - begin));
        node.second = second;
        // The second subtree on a helper thread where the tree is large enough to share.
        auto build_half = [&](std::size_t half) {
            if (half == 0)
                build(begin, middle, lower, at + 1, sizes, parallel - 1);
            else
                build(middle, end, upper, second, sizes, parallel - 1);
        };
        if (parallel > 0 && end - begin >= kParallelSize) {
            run_tasks(2, build_half);
        } else {
            build_half(0);
            build_half(1);
        }
        for (const std::size_t child : {at + 1, second}) {
            extend(node.box, nodes_[child].box.lo);
            extend(node.box, nodes_[child].box.hi);
        }
    }

    /// The first point of the leaf the splits lead `p` to: a near point to bound the search with.
    std::size_t first_guess(const double *p) const {
        std::size_t at = 0;
        while (nodes_[at].second) at = p[nodes_[at].axis] > nodes_[at].split ? nodes_[at].second : at + 1;
        return nodes_[at].begin;
    }

    /// Whether entry i is nearer to p than entry `best`, or as near and of a lower number.
    bool is_nearer(std::size_t i, std::size_t best, const double *p) const {
        const double *q = entries_[i].p, *b = entries_[best].p;
        double excess = 0.0;
        for (int a = 0; a < 3; ++a) excess += (q[a] - b[a]) * (q[a] + b[a] - 2 * p[a]);
        return excess < 0 || (excess == 0 && entries_[i].id < entries_[best].id);
    }

    /// Whether `box` may hold a point as near to p as b: false only when the lower bound of the excess
    /// over the box passes the rounding its terms may carry.
    static bool may_hold_as_near(const Box &box, const double *p, const double *b) {
        double excess = 0.0, size = 0.0;
        for (int a = 0; a < 3; ++a) {
            const double c = std::clamp(p[a], box.lo[a], box.hi[a]);
            const double along = c - b[a];
            excess += along * (c + b[a] - 2 * p[a]);
            size += std::fabs(along) * (std::fabs(c) + std::fabs(b[a]) + 2 * std::fabs(p[a]));
        }
        return excess <= 8 * std::numeric_limits<double>::epsilon() * size;
    }

    std::vector<Entry> entries_;  // in tree order
    std::vector<Node> nodes_;
};

// ---- the candidate elements ---------------------------------------------------------------------

struct Candidate {
    Shape shape;
    const Index *row;  // the element's connectivity row (VTK order, corners first)
    std::size_t width;
    Index global;
    bool straight;  // quadratic with its middle nodes where its corners put them (linear types too)
};

void require_finite(const double *values, std::size_t rows, const char *what) {
    for (std::size_t i = 0; i < rows * 3; ++i)
        if (!std::isfinite(values[i]))
            throw InvalidInput(std::string(what) + " " + std::to_string(i / 3) + " has a non-finite coordinate");
}

std::vector<Candidate> gather_candidates(const std::vector<SourceBlock> &blocks, std::size_t n_nodes) {
    std::vector<Candidate> out;
    std::size_t total = 0;
    for (const SourceBlock &b : blocks) total += b.n_selected;
    out.reserve(total);
    for (const SourceBlock &b : blocks) {
        if (b.cols < node_count(b.shape))
            throw InvalidInput("connectivity rows of " + std::to_string(b.cols) + " nodes are too short for their shape");
        for (std::size_t k = 0; k < b.n_selected; ++k) {
            const Index local = b.selected[k];
            if (local < 0 || static_cast<std::size_t>(local) >= b.rows)
                throw InvalidInput("element id " + std::to_string(local) + " is out of range for " +
                                   std::to_string(b.rows) + " elements");
            const Index *row = b.conn + static_cast<std::size_t>(local) * b.cols;
            for (std::size_t c = 0; c < b.cols; ++c)
                if (row[c] < 0 || static_cast<std::size_t>(row[c]) >= n_nodes)
                    throw InvalidInput("an element uses node " + std::to_string(row[c]) + ", the mesh has " +
                                       std::to_string(n_nodes) + " nodes");
            out.push_back({b.shape, row, b.cols, b.first_global + local, is_linear(b.shape)});
        }
    }
    return out;
}

/// How many slices `in_slices` cuts n items into.
std::size_t slice_count(std::size_t n) {
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    return std::min<std::size_t>({4, hardware, n / 2048 + 1});
}

/// Runs `work(slice, first, last)` over [0, n) in slice_count(n) slices at once (see run_tasks).
template <typename Work>
void in_slices(std::size_t n, Work &&work) {
    const std::size_t slices = slice_count(n);
    run_tasks(slices, [&](std::size_t s) { work(s, n * s / slices, n * (s + 1) / slices); });
}

/// The rows of the points found inside elements, gathered by slice as the slices meet them: each
/// slice appends to its own buffers, so rows of up to 27 entries cost only what they hold.
struct LocatedRows {
    explicit LocatedRows(std::size_t targets)
        : slices(slice_count(targets)), counts(targets, 0), start(targets, 0), slice_of(targets, 0) {}
    struct Slice {
        std::vector<Index> columns;
        std::vector<double> weights;
    };
    std::vector<Slice> slices;
    std::vector<std::uint8_t> counts;   // per target: entries of its row (0 when not located)
    std::vector<std::size_t> start;     // per target: where its row starts in its slice's buffers
    std::vector<std::uint8_t> slice_of;  // per target: the slice that holds its row
};

/// The weights of the linear type's corners at every node of a type (node_count x corner_count): where
/// the corners alone put each node.
struct CornerWeights {
    CornerWeights() {
        for (std::size_t s = 0; s <= static_cast<std::size_t>(kLastShape); ++s) {
            const Shape shape = static_cast<Shape>(s);
            for (std::size_t i = 0; i < node_count(shape); ++i) {
                double x[3];
                local_node(shape, i, x);
                shape_values(linear_shape(shape), x, at[s][i]);
            }
        }
    }
    double at[static_cast<std::size_t>(kLastShape) + 1][kMaxNodes][kMaxNodes] = {};
};

const CornerWeights &corner_weights() {
    static const CornerWeights weights;
    return weights;
}

class Locator {
public:
    Locator(const double *nodes, std::vector<Candidate> candidates)
        : nodes_(nodes), candidates_(std::move(candidates)), grid_(Box{}, 0) {
        std::vector<Box> boxes(candidates_.size());
        Box all = empty_box();
        for (std::size_t e = 0; e < candidates_.size(); ++e) {
            boxes[e] = element_box(candidates_[e]);
            extend(all, boxes[e].lo);
            extend(all, boxes[e].hi);
        }
        margin_ = kRelativeDistanceTolerance * std::max(diagonal(all), 1e-300);
        node_tolerance_ = kRelativeNodeTolerance * std::max(diagonal(all), 1e-300);
        for (Box &box : boxes) widen(box, margin_);
        widen(all, margin_);
        grid_ = Grid(all, candidates_.size() / kElementsPerCell + 1);
        grid_.build(boxes);
        boxes_ = std::move(boxes);
    }

    /// The element holding `p` (nullptr when none does) and its nodes' weights in `N`. Of several
    /// elements holding it (a point on a shared face), the one of the lowest global id.
    const Candidate *locate(const double *p, double *N) const {
        if (candidates_.empty() || !contains(grid_.bounds(), p)) return nullptr;
        const std::size_t c = grid_.cell(grid_.index(0, p[0]), grid_.index(1, p[1]), grid_.index(2, p[2]));
        const Candidate *found = nullptr;
        double weights[kMaxNodes];
        for (const Index *it = grid_.begin(c); it != grid_.end(c); ++it) {
            const std::size_t e = static_cast<std::size_t>(*it);
            // Items are listed by ascending id, so once one holds the point the rest only get this test.
            if (found && candidates_[e].global > found->global) continue;
            if (!contains(boxes_[e], p)) continue;
            if (!weights_in(candidates_[e], p, weights)) continue;
            found = &candidates_[e];
            std::copy_n(weights, node_count(found->shape), N);
        }
        return found;
    }

    const std::vector<Candidate> &candidates() const { return candidates_; }

    /// The target numbers ordered by the grid cell holding them (points outside the grid last). [O(n + cells)]
    std::vector<Index> cell_order(const double *targets, std::size_t n) const {
        const std::size_t cells = grid_.cells(0) * grid_.cells(1) * grid_.cells(2);
        std::vector<std::size_t> key(n);
        std::vector<Index> start(cells + 2, 0);
        for (std::size_t t = 0; t < n; ++t) {
            const double *p = targets + t * 3;
            key[t] = contains(grid_.bounds(), p)
                         ? grid_.cell(grid_.index(0, p[0]), grid_.index(1, p[1]), grid_.index(2, p[2]))
                         : cells;
            ++start[key[t] + 1];
        }
        for (std::size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
        std::vector<Index> order(n);
        for (std::size_t t = 0; t < n; ++t) order[static_cast<std::size_t>(start[key[t]]++)] = static_cast<Index>(t);
        return order;
    }

private:
    const double *node(Index i) const { return nodes_ + static_cast<std::size_t>(i) * 3; }

    /// How far the middle nodes of a quadratic element lie from where its corners put them, summed
    /// along each axis (0 for a linear type). [O(nodes * corners)]
    void middle_node_deviation(const Candidate &e, double *deviation) const {
        std::fill_n(deviation, 3, 0.0);
        const std::size_t corners = corner_count(e.shape);
        const auto &weights = corner_weights().at[static_cast<std::size_t>(e.shape)];
        for (std::size_t i = corners; i < node_count(e.shape); ++i)
            for (int a = 0; a < 3; ++a) {
                double placed = 0.0;
                for (std::size_t c = 0; c < corners; ++c) placed += weights[i][c] * node(e.row[c])[a];
                deviation[a] += std::fabs(node(e.row[i])[a] - placed);
            }
    }

    /// The box of the corners, widened along each axis by the middle nodes' deviation (the quadratic
    /// map is the corners' one plus the middle nodes' shape functions, each at most 1 in the element,
    /// times those distances); marks the element straight when the deviation is a rounding error.
    Box element_box(Candidate &e) const {
        Box box = empty_box();
        for (std::size_t c = 0; c < corner_count(e.shape); ++c) extend(box, node(e.row[c]));
        if (is_linear(e.shape)) return box;
        double deviation[3];
        middle_node_deviation(e, deviation);
        e.straight = std::max({deviation[0], deviation[1], deviation[2]}) <= kStraightTolerance * diagonal(box);
        for (int a = 0; a < 3; ++a) {
            box.lo[a] -= deviation[a];
            box.hi[a] += deviation[a];
        }
        return box;
    }

    /// For a curved quadratic simplex: whether `p` may lie in it, judged by its corners' affine map,
    /// and if so the local coordinates that map gives in `x` (a close start for Newton's method on the
    /// curved map). The curved map is the affine one plus the middle nodes' functions (between 0 and 1
    /// in the element) times their deviations, so the affine preimage x of a point of the element lies
    /// within J+ (deviation) of it, J+ the pseudo-inverse of the affine map's matrix J. Most elements
    /// whose box holds the point are left out here, before a Newton iteration that a point outside can
    /// keep from converging. [O(nodes * corners)]
    bool may_hold_curved_simplex(const Candidate &e, const double (*X)[3], const double *p, double *x) const {
        const int k = dimension(e.shape);
        double J[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};  // J[a][c] = d x_a / d local_c
        for (int a = 0; a < 3; ++a)
            for (int c = 0; c < k; ++c) J[a][c] = X[c + 1][a] - X[0][a];
        double inverse[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};  // J+ [c][a] = ((J^T J)^-1 J^T)[c][a]
        for (int a = 0; a < 3; ++a) {
            double A[3][3], b[3], column[3];
            for (int c = 0; c < k; ++c) {
                b[c] = J[a][c];
                for (int f = 0; f < k; ++f) {
                    A[c][f] = 0.0;
                    for (int g = 0; g < 3; ++g) A[c][f] += J[g][c] * J[g][f];
                }
            }
            if (!solve_small(A, b, k, column)) return false;
            for (int c = 0; c < k; ++c) inverse[c][a] = column[c];
        }
        double deviation[3];
        middle_node_deviation(e, deviation);
        double sum = 0.0, total_slack = 0.0;
        for (int c = 0; c < k; ++c) {
            x[c] = 0.0;
            double slack = 0.0;
            for (int a = 0; a < 3; ++a) {
                x[c] += inverse[c][a] * (p[a] - X[0][a]);
                slack += std::fabs(inverse[c][a]) * (deviation[a] + margin_);
            }
            if (x[c] < -(slack + kReferenceTolerance)) return false;
            sum += x[c];
            total_slack += slack;
        }
        for (int c = k; c < 3; ++c) x[c] = 0.0;
        return 1.0 - sum >= -(total_slack + kReferenceTolerance);
    }

    /// The weights of the nodes of element `e` at `p`, summing to 1, when `p` lies in it. A point on one
    /// of its nodes takes that node alone. Linear types give non-negative weights: those of a point
    /// a rounding error outside are clipped and the rest scaled back to a sum of 1. Quadratic shape
    /// functions are negative in parts of the element, so theirs are taken as they come.
    bool weights_in(const Candidate &e, const double *p, double *N) const {
        const std::size_t nodes = node_count(e.shape);
        double X[kMaxNodes][3], x[3], distance = 0.0;
        for (std::size_t i = 0; i < nodes; ++i) {
            std::copy_n(node(e.row[i]), 3, X[i]);
            if (squared_distance(p, X[i]) <= node_tolerance_ * node_tolerance_) {
                std::fill_n(N, nodes, 0.0);
                N[i] = 1.0;
                return true;
            }
        }
        // A straight-sided element's map is its corners' one, which its corners alone invert.
        bool inverted;
        if (e.straight)
            inverted = invert_map(linear_shape(e.shape), X, p, x, distance);
        else if (is_simplex(e.shape))
            inverted = may_hold_curved_simplex(e, X, p, x) && newton(e.shape, X, p, x, distance);
        else
            inverted = invert_map(e.shape, X, p, x, distance);
        if (!inverted) return false;
        if (distance > margin_ || !inside_local(e.shape, x, kReferenceTolerance)) return false;
        hold_inside(e.shape, x);
        shape_values(e.shape, x, N);
        if (!is_linear(e.shape)) return true;
        double sum = 0.0;
        for (std::size_t i = 0; i < nodes; ++i) {
            N[i] = std::max(N[i], 0.0);
            sum += N[i];
        }
        if (!(sum > 0.0)) return false;
        for (std::size_t i = 0; i < nodes; ++i) N[i] /= sum;
        return true;
    }

    const double *nodes_;
    std::vector<Candidate> candidates_;
    std::vector<Box> boxes_;
    double margin_ = 0.0;
    double node_tolerance_ = 0.0;
    Grid grid_;
};

/// The nonzero weights of element `e`'s nodes by ascending node, a node given twice (a collapsed
/// corner) once, appended to `columns` and `weights`; returns how many.
std::size_t append_row(const Candidate &e, const double *N, std::vector<Index> &columns, std::vector<double> &weights) {
    std::array<std::pair<Index, double>, kMaxNodes> pairs;
    const std::size_t nodes = node_count(e.shape);
    for (std::size_t i = 0; i < nodes; ++i) pairs[i] = {e.row[i], N[i]};
    std::sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(nodes));
    const std::size_t first = columns.size();
    for (std::size_t i = 0; i < nodes; ++i) {
        if (columns.size() > first && columns.back() == pairs[i].first) {
            weights.back() += pairs[i].second;
        } else if (pairs[i].second != 0.0) {
            columns.push_back(pairs[i].first);
            weights.push_back(pairs[i].second);
        }
    }
    return columns.size() - first;
}

/// The entities a point outside every element falls back to: P1 the nodes the candidates use (all
/// nodes without candidates), P0 the candidates' centres. `ids` holds each entity's column.
std::vector<std::array<double, 3>> fallback_entities(const double *nodes, std::size_t n_nodes,
                                                     const std::vector<Candidate> &candidates, bool per_element,
                                                     std::vector<Index> &ids) {
    std::vector<std::array<double, 3>> points;
    if (per_element) {
        for (const Candidate &e : candidates) {
            std::array<double, 3> centre{0, 0, 0};
            for (std::size_t c = 0; c < e.width; ++c)
                for (int a = 0; a < 3; ++a) centre[a] += nodes[static_cast<std::size_t>(e.row[c]) * 3 + a];
            for (double &v : centre) v /= static_cast<double>(e.width);
            points.push_back(centre);
            ids.push_back(e.global);
        }
    } else {
        std::vector<std::uint8_t> used(n_nodes, candidates.empty() ? 1 : 0);
        for (const Candidate &e : candidates)
            for (std::size_t c = 0; c < e.width; ++c) used[static_cast<std::size_t>(e.row[c])] = 1;
        for (std::size_t i = 0; i < n_nodes; ++i)
            if (used[i]) {
                points.push_back({nodes[i * 3], nodes[i * 3 + 1], nodes[i * 3 + 2]});
                ids.push_back(static_cast<Index>(i));
            }
    }
    return points;
}

/// The source nodes and the target points in a frame centred on the nodes' box and scaled by its
/// largest half extent, so that the nodes span [-1, 1] along their widest axis. Weights, containing
/// elements and nearest entities do not change under this map, and the products of coordinates the
/// location forms (Jacobians, cell volumes) can neither overflow nor underflow, whatever the mesh's
/// unit. A target coordinate beyond kFarthest half extents (only where the units of the mesh and of
/// the point differ by as much) is clamped to it: the nearest search then forms its products (up to a
/// few times kFarthest) without overflow, and only a point that far along two axes at once loses the
/// ratio of those two coordinates.
class LocalFrame {
public:
    LocalFrame(const double *nodes, std::size_t n_nodes) {
        Box box = empty_box();
        for (std::size_t i = 0; i < n_nodes; ++i) extend(box, nodes + i * 3);
        if (!n_nodes) return;
        double half = 0.0;
        for (int a = 0; a < 3; ++a) {
            // Halves first: the sum and difference of two finite coordinates may overflow.
            centre_[a] = box.lo[a] / 2 + box.hi[a] / 2;
            half = std::max(half, box.hi[a] / 2 - box.lo[a] / 2);
        }
        if (half > 0.0) scale_ = half;  // coincident nodes are only moved
    }

    std::vector<double> map(const double *points, std::size_t n) const {
        constexpr double kFarthest = 1e300;
        std::vector<double> out(n * 3);
        for (std::size_t i = 0; i < n * 3; ++i) {
            // Halves first: the difference of two finite coordinates may overflow.
            const double local = (points[i] / 2 - centre_[i % 3] / 2) / scale_ * 2;
            out[i] = std::fabs(local) > kFarthest ? std::copysign(kFarthest, local) : local;
        }
        return out;
    }

private:
    double centre_[3] = {0.0, 0.0, 0.0};
    double scale_ = 1.0;
};

/// Keeps only the candidates of the highest dimension present: a volume mesh's skin elements
/// would otherwise catch points on the boundary with weights of a lower dimension.
std::vector<Candidate> highest_dimension(std::vector<Candidate> candidates) {
    int top = -1;
    for (const Candidate &e : candidates) top = std::max(top, dimension(e.shape));
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [top](const Candidate &e) { return dimension(e.shape) != top; }),
                     candidates.end());
    return candidates;
}

/// The operator's rows: the located rows of P1, and weight 1 on the entity of every other row (the
/// element holding the point for P0, the nearest entity of a point no element holds).
void assemble(const LocatedRows &rows, bool per_element, TransferOperator &op) {
    const std::size_t n = op.status.size();
    auto single = [&](std::size_t t) { return per_element || op.status[t]; };
    op.indptr.assign(n + 1, 0);
    for (std::size_t t = 0; t < n; ++t) op.indptr[t + 1] = op.indptr[t] + (single(t) ? 1 : rows.counts[t]);
    op.indices.resize(static_cast<std::size_t>(op.indptr.back()));
    op.weights.resize(op.indices.size());
    for (std::size_t t = 0; t < n; ++t) {
        const std::size_t at = static_cast<std::size_t>(op.indptr[t]);
        if (single(t)) {
            op.indices[at] = op.entity[t];
            op.weights[at] = 1.0;
            continue;
        }
        const LocatedRows::Slice &slice = rows.slices[rows.slice_of[t]];
        std::copy_n(slice.columns.data() + rows.start[t], rows.counts[t], op.indices.data() + at);
        std::copy_n(slice.weights.data() + rows.start[t], rows.counts[t], op.weights.data() + at);
    }
}

}  // namespace

TransferOperator transfer_operator(const double *nodes, std::size_t n_nodes,
                                   const std::vector<SourceBlock> &blocks, const double *targets,
                                   std::size_t n_targets, bool per_element) {
    require_finite(targets, n_targets, "target point");
    require_finite(nodes, n_nodes, "source node");
    const LocalFrame frame(nodes, n_nodes);
    const std::vector<double> local_nodes = frame.map(nodes, n_nodes);
    const std::vector<double> local_targets = frame.map(targets, n_targets);
    nodes = local_nodes.data();
    targets = local_targets.data();
    std::vector<Candidate> candidates = highest_dimension(gather_candidates(blocks, n_nodes));
    // Nothing to take values from is refused only when some point needs a value: an empty operator
    // (no target point) is a sound result, a row without weights would invent zeros.
    if (per_element && candidates.empty() && n_targets)
        throw InvalidInput("a per-element field cannot be transferred from a mesh without elements");
    if (!per_element && n_nodes == 0 && n_targets)
        throw InvalidInput("a nodal field cannot be transferred from a mesh without nodes");

    // Points elements cannot hold: with only point elements, every target takes the nearest entity.
    const bool locatable = !candidates.empty() && dimension(candidates.front().shape) > 0;
    const Locator locator(nodes, locatable ? std::move(candidates) : std::vector<Candidate>{});
    const std::vector<Candidate> &kept = locatable ? locator.candidates() : candidates;

    TransferOperator op;
    LocatedRows rows(n_targets);
    op.status.assign(n_targets, 0);
    op.entity.assign(n_targets, -1);
    // Points taken cell by cell, so neighbouring points reuse the same elements and nodes in cache.
    const std::vector<Index> order = locator.cell_order(targets, n_targets);
    in_slices(n_targets, [&](std::size_t slice, std::size_t first, std::size_t last) {
        LocatedRows::Slice &buffers = rows.slices[slice];
        if (!per_element) {
            // A row of a hexahedron's eight nodes per point, grown as larger rows come.
            buffers.columns.reserve((last - first) * 8);
            buffers.weights.reserve((last - first) * 8);
        }
        double N[kMaxNodes];
        for (std::size_t k = first; k < last; ++k) {
            const std::size_t t = static_cast<std::size_t>(order[k]);
            const Candidate *found = locator.locate(targets + t * 3, N);
            if (!found) {
                op.status[t] = 1;
                continue;
            }
            op.entity[t] = found->global;
            if (per_element) continue;  // the row is the element itself
            rows.slice_of[t] = static_cast<std::uint8_t>(slice);
            rows.start[t] = buffers.columns.size();
            rows.counts[t] = static_cast<std::uint8_t>(append_row(*found, N, buffers.columns, buffers.weights));
        }
    });

    // The nearest-entity search is built only when some point lies outside every element.
    std::vector<Index> outside;
    for (std::size_t t = 0; t < n_targets; ++t)
        if (op.status[t]) outside.push_back(static_cast<Index>(t));
    if (!outside.empty()) {
        std::vector<Index> fallback_ids;
        const NearestPoints fallback(fallback_entities(nodes, n_nodes, kept, per_element, fallback_ids));
        in_slices(outside.size(), [&](std::size_t, std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k) {
                const std::size_t t = static_cast<std::size_t>(outside[k]);
                op.entity[t] = fallback_ids[fallback.nearest(targets + t * 3)];
            }
        });
    }
    assemble(rows, per_element, op);
    return op;
}

void element_centres(const double *nodes, std::size_t n_nodes, std::size_t dim, const Index *conn,
                     std::size_t rows, std::size_t cols, double *out) {
    for (std::size_t r = 0; r < rows; ++r) {
        double *centre = out + r * dim;
        std::fill_n(centre, dim, 0.0);
        for (std::size_t c = 0; c < cols; ++c) {
            const Index n = conn[r * cols + c];
            if (n < 0 || static_cast<std::size_t>(n) >= n_nodes)
                throw InvalidInput("element " + std::to_string(r) + " uses node " + std::to_string(n) +
                                   ", the mesh has " + std::to_string(n_nodes) + " nodes");
            for (std::size_t a = 0; a < dim; ++a) centre[a] += nodes[static_cast<std::size_t>(n) * dim + a];
        }
        for (std::size_t a = 0; a < dim; ++a) centre[a] /= static_cast<double>(cols);
    }
}

std::vector<Index> positions_in_subset(const Index *ids, std::size_t n_ids, const Index *selected,
                                       std::size_t n_selected) {
    require_sorted_unique(ids, n_ids);
    require_sorted_unique(selected, n_selected);
    std::vector<Index> out;
    std::size_t j = 0;
    for (std::size_t i = 0; i < n_ids; ++i) {
        while (j < n_selected && selected[j] < ids[i]) ++j;
        if (j < n_selected && selected[j] == ids[i]) out.push_back(static_cast<Index>(j));
    }
    return out;
}

}  // namespace vespane::core
