// Plain host functions (builtin function objects) with exact names, docstrings and parameter names.
//
// nanobind's function objects render a signature into __doc__ and cannot take a fixed docstring; a
// host builtin function made from a PyMethodDef carries exactly the text given, and its signature
// stays introspectable through the "name(params)\n--\n\n" prefix of that text.
#pragma once

#include "corvane/nb.h"

#include <cstddef>

namespace corvane {

/// A function's name and its positional-or-keyword parameter names.
struct FunctionSpec {
    const char *name;
    const char *const *parameters;
    std::size_t count;
};

/// Binds vectorcall arguments to `spec`'s parameters (all required) into `out`, with the host's
/// own TypeError texts for a wrong call; returns false with that error set.
bool bind_arguments(const FunctionSpec &spec, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject **out);

/// Sets the host error for a C++ exception caught at the boundary (python_error restored as is).
void set_host_error() noexcept;

/// The METH_FASTCALL | METH_KEYWORDS entry point calling `Impl(module, args)` with the function's
/// module (its __self__) and the bound arguments.
template <const FunctionSpec &Spec, nb::object (*Impl)(nb::handle, const nb::handle *)>
PyObject *host_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    PyObject *bound[8] = {};
    static_assert(sizeof(nb::handle) == sizeof(PyObject *), "nb::handle must wrap one pointer");
    if (!bind_arguments(Spec, args, nargs, kwnames, bound)) return nullptr;
    try {
        return Impl(self, reinterpret_cast<const nb::handle *>(bound)).release().ptr();
    } catch (...) {
        set_host_error();
        return nullptr;
    }
}

/// Adds the builtin function described by `def` (which must outlive the module) to module `m`
/// and returns it; its __module__ is the module's name and __qualname__ equals __name__.
nb::object add_function(nb::module_ &m, PyMethodDef &def);

/// Makes `cause` the error being handled (as inside an `except` block) until the scope ends, so
/// that logging.exception sees it and an error raised meanwhile gets it as its context.
class HandledError {
  public:
    explicit HandledError(nb::handle error);
    ~HandledError();
    HandledError(const HandledError &) = delete;
    HandledError &operator=(const HandledError &) = delete;

  private:
    PyObject *previous_;
};

}  // namespace corvane

/// Declares the PyMethodDef `def_name` of a host function `name` taking the parameters `...`,
/// implemented by `impl(module, args)`. `signature` is the parameter list as written in the host
/// ("(inputs, _parameters)"); `text` is the docstring ("" for none).
#define CORVANE_HOST_FUNCTION(def_name, name, signature, text, impl, ...)                                \
    static constexpr const char *def_name##_params[] = {__VA_ARGS__};                                    \
    static constexpr corvane::FunctionSpec def_name##_spec{                                              \
        name, def_name##_params, sizeof(def_name##_params) / sizeof(def_name##_params[0])};              \
    static PyMethodDef def_name = {                                                                      \
        name,                                                                                            \
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(                                  \
            &corvane::host_entry<def_name##_spec, impl>)),                                               \
        METH_FASTCALL | METH_KEYWORDS, name signature "\n--\n\n" text}
