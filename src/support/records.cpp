// Host classes and host-looking functions built from C++.
#include "corvane/records.h"

#include <structmember.h>

#include <string>
#include <vector>

namespace corvane {

namespace {

// A callable that forwards to another callable and carries the metadata of a host function.
// It binds like a host function (descriptor without __set__), so host introspection sees a method.
struct HostFunction {
    PyObject_HEAD
    PyObject *impl;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *text_signature;
    PyObject *dict;
    vectorcallfunc vectorcall;
    PyObject *stub;  ///< a do-nothing host function of the same signature, made on first misuse
};

PyObject *hf_get_text_signature(PyObject *self, void *);

// A host function with this function's name, qualified name and signature that does nothing: calling
// it binds the arguments as the host does, so a call the signature refuses gets the host's own
// TypeError text. Null (no error set) when there is no usable signature.
PyObject *argument_stub(PyObject *self) {
    auto *f = reinterpret_cast<HostFunction *>(self);
    if (f->stub) return f->stub;
    PyObject *sig = hf_get_text_signature(self, nullptr);
    if (!sig) return nullptr;
    nb::object signature = nb::steal(sig);
    if (!PyUnicode_Check(signature.ptr()) || !f->qualname || !f->name) return nullptr;
    nb::object source = nb::steal(PyUnicode_FromFormat("def stub%U:\n    pass\n", signature.ptr()));
    if (!source.is_valid()) return nullptr;
    const char *text = PyUnicode_AsUTF8(source.ptr());
    if (!text) return nullptr;
    nb::object code = nb::steal(Py_CompileString(text, "<signature>", Py_file_input));
    if (!code.is_valid()) return nullptr;
    nb::dict scope;
    scope["__builtins__"] = nb::module_::import_("builtins");
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), scope.ptr(), scope.ptr()));
    if (!done.is_valid()) return nullptr;
    nb::object stub = scope["stub"];
    if (PyObject_SetAttrString(stub.ptr(), "__name__", f->name) < 0 ||
        PyObject_SetAttrString(stub.ptr(), "__qualname__", f->qualname) < 0)
        return nullptr;
    f->stub = stub.release().ptr();
    return f->stub;
}

// nanobind refuses a call its signature does not bind with a text of its own; the host words such
// refusals ("missing 1 required positional argument: 'value'") as it does for its own functions.
void host_argument_error(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *raised = PyErr_GetRaisedException();
    nb::object original = nb::steal(raised);
    PyObject *stub = nullptr;
    try {
        nb::str text = nb::str(original);
        if (std::string(text.c_str() ? text.c_str() : "").find("(): incompatible function arguments") !=
            std::string::npos)
            stub = argument_stub(self);
    } catch (nb::python_error &) {
    }
    if (stub) {
        PyErr_Clear();
        PyObject *bound = PyObject_Vectorcall(stub, args, nargsf, kwnames);
        if (!bound && PyErr_ExceptionMatches(PyExc_TypeError)) return;  // the host's own refusal
        Py_XDECREF(bound);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(original.release().ptr());
}

PyObject *hf_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *impl = reinterpret_cast<HostFunction *>(self)->impl;
    if (!impl) {  // cleared by the garbage collector
        PyErr_SetString(PyExc_TypeError, "host function has been cleared");
        return nullptr;
    }
    PyObject *result = PyObject_Vectorcall(impl, args, nargsf, kwnames);
    if (!result && PyErr_ExceptionMatches(PyExc_TypeError)) host_argument_error(self, args, nargsf, kwnames);
    return result;
}

int hf_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<HostFunction *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->impl);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->text_signature);
    Py_VISIT(f->dict);
    Py_VISIT(f->stub);
    return 0;
}

int hf_clear(PyObject *self) {
    auto *f = reinterpret_cast<HostFunction *>(self);
    Py_CLEAR(f->impl);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->text_signature);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->stub);
    return 0;
}

void hf_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    hf_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *hf_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *hf_repr(PyObject *self) {
    auto *f = reinterpret_cast<HostFunction *>(self);
    return PyUnicode_FromFormat("<function %S at %p>", f->qualname ? f->qualname : Py_None, self);
}

