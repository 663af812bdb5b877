// Shape functions of the element types (see element_shapes.h for the coordinates).
//
// Each family is written once over a scalar type: plain doubles for values, and a number that carries
// its derivatives along the three local axes for the Jacobians of Newton's method, so no derivative is
// derived by hand. A node's function is read from the node's parametric coordinates (VTK's tables):
// 0 and 1 pick a linear factor, 1/2 the quadratic bubble between them. The linear types (but the
// pyramid, whose apex needs the same care as the quadratic one's) are written out with their
// derivatives, for speed.
#include "element_shapes.h"

#include <algorithm>

namespace vespane::core {

namespace {

/// A value and its derivatives along the three local axes.
struct Dual {
    double v;
    double d[3];

    Dual(double value = 0.0) : v(value), d{0.0, 0.0, 0.0} {}  // NOLINT: constants mix in freely
    static Dual axis(double value, int k) {
        Dual out(value);
        out.d[k] = 1.0;
        return out;
    }
};

Dual operator+(const Dual &a, const Dual &b) {
    Dual out(a.v + b.v);
    for (int k = 0; k < 3; ++k) out.d[k] = a.d[k] + b.d[k];
    return out;
}
Dual operator-(const Dual &a, const Dual &b) {
    Dual out(a.v - b.v);
    for (int k = 0; k < 3; ++k) out.d[k] = a.d[k] - b.d[k];
    return out;
}
Dual operator*(const Dual &a, const Dual &b) {
    Dual out(a.v * b.v);
    for (int k = 0; k < 3; ++k) out.d[k] = a.v * b.d[k] + b.v * a.d[k];
    return out;
}

// ---- VTK's parametric coordinates of every node -------------------------------------------------

struct Table {
    std::size_t nodes;
    std::size_t corners;
    int dimension;
    Shape linear;
    const double (*parametric)[3];
};

constexpr double kPoint1[1][3] = {{0, 0, 0}};
constexpr double kBar3[3][3] = {{0, 0, 0}, {1, 0, 0}, {0.5, 0, 0}};
constexpr double kTriangle6[6][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.5, 0, 0}, {0.5, 0.5, 0}, {0, 0.5, 0}};
constexpr double kQuadrangle9[9][3] = {{0, 0, 0},   {1, 0, 0},   {1, 1, 0},   {0, 1, 0},    {0.5, 0, 0},
                                       {1, 0.5, 0}, {0.5, 1, 0}, {0, 0.5, 0}, {0.5, 0.5, 0}};
constexpr double kTetrahedron10[10][3] = {{0, 0, 0},   {1, 0, 0},     {0, 1, 0},   {0, 0, 1},     {0.5, 0, 0},
                                          {0.5, 0.5, 0}, {0, 0.5, 0}, {0, 0, 0.5}, {0.5, 0, 0.5}, {0, 0.5, 0.5}};
constexpr double kPyramid13[13][3] = {{0, 0, 0},   {1, 0, 0},   {1, 1, 0},     {0, 1, 0},     {0, 0, 1},
                                      {0.5, 0, 0}, {1, 0.5, 0}, {0.5, 1, 0},   {0, 0.5, 0},   {0, 0, 0.5},
                                      {1, 0, 0.5}, {1, 1, 0.5}, {0, 1, 0.5}};
constexpr double kWedge15[15][3] = {{0, 0, 0},   {1, 0, 0},     {0, 1, 0},   {0, 0, 1},   {1, 0, 1},
                                    {0, 1, 1},   {0.5, 0, 0},   {0.5, 0.5, 0}, {0, 0.5, 0}, {0.5, 0, 1},
                                    {0.5, 0.5, 1}, {0, 0.5, 1}, {0, 0, 0.5}, {1, 0, 0.5}, {0, 1, 0.5}};
constexpr double kHexahedron27[27][3] = {
    {0, 0, 0},     {1, 0, 0},     {1, 1, 0},     {0, 1, 0},     {0, 0, 1},     {1, 0, 1},   {1, 1, 1},
    {0, 1, 1},     {0.5, 0, 0},   {1, 0.5, 0},   {0.5, 1, 0},   {0, 0.5, 0},   {0.5, 0, 1}, {1, 0.5, 1},
    {0.5, 1, 1},   {0, 0.5, 1},   {0, 0, 0.5},   {1, 0, 0.5},   {1, 1, 0.5},   {0, 1, 0.5}, {0, 0.5, 0.5},
    {1, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 1, 0.5}, {0.5, 0.5, 0}, {0.5, 0.5, 1}, {0.5, 0.5, 0.5}};

// The linear and 8/20-node types are leading parts of the larger tables: their nodes are numbered as
// the first nodes there (a 9-node quadrangle's first eight are the 8-node one's, and so on).
const Table &table(Shape shape) {
    static const Table tables[] = {
        {1, 1, 0, Shape::Point1, kPoint1},
        {2, 2, 1, Shape::Bar2, kBar3},
        {3, 2, 1, Shape::Bar2, kBar3},
        {3, 3, 2, Shape::Triangle3, kTriangle6},
        {6, 3, 2, Shape::Triangle3, kTriangle6},
        {4, 4, 2, Shape::Quadrangle4, kQuadrangle9},
        {8, 4, 2, Shape::Quadrangle4, kQuadrangle9},
        {9, 4, 2, Shape::Quadrangle4, kQuadrangle9},
        {4, 4, 3, Shape::Tetrahedron4, kTetrahedron10},
        {10, 4, 3, Shape::Tetrahedron4, kTetrahedron10},
        {5, 5, 3, Shape::Pyramid5, kPyramid13},
        {13, 5, 3, Shape::Pyramid5, kPyramid13},
        {6, 6, 3, Shape::Wedge6, kWedge15},
        {15, 6, 3, Shape::Wedge6, kWedge15},
        {8, 8, 3, Shape::Hexahedron8, kHexahedron27},
        {20, 8, 3, Shape::Hexahedron8, kHexahedron27},
        {27, 8, 3, Shape::Hexahedron8, kHexahedron27},
    };
    return tables[static_cast<std::size_t>(shape)];
}

bool is_half(double c) { return c == 0.5; }

/// The factor of an axis whose node coordinate is `c` (0 or 1): the linear function that is 1 there.
template <typename T>
T linear_factor(const T &x, double c) {
    return c == 1.0 ? x : T(1.0) - x;
}

/// The quadratic that is 1 at 1/2 and 0 at 0 and 1.
template <typename T>
T bubble(const T &x) {
    return T(4.0) * x * (T(1.0) - x);
}

/// The one-dimensional quadratic Lagrange function of nodes 0, 1/2 and 1 that is 1 at `c`.
template <typename T>
T quadratic_factor(const T &x, double c) {
    if (is_half(c)) return bubble(x);
    const T toward = linear_factor(x, c);
    return toward * (T(2.0) * toward - T(1.0));
}

/// Along an edge whose middle node has coordinate `c` on this axis: the bubble where c is 1/2, else the
/// linear factor of the edge's side.
template <typename T>
T edge_factor(const T &x, double c) {
    return is_half(c) ? bubble(x) : linear_factor(x, c);
}

// ---- the families ------------------------------------------------------------------------------

// The quadratic types (the linear ones but the pyramid are written out below).

/// Quadratic simplices (bars, triangles, tetrahedra), in barycentric coordinates b: b_j (2 b_j - 1) at
/// corner j, 4 b_j b_k at the middle of edge jk.
template <typename T>
void simplex(const Table &tab, const T *x, T *N) {
    const int d = tab.dimension;
    T b[4];
    b[0] = T(1.0);
    for (int k = 0; k < d; ++k) {
        b[k + 1] = x[k];
        b[0] = b[0] - x[k];
    }
    for (std::size_t i = 0; i < tab.nodes; ++i) {
        // The barycentric coordinates of the node: one of 1 at a corner, two of 1/2 mid-edge.
        double node[4] = {1.0, 0.0, 0.0, 0.0};
        for (int k = 0; k < d; ++k) {
            node[k + 1] = tab.parametric[i][k];
            node[0] -= tab.parametric[i][k];
        }
        int first = -1, second = -1;
        for (int j = 0; j <= d; ++j) {
            if (node[j] == 0.0) continue;
            (first < 0 ? first : second) = j;
        }
        if (second < 0)
            N[i] = b[first] * (T(2.0) * b[first] - T(1.0));
        else
            N[i] = T(4.0) * b[first] * b[second];
    }
}

/// Quadratic quadrangles and hexahedra: products of one-dimensional quadratic functions (9 and 27
/// nodes); the serendipity types (8 and 20 nodes) take at a corner the product of its linear factors
/// times (2 sum of them - 2 d + 1), mid-edge the quadratic bubble times the linear factors.
template <typename T>
void tensor(const Table &tab, const T *x, T *N) {
    const int d = tab.dimension;
    const bool serendipity = (tab.dimension == 2 && tab.nodes == 8) || (tab.dimension == 3 && tab.nodes == 20);
    for (std::size_t i = 0; i < tab.nodes; ++i) {
        const double *c = tab.parametric[i];
        T product(1.0), sum(0.0);
        for (int k = 0; k < d; ++k) {
            if (!serendipity) {
                product = product * quadratic_factor(x[k], c[k]);
            } else if (i >= tab.corners) {
                product = product * edge_factor(x[k], c[k]);
            } else {
                const T factor = linear_factor(x[k], c[k]);
                product = product * factor;
                sum = sum + factor;
            }
        }
        N[i] = serendipity && i < tab.corners ? product * (T(2.0) * sum - T(2.0 * d - 1.0)) : product;
    }
}

/// The 15-node wedge, in the triangle's barycentric coordinates b and the linear factor tau along t:
/// b tau (2 b + 2 tau - 3) at a corner, 4 b_j b_k tau at the middle of a triangle's edge, and
/// b 4 t (1 - t) at the middle of a vertical edge.
template <typename T>
void wedge(const Table &tab, const T *x, T *N) {
    const T b[3] = {T(1.0) - x[0] - x[1], x[0], x[1]};
    for (std::size_t i = 0; i < tab.nodes; ++i) {
        const double *c = tab.parametric[i];
        const double node[3] = {1.0 - c[0] - c[1], c[0], c[1]};
        int first = -1, second = -1;
        for (int j = 0; j < 3; ++j) {
            if (node[j] == 0.0) continue;
            (first < 0 ? first : second) = j;
        }
        if (is_half(c[2])) {
            N[i] = b[first] * bubble(x[2]);
            continue;
        }
        const T tau = linear_factor(x[2], c[2]);
        if (second < 0)
            N[i] = b[first] * tau * (T(2.0) * b[first] + T(2.0) * tau - T(3.0));
        else
            N[i] = T(4.0) * b[first] * b[second] * tau;
    }
}

/// Pyramids, in parametric coordinates (r, s, t): every node but the apex has N = (1 - t) g(r, s, t)
/// with g a polynomial, written to `g` (the apex's entry is left alone); the apex has N = h(t), which
/// is returned. Pyramid5: g = the bilinear factors of the base corner, h = t. Pyramid13: at a base corner
/// g = (its bilinear factors) (1 - 2 t - 2 (1 - t) (r' + s')), r' and s' the distances from the corner
/// along r and s; mid base edge, the bubble along the edge times the factor across it times (1 - t);
/// mid apex edge, 4 t times the corner's bilinear factors; h = t (2 t - 1).
template <typename T>
T pyramid(const Table &tab, const T &r, const T &s, const T &t, T *g) {
    const T u = T(1.0) - t;
    const bool quadratic = tab.nodes == 13;
    for (std::size_t i = 0; i < tab.nodes; ++i) {
        if (i == 4) continue;
        const double *c = tab.parametric[i];
        if (is_half(c[0]) || is_half(c[1])) {
            g[i] = edge_factor(r, c[0]) * edge_factor(s, c[1]) * u;
            continue;
        }
        const T rho = linear_factor(r, c[0]), sigma = linear_factor(s, c[1]);
        if (!quadratic)
            g[i] = rho * sigma;
        else if (is_half(c[2]))
            g[i] = T(4.0) * rho * sigma * t;
        else
            g[i] = rho * sigma * (T(1.0) - T(2.0) * t - T(2.0) * u * ((T(1.0) - rho) + (T(1.0) - sigma)));
    }
    return quadratic ? t * (T(2.0) * t - T(1.0)) : t;
}

/// The parametric base coordinates of local ones. At the apex every choice gives the same point: the
/// base's centre is taken. Far above or beside the apex, where Newton's method may pass, they are held
/// to a range that keeps the quadratic functions finite.
void pyramid_parametric(const double *x, double &r, double &s) {
    const double u = 1.0 - x[2];
    constexpr double kFarthest = 1e6;
    r = u == 0.0 ? 0.5 : std::clamp(x[0] / u, -kFarthest, kFarthest);
    s = u == 0.0 ? 0.5 : std::clamp(x[1] / u, -kFarthest, kFarthest);
}

/// The quadratic types but the pyramid, in parametric coordinates.
template <typename T>
void quadratic_values(Shape shape, const T *x, T *N) {
    const Table &tab = table(shape);
    switch (tab.linear) {
        case Shape::Bar2:
        case Shape::Triangle3:
        case Shape::Tetrahedron4: simplex(tab, x, N); break;
        case Shape::Quadrangle4:
        case Shape::Hexahedron8: tensor(tab, x, N); break;
        default: wedge(tab, x, N); break;
    }
}

bool is_pyramid(Shape shape) { return table(shape).linear == Shape::Pyramid5; }

/// The linear types but the pyramid, written out: they carry most meshes, and Newton's method takes
/// their values and derivatives many times a point. Writes the derivatives only when `dN` is given;
/// false for the other types.
bool linear_written_out(Shape shape, const double *x, double *N, double (*dN)[3]) {
    const double r = x[0], s = x[1], t = x[2];
    auto set = [&](std::size_t i, double value, double dr, double ds, double dt) {
        N[i] = value;
        if (!dN) return;
        dN[i][0] = dr;
        dN[i][1] = ds;
        dN[i][2] = dt;
    };
    switch (shape) {
        case Shape::Point1: set(0, 1, 0, 0, 0); return true;
        case Shape::Bar2:
            set(0, 1 - r, -1, 0, 0);
            set(1, r, 1, 0, 0);
            return true;
        case Shape::Triangle3:
            set(0, 1 - r - s, -1, -1, 0);
            set(1, r, 1, 0, 0);
            set(2, s, 0, 1, 0);
            return true;
        case Shape::Tetrahedron4:
            set(0, 1 - r - s - t, -1, -1, -1);
            set(1, r, 1, 0, 0);
            set(2, s, 0, 1, 0);
            set(3, t, 0, 0, 1);
            return true;
        case Shape::Quadrangle4:
            set(0, (1 - r) * (1 - s), -(1 - s), -(1 - r), 0);
            set(1, r * (1 - s), 1 - s, -r, 0);
            set(2, r * s, s, r, 0);
            set(3, (1 - r) * s, -s, 1 - r, 0);
            return true;
        case Shape::Wedge6: {
            const double b[3] = {1 - r - s, r, s}, br[3] = {-1, 1, 0}, bs[3] = {-1, 0, 1};
            for (std::size_t i = 0; i < 3; ++i) {
                set(i, b[i] * (1 - t), br[i] * (1 - t), bs[i] * (1 - t), -b[i]);
                set(i + 3, b[i] * t, br[i] * t, bs[i] * t, b[i]);
            }
            return true;
        }
        case Shape::Hexahedron8: {
            const double q[4] = {(1 - r) * (1 - s), r * (1 - s), r * s, (1 - r) * s};
            const double qr[4] = {-(1 - s), 1 - s, s, -s}, qs[4] = {-(1 - r), -r, r, 1 - r};
            for (std::size_t i = 0; i < 4; ++i) {
                set(i, q[i] * (1 - t), qr[i] * (1 - t), qs[i] * (1 - t), -q[i]);
                set(i + 4, q[i] * t, qr[i] * t, qs[i] * t, q[i]);
            }
            return true;
        }
        default: return false;
    }
}

}  // namespace

