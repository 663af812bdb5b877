// Published outputs as a text block or as a JSON file.
#include "brontis.h"

#include "corvane/errors.h"
#include "corvane/recursion.h"
#include "corvane/replace_file.h"

namespace corvane::brontis {

namespace {

bool is_plain_scalar(nb::handle value) {
    // Text, integers (truth values included), floats, each with subclasses, and none.
    return value.is_none() || PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
}

/// The host's hasattr: only a missing attribute (AttributeError) counts as absent; other errors propagate.
bool has_attribute(nb::handle value, const char *name) { return attribute_if_present(value, name).is_valid(); }

nb::object display_value_body(nb::handle /*module*/, nb::handle value) { return display_value(value); }

nb::object format_workflow_outputs(nb::handle module, nb::handle outputs) {
    nb::list lines;
    lines.append("Outputs:");
    if (!corvane::truthy(outputs)) {
        lines.append("  (none)");
    } else {
        nb::object display = module_attribute(module, "_display_value");
        for_each_item(outputs, [&](nb::handle name, nb::handle value) {
            lines.append(join_texts({nb::str("  "), nb::str(name), nb::str(": "), nb::str(display(value))}));
        });
    }
    return nb::str("\n").attr("join")(lines);
}

/// The JSON-safe form of one value; `self` is the function the module names `_json_safe` now, or
/// an invalid object while that is still this native function (then the walk stays in C++).
nb::object json_safe(nb::handle module, nb::handle value, const nb::object &self);

nb::object json_safe_item(nb::handle module, nb::handle value, const nb::object &self) {
    if (self.is_valid()) return self(value);
    return json_safe(module, value, self);
}

nb::object json_safe(nb::handle module, nb::handle value, const nb::object &self) {
    if (is_plain_scalar(value)) return nb::borrow(value);
    if (is_instance(value, module_attribute(module, "Path"))) return nb::str(value);
    const bool is_mapping = is_instance(value, module_attribute(module, "Mapping"));
    if (is_mapping || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) ||
        PyObject_TypeCheck(value.ptr(), &PySet_Type)) {
        RecursionGuard guard(" while making a value JSON-safe");
        if (is_mapping) {
            nb::dict safe;
            KeysWrittenAsText written(safe);
            for_each_item(value, [&](nb::handle raw_key, nb::handle inner) {
                nb::str key(raw_key);  // the key's text before the value's form, in the host's order
                safe[key] = json_safe_item(module, inner, self);
                nb::object clash = written.clash(raw_key, key);
                if (clash.is_valid()) raise_text(PyExc_ValueError, nb::borrow<nb::str>(clash));
            });
            return safe;
        }
        nb::list safe;
        for (nb::handle inner : value) safe.append(json_safe_item(module, inner, self));
        return safe;
    }
    if (has_attribute(value, "mode") && has_attribute(value, "size")) {
        nb::dict safe;
        safe["type"] = type_name_of(value);
        safe["mode"] = value.attr("mode");
        nb::list size;
        for (nb::handle item : value.attr("size")) size.append(item);
        safe["size"] = size;
        return safe;
    }
    nb::object type_name = type_name_of(value);
    if (nb::str(type_name).equal(nb::str("MeshDocument"))) {
        nb::dict safe;
        safe["type"] = type_name;
        safe["description"] = nb::str(value);
        return safe;
    }
    return nb::repr(value);
}

/// The module's `_json_safe` now, or an invalid object when it is still the native one.
nb::object patched_json_safe(nb::handle module, nb::handle native) {
    nb::object current = module_attribute(module, "_json_safe");
    if (current.is(native)) return nb::object();
    return current;
}

nb::handle native_json_safe;

nb::object json_safe_body(nb::handle module, nb::handle value) {
    return json_safe(module, value, patched_json_safe(module, native_json_safe));
}

nb::object write_json_output(nb::handle module, nb::handle outputs, nb::handle path) {
    nb::object destination = module_attribute(module, "Path")(path).attr("expanduser")();
    nb::object parent = destination.attr("parent");
    if (!corvane::truthy(parent.attr("is_dir")()))
        raise_cli_error(module, join_texts({nb::str("Output directory does not exist: "), nb::str(parent)}));
    try {
        nb::object safe = module_attribute(module, "_json_safe")(outputs);
        nb::object text = module_attribute(module, "json").attr("dumps")(safe, nb::arg("indent") = 2, nb::arg("sort_keys") = true);
        nb::object content = join_texts({text, nb::str("\n")}).attr("encode")("utf-8");
        write_content_replacing(destination, nb::make_tuple(content));
    } catch (nb::python_error &e) {
        nb::object wrapped =
            nb::make_tuple(nb::handle(PyExc_OSError), nb::handle(PyExc_TypeError), nb::handle(PyExc_ValueError));
        if (!e.matches(wrapped)) throw;
        nb::object cause = error_value(e);
        raise_from(module_attribute(module, "WorkflowCliError"),
                   join_texts({nb::str("Could not write JSON output to '"), nb::str(destination), nb::str("': "),
                               nb::str(cause)}),
                   cause);
    }
    return destination.attr("resolve")();
}

}  // namespace

nb::str display_value(nb::handle value) {
    if (is_plain_scalar(value)) return nb::repr(value);
    PyObject *formatted = PyObject_Format(value.ptr(), nb::str("").ptr());
    if (!formatted) throw nb::python_error();
    return join_texts({nb::str("<"), type_name_of(value), nb::str(": "), nb::steal(formatted), nb::str(">")});
}

void init_output(nb::module_ &m) {
    def_host_function(m, "format_workflow_outputs", "Format workflow outputs for terminal display.",
                      format_workflow_outputs, "outputs");
    def_host_function(m, "write_json_output",
                      "Write JSON-safe workflow outputs to *path* and return its resolved path.", write_json_output,
                      "outputs", "path");
    def_host_function(m, "_display_value", nullptr, display_value_body, "value");
    native_json_safe = def_host_function(m, "_json_safe", nullptr, json_safe_body, "value").release();
}

}  // namespace corvane::brontis
