"""Core value types: data types, port directions, parameter and port records, the module surface."""
import collections.abc
import copy
import dataclasses
import gc
import inspect
import pickle
import subprocess
import sys
import typing

import pytest

import corvane.application.arvelle as arvelle
from corvane.application.arvelle import (
    DataType,
    ParameterDefinition,
    ParameterOption,
    PortDefinition,
    PortDirection,
    WorkflowPort,
)

INT = DataType("integer", "Integer", int)
FLOAT = DataType("float", "Float", float)
STRING = DataType("string", "Text", str)
ANY = DataType("any", "Any", object)


class MyList(list):
    pass


@pytest.mark.parametrize(
    ("python_type", "value", "expected"),
    [
        (int, 3, True),
        (int, True, True),
        (int, 3.0, False),
        (int, "3", False),
        (float, 3, False),
        (float, 3.0, True),
        (list[int], [], True),
        (list[int], [1, 2], True),
        (list[int], [1, True], True),
        (list[int], (1, 2), False),
        (list[int], [1, "2"], False),
        (list[int], [1.5], False),
        (list[int], MyList([1, 2]), True),
        (list[float], [1.0, 2], False),
        (typing.List[int], [1, 2], True),
        ((str, type(None)), "x", True),
        ((str, type(None)), None, True),
        ((str, type(None)), 1, False),
        (str, None, False),
        (object, None, True),
        (object, [1], True),
        (object, object(), True),
        (dict[str, int], {"a": "not checked"}, True),
        (dict[str, int], [], False),
    ],
)
def test_accepts(python_type, value, expected):
    assert DataType("t", "T", python_type).accepts(value) is expected


def test_accepts_stops_at_first_refused_element():
    seen = []

    class Probe(list):
        def __iter__(self):
            for item in super().__iter__():
                seen.append(item)
                yield item

    assert DataType("t", "T", list[int]).accepts(Probe([1, "x", 2, 3])) is False
    assert seen == [1, "x"]


def test_accepts_takes_value_by_keyword():
    assert INT.accepts(value=4) is True


@pytest.mark.parametrize(
    ("left", "right", "expected"),
    [
        (STRING, DataType("filename", "File", str), True),
        (INT, FLOAT, False),
        (DataType("b", "B", bool), INT, False),
        (INT, ANY, True),
        (ANY, INT, True),
        (DataType("a", "A", (int, str)), DataType("b", "B", (str, int)), False),
        (DataType("a", "A", (int, str)), DataType("b", "B", (int, str)), True),
        (DataType("a", "A", list[float]), DataType("b", "B", list[float]), True),
        (DataType("a", "A", list[int]), DataType("b", "B", list[float]), False),
        (DataType("a", "A", (object,)), INT, False),
        (DataType("integer", "Integer", float), INT, False),
    ],
)
def test_is_compatible_with(left, right, expected):
    assert left.is_compatible_with(right) is expected
    assert right.is_compatible_with(target=left) is expected


def test_object_type_is_compatible_without_reading_target():
    assert ANY.is_compatible_with(None) is True


@pytest.mark.parametrize(
    ("record", "changed"),
    [
        (STRING, "label"),
        (ParameterOption(1, "One"), "value"),
        (ParameterDefinition("p", INT, "P", 1), "default"),
        (PortDefinition("a", PortDirection.INPUT, INT), "name"),
        (WorkflowPort("w", "n", "a", PortDirection.INPUT, INT), "node_id"),
    ],
)
def test_records_are_frozen_dataclasses(record, changed):
    before = getattr(record, changed)
    with pytest.raises(dataclasses.FrozenInstanceError, match=f"cannot assign to field '{changed}'"):
        setattr(record, changed, "other")
    assert getattr(record, changed) == before
    assert dataclasses.is_dataclass(record)
    copy = dataclasses.replace(record, **{changed: "other"})
    assert getattr(copy, changed) == "other"
    assert type(copy) is type(record)
    assert hash(dataclasses.replace(copy)) == hash(copy)


