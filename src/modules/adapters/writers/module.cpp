// corvane.adapters.writers: workflow nodes writing mesh documents with Vespane, meshio or Dravix.
#include "corvane/nb.h"

#include "corvane/adapter_io.h"
#include "corvane/errors.h"
#include "corvane/imports.h"
#include "corvane/module.h"
#include "corvane/node_module.h"
#include "corvane/records.h"
#include "corvane/replace_file.h"
#include "corvane/text.h"
#include "corvane/values.h"

#include <string>

namespace {

using corvane::item;
using corvane::log;
using corvane::join_texts;
using corvane::truthy;
using namespace nb::literals;

constexpr const char *kModule = "corvane.adapters.writers";
constexpr const char *kMeshIOBridge = "Vespane.Bridges.MeshIOBridge";

/// The destination check: a non-empty name with an extension in an existing directory. Writes no
/// record, creates nothing, does not make the path absolute.
nb::object validate_destination(nb::handle module, nb::handle inputs, nb::handle writer_name) {
    nb::object destination = module.attr("Path")(item(inputs, "filename")).attr("expanduser")();
    nb::object error_class = module.attr("MeshWriteError");
    if (!truthy(destination.attr("name"))) corvane::raise_text(error_class, "Mesh filename must not be empty");
    if (nb::len(corvane::path_suffix(destination)) == 0) {
        corvane::raise_text(error_class, join_texts({nb::str("Mesh filename has no extension; "), writer_name,
                                                    nb::str(" cannot select a writer: "), destination}));
    }
    nb::object parent = destination.attr("parent");
    if (!truthy(parent.attr("is_dir")())) {
        corvane::raise_text(
            error_class, join_texts({nb::str("Mesh output directory does not exist or is not a directory: "), parent}));
    }
    return destination;
}

/// The module's `_validate_destination`, looked up when a writer runs.
nb::object checked_destination(nb::handle module, nb::handle inputs, const char *writer_name) {
    return module.attr("_validate_destination")(inputs, writer_name);
}

/// Runs a writer's library calls under the guard (a failure is logged and raised as MeshWriteError),
/// then logs the completion record with the resolved destination (an error resolving it passes
/// unwrapped) and returns the writer's new, empty result.
template <typename Body>
nb::object write_with(nb::handle module, const char *library, nb::handle destination, Body &&body) {
    corvane::guarded_library_call(module, "MeshWriteError", library, "write", "writing", destination, [&] {
        body();
        return nb::object();
    });
    nb::object resolved = destination.attr("resolve")();
    std::string record = std::string(library) + " wrote mesh document to %s";
    log(module.attr("LOGGER"), "info", record.c_str(), {resolved});
    return nb::dict();
}

nb::object write_vespane(nb::handle module, nb::handle inputs, nb::handle /*parameters*/) {
    nb::object destination = checked_destination(module, inputs, "Vespane");
    nb::object document = item(inputs, "mesh");
    return write_with(module, "Vespane", destination, [&] {
        nb::object init_all_writers = corvane::import_from("Vespane.IO.UniversalWriter", "InitAllWriters");
        nb::object write_mesh = corvane::import_from("Vespane.IO.UniversalWriter", "WriteMesh");
        log(module.attr("LOGGER"), "debug", "Initialising Vespane writers for %s", {destination});
        init_all_writers();
        log(module.attr("LOGGER"), "info", "Writing mesh document with Vespane: %s", {destination});
        nb::object mesh = document.attr("mesh");
        corvane::write_replacing(destination, [&](nb::handle path) { write_mesh(path, mesh); });
    });
}

nb::object write_meshio(nb::handle module, nb::handle inputs, nb::handle /*parameters*/) {
    nb::object destination = checked_destination(module, inputs, "meshio");
    nb::object document = item(inputs, "mesh");
    return write_with(module, "meshio", destination, [&] {
        corvane::import_module("meshio");
        nb::object to_meshio = corvane::import_from(kMeshIOBridge, "MeshToMeshIO");
        log(module.attr("LOGGER"), "info", "Writing mesh document with meshio: %s", {destination});
        nb::object converted = to_meshio(document.attr("mesh"));
        // Refuses, before anything is written, what meshio is known to write in a form that does not read
        // back as written.
        converted = corvane::import_from(kMeshIOBridge, "FitMeshIOToFile")(destination, converted);
        nb::object write_and_read_back = corvane::import_from(kMeshIOBridge, "WriteMeshIOFile");
        nb::object check_companions = corvane::import_from(kMeshIOBridge, "CheckMeshIOCompanions");
        // meshio opens the file before it fails, and some of its writers drop what their format cannot
        // hold: the file replaces the destination only once meshio has read it back as written. The files
        // it writes beside it replace only the destination's own, and only where the reader of the name
        // written finds them.
        nb::object field_changes;
        corvane::write_replacing(
            destination, [&](nb::handle path) { field_changes = write_and_read_back(path, converted); },
            [&](nb::handle companions) { check_companions(destination, companions); });
        if (!field_changes.is_valid()) return;
        for (nb::handle change : field_changes) log(module.attr("LOGGER"), "warning", "%s: %s", {destination, change});
    });
}

nb::object write_dravix(nb::handle module, nb::handle inputs, nb::handle /*parameters*/) {
    nb::object destination = checked_destination(module, inputs, "Dravix");
    nb::object document = item(inputs, "mesh");
    nb::object dravix = corvane::import_or_raise(module.attr("MeshWriteError"), "dravix", nullptr,
                                                 "Dravix is not installed; install Corvane with the 'dravix' extra");
    nb::object to_dravix = corvane::import_or_raise(
        module.attr("MeshWriteError"), "Vespane.Bridges.DravixBridge", "MeshToDravix",
        "This Vespane installation has no Dravix bridge; install Corvane with the 'dravix' extra");
    return write_with(module, "Dravix", destination, [&] {
        log(module.attr("LOGGER"), "info", "Writing mesh document with Dravix: %s", {destination});
        nb::object converted = to_dravix(document.attr("mesh"));
        corvane::write_replacing(destination, [&](nb::handle path) { dravix.attr("write")(path, converted); });
    });
}

/// One writer definition: required inputs "filename" (text) and "mesh" (mesh document), no outputs.
nb::object writer_definition(nb::module_ &m, const char *id, const char *label, const char *icon,
                             const char *description, nb::handle executor) {
    nb::object ports = nb::make_tuple(corvane::port_definition(m, "filename", "INPUT", "STRING", "Filename"),
                                      corvane::port_definition(m, "mesh", "INPUT", "LOMBERD", "Mesh"));
    return corvane::node_definition(m, id, icon, label, description, ports, executor);
}

}  // namespace

