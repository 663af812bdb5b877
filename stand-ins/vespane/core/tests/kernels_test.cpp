// Tests of Vespane's numeric kernels, run by CTest: each case prints what failed and the program
// exits non-zero when any did. No framework, so the tests build wherever the core builds.
#include "check.h"
#include "kernels.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using vespane::core::Index;
using vespane::core::InvalidInput;
using Ids = std::vector<Index>;

using vespane::core::testing::refuses;

std::uint64_t swapped(std::uint64_t v) {
    std::uint64_t out = 0;
    for (int byte = 0; byte < 8; ++byte) out |= ((v >> (8 * byte)) & 0xff) << (8 * (7 - byte));
    return out;
}

// Large enough for the copy to use all its slices (helper threads), small enough to stay quick.
constexpr std::size_t kLargeCopy = (std::size_t(1) << 21) * 4 + 3;

/// Entry i of the index tables below, the largest being 1000002.
Index table_entry(std::size_t i) { return Index((i * 7919) % 1000003); }

/// The words of a table of `kLargeCopy` entries, byte-swapped when `swap`, with `last` as the one
/// before the last entry.
std::vector<std::uint64_t> table_words(bool swap, Index last) {
    std::vector<std::uint64_t> words(kLargeCopy);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto value = static_cast<std::uint64_t>(i + 2 == words.size() ? last : table_entry(i));
        words[i] = swap ? swapped(value) : value;
    }
    return words;
}

void copies_and_checks_indices() {
    for (bool swap : {false, true}) {
        std::vector<std::uint64_t> source = table_words(swap, 5);
        Ids target(source.size(), -7);
        const Index top = vespane::core::copy_checked_indices(source.data(), target.data(), source.size(), swap);
        CHECK(top == 1000002);
        bool same = target[target.size() - 2] == 5;
        for (std::size_t i = 0; i + 2 < target.size(); ++i) same = same && target[i] == table_entry(i);
        CHECK(same);

        // A negative entry in the last slice is found and named.
        source = table_words(swap, -42);
        CHECK(refuses([&] { vespane::core::copy_checked_indices(source.data(), target.data(), source.size(), swap); },
                      "negative node index -42"));
    }
    Ids empty_target;
    CHECK(vespane::core::copy_checked_indices(nullptr, empty_target.data(), 0, false) == -1);
}

void swaps_and_checks_indices_in_place() {
    for (bool swap : {false, true}) {
        // A negative entry in the last slice is named, and every word is left as it came.
        std::vector<std::uint64_t> words = table_words(swap, -42);
        const std::vector<std::uint64_t> given = words;
        CHECK(refuses([&] { vespane::core::swap_checked_indices(words.data(), words.size(), swap); },
                      "negative node index -42"));
        CHECK(words == given);

        words = table_words(swap, 5);
        CHECK(vespane::core::swap_checked_indices(words.data(), words.size(), swap) == 1000002);
        CHECK(words == table_words(false, 5));
    }
    CHECK(vespane::core::swap_checked_indices(nullptr, 0, true) == -1);
    // Words of the top half read as negative entries: the largest one read as unsigned is no index.
    std::vector<std::uint64_t> extreme = {std::uint64_t(1) << 63, 3};
    CHECK(refuses([&] { vespane::core::swap_checked_indices(extreme.data(), extreme.size(), false); },
                  "negative node index -9223372036854775808"));
}

void copies_words_in_order() {
    for (bool swap : {false, true}) {
        std::vector<std::uint64_t> source(kLargeCopy), target(kLargeCopy, 7);
        // Any word passes, the top bit set (a negative coordinate) as well.
        for (std::size_t i = 0; i < source.size(); ++i) {
            const std::uint64_t value = (i * 0x9e3779b97f4a7c15ULL) | (i % 2 ? std::uint64_t(1) << 63 : 0);
            source[i] = swap ? swapped(value) : value;
        }
        vespane::core::copy_words_in_order(source.data(), target.data(), source.size(), swap);
        bool same = true;
        for (std::size_t i = 0; i < target.size(); ++i) same = same && target[i] == (swap ? swapped(source[i]) : source[i]);
        CHECK(same);
        // In place, as the words of coordinates their owner gives away are put in order.
        vespane::core::copy_words_in_order(source.data(), source.data(), source.size(), swap);
        CHECK(source == target);
    }
}

void sorts_dense_and_sparse_ids_alike() {
    const Ids dense = {5, 3, 3, 0, 9, 5};
    CHECK(vespane::core::sorted_unique(dense.data(), dense.size()) == Ids({0, 3, 5, 9}));
    const Ids sparse = {1000000000, 7, 1000000000, 3};
    CHECK(vespane::core::sorted_unique(sparse.data(), sparse.size()) == Ids({3, 7, 1000000000}));
    CHECK(vespane::core::sorted_unique(nullptr, 0).empty());
    const Ids negative = {1, -1};
    CHECK(refuses([&] { vespane::core::sorted_unique(negative.data(), negative.size()); }, "must not be negative"));
}

