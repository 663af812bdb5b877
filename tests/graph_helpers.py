"""Building blocks of the graph tests, shared by conftest.py and the test modules that need them at
import time: port directions, small data types, node definitions, node instances and edges."""
from corvane.application.arvelle import DataType, NodeDefinition, NodeInstance, PortDefinition, PortDirection, WorkflowEdge

IN, OUT = PortDirection.INPUT, PortDirection.OUTPUT

ANY = DataType("any", "Any", object)
STRING = DataType("string", "Text", str)
INTEGER = DataType("integer", "Integer", int)
FLOAT = DataType("float", "Float", float)
LIST_INT = DataType("list[int]", "Integer List", list[int])


def definition(definition_id, inputs=(), outputs=(), executor=None, parameters=(), **kwargs):
    """A node definition from (name, type) pairs; an input given as (name, type, False) is optional."""
    ports = [PortDefinition(p[0], IN, p[1], required=p[2] if len(p) > 2 else True) for p in inputs]
    ports += [PortDefinition(name, OUT, data_type) for name, data_type in outputs]
    return NodeDefinition(definition_id, "mdi-test", definition_id.title(), tuple(ports),
                          executor or (lambda inputs, parameters: None), parameters=tuple(parameters), **kwargs)


def parse_edge(text):
    """ "a.out>b.x" as a WorkflowEdge."""
    source, target = text.split(">")
    sn, sp = source.split(".")
    tn, tp = target.split(".")
    return WorkflowEdge(sn, sp, tn, tp)


def node_instance(node_id, kind):
    """A node instance of definition `kind`, or of (definition id, parameters)."""
    if isinstance(kind, str):
        return NodeInstance(node_id, kind)
    definition_id, parameters = kind
    return NodeInstance(node_id, definition_id, dict(parameters))
