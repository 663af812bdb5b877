// Vespane._kernels: the numeric core bound as flat functions over numpy buffers.
//
// Callers pass C-contiguous arrays of the exact dtypes (int64 ids, float64 coordinates, uint8 masks);
// the Python object model converts user input before calling. Arrays are taken without implicit
// conversion, so a float or non-contiguous array is a TypeError rather than a silently truncated
// copy. Refusals of the core surface as the host's ValueError (nanobind translates
// std::invalid_argument).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernels.h"
#include "numpy_arrays.h"
#include "table_arrays.h"

namespace nb = nanobind;
using vespane::core::Index;
using vespane::bindings::array_part;
using vespane::bindings::Connectivity;
using vespane::bindings::IdArray;
using vespane::bindings::Points;
using vespane::bindings::to_numpy;

namespace {

using Words = nb::ndarray<const std::uint64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using WritableWords = nb::ndarray<std::uint64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Target = nb::ndarray<Index, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Mask = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Matrix = nb::ndarray<const double, nb::shape<3, 3>, nb::c_contig, nb::device::cpu>;
using Vector3 = nb::ndarray<const double, nb::shape<3>, nb::c_contig, nb::device::cpu>;

constexpr const char *kConnectivityNeeded = "connectivity must be a C-contiguous 2-D int64 array";
constexpr const char *kRowsNeeded = "rows must be a C-contiguous 1-D int64 array or None";

}  // namespace

