// corvane.adapters.kelmish: the node building a point mesh from named columns of a table document.
#include "corvane/nb.h"

#include "corvane/adapter_io.h"
#include "corvane/errors.h"
#include "corvane/imports.h"
#include "corvane/module.h"
#include "corvane/node_module.h"
#include "corvane/records.h"
#include "corvane/text.h"
#include "corvane/values.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using corvane::item;
using namespace nb::literals;

constexpr const char *kModule = "corvane.adapters.kelmish";

/// A one-dimensional float64 column read through the buffer protocol (strided reads allowed).
struct Column {
    Py_buffer view{};
    bool held = false;
    Column() = default;
    Column(const Column &) = delete;
    Column &operator=(const Column &) = delete;
    ~Column() {
        if (held) PyBuffer_Release(&view);
    }
};

/// Whether `value` is a plain numpy array of one dimension holding native float64; its buffer
/// then goes into `column`. Flattening such an array only copies it, so the copy can be skipped.
bool take_float_column(nb::handle value, nb::handle ndarray_type, Column &column) {
    if (Py_TYPE(value.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray_type.ptr())) return false;
    if (PyObject_GetBuffer(value.ptr(), &column.view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    column.held = true;
    const char *format = column.view.format;
    return column.view.ndim == 1 && column.view.itemsize == 8 && format && format[0] == 'd' && format[1] == '\0';
}

/// The table's columns of `names`, flattened as numpy.vstack takes them; and while every column is a
/// plain float64 vector (as it is or flattened), their buffers, for writing the positions directly.
struct GatheredColumns {
    nb::list names;
    nb::list flattened;
    std::vector<std::unique_ptr<Column>> buffers;
    bool direct = true;
};

GatheredColumns gather_columns(nb::handle table, nb::handle names, nb::handle ndarray_type) {
    GatheredColumns gathered;
    for (nb::handle name : names) {
        nb::object column = table[name];
        gathered.names.append(name);
        auto buffer = std::make_unique<Column>();
        if (gathered.direct && take_float_column(column, ndarray_type, *buffer)) {
            gathered.flattened.append(column);
            gathered.buffers.push_back(std::move(buffer));
            continue;
        }
        nb::object flat = column.attr("flatten")();
        if (gathered.direct) {
            auto flat_buffer = std::make_unique<Column>();
            if (take_float_column(flat, ndarray_type, *flat_buffer)) gathered.buffers.push_back(std::move(flat_buffer));
            else gathered.direct = false;
        }
        gathered.flattened.append(flat);
    }
    return gathered;
}

/// The common length of the buffers; -1 when there are none or their lengths differ.
Py_ssize_t common_length(const std::vector<std::unique_ptr<Column>> &buffers) {
    if (buffers.empty()) return -1;
    const Py_ssize_t rows = buffers.front()->view.shape[0];
    for (const auto &buffer : buffers)
        if (buffer->view.shape[0] != rows) return -1;
    return rows;
}

/// A C-ordered (rows, columns) array of the buffers' values, written row by row in one pass. Made by
/// the mesh library for handing over: SetNodes keeps this array instead of copying it.
nb::object interleaved_positions(const std::vector<std::unique_ptr<Column>> &buffers, Py_ssize_t rows) {
    const size_t width = buffers.size();
    nb::object positions = corvane::import_from("Vespane.MeshContainers.Mesh", "NewNodesArray")(rows, width);
    Column target;
    if (PyObject_GetBuffer(positions.ptr(), &target.view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
        throw nb::python_error();
    target.held = true;
    double *out = static_cast<double *>(target.view.buf);
    std::vector<const char *> in(width);
    for (size_t j = 0; j < width; ++j) in[j] = static_cast<const char *>(buffers[j]->view.buf);
    {
        nb::gil_scoped_release released;
        for (Py_ssize_t i = 0; i < rows; ++i)
            for (size_t j = 0; j < width; ++j, ++out) {
                std::memcpy(out, in[j], sizeof(double));
                in[j] += buffers[j]->view.strides[0];
            }
    }
    return positions;
}

/// Whether a numpy type kind is one the mesh takes for positions: booleans, integers and floats.
bool is_number_kind(nb::handle dtype) {
    const std::string kind = nb::cast<std::string>(nb::str(dtype.attr("kind")));
    return kind.size() == 1 && std::strchr("biuf", kind[0]) != nullptr;
}

/// Refuses stacked positions that are not numbers, naming the first column that made them so; the
/// mesh library would name only the type. A table read from a file without data rows has empty
/// columns of object type.
void refuse_columns_without_numbers(nb::handle numpy, const GatheredColumns &gathered, nb::handle positions) {
    if (is_number_kind(positions.attr("dtype"))) return;
    const size_t count = gathered.flattened.size();
    for (size_t index = 0; index < count; ++index) {
        nb::object values = numpy.attr("asarray")(gathered.flattened[index]);
        if (is_number_kind(values.attr("dtype"))) continue;
        nb::str cause = !corvane::truthy(values.attr("size"))
                            ? nb::str("the table has no data rows")
                            : corvane::join_texts({nb::str("it holds values of type "), values.attr("dtype"),
                                                   nb::str(", not numbers")});
        corvane::raise_text(PyExc_TypeError, corvane::join_texts({nb::str("column "), nb::repr(gathered.names[index]),
                                                                  nb::str(" cannot give node positions: "), cause}));
    }
}

/// Positions = numpy.vstack(tuple(table[n].flatten() for n in names)).T; one node per row, the
/// named columns (the table's own arrays) as node fields. Whole-array work through numpy, so its
/// own errors (missing column, unequal lengths) reach the caller unchanged.
/// When every column is a plain float64 vector of one common length, the same values are
/// written straight into a C-ordered (n, k) array in one pass, with no flattened copies and no
/// strided transpose for the mesh to undo; that array is handed to the mesh, which keeps it.
nb::object create_mesh_from_table(nb::handle module, nb::handle inputs, nb::handle /*parameters*/) {
    nb::object numpy = corvane::import_module("numpy");
    nb::object table = item(inputs, "table");
    nb::object names = item(inputs, "value");

    nb::object positions;
    {
        GatheredColumns gathered = gather_columns(table, names, numpy.attr("ndarray"));
        if (gathered.flattened.size() == 0)
            corvane::raise_text(PyExc_ValueError, "no column names were given for the node positions");
        const Py_ssize_t rows = gathered.direct ? common_length(gathered.buffers) : -1;
        if (rows >= 0) {
            positions = interleaved_positions(gathered.buffers, rows);
        } else {
            positions = numpy.attr("vstack")(nb::tuple(gathered.flattened)).attr("T");
            refuse_columns_without_numbers(numpy, gathered, positions);
        }
    }  // the column buffers are released before the mesh library runs

    nb::object mesh = module.attr("Mesh")();
    mesh.attr("SetNodes")(positions, "generateOriginalIDs"_a = true);
    nb::dict fields;
    for (nb::handle name : names) fields[name] = table[name];
    mesh.attr("nodeFields") = fields;
    return corvane::mesh_document_entry(module, "mesh", mesh);
}

}  // namespace

CORVANE_MODULE(kelmish, m) {
    using namespace corvane;
    // LOGGER is kept for the module's callers; the node itself logs nothing.
    bind_node_module_logging(m, kModule);
    import_names(m, "Vespane.MeshContainers.Mesh", {"Mesh"});
    import_names(m, "corvane.adapters.readers", {"LOMBERD", "TABLE_DOCUMENT"});
    import_names(m, "corvane.adapters.gorvid", {"LIST_STR"});
    import_names(m, "corvane.application.arvelle", {"NodeDefinition", "PortDefinition", "PortDirection"});
    import_names(m, "corvane.domain.lomberd", {"MeshDocument"});

    nb::object executor =
        def_host_function(m, "create_mesh_from_table", nullptr, create_mesh_from_table, "inputs", "parameters");

    nb::object ports = nb::make_tuple(port_definition(m, "table", "INPUT", "TABLE_DOCUMENT", "Table"),
                                      port_definition(m, "value", "INPUT", "LIST_STR", "Coordinates Names"),
                                      port_definition(m, "mesh", "OUTPUT", "LOMBERD", "Mesh"));
    m.attr("CSV_TO_MESH") = node_definition(m, "csv-to-mesh", "mdi-table-merge-cells", "Table to Mesh",
                                            "Create a mesh from a table.", ports, executor);
}
