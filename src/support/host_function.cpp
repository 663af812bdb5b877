// Plain host functions: argument binding with the host's texts and the error boundary.
#include "corvane/host_function.h"

#include <cstring>
#include <string>
#include <vector>

namespace corvane {

namespace {

bool fail(const std::string &text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return false;
}

std::string quoted_list(const std::vector<std::string> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

}  // namespace

bool bind_arguments(const FunctionSpec &spec, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject **out) {
    const std::string name = spec.name;
    const auto count = static_cast<Py_ssize_t>(spec.count);
    if (nargs > count) {
        return fail(name + "() takes " + std::to_string(count) + " positional argument" + (count == 1 ? "" : "s") +
                    " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        const char *text = PyUnicode_AsUTF8(key);
        if (!text) return false;
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < count; ++i)
            if (std::strcmp(spec.parameters[i], text) == 0) slot = i;
        if (slot < 0) return fail(name + "() got an unexpected keyword argument '" + text + "'");
        if (out[slot]) return fail(name + "() got multiple values for argument '" + text + "'");
        out[slot] = args[nargs + k];
    }
    std::vector<std::string> missing;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!out[i]) missing.emplace_back(spec.parameters[i]);
    if (!missing.empty()) {
        return fail(name + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                    (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    }
    return true;
}

void set_host_error() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        // nanobind's own C++-side errors (casts, next(), ...): keep their text and their host class.
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
    }
}

nb::object add_function(nb::module_ &m, PyMethodDef &def) {
    nb::object module_name = m.attr("__name__");
    PyObject *fn = PyCFunction_NewEx(&def, m.ptr(), module_name.ptr());
    if (!fn) throw nb::python_error();
    nb::object function = nb::steal(fn);
    m.attr(def.ml_name) = function;
    return function;
}

HandledError::HandledError(nb::handle error) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(error.ptr());
}

HandledError::~HandledError() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

}  // namespace corvane