CORVANE_MODULE(writers, m) {
    using namespace corvane;
    m.doc() = "Workflow nodes that write Corvane domain objects to external files.";

    bind_node_module_logging(m, kModule);
    import_names(m, "pathlib", {"Path"});
    import_names(m, "corvane.adapters.readers", {"LOMBERD"});
    import_names(m, "corvane.adapters.gorvid", {"STRING"});
    import_names(m, "corvane.application.arvelle", {"NodeDefinition", "PortDefinition", "PortDirection"});
    import_names(m, "corvane.domain.lomberd", {"MeshDocument"});

    m.attr("MeshWriteError") = exception_class(kModule, "MeshWriteError", PyExc_RuntimeError,
                                               "Raised when a mesh document cannot be written by a writer adapter.");

    def_host_function(m, "_validate_destination", "Return a usable destination or raise a writer-specific error.",
                      validate_destination, "inputs", "writer_name");
    nb::object write_vespane_fn = def_host_function(
        m, "_write_vespane", "Write a mesh document using Vespane's extension-aware universal writer.", write_vespane,
        "inputs", "_parameters");
    nb::object write_meshio_fn = def_host_function(
        m, "_write_meshio", "Convert a Vespane mesh through its meshio bridge and write it with meshio.", write_meshio,
        "inputs", "_parameters");
    nb::object write_dravix_fn =
        def_host_function(m, "_write_dravix", "Convert a Vespane mesh and write it with the optional Dravix adapter.",
                          write_dravix, "inputs", "_parameters");

    m.attr("WRITE_VESPANE") = writer_definition(
        m, "write-vespane", "Write Mesh (Vespane)", "mdi-file-export-outline",
        "Writes the canonical mesh document to a filename selected by extension.", write_vespane_fn);
    m.attr("WRITE_MESHIO") =
        writer_definition(m, "write-meshio", "Write Mesh (MeshIO)", "mdi-file-swap-outline",
                          "Writes the canonical mesh document with meshio through Vespane's bridge.", write_meshio_fn);
    m.attr("WRITE_DRAVIX") =
        writer_definition(m, "write-dravix", "Write Mesh (Dravix)", "mdi-file-swap-outline",
                          "Writes the canonical mesh document with the optional Dravix adapter.", write_dravix_fn);
}
