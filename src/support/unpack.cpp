// Fixed-count unpacking of host values with the host's error texts.
#include "corvane/unpack.h"

#include "corvane/errors.h"

#include <string>

namespace corvane {

std::vector<nb::object> unpack_exactly(nb::handle value, size_t count) {
    nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        nb::object type_name = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))).attr("__name__");
        raise_text(builtin("TypeError"),
                   nb::str(nb::str("cannot unpack non-iterable {} object").attr("format")(type_name)));
    }
    std::vector<nb::object> items;
    items.reserve(count);
    while (true) {
        PyObject *item = PyIter_Next(iterator.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        if (items.size() == count) {
            Py_DECREF(item);
            std::string text = "too many values to unpack (expected " + std::to_string(count);
            PyObject *v = value.ptr();
            if (Py_Version >= 0x030E0000 && (PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyDict_CheckExact(v))) {
                Py_ssize_t size = PyDict_CheckExact(v) ? PyDict_Size(v) : Py_SIZE(v);
                if (size > static_cast<Py_ssize_t>(count)) text += ", got " + std::to_string(size);
            }
            raise_text(builtin("ValueError"), text + ")");
        }
        items.push_back(nb::steal(item));
    }
    if (items.size() < count)
        raise_text(builtin("ValueError"), "not enough values to unpack (expected " + std::to_string(count) +
                                              ", got " + std::to_string(items.size()) + ")");
    return items;
}

}  // namespace corvane
