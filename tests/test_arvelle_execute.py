"""Running a graph through its published ports, and the conversion an edge needs."""
import inspect
import sys

import pytest

from corvane.application.arvelle import (
    NodeExecutionError,
    ValidationCode,
    WorkflowEdge,
    WorkflowExecutor,
    WorkflowGraph,
    WorkflowValidationError,
)
from corvane.application.saffrel import FLOAT_TO_TEXT, INTEGER_TO_FLOAT


@pytest.fixture
def doubler(build, registry):
    """Published inputs a (scale.x) and b (scale.factor); published outputs, in order, y then x."""
    graph = build({"s": "scale", "a": "source", "i": "inc"}, ["a.out>i.x"])
    graph.export_input("a", "s", "x", registry)
    graph.export_input("b", "s", "factor", registry)
    graph.export_output("y", "s", "out", registry)
    graph.export_output("x", "i", "out", registry)
    return graph


def test_texts():
    assert WorkflowGraph.execute.__doc__ == "Execute this workflow with exported inputs and return exported outputs."
    assert WorkflowGraph.executor.__doc__ == "Return a node-compatible callable for this workflow."
    assert WorkflowGraph.edge_conversion.__doc__ == (
        "Return the registered conversion used by a valid edge, if it needs one.")


def test_execute_maps_published_ports(doubler, registry):
    result = doubler.execute({"b": 4, "a": 5}, registry)
    assert type(result) is dict and list(result.items()) == [("y", 20), ("x", 2)]
    assert doubler.get_node("s").parameters == {"factor": 4}


def test_graph_without_inputs_runs_on_an_empty_mapping(build, registry):
    graph = build({"a": "source"})
    graph.export_output("v", "a", "out", registry)
    assert graph.execute({}, registry) == {"v": 1}
    with pytest.raises(WorkflowValidationError) as err:
        graph.execute({"x": 1}, registry)
    (issue,) = err.value.issues
    assert (issue.code, issue.message, issue.node_id, issue.edge_id) == (
        ValidationCode.INVALID_EXPORTED_PORT, "Unknown workflow inputs: ['x']", None, None)


@pytest.mark.parametrize("given, code, message", [
    ({"a": "wrong", "b": 1, "z": 0, "y": 0}, ValidationCode.INVALID_EXPORTED_PORT, "Unknown workflow inputs: ['y', 'z']"),
    ({}, ValidationCode.MISSING_REQUIRED_INPUT, "Workflow input 'a' is not provided"),
    ({"a": 1}, ValidationCode.MISSING_REQUIRED_INPUT, "Workflow input 'b' is not provided"),
    ({"a": "3", "b": 2}, ValidationCode.TYPE_MISMATCH, "Workflow input 'a' expected Integer, got str"),
    ({"a": 3.0, "b": 2}, ValidationCode.TYPE_MISMATCH, "Workflow input 'a' expected Integer, got float"),
])
def test_execute_checks_given_values(doubler, registry, given, code, message):
    with pytest.raises(WorkflowValidationError) as err:
        doubler.execute(given, registry)
    assert [(i.code, i.message) for i in err.value.issues] == [(code, message)]
    assert doubler.get_node("s").parameters == {}


def test_run_failures_reach_the_caller(build, registry):
    graph = build({"s": "scale", "t": "text"}, ["s.out>t.x"])
    with pytest.raises(WorkflowValidationError):
        graph.execute({}, registry)
    graph = build({"m": "add"})
    graph.export_output("v", "m", "out", registry)
    with pytest.raises(NodeExecutionError) as err:
        graph.execute({}, registry)
    assert err.value.partial_result.execution_order == ()


def test_boundary_input_reaches_a_float_port_as_a_float(build, registry):
    graph = build({"in": ("workflow-input", {"name": "n"}), "b": "inc", "f": "float",
                   "out": ("workflow-output", {"name": "r"})}, ["in.value>b.x", "in.value>f.x", "f.out>out.value"])
    graph.sync_boundary_nodes(registry)
    assert graph.input("n").data_type.id == "integer" and graph.output("r").data_type.id == "float"
    result = graph.execute({"n": 3}, registry)
    assert result == {"r": 3.0} and type(result["r"]) is float


