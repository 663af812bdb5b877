// Workflow files and headless execution: the exact text form, saving through the file-replacing home,
// and running a workflow with per-node parameter overrides.
#include "cadrel.h"

#include "corvane/errors.h"
#include "corvane/imports.h"
#include "corvane/replace_file.h"

namespace corvane::cadrel {

namespace {

nb::object expanded_path(nb::handle path) {
    return nb::handle(host().path_class)(path).attr("expanduser")();
}

bool is_os_error(const nb::python_error &err) { return err.matches(PyExc_OSError); }

/// The file's bytes as buffers to write in turn: the text's own UTF-8 form (the encoder writes
/// ASCII only, which the host keeps as is, so nothing is copied) and the closing line feed. The
/// views read `text`, which the caller keeps alive while they are written.
nb::list file_parts(const nb::str &text) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw nb::python_error();
    nb::object view = nb::steal(PyMemoryView_FromMemory(const_cast<char *>(utf8), size, PyBUF_READ));
    if (!view.is_valid()) throw nb::python_error();
    nb::list parts;
    parts.append(view);
    parts.append(nb::bytes("\n", 1));
    return parts;
}

/// A copy of `value` whose mapping keys are all text, each written as the JSON encoder writes a
/// key (1 -> "1", True -> "true", None -> "null"). Sorting then orders every key as text, so a file
/// and the file written after loading it again are identical, and numbers and text may share a
/// mapping. Two keys that would be written alike are refused rather than merged.
nb::object with_text_keys(nb::handle value) {
    PyObject *o = value.ptr();
    if (PyDict_Check(o)) {
        RecursionGuard guard(" while writing a workflow file");
        nb::dict out;
        KeysWrittenAsText written(out);
        nb::object dumps = nb::borrow(host().json).attr("dumps");
        for_each_item(value, [&](nb::handle key, nb::handle item) {
            nb::object text = PyUnicode_Check(key.ptr()) ? nb::borrow(key) : dumps(key);
            out[text] = with_text_keys(item);
            nb::object clash = written.clash(key, text);
            if (clash.is_valid())
                fail(join_texts({nb::str("Workflow contains parameters that cannot be represented as JSON: "), clash}));
        });
        return std::move(out);
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        RecursionGuard guard(" while writing a workflow file");
        nb::list out;
        for (nb::handle item : value) out.append(with_text_keys(item));
        return std::move(out);
    }
    return nb::borrow(value);
}

}  // namespace

nb::object save_workflow(nb::handle workflow, nb::handle path) {
    nb::object destination = expanded_path(path);
    nb::object parent = destination.attr("parent");
    // The host's isdir answers false for a folder that cannot be examined (no permission, a name
    // too long) where Path.is_dir raises.
    if (!truthy(nb::borrow(host().os).attr("path").attr("isdir")(parent)))
        fail(join_texts({nb::str("Workflow output directory does not exist: "), str_of(parent)}));
    bool foreign_keys = false;
    nb::object document = workflow_to_dict(workflow, &foreign_keys);
    if (foreign_keys) document = with_text_keys(document);
    nb::str text = nb::borrow<nb::str>(
        nb::borrow(host().json).attr("dumps")(document, nb::arg("indent") = 2, nb::arg("sort_keys") = true));
    if (!PyUnicode_Check(text.ptr())) throw nb::type_error("the JSON encoder returned no text");
    nb::list data = file_parts(text);
    try {
        write_content_replacing(destination, data);
    } catch (nb::python_error &err) {
        if (!is_os_error(err)) throw;
        nb::object cause = nb::borrow(err.value());
        fail_from(join_texts({nb::str("Could not save workflow to '"), str_of(destination), nb::str("': "), str_of(cause)}), cause);
    }
    return resolved_path(destination);
}

nb::object load_workflow(nb::handle path, nb::handle registry) {
    nb::object source = expanded_path(path);
    nb::object text;
    try {
        text = source.attr("read_text")(nb::arg("encoding") = "utf-8");
    } catch (nb::python_error &err) {
        if (!is_os_error(err)) throw;
        nb::object cause = nb::borrow(err.value());
        fail_from(join_texts({nb::str("Could not read workflow from '"), str_of(source), nb::str("': "), str_of(cause)}), cause);
    }
    return workflow_from_json(text, registry, str_of(source), 0);
}

void apply_parameter_overrides(nb::handle workflow, nb::handle overrides) {
    if (!is_mapping(overrides)) fail(nb::str("Parameter overrides must be a mapping by node ID"));
    for_each_item(overrides, [&](nb::handle node_id, nb::handle values) {
        if (!PyUnicode_Check(node_id.ptr())) fail(nb::str("Parameter override node IDs must be strings"));
        nb::object node = workflow.attr("get_node")(node_id);
        if (node.is_none()) fail(join_texts({nb::str("Parameter overrides reference unknown node "), nb::repr(node_id)}));
        bool text_keys = is_mapping(values);
        if (text_keys) {
            for (nb::handle key : values) {
                if (!PyUnicode_Check(key.ptr())) {
                    text_keys = false;
                    break;
                }
            }
        }
        if (!text_keys)
            fail(join_texts({nb::str("Parameter overrides for node "), nb::repr(node_id),
                      nb::str(" must be a mapping with string keys")}));
        node.attr(CADREL_KEY(parameters)).attr("update")(deep_copy_as_dict(values));
    });
}

nb::object execute_workflow(nb::handle workflow, nb::handle registry, nb::handle overrides) {
    apply_parameter_overrides(workflow, truthy(overrides) ? nb::borrow(overrides) : nb::object(nb::dict()));
    return module_global("WorkflowExecutor")(registry).attr("run")(workflow);
}

nb::object execute_workflow_file(nb::handle path, nb::handle overrides, nb::handle registry) {
    nb::object chosen = nb::borrow(registry);
    // The default registry is built only here, so persistence works without the assembly module.
    if (chosen.is_none()) chosen = import_from("corvane.application.pellish", "create_pellish")();
    nb::object workflow = load_workflow(path, chosen);
    return execute_workflow(workflow, chosen, overrides);
}

}  // namespace corvane::cadrel
