// corvane.adapters.kelmish: the node building a point mesh from named columns of a table document.
#include "corvane/nb.h"

#include "corvane/adapter_io.h"
#include "corvane/host_function.h"
#include "corvane/imports.h"

namespace {

using corvane::item;
using namespace nb::literals;

constexpr const char *kModule = "corvane.adapters.kelmish";

/// Positions = numpy.vstack(tuple(table[n].flatten() for n in names)).T; one node per row, the
/// named columns (the table's own arrays) as node fields. Whole-array work through numpy, so its
/// own errors (missing column, stacking nothing, unequal lengths) reach the caller unchanged.
nb::object create_mesh_from_table(nb::handle module, const nb::handle *args) {
    nb::object numpy = corvane::import_module("numpy");
    nb::object table = item(args[0], "table");
    nb::object names = item(args[0], "value");

    nb::list columns;
    for (nb::handle name : names) {
        PyObject *column = PyObject_GetItem(table.ptr(), name.ptr());
        if (!column) throw nb::python_error();
        columns.append(nb::steal(column).attr("flatten")());
    }
    nb::object stacked = nb::steal(PyList_AsTuple(columns.ptr()));
    if (!stacked.is_valid()) throw nb::python_error();
    nb::object positions = numpy.attr("vstack")(stacked).attr("T");

    nb::object mesh = module.attr("Mesh")();
    mesh.attr("SetNodes")(positions, "generateOriginalIDs"_a = true);
    nb::dict fields;
    for (nb::handle name : names) {
        PyObject *column = PyObject_GetItem(table.ptr(), name.ptr());
        if (!column) throw nb::python_error();
        fields[name] = nb::steal(column);
    }
    mesh.attr("nodeFields") = fields;

    nb::dict result;
    result["mesh"] = module.attr("MeshDocument")("mesh"_a = mesh);
    return result;
}

CORVANE_HOST_FUNCTION(create_mesh_from_table_def, "create_mesh_from_table", "(inputs, parameters)", "",
                      create_mesh_from_table, "inputs", "parameters");

}  // namespace

NB_MODULE(kelmish, m) {
    m.attr("logging") = corvane::import_module("logging");
    m.attr("Mapping") = corvane::import_from("collections.abc", "Mapping");
    m.attr("Any") = corvane::import_from("typing", "Any");
    m.attr("Mesh") = corvane::import_from("Vespane.MeshContainers.Mesh", "Mesh");
    m.attr("LOMBERD") = corvane::import_from("corvane.adapters.readers", "LOMBERD");
    m.attr("TABLE_DOCUMENT") = corvane::import_from("corvane.adapters.readers", "TABLE_DOCUMENT");
    m.attr("LIST_STR") = corvane::import_from("corvane.adapters.gorvid", "LIST_STR");
    m.attr("NodeDefinition") = corvane::import_from("corvane.application.arvelle", "NodeDefinition");
    m.attr("PortDefinition") = corvane::import_from("corvane.application.arvelle", "PortDefinition");
    m.attr("PortDirection") = corvane::import_from("corvane.application.arvelle", "PortDirection");
    m.attr("MeshDocument") = corvane::import_from("corvane.domain.lomberd", "MeshDocument");

    // Kept for the module's callers; the node itself logs nothing.
    m.attr("LOGGER") = m.attr("logging").attr("getLogger")(kModule);

    nb::object executor = corvane::add_function(m, create_mesh_from_table_def);

    nb::object port = m.attr("PortDefinition");
    nb::object direction = m.attr("PortDirection");
    nb::object ports = nb::make_tuple(
        port("table", direction.attr("INPUT"), m.attr("TABLE_DOCUMENT"), "Table"),
        port("value", direction.attr("INPUT"), m.attr("LIST_STR"), "Coordinates Names"),
        port("mesh", direction.attr("OUTPUT"), m.attr("LOMBERD"), "Mesh"));
    m.attr("CSV_TO_MESH") = m.attr("NodeDefinition")(
        "id"_a = "csv-to-mesh", "icon"_a = "mdi-table-merge-cells", "label"_a = "Table to Mesh",
        "description"_a = "Create a mesh from a table.", "ports"_a = ports, "executor"_a = executor);
}
