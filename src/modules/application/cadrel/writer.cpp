// The workflow document writer: a graph becomes a new JSON-compatible mapping in the fixed key order.
#include "cadrel.h"

#include "corvane/replace_file.h"

#include <unordered_set>

namespace corvane::cadrel {

namespace {

nb::dict port_record(nb::handle port) {
    nb::dict record;
    dict_set(record, CADREL_KEY(name), port.attr(CADREL_KEY(name)));
    dict_set(record, CADREL_KEY(node_id), port.attr(CADREL_KEY(node_id)));
    dict_set(record, CADREL_KEY(node_port), port.attr(CADREL_KEY(node_port)));
    return record;
}

nb::list port_records(nb::handle ports) {
    nb::list out;
    for (nb::handle port : ports) out.append(port_record(port));
    return out;
}

/// What the host's JSON writer accepts in its default mode, checked natively: mappings with text,
/// number, truth-value or null keys, lists, tuples, text, numbers (not-a-number included), truth
/// values and null, without a container inside itself. `foreign_keys` notes keys that are not text;
/// `ask_host` notes integers too large to judge here (the host limits the digits it converts).
/// `accepted` holds nested documents that passed their own check: they are not walked again.
class Encodable {
public:
    bool foreign_keys = false;
    bool ask_host = false;

    explicit Encodable(const std::unordered_set<PyObject *> &accepted) : accepted_(accepted) {}

    bool check(nb::handle value) {
        PyObject *o = value.ptr();
        if (accepted_.count(o)) return true;
        if (PyLong_Check(o)) note_integer(o);
        if (o == Py_None || PyBool_Check(o) || PyUnicode_Check(o) || PyLong_Check(o) || PyFloat_Check(o))
            return true;
        bool is_dict = PyDict_Check(o);
        if (!is_dict && !PyList_Check(o) && !PyTuple_Check(o)) return false;
        if (!open_.insert(o).second) return false;
        RecursionGuard guard(" while encoding a JSON object");
        bool ok = true;
        if (is_dict) {
            for_each_item(value, [&](nb::handle key, nb::handle item) {
                ok = check_key(key.ptr()) && check(item);
                return ok;
            });
        } else if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            // Read anew and held at each step: checking an item may run host code that changes the list.
            for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(o); ++i)
                ok = check(nb::borrow(PySequence_Fast_GET_ITEM(o, i)));
        } else {
            for (nb::handle item : value) {
                ok = check(item);
                if (!ok) break;
            }
        }
        open_.erase(o);
        return ok;
    }

private:
    const std::unordered_set<PyObject *> &accepted_;
    std::unordered_set<PyObject *> open_;

    void note_integer(PyObject *o) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) ask_host = true;
    }

    bool check_key(PyObject *key) {
        if (PyUnicode_Check(key)) return true;
        foreign_keys = true;
        if (PyLong_Check(key)) note_integer(key);
        return key == Py_None || PyBool_Check(key) || PyLong_Check(key) || PyFloat_Check(key);
    }
};

/// Refuses a document the host's JSON writer cannot encode, with the writer's own error as the text
/// and cause. The native check finds whether there is a problem; only then (or for integers beyond
/// 64 bits, which the host may refuse to write out) is the host asked.
bool check_representable(nb::handle document, const std::unordered_set<PyObject *> &accepted) {
    Encodable encodable(accepted);
    bool native_ok = encodable.check(document);
    if (native_ok && !encodable.ask_host) return encodable.foreign_keys;
    ask_json_writer(document);
    // Accepted by the host although the native check stopped early: keys were not all seen.
    return native_ok ? encodable.foreign_keys : true;
}