std::size_t node_count(Shape shape) { return table(shape).nodes; }
std::size_t corner_count(Shape shape) { return table(shape).corners; }
int dimension(Shape shape) { return table(shape).dimension; }
Shape linear_shape(Shape shape) { return table(shape).linear; }

void local_node(Shape shape, std::size_t node, double *x) {
    std::copy_n(table(shape).parametric[node], 3, x);
    if (is_pyramid(shape)) {
        x[0] *= 1.0 - x[2];
        x[1] *= 1.0 - x[2];
    }
}

void local_centre(Shape shape, double *x) {
    const double third = 1.0 / 3.0;
    switch (linear_shape(shape)) {
        case Shape::Point1: x[0] = x[1] = x[2] = 0.0; break;
        case Shape::Bar2: x[0] = 0.5; x[1] = x[2] = 0.0; break;
        case Shape::Triangle3: x[0] = x[1] = third; x[2] = 0.0; break;
        case Shape::Quadrangle4: x[0] = x[1] = 0.5; x[2] = 0.0; break;
        case Shape::Tetrahedron4: x[0] = x[1] = x[2] = 0.25; break;
        case Shape::Pyramid5: x[0] = x[1] = 0.4; x[2] = 0.2; break;  // parametric (1/2, 1/2, 1/5)
        case Shape::Wedge6: x[0] = x[1] = third; x[2] = 0.5; break;
        default: x[0] = x[1] = x[2] = 0.5; break;
    }
}

