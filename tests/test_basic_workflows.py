"""Small workflows of the basic nodes built and run through the core, published through boundary nodes."""

import importlib

import numpy as np
import pytest

from corvane.adapters import quintar
from corvane.application.arvelle import (
    NodeExecutionError,
    NodeRegistry,
    WorkflowEdge,
    WorkflowExecutor,
    WorkflowGraph,
    WorkflowValidationError,
)

MODULES = ("orvick", "gorvid", "controls", "istrel", "sinks", "documentation")


@pytest.fixture
def registry():
    registry = NodeRegistry()
    for name in MODULES:
        for definition in importlib.import_module(f"corvane.adapters.{name}").AVAILABLE_NODES:
            registry.register(definition)
    return registry


@pytest.fixture
def build(registry):
    """Builds a graph from (node id, definition id, parameters) triples and "a.port->b.port" edges."""

    def build(nodes, edges=()):
        graph = WorkflowGraph()
        for node_id, definition_id, parameters in nodes:
            graph.add_node(registry.create_instance(definition_id, node_id, parameters=parameters))
        for edge in edges:
            source, target = edge.split("->")
            graph.add_edge(WorkflowEdge(*source.split("."), *target.split(".")), registry)
        return graph

    return build


def run(graph, registry):
    return WorkflowExecutor(registry).run(graph)


def test_workflow_publishes_through_boundary_nodes_and_passes_values_by_identity(build, registry):
    graph = build(
        [("in", "workflow-input", {"name": "  data "}), ("fn", "user-function", None),
         ("out", "workflow-output", {"name": "result"}), ("note", "title-doc", None)],
        ["in.value->fn.input1", "fn.output1->out.value"],
    )
    graph.sync_boundary_nodes(registry)
    assert [(p.name, p.node_id, p.node_port, p.direction.value) for p in graph.inputs] == [
        ("data", "in", "value", "input")]
    assert [(p.name, p.node_id, p.node_port, p.direction.value) for p in graph.outputs] == [
        ("result", "out", "value", "output")]
    assert graph.inputs[0].data_type is quintar.ANY and graph.outputs[0].data_type is quintar.ANY
    payload = {"nested": [1, 2]}
    outputs = graph.execute({"data": payload}, registry)
    assert outputs == {"result": payload} and outputs["result"] is payload


@pytest.mark.parametrize(("targets", "expected"), [
    (["a.value", "b.value"], "INTEGER"),  # integer and float ports: integers convert to floats
    (["a.value", "s.value"], "ANY"),  # integer and text ports: neither converts to the other
    ([], "ANY"),
])
def test_published_input_type_follows_its_connections(build, registry, targets, expected):
    graph = build(
        [("in", "workflow-input", None), ("a", "set-int", None), ("b", "set-float", None), ("s", "set-string", None)],
        [f"in.value->{target}" for target in targets],
    )
    graph.sync_boundary_nodes(registry)
    assert graph.inputs[0].data_type is getattr(quintar, expected)


def test_workflow_input_feeding_a_source_parameter(build, registry):
    graph = build(
        [("in", "workflow-input", {"name": "n"}), ("f", "set-float", None), ("out", "workflow-output", None)],
        ["in.value->f.value", "f.value->out.value"],
    )
    graph.sync_boundary_nodes(registry)
    assert graph.outputs[0].data_type is quintar.FLOAT
    assert graph.execute({"n": 4.0}, registry) == {"output": 4.0}
    assert graph.require_node("f").parameters["value"] == 4.0


@pytest.mark.parametrize(("nodes", "message"), [
    ([("a", "workflow-input", None), ("b", "workflow-input", None)], "Workflow input 'input' already exists"),
    ([("a", "workflow-output", {"name": " out "}), ("b", "workflow-output", {"name": "out"})],
     "Workflow output 'out' already exists"),
    ([("a", "workflow-input", {"name": "   "})], "Workflow boundary names must be non-empty strings"),
    ([("a", "workflow-output", {"name": 5})], "Workflow boundary names must be non-empty strings"),
])
def test_core_refuses_bad_boundary_names(build, registry, nodes, message):
    graph = build(nodes)
    with pytest.raises(ValueError) as caught:
        graph.sync_boundary_nodes(registry)
    assert str(caught.value) == message
    assert graph.inputs == () and graph.outputs == ()


