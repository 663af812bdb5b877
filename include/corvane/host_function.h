// Module-level functions that look and behave like the host's own: exact __name__, __qualname__,
// __module__ and __doc__, a readable signature for the host's introspection, and argument binding by
// position or by name with the host's own error texts.
#pragma once

#include "corvane/nb.h"

namespace corvane {

/// Body of a host function: receives its arguments bound in declaration order (never null).
using HostFunctionBody = nb::object (*)(nb::handle *args);

/// Static description of one host function. `params` holds the positional-or-keyword names followed
/// by `kwonly` keyword-only names; every parameter is required.
struct HostFunctionSpec {
    const char *name;
    const char *doc;  ///< exact documentation text, or nullptr for none
    const char *const *params;
    int count;
    int kwonly;
    HostFunctionBody body;
};

namespace detail {
PyObject *call_host_function(const HostFunctionSpec &spec, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames);
nb::object new_host_function(nb::handle module, const HostFunctionSpec &spec, void *trampoline);

template <const HostFunctionSpec &S>
PyObject *host_trampoline(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return call_host_function(S, args, nargs, kwnames);
}
}  // namespace detail

/// A new host function object for `S` whose __module__ is `module`'s name. Each call makes a distinct
/// function object; the caller decides whether it becomes a module attribute.
template <const HostFunctionSpec &S>
nb::object host_function(nb::handle module) {
    return detail::new_host_function(module, S, reinterpret_cast<void *>(&detail::host_trampoline<S>));
}

/// `host_function<S>(module)` bound as the module attribute named after the function.
template <const HostFunctionSpec &S>
nb::object def_host_function(nb::module_ &module) {
    nb::object fn = host_function<S>(module);
    module.attr(S.name) = fn;
    return fn;
}

}  // namespace corvane
