// Tests of the mesh creation and conversion kernels, run by CTest: orientation, shared nodes and
// refusals on small meshes. Each failed case prints itself; the program exits non-zero when any did.
#include "creation.h"

#include "check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace core = vespane::core;
using core::Index;
using core::testing::refuses;

using Point = std::array<double, 3>;

double tet_volume(const std::vector<Point> &p, const Index *t) {
    const Point &a = p[t[0]], &b = p[t[1]], &c = p[t[2]], &d = p[t[3]];
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]},
                 w[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
    return (u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) +
            u[2] * (v[0] * w[1] - v[1] * w[0])) / 6.0;
}

/// Sum of the tetrahedra volumes of a block, and whether every one is positive.
std::pair<double, bool> tetra_volumes(const std::vector<Point> &p, const core::ElementBlock &block) {
    double total = 0;
    bool positive = true;
    for (std::size_t r = 0; r < block.connectivity.rows; ++r) {
        const double v = tet_volume(p, block.connectivity.row(r));
        total += v;
        positive = positive && v > 1e-12;
    }
    return {total, positive};
}

const std::vector<Point> kUnitCube{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                   {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};

void hexahedra_split_into_positive_tetrahedra_whatever_the_numbering() {
    // The unit cube's corners under every rotation of the smallest node through the corners.
    for (int shift = 0; shift < 8; ++shift) {
        std::vector<Point> points(8);
        Index hexa[8];
        for (int k = 0; k < 8; ++k) {
            hexa[k] = (k + shift) % 8;
            points[hexa[k]] = kUnitCube[k];
        }
        core::Converted out = core::to_simplices({{core::kHexahedron8, hexa, 1, 0}});
        CHECK(out.blocks.size() == 1 && out.blocks[0].type == core::kTetrahedron4);
        CHECK(out.blocks[0].connectivity.rows == 6);
        auto [total, positive] = tetra_volumes(points, out.blocks[0]);
        CHECK(positive);
        CHECK(std::fabs(total - 1.0) < 1e-12);
    }
}

void grid_tetrahedra_fill_the_grid() {
    const std::vector<Index> dims{3, 2, 4};
    const double origin[3] = {0, 0, 0}, spacing[3] = {1, 2, 0.5};
    core::Table<double> nodes = core::grid_nodes(dims, origin, spacing);
    core::ElementBlock cells = core::grid_cells(dims, true);
    std::vector<Point> points(nodes.rows);
    for (std::size_t i = 0; i < nodes.rows; ++i) points[i] = {nodes.row(i)[0], nodes.row(i)[1], nodes.row(i)[2]};
    CHECK(cells.connectivity.rows == 6 * 2 * 1 * 3);
    auto [total, positive] = tetra_volumes(points, cells);
    CHECK(positive);
    CHECK(std::fabs(total - 2.0 * 2.0 * 1.5) < 1e-12);
    CHECK(nodes.row((2 * 2 + 1) * 4 + 3)[2] == 1.5);  // x-major numbering
}

void grids_flat_along_an_axis_have_nodes_and_no_cells() {
    const double origin[2] = {0, 0}, spacing[2] = {1, 1};
    for (const std::vector<Index> &dims : {std::vector<Index>{1, 1}, std::vector<Index>{1, 4}, std::vector<Index>{3, 1}}) {
        core::Table<double> nodes = core::grid_nodes(dims, origin, spacing);
        core::ElementBlock cells = core::grid_cells(dims, false);
        CHECK(nodes.rows == static_cast<std::size_t>(dims[0] * dims[1]) && nodes.cols == 2);
        CHECK(cells.type == core::kQuadrangle4 && cells.connectivity.rows == 0);
    }
    core::Table<double> column = core::grid_nodes({1, 4}, origin, spacing);
    CHECK(column.row(3)[0] == 0 && column.row(3)[1] == 3);
}

void shared_edges_get_one_middle_node() {
    const Index triangles[6] = {0, 1, 2, 2, 1, 3};
    core::Converted out = core::to_quadratic({{core::kTriangle3, triangles, 2, 0}}, 4);
    CHECK(out.new_nodes.count() == 5);
    const Index *first = out.blocks[0].connectivity.row(0), *second = out.blocks[0].connectivity.row(1);
    CHECK(first[4] == second[3]);  // edge 1-2 of the first is edge 2-1 of the second
    CHECK(first[3] >= 4 && first[5] >= 4 && second[4] >= 4 && second[5] >= 4);
}

void a_hexahedron_refines_into_eight_over_27_nodes() {
    const Index hexa[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    core::Converted out = core::subdivide({{core::kHexahedron8, hexa, 1, 0}}, 8);
    CHECK(out.new_nodes.count() == 19);
    core::Table<double> coords = core::extended_coordinates(&kUnitCube[0][0], 8, 3, out.new_nodes);
    std::vector<Point> points(coords.rows);
    for (std::size_t i = 0; i < coords.rows; ++i) points[i] = {coords.row(i)[0], coords.row(i)[1], coords.row(i)[2]};
    CHECK(points[26][0] == 0.5 && points[26][1] == 0.5 && points[26][2] == 0.5);
    core::Converted tetras = core::to_simplices(
        {{core::kHexahedron8, out.blocks[0].connectivity.values.get(), out.blocks[0].connectivity.rows, 0}});
    auto [total, positive] = tetra_volumes(points, tetras.blocks[0]);
    CHECK(out.blocks[0].connectivity.rows == 8 && positive && std::fabs(total - 1.0) < 1e-12);
}

void mirrored_tetrahedra_stay_positive() {
    std::vector<Point> points{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::vector<Index> images(4);
    std::vector<Index> copied = core::mirror_images(&points[0][0], 4, 3, 0, 0.0, 1e-12, images.data());
    CHECK(copied.size() == 1 && copied[0] == 1 && images[0] == 0 && images[1] == 4);
    points.push_back({-1, 0, 0});
    const Index tet[4] = {0, 1, 2, 3};
    core::Table<Index> mirrored = core::mirrored_block({core::kTetrahedron4, tet, 1, 0}, images.data(), 4).connectivity;
    CHECK(tet_volume(points, mirrored.row(0)) > 0);
}

void elements_in_the_mirror_plane_are_their_own_image() {
    // Triangle 0-1-2 lies in z = 0, triangle 0-1-3 stands on it.
    const std::vector<Point> points{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::vector<Index> images(4);
    core::mirror_images(&points[0][0], 4, 3, 2, 0.0, 1e-12, images.data());
    const Index triangles[6] = {0, 1, 2, 0, 1, 3};
    core::Mirrored out = core::mirrored_block({core::kTriangle3, triangles, 2, 0}, images.data(), 4);
    CHECK(out.connectivity.rows == 1 && out.kept.rows == 1 && out.kept.values[0] == 1);
    CHECK(out.connectivity.row(0)[0] == 0 && out.connectivity.row(0)[1] == 4 && out.connectivity.row(0)[2] == 1);
}

/// Points of the nodes and the new nodes of a conversion, each new node where its parents put it.
std::vector<Point> points_after(const std::vector<Point> &nodes, const core::NewNodes &added) {
    core::Table<double> coords = core::extended_coordinates(&nodes[0][0], nodes.size(), 3, added);
    std::vector<Point> points(coords.rows);
    for (std::size_t i = 0; i < coords.rows; ++i) points[i] = {coords.row(i)[0], coords.row(i)[1], coords.row(i)[2]};
    return points;
}

void a_pyramid_and_a_tetrahedron_on_its_face_divide_alike() {
    // Pyramid 0-4 on the unit square, the tetrahedron (0, 1, 4, 5) on its face 0-1-4; middles 6..16.
    std::vector<Point> nodes{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5, 0.5, 1}, {0.5, -1, 0.5}};
    const Index pyramid[13] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13};
    const Index tetra[10] = {0, 1, 4, 5, 6, 11, 10, 14, 15, 16};
    const std::array<Index, 2> middles[11] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 4}, {1, 4},
                                              {2, 4}, {3, 4}, {0, 5}, {1, 5}, {4, 5}};
    for (const auto &m : middles)
        nodes.push_back({(nodes[m[0]][0] + nodes[m[1]][0]) / 2, (nodes[m[0]][1] + nodes[m[1]][1]) / 2,
                         (nodes[m[0]][2] + nodes[m[1]][2]) / 2});
    core::Converted out = core::quadratic_to_linear(
        {{core::kPyramid13, pyramid, 1, 0}, {core::kTetrahedron10, tetra, 1, 1}}, true, 17);
    CHECK(out.new_nodes.count() == 1);  // the base centre, at the quadrangle face's own map
    const std::vector<Point> points = points_after(nodes, out.new_nodes);
    CHECK(points[17] == (Point{0.5, 0.5, 0}));
    // Every child as tetrahedra (the pyramids split by the simplex conversion): all positive, the
    // volume kept, and the shared face cut into the same four triangles from both sides.
    std::vector<std::array<Index, 3>> on_face;
    double total = 0;
    bool positive = true;
    for (const core::ElementBlock &block : out.blocks) {
        const core::BlockView view{block.type, block.connectivity.values.get(), block.connectivity.rows, 0};
        core::Converted tetras = core::to_simplices({view});
        auto [volume, ok] = tetra_volumes(points, tetras.blocks[0]);
        total += volume, positive = positive && ok;
        // Three nodes of a child on the shared face make a face of that child there.
        const int width = static_cast<int>(block.connectivity.cols);
        auto on_shared_face = [](Index v) { return v == 0 || v == 1 || v == 4 || v == 6 || v == 10 || v == 11; };
        for (std::size_t r = 0; r < block.connectivity.rows; ++r) {
            const Index *row = block.connectivity.row(r);
            for (int a = 0; a < width; ++a)
                for (int b = a + 1; b < width; ++b)
                    for (int c = b + 1; c < width; ++c) {
                        std::array<Index, 3> t{row[a], row[b], row[c]};
                        if (!on_shared_face(t[0]) || !on_shared_face(t[1]) || !on_shared_face(t[2])) continue;
                        std::sort(t.begin(), t.end());
                        on_face.push_back(t);
                    }
        }
    }
    std::sort(on_face.begin(), on_face.end());
    CHECK(on_face.size() == 8);
    for (std::size_t k = 0; k + 1 < on_face.size(); k += 2)
        CHECK(on_face[k] == on_face[k + 1] && (k == 0 || on_face[k] != on_face[k - 1]));
    CHECK(positive);
    CHECK(std::fabs(total - (1.0 / 3.0 + 1.25 / 6.0)) < 1e-12);
    CHECK(out.blocks.size() == 3);  // pyramids, the pyramid's tetrahedra, the tetrahedron's
}

