"""Graph validation."""
import sys

import pytest

from corvane.application.arvelle import (
    DataType,
    NodeInstance,
    PortDirection,
    ValidationCode,
    ValidationIssue,
    WorkflowEdge,
    WorkflowGraph,
    WorkflowPort,
    WorkflowValidationError,
)


def codes(issues):
    return [i.code.value for i in issues]


def test_empty_and_valid_graphs(build, registry):
    assert WorkflowGraph().validate(registry) == ()
    assert WorkflowGraph().validate(registry, require_complete=False) == ()
    graph = build({"a": "source", "b": "inc", "f": "float", "t": "text"}, ["a.out>b.x", "b.out>f.x", "f.out>t.x"])
    assert graph.validate(registry) == ()


def test_every_kind_of_issue_in_order(build, registry, types):
    graph = build(
        {"u": "unregistered", "a": "source", "b": "inc", "t": "text", "c": "inc", "d": "inc", "e": "inc", "m": "add"},
        ["a.out>b.x", "a.out>b.x", "ghost.out>u.x", "a.out>t.x", "a.nope>m.nope", "c.out>d.x", "d.out>c.x",
         "a.out>e.x"],
        inputs=[WorkflowPort("p", "e", "x", PortDirection.INPUT, types.INTEGER)])
    issues = graph.validate(registry, require_complete=False)
    assert issues == (
        ValidationIssue(ValidationCode.UNKNOWN_DEFINITION, "Node 'u' uses unknown definition 'unregistered'", "u"),
        ValidationIssue(ValidationCode.DUPLICATE_EDGE, "Duplicate connection a(out)->b(x)", None, "a(out)->b(x)"),
        ValidationIssue(ValidationCode.UNKNOWN_NODE,
                        "Connection ghost(out)->u(x) references unknown node 'ghost'", None, "ghost(out)->u(x)"),
        ValidationIssue(ValidationCode.TYPE_MISMATCH,
                        "Cannot connect 'integer' output to 'string' input (a(out)->t(x))", None, "a(out)->t(x)"),
        ValidationIssue(ValidationCode.UNKNOWN_SOURCE_PORT, "Node 'a' has no output port 'nope'", None,
                        "a(nope)->m(nope)"),
        ValidationIssue(ValidationCode.UNKNOWN_TARGET_PORT, "Node 'm' has no input port 'nope'", None,
                        "a(nope)->m(nope)"),
        ValidationIssue(ValidationCode.EXPORTED_INPUT_CONNECTED, "Exported input 'e'.'x' must not be connected", "e",
                        "a(out)->e(x)"),
        ValidationIssue(ValidationCode.CYCLE, "Workflow contains a directed cycle"),
    )
    assert graph.validate(registry) == issues + (
        ValidationIssue(ValidationCode.MISSING_REQUIRED_INPUT, "Required input 'm'.'a' is not connected", "m"),)


def test_missing_required_inputs_need_completeness(build, registry, types):
    graph = build({"m": "add", "s": "scale"}, inputs=[WorkflowPort("p", "s", "x", PortDirection.INPUT, types.INTEGER)])
    assert graph.validate(registry, require_complete=0) == ()
    assert graph.validate(registry, require_complete="yes") == (
        ValidationIssue(ValidationCode.MISSING_REQUIRED_INPUT, "Required input 'm'.'a' is not connected", "m"),
        ValidationIssue(ValidationCode.MISSING_REQUIRED_INPUT, "Required input 's'.'x' is not connected", "s"),
    )
    with pytest.raises(TypeError):
        graph.validate(registry, False)


def test_duplicate_into_a_published_input_reports_both(build, registry, types):
    graph = build({"a": "source", "b": "inc"}, ["a.out>b.x", "a.out>b.x"],
                  inputs=[WorkflowPort("p", "b", "x", PortDirection.INPUT, types.INTEGER)])
    assert codes(graph.validate(registry)) == ["duplicate_edge", "exported_input_connected", "exported_input_connected"]


def test_second_edge_into_an_input_is_still_checked(build, registry):
    graph = build({"a": "source", "t": "text", "f": "float-source"}, ["f.out>t.x", "a.out>t.x"])
    assert codes(graph.validate(registry)) == ["input_already_connected", "type_mismatch"]
    assert graph.validate(registry)[0].message == "Input 't'.'x' already has a connection"


def test_unknown_nodes_still_occupy_their_target(build, registry):
    graph = build({}, ["p.o>q.i", "q.o>s.i", "r.o>s.i"])
    messages = [i.message for i in graph.validate(registry)]
    assert messages == ["Connection p(o)->q(i) references unknown node 'p'",
                        "Connection q(o)->s(i) references unknown node 'q'",
                        "Input 's'.'i' already has a connection",
                        "Connection r(o)->s(i) references unknown node 'r'"]
    graph = build({"a": "source"}, ["a.out>ghost.x"])
    assert graph.validate(registry)[0].message == "Connection a(out)->ghost(x) references unknown node 'ghost'"


