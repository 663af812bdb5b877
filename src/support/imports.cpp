// Host imports resolved when called.
#include "corvane/imports.h"

namespace corvane {

nb::object import_module(const char *module) {
    PyObject *mod = PyImport_ImportModule(module);
    if (!mod) throw nb::python_error();
    return nb::steal(mod);
}

nb::object import_from(const char *module, const char *name) {
    // The host's IMPORT_FROM: import the module with a fromlist, then take the attribute, turning a
    // missing attribute into the ImportError text the host statement gives.
    nb::object fromlist = nb::make_tuple(nb::str(name));
    PyObject *mod = PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0);
    if (!mod) throw nb::python_error();
    nb::object m = nb::steal(mod);
    PyObject *value = PyObject_GetAttrString(m.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    // As the host words it: the module's own name and file, and the error's `name`, `path` and
    // `name_from` attributes set.
    nb::object module_name = nb::getattr(m, "__name__", nb::none());
    if (!PyUnicode_Check(module_name.ptr())) module_name = nb::str("<unknown module name>");
    nb::object file = nb::getattr(m, "__file__", nb::none());
    if (!PyUnicode_Check(file.ptr())) file = nb::none();
    nb::object text = file.is_none()
        ? nb::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                         nb::str(name).ptr(), module_name.ptr()))
        : nb::steal(PyUnicode_FromFormat("cannot import name %R from %R (%U)", nb::str(name).ptr(),
                                         module_name.ptr(), file.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    nb::object exc = nb::handle(PyExc_ImportError)(text);
    exc.attr("name") = module_name;
    exc.attr("path") = file;
    if (nb::hasattr(exc, "name_from")) exc.attr("name_from") = nb::str(name);
    PyErr_SetObject(PyExc_ImportError, exc.ptr());
    throw nb::python_error();
}

nb::object attr_now(nb::handle module, const char *name) { return module.attr(name); }

}  // namespace corvane
