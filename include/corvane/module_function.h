// Module functions with optional and keyword-only parameters that look like the host's own: exact __doc__, __name__, __qualname__ and __module__,
// with arguments bound by the host's rules (positional-or-keyword and keyword-only parameters).
#pragma once

#include "corvane/nb.h"

#include <vector>

namespace corvane {

/// One declared parameter of a module function.
struct ModuleParam {
    const char *name;
    bool keyword_only = false;
    bool has_default = false;  ///< an omitted optional argument reaches the body as an invalid nb::object
};

/// Body of a module function: the module the function was defined in, and the bound arguments in
/// declaration order (an invalid object where an optional argument was left out).
using ModuleBody = nb::object (*)(nb::handle module, const std::vector<nb::object> &args);

namespace detail {
struct ModuleFunctionSpec {
    const char *name;
    std::vector<ModuleParam> params;
    PyMethodDef def;
};
PyObject *call_module_body(ModuleFunctionSpec *spec, ModuleBody body, PyObject *module, PyObject *args,
                         PyObject *kwargs) noexcept;
nb::object make_module_function(nb::module_ &m, ModuleFunctionSpec *spec, PyCFunctionWithKeywords entry,
                              const char *doc);

template <ModuleBody Body>
struct ModuleFunction {
    static inline ModuleFunctionSpec *spec = nullptr;
    static PyObject *entry(PyObject *self, PyObject *args, PyObject *kwargs) {
        return call_module_body(spec, Body, self, args, kwargs);
    }
};
}  // namespace detail

/// Defines `name` on `m` as a builtin function whose `__doc__` is exactly `doc` (none when null).
template <ModuleBody Body>
nb::object def_module_function(nb::module_ &m, const char *name, const char *doc, std::vector<ModuleParam> params) {
    auto *spec = new detail::ModuleFunctionSpec{name, std::move(params), {}};
    detail::ModuleFunction<Body>::spec = spec;
    return detail::make_module_function(m, spec, &detail::ModuleFunction<Body>::entry, doc);
}

/// Attribute `name` of the module now (module globals that host code may replace).
inline nb::object global(nb::handle module, const char *name) { return module.attr(name); }

}  // namespace corvane

namespace corvane {

/// The host's truth test of a value (`bool(value)`); errors of `__bool__`/`__len__` propagate.
inline bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

}  // namespace corvane
