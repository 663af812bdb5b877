// Host classes built from C++: records made with the host's dataclass facility, plain classes, and
// C++ callables that look and bind like the host's own functions (exact __doc__, __name__,
// __qualname__, __module__).
#pragma once

#include "corvane/nb.h"

#include <vector>

namespace corvane {

/// A named argument that takes any host object, None included (nanobind refuses None by default).
inline auto arg(const char *name) { return nb::arg(name).none(); }

/// A host callable forwarding every call to `impl`, carrying its own `__name__`, `__qualname__`,
/// `__module__`, `__doc__` (None when `doc` is null) and, when given, `__text_signature__`.
/// Stored on a class it binds like a host function: the instance arrives as the first argument.
/// The attributes stay writable, as on host functions. Takes part in the host's GC.
nb::object host_function(nb::handle impl, const char *name, const char *qualname, const char *module,
                         const char *doc = nullptr, const char *text_signature = nullptr);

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
