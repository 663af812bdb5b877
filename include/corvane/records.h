// Host classes built from C++: records made with the host's dataclass facility, plain classes, and
// C++ callables that look and bind like the host's own functions (exact __doc__, __name__,
// __qualname__, __module__): either a nanobind function with host metadata, or a raw body whose
// arguments are bound by parameter name without conversion. Both refuse a call their signature does
// not bind with the host's own text.
#pragma once

#include "corvane/nb.h"

#include <vector>

namespace corvane {

/// A named argument that takes any host object, None included (nanobind refuses None by default).
inline auto arg(const char *name) { return nb::arg(name).none(); }

/// Body of a host function bound structurally (no conversion): its arguments in declaration order,
/// never null.
using HostFunctionBody = nb::object (*)(nb::handle *args);
/// The same, also given the module the function belongs to (the function holds a reference to it,
/// so the body may use it however long the function outlives the module's entry in sys.modules).
using HostModuleFunctionBody = nb::object (*)(nb::handle module, nb::handle *args);

/// One parameter of a raw body: keyword-only parameters come after every other; an optional one left
/// out reaches an arguments body as an invalid object.
struct HostParam {
    const char *name;
    bool keyword_only = false;
    bool has_default = false;
};
/// A raw body given the module the function belongs to and every bound argument in declaration order.
using HostArgumentsBody = nb::object (*)(nb::handle module, const std::vector<nb::object> &args);

/// Static description of a host function with a raw body. `params` holds the positional-or-keyword
/// names followed by `kwonly` keyword-only names; every parameter is required.
/// Exactly one of `body` and `module_body` is set.
struct HostFunctionSpec {
    const char *name;
    const char *doc;  ///< exact documentation text, or nullptr for none
    const char *const *params;
    int count;
    int kwonly;
    HostFunctionBody body;
    HostModuleFunctionBody module_body = nullptr;
};

/// A host callable forwarding every call to `impl`, carrying its own `__name__`, `__qualname__`,
/// `__module__`, `__doc__` (None when `doc` is null) and, when given, `__text_signature__`.
/// Stored on a class it binds like a host function: the instance arrives as the first argument.
/// The attributes stay writable, as on host functions. Takes part in the host's GC.
nb::object host_function(nb::handle impl, const char *name, const char *qualname, const char *module,
                         const char *doc = nullptr, const char *text_signature = nullptr);

/// The host function of `spec`, belonging to `module` (its `__module__` is the module's name, its
/// `__qualname__` its name, its `__text_signature__` the parameter list). Arguments are bound by
/// position or by name without conversion; a call the parameters do not bind is refused with the
/// host's own TypeError text. Otherwise the same object as above.
nb::object host_function(const HostFunctionSpec &spec, nb::handle module);

/// The host function `name` of `module` running `body`, with optional parameters. `__text_signature__`
/// is None when a parameter is optional (the body alone knows what stands in for it).
nb::object host_function(nb::handle module, const char *name, const char *doc, std::vector<HostParam> params,
                         HostArgumentsBody body);

/// `host_function(spec, module)` bound as the module attribute named after the function.
nb::object def_host_function(nb::module_ &module, const HostFunctionSpec &spec);

/// Builds one host class from C++: its fields (dataclass annotations stored as text), methods,
/// static methods, read-only properties and plain attributes, in the order they are added.
///
///     ClassBuilder b("corvane.application.arvelle", "WorkflowEdge", "A directed connection ...");
///     b.field("source_node", "str");
///     b.def_property("id", [](nb::handle self) { ... }, nb::arg("self"));
///     nb::object cls = b.dataclass(/*frozen=*/true);
class __attribute__((visibility("hidden"))) ClassBuilder {
public:
    ClassBuilder(const char *module, const char *name, const char *doc = nullptr);

    /// Adds a base (a class, or a generic alias such as `Generic[T]`, resolved as the host does).
    ClassBuilder &base(nb::handle b);
    /// A required field.
    ClassBuilder &field(const char *name, const char *annotation);
    /// A field with a default value.
    ClassBuilder &field(const char *name, const char *annotation, nb::handle default_value);
    /// A field whose default comes from calling `factory` (the host's `field(default_factory=...)`).
    ClassBuilder &field_factory(const char *name, const char *annotation, nb::handle factory);

    /// A method whose first argument is the instance; `extra` are nanobind annotations (nb::arg ...).
    template <typename Func, typename... Extra>
    ClassBuilder &def(const char *name, Func &&f, const char *doc, const Extra &...extra) {
        nb::object impl = nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
        return attr(name, host_function(impl, name, qualname(name).c_str(), module_.c_str(), doc));
    }
    /// A static method.
    template <typename Func, typename... Extra>
    ClassBuilder &def_static(const char *name, Func &&f, const char *doc, const Extra &...extra) {
        nb::object impl = nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
        return attr(name, wrap_static(host_function(impl, name, qualname(name).c_str(), module_.c_str(), doc)));
    }
    /// A read-only property computed from the instance.
    template <typename Func, typename... Extra>
    ClassBuilder &def_property(const char *name, Func &&f, const char *doc, const Extra &...extra) {
        nb::object impl = nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
        return attr(name, wrap_property(host_function(impl, name, qualname(name).c_str(), module_.c_str(), doc)));
    }
    /// Any class attribute, stored as given.
    ClassBuilder &attr(const char *name, nb::handle value);

    /// The plain host class.
    nb::object build();
    /// The class passed through the host's `dataclasses.dataclass(frozen=frozen)`.
    nb::object dataclass(bool frozen);

    std::string qualname(const char *member) const { return name_ + "." + member; }
    const std::string &module() const { return module_; }

private:
    static nb::object wrap_static(nb::handle fn);
    static nb::object wrap_property(nb::handle fn);

    std::string module_, name_;
    nb::object doc_;
    std::vector<nb::object> bases_;
    nb::dict annotations_;
    nb::dict namespace_;
};

/// Host-visible function for a module: `impl` wrapped with exact metadata, stored as `m.<name>`.
template <typename Func, typename... Extra>
nb::object def_function(nb::module_ &m, const char *name, Func &&f, const char *doc, const Extra &...extra) {
    nb::object impl = nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
    nb::object fn = host_function(impl, name, name, nb::cast<std::string>(m.attr("__name__")).c_str(), doc);
    m.attr(name) = fn;
    return fn;
}

/// Moves the named module attributes, in the given order, behind every other attribute, so the
/// module's namespace lists them in that order of declaration. Names not present are passed over.
void order_module_attributes(nb::module_ &m, std::initializer_list<const char *> names);

}  // namespace corvane
