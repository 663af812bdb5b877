"""Published workflow ports and workflow boundary nodes."""
import sys

import pytest

from corvane.application.arvelle import (
    DataType,
    NodeInstance,
    NodeRegistry,
    PortDirection,
    ValidationCode,
    WorkflowGraph,
    WorkflowPort,
    WorkflowValidationError,
)

IN, OUT = PortDirection.INPUT, PortDirection.OUTPUT


def test_export_texts_and_alias():
    assert WorkflowGraph.add_input is WorkflowGraph.export_input
    assert WorkflowGraph.add_output is WorkflowGraph.export_output
    assert WorkflowGraph.export_input.__doc__ == (
        "Expose a free node input, including a parameter port, as a workflow input.")
    assert WorkflowGraph.export_output.__doc__ == "Expose a node output as a workflow output."


def test_export_input_builds_a_stripped_record(build, registry, types):
    graph = build({"s": "scale"})
    record = graph.export_input("\u2003 factor \n", "s", "factor", registry, label=" Factor ")
    assert record == WorkflowPort("factor", "s", "factor", IN, types.INTEGER, " Factor ", True)
    assert graph.input("factor") is record and graph.input(" factor ") is None
    assert graph.add_input("x", "s", "x", registry).display_label == "x"
    assert [p.name for p in graph.inputs] == ["factor", "x"]
    with pytest.raises(TypeError):
        graph.export_input("y", "s", "x", registry, "label")


def test_export_output_may_feed_nodes_and_share_names(build, registry, types):
    graph = build({"a": "source", "b": "inc"}, ["a.out>b.x"])
    out = graph.export_output("value", "a", "out", registry)
    again = graph.export_output("copy", "a", "out", registry)
    assert out == WorkflowPort("value", "a", "out", OUT, types.INTEGER)
    assert graph.outputs == (out, again)


@pytest.mark.parametrize("call, error, text", [
    (lambda g, r: g.export_input(" ", "ghost", "x", r), ValueError, "Workflow port names must be non-empty strings"),
    (lambda g, r: g.export_input(3, "s", "x", r), ValueError, "Workflow port names must be non-empty strings"),
    (lambda g, r: g.export_input("n", "ghost", "x", r), KeyError, "\"Unknown workflow node 'ghost'\""),
    (lambda g, r: g.export_input("n", "s", "out", r), WorkflowValidationError, "Node 's' has no input port 'out'"),
    (lambda g, r: g.export_output("n", "s", "x", r), WorkflowValidationError, "Node 's' has no output port 'x'"),
    (lambda g, r: g.export_input("n", "u", "x", r), WorkflowValidationError, "Node 'u' has no input port 'x'"),
    (lambda g, r: g.export_input("n", "i", "x", r), WorkflowValidationError,
     "Exported input 'i'.'x' must not be connected"),
    (lambda g, r: g.export_input(" taken", "s", "x", r), ValueError, "Workflow input 'taken' already exists"),
    (lambda g, r: g.export_output("taken", "s", "out", r), ValueError, "Workflow output 'taken' already exists"),
])
def test_export_failures_leave_the_graph_unchanged(build, registry, call, error, text):
    graph = build({"s": "scale", "u": "unregistered", "a": "source", "i": "inc"}, ["a.out>i.x"])
    graph._inputs["taken"] = WorkflowPort("taken", "s", "factor", IN, None)
    graph._outputs["taken"] = WorkflowPort("taken", "s", "out", OUT, None)
    before = (graph.inputs, graph.outputs, graph.edges)
    with pytest.raises(error) as err:
        call(graph, registry)
    assert str(err.value) == text
    if error is WorkflowValidationError:
        (issue,) = err.value.issues
        expected = (ValidationCode.EXPORTED_INPUT_CONNECTED if "connected" in text
                    else ValidationCode.INVALID_EXPORTED_PORT)
        assert (issue.code, issue.node_id, issue.edge_id) == (expected, text.split("'")[1], None)
    assert (graph.inputs, graph.outputs, graph.edges) == before


def boundary(node_id, kind, name):
    return NodeInstance(node_id, f"workflow-{kind}", {"name": name})


def test_sync_without_boundary_nodes_keeps_ports_and_needs_no_registry(build, registry):
    graph = build({"s": "scale"})
    record = graph.export_input("f", "s", "factor", registry)
    graph.sync_boundary_nodes(NodeRegistry())
    assert graph.inputs == (record,) and graph.outputs == ()


def test_sync_publishes_boundary_ports_after_direct_ones(build, registry, types):
    graph = build({"s": "scale"})
    direct = graph.export_input("f", "s", "factor", registry)
    for node in (boundary("in", "input", " count "), boundary("out", "output", "count")):
        graph.add_node(node)
    graph.export_output("stale", "in", "value", registry)
    graph.sync_boundary_nodes(registry)
    assert graph.inputs == (direct, WorkflowPort("count", "in", "value", IN, types.ANY))
    assert graph.outputs == (WorkflowPort("count", "out", "value", OUT, types.ANY),)
    assert WorkflowGraph.sync_boundary_nodes.__doc__.startswith(
        "Synchronize public ports declared by workflow boundary nodes.")