bool inside_local(Shape shape, const double *x, double tolerance) {
    const double r = x[0], s = x[1], t = x[2];
    auto unit = [tolerance](double v) { return v >= -tolerance && v <= 1 + tolerance; };
    switch (linear_shape(shape)) {
        case Shape::Point1: return true;
        case Shape::Bar2: return unit(r);
        case Shape::Triangle3: return r >= -tolerance && s >= -tolerance && r + s <= 1 + tolerance;
        case Shape::Quadrangle4: return unit(r) && unit(s);
        case Shape::Tetrahedron4:
            return r >= -tolerance && s >= -tolerance && t >= -tolerance && r + s + t <= 1 + tolerance;
        case Shape::Pyramid5:
            return unit(t) && r >= -tolerance && s >= -tolerance && r <= 1 - t + tolerance && s <= 1 - t + tolerance;
        case Shape::Wedge6: return r >= -tolerance && s >= -tolerance && r + s <= 1 + tolerance && unit(t);
        default: return unit(r) && unit(s) && unit(t);
    }
}

void hold_inside(Shape shape, double *x) {
    auto unit = [](double &v) { v = std::clamp(v, 0.0, 1.0); };
    // A barycentric sum past 1 is scaled back onto the far face.
    auto simplex_part = [](double *v, int count) {
        double sum = 0.0;
        for (int k = 0; k < count; ++k) {
            v[k] = std::max(v[k], 0.0);
            sum += v[k];
        }
        if (sum > 1.0)
            for (int k = 0; k < count; ++k) v[k] /= sum;
    };
    switch (linear_shape(shape)) {
        case Shape::Point1: break;
        case Shape::Bar2: unit(x[0]); break;
        case Shape::Triangle3: simplex_part(x, 2); break;
        case Shape::Quadrangle4: unit(x[0]); unit(x[1]); break;
        case Shape::Tetrahedron4: simplex_part(x, 3); break;
        case Shape::Pyramid5:
            unit(x[2]);
            x[0] = std::clamp(x[0], 0.0, 1.0 - x[2]);
            x[1] = std::clamp(x[1], 0.0, 1.0 - x[2]);
            break;
        case Shape::Wedge6: simplex_part(x, 2); unit(x[2]); break;
        default: unit(x[0]); unit(x[1]); unit(x[2]); break;
    }
}

