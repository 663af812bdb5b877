// Host-like module functions: argument binding with the host's error texts, and function objects
// whose documentation text carries the signature the host's introspection reads.
#include "corvane/host_function.h"

#include "corvane/errors.h"

#include <string>

namespace corvane::detail {
namespace {

constexpr int max_params = 8;

[[noreturn]] void type_error(const std::string &text) {
    raise_text(nb::handle(PyExc_TypeError), text);
}

/// "(a, b, *, c)": the parameter list as the host writes it.
std::string parameter_list(const HostFunctionSpec &spec) {
    std::string out = "(";
    const int positional = spec.count - spec.kwonly;
    for (int p = 0; p < spec.count; ++p) {
        if (p > 0) out += ", ";
        if (p == positional) out += "*, ";
        out += spec.params[p];
    }
    return out + ")";
}

// A call this signature does not bind is refused exactly as the host refuses it for its own
// functions (which fault it names first, how it quotes names, the hints it adds): a do-nothing host
// function of the same name and parameters is called with the same arguments.
[[noreturn]] void refuse_like_the_host(const HostFunctionSpec &spec, PyObject *const *args, Py_ssize_t nargs,
                                       PyObject *kwnames) {
    std::string source = "def stub" + parameter_list(spec) + ":\n    pass\n";
    nb::object code = nb::steal(Py_CompileString(source.c_str(), "<signature>", Py_file_input));
    if (!code.is_valid()) throw nb::python_error();
    nb::dict scope;
    scope["__builtins__"] = nb::module_::import_("builtins");
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), scope.ptr(), scope.ptr()));
    if (!done.is_valid()) throw nb::python_error();
    nb::object stub = scope["stub"];
    nb::str name(spec.name);
    stub.attr("__name__") = name;
    stub.attr("__qualname__") = name;
    nb::object bound = nb::steal(PyObject_Vectorcall(stub.ptr(), args, static_cast<size_t>(nargs), kwnames));
    if (!bound.is_valid()) throw nb::python_error();
    type_error(std::string(spec.name) + "() was called with arguments it cannot bind");
}

}  // namespace

PyObject *call_host_function(const HostFunctionSpec &spec, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    try {
        const int positional = spec.count - spec.kwonly;
        nb::handle bound[max_params];
        if (nargs > positional) refuse_like_the_host(spec, args, nargs, kwnames);
        for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            int slot = -1;
            for (int p = 0; p < spec.count; ++p) {
                if (PyUnicode_CompareWithASCIIString(key, spec.params[p]) == 0) {
                    slot = p;
                    break;
                }
            }
            if (slot < 0 || bound[slot].ptr()) refuse_like_the_host(spec, args, nargs, kwnames);
            bound[slot] = args[nargs + k];
        }
        for (int p = 0; p < spec.count; ++p)
            if (!bound[p].ptr()) refuse_like_the_host(spec, args, nargs, kwnames);
        nb::object result = spec.body(bound);
        if (!result.ptr()) return Py_NewRef(Py_None);
        return result.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

nb::object new_host_function(nb::handle module, const HostFunctionSpec &spec, void *trampoline) {
    // The host reads a builtin's signature from the head of its documentation text
    // ("name(a, b)\n--\n\n"), and shows only what follows as __doc__.
    std::string doc = spec.name + parameter_list(spec) + "\n--\n\n";
    if (spec.doc) doc += spec.doc;
    // Function objects of a module live as long as the process; so do their method records.
    auto *def = new PyMethodDef{spec.name, reinterpret_cast<PyCFunction>(trampoline),
                                METH_FASTCALL | METH_KEYWORDS, nullptr};
    def->ml_doc = (new std::string(doc))->c_str();
    nb::object name = module.attr("__name__");
    PyObject *fn = PyCFunction_NewEx(def, module.ptr(), name.ptr());
    if (!fn) throw nb::python_error();
    return nb::steal(fn);
}

}  // namespace corvane::detail