@pytest.mark.parametrize("nodes, error, text", [
    ([boundary("b", "input", " ")], ValueError, "Workflow boundary names must be non-empty strings"),
    ([boundary("b", "output", 3)], ValueError, "Workflow boundary names must be non-empty strings"),
    ([NodeInstance("b", "workflow-input")], ValueError, "Workflow boundary names must be non-empty strings"),
    ([boundary("b", "input", "x"), boundary("c", "input", " x")], ValueError, "Workflow input 'x' already exists"),
    ([boundary("b", "output", "x"), boundary("c", "output", "x")], ValueError, "Workflow output 'x' already exists"),
    ([boundary("b", "input", "f")], ValueError, "Workflow input 'f' already exists"),
])
def test_failing_sync_changes_nothing(build, registry, nodes, error, text):
    graph = build({"s": "scale"})
    direct = graph.export_input("f", "s", "factor", registry)
    for node in nodes:
        graph.add_node(node)
    with pytest.raises(error) as err:
        graph.sync_boundary_nodes(registry)
    assert str(err.value) == text
    assert graph.inputs == (direct,) and graph.outputs == ()


def test_sync_with_a_registry_without_boundary_definitions(build):
    graph = build({"b": ("workflow-input", {"name": "x"})})
    with pytest.raises(KeyError) as err:
        graph.sync_boundary_nodes(NodeRegistry())
    assert err.value.args == ("Unknown node definition 'workflow-input'",)
    assert graph.inputs == ()


def test_sync_refuses_a_published_port_on_a_missing_node(build, registry, types):
    graph = build({}, inputs=[WorkflowPort("x", "ghost", "x", IN, types.ANY)])
    with pytest.raises(KeyError) as err:
        graph.sync_boundary_nodes(registry)
    assert err.value.args == ("Unknown workflow node 'ghost'",)


@pytest.mark.parametrize("feeds, expected", [
    ([], "any"),
    (["inc"], "integer"),
    (["inc", "float"], "integer"),
    (["float", "inc"], "integer"),
    (["float", "text"], "float"),
    (["text", "float"], "float"),
    (["inc", "text"], "any"),
    (["any", "any"], "any"),
    (["any", "inc"], "integer"),
])
def test_input_type_is_one_type_that_supplies_every_target(build, registry, feeds, expected):
    nodes = {"in": ("workflow-input", {"name": "v"})}
    nodes.update({f"t{i}": d for i, d in enumerate(feeds)})
    graph = build(nodes, [f"in.value>t{i}.x" for i in range(len(feeds))])
    graph.sync_boundary_nodes(registry)
    assert graph.input("v").data_type.id == expected
    assert graph.boundary_port_type(graph.get_node("in"), registry).id == expected


def test_input_type_takes_the_first_of_equal_value_types(build, registry, make_definition, types):
    alias = DataType("count", "Count", int)
    registry.register(make_definition("count", inputs=[("x", alias)]))
    graph = build({"in": ("workflow-input", {"name": "v"}), "a": "count", "b": "inc"}, ["in.value>a.x", "in.value>b.x"])
    assert graph.boundary_port_type(graph.get_node("in"), registry) is alias


def test_input_edges_to_unresolvable_targets_do_not_count(build, registry):
    graph = build({"in": ("workflow-input", {"name": "v"}), "u": "unregistered", "t": "text"},
                  ["in.value>ghost.x", "in.value>u.x", "in.value>t.nope"])
    assert graph.boundary_port_type(graph.get_node("in"), registry).id == "any"


@pytest.mark.parametrize("edges, expected", [
    ([], "any"),
    (["a.out>out.value"], "integer"),
    (["u.out>out.value"], "any"),
    (["a.nope>out.value"], "any"),
    (["f.out>out.value", "a.out>out.value"], "float"),
])
def test_output_type_follows_the_first_feeding_edge(build, registry, edges, expected):
    graph = build({"out": ("workflow-output", {"name": "r"}), "a": "source", "f": "float-source", "u": "unregistered"},
                  edges)
    assert graph.boundary_port_type(graph.get_node("out"), registry).id == expected


def test_boundary_port_type_of_other_nodes(build, registry, make_definition, types):
    registry.register(make_definition("has-value", inputs=[("value", types.ANY)]))
    graph = build({"s": "scale", "h": "has-value"})
    with pytest.raises(ValueError) as err:
        graph.boundary_port_type(graph.get_node("s"), registry)
    assert str(err.value) == "Workflow boundary node 's' has no value input"
    with pytest.raises(ValueError) as err:
        graph.boundary_port_type(graph.get_node("h"), registry)
    assert str(err.value) == "Node 'h' is not a workflow boundary node"


def test_common_source_type(types, monkeypatch):
    common = WorkflowGraph._common_source_type
    assert common([], types.ANY) is types.ANY
    assert common([types.FLOAT, types.INTEGER], types.ANY) is types.INTEGER
    assert common(target_types=[types.ANY], fallback=types.STRING) is types.STRING
    assert common.__doc__ == "Return one specific type that can safely supply every target type."
    monkeypatch.setitem(sys.modules, "corvane.application.saffrel", None)
    assert common([], types.ANY) is types.ANY
    with pytest.raises(ImportError):
        common([types.INTEGER], types.ANY)


def test_boundary_record_builder(build, registry, types):
    graph = build({"in": ("workflow-input", {"name": "v"}), "t": "inc"}, ["in.value>t.x"])
    record = graph._boundary_workflow_port("v", graph.get_node("in"), IN, registry)
    assert record == WorkflowPort("v", "in", "value", IN, types.INTEGER, None, False)