PyObject *hf_get_doc(PyObject *self, void *) {
    PyObject *doc = reinterpret_cast<HostFunction *>(self)->doc;
    return Py_NewRef(doc ? doc : Py_None);
}

int hf_set_doc(PyObject *self, PyObject *value, void *) {
    auto *f = reinterpret_cast<HostFunction *>(self);
    Py_XSETREF(f->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

// "(a, b=None, *, c=0.0)" from a nanobind function's rendered signature, so the host's signature
// introspection sees the parameter names, kinds and defaults. Empty when the signature is not one
// nanobind rendered.
std::string text_signature_of(nb::handle impl) {
    nb::object sigs = nb::getattr(impl, "__nb_signature__", nb::none());
    if (!PyTuple_Check(sigs.ptr()) || nb::len(sigs) != 1) return {};
    nb::object first = nb::borrow(PyTuple_GET_ITEM(sigs.ptr(), 0));
    std::string sig = nb::cast<std::string>(first[0]);
    nb::object defaults = first[2];
    size_t open = sig.find('(');
    size_t close = sig.rfind(") -> ");
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    std::string body = sig.substr(open + 1, close - open - 1);
    std::vector<std::string> params;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i <= body.size(); ++i) {
        if (i == body.size() || (depth == 0 && body.compare(i, 2, ", ") == 0)) {
            if (i > start) params.push_back(body.substr(start, i - start));
            start = i + 2;
            continue;
        }
        char ch = body[i];
        if (ch == '[' || ch == '(') ++depth;
        if (ch == ']' || ch == ')') --depth;
    }
    std::string out = "(";
    for (size_t i = 0; i < params.size(); ++i) {
        const std::string &p = params[i];
        if (i) out += ", ";
        size_t stop = p.find_first_of(":=");
        std::string name = p.substr(0, stop);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        out += name;
        size_t marker = p.find(" = \\");
        if (marker != std::string::npos) {
            size_t index = std::stoul(p.substr(marker + 4));
            out += "=" + nb::cast<std::string>(nb::repr(defaults[index]));
        }
    }
    return out + ")";
}

PyObject *hf_get_text_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<HostFunction *>(self);
    if (!f->text_signature && f->impl) {
        try {
            std::string text = text_signature_of(f->impl);
            f->text_signature = text.empty() ? Py_NewRef(Py_None) : nb::str(text.c_str()).release().ptr();
        } catch (nb::python_error &e) {
            e.restore();
            return nullptr;
        } catch (const std::exception &) {
            f->text_signature = Py_NewRef(Py_None);
        }
    }
    return Py_NewRef(f->text_signature ? f->text_signature : Py_None);
}

// Like the host's own functions, a host function copies as itself and pickles by its qualified name,
// found again in its module when loaded.
PyObject *hf_reduce(PyObject *self, PyObject *) {
    PyObject *qualname = reinterpret_cast<HostFunction *>(self)->qualname;
    return Py_NewRef(qualname ? qualname : Py_None);
}

