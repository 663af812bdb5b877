// Host helpers of the persistence module: its globals, message texts, its error, mappings, deep copies.
#include "cadrel.h"

#include "corvane/errors.h"
#include "corvane/imports.h"

namespace corvane::cadrel {

Host &host() {
    static Host state;
    return state;
}

Keys &keys() {
    static Keys state;
    return state;
}

void init_keys() {
    Keys &k = keys();
#define CADREL_KEY_INIT(key) k.key = PyUnicode_InternFromString(#key);
    CADREL_DOCUMENT_KEYS(CADREL_KEY_INIT)
#undef CADREL_KEY_INIT
}

nb::object module_global(const char *name) { return global_in(host().globals, name); }

void fail(const nb::str &text) { raise_text(host().error, text); }

void fail_from(const nb::str &text, nb::handle cause) { raise_from(host().error, text, cause); }

void fail_too_deep() {
    fail(nb::str("Workflow nesting exceeds the maximum depth of 100 levels"));
}

namespace {

/// Refuses the document with the JSON writer's own error as the text and cause.
[[noreturn]] void fail_unrepresentable(nb::handle cause) {
    fail_from(join_texts({nb::str("Workflow contains parameters that cannot be represented as JSON: "), str_of(cause)}),
              cause);
}

}  // namespace

void ask_json_writer(nb::handle value) {
    try {
        nb::borrow(host().json).attr("dumps")(value);
    } catch (nb::python_error &err) {
        if (err.matches(PyExc_TypeError) || err.matches(PyExc_ValueError)) fail_unrepresentable(error_value(err));
        throw;
    }
}

void fail_circular(nb::handle container) {
    // The host encoder names the problem in its own words; ask it about the offending container.
    ask_json_writer(container);
    fail_unrepresentable(nb::handle(PyExc_ValueError)(nb::str("Circular reference detected")));
}

bool is_mapping(nb::handle value) {
    PyObject *o = value.ptr();
    if (PyDict_Check(o)) return true;
    // The common JSON values answer without the abstract class's instance check.
    if (o == Py_None || PyUnicode_CheckExact(o) || PyList_CheckExact(o) || PyLong_CheckExact(o) ||
        PyFloat_CheckExact(o) || PyBool_Check(o) || PyTuple_CheckExact(o))
        return false;
    return is_instance(value, host().mapping_abc);
}

nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!value && PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(value ? value : fallback.ptr());
    }
    // Other mappings answer through their own `get`; a private marker stands for "missing".
    static PyObject *missing = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    nb::object value = mapping.attr("get")(key, nb::handle(missing));
    if (value.ptr() == missing) return nb::borrow(fallback.ptr());
    return value;
}

namespace {

/// The native part of `copy.deepcopy`, keyed in the host's own memo format (id -> copy) so that the
/// host's deepcopy, called for foreign objects, sees the same memo.
nb::object copy_value(nb::handle value, nb::dict &memo) {
    PyObject *o = value.ptr();
    if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
        PyUnicode_CheckExact(o))
        return nb::borrow(value);
    bool is_list = PyList_CheckExact(o), is_dict = PyDict_CheckExact(o), is_tuple = PyTuple_CheckExact(o);
    if (!is_list && !is_dict && !is_tuple)
        return nb::borrow(host().copy).attr("deepcopy")(value, memo);

    nb::object key = nb::steal(PyLong_FromVoidPtr(o));
    if (!key.is_valid()) throw nb::python_error();
    if (PyObject *done = PyDict_GetItemWithError(memo.ptr(), key.ptr())) return nb::borrow(done);
    if (PyErr_Occurred()) throw nb::python_error();

    RecursionGuard guard(" while copying a workflow document");
    if (is_list) {
        nb::list out;
        memo[key] = out;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(o, i));
            out.append(copy_value(item, memo));
        }
        return std::move(out);
    }
    if (is_dict) {
        nb::dict out;
        memo[key] = out;
        // A foreign object's own deepcopy may change this dict: the walk holds what it visits.
        for_each_item(value, [&](nb::handle key, nb::handle item) {
            nb::object key_copy = copy_value(key, memo);
            dict_set(out, key_copy, copy_value(item, memo));
        });
        return std::move(out);
    }
    // Tuples: the original is kept when no element needed copying, as the host does.
    Py_ssize_t n = PyTuple_GET_SIZE(o);
    nb::object out = nb::steal(PyTuple_New(n));
    if (!out.is_valid()) throw nb::python_error();
    bool same = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = copy_value(nb::handle(PyTuple_GET_ITEM(o, i)), memo);
        same = same && item.ptr() == PyTuple_GET_ITEM(o, i);
        PyTuple_SET_ITEM(out.ptr(), i, item.release().ptr());
    }
    if (PyObject *done = PyDict_GetItemWithError(memo.ptr(), key.ptr())) return nb::borrow(done);
    if (PyErr_Occurred()) throw nb::python_error();
    if (same) return nb::borrow(value);
    memo[key] = out;
    return out;
}

}  // namespace

nb::dict plain_dict(nb::handle mapping) {
    if (PyDict_Check(mapping.ptr())) {
        nb::object plain = nb::steal(PyDict_New());
        if (!plain.is_valid()) throw nb::python_error();
        if (PyDict_Update(plain.ptr(), mapping.ptr()) < 0) throw nb::python_error();
        return nb::borrow<nb::dict>(plain);
    }
    return nb::borrow<nb::dict>(nb::borrow(&PyDict_Type)(mapping));
}

nb::dict deep_copy_as_dict(nb::handle mapping) {
    nb::dict plain = plain_dict(mapping);
    nb::dict memo;
    return nb::borrow<nb::dict>(copy_value(plain, memo));
}

}  // namespace corvane::cadrel