void shape_values(Shape shape, const double *x, double *N) {
    if (linear_written_out(shape, x, N, nullptr)) return;
    if (!is_pyramid(shape)) {
        quadratic_values(shape, x, N);
        return;
    }
    double r, s;
    pyramid_parametric(x, r, s);
    const Table &tab = table(shape);
    N[4] = pyramid(tab, r, s, x[2], N);
    for (std::size_t i = 0; i < tab.nodes; ++i)
        if (i != 4) N[i] *= 1.0 - x[2];
}

void shape_functions(Shape shape, const double *x, double *N, double (*dN)[3]) {
    if (linear_written_out(shape, x, N, dN)) return;
    Dual out[kMaxNodes];
    const Table &tab = table(shape);
    if (!is_pyramid(shape)) {
        const Dual local[3] = {Dual::axis(x[0], 0), Dual::axis(x[1], 1), Dual::axis(x[2], 2)};
        quadratic_values(shape, local, out);
        for (std::size_t i = 0; i < tab.nodes; ++i) {
            N[i] = out[i].v;
            for (int k = 0; k < 3; ++k) dN[i][k] = k < tab.dimension ? out[i].d[k] : 0.0;
        }
        return;
    }
    // N = u g(r, s, t) with u = 1 - t, r = x0 / u, s = x1 / u: along x0 and x1 the derivative is g's
    // along r and s, along t it is -g + r g_r + s g_s + u g_t. No division by the vanishing height.
    double r, s;
    pyramid_parametric(x, r, s);
    const double u = 1.0 - x[2];
    const Dual apex = pyramid(tab, Dual::axis(r, 0), Dual::axis(s, 1), Dual::axis(x[2], 2), out);
    for (std::size_t i = 0; i < tab.nodes; ++i) {
        if (i == 4) continue;
        const Dual &g = out[i];
        N[i] = u * g.v;
        dN[i][0] = g.d[0];
        dN[i][1] = g.d[1];
        dN[i][2] = -g.v + r * g.d[0] + s * g.d[1] + u * g.d[2];
    }
    N[4] = apex.v;
    dN[4][0] = dN[4][1] = 0.0;
    dN[4][2] = apex.d[2];
}

}  // namespace vespane::core