@pytest.mark.parametrize("source, target, mismatch", [
    ("source", "float", False), ("float-source", "text", False), ("source", "text", True),
    ("float-source", "inc", True), ("source", "any", False), ("float-source", "float", False),
])
def test_type_checks_follow_conversions(build, registry, source, target, mismatch):
    graph = build({"a": source, "b": target}, ["a.out>b.x"])
    assert codes(graph.validate(registry)) == (["type_mismatch"] if mismatch else [])


def test_compatible_types_never_mismatch_whatever_their_ids(build, registry, make_definition):
    registry.register(make_definition("name", inputs=[("x", DataType("filename", "File", str))]))
    graph = build({"t": "text", "n": "name"}, ["t.out>n.x"])
    assert graph.validate(registry, require_complete=False) == ()


def test_catalogue_is_imported_only_for_incompatible_ports(build, registry, monkeypatch):
    monkeypatch.setitem(sys.modules, "corvane.application.saffrel", None)
    graph = build({"a": "source", "b": "inc"}, ["a.out>b.x"])
    assert graph.validate(registry) == ()
    graph = build({"a": "source", "f": "float"}, ["a.out>f.x"])
    with pytest.raises(ImportError):
        graph.validate(registry)


def test_ports_are_resolved_for_the_instance(build, registry, make_definition, types):
    def resolver(instance):
        count = instance.parameters.get("inputs", 0)
        return tuple(make_definition("t", inputs=[(f"in{i}", types.INTEGER) for i in range(count)]).ports)

    registry.register(make_definition("dynamic", instance_port_resolver=resolver))
    graph = build({"a": "source", "d": ("dynamic", {"inputs": 2})}, ["a.out>d.in1"])
    assert graph.validate(registry) == (
        ValidationIssue(ValidationCode.MISSING_REQUIRED_INPUT, "Required input 'd'.'in0' is not connected", "d"),)
    graph.get_node("d").parameters["inputs"] = 1
    assert codes(graph.validate(registry, require_complete=False)) == ["unknown_target_port"]


def test_validate_edges_reports_the_new_edge(build, registry, edge):
    graph = build({"a": "source", "b": "inc", "c": "source"}, ["a.out>b.x"])
    issues = graph._validate_edges(list(graph.edges) + [edge("a.out>b.x")], registry)
    assert issues == (ValidationIssue(ValidationCode.DUPLICATE_EDGE, "Duplicate connection a(out)->b(x)", None,
                                      "a(out)->b(x)"),)
    issues = graph._validate_edges([*graph.edges, edge("c.out>b.x")], registry)
    assert [(i.code.value, i.edge_id) for i in issues] == [("input_already_connected", "c(out)->b(x)")]


def test_large_chain_and_fan_out_validate(registry):
    count = 100_000
    nodes = [NodeInstance("n0", "source")] + [NodeInstance(f"n{i}", "inc") for i in range(1, count)]
    chain = WorkflowGraph(nodes, [WorkflowEdge(f"n{i}", "out", f"n{i + 1}", "x") for i in range(count - 1)])
    assert chain.validate(registry) == ()
    fan = WorkflowGraph(nodes, [WorkflowEdge("n0", "out", f"n{i}", "x") for i in range(1, count)])
    assert fan.validate(registry) == ()


def test_replaced_edge_checks_are_asked(build, registry, edge, monkeypatch):
    """validate and add_edge ask the graph's own _validate_edges and _has_cycle."""
    seen = []
    issue = ValidationIssue(ValidationCode.DUPLICATE_EDGE, "own edge issue")

    def validate_edges(self, edges, registry):
        seen.append(list(edges))
        return (issue,)

    graph = build({"a": "source", "b": "inc"}, ["a.out>b.x"])
    monkeypatch.setattr(WorkflowGraph, "_validate_edges", validate_edges)
    monkeypatch.setattr(WorkflowGraph, "_has_cycle", lambda self, edges: True)
    assert [i.message for i in graph.validate(registry)] == ["own edge issue", "Workflow contains a directed cycle"]
    with pytest.raises(WorkflowValidationError, match="^own edge issue$"):
        graph.add_edge(edge("a.out>b.y"), registry)
    assert seen == [[edge("a.out>b.x")], [edge("a.out>b.x"), edge("a.out>b.y")]]
    monkeypatch.setattr(WorkflowGraph, "_validate_edges", lambda self, edges, registry: ())
    with pytest.raises(WorkflowValidationError, match=r"^Connection a\(out\)->b\(y\) would create a directed cycle$"):
        graph.add_edge(edge("a.out>b.y"), registry)