def test_unconnected_workflow_output_fails_when_run(build, registry):
    graph = build([("out", "workflow-output", None), ("v", "set-int", {"value": 3})])
    graph.sync_boundary_nodes(registry)
    assert graph.outputs[0].data_type is quintar.ANY
    with pytest.raises(NodeExecutionError) as caught:
        run(graph, registry)
    assert str(caught.value) == "Node 'out' ('workflow-output') failed: required inputs are not connected: value"
    assert dict(caught.value.partial_result.node_outputs["v"]) == {"value": 3}


def test_exported_ports_of_ordinary_nodes(build, registry):
    graph = build([("s", "set-string", None), ("show", "show-value", None)], ["s.value->show.value"])
    graph.export_input("text", "s", "value", registry)
    graph.export_output("echo", "s", "value", registry)
    assert graph.execute({"text": "hi"}, registry) == {"echo": "hi"}


def test_sources_sliders_and_sinks_run_end_to_end(build, registry):
    graph = build(
        [("ints", "set-list[int]", {"value": "[1, 2, 3,]"}), ("show", "show-value", None),
         ("path", "set-string", {"value": "/data/mesh.vtu"}), ("file", "select-file", None),
         ("hi", "set-float", {"value": 5}), ("slider", "float-slider", {"value": 2}),
         ("vec", "set-vec3d", {"x": 1}), ("note", "paragraph-doc", None)],
        ["ints.value->show.value", "path.value->file.path", "hi.value->slider.max"],
    )
    result = run(graph, registry)
    outputs = {node: dict(values) for node, values in result.node_outputs.items()}
    assert outputs == {
        "ints": {"value": [1, 2, 3]}, "show": {}, "path": {"value": "/data/mesh.vtu"},
        "file": {"path": "/data/mesh.vtu"}, "hi": {"value": 5.0}, "slider": {"value": 2.0},
        "vec": {"value": [1.0, 0.0, 0.0]}, "note": {},
    }
    assert result.node_inputs["show"]["value"] is result.node_outputs["ints"]["value"]
    assert graph.require_node("file").parameters["path"] == "/data/mesh.vtu"
    assert set(result.execution_order) == set(outputs)


def test_node_failures_carry_the_fixed_messages_and_skip_downstream(build, registry):
    graph = build(
        [("bad", "set-int", {"value": True}), ("show", "show-value", None), ("ok", "set-list[float]", {"value": [1]}),
         ("hi", "set-float", {"value": 0.1}), ("slider", "float-slider", None)],
        ["bad.value->show.value", "hi.value->slider.max"],
    )
    with pytest.raises(NodeExecutionError) as caught:
        run(graph, registry)
    error = caught.value
    assert str(error) == "Node 'bad' ('set-int') failed: The configured integer value must be an integer"
    assert (error.node_id, error.definition_id) == ("bad", "set-int")
    assert error.__cause__ is None
    partial = error.partial_result
    assert set(partial.node_outputs) == {"ok", "hi"}
    assert graph.require_node("bad").parameters == {"value": True}
    # The slider failed too (value above its fed maximum), but only the first failure is reported.
    assert "slider" not in partial.node_outputs


def test_user_code_fault_is_the_nodes_failure(build, registry):
    code = "def Execute(input1, input2, input3):\n    raise RuntimeError('boom ' + str(input1))\n"
    graph = build(
        [("src", "set-int", {"value": 1}), ("fn", "user-function", {"code": code}), ("show", "show-value", None),
         ("other", "set-string", {"value": "x"})],
        ["src.value->fn.input1", "fn.output1->show.value"],
    )
    with pytest.raises(NodeExecutionError) as caught:
        run(graph, registry)
    assert str(caught.value) == "Node 'fn' ('user-function') failed: boom 1"
    assert set(caught.value.partial_result.node_outputs) == {"src", "other"}


@pytest.mark.parametrize("edge", [
    "v.value->note.title",
    "v.value->mesh.color_field",
    "v.value->image.input",
    "v.value->out.name",
])
def test_core_refuses_edges_the_basic_nodes_do_not_offer(build, registry, edge):
    graph = build([("v", "set-int", None), ("note", "title-doc", None), ("mesh", "mesh-sink", None),
                   ("image", "local-view", None), ("out", "workflow-output", None)])
    with pytest.raises(WorkflowValidationError):
        graph.add_edge(WorkflowEdge(*edge.replace("->", ".").split(".")), registry)
    assert graph.edges == ()


