"""The node registry: registration by id, lookups, instance creation and the read-only view."""
from types import MappingProxyType

import pytest

from corvane.application.arvelle import DataType, NodeDefinition, NodeRegistry, ParameterDefinition

INT = DataType("integer", "Integer", int)


def definition(definition_id, label="Node"):
    return NodeDefinition(definition_id, "mdi-x", label, (), lambda inputs, parameters: None,
                          parameters=(ParameterDefinition("p", INT, "P", [1]),))


def test_register_get_require_in_order():
    registry = NodeRegistry()
    view = registry.definitions
    first, second = definition("b"), definition("a")
    registry.register(first)
    registry.register(definition=second)
    assert registry.get("b") is first
    assert registry.require(definition_id="a") is second
    assert list(view) == ["b", "a"]
    assert type(view) is MappingProxyType
    assert registry._definitions == {"b": first, "a": second}
    assert NodeRegistry().definitions == {}


def test_duplicate_id_is_refused_and_first_kept():
    registry = NodeRegistry()
    first = definition("a", "First")
    registry.register(first)
    with pytest.raises(ValueError) as err:
        registry.register(definition("a", "Second"))
    assert str(err.value) == "Node definition 'a' is already registered"
    assert registry.get("a") is first and len(registry.definitions) == 1


def test_unknown_ids():
    registry = NodeRegistry()
    assert registry.get("missing") is None
    with pytest.raises(KeyError) as err:
        registry.require("missing")
    assert err.value.args == ("Unknown node definition 'missing'",)
    with pytest.raises(KeyError) as err:
        registry.create_instance("missing", "n1")
    assert err.value.args == ("Unknown node definition 'missing'",)


def test_view_is_read_only():
    registry = NodeRegistry()
    with pytest.raises(TypeError, match="'mappingproxy' object does not support item assignment"):
        registry.definitions["a"] = definition("a")
    assert registry.definitions == {}


def test_require_goes_through_get():
    class Fallback(NodeRegistry):
        def get(self, definition_id):
            return "found"

    assert Fallback().require("anything") == "found"


def test_create_instance_hands_positions_on_as_floats():
    calls = []

    class Recorder:
        id = "rec"

        def create_instance(self, instance_id, **kwargs):
            calls.append((instance_id, kwargs))
            return "instance"

    registry = NodeRegistry()
    registry.register(Recorder())
    assert registry.create_instance("rec", "n1", x=3, y=2) == "instance"
    registry.create_instance("rec", instance_id="n2", parameters={"p": 1})
    assert calls == [("n1", {"parameters": None, "x": 3.0, "y": 2.0}),
                     ("n2", {"parameters": {"p": 1}, "x": 0.0, "y": 0.0})]
    assert type(calls[0][1]["x"]) is float


def test_create_instance_through_definition():
    registry = NodeRegistry()
    registry.register(definition("a"))
    instance = registry.create_instance("a", "n1", parameters={"p": [2]}, x=1)
    assert (instance.id, instance.definition_id, instance.parameters, instance.x, instance.y) == (
        "n1", "a", {"p": [2]}, 1.0, 0.0)
    with pytest.raises(TypeError):
        registry.create_instance("a", "n1", {"p": 1})


def test_docstrings():
    assert NodeRegistry.__doc__ == "Registry of node definitions available to workflow graphs."
    assert NodeRegistry.create_instance.__doc__ == "Create an instance through its registered definition."


def test_create_instance_finds_definition_through_require_then_converts_x_before_y():
    made = NodeDefinition("made", "mdi-x", "Made", (), lambda inputs, parameters: None)

    class Aliasing(NodeRegistry):
        def require(self, definition_id):
            return made

    assert Aliasing().create_instance("alias", "n1").definition_id == "made"
    registry = NodeRegistry()
    registry.register(made)
    with pytest.raises(TypeError, match="^must be real number, not str$"):
        registry.create_instance("made", "n1", x="a", y=None)
    with pytest.raises(KeyError):
        registry.create_instance("missing", "n1", x="a")


class Printed:
    """An id whose printable form is any text, lone surrogates included."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def test_messages_keep_printable_forms_that_are_not_utf8():
    odd = Printed("id-\ud800")
    registry = NodeRegistry()
    registry.register(definition(odd))
    with pytest.raises(ValueError) as err:
        registry.register(definition(odd))
    assert err.value.args == ("Node definition id-\ud800 is already registered",)
    with pytest.raises(KeyError) as err:
        registry.require(Printed("other-\udfff"))
    assert err.value.args == ("Unknown node definition other-\udfff",)
