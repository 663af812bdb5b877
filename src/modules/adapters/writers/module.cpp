// corvane.adapters.writers: workflow nodes writing mesh documents with Vespane, meshio or Dravix.
#include "corvane/nb.h"

#include "corvane/adapter_io.h"
#include "corvane/errors.h"
#include "corvane/host_function.h"
#include "corvane/imports.h"

namespace {

using corvane::item;
using corvane::log;
using corvane::text_join;
using corvane::truthy;
using namespace nb::literals;

constexpr const char *kModule = "corvane.adapters.writers";

/// The destination check: a non-empty name with an extension in an existing directory. Writes no
/// record, creates nothing, does not make the path absolute.
nb::object validate_destination(nb::handle module, const nb::handle *args) {
    nb::handle inputs = args[0];
    nb::handle writer_name = args[1];
    nb::object destination = module.attr("Path")(item(inputs, "filename")).attr("expanduser")();
    nb::object error_class = module.attr("MeshWriteError");
    if (!truthy(destination.attr("name"))) corvane::raise_text(error_class, nb::str("Mesh filename must not be empty"));
    if (nb::len(corvane::path_suffix(destination)) == 0) {
        corvane::raise_text(error_class, text_join({nb::str("Mesh filename has no extension; "), writer_name,
                                                    nb::str(" cannot select a writer: "), destination}));
    }
    nb::object parent = destination.attr("parent");
    if (!truthy(parent.attr("is_dir")())) {
        corvane::raise_text(
            error_class, text_join({nb::str("Mesh output directory does not exist or is not a directory: "), parent}));
    }
    return destination;
}

nb::object checked_destination(nb::handle module, nb::handle inputs, const char *writer_name) {
    nb::str name(writer_name);
    const nb::handle args[2] = {inputs, name};
    return validate_destination(module, args);
}

/// The completion record (with the resolved destination; an error resolving it passes unwrapped)
/// and the empty result of a writer.
nb::object written(nb::handle module, const char *record, nb::handle destination) {
    nb::object resolved = destination.attr("resolve")();
    log(module.attr("LOGGER"), "info", record, {resolved});
    return nb::dict();
}

[[noreturn]] void write_failed(nb::handle module, const char *record, const char *prefix, nb::handle destination,
                               const nb::python_error &error) {
    corvane::raise_library_failure(module.attr("LOGGER"), module.attr("MeshWriteError"), record, prefix, destination,
                                   error);
}

nb::object write_vespane(nb::handle module, const nb::handle *args) {
    nb::object destination = checked_destination(module, args[0], "Vespane");
    nb::object document = item(args[0], "mesh");
    try {
        nb::object init_all_writers = corvane::import_from("Vespane.IO.UniversalWriter", "InitAllWriters");
        nb::object write_mesh = corvane::import_from("Vespane.IO.UniversalWriter", "WriteMesh");
        log(module.attr("LOGGER"), "debug", "Initialising Vespane writers for %s", {destination});
        init_all_writers();
        log(module.attr("LOGGER"), "info", "Writing mesh document with Vespane: %s", {destination});
        write_mesh(destination, document.attr("mesh"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        write_failed(module, "Vespane failed while writing %s", "Vespane could not write '", destination, error);
    }
    return written(module, "Vespane wrote mesh document to %s", destination);
}

nb::object write_meshio(nb::handle module, const nb::handle *args) {
    nb::object destination = checked_destination(module, args[0], "meshio");
    nb::object document = item(args[0], "mesh");
    try {
        nb::object meshio = corvane::import_module("meshio");
        nb::object to_meshio = corvane::import_from("Vespane.Bridges.MeshIOBridge", "MeshToMeshIO");
        log(module.attr("LOGGER"), "info", "Writing mesh document with meshio: %s", {destination});
        nb::object converted = to_meshio(document.attr("mesh"));
        meshio.attr("write")(destination, converted);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        write_failed(module, "meshio failed while writing %s", "meshio could not write '", destination, error);
    }
    return written(module, "meshio wrote mesh document to %s", destination);
}

nb::object write_dravix(nb::handle module, const nb::handle *args) {
    nb::object destination = checked_destination(module, args[0], "Dravix");
    nb::object document = item(args[0], "mesh");
    nb::object dravix = corvane::import_or_raise(module.attr("MeshWriteError"), "dravix", nullptr,
                                                 "Dravix is not installed; install Corvane with the 'dravix' extra");
    nb::object to_dravix = corvane::import_or_raise(
        module.attr("MeshWriteError"), "Vespane.Bridges.DravixBridge", "MeshToDravix",
        "This Vespane installation has no Dravix bridge; install Corvane with the 'dravix' extra");
    try {
        log(module.attr("LOGGER"), "info", "Writing mesh document with Dravix: %s", {destination});
        nb::object converted = to_dravix(document.attr("mesh"));
        dravix.attr("write")(destination, converted);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        write_failed(module, "Dravix failed while writing %s", "Dravix could not write '", destination, error);
    }
    return written(module, "Dravix wrote mesh document to %s", destination);
}

CORVANE_HOST_FUNCTION(validate_destination_def, "_validate_destination", "(inputs, writer_name)",
                      "Return a usable destination or raise a writer-specific error.", validate_destination, "inputs",
                      "writer_name");
CORVANE_HOST_FUNCTION(write_vespane_def, "_write_vespane", "(inputs, _parameters)",
                      "Write a mesh document using Vespane's extension-aware universal writer.", write_vespane,
                      "inputs", "_parameters");
CORVANE_HOST_FUNCTION(write_meshio_def, "_write_meshio", "(inputs, _parameters)",
                      "Convert a Vespane mesh through its meshio bridge and write it with meshio.", write_meshio,
                      "inputs", "_parameters");
CORVANE_HOST_FUNCTION(write_dravix_def, "_write_dravix", "(inputs, _parameters)",
                      "Convert a Vespane mesh and write it with the optional Dravix adapter.", write_dravix, "inputs",
                      "_parameters");

/// One writer definition: required inputs "filename" (text) and "mesh" (mesh document), no outputs.
nb::object writer_definition(nb::module_ &m, const char *id, const char *label, const char *icon,
                             const char *description, nb::handle executor) {
    nb::object port = m.attr("PortDefinition");
    nb::object input = m.attr("PortDirection").attr("INPUT");
    nb::object ports = nb::make_tuple(port("filename", input, m.attr("STRING"), "Filename"),
                                      port("mesh", input, m.attr("LOMBERD"), "Mesh"));
    return m.attr("NodeDefinition")("id"_a = id, "icon"_a = icon, "label"_a = label, "description"_a = description,
                                    "ports"_a = ports, "executor"_a = executor);
}

}  // namespace

NB_MODULE(writers, m) {
    m.doc() = "Workflow nodes that write Corvane domain objects to external files.";

    m.attr("logging") = corvane::import_module("logging");
    m.attr("Mapping") = corvane::import_from("collections.abc", "Mapping");
    m.attr("Any") = corvane::import_from("typing", "Any");
    m.attr("Path") = corvane::import_from("pathlib", "Path");
    m.attr("LOMBERD") = corvane::import_from("corvane.adapters.readers", "LOMBERD");
    m.attr("STRING") = corvane::import_from("corvane.adapters.gorvid", "STRING");
    m.attr("NodeDefinition") = corvane::import_from("corvane.application.arvelle", "NodeDefinition");
    m.attr("PortDefinition") = corvane::import_from("corvane.application.arvelle", "PortDefinition");
    m.attr("PortDirection") = corvane::import_from("corvane.application.arvelle", "PortDirection");
    m.attr("MeshDocument") = corvane::import_from("corvane.domain.lomberd", "MeshDocument");

    m.attr("LOGGER") = m.attr("logging").attr("getLogger")(kModule);
    m.attr("MeshWriteError") = corvane::runtime_error_class(
        "MeshWriteError", kModule, "Raised when a mesh document cannot be written by a writer adapter.");

    corvane::add_function(m, validate_destination_def);
    nb::object write_vespane_fn = corvane::add_function(m, write_vespane_def);
    nb::object write_meshio_fn = corvane::add_function(m, write_meshio_def);
    nb::object write_dravix_fn = corvane::add_function(m, write_dravix_def);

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
