// Tests of the field transfer core, run by CTest: point location, interpolation weights (quadratic
// ones too), the nearest-entity fallback at any distance, element centres, subset positions and the
// refusals.
#include "check.h"
#include "field_transfer.h"

#include <cmath>
#include <random>
#include <vector>

namespace {

using vespane::core::Index;
using vespane::core::Shape;
using vespane::core::SourceBlock;
using vespane::core::testing::refuses;

struct Mesh {
    std::vector<double> nodes;  // n x 3
    std::vector<Index> conn;    // rows x cols
    std::size_t cols;
    Shape shape;
    std::vector<Index> selected;

    SourceBlock block(Index first_global = 0) const {
        return {shape, conn.data(), conn.size() / cols, cols, selected.data(), selected.size(), first_global};
    }
    std::size_t node_count() const { return nodes.size() / 3; }
};

/// Sum over the row of weight x node coordinate: the point the weights reproduce.
std::vector<double> reproduced(const vespane::core::TransferOperator &op, const Mesh &mesh, std::size_t row) {
    std::vector<double> p(3, 0.0);
    for (Index k = op.indptr[row]; k < op.indptr[row + 1]; ++k)
        for (int a = 0; a < 3; ++a) p[a] += op.weights[k] * mesh.nodes[op.indices[k] * 3 + a];
    return p;
}

bool near(double a, double b) { return std::fabs(a - b) < 1e-12; }

void triangle_weights_are_barycentric() {
    const Mesh tri{{0, 0, 0, 2, 0, 0, 0, 2, 0}, {0, 1, 2}, 3, Shape::Triangle3, {0}};
    const double target[3] = {0.5, 0.5, 0.0};
    const auto op = vespane::core::transfer_operator(tri.nodes.data(), 3, {tri.block()}, target, 1, false);
    CHECK(op.indptr == (std::vector<Index>{0, 3}));
    CHECK(op.indices == (std::vector<Index>{0, 1, 2}));
    CHECK(near(op.weights[0], 0.5) && near(op.weights[1], 0.25) && near(op.weights[2], 0.25));
    CHECK(op.status[0] == 0 && op.entity[0] == 0);
}

void distorted_hexahedron_is_inverted() {
    const Mesh hex{{0, 0, 0, 1, 0, 0, 1.2, 1.1, 0, 0, 1, 0.1, 0, 0, 1, 1, 0.1, 1.2, 1.3, 1.2, 1.3, 0, 1, 1},
                   {0, 1, 2, 3, 4, 5, 6, 7}, 8, Shape::Hexahedron8, {0}};
    const double targets[6] = {0.5, 0.5, 0.5, 0.9, 0.2, 0.3};
    const auto op = vespane::core::transfer_operator(hex.nodes.data(), 8, {hex.block()}, targets, 2, false);
    for (std::size_t row = 0; row < 2; ++row) {
        const auto p = reproduced(op, hex, row);
        double sum = 0.0;
        for (Index k = op.indptr[row]; k < op.indptr[row + 1]; ++k) sum += op.weights[k];
        CHECK(near(sum, 1.0) && op.status[row] == 0);
        CHECK(std::fabs(p[0] - targets[row * 3]) < 1e-10 && std::fabs(p[1] - targets[row * 3 + 1]) < 1e-10 &&
              std::fabs(p[2] - targets[row * 3 + 2]) < 1e-10);
    }
}

void outside_points_take_the_nearest_entity() {
    // Two triangles of a strip, the second one (global id 7) selected; node 4 belongs to none.
    const Mesh strip{{0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 9, 9, 0}, {0, 1, 2, 1, 3, 2}, 3, Shape::Triangle3, {1}};
    const double targets[6] = {0.1, 0.1, 0.0, 8.0, 8.0, 0.0};
    const auto p1 = vespane::core::transfer_operator(strip.nodes.data(), 5, {strip.block(6)}, targets, 2, false);
    CHECK(p1.status == (std::vector<std::int8_t>{1, 1}));
    CHECK(p1.entity == (std::vector<Index>{1, 3}));  // nodes of the selected triangle only
    const auto p0 = vespane::core::transfer_operator(strip.nodes.data(), 5, {strip.block(6)}, targets, 2, true);
    CHECK(p0.indices == (std::vector<Index>{7, 7}) && p0.weights == (std::vector<double>{1.0, 1.0}));
}

void a_quadratic_bar_onto_its_own_nodes_is_the_identity() {
    // Its middle node is its own: a field [0, 0, 5] must not come back [0, 0, 0].
    const Mesh bar{{0, 0, 0, 2, 0, 0, 1, 0, 0}, {0, 1, 2}, 3, Shape::Bar3, {0}};
    const auto op = vespane::core::transfer_operator(bar.nodes.data(), 3, {bar.block()}, bar.nodes.data(), 3, false);
    CHECK(op.indptr == (std::vector<Index>{0, 1, 2, 3}) && op.indices == (std::vector<Index>{0, 1, 2}));
    CHECK(op.weights == (std::vector<double>{1, 1, 1}) && op.status == (std::vector<std::int8_t>{0, 0, 0}));
    // between the nodes, the quadratic functions: negative at the far end
    const double quarter[3] = {0.5, 0, 0};
    const auto inside = vespane::core::transfer_operator(bar.nodes.data(), 3, {bar.block()}, quarter, 1, false);
    CHECK(inside.indices == (std::vector<Index>{0, 1, 2}));
    CHECK(near(inside.weights[0], 0.375) && near(inside.weights[1], -0.125) && near(inside.weights[2], 0.75));
}

void points_next_to_a_pyramid_s_apex_are_inside() {
    const Mesh pyramid{{0, 0, 0, 1, 0, 0, 1.2, 1.1, 0, 0, 1, 0, 0.5, 0.4, 1}, {0, 1, 2, 3, 4}, 5, Shape::Pyramid5, {0}};
    // (nearer than 1e-12 of the mesh's size, a point is on the apex node)
    for (const double below : {1e-5, 1e-7, 1e-9, 1e-11}) {
        const double target[3] = {0.5, 0.4, 1 - below};
        const auto op = vespane::core::transfer_operator(pyramid.nodes.data(), 5, {pyramid.block()}, target, 1, false);
        const auto p = reproduced(op, pyramid, 0);
        CHECK(op.status[0] == 0);
        CHECK(std::fabs(p[0] - target[0]) < 1e-13 && std::fabs(p[1] - target[1]) < 1e-13 &&
              std::fabs(p[2] - target[2]) < 1e-13);
    }
}

void far_points_take_the_nearest_node_whatever_their_distance() {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal;
    Mesh cloud{{}, {}, 1, Shape::Point1, {}};
    for (int i = 0; i < 300 * 3; ++i) cloud.nodes.push_back(unit(random));
    std::vector<double> targets;
    for (const double distance : {1e3, 1e6, 1e12})
        for (int i = 0; i < 40; ++i) {
            double d[3] = {normal(random), normal(random), normal(random)};
            const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (const double v : d) targets.push_back(0.5 + v / length * distance);
        }
    const std::size_t count = targets.size() / 3;
    const auto op = vespane::core::transfer_operator(cloud.nodes.data(), 300, {}, targets.data(), count, false);
    for (std::size_t t = 0; t < count; ++t) {
        // by squared distances in extended precision, ample at 1e12
        std::size_t nearest = 0;
        long double best = INFINITY;
        for (std::size_t i = 0; i < 300; ++i) {
            long double sum = 0;
            for (int a = 0; a < 3; ++a) {
                const long double d = static_cast<long double>(targets[t * 3 + a]) - cloud.nodes[i * 3 + a];
                sum += d * d;
            }
            if (sum < best) best = sum, nearest = i;
        }
        CHECK(op.status[t] == 1 && op.entity[t] == static_cast<Index>(nearest));
    }
}

void refuses_broken_input() {
    const Mesh bad{{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 5}, 3, Shape::Triangle3, {0}};
    const double target[3] = {0, 0, 0};
    CHECK(refuses([&] { vespane::core::transfer_operator(bad.nodes.data(), 3, {bad.block()}, target, 1, false); },
                  "uses node 5"));
    const double nan_target[3] = {NAN, 0, 0};
    CHECK(refuses([&] { vespane::core::transfer_operator(bad.nodes.data(), 3, {}, nan_target, 1, false); },
                  "target point 0 has a non-finite coordinate"));
    CHECK(refuses([&] { vespane::core::transfer_operator(bad.nodes.data(), 3, {}, target, 1, true); },
                  "without elements"));
}

void centres_and_subset_positions() {
    const std::vector<double> nodes{0, 0, 2, 0, 0, 4};
    const std::vector<Index> bars{0, 1, 1, 2};
    std::vector<double> centres(4);
    vespane::core::element_centres(nodes.data(), 3, 2, bars.data(), 2, 2, centres.data());
    CHECK(centres == (std::vector<double>{1, 0, 1, 2}));
    const std::vector<Index> tag{1, 4, 6}, selected{0, 4, 5, 6};
    CHECK(vespane::core::positions_in_subset(tag.data(), 3, selected.data(), 4) == (std::vector<Index>{1, 3}));
}

}  // namespace

int main() {
    triangle_weights_are_barycentric();
    distorted_hexahedron_is_inverted();
    outside_points_take_the_nearest_entity();
    a_quadratic_bar_onto_its_own_nodes_is_the_identity();
    points_next_to_a_pyramid_s_apex_are_inside();
    far_points_take_the_nearest_node_whatever_their_distance();
    refuses_broken_input();
    centres_and_subset_positions();
    return vespane::core::testing::summary();
}
