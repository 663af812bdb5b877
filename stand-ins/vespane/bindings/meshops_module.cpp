// Vespane._meshops: the mesh operation cores (field transfer, element centres, extraction) bound as
// flat functions over numpy buffers.
//
// Like Vespane._kernels, arrays are taken only in their exact dtype and C order (no implicit
// conversion); the Python object model converts user input first. Refusals of the cores surface as
// the host's ValueError.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <string>
#include <vector>

#include "field_transfer.h"
#include "numpy_arrays.h"

namespace nb = nanobind;
using namespace vespane::bindings;  // the array types and hand-over helpers of every binding
using vespane::core::Index;

namespace {

constexpr const char *kBlockEntries = "(shape, connectivity, selected rows, first global id) tuples";

void require_three_columns(const Points &points, const char *what) {
    if (points.shape(1) != 3)
        throw vespane::core::InvalidInput(std::string(what) + " must have three columns, got " +
                                          std::to_string(points.shape(1)));
}

vespane::core::Shape shape_of(nb::handle value) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        throw nb::type_error("transfer_operator: a shape must be an int");
    const long code = PyLong_AsLong(value.ptr());
    if (code == -1 && PyErr_Occurred()) PyErr_Clear();
    if (code < 0 || code > static_cast<long>(vespane::core::kLastShape))
        throw vespane::core::InvalidInput("unknown element shape " + std::string(nb::str(value).c_str()));
    return static_cast<vespane::core::Shape>(code);
}

Index integer_of(nb::handle value, const char *what) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        throw nb::type_error((std::string("transfer_operator: ") + what + " must be an int").c_str());
    return nb::cast<Index>(value);
}

nb::tuple transfer_operator(Points nodes, nb::list blocks, Points targets, bool per_element) {
    require_three_columns(nodes, "source nodes");
    require_three_columns(targets, "target points");
    std::vector<vespane::core::SourceBlock> parts;
    std::vector<std::pair<Connectivity, IdArray>> keep;  // holds the buffers alive during the call
    keep.reserve(blocks.size());
    // A snapshot: taking an array may run host code (__dlpack__) that changes the caller's list.
    for (nb::handle item : nb::tuple(blocks)) {
        nb::tuple entry = tuple_of(item, 4, "transfer_operator", kBlockEntries);
        const vespane::core::Shape shape = shape_of(entry[0]);
        Connectivity conn = array_part<Connectivity>(entry[1], "transfer_operator",
                                                     "connectivity must be a C-contiguous 2-D int64 array");
        IdArray selected = array_part<IdArray>(entry[2], "transfer_operator",
                                               "selected rows must be a C-contiguous 1-D int64 array");
        const Index first = integer_of(entry[3], "a first global id");
        keep.emplace_back(conn, selected);
        parts.push_back({shape, conn.data(), conn.shape(0), conn.shape(1), selected.data(), selected.size(), first});
    }
    vespane::core::TransferOperator op;
    {
        nb::gil_scoped_release unlocked;
        op = vespane::core::transfer_operator(nodes.data(), nodes.shape(0), parts, targets.data(),
                                              targets.shape(0), per_element);
    }
    return nb::make_tuple(to_numpy(std::move(op.indptr)), to_numpy(std::move(op.indices)),
                          to_numpy(std::move(op.weights)), to_numpy(std::move(op.status)),
                          to_numpy(std::move(op.entity)));
}

nb::object element_centres(Points nodes, Connectivity conn) {
    const std::size_t rows = conn.shape(0), dim = nodes.shape(1);
    std::vector<double> out(rows * dim);
    if (conn.shape(1) == 0 && rows)
        throw vespane::core::InvalidInput("elements without nodes have no centre");
    {
        nb::gil_scoped_release unlocked;
        vespane::core::element_centres(nodes.data(), nodes.shape(0), dim, conn.data(), rows, conn.shape(1),
                                       out.data());
    }
    return to_numpy(std::move(out), {rows, dim});
}

}  // namespace

NB_MODULE(_meshops, m) {
    m.doc() = "Mesh operation cores of the Vespane stand-in (flat functions over numpy buffers).";

    m.def("transfer_operator", &transfer_operator, nb::arg("nodes").noconvert(), nb::arg("blocks"),
          nb::arg("targets").noconvert(), nb::arg("per_element"),
          "Compressed rows (indptr, indices, weights), status and entity per target point of the "
          "transfer from the source nodes and (shape, connectivity, selected rows, first global id) "
          "element blocks to the target points; P0 when `per_element`, else P1.");

    m.def("element_centres", &element_centres, nb::arg("nodes").noconvert(), nb::arg("connectivity").noconvert(),
          "Mean of the node coordinates of every connectivity row.");

    m.def("positions_in_subset", [](IdArray ids, IdArray selected) {
        return to_numpy(vespane::core::positions_in_subset(ids.data(), ids.size(), selected.data(), selected.size()));
    }, nb::arg("ids").noconvert(), nb::arg("selected").noconvert(),
       "Positions within sorted `selected` of the sorted `ids` it holds.");
}
