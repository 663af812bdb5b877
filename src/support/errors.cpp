// Raising host exceptions with their causes.
#include "corvane/errors.h"

#include "corvane/text.h"

namespace corvane {

void raise_instance(nb::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

void raise_text(nb::handle cls, const nb::str &text) {
    nb::object exc = cls(text);
    raise_instance(exc);
}

void raise_text(nb::handle cls, const std::string &text) {
    raise_text(cls, host_text(text));
}

void raise_from(nb::handle exc, nb::handle cause) {
    PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
    raise_instance(exc);
}

void raise_from_none(nb::handle exc) {
    PyException_SetCause(exc.ptr(), nullptr);
    reinterpret_cast<PyBaseExceptionObject *>(exc.ptr())->suppress_context = 1;
    raise_instance(exc);
}

nb::object error_value(const nb::python_error &err) {
    return nb::borrow(err.value());
}

bool error_matches(const nb::python_error &err, nb::handle cls) {
    return PyErr_GivenExceptionMatches(err.value().ptr(), cls.ptr()) != 0;
}

nb::object builtin(const char *name) {
    return nb::module_::import_("builtins").attr(name);
}

}  // namespace corvane