/// The document of one graph. Every nested document is checked when it is complete and its
/// foreign-key note added to `foreign_keys`; the enclosing check then skips it, so each value is
/// walked once however deep it sits.
nb::dict document_within(nb::handle workflow, nb::handle ancestors, bool &foreign_keys) {
    nb::object identity = nb::steal(PyLong_FromVoidPtr(workflow.ptr()));
    if (!identity.is_valid()) throw nb::python_error();
    int inside = PySequence_Contains(ancestors.ptr(), identity.ptr());
    if (inside < 0) throw nb::python_error();
    if (inside) fail(nb::str("Workflow contains a recursive nested workflow"));
    nb::object guard = nb::steal(PySet_New(ancestors.ptr()));
    if (!guard.is_valid()) throw nb::python_error();
    if (PySet_Add(guard.ptr(), identity.ptr()) < 0) throw nb::python_error();
    if (PySet_GET_SIZE(guard.ptr()) - 1 > max_nesting_depth) fail_too_deep();
    RecursionGuard recursion(" while writing nested workflows");

    nb::object root = resolved_path(testdata_root());

    nb::dict document;
    dict_set(document, CADREL_KEY(format), module_global("WORKFLOW_FORMAT"));
    dict_set(document, CADREL_KEY(version), module_global("WORKFLOW_FORMAT_VERSION"));

    std::unordered_set<PyObject *> nested_documents;
    bool nested_foreign = false;
    nb::list nodes;
    for (nb::handle node : workflow.attr(CADREL_KEY(nodes))) {
        nb::dict record;
        dict_set(record, CADREL_KEY(id), node.attr(CADREL_KEY(id)));
        dict_set(record, CADREL_KEY(definition_id), node.attr(CADREL_KEY(definition_id)));
        nb::dict parameters;
        for_each_item(node.attr(CADREL_KEY(parameters)), [&](nb::handle name, nb::handle value) {
            dict_set(parameters, name, serialize_testdata_value(value, root));
        });
        dict_set(record, CADREL_KEY(parameters), parameters);
        nb::dict position;
        dict_set(position, CADREL_KEY(x), node.attr(CADREL_KEY(x)));
        dict_set(position, CADREL_KEY(y), node.attr(CADREL_KEY(y)));
        dict_set(record, CADREL_KEY(position), position);
        nb::object sub = node.attr(CADREL_KEY(subworkflow));
        if (!sub.is_none()) {
            nb::dict nested = document_within(sub, guard, nested_foreign);
            dict_set(record, CADREL_KEY(subworkflow), nested);
            nested_documents.insert(nested.ptr());
        }
        nodes.append(record);
    }
    dict_set(document, CADREL_KEY(nodes), nodes);
    dict_set(document, CADREL_KEY(inputs), port_records(workflow.attr(CADREL_KEY(inputs))));
    dict_set(document, CADREL_KEY(outputs), port_records(workflow.attr(CADREL_KEY(outputs))));

    nb::list edges;
    for (nb::handle edge : workflow.attr(CADREL_KEY(edges))) {
        nb::dict record;
        dict_set(record, CADREL_KEY(source_node), edge.attr(CADREL_KEY(source_node)));
        dict_set(record, CADREL_KEY(source_port), edge.attr(CADREL_KEY(source_port)));
        dict_set(record, CADREL_KEY(target_node), edge.attr(CADREL_KEY(target_node)));
        dict_set(record, CADREL_KEY(target_port), edge.attr(CADREL_KEY(target_port)));
        edges.append(record);
    }
    dict_set(document, CADREL_KEY(edges), edges);

    // The nested documents are held by `nodes`, so their addresses stay theirs while checking.
    foreign_keys = check_representable(document, nested_documents) || nested_foreign || foreign_keys;
    return document;
}

}  // namespace

nb::dict workflow_to_dict_within(nb::handle workflow, nb::handle ancestors, bool *foreign_keys) {
    bool foreign = false;
    nb::dict document = document_within(workflow, ancestors, foreign);
    if (foreign_keys) *foreign_keys = foreign;
    return document;
}

nb::dict workflow_to_dict(nb::handle workflow, bool *foreign_keys) {
    nb::object ancestors = nb::steal(PySet_New(nullptr));
    if (!ancestors.is_valid()) throw nb::python_error();
    return workflow_to_dict_within(workflow, ancestors, foreign_keys);
}

}  // namespace corvane::cadrel