PyMethodDef hf_methods[] = {
    {"__reduce__", hf_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef hf_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(HostFunction, name), 0, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(HostFunction, qualname), 0, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(HostFunction, module), 0, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(HostFunction, dict), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(HostFunction, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef hf_getset[] = {
    {"__doc__", hf_get_doc, hf_set_doc, nullptr, nullptr},
    {"__text_signature__", hf_get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot hf_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(hf_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(hf_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(hf_clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(hf_descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(hf_repr)},
    {Py_tp_methods, hf_methods},
    {Py_tp_members, hf_members},
    {Py_tp_getset, hf_getset},
    {0, nullptr},
};

PyType_Spec hf_spec = {
    "corvane.builtin_function",
    sizeof(HostFunction),
    0,
    // Made only from C++: an instance the host made itself would have nothing to call.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    hf_slots,
};

PyTypeObject *host_function_type() {
    // One type per extension module (the support library is linked into each); never freed.
    static PyTypeObject *type = nullptr;
    if (!type) {
        PyObject *t = PyType_FromSpec(&hf_spec);
        if (!t) throw nb::python_error();
        type = reinterpret_cast<PyTypeObject *>(t);
    }
    return type;
}

nb::object text_or_none(const char *text) {
    if (!text) return nb::none();
    return nb::str(text);
}

}  // namespace

nb::object host_function(nb::handle impl, const char *name, const char *qualname, const char *module,
                         const char *doc, const char *text_signature) {
    PyTypeObject *tp = host_function_type();
    auto *f = PyObject_GC_New(HostFunction, tp);
    if (!f) throw nb::python_error();
    f->impl = nb::borrow(impl).release().ptr();
    f->name = nb::str(name).release().ptr();
    f->qualname = nb::str(qualname).release().ptr();
    f->module = nb::str(module).release().ptr();
    f->doc = text_or_none(doc).release().ptr();
    f->text_signature = text_signature ? nb::str(text_signature).release().ptr() : nullptr;
    f->dict = nullptr;
    f->vectorcall = hf_vectorcall;
    f->stub = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return nb::steal(reinterpret_cast<PyObject *>(f));
}

ClassBuilder::ClassBuilder(const char *module, const char *name, const char *doc)
    : module_(module), name_(name), doc_(text_or_none(doc)) {}

ClassBuilder &ClassBuilder::base(nb::handle b) {
    bases_.push_back(nb::borrow(b));
    return *this;
}

ClassBuilder &ClassBuilder::field(const char *name, const char *annotation) {
    annotations_[name] = nb::str(annotation);
    return *this;
}

ClassBuilder &ClassBuilder::field(const char *name, const char *annotation, nb::handle default_value) {
    annotations_[name] = nb::str(annotation);
    namespace_[name] = default_value;
    return *this;
}

ClassBuilder &ClassBuilder::field_factory(const char *name, const char *annotation, nb::handle factory) {
    annotations_[name] = nb::str(annotation);
    nb::object field = nb::module_::import_("dataclasses").attr("field");
    namespace_[name] = field(nb::arg("default_factory") = factory);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, nb::handle value) {
    namespace_[name] = value;
    return *this;
}

nb::object ClassBuilder::wrap_static(nb::handle fn) {
    return nb::borrow(reinterpret_cast<PyObject *>(&PyStaticMethod_Type))(fn);
}

nb::object ClassBuilder::wrap_property(nb::handle fn) {
    return nb::borrow(reinterpret_cast<PyObject *>(&PyProperty_Type))(fn);
}

nb::object ClassBuilder::build() {
    nb::dict ns;
    ns["__module__"] = nb::str(module_.c_str());
    ns["__qualname__"] = nb::str(name_.c_str());
    ns["__doc__"] = doc_;
    if (nb::len(annotations_) > 0) ns["__annotations__"] = annotations_;
    ns.update(namespace_);
    nb::list bases;
    for (auto &b : bases_) bases.append(b);
    // types.new_class resolves generic aliases among the bases and picks the metaclass as a class
    // statement would; the body only copies the prepared namespace.
    nb::object body = nb::cpp_function([ns](nb::handle target) { target.attr("update")(ns); });
    nb::object new_class = nb::module_::import_("types").attr("new_class");
    return new_class(nb::str(name_.c_str()), nb::tuple(bases), nb::none(), body);
}

nb::object ClassBuilder::dataclass(bool frozen) {
    nb::object cls = build();
    nb::object dataclass = nb::module_::import_("dataclasses").attr("dataclass");
    return dataclass(nb::arg("frozen") = frozen)(cls);
}

void order_module_attributes(nb::module_ &m, std::initializer_list<const char *> names) {
    nb::dict d = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
    for (const char *name : names) {
        PyObject *found = PyDict_GetItemString(d.ptr(), name);
        if (!found) continue;
        nb::object value = nb::borrow(found);
        PyDict_DelItemString(d.ptr(), name);
        d[name] = value;
    }
}

}  // namespace corvane
