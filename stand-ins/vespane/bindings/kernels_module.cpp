// Vespane._kernels: the numeric core bound as flat functions over numpy buffers.
//
// Callers pass C-contiguous arrays of the exact dtypes (int64 ids, float64 coordinates, uint8 masks);
// the Python object model converts user input before calling. Refusals of the core surface as the
// host's ValueError (nanobind translates std::invalid_argument).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <vector>

#include "kernels.h"

namespace nb = nanobind;
using vespane::core::Index;

namespace {

using IdArray = nb::ndarray<const Index, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Connectivity = nb::ndarray<const Index, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Mask = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Points = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Matrix = nb::ndarray<const double, nb::shape<3, 3>, nb::c_contig, nb::device::cpu>;
using Vector3 = nb::ndarray<const double, nb::shape<3>, nb::c_contig, nb::device::cpu>;

/// Hands a C++ buffer to numpy without copying; the capsule frees it with the array.
template <typename T>
nb::object to_numpy(std::vector<T> &&values, std::vector<std::size_t> shape) {
    auto *heap = new std::vector<T>(std::move(values));
    nb::capsule owner(heap, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    return nb::ndarray<nb::numpy, T>(heap->data(), shape.size(), shape.data(), owner).cast();
}

template <typename T>
nb::object to_numpy(std::vector<T> &&values) {
    const std::size_t n = values.size();
    return to_numpy(std::move(values), {n});
}

/// A list entry `(connectivity, value)` as typed parts.
template <typename Second>
std::pair<Connectivity, Second> block_of(nb::handle item) {
    nb::tuple pair = nb::cast<nb::tuple>(item);
    return {nb::cast<Connectivity>(pair[0]), nb::cast<Second>(pair[1])};
}

}  // namespace

NB_MODULE(_kernels, m) {
    m.doc() = "Numeric kernels of the Vespane stand-in (flat functions over numpy buffers).";

    m.def("check_connectivity", [](Connectivity conn) {
        const std::ptrdiff_t bad = vespane::core::first_negative(conn.data(), conn.size());
        if (bad >= 0)
            throw vespane::core::InvalidInput("connectivity holds the negative node index " +
                                              std::to_string(conn.data()[bad]));
        return static_cast<Index>(vespane::core::max_entry(conn.data(), conn.size()));
    }, "Refuses negative node indices; returns the largest index (-1 when empty).");

    m.def("sorted_unique", [](IdArray ids) {
        std::vector<Index> out;
        {
            nb::gil_scoped_release unlocked;
            out = vespane::core::sorted_unique(ids.data(), ids.size());
        }
        return to_numpy(std::move(out));
    }, "Sorted, duplicate-free copy of non-negative ids.");

    m.def("union_sorted", [](IdArray a, IdArray b) {
        return to_numpy(vespane::core::union_sorted(a.data(), a.size(), b.data(), b.size()));
    });
    m.def("intersect_sorted", [](IdArray a, IdArray b) {
        return to_numpy(vespane::core::intersect_sorted(a.data(), a.size(), b.data(), b.size()));
    });
    m.def("complement_sorted", [](IdArray ids, Index count) {
        return to_numpy(vespane::core::complement_sorted(ids.data(), ids.size(), count));
    });
    m.def("slice_range", [](IdArray ids, Index lo, Index hi) {
        return to_numpy(vespane::core::slice_range(ids.data(), ids.size(), lo, hi));
    }, "Entries of sorted ids within [lo, hi), shifted to start at 0.");

    m.def("node_mask", [](IdArray ids, Index count) {
        return to_numpy(vespane::core::mask_of(ids.data(), ids.size(), count));
    }, "Byte mask of `count` entries marking `ids`.");

    m.def("rows_with_all_nodes", [](Connectivity conn, Mask mask) {
        std::vector<Index> out;
        {
            nb::gil_scoped_release unlocked;
            out = vespane::core::rows_with_all_nodes(conn.data(), conn.shape(0), conn.shape(1),
                                                     mask.data(), mask.size());
        }
        return to_numpy(std::move(out));
    }, "Local ids of the rows whose nodes are all marked.");

    m.def("nodes_of_elements", [](nb::list blocks, Index n_nodes) {
        std::vector<std::uint8_t> mask(static_cast<std::size_t>(n_nodes < 0 ? 0 : n_nodes), 0);
        for (nb::handle item : blocks) {
            nb::tuple pair = nb::cast<nb::tuple>(item);
            Connectivity conn = nb::cast<Connectivity>(pair[0]);
            const Index *selected = nullptr;
            std::size_t n_selected = 0;
            if (!pair[1].is_none()) {
                IdArray rows = nb::cast<IdArray>(pair[1]);
                selected = rows.data();
                n_selected = rows.size();
            }
            vespane::core::mark_nodes(conn.data(), conn.shape(0), conn.shape(1), selected, n_selected,
                                      mask.data(), mask.size());
        }
        return to_numpy(vespane::core::ids_of(mask.data(), mask.size()));
    }, "Sorted nodes used by the selected rows of each (connectivity, rows or None) block.");

    m.def("affine_rows", [](Points points, Matrix A, Vector3 pre, Vector3 post) {
        const std::size_t rows = points.shape(0), dim = points.shape(1);
        if (dim > 3)
            throw vespane::core::InvalidInput("points with " + std::to_string(dim) +
                                              " components cannot be transformed in 3-D");
        std::vector<double> out(rows * dim);
        {
            nb::gil_scoped_release unlocked;
            vespane::core::affine_rows(points.data(), rows, dim, A.data(), pre.data(), post.data(),
                                       out.data());
        }
        return to_numpy(std::move(out), {rows, dim});
    }, "(p - pre) @ A + post for every row p, rows padded to three components.");

    m.def("vtk_cells", [](nb::list blocks, Index n_points) {
        std::vector<vespane::core::CellBlock> parts;
        std::vector<Connectivity> keep;  // holds the buffers alive while assembling
        std::size_t cells = 0, total = 0;
        for (nb::handle item : blocks) {
            auto [conn, type] = block_of<int>(item);
            keep.push_back(conn);
            parts.push_back({conn.data(), conn.shape(0), conn.shape(1), static_cast<std::uint8_t>(type)});
            cells += conn.shape(0);
            total += conn.size();
        }
        std::vector<Index> offsets(cells + 1), connectivity(total);
        std::vector<std::uint8_t> types(cells);
        {
            nb::gil_scoped_release unlocked;
            vespane::core::assemble_vtk_cells(parts, n_points, offsets.data(), connectivity.data(), types.data());
        }
        return nb::make_tuple(to_numpy(std::move(offsets)), to_numpy(std::move(connectivity)),
                              to_numpy(std::move(types)));
    }, "VTK offsets, flat connectivity and cell types of (connectivity, vtk type) blocks in order.");
}
