"""Node definitions: parameter ports, construction checks, port lookups, execution and instances."""
import dataclasses
from types import MappingProxyType

import pytest

from corvane.application.arvelle import (
    DataType,
    NodeDefinition,
    NodeInstance,
    ParameterDefinition,
    PortDefinition,
    PortDirection,
)

INT = DataType("integer", "Integer", int)
STRING = DataType("string", "Text", str)
IN, OUT = PortDirection.INPUT, PortDirection.OUTPUT


def noop(inputs, parameters):
    return None


def make(ports=(), parameters=(), **kwargs):
    return NodeDefinition(id="node", icon="mdi-x", label="Node", ports=ports, executor=noop,
                          parameters=parameters, **kwargs)


@pytest.fixture
def definition():
    return make(
        ports=(PortDefinition("a", IN, INT), PortDefinition("out", OUT, INT)),
        parameters=(ParameterDefinition("p", STRING, "P label", "x"),
                    ParameterDefinition("q", INT, "Q", [1, 2], port=False)),
    )


def test_parameter_ports_follow_declared_ports(definition):
    assert [(p.name, p.direction) for p in definition.ports] == [("a", IN), ("out", OUT), ("p", IN)]
    param_port = definition.ports[2]
    assert param_port == PortDefinition("p", IN, STRING, "P label", required=False, is_param=True)
    assert [p.name for p in definition.inputs] == ["a", "p"]
    assert [p.name for p in definition.outputs] == ["out"]
    assert definition.default_parameters == {"p": "x", "q": [1, 2]}


def test_ports_always_become_a_new_tuple():
    declared = [PortDefinition("a", IN, INT)]
    definition = make(ports=declared)
    assert definition.ports == (declared[0],)
    assert type(definition.ports) is tuple


def test_truthy_port_flag_counts():
    definition = make(parameters=(ParameterDefinition("p", INT, "P", 0, port=1),
                                  ParameterDefinition("q", INT, "Q", 0, port="")))
    assert [p.name for p in definition.ports] == ["p"]


@pytest.mark.parametrize(
    ("ports", "parameters", "message"),
    [
        ((PortDefinition("a", IN, INT), PortDefinition("a", IN, STRING)), (),
         "Node definition 'node' has duplicate port names"),
        ((PortDefinition("p", IN, INT),), (ParameterDefinition("p", INT, "P", 0),),
         "Node definition 'node' has duplicate port names"),
        ((), (ParameterDefinition("p", INT, "P", 0), ParameterDefinition("p", INT, "P", 1)),
         "Node definition 'node' has duplicate port names"),
        ((), (ParameterDefinition("p", INT, "P", 0), ParameterDefinition("p", INT, "P", 1, port=False)),
         "Node definition 'node' has duplicate parameters"),
        ((PortDefinition("a", "input", INT), PortDefinition("a", IN, INT)), (),
         "Node definition 'node' has duplicate port names"),
    ],
)
def test_construction_errors(ports, parameters, message):
    with pytest.raises(ValueError) as err:
        make(ports=ports, parameters=parameters)
    assert str(err.value) == message


def test_parameter_port_may_share_an_output_name():
    definition = make(ports=(PortDefinition("p", OUT, INT),), parameters=(ParameterDefinition("p", INT, "P", 0),))
    assert [(p.name, p.direction) for p in definition.ports] == [("p", OUT), ("p", IN)]


def test_equal_given_defaults_stay_that_object():
    given = {"p": 1}
    definition = make(parameters=(ParameterDefinition("p", INT, "P", 1),), default_parameters=given)
    assert definition.default_parameters is given


@pytest.mark.parametrize("given", [{"p": 2}, {"p": 1, "extra": 0}, {"other": 1}])
def test_mismatching_defaults_are_refused(given):
    with pytest.raises(ValueError) as err:
        make(parameters=(ParameterDefinition("p", INT, "P", 1),), default_parameters=given)
    assert str(err.value) == "Node definition 'node' parameter defaults do not match its schema"