def test_record_fields_defaults_and_text_annotations():
    fields = dataclasses.fields(ParameterDefinition)
    assert [f.name for f in fields] == [
        "name", "kind", "label", "default", "placeholder", "options", "file_patterns", "port",
    ]
    assert all(isinstance(f.type, str) for f in fields)
    param = ParameterDefinition("p", INT, "P", 1)
    assert (param.placeholder, param.options, param.file_patterns, param.port) == ("", (), (), True)
    assert [f.name for f in dataclasses.fields(WorkflowPort)] == [
        "name", "node_id", "node_port", "direction", "data_type", "label", "is_param",
    ]
    port = WorkflowPort("w", "n", "a", PortDirection.OUTPUT, INT)
    assert (port.label, port.is_param) == (None, False)
    assert not hasattr(port, "required")


def test_port_definition_defaults_equality_and_hash():
    port = PortDefinition("a", PortDirection.INPUT, INT)
    assert (port.label, port.required, port.is_param) == (None, True, False)
    same = PortDefinition(name="a", direction=PortDirection.INPUT, data_type=INT)
    assert port == same and hash(port) == hash(same)
    assert repr(port) == (
        "PortDefinition(name='a', direction=<PortDirection.INPUT: 'input'>, data_type=DataType(id='integer', "
        "label='Integer', python_type=<class 'int'>), label=None, required=True, is_param=False)"
    )


def test_record_never_equals_another_record_type():
    @dataclasses.dataclass(frozen=True)
    class Other:
        value: object
        label: str

    assert ParameterOption(1, "x") != Other(1, "x")
    assert ParameterOption(1, "x") == ParameterOption(1, "x")
    assert ParameterOption(1, "x") != ParameterOption(1, "y")


def test_record_with_list_field_is_equal_but_unhashable():
    first = ParameterDefinition("p", INT, "P", [1, 2])
    assert first == ParameterDefinition("p", INT, "P", [1, 2])
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        hash(first)


def test_missing_required_field_is_a_type_error():
    with pytest.raises(TypeError):
        DataType("id", "label")


@pytest.mark.parametrize(
    ("label", "expected"),
    [("Shown", "Shown"), ("", "name"), (None, "name")],
)
def test_display_label(label, expected):
    assert PortDefinition("name", PortDirection.INPUT, INT, label).display_label == expected
    assert WorkflowPort("name", "n", "p", PortDirection.INPUT, INT, label).display_label == expected


def test_port_direction_is_text_valued():
    assert PortDirection("input") is PortDirection.INPUT
    assert PortDirection.OUTPUT == "output"
    assert isinstance(PortDirection.INPUT, str)
    assert [m.value for m in PortDirection] == ["input", "output"]
    assert PortDirection.INPUT.value == "input"


def test_data_type_is_generic():
    alias = DataType[typing.Any]
    assert typing.get_origin(alias) is DataType
    assert DataType.__parameters__ == (arvelle.T,)


def test_docstrings():
    assert DataType.__doc__ == "Stable workflow type identity paired with a runtime Python type."
    assert ParameterOption.__doc__ == "One serializable choice offered by a parameter editor."
    assert ParameterDefinition.__doc__ == "Serializable configuration contract declared alongside a workflow node."
    assert PortDefinition.__doc__ == "A named, typed endpoint on a node or workflow definition."
    assert WorkflowPort.__doc__ == "A public workflow port mapped to a port on one node instance."
    assert DataType.accepts.__doc__ == "Return whether *value* satisfies this workflow type at runtime."
    assert DataType.accepts.__name__ == "accepts"
    assert DataType.accepts.__qualname__ == "DataType.accepts"
    assert DataType.accepts.__module__ == "corvane.application.arvelle"


