// Shape functions of the library's element types, in VTK's local node numbering.
//
// No host types appear here. Positions inside an element are given in local coordinates: VTK's
// parametric coordinates of the cell (each in [0, 1]; simplices with corner 0 at the origin), except
// that a pyramid's base coordinates are scaled by the height left above them, (r (1 - t), s (1 - t), t).
// At the apex the parametric base coordinates r and s take every value at once, so the map from them
// has no inverse there and Newton's method stalls near it; the scaled ones keep the map smooth and
// invertible up to and at the apex.
//
// Every type interpolates at its own nodes (1 at its node, 0 at the others) and reproduces the
// polynomials of its order on a straight-sided element. VTK's own 13-node pyramid functions
// interpolate but do not reproduce quadratics; the pyramid here spans the quadratics and the three
// rational functions xi eta zeta / (1 - zeta), xi^2 eta / (1 - zeta), xi eta^2 / (1 - zeta) of the
// usual (-1..1 base) pyramid, which in local coordinates are polynomials: quadratic on each triangular
// face (conforming with a 10-node tetrahedron) and serendipity on the base (with a 20-node hexahedron).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vespane::core {

/// The element types, each with its own shape functions.
enum class Shape : std::uint8_t {
    Point1 = 0,
    Bar2,
    Bar3,
    Triangle3,
    Triangle6,
    Quadrangle4,
    Quadrangle8,
    Quadrangle9,
    Tetrahedron4,
    Tetrahedron10,
    Pyramid5,
    Pyramid13,
    Wedge6,
    Wedge15,
    Hexahedron8,
    Hexahedron20,
    Hexahedron27,
};

constexpr Shape kLastShape = Shape::Hexahedron27;
/// The most nodes an element has (Hexahedron27).
constexpr std::size_t kMaxNodes = 27;

/// Number of nodes of an element of the type.
std::size_t node_count(Shape shape);
/// Number of corner nodes (they come first in every row).
std::size_t corner_count(Shape shape);
/// Topological dimension: 0 for points to 3 for solids.
int dimension(Shape shape);
/// The type of the corners alone (the shape itself for a linear type).
Shape linear_shape(Shape shape);
inline bool is_linear(Shape shape) { return linear_shape(shape) == shape; }

/// Local coordinates of node `node` of the type.
void local_node(Shape shape, std::size_t node, double *x);
/// Local coordinates of a point well inside the element.
void local_centre(Shape shape, double *x);
/// Whether local coordinates lie in the element, up to `tolerance` in local units.
bool inside_local(Shape shape, const double *x, double tolerance);

/// Moves local coordinates outside the element onto it (those inside stay). For a point a rounding
/// error outside, the shape functions then take the values of the element's boundary: near a
/// pyramid's apex, the parametric base coordinates of a point just outside can be far out of range
/// (the scaled ones are divided by the vanishing height), and the quadratic functions with them.
void hold_inside(Shape shape, double *x);

/// Values N[0 .. node_count) of the shape functions at local coordinates `x`. [O(nodes)]
void shape_values(Shape shape, const double *x, double *N);

/// Values and their derivatives dN[i][k] along local axis k; axes beyond the type's dimension get
/// derivative 0. [O(nodes)]
void shape_functions(Shape shape, const double *x, double *N, double (*dN)[3]);

}  // namespace vespane::core
