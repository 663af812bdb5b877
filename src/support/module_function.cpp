// Binding host call arguments to declared parameters with the host's own error texts.
#include "corvane/module_function.h"

#include "corvane/errors.h"

#include <string>

namespace corvane::detail {

namespace {

std::string quoted_list(const std::vector<std::string> &names) {
    // The host's wording: 'a', 'a' and 'b', 'a', 'b' and 'c'.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string &text) { raise_text(builtin("TypeError"), text); }

std::vector<nb::object> bind(ModuleFunctionSpec *spec, PyObject *args, PyObject *kwargs) {
    const auto &params = spec->params;
    std::vector<nb::object> bound(params.size());
    size_t positional = 0;
    for (const auto &p : params)
        if (!p.keyword_only) ++positional;
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    std::string fname = std::string(spec->name) + "()";
    if (static_cast<size_t>(given) > positional) {
        std::string text = fname + " takes " + std::to_string(positional) + " positional argument" +
                           (positional == 1 ? "" : "s") + " but " + std::to_string(given) +
                           (given == 1 ? " was" : " were") + " given";
        type_error(text);
    }
    for (Py_ssize_t i = 0; i < given; ++i) bound[i] = nb::borrow(PyTuple_GET_ITEM(args, i));
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            std::string k = nb::str(nb::handle(key)).c_str();
            size_t idx = params.size();
            for (size_t j = 0; j < params.size(); ++j)
                if (k == params[j].name) idx = j;
            if (idx == params.size()) type_error(fname + " got an unexpected keyword argument '" + k + "'");
            if (bound[idx].is_valid()) type_error(fname + " got multiple values for argument '" + k + "'");
            bound[idx] = nb::borrow(value);
        }
    }
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t j = 0; j < params.size(); ++j) {
        if (bound[j].is_valid() || params[j].has_default) continue;
        (params[j].keyword_only ? missing_kw : missing_pos).push_back(params[j].name);
    }
    if (!missing_pos.empty())
        type_error(fname + " missing " + std::to_string(missing_pos.size()) + " required positional argument" +
                   (missing_pos.size() == 1 ? "" : "s") + ": " + quoted_list(missing_pos));
    if (!missing_kw.empty())
        type_error(fname + " missing " + std::to_string(missing_kw.size()) + " required keyword-only argument" +
                   (missing_kw.size() == 1 ? "" : "s") + ": " + quoted_list(missing_kw));
    return bound;
}

}  // namespace

PyObject *call_module_body(ModuleFunctionSpec *spec, ModuleBody body, PyObject *module, PyObject *args,
                         PyObject *kwargs) noexcept {
    try {
        std::vector<nb::object> bound = bind(spec, args, kwargs);
        nb::object result = body(nb::handle(module), bound);
        if (!result.is_valid()) return Py_NewRef(Py_None);
        return result.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

nb::object make_module_function(nb::module_ &m, ModuleFunctionSpec *spec, PyCFunctionWithKeywords entry,
                              const char *doc) {
    spec->def.ml_name = spec->name;
    spec->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
    spec->def.ml_flags = METH_VARARGS | METH_KEYWORDS;
    spec->def.ml_doc = doc;
    nb::object module_name = m.attr("__name__");
    PyObject *fn = PyCFunction_NewEx(&spec->def, m.ptr(), module_name.ptr());
    if (!fn) throw nb::python_error();
    nb::object result = nb::steal(fn);
    m.attr(spec->name) = result;
    return result;
}

}  // namespace corvane::detail