def test_empty_defaults_are_replaced_and_mutable_defaults_copied():
    default = [1, 2]
    empty = {}
    definition = make(parameters=(ParameterDefinition("p", INT, "P", default),), default_parameters=empty)
    assert definition.default_parameters == {"p": [1, 2]}
    assert definition.default_parameters is not empty
    assert definition.default_parameters["p"] is not default


def test_definition_without_parameters_keeps_what_it_is_given():
    given = {"anything": 1}
    assert make(default_parameters=given).default_parameters is given
    first, second = make(), make()
    assert first.default_parameters == {} and first.default_parameters is not second.default_parameters


def test_definition_is_frozen_and_replace_reruns_construction(definition):
    with pytest.raises(dataclasses.FrozenInstanceError):
        definition.label = "x"
    plain = make(ports=(PortDefinition("a", IN, INT),))
    assert dataclasses.replace(plain, label="Other").ports == plain.ports
    # The stored ports already hold the parameter port, so the rebuilt definition declares it twice.
    with pytest.raises(ValueError, match="^Node definition 'copy' has duplicate port names$"):
        dataclasses.replace(definition, id="copy")
    assert [f.name for f in dataclasses.fields(NodeDefinition)] == [
        "id", "icon", "label", "ports", "executor", "description", "parameters", "default_parameters",
        "presentation", "port_resolver", "instance_port_resolver", "instance_executor", "subworkflow_factory",
        "color",
    ]
    assert (definition.description, definition.presentation, definition.color) == ("", "standard", None)


def test_port_lookups(definition):
    assert definition.input("p").is_param is True
    assert definition.input("out") is None
    assert definition.output("out").name == "out"
    assert definition.output("missing") is None
    instance = definition.create_instance("n1")
    assert definition.input_for_instance("a", instance).name == "a"
    assert definition.output_for_instance("a", instance) is None


def test_direction_given_as_text_is_not_an_input():
    definition = make(ports=(PortDefinition("a", "input", INT),))
    assert definition.inputs == ()
    assert NodeDefinition._inputs(definition.ports) == ()
    assert definition.input("a") is None


def test_port_resolver_gets_given_or_new_empty_mapping():
    calls = []
    resolved = (PortDefinition("r", IN, INT),)

    def resolver(parameters):
        calls.append(parameters)
        return resolved

    definition = make(ports=(PortDefinition("a", IN, INT),), port_resolver=resolver)
    given = {"k": 1}
    assert definition.ports_for(given) is resolved
    assert calls[-1] is given
    empty = {}
    definition.ports_for(empty)
    assert calls[-1] == {} and calls[-1] is not empty
    definition.ports_for()
    assert calls[-1] == {}
    assert [p.name for p in definition.inputs] == ["a"]
    assert definition.input("r").name == "r"


def test_instance_port_resolver_wins_and_gets_instance():
    seen = []
    definition = make(
        ports=(PortDefinition("a", IN, INT),),
        port_resolver=lambda parameters: (),
        instance_port_resolver=lambda instance: seen.append(instance) or (PortDefinition("i", OUT, INT),),
    )
    instance = NodeInstance("n", "node")
    assert [p.name for p in definition.ports_for_instance(instance)] == ["i"]
    assert seen == [instance]
    assert definition.output_for_instance("i", instance).name == "i"


def test_ports_for_instance_hands_over_live_parameters():
    seen = []
    definition = make(port_resolver=lambda parameters: seen.append(parameters) or ())
    instance = NodeInstance("n", "node", {"k": 1})
    definition.ports_for_instance(instance)
    assert seen[0] is instance.parameters


def test_execute_instance_uses_read_only_live_view():
    seen = {}

    def executor(inputs, parameters):
        seen["inputs"], seen["parameters"] = inputs, parameters
        return None

    definition = NodeDefinition("node", "i", "Node", (), executor)
    instance = NodeInstance("n", "node", {"k": 1})
    inputs = {"a": 1}
    assert definition.execute_instance(instance, inputs, registry=None) is None
    assert seen["inputs"] is inputs
    assert type(seen["parameters"]) is MappingProxyType
    instance.parameters["later"] = 2
    assert seen["parameters"]["later"] == 2


