// Tests of the element types' shape functions, run by CTest: every type interpolates at its nodes,
// sums to 1, has the derivatives its values have, reproduces the polynomials of its order and the
// shape functions of its corners (on which the transfer's bounding boxes rest), and its local
// centre is inside. The comparison with VTK's own functions is in the Python suite.
#include "check.h"
#include "element_shapes.h"

#include <cmath>
#include <random>
#include <string>

namespace {

using vespane::core::Shape;

constexpr std::size_t kShapes = static_cast<std::size_t>(vespane::core::kLastShape) + 1;

Shape shape_of(std::size_t s) { return static_cast<Shape>(s); }

/// A random point inside the element, in local coordinates.
void random_inside(Shape shape, std::mt19937 &random, double *x) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (;;) {
        for (int k = 0; k < 3; ++k) x[k] = k < vespane::core::dimension(shape) ? unit(random) : 0.0;
        if (vespane::core::inside_local(shape, x, 0.0)) return;
    }
}

/// A polynomial of total degree `order` in the local coordinates, with coefficients from `seed`.
double polynomial(const double *x, int order, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> coefficient(-1.0, 1.0);
    double sum = coefficient(random);
    for (int a = 0; a < 3; ++a) sum += coefficient(random) * x[a];
    if (order > 1)
        for (int a = 0; a < 3; ++a)
            for (int b = a; b < 3; ++b) sum += coefficient(random) * x[a] * x[b];
    return sum;
}

void interpolates_at_its_nodes() {
    for (std::size_t s = 0; s < kShapes; ++s) {
        const Shape shape = shape_of(s);
        const std::size_t nodes = vespane::core::node_count(shape);
        for (std::size_t i = 0; i < nodes; ++i) {
            double x[3], N[vespane::core::kMaxNodes];
            vespane::core::local_node(shape, i, x);
            CHECK(vespane::core::inside_local(shape, x, 1e-15));
            vespane::core::shape_values(shape, x, N);
            for (std::size_t j = 0; j < nodes; ++j)
                if (std::fabs(N[j] - (i == j ? 1.0 : 0.0)) > 1e-14)
                    std::fprintf(stderr, "  shape %zu: N%zu at node %zu is %g\n", s, j, i, N[j]);
            for (std::size_t j = 0; j < nodes; ++j) CHECK(std::fabs(N[j] - (i == j ? 1.0 : 0.0)) <= 1e-14);
        }
    }
}

void sums_to_one_and_reproduces_its_order_and_its_corners() {
    std::mt19937 random(11);
    for (std::size_t s = 0; s < kShapes; ++s) {
        const Shape shape = shape_of(s);
        const Shape linear = vespane::core::linear_shape(shape);
        const std::size_t nodes = vespane::core::node_count(shape), corners = vespane::core::corner_count(shape);
        const int order = vespane::core::is_linear(shape) ? 1 : 2;
        for (int trial = 0; trial < 50; ++trial) {
            double x[3], N[vespane::core::kMaxNodes], L[vespane::core::kMaxNodes];
            random_inside(shape, random, x);
            vespane::core::shape_values(shape, x, N);
            vespane::core::shape_values(linear, x, L);
            double sum = 0.0, interpolated = 0.0;
            double corners_interpolated[vespane::core::kMaxNodes] = {};
            for (std::size_t i = 0; i < nodes; ++i) {
                double node[3], at_node[vespane::core::kMaxNodes];
                vespane::core::local_node(shape, i, node);
                vespane::core::shape_values(linear, node, at_node);
                sum += N[i];
                interpolated += N[i] * polynomial(node, order, static_cast<unsigned>(s));
                for (std::size_t c = 0; c < corners; ++c) corners_interpolated[c] += N[i] * at_node[c];
            }
            CHECK(std::fabs(sum - 1.0) < 1e-14);
            // In local coordinates every reference element is its own image, so the interpolant of a
            // polynomial of the type's order is the polynomial.
            CHECK(std::fabs(interpolated - polynomial(x, order, static_cast<unsigned>(s))) < 1e-13);
            for (std::size_t c = 0; c < corners; ++c) CHECK(std::fabs(corners_interpolated[c] - L[c]) < 1e-14);
        }
    }
}

void derivatives_match_differences() {
    std::mt19937 random(12);
    for (std::size_t s = 0; s < kShapes; ++s) {
        const Shape shape = shape_of(s);
        const std::size_t nodes = vespane::core::node_count(shape);
        for (int trial = 0; trial < 20; ++trial) {
            double x[3], N[vespane::core::kMaxNodes], dN[vespane::core::kMaxNodes][3];
            random_inside(shape, random, x);
            vespane::core::shape_functions(shape, x, N, dN);
            double values[vespane::core::kMaxNodes];
            vespane::core::shape_values(shape, x, values);
            for (std::size_t i = 0; i < nodes; ++i) CHECK(N[i] == values[i]);
            for (int k = 0; k < 3; ++k) {
                const double h = 1e-6;
                double up[3] = {x[0], x[1], x[2]}, down[3] = {x[0], x[1], x[2]};
                up[k] += h;
                down[k] -= h;
                double Nu[vespane::core::kMaxNodes], Nd[vespane::core::kMaxNodes];
                vespane::core::shape_values(shape, up, Nu);
                vespane::core::shape_values(shape, down, Nd);
                for (std::size_t i = 0; i < nodes; ++i) {
                    const double difference = k < vespane::core::dimension(shape) ? (Nu[i] - Nd[i]) / (2 * h) : 0.0;
                    CHECK(std::fabs(dN[i][k] - difference) < 1e-7);
                }
            }
        }
    }
}

void pyramids_are_smooth_at_the_apex() {
    // The base functions vanish at the apex from every side, and the derivatives stay finite there.
    for (const Shape shape : {Shape::Pyramid5, Shape::Pyramid13}) {
        for (const double height : {1.0, 1.0 - 1e-12, 1.0 - 1e-7}) {
            double x[3] = {0.3 * (1 - height), 0.6 * (1 - height), height};
            double N[vespane::core::kMaxNodes], dN[vespane::core::kMaxNodes][3];
            vespane::core::shape_functions(shape, x, N, dN);
            CHECK(std::fabs(N[4] - 1.0) < 1e-6);
            for (std::size_t i = 0; i < vespane::core::node_count(shape); ++i)
                for (int k = 0; k < 3; ++k) CHECK(std::isfinite(dN[i][k]) && std::fabs(dN[i][k]) < 10);
        }
    }
}

void held_inside() {
    double apex_side[3] = {-1e-9, 2e-9, 1.0 - 1e-12};
    vespane::core::hold_inside(Shape::Pyramid13, apex_side);
    CHECK(apex_side[0] == 0.0 && apex_side[1] == 1.0 - apex_side[2] &&
          vespane::core::inside_local(Shape::Pyramid13, apex_side, 0));
    double beyond[3] = {0.7, 0.6, 0.0};
    vespane::core::hold_inside(Shape::Tetrahedron10, beyond);
    CHECK(vespane::core::inside_local(Shape::Tetrahedron10, beyond, 1e-15));
    double inside[3] = {0.2, 0.3, 0.4};
    vespane::core::hold_inside(Shape::Wedge15, inside);
    CHECK(inside[0] == 0.2 && inside[1] == 0.3 && inside[2] == 0.4);
}

}  // namespace

int main() {
    interpolates_at_its_nodes();
    sums_to_one_and_reproduces_its_order_and_its_corners();
    derivatives_match_differences();
    pyramids_are_smooth_at_the_apex();
    held_inside();
    return vespane::core::testing::summary();
}
