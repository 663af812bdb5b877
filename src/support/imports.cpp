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
    nb::object file = nb::getattr(m, "__file__", nb::none());
    std::string where = file.is_none() ? std::string("unknown location") : std::string(nb::str(file).c_str());
    std::string text = std::string("cannot import name '") + name + "' from '" + module + "' (" + where + ")";
    nb::object exc = nb::handle(PyExc_ImportError)(nb::str(text.c_str()));
    exc.attr("name") = nb::str(module);
    PyErr_SetObject(PyExc_ImportError, exc.ptr());
    throw nb::python_error();
}

nb::object attr_now(nb::handle module, const char *name) { return module.attr(name); }

}  // namespace corvane
