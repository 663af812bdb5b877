"""Shared fixtures of the core's tests: data types, small node definitions, the two workflow boundary
definitions and a graph builder."""
from types import SimpleNamespace

import pytest

from corvane.application.arvelle import NodeDefinition, NodeRegistry, ParameterDefinition, PortDefinition, WorkflowGraph
from graph_helpers import ANY, FLOAT, IN, INTEGER, LIST_INT, OUT, STRING, definition, node_instance, parse_edge


def _pass_value(inputs, parameters):
    return {"value": inputs["value"]}


def boundary_definition(definition_id, icon, label, description, name_label, name_default, placeholder):
    """A workflow boundary definition: input and output "value" of the universal type, parameter "name"."""
    return NodeDefinition(
        id=definition_id,
        icon=icon,
        label=label,
        description=description,
        ports=(PortDefinition("value", IN, ANY, "Value"), PortDefinition("value", OUT, ANY, "Value")),
        parameters=(ParameterDefinition("name", STRING, name_label, name_default, placeholder=placeholder, port=False),),
        executor=_pass_value,
        color="orange",
    )


WORKFLOW_INPUT = boundary_definition(
    "workflow-input", "mdi-import", "Workflow Input", "Defines a named public input for the workflow.",
    "Input name", "input", "Public workflow input name")
WORKFLOW_OUTPUT = boundary_definition(
    "workflow-output", "mdi-export", "Workflow Output", "Defines a named public output for the workflow.",
    "Output name", "output", "Public workflow output name")


def _source(default):
    return lambda inputs, parameters: {"out": parameters.get("value", default)}


DEFINITIONS = (
    WORKFLOW_INPUT,
    WORKFLOW_OUTPUT,
    definition("source", outputs=[("out", INTEGER)], executor=_source(1),
               parameters=[ParameterDefinition("value", INTEGER, "Value", 1, port=False)]),
    definition("float-source", outputs=[("out", FLOAT)], executor=_source(1.5),
               parameters=[ParameterDefinition("value", FLOAT, "Value", 1.5, port=False)]),
    definition("inc", inputs=[("x", INTEGER)], outputs=[("out", INTEGER)],
               executor=lambda inputs, parameters: {"out": inputs["x"] + 1}),
    definition("float", inputs=[("x", FLOAT)], outputs=[("out", FLOAT)],
               executor=lambda inputs, parameters: {"out": inputs["x"]}),
    definition("text", inputs=[("x", STRING)], outputs=[("out", STRING)],
               executor=lambda inputs, parameters: {"out": inputs["x"]}),
    definition("any", inputs=[("x", ANY)], outputs=[("out", ANY)],
               executor=lambda inputs, parameters: {"out": inputs["x"]}),
    definition("add", inputs=[("a", INTEGER), ("b", INTEGER, False)], outputs=[("out", INTEGER)],
               executor=lambda inputs, parameters: {"out": inputs["a"] + inputs.get("b", 0)}),
    definition("scale", inputs=[("x", INTEGER)], outputs=[("out", INTEGER)],
               executor=lambda inputs, parameters: {"out": inputs["x"] * parameters["factor"]},
               parameters=[ParameterDefinition("factor", INTEGER, "Factor", 2)]),
)


@pytest.fixture
def types():
    return SimpleNamespace(ANY=ANY, STRING=STRING, INTEGER=INTEGER, FLOAT=FLOAT, LIST_INT=LIST_INT)


@pytest.fixture
def make_definition():
    return definition


def _boundary_definitions(source):
    if source == "stand-in":
        return WORKFLOW_INPUT, WORKFLOW_OUTPUT
    from corvane.adapters import orvick
    return orvick.WORKFLOW_INPUT, orvick.WORKFLOW_OUTPUT


@pytest.fixture(params=["stand-in", "orvick"])
def registry(request):
    """A registry of the boundary definitions and small test nodes:
    source/float-source (output "out", parameter "value"), inc (int x -> out), float (float x -> out),
    text (str x -> out), any (x -> out), add (int a, optional int b -> out) and scale (int x, parameter
    port "factor" -> out). The boundary definitions are the tests' own stand-ins, or the basic nodes' own."""
    reg = NodeRegistry()
    for d in _boundary_definitions(request.param) + DEFINITIONS[2:]:
        reg.register(d)
    return reg


@pytest.fixture
def edge():
    return parse_edge


@pytest.fixture
def build():
    """build({"a": "source", "b": ("scale", {"factor": 3})}, ["a.out>b.x"]) -> WorkflowGraph (edges unchecked)."""
    def make(nodes, edges=(), inputs=(), outputs=()):
        return WorkflowGraph([node_instance(k, v) for k, v in nodes.items()], [parse_edge(e) for e in edges],
                             inputs, outputs)
    return make