void combines_sorted_sets() {
    const Ids a = {1, 3, 5}, b = {2, 3, 6};
    CHECK(vespane::core::union_sorted(a.data(), a.size(), b.data(), b.size()) == Ids({1, 2, 3, 5, 6}));
    CHECK(vespane::core::intersect_sorted(a.data(), a.size(), b.data(), b.size()) == Ids({3}));
    CHECK(vespane::core::complement_sorted(a.data(), a.size(), 7) == Ids({0, 2, 4, 6}));
    CHECK(vespane::core::complement_sorted(a.data(), a.size(), 0).empty());
    CHECK(vespane::core::slice_range(b.data(), b.size(), 3, 7) == Ids({0, 3}));

    // Unsorted or repeated ids would give a silently wrong result: they are refused.
    const Ids unsorted = {3, 1}, repeated = {1, 1};
    CHECK(refuses([&] { vespane::core::union_sorted(unsorted.data(), 2, a.data(), a.size()); }, "sorted and unique"));
    CHECK(refuses([&] { vespane::core::intersect_sorted(a.data(), a.size(), repeated.data(), 2); },
                  "sorted and unique"));
    const Ids extreme = {INT64_MAX - 1};
    CHECK(refuses([&] { vespane::core::slice_range(extreme.data(), 1, -2, INT64_MAX); }, "do not fit in 64 bits"));
}

void masks_and_selects_rows() {
    const Ids nodes = {0, 2};
    const std::vector<std::uint8_t> mask = vespane::core::mask_of(nodes.data(), nodes.size(), 4);
    CHECK(mask == std::vector<std::uint8_t>({1, 0, 1, 0}));
    CHECK(vespane::core::ids_of(mask.data(), mask.size()) == nodes);
    const Ids outside = {4};
    CHECK(refuses([&] { vespane::core::mask_of(outside.data(), 1, 4); }, "id 4 is outside 0..3"));

    // Rows (2 nodes each) whose nodes are all marked; node 9 lies beyond the mask.
    const Ids conn = {0, 2, 0, 1, 2, 9};
    CHECK(vespane::core::rows_with_all_nodes(conn.data(), 3, 2, mask.data(), mask.size()) == Ids({0}));

    std::vector<std::uint8_t> used(10, 0);
    const Ids selected = {1};
    vespane::core::mark_nodes(conn.data(), 3, 2, selected.data(), selected.size(), used.data(), used.size());
    CHECK(vespane::core::ids_of(used.data(), used.size()) == Ids({0, 1}));
    const Ids beyond = {3};
    CHECK(refuses([&] { vespane::core::mark_nodes(conn.data(), 3, 2, beyond.data(), 1, used.data(), used.size()); },
                  "element id 3 is out of range for 3 elements"));
    CHECK(refuses([&] { vespane::core::mark_nodes(conn.data(), 3, 2, nullptr, 0, used.data(), 4); },
                  "element 2 uses node 9, the mesh has 4 nodes"));
}

void transforms_points_in_the_plane_z_0() {
    // A rotation by 90 degrees about x after shifting by (0, 0, 1): a 2-D point keeps its x and
    // takes y = -(0 - 1) = 1 from the shifted padding zero.
    const double rotation[9] = {1, 0, 0, 0, 0, 1, 0, -1, 0};
    const double pre[3] = {0, 0, 1}, post[3] = {10, 20, 30};
    const double points[2] = {2, 5};
    double out[2] = {0, 0};
    vespane::core::affine_rows(points, 1, 2, rotation, pre, post, out);
    CHECK(out[0] == 12 && out[1] == 21);
}

void transforms_rows_of_three_columns() {
    // (p - pre) @ A + post with a matrix whose every entry counts, on two rows.
    const double matrix[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    const double pre[3] = {1, 1, 1}, post[3] = {100, 200, 300};
    const double points[6] = {1, 1, 1, 2, 3, 4};
    double out[6] = {};
    vespane::core::affine_rows(points, 2, 3, matrix, pre, post, out);
    CHECK(out[0] == 100 && out[1] == 200 && out[2] == 300);
    // (1, 2, 3) @ A = (1 + 8 + 21, 2 + 10 + 24, 3 + 12 + 30)
    CHECK(out[3] == 130 && out[4] == 236 && out[5] == 345);
}

void assembles_vtk_cells() {
    const Ids triangles = {0, 1, 2}, lines = {2, 3, 3, 0};
    const std::vector<vespane::core::CellBlock> blocks = {{triangles.data(), 1, 3, 5}, {lines.data(), 2, 2, 3}};
    Ids offsets(4), connectivity(7);
    std::vector<std::uint8_t> types(3);
    vespane::core::assemble_vtk_cells(blocks, 4, offsets.data(), connectivity.data(), types.data());
    CHECK(offsets == Ids({0, 3, 5, 7}));
    CHECK(connectivity == Ids({0, 1, 2, 2, 3, 3, 0}));
    CHECK(types == std::vector<std::uint8_t>({5, 3, 3}));
    CHECK(refuses([&] { vespane::core::assemble_vtk_cells(blocks, 3, offsets.data(), connectivity.data(), types.data()); },
                  "an element uses node 3, the mesh has 3 nodes"));
}

}  // namespace

int main() {
    copies_and_checks_indices();
    swaps_and_checks_indices_in_place();
    copies_words_in_order();
    sorts_dense_and_sparse_ids_alike();
    combines_sorted_sets();
    masks_and_selects_rows();
    transforms_points_in_the_plane_z_0();
    transforms_rows_of_three_columns();
    assembles_vtk_cells();
    return vespane::core::testing::summary();
}
