// corvane.adapters.kelmish: the node building a point mesh from named columns of a table document.
#include "corvane/nb.h"

#include "corvane/adapter_io.h"
#include "corvane/imports.h"
#include "corvane/node_module.h"
#include "corvane/records.h"

namespace {

using corvane::item;
using namespace nb::literals;

constexpr const char *kModule = "corvane.adapters.kelmish";

/// Positions = numpy.vstack(tuple(table[n].flatten() for n in names)).T; one node per row, the
/// named columns (the table's own arrays) as node fields. Whole-array work through numpy, so its
/// own errors (missing column, stacking nothing, unequal lengths) reach the caller unchanged.
nb::object create_mesh_from_table(nb::handle module, nb::handle *args) {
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

const char *const executor_params[] = {"inputs", "parameters"};
const corvane::HostFunctionSpec create_mesh_from_table_spec{"create_mesh_from_table", nullptr, executor_params, 2, 0,
                                                            nullptr, &create_mesh_from_table};

}  // namespace

NB_MODULE(kelmish, m) {
    using namespace corvane;
    // LOGGER is kept for the module's callers; the node itself logs nothing.
    bind_node_module_logging(m, kModule);
    import_names(m, "Vespane.MeshContainers.Mesh", {"Mesh"});
    import_names(m, "corvane.adapters.readers", {"LOMBERD", "TABLE_DOCUMENT"});
    import_names(m, "corvane.adapters.gorvid", {"LIST_STR"});
    import_names(m, "corvane.application.arvelle", {"NodeDefinition", "PortDefinition", "PortDirection"});
    import_names(m, "corvane.domain.lomberd", {"MeshDocument"});

    nb::object executor = def_host_function(m, create_mesh_from_table_spec);

    nb::object ports = nb::make_tuple(port_definition(m, "table", "INPUT", "TABLE_DOCUMENT", "Table"),
                                      port_definition(m, "value", "INPUT", "LIST_STR", "Coordinates Names"),
                                      port_definition(m, "mesh", "OUTPUT", "LOMBERD", "Mesh"));
    m.attr("CSV_TO_MESH") = node_definition(m, "csv-to-mesh", "mdi-table-merge-cells", "Table to Mesh",
                                            "Create a mesh from a table.", ports, executor);
}