NB_MODULE(_kernels, m) {
    m.doc() = "Numeric kernels of the Vespane stand-in (flat functions over numpy buffers).";
    vespane::bindings::translate_too_large();

    m.def("check_connectivity", [](Connectivity conn) {
        const std::ptrdiff_t bad = vespane::core::first_negative(conn.data(), conn.size());
        if (bad >= 0)
            throw vespane::core::InvalidInput("connectivity holds the negative node index " +
                                              std::to_string(conn.data()[bad]));
        return static_cast<Index>(vespane::core::max_entry(conn.data(), conn.size()));
    }, nb::arg("connectivity").noconvert(), "Refuses negative node indices; returns the largest index (-1 when empty).");

    m.def("copy_connectivity", [](Words source, Target target, bool swap) {
        if (source.shape(0) != target.shape(0) || source.shape(1) != target.shape(1))
            throw vespane::core::InvalidInput("copy_connectivity: source and target shapes differ");
        return vespane::core::copy_checked_indices(source.data(), target.data(), source.size(), swap);
    }, nb::arg("source").noconvert(), nb::arg("target").noconvert(), nb::arg("swap"),
       "Copies raw 64-bit index words (byte-swapped first when `swap`) into `target`, refusing negative "
       "node indices; returns the largest index (-1 when empty).");

    m.def("copy_words", [](Words source, WritableWords target, bool swap) {
        if (source.shape(0) != target.shape(0) || source.shape(1) != target.shape(1))
            throw vespane::core::InvalidInput("copy_words: source and target shapes differ");
        vespane::core::copy_words_in_order(source.data(), target.data(), source.size(), swap);
    }, nb::arg("source").noconvert(), nb::arg("target").noconvert(), nb::arg("swap"),
       "Copies raw 64-bit words (float64 coordinates of either byte order, viewed as uint64) into `target`, "
       "byte-swapped first when `swap`; `target` may be `source` itself (swapped in place).");

    m.def("swap_connectivity", [](WritableWords words, bool swap) {
        // numpy hands over unaligned buffers too; the word loops may not read them.
        if (reinterpret_cast<std::uintptr_t>(words.data()) % alignof(std::uint64_t) != 0)
            throw nb::type_error("swap_connectivity: the words must be aligned");
        return vespane::core::swap_checked_indices(words.data(), words.size(), swap);
    }, nb::arg("words").noconvert(), nb::arg("swap"),
       "The pass of copy_connectivity in place: byte-swaps raw 64-bit index words when `swap` (only reads "
       "them otherwise) and refuses negative node indices, leaving refused words as they came; returns the "
       "largest index (-1 when empty).");

    m.def("sorted_unique", [](IdArray ids) {
        std::vector<Index> out;
        {
            nb::gil_scoped_release unlocked;
            out = vespane::core::sorted_unique(ids.data(), ids.size());
        }
        return to_numpy(std::move(out));
    }, nb::arg("ids").noconvert(), "Sorted, duplicate-free copy of non-negative ids.");

    m.def("union_sorted", [](IdArray a, IdArray b) {
        return to_numpy(vespane::core::union_sorted(a.data(), a.size(), b.data(), b.size()));
    }, nb::arg("a").noconvert(), nb::arg("b").noconvert(), "Union of two sorted, duplicate-free id arrays.");
    m.def("intersect_sorted", [](IdArray a, IdArray b) {
        return to_numpy(vespane::core::intersect_sorted(a.data(), a.size(), b.data(), b.size()));
    }, nb::arg("a").noconvert(), nb::arg("b").noconvert(),
       "Intersection of two sorted, duplicate-free id arrays.");
    m.def("complement_sorted", [](IdArray ids, Index count) {
        return to_numpy(vespane::core::complement_sorted(ids.data(), ids.size(), count));
    }, nb::arg("ids").noconvert(), nb::arg("count"), "Entries of 0..count-1 missing from sorted, duplicate-free ids.");
    m.def("slice_range", [](IdArray ids, Index lo, Index hi) {
        return to_numpy(vespane::core::slice_range(ids.data(), ids.size(), lo, hi));
    }, nb::arg("ids").noconvert(), nb::arg("lo"), nb::arg("hi"),
       "Entries of sorted ids within [lo, hi), shifted to start at 0.");

    m.def("node_mask", [](IdArray ids, Index count) {
        return to_numpy(vespane::core::mask_of(ids.data(), ids.size(), count));
    }, nb::arg("ids").noconvert(), nb::arg("count"), "Byte mask of `count` entries marking `ids`.");

    m.def("rows_with_all_nodes", [](Connectivity conn, Mask mask) {
        std::vector<Index> out;
        {
            nb::gil_scoped_release unlocked;
            out = vespane::core::rows_with_all_nodes(conn.data(), conn.shape(0), conn.shape(1),
                                                     mask.data(), mask.size());
        }
        return to_numpy(std::move(out));
    }, nb::arg("connectivity").noconvert(), nb::arg("mask").noconvert(),
       "Local ids of the rows whose nodes are all marked.");

    m.def("nodes_of_elements", [](nb::list blocks, Index n_nodes) {
        std::vector<std::uint8_t> mask(static_cast<std::size_t>(n_nodes < 0 ? 0 : n_nodes), 0);
        // A snapshot: taking an array may run host code (__dlpack__) that changes the caller's list.
        for (nb::handle item : nb::tuple(blocks)) {
            nb::tuple pair = vespane::bindings::tuple_of(item, 2, "nodes_of_elements", "(connectivity, rows or None) pairs");
            Connectivity conn = array_part<Connectivity>(pair[0], "nodes_of_elements", kConnectivityNeeded);
            const Index *selected = nullptr;
            std::size_t n_selected = 0;
            IdArray rows;
            if (!pair[1].is_none()) {
                rows = array_part<IdArray>(pair[1], "nodes_of_elements", kRowsNeeded);
                selected = rows.data();
                n_selected = rows.size();
            }
            vespane::core::mark_nodes(conn.data(), conn.shape(0), conn.shape(1), selected, n_selected,
                                      mask.data(), mask.size());
        }
        return to_numpy(vespane::core::ids_of(mask.data(), mask.size()));
    }, nb::arg("blocks"), nb::arg("n_nodes"),
       "Sorted nodes used by the selected rows of each (connectivity, rows or None) block.");

    m.def("affine_rows", [](Points points, Matrix A, Vector3 pre, Vector3 post) {
        const std::size_t rows = points.shape(0), dim = points.shape(1);
        if (dim > 3)
            throw vespane::core::InvalidInput("points with " + std::to_string(dim) +
                                              " components cannot be transformed in 3-D");
        // Written in full by the kernel, so uninitialised; large results go on huge pages, as numpy's own.
        vespane::core::Table<double> out(rows, dim);
        {
            nb::gil_scoped_release unlocked;
            vespane::core::affine_rows(points.data(), rows, dim, A.data(), pre.data(), post.data(),
                                       out.values.get());
        }
        return to_numpy(std::move(out));
    }, nb::arg("points").noconvert(), nb::arg("A").noconvert(), nb::arg("pre").noconvert(),
       nb::arg("post").noconvert(), "(p - pre) @ A + post for every row p, rows padded to three components.");

    m.def("vtk_cells", [](nb::list blocks, Index n_points) {
        std::vector<vespane::core::CellBlock> parts;
        std::vector<Connectivity> keep;  // holds the buffers alive while assembling
        std::size_t cells = 0, total = 0;
        // A snapshot: taking an array may run host code (__dlpack__) that changes the caller's list.
        for (nb::handle item : nb::tuple(blocks)) {
            nb::tuple pair = vespane::bindings::tuple_of(item, 2, "vtk_cells", "(connectivity, VTK cell type) pairs");
            Connectivity conn = array_part<Connectivity>(pair[0], "vtk_cells", kConnectivityNeeded);
            long type = -1;
            if (!PyLong_Check(pair[1].ptr()) || PyBool_Check(pair[1].ptr()))
                throw nb::type_error(("vtk_cells: a VTK cell type must be an int, not " +
                                      std::string(nb::inst_name(pair[1]).c_str()))
                                         .c_str());
            nb::handle value = pair[1];
            type = PyLong_AsLong(value.ptr());
            if (type == -1 && PyErr_Occurred()) PyErr_Clear();  // too large for a long: refused below
            if (type < 0 || type > 255)
                throw vespane::core::InvalidInput("VTK cell type " + std::string(nb::str(value).c_str()) +
                                                  " is outside 0..255");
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
    }, nb::arg("blocks"), nb::arg("n_points"),
       "VTK offsets, flat connectivity and cell types of (connectivity, vtk type) blocks in order.");
}