def test_new_instances_hold_the_definition_defaults(registry):
    expected = {
        "mesh-sink": {"color_field": "", "show_representation": True, "show_axis_grid": False},
        "local-view": {}, "show-value": {}, "title-doc": {"title": "Title"},
        "paragraph-doc": {"text": "Write documentation here."}, "float-slider": {"min": 0.0, "max": 1.0, "value": 0.5},
        "int-slider": {"min": 0, "max": 100, "value": 50}, "workflow-input": {"name": "input"},
    }
    for definition_id, parameters in expected.items():
        assert registry.create_instance(definition_id, "n").parameters == parameters
    first = registry.create_instance("set-list[int]", "a")
    second = registry.create_instance("set-list[int]", "b")
    first.parameters["value"].append(1)
    assert second.parameters["value"] == [] and registry.require("set-list[int]").parameters[0].default == []


@pytest.mark.parametrize(("nodes", "edges", "message"), [
    ([("hi", "set-float", {"value": 0.25}), ("slider", "float-slider", None)], ["hi.value->slider.max"],
     "Node 'slider' ('float-slider') failed: The slider value must be between its minimum and maximum"),
    ([("ints", "set-list[int]", {"value": "[1, 2"})], [],
     "Node 'ints' ('set-list[int]') failed: Unable to convert '[1, 2' to a list"),
    ([("file", "select-file", None)], [], "Node 'file' ('select-file') failed: Path can't be empty"),
    ([("fn", "user-function", {"code": "def Execute(a, b, c):\n    return (a, b, c)\n"})], [],
     "Node 'fn' ('user-function') failed: Execute must have the signature Execute(input1, input2, input3)"),
    ([("fn", "user-function", {"code": "def Execute(input1, input2, input3):\n    return [1, 2, 3]\n"})], [],
     "Node 'fn' ('user-function') failed: Execute must return a tuple containing exactly 3 outputs"),
])
def test_single_node_failures_in_a_run(build, registry, nodes, edges, message):
    graph = build(nodes, edges)
    stored = {node.id: dict(node.parameters) for node in graph.nodes}
    with pytest.raises(NodeExecutionError) as caught:
        run(graph, registry)
    assert str(caught.value) == message
    fed = {edge.target_node for edge in graph.edges}
    assert {node.id: node.parameters for node in graph.nodes if node.id not in fed} == {
        node_id: parameters for node_id, parameters in stored.items() if node_id not in fed}


def test_sinks_resolve_their_inputs_without_outputs(build, registry):
    from corvane.domain.lomberd import MeshDocument
    from Vespane.MeshContainers.Mesh import Mesh

    mesh = Mesh()
    mesh.SetNodes(np.zeros((2, 3)))
    document = MeshDocument(mesh=mesh)
    graph = build([("view", "mesh-sink", None), ("show", "show-value", None)])
    result = WorkflowExecutor(registry).run(
        graph, initial_inputs={"view": {"mesh": document}, "show": {"value": None}})
    assert {node: dict(values) for node, values in result.node_outputs.items()} == {"view": {}, "show": {}}
    assert result.node_inputs["view"]["mesh"] is document
    assert result.node_inputs["show"]["value"] is None


def test_boundary_ports_come_only_from_the_boundary_names(build, registry):
    graph = build([("in", "workflow-input", {"name": "x"}), ("v", "set-int", None), ("s", "set-int", None)],
                  ["in.value->v.value"])
    graph.export_output("direct", "in", "value", registry)
    graph.export_output("kept", "v", "value", registry)
    graph.sync_boundary_nodes(registry)
    assert [p.name for p in graph.outputs] == ["kept"]
    assert [(p.name, p.data_type) for p in graph.inputs] == [("x", quintar.INTEGER)]
    # The value of a published workflow input comes only from outside.
    with pytest.raises(WorkflowValidationError):
        graph.add_edge(WorkflowEdge("s", "value", "in", "value"), registry)
    assert graph.execute({"x": 3}, registry) == {"kept": 3}
