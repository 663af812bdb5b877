// The standard data types of node ports and parameters, and the parameter editor kinds.
#include "corvane/nb.h"
#include "corvane/imports.h"
#include "corvane/module.h"
#include "corvane/records.h"

namespace corvane::quintar {
namespace {

nb::object builtin_type(PyTypeObject *type) { return nb::borrow(reinterpret_cast<PyObject *>(type)); }

/// `list[element]`, the host's generic alias.
nb::object list_of(PyTypeObject *element) {
    PyObject *alias = PyObject_GetItem(reinterpret_cast<PyObject *>(&PyList_Type),
                                       reinterpret_cast<PyObject *>(element));
    if (!alias) throw nb::python_error();
    return nb::steal(alias);
}

}  // namespace
}  // namespace corvane::quintar

CORVANE_MODULE(quintar, m) {
    using namespace corvane;
    using quintar::builtin_type;
    using quintar::list_of;

    // Load-time imports, in this order; each name stays in the module namespace.
    m.attr("Transform") = import_from("Vespane.LinAlg.Transform", "Transform");
    m.attr("ElementFilter") = import_from("Vespane.MeshContainers.Filters.FilterObjects", "ElementFilter");
    m.attr("FilterOperatorBase") =
        import_from("Vespane.MeshContainers.Filters.FilterOperators", "FilterOperatorBase");
    m.attr("Image") = import_from("PIL.Image", "Image");
    m.attr("DataType") = import_from("corvane.application.arvelle", "DataType");
    m.attr("MeshDocument") = import_from("corvane.domain.lomberd", "MeshDocument");

    nb::object DataType = m.attr("DataType");
    auto define = [&](const char *constant, const char *id, const char *label, nb::handle type) {
        m.attr(constant) = DataType(nb::str(id), nb::str(label), type);
    };
    define("ANY", "any", "Any", builtin_type(&PyBaseObject_Type));
    define("STRING", "string", "Text", builtin_type(&PyUnicode_Type));
    define("STR_SELECT", "str", "select str", builtin_type(&PyUnicode_Type));
    define("BOOLEAN", "boolean", "Boolean", builtin_type(&PyBool_Type));
    define("INTEGER", "integer", "Integer", builtin_type(&PyLong_Type));
    define("FLOAT", "float", "Float", builtin_type(&PyFloat_Type));
    define("LIST_STR", "list[str]", "List Text", list_of(&PyUnicode_Type));
    define("LIST_INT", "list[int]", "List Ints", list_of(&PyLong_Type));
    define("LIST_FLOAT", "list[float]", "List Floats", list_of(&PyFloat_Type));
    define("FILE", "filename", "Path", builtin_type(&PyUnicode_Type));
    define("LOMBERD", "mesh-document", "Mesh document", m.attr("MeshDocument"));
    define("TABLE_DOCUMENT", "table-document", "Table", builtin_type(&PyDict_Type));
    define("IMAGE", "image", "Image", m.attr("Image"));
    define("VESPANE_ELEMENT_FILTER", "filter-like", "Selector",
           nb::make_tuple(m.attr("ElementFilter"), m.attr("FilterOperatorBase")));
    define("VEC3D", "VEC3D", "3D Vector", list_of(&PyFloat_Type));
    define("VEC2D", "VEC2D", "2D Vector", list_of(&PyFloat_Type));
    define("VEC3DI", "VEC3D", "3D Vector", list_of(&PyLong_Type));
    define("VEC2DI", "VEC2D", "2D Vector", list_of(&PyLong_Type));
    define("MULTI_SELECT", "list[bool]", "List bool", list_of(&PyBool_Type));
    define("SELECT_SERVER_FILENAME", "ServerFile", "Text", builtin_type(&PyUnicode_Type));
    define("TRANSFORM_T", "Transform", "Transfrom", m.attr("Transform"));

    // ParameterKind: a plain class whose members are the very catalogue constants.
    ClassBuilder kind("corvane.adapters.quintar", "ParameterKind",
                      "UI-neutral editor semantics for a persisted node parameter.");
    const std::pair<const char *, const char *> members[] = {
        {"TEXT", "STRING"},
        {"STR_SELECT", "STR_SELECT"},
        {"BOOLEAN", "BOOLEAN"},
        {"INTEGER", "INTEGER"},
        {"FLOAT", "FLOAT"},
        {"LIST_STR", "LIST_STR"},
        {"LIST_INT", "LIST_INT"},
        {"LIST_FLOAT", "LIST_FLOAT"},
        {"FILE", "FILE"},
        {"VEC3D", "VEC3D"},
        {"VEC2D", "VEC2D"},
        {"MULTI_SELECT", "MULTI_SELECT"},
        {"SELECT_SERVER_FILENAME", "SELECT_SERVER_FILENAME"},
    };
    for (const auto &[member, constant] : members) kind.attr(member, m.attr(constant));
    m.attr("ParameterKind") = kind.build();
}
