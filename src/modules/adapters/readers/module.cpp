// corvane.adapters.readers: workflow nodes reading mesh files (Vespane, meshio, Dravix) and CSV tables.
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

#include <unordered_map>
#include <vector>

namespace {

using corvane::item;
using corvane::log;
using corvane::join_texts;
using corvane::truthy;
using namespace nb::literals;

constexpr const char *kModule = "corvane.adapters.readers";

/// The source check shared by every reader of the module: home expansion, an existing regular file
/// and an extension, with the warning records and MeshLoadError texts of a rejected path.
nb::object validate_source(nb::handle module, nb::handle inputs, nb::handle reader_name) {
    nb::object path = module.attr("Path")(item(inputs, "path")).attr("expanduser")();
    nb::object logger = module.attr("LOGGER");
    log(logger, "debug", "Validating requested mesh path: %s", {path});
    if (!truthy(path.attr("is_file")())) {
        log(logger, "warning", "Rejected missing/non-file mesh path: %s", {path});
        corvane::raise_text(module.attr("MeshLoadError"),
                            join_texts({nb::str("Mesh file does not exist or is not a file: "), path}));
    }
    if (nb::len(corvane::path_suffix(path)) == 0) {
        log(logger, "warning", "Rejected extensionless mesh path: %s", {path});
        corvane::raise_text(module.attr("MeshLoadError"),
                            join_texts({nb::str("Mesh file has no extension; "), reader_name,
                                       nb::str(" cannot select a reader: "), path}));
    }
    return path;
}

/// The module's `_validate_source`, looked up when a reader runs.
nb::object checked_source(nb::handle module, nb::handle inputs, const char *reader_name) {
    return module.attr("_validate_source")(inputs, reader_name);
}

/// The success record with the mesh's counts (taken whatever the log level), then the document.
nb::object loaded(nb::handle module, nb::handle mesh, const char *record, nb::handle path) {
    nb::object nodes = mesh.attr("GetNumberOfNodes")();
    nb::object elements = mesh.attr("GetNumberOfElements")();
    log(module.attr("LOGGER"), "info", record, {path, nodes, elements});
    return corvane::mesh_document_entry(module, "mesh", mesh);
}

/// The library calls of a reader, guarded: a failure is logged and raised as MeshLoadError.
template <typename Body>
nb::object read_with(nb::handle module, const char *library, nb::handle path, Body &&body) {
    return corvane::guarded_library_call(module, "MeshLoadError", library, "load", "loading", path,
                                         std::forward<Body>(body));
}

nb::object load_vespane(nb::handle module, nb::handle inputs, nb::handle /*parameters*/) {
    nb::object path = checked_source(module, inputs, "Vespane");
    nb::object mesh = read_with(module, "Vespane", path, [&] {
        nb::object create_reader = corvane::import_from("Vespane.IO.IOFactory", "CreateReader");
        nb::object init_all_readers = corvane::import_from("Vespane.IO.IOFactory", "InitAllReaders");
        log(module.attr("LOGGER"), "debug", "Initialising Vespane readers for %s", {path});
        init_all_readers();
        nb::object reader = create_reader(corvane::path_suffix(path));
        log(module.attr("LOGGER"), "info", "Loading mesh with Vespane reader %s: %s",
            {corvane::type_name_of(reader), path});
        reader.attr("SetFileName")(nb::str(path));
        return reader.attr("Read")();
    });
    return loaded(module, mesh, "Vespane loaded %s (%d nodes, %d elements)", path);
}

// ---- Standard output while meshio reads
//
// meshio prints on standard output why each format it tried could not read a file, and standard output
// carries the program's results. While any read runs, the host's `sys.stdout` is a stream of this
// module's that gives what a reading thread writes to its read's buffer, and what every other thread
// writes to the stream it stands in for: reads in several threads, and reads within reads, hold their
// own thread's output and leave standard output as they found it.

/// The reads holding their thread's output now, kept under the GIL: a thread is here only while it reads.
struct ReadsOutput {
    nb::object stream_class;  ///< the class of the stream standing in for standard output
    std::unordered_map<unsigned long, std::vector<nb::object>> buffers;  ///< by thread, its innermost read's last
};

ReadsOutput &reads_output() {
    static ReadsOutput *state = new ReadsOutput();  // never freed: a thread may print while the host exits
    return *state;
}

/// The instance attribute of such a stream that holds the stream it stands in for; absent where the host
/// had no standard output.
constexpr const char *kStoodFor = "_stood_for";

/// The stream `stream` stands in for; none where the host had none.
nb::object stood_for(nb::handle stream) {
    nb::str name(kStoodFor);
    // The instance's own attribute, never through `__getattr__`, which asks the stream stood for.
    nb::object found = nb::steal(PyObject_GenericGetAttr(stream.ptr(), name.ptr()));
    if (!found.is_valid() && !PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return found;
}

/// The buffer of the calling thread's innermost read; none where the thread reads nothing.
nb::object reading_buffer() {
    ReadsOutput &state = reads_output();
    auto found = state.buffers.find(PyThread_get_thread_ident());
    if (found == state.buffers.end() || found->second.empty()) return nb::object();
    return found->second.back();
}

/// Where a write or flush of the stream `stream` goes: the reading thread's buffer, else the stream it
/// stands in for (None where standard output was None or absent: nothing is written).
nb::object output_target(nb::handle stream) {
    nb::object buffer = reading_buffer();
    if (buffer.is_valid()) return buffer;
    nb::object target = stood_for(stream);
    return target.is_valid() ? target : nb::none();
}

nb::object reads_stream_class() {
    corvane::ClassBuilder stream(kModule, "_StdoutWhileReading",
                                 "Standard output while \"load-meshio\" reads: what a reading thread writes is held "
                                 "for its read, what another thread writes goes to the stream it stands in for.");
    stream.def("write", [](nb::handle self, nb::handle text) -> nb::object {
        nb::object target = output_target(self);
        return target.is_none() ? nb::object(nb::none()) : target.attr("write")(text);
    }, nullptr, nb::arg("self"), nb::arg("text"));
    stream.def("flush", [](nb::handle self) -> nb::object {
        nb::object target = output_target(self);
        return target.is_none() ? nb::object(nb::none()) : target.attr("flush")();
    }, nullptr, nb::arg("self"));
    stream.def("__getattr__", [](nb::handle self, nb::handle name) -> nb::object {
        nb::object target = stood_for(self);
        return nb::getattr(target.is_valid() ? target : nb::none(), name);
    }, nullptr, nb::arg("self"), nb::arg("name"));
    return stream.build();
}

bool stands_in(nb::handle stream) {
    int found = PyObject_IsInstance(stream.ptr(), reads_output().stream_class.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

/// Holds back, while it lives, what the calling thread prints on the host's standard output (see above):
/// the first read to begin puts the stream in front of standard output, the last to end takes it away
/// where nothing has replaced it meanwhile. The held text is dropped unless `forward_to_stderr` is called.
class HeldStdout {
  public:
    HeldStdout() : buffer_(corvane::import_module("io").attr("StringIO")()), thread_(PyThread_get_thread_ident()) {
        ReadsOutput &state = reads_output();
        if (!current_stands_in()) stand_in_front();
        state.buffers[thread_].push_back(buffer_);
    }
    HeldStdout(const HeldStdout &) = delete;
    HeldStdout &operator=(const HeldStdout &) = delete;
    ~HeldStdout() { end(); }

    /// Ends holding and writes the held text to standard error. A failure to write is reported as
    /// unraisable, so that it cannot replace the error being handled.
    void forward_to_stderr() {
        end();
        try {
            nb::object text = buffer_.attr("getvalue")();
            PyObject *stderr_stream = PySys_GetObject("stderr");
            if (nb::len(text) && stderr_stream && stderr_stream != Py_None) nb::handle(stderr_stream).attr("write")(text);
        } catch (nb::python_error &error) {
            error.restore();
            PyErr_WriteUnraisable(nullptr);
        }
    }

  private:
    static bool current_stands_in() {
        PyObject *current = PySys_GetObject("stdout");  // borrowed; NULL when the host has none
        return current && stands_in(current);
    }

    /// Puts a new stream in front of the host's standard output.
    static void stand_in_front() {
        PyObject *current = PySys_GetObject("stdout");  // borrowed
        nb::object stream = reads_output().stream_class();
        if (current) stream.attr(kStoodFor) = nb::handle(current);
        if (PySys_SetObject("stdout", stream.ptr()) != 0) throw nb::python_error();
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        ReadsOutput &state = reads_output();
        std::vector<nb::object> &held = state.buffers[thread_];
        for (auto at = held.end(); at != held.begin();) {
            if ((--at)->is(buffer_)) {
                held.erase(at);
                break;
            }
        }
        if (held.empty()) state.buffers.erase(thread_);
        if (state.buffers.empty()) step_aside();
    }

    /// Puts back the stream standard output was, unless something else took the place of this module's.
    static void step_aside() {
        try {
            if (!current_stands_in()) return;
            nb::object stood = stood_for(nb::handle(PySys_GetObject("stdout")));
            // Where the host had no standard output, it has none again.
            if (PySys_SetObject("stdout", stood.is_valid() ? stood.ptr() : nullptr) != 0) throw nb::python_error();
        } catch (nb::python_error &error) {
            error.restore();
            PyErr_WriteUnraisable(nullptr);
        }
    }

    nb::object buffer_;
    unsigned long thread_;
    bool ended_ = false;
};

/// meshio's `read(path)`, within the bounds the bridge's `ReadMeshIOFile` sets. meshio reports a file
/// that its format readers cannot parse by printing why and asking the process to exit; that is a
/// failure to read this file, not a request to leave, so it becomes an ordinary error (the exit
/// request as its cause) that the reader's guard reports, in the words of the bridge's
/// `MeshIOReadFailure` (what each reader could not read). What meshio prints goes to standard error
/// when the read fails and nowhere when it succeeds (the reasons of the formats it tried before the
/// one that read the file). An error of meshio's whose text names nothing (empty, a bare key or
/// index) or is another library's becomes one saying what meshio could not read (`MeshIOReadFailure`),
/// meshio's error as its cause; the others pass as they are. The folders `held` holds are let go once
/// meshio is done with the files (and `MeshIOReadFailure`, which looks into them), before anything is
/// written to standard error.
nb::object meshio_read(nb::handle path, corvane::ReplacingHeldOff &held) {
    HeldStdout printed;
    try {
        nb::object read = corvane::import_from("Vespane.Bridges.MeshIOBridge", "ReadMeshIOFile")(path);
        held.release();
        return read;
    } catch (nb::python_error &error) {
        auto let_go = [&] {
            held.release();
            printed.forward_to_stderr();
        };
        if (!error.matches(PyExc_SystemExit) && !error.matches(PyExc_Exception)) {
            let_go();
            throw;
        }
        nb::object cause = nb::borrow(error.value());
        corvane::HandledError handled(cause);
        nb::object reason;
        try {
            reason = corvane::import_from("Vespane.Bridges.MeshIOBridge", "MeshIOReadFailure")(path, cause);
        } catch (...) {
            let_go();
            throw;
        }
        let_go();
        if (error.matches(PyExc_SystemExit)) corvane::raise_from(PyExc_RuntimeError, corvane::str_of(reason), cause);
        if (reason.is_none()) throw;
        corvane::raise_from(PyExc_ValueError, corvane::str_of(reason), cause);
    }
}

nb::object partner_files_of(nb::handle path) {
    return corvane::import_from("Vespane.Bridges.MeshIOBridge", "MeshIOPartnerFiles")(path);
}

/// The source check of each of `files`, with its records: meshio's reader would wait on a pipe there
/// forever and read a device without end.
void check_partner_files(nb::handle module, nb::handle files) {
    for (nb::handle file : files) checked_source(module, corvane::single_entry("path", file), "meshio");
}

/// meshio's read of `path` (`meshio_read`) with the folders of its files held off writers' moves, from
/// before the files meshio reads beside it are listed (they may be a writer's new ones) until meshio is
/// done with them; the files are checked first (`CheckMeshIOFile`). The records of the read go out
/// before and after, so that no log handler runs while the folders are held (one writing into them
/// would wait for this read): `partners`, the files listed and checked (with their records) before,
/// differ from those listed now only where a write came between, and only then are the new ones
/// checked, with their records, here.
nb::object held_read(nb::handle module, nb::handle path, nb::handle partners) {
    corvane::ReplacingHeldOff held;
    held.add(path);
    nb::object listed = partner_files_of(path);
    for (nb::handle partner : listed) held.add(partner);
    nb::list unchecked;
    for (nb::handle partner : listed) {
        int known = PySequence_Contains(partners.ptr(), partner.ptr());
        if (known < 0) throw nb::python_error();
        if (known == 0) unchecked.append(partner);
    }
    check_partner_files(module, unchecked);
    // Files on which a meshio reader would never return are refused first.
    corvane::import_from("Vespane.Bridges.MeshIOBridge", "CheckMeshIOFile")(path);
    return meshio_read(path, held);
}

nb::object load_meshio(nb::handle module, nb::handle inputs, nb::handle /*parameters*/) {
    nb::object path = checked_source(module, inputs, "meshio");
    // The files meshio reads beside the named one (the other file of a TetGen pair, the data files of an
    // XDMF file), checked as the named file is, before anything opens them.
    nb::object partners = read_with(module, "meshio", path, [&] { return partner_files_of(path); });
    check_partner_files(module, partners);
    nb::object mesh = read_with(module, "meshio", path, [&] {
        corvane::import_module("meshio");  // first: without meshio the node fails with its ImportError
        nb::object to_mesh = corvane::import_from("Vespane.Bridges.MeshIOBridge", "MeshIOToMesh");
        nb::object fit_from_file = corvane::import_from("Vespane.Bridges.MeshIOBridge", "FitMeshIOFromFile");
        log(module.attr("LOGGER"), "info", "Loading mesh with meshio: %s", {path});
        // A mesh held in several files is read as one write left them, not between a writer's moves;
        // writers need not wait for the mesh to be made of them.
        nb::object read = held_read(module, path, partners);
        // Some of meshio's format readers leave rows in the file's node order rather than meshio's.
        // Nothing but this call holds what meshio read: the mesh may take its arrays over.
        return to_mesh(fit_from_file(path, read), "handOver"_a = true);
    });
    return loaded(module, mesh, "meshio loaded %s through the Vespane bridge (%d nodes, %d elements)", path);
}

nb::object load_dravix(nb::handle module, nb::handle inputs, nb::handle /*parameters*/) {
    nb::object path = checked_source(module, inputs, "Dravix");
    nb::object dravix = corvane::import_or_raise(module.attr("MeshLoadError"), "dravix", nullptr,
                                                 "Dravix is not installed; install Corvane with the 'dravix' extra");
    nb::object to_mesh = corvane::import_or_raise(
        module.attr("MeshLoadError"), "Vespane.Bridges.DravixBridge", "DravixToMesh",
        "This Vespane installation has no Dravix bridge; install Corvane with the 'dravix' extra");
    nb::object mesh = read_with(module, "Dravix", path, [&] {
        log(module.attr("LOGGER"), "info", "Loading mesh with Dravix: %s", {path});
        return to_mesh(dravix.attr("read")(path));
    });
    return loaded(module, mesh, "Dravix loaded %s through the Vespane bridge (%d nodes, %d elements)", path);
}

/// pandas's `read_csv(path)`. Its other errors pass as pandas raises them; a file that is not UTF-8
/// text fails with a codec error naming neither the file nor a position in it (the position is
/// within the piece pandas was decoding), so that error becomes one naming the file.
nb::object read_csv(nb::handle pandas, nb::handle path) {
    try {
        return pandas.attr("read_csv")(path);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_UnicodeDecodeError)) throw;
        nb::object cause = nb::borrow(error.value());
        corvane::HandledError handled(cause);
        corvane::raise_from(PyExc_ValueError,
                            join_texts({nb::str("pandas could not load '"), path,
                                        nb::str("': the file is not UTF-8 text; save it as UTF-8")}),
                            cause);
    }
}

nb::object load_csv(nb::handle module, nb::handle inputs, nb::handle /*parameters*/) {
    // pandas first: without it the node fails with the ImportError whatever the path.
    nb::object pandas = corvane::import_module("pandas");
    nb::object path = checked_source(module, inputs, "pandas");
    nb::object frame = read_csv(pandas, path);
    nb::dict table;
    for (nb::handle name : frame.attr("columns")) {
        PyObject *column = PyObject_GetItem(frame.ptr(), name.ptr());
        if (!column) throw nb::python_error();
        table[name] = nb::steal(column).attr("to_numpy")();
    }
    nb::dict result;
    result["table"] = table;
    return result;
}

/// One reader definition: input "path" (text) and one output.
nb::object reader_definition(nb::module_ &m, const char *id, const char *label, const char *icon,
                             const char *description, nb::handle executor, const char *output,
                             const char *output_type, const char *output_label) {
    nb::object ports = nb::make_tuple(corvane::port_definition(m, "path", "INPUT", "STRING", "File path"),
                                      corvane::port_definition(m, output, "OUTPUT", output_type, output_label));
    return corvane::node_definition(m, id, icon, label, description, ports, executor);
}

}  // namespace

CORVANE_MODULE(readers, m) {
    using namespace corvane;
    m.doc() = "Workflow nodes that read external data into Corvane domain objects.";

    bind_node_module_logging(m, kModule);
    reads_output().stream_class = reads_stream_class();
    import_names(m, "pathlib", {"Path"});
    import_names(m, "corvane.adapters.gorvid", {"STRING"});
    import_names(m, "corvane.application.arvelle", {"NodeDefinition", "PortDefinition", "PortDirection"});
    import_names(m, "corvane.domain.lomberd", {"MeshDocument"});
    import_names(m, "corvane.adapters.quintar", {"LOMBERD", "TABLE_DOCUMENT"});

    m.attr("MeshLoadError") = exception_class(kModule, "MeshLoadError", PyExc_RuntimeError,
                                              "Raised when a selected mesh cannot be loaded by a reader adapter.");

    def_host_function(m, "_validate_source", nullptr, validate_source, "inputs", "reader_name");
    nb::object load_vespane_fn = def_host_function(m, "_load_vespane", nullptr, load_vespane, "inputs", "_parameters");
    nb::object load_meshio_fn = def_host_function(m, "_load_meshio", nullptr, load_meshio, "inputs", "_parameters");
    nb::object load_dravix_fn = def_host_function(m, "_load_dravix", nullptr, load_dravix, "inputs", "_parameters");
    nb::object load_csv_fn = def_host_function(m, "load_csv", nullptr, load_csv, "inputs", "_parameters");

    m.attr("LOAD_VESPANE") =
        reader_definition(m, "load-vespane", "Read Mesh (Vespane)", "/__corvane_ui/LOAD_VESPANE.svg",
                          "Loads a file path into the canonical mesh document.", load_vespane_fn, "mesh", "LOMBERD",
                          "Mesh");
    m.attr("LOAD_MESHIO") =
        reader_definition(m, "load-meshio", "Read Mesh (MeshIO)", "/__corvane_ui/LOAD_MESHIO.svg",
                          "Loads a file with meshio through Vespane's meshio bridge.", load_meshio_fn, "mesh",
                          "LOMBERD", "Mesh");
    m.attr("LOAD_DRAVIX") =
        reader_definition(m, "load-dravix", "Read Mesh (Dravix)", "/__corvane_ui/LOAD_DRAVIX.svg",
                          "Loads a file with the optional Dravix adapter.", load_dravix_fn, "mesh", "LOMBERD", "Mesh");
    m.attr("LOAD_CSV") = reader_definition(m, "load-csv", "Read Table (Pandas)", "mdi-file-table-outline",
                                           "Loads a csv file with the optional Panda adapter.", load_csv_fn, "table",
                                           "TABLE_DOCUMENT", "Table");
}