def test_module_surface_in_declared_order():
    listed = [
        "T", "NodeExecutor", "PortResolver", "InstancePortResolver", "InstanceExecutor", "SubworkflowFactory",
        "WorkflowExecutorFunction", "DataType", "PortDirection", "ParameterOption", "ParameterDefinition",
        "PortDefinition", "WorkflowPort", "NodeDefinition", "NodeInstance", "WorkflowEdge", "ValidationCode",
        "ValidationIssue", "WorkflowError", "WorkflowValidationError", "NodeExecutionError", "NodeRegistry",
        "WorkflowGraph", "WorkflowRunResult", "WorkflowExecutor",
    ]
    present = [name for name in vars(arvelle) if name in listed]
    assert present == [name for name in listed if hasattr(arvelle, name)]
    assert isinstance(arvelle.T, typing.TypeVar)
    for alias in ("NodeExecutor", "PortResolver", "InstancePortResolver", "InstanceExecutor",
                  "SubworkflowFactory", "WorkflowExecutorFunction"):
        assert typing.get_origin(getattr(arvelle, alias)) is collections.abc.Callable
    assert arvelle.__doc__ == "Typed, UI-independent workflow graph validation and execution."


def test_module_loads_without_other_package_modules():
    code = (
        "import sys, corvane.application.arvelle\n"
        "print(sorted(m for m in sys.modules if m.startswith('corvane.') and m != 'corvane.application.arvelle'"
        " and m != 'corvane.application'))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


@pytest.mark.parametrize(
    ("function", "signature"),
    [
        (DataType.accepts, "(self, value)"),
        (DataType.is_compatible_with, "(self, target)"),
        (arvelle.NodeDefinition.create_instance, "(self, instance_id, *, parameters=None, x=0.0, y=0.0)"),
        (arvelle.NodeDefinition._inputs, "(ports)"),
        (arvelle.NodeRegistry.create_instance,
         "(self, definition_id, instance_id, *, parameters=None, x=0.0, y=0.0)"),
        (STRING.accepts, "(value)"),
    ],
)
def test_methods_introspect_like_host_functions(function, signature):
    assert str(inspect.signature(function)) == signature
    assert inspect.isroutine(function)


def test_methods_take_part_in_gc():
    assert gc.is_tracked(DataType.__dict__["accepts"])


@pytest.mark.parametrize(
    "function",
    [DataType.accepts, arvelle.NodeDefinition.create_instance, arvelle.NodeDefinition._inputs,
     arvelle.NodeRegistry.__init__],
)
def test_methods_copy_and_pickle_as_themselves(function):
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    assert pickle.loads(pickle.dumps(function)) is function


def test_type_parameter_belongs_to_the_module():
    assert arvelle.T.__module__ == "corvane.application.arvelle"
    assert pickle.loads(pickle.dumps(arvelle.T)) is arvelle.T


def test_method_type_cannot_be_instantiated_from_the_host():
    method_type = type(DataType.accepts)
    with pytest.raises(TypeError, match=r"^cannot create 'corvane\.builtin_function' instances$"):
        method_type()
    with pytest.raises(TypeError):
        object.__new__(method_type)


@pytest.mark.parametrize(
    ("call", "text"),
    [
        (lambda: STRING.accepts(), "DataType.accepts() missing 1 required positional argument: 'value'"),
        (lambda: STRING.accepts(1, 2), "DataType.accepts() takes 2 positional arguments but 3 were given"),
        (lambda: STRING.is_compatible_with(other=STRING),
         "DataType.is_compatible_with() got an unexpected keyword argument 'other'"),
        (lambda: arvelle.NodeRegistry(1), "NodeRegistry.__init__() takes 1 positional argument but 2 were given"),
        (lambda: arvelle.NodeDefinition("d", "i", "L", (), None).create_instance("n", {}),
         "NodeDefinition.create_instance() takes 2 positional arguments but 3 were given"),
        (lambda: arvelle.NodeExecutionError("n"),
         "NodeExecutionError.__init__() missing 2 required positional arguments: 'definition_id' and 'message'"),
    ],
)
def test_refused_calls_get_the_hosts_argument_errors(call, text):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == text
