// The workflow document writer: a graph becomes a new JSON-compatible mapping in the fixed key order.
#include "cadrel.h"

namespace corvane::cadrel {

namespace {

nb::dict port_record(nb::handle port) {
    nb::dict record;
    record["name"] = port.attr("name");
    record["node_id"] = port.attr("node_id");
    record["node_port"] = port.attr("node_port");
    return record;
}

nb::list port_records(nb::handle ports) {
    nb::list out;
    for (nb::handle port : ports) out.append(port_record(port));
    return out;
}

/// Encodes the document once with the host's JSON writer and drops the text: whatever the host
/// cannot encode is refused here rather than when a file is written.
void check_representable(nb::handle document) {
    try {
        nb::borrow(host().json).attr("dumps")(document);
    } catch (nb::python_error &err) {
        if (err.matches(PyExc_TypeError) || err.matches(PyExc_ValueError)) {
            nb::object cause = nb::borrow(err.value());
            fail_from(cat({lit("Workflow contains parameters that cannot be represented as JSON: "),
                           text_of(cause)}),
                      cause);
        }
        throw;
    }
}

}  // namespace

nb::dict workflow_to_dict_within(nb::handle workflow, nb::handle ancestors) {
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

    nb::object root = testdata_root().attr("resolve")();

    nb::dict document;
    document["format"] = global("WORKFLOW_FORMAT");
    document["version"] = global("WORKFLOW_FORMAT_VERSION");

    nb::list nodes;
    for (nb::handle node : workflow.attr("nodes")) {
        nb::dict record;
        record["id"] = node.attr("id");
        record["definition_id"] = node.attr("definition_id");
        nb::dict parameters;
        for (nb::handle pair : mapping_items(node.attr("parameters"))) {
            nb::object stored = serialize_testdata_value(nb::handle(PyTuple_GET_ITEM(pair.ptr(), 1)), root);
            if (PyDict_SetItem(parameters.ptr(), PyTuple_GET_ITEM(pair.ptr(), 0), stored.ptr()) < 0)
                throw nb::python_error();
        }
        record["parameters"] = parameters;
        nb::dict position;
        position["x"] = node.attr("x");
        position["y"] = node.attr("y");
        record["position"] = position;
        nb::object sub = node.attr("subworkflow");
        if (!sub.is_none()) record["subworkflow"] = workflow_to_dict_within(sub, guard);
        nodes.append(record);
    }
    document["nodes"] = nodes;
    document["inputs"] = port_records(workflow.attr("inputs"));
    document["outputs"] = port_records(workflow.attr("outputs"));

    nb::list edges;
    for (nb::handle edge : workflow.attr("edges")) {
        nb::dict record;
        record["source_node"] = edge.attr("source_node");
        record["source_port"] = edge.attr("source_port");
        record["target_node"] = edge.attr("target_node");
        record["target_port"] = edge.attr("target_port");
        edges.append(record);
    }
    document["edges"] = edges;

    check_representable(document);
    return document;
}

nb::dict workflow_to_dict(nb::handle workflow) {
    nb::object ancestors = nb::steal(PySet_New(nullptr));
    if (!ancestors.is_valid()) throw nb::python_error();
    return workflow_to_dict_within(workflow, ancestors);
}

}  // namespace corvane::cadrel