void refusals() {
    CHECK(refuses([] { core::checked_product({Index(1) << 32, Index(1) << 32}, "nodes"); }, "64-bit id range"));
    const Index bad[3] = {0, 1, 7};
    CHECK(refuses([&] { core::to_quadratic({{core::kTriangle3, bad, 1, 0}}, 3); }, "uses node 7"));
    const Index quad8[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    CHECK(refuses([&] { core::to_simplices({{core::kQuadrangle8, quad8, 1, 0}}); }, "cannot split Quadrangle_8"));
    CHECK(refuses([&] { core::subdivide({{core::kQuadrangle8, quad8, 1, 0}}, 8); }, "cannot refine Quadrangle_8"));
}

/// Whether `body` throws TooLarge.
bool refuses_as_too_large(const std::function<void()> &body) {
    try {
        body();
    } catch (const core::TooLarge &) {
        return true;
    }
    return false;
}

/// More than any machine holds is refused with its size and the memory available; a small working set passes.
void working_sets_beyond_the_available_memory_are_refused() {
    bool refused = false;
    try {
        core::require_memory(1e30, "the test's table");
    } catch (const core::TooLarge &error) {
        refused = std::strstr(error.what(), "the test's table would need") &&
                  std::strstr(error.what(), "MiB of memory available to this process");
    }
    CHECK(refused);
    core::require_memory(1024.0, "a small table");
}

constexpr double kMiB = 1048576.0;

/// A made-up /proc and /sys/fs/cgroup in a folder of its own, removed with it.
struct FakeSystem {
    std::filesystem::path root;
    core::MemoryFiles files;

    explicit FakeSystem(const std::string &name)
        : root(std::filesystem::temp_directory_path() /
               ("vespane-memory-test-" + std::to_string(getpid()) + "-" + name)) {
        std::filesystem::remove_all(root);
        files = {(root / "meminfo").string(), (root / "cgroup").string(), (root / "cgroup-mount").string()};
        write("meminfo", "MemTotal:       16777216 kB\nMemAvailable:    8388608 kB\n");  // 8 GiB available
    }
    ~FakeSystem() { std::filesystem::remove_all(root); }

    void write(const std::string &relative, const std::string &text) const {
        std::filesystem::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text;
    }
    double available_mib() const { return core::available_memory(files) / kMiB; }
};

/// The room a memory cgroup leaves counts where it is less than MemAvailable: a limit less the usage
/// beyond the inactive file cache, the least over the process's cgroup and its ancestors, in either
/// cgroup version; no limit, or a larger one, leaves MemAvailable.
void memory_cgroups_limit_the_memory_available() {
    {
        FakeSystem v2("v2");
        v2.write("cgroup", "0::/app/worker\n");
        v2.write("cgroup-mount/app/worker/memory.max", "1073741824\n");
        v2.write("cgroup-mount/app/worker/memory.current", "268435456\n");
        v2.write("cgroup-mount/app/worker/memory.stat", "anon 150994944\nfile 100663296\ninactive_file 58720256\n");
        CHECK(v2.available_mib() == 1024 - (256 - 56));
        v2.write("cgroup-mount/app/worker/memory.max", "max\n");
        CHECK(v2.available_mib() == 8192);  // no limit
        v2.write("cgroup-mount/app/memory.max", "536870912\n");  // the parent's limit holds its children
        v2.write("cgroup-mount/app/memory.current", "104857600\n");
        CHECK(v2.available_mib() == 512 - 100);
        v2.write("cgroup-mount/app/memory.current", "1073741824\n");  // over its limit: no room at all
        CHECK(v2.available_mib() == 0);
        CHECK(refuses_as_too_large([&] { core::require_memory(4 * kMiB, "4 MiB", v2.files); }));
        CHECK(!refuses_as_too_large([&] { core::require_memory(kMiB, "1 MiB, not weighed", v2.files); }));
    }
    {
        // A container's own cgroup mounted as the root, named from the host's root in /proc/self/cgroup.
        FakeSystem v1("v1");
        v1.write("cgroup", "12:pids:/docker/f00\n4:cpu,memory:/docker/f00\n1:name=systemd:/docker/f00\n");
        v1.write("cgroup-mount/memory/memory.limit_in_bytes", "1073741824\n");
        v1.write("cgroup-mount/memory/memory.usage_in_bytes", "536870912\n");
        v1.write("cgroup-mount/memory/memory.stat", "cache 0\ntotal_inactive_file 0\n");
        CHECK(v1.available_mib() == 512);
        v1.write("cgroup-mount/memory/memory.limit_in_bytes", "9223372036854771712\n");  // v1's "no limit"
        CHECK(v1.available_mib() == 8192);
        CHECK(!refuses_as_too_large([&] { core::require_memory(4096 * kMiB, "4 GiB", v1.files); }));
    }
    {
        // A hybrid system: v2 mounted at "unified"; MemAvailable below the cgroup's room wins.
        FakeSystem hybrid("hybrid");
        hybrid.write("cgroup", "0::/session\n");
        hybrid.write("cgroup-mount/unified/session/memory.max", "17179869184\n");
        hybrid.write("cgroup-mount/unified/session/memory.current", "0\n");
        CHECK(hybrid.available_mib() == 8192);
        hybrid.write("meminfo", "MemTotal: 1 kB\n");  // no MemAvailable: the physical memory, or the cgroup's room
        CHECK(hybrid.available_mib() > 0 && hybrid.available_mib() <= 16384);
    }
}

}  // namespace

int main() {
    hexahedra_split_into_positive_tetrahedra_whatever_the_numbering();
    grid_tetrahedra_fill_the_grid();
    grids_flat_along_an_axis_have_nodes_and_no_cells();
    shared_edges_get_one_middle_node();
    a_hexahedron_refines_into_eight_over_27_nodes();
    mirrored_tetrahedra_stay_positive();
    a_pyramid_and_a_tetrahedron_on_its_face_divide_alike();
    elements_in_the_mirror_plane_are_their_own_image();
    refusals();
    working_sets_beyond_the_available_memory_are_refused();
    memory_cgroups_limit_the_memory_available();
    return core::testing::summary();
}