def test_boundary_input_reaches_a_text_port_as_its_text_form(build, registry):
    graph = build({"in": ("workflow-input", {"name": "n"}), "t": "text", "f": "float",
                   "out": ("workflow-output", {"name": "r"})}, ["in.value>t.x", "in.value>f.x", "t.out>out.value"])
    graph.sync_boundary_nodes(registry)
    assert graph.input("n").data_type.id == "float"
    assert graph.execute({"n": 2.5}, registry) == {"r": "2.5"}


def test_value_injected_into_a_workflow_input_of_another_type_travels_unconverted(build, registry):
    graph = build({"in": ("workflow-input", {"name": "n"}), "b": "inc", "f": "float"},
                  ["in.value>b.x", "in.value>f.x"])
    graph.sync_boundary_nodes(registry)
    assert graph.input("n").data_type.id == "integer"
    result = WorkflowExecutor(registry).run(graph, node_ids={"in", "f"}, initial_inputs={"in": {"value": 2.5}})
    assert result.node_outputs["f"] == {"out": 2.5}


def test_executor_callable(doubler, registry):
    call = doubler.executor(registry)
    assert call is not doubler.executor(registry)
    assert list(inspect.signature(call).parameters) == ["inputs", "_parameters"]
    assert call({"a": 1, "b": 2}) == call(inputs={"a": 1, "b": 2}, _parameters={"ignored": True}) == {"y": 2, "x": 2}
    doubler._edges.clear()
    doubler.export_input("c", "i", "x", registry)
    with pytest.raises(WorkflowValidationError) as err:
        call({"a": 1, "b": 2})
    assert str(err.value) == "Workflow input 'c' is not provided"


def test_executor_callable_looks_execute_up_at_each_call(doubler, registry, monkeypatch):
    call = doubler.executor(registry)
    monkeypatch.setattr(doubler, "execute", lambda inputs, registry: ("patched", inputs))
    assert call({"q": 1}) == ("patched", {"q": 1})


@pytest.mark.parametrize("source, target, conversion", [
    ("source", "float", INTEGER_TO_FLOAT),
    ("float-source", "text", FLOAT_TO_TEXT),
    ("source", "text", None),
    ("float-source", "inc", None),
    ("source", "inc", None),
    ("float-source", "float", None),
])
def test_edge_conversion(build, registry, edge, source, target, conversion):
    graph = build({"a": source, "b": target})
    assert graph.edge_conversion(edge("a.out>b.x"), registry) is conversion


@pytest.mark.parametrize("text", ["ghost.out>b.x", "a.out>ghost.x", "a.nope>b.x", "a.out>b.nope", "u.out>b.x"])
def test_edge_conversion_of_unresolvable_edges(build, registry, edge, text, monkeypatch):
    graph = build({"a": "source", "b": "float", "u": "unregistered"})
    assert graph.edge_conversion(edge=edge(text), registry=registry) is None
    monkeypatch.setitem(sys.modules, "corvane.application.saffrel", None)
    with pytest.raises(ImportError):
        graph.edge_conversion(edge(text), registry)


def test_edge_conversion_sees_a_replaced_catalogue(build, registry, edge, monkeypatch):
    import corvane.application.saffrel as saffrel

    monkeypatch.setattr(saffrel, "resolve_port_conversion", lambda source, target: (source.id, target.id))
    graph = build({"a": "source", "b": "text"})
    assert graph.edge_conversion(edge("a.out>b.x"), registry) == ("integer", "string")
    monkeypatch.delattr(saffrel, "resolve_port_conversion")
    with pytest.raises(ImportError):
        graph.edge_conversion(WorkflowEdge("a", "out", "b", "x"), registry)


def test_edge_conversion_resolves_both_ports(build, registry, make_definition, types):
    """The target's ports are resolved even when the source port is missing; a resolver's error passes through."""
    def resolver(parameters):
        raise RuntimeError("resolver failed")

    registry.register(make_definition("resolved", inputs=[("x", types.INTEGER)], port_resolver=resolver))
    graph = build({"a": "source", "b": "resolved"})
    with pytest.raises(RuntimeError, match="^resolver failed$"):
        graph.edge_conversion(WorkflowEdge("a", "missing", "b", "x"), registry)