def test_instance_executor_wins():
    calls = []
    result = {"out": 1}

    def instance_executor(instance, inputs, parameters, registry):
        calls.append((instance, inputs, dict(parameters), registry))
        return result

    definition = NodeDefinition("node", "i", "Node", (), lambda i, p: pytest.fail("executor called"),
                                instance_executor=instance_executor)
    instance = NodeInstance("n", "node", {"k": 1})
    registry = object()
    assert definition.execute_instance(instance, {"a": 2}, registry) is result
    assert calls == [(instance, {"a": 2}, {"k": 1}, registry)]


def test_create_instance_copies_and_merges(definition):
    given = {"q": [9], "extra": {"deep": [1]}}
    instance = definition.create_instance("n1", parameters=given, x=3, y=1.5)
    assert instance == NodeInstance("n1", "node", {"p": "x", "q": [9], "extra": {"deep": [1]}}, 3.0, 1.5, None)
    assert type(instance.x) is float
    instance.parameters["extra"]["deep"].append(2)
    assert given["extra"]["deep"] == [1]
    other = definition.create_instance("n2")
    other.parameters["q"].append(3)
    assert definition.default_parameters["q"] == [1, 2]
    assert (other.x, other.y, other.subworkflow) == (0.0, 0.0, None)
    assert definition.create_instance("n3", parameters={}).parameters == {"p": "x", "q": [1, 2]}


def test_create_instance_keyword_only_and_positions_checked(definition):
    with pytest.raises(TypeError):
        definition.create_instance("n1", {"p": "y"})
    with pytest.raises(TypeError, match="must be real number, not str"):
        definition.create_instance("n1", x="3")


def test_create_instance_calls_subworkflow_factory_each_time():
    made = []
    definition = make(subworkflow_factory=lambda: made.append(object()) or made[-1])
    first, second = definition.create_instance("a"), definition.create_instance("b")
    assert first.subworkflow is made[0] and second.subworkflow is made[1]


@pytest.mark.parametrize(
    ("definition_id", "click"),
    [("load-csv", "trigger('AddNode', ['load-csv'])"), ("it's", "trigger('AddNode', [\"it's\"])")],
)
def test_create_icon_arguments(definition_id, click):
    definition = NodeDefinition(definition_id, "mdi-table", "Load CSV", (), noop)
    assert definition.create_icon_arguments() == {
        "icon": "mdi-table", "variant": "text", "size": "small", "title": "Load CSV", "click": click,
    }
    assert list(definition.create_icon_arguments()) == ["icon", "variant", "size", "title", "click"]


def test_docstrings():
    assert NodeDefinition.__doc__ == "Reusable behavior and port contract for a kind of workflow node."
    docs = {
        "ports_for": "Return this node's static ports plus any instance-specific ports.",
        "ports_for_instance": "Return ports resolved from an individual configured node instance.",
        "input_for_instance": "Return one input port resolved from an individual node instance.",
        "output_for_instance": "Return one output port resolved from an individual node instance.",
        "execute_instance": "Execute one instance through its specialized or regular executor.",
        "create_instance": "Create an independently configured instance of this definition.",
        "create_icon_arguments": "Return toolbar button arguments that add this registered node type.",
    }
    for name, doc in docs.items():
        method = getattr(NodeDefinition, name)
        assert (method.__doc__, method.__name__, method.__qualname__) == (doc, name, f"NodeDefinition.{name}")


def test_messages_and_click_text_keep_printable_forms_that_are_not_utf8():
    class Printed:
        def __repr__(self):
            return "id-\ud800"

    odd = Printed()
    assert NodeDefinition(odd, "i", "L", (), noop).create_icon_arguments()["click"] == (
        "trigger('AddNode', [id-\ud800])")
    with pytest.raises(ValueError) as err:
        NodeDefinition(odd, "i", "L", (PortDefinition("a", IN, INT),) * 2, noop)
    assert err.value.args == ("Node definition id-\ud800 has duplicate port names",)
