// Host-like module functions: argument binding with the host's error texts, and function objects
// whose documentation text carries the signature the host's introspection reads.
#include "corvane/host_function.h"

#include "corvane/errors.h"

#include <string>
#include <vector>

namespace corvane::detail {
namespace {

constexpr int max_params = 8;

std::string quoted_list(const std::vector<std::string> &names) {
    // The host's form: 'a', 'a' and 'b', 'a', 'b', and 'c'.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string &text) {
    raise_text(nb::handle(PyExc_TypeError), text);
}

}  // namespace

PyObject *call_host_function(const HostFunctionSpec &spec, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    try {
        const std::string fname = std::string(spec.name) + "()";
        const int positional = spec.count - spec.kwonly;
        nb::handle bound[max_params];
        if (nargs > positional) {
            std::string text = fname + " takes " + std::to_string(positional) + " positional argument" +
                               (positional == 1 ? "" : "s") + " but " + std::to_string(nargs) +
                               (nargs == 1 ? " was" : " were") + " given";
            type_error(text);
        }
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
            if (slot < 0)
                type_error(fname + " got an unexpected keyword argument " + nb::repr(key).c_str());
            if (bound[slot].ptr())
                type_error(fname + " got multiple values for argument '" + spec.params[slot] + "'");
            bound[slot] = args[nargs + k];
        }
        std::vector<std::string> missing;
        for (int p = 0; p < positional; ++p)
            if (!bound[p].ptr()) missing.emplace_back(spec.params[p]);
        if (!missing.empty())
            type_error(fname + " missing " + std::to_string(missing.size()) + " required positional argument" +
                       (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
        for (int p = positional; p < spec.count; ++p)
            if (!bound[p].ptr()) missing.emplace_back(spec.params[p]);
        if (!missing.empty())
            type_error(fname + " missing " + std::to_string(missing.size()) + " required keyword-only argument" +
                       (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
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
    std::string doc = std::string(spec.name) + "(";
    const int positional = spec.count - spec.kwonly;
    for (int p = 0; p < spec.count; ++p) {
        if (p > 0) doc += ", ";
        if (p == positional) doc += "*, ";
        doc += spec.params[p];
    }
    doc += ")\n--\n\n";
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
