"""Value, list and file sources: outputs, strict checks with their fixed messages, identity and copies."""

import math
from types import MappingProxyType

import pytest

from corvane.adapters import gorvid


def run(executor, **parameters):
    return getattr(gorvid, executor)(MappingProxyType({}), MappingProxyType(parameters))


def expect_error(executor, error, message, **parameters):
    with pytest.raises(error) as caught:
        run(executor, **parameters)
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert caught.value.__cause__ is None
    return caught.value


@pytest.mark.parametrize(("executor", "parameters", "expected"), [
    ("_set_string", {}, ""),
    ("_set_string", {"value": "  "}, "  "),
    ("_set_int", {}, 0),
    ("_set_int", {"value": 10**30}, 10**30),
    ("_set_int", {"value": -7}, -7),
    ("_set_float", {}, 0.0),
    ("_set_float", {"value": 3}, 3.0),
    ("_set_float", {"value": -2.5}, -2.5),
    ("_set_vec3d", {}, [0.0, 0.0, 0.0]),
    ("_set_vec3d", {"x": 1, "y": 2.5}, [1.0, 2.5, 0.0]),
])
def test_scalar_sources_output_their_value(executor, parameters, expected):
    result = run(executor, **parameters)
    assert result == {"value": expected}
    assert type(result) is dict
    assert type(result["value"]) is type(expected)
    if isinstance(expected, list):
        assert all(type(item) is float for item in result["value"])


def test_scalar_sources_hand_on_the_parameter_itself():
    text, big = "some text", 10**40
    assert run("_set_string", value=text)["value"] is text
    assert run("_set_int", value=big)["value"] is big


STRING = ("_set_string", TypeError, "The configured string value must be text")
INT = ("_set_int", TypeError, "The configured integer value must be an integer")
FLOAT = ("_set_float", TypeError, "The configured floating-point value must be numeric")
FLOAT_FINITE = ("_set_float", ValueError, "The configured floating-point value must be finite")
VEC = ("_set_vec3d", TypeError, "The configured vector components must be numeric")
VEC_FINITE = ("_set_vec3d", ValueError, "The configured vector components must be finite")


@pytest.mark.parametrize(("case", "parameters"), [
    (STRING, {"value": 5}),
    (STRING, {"value": None}),
    (INT, {"value": True}),
    (INT, {"value": False}),
    (INT, {"value": 2.0}),
    (INT, {"value": "2"}),
    (FLOAT, {"value": True}),
    (FLOAT, {"value": "1.5"}),
    (FLOAT, {"value": None}),
    (FLOAT_FINITE, {"value": math.nan}),
    (FLOAT_FINITE, {"value": math.inf}),
    (FLOAT_FINITE, {"value": -math.inf}),
    (VEC, {"x": math.nan, "y": False}),
    (VEC, {"z": "1"}),
    (VEC_FINITE, {"x": 1.0, "y": math.inf}),
], ids=repr)
def test_scalar_sources_refuse_bad_values(case, parameters):
    executor, error, message = case
    expect_error(executor, error, message, **parameters)


@pytest.mark.parametrize("executor", ["_set_float", "_set_vec3d"])
def test_integer_beyond_double_range_is_the_hosts_overflow(executor):
    name = "value" if executor == "_set_float" else "y"
    with pytest.raises(OverflowError) as caught:
        run(executor, **{name: 10**400})
    assert str(caught.value) == "int too large to convert to float"


@pytest.mark.parametrize(("executor", "text", "expected"), [
    ("_set_int_list", "[1, 2, 3]", [1, 2, 3]),
    ("_set_int_list", "  [1, 2, 3,]", [1, 2, 3]),
    ("_set_float_list", "[1, 2, 3]", [1.0, 2.0, 3.0]),
    ("_set_float_list", "[1, 2.5]", [1.0, 2.5]),
    ("_set_str_list", "['a', \"b\", 'c']", ["a", "b", "c"]),
    ("_set_str_list", "[]", []),
])
def test_list_sources_evaluate_literal_text(executor, text, expected):
    result = run(executor, value=text)
    assert result == {"value": expected}
    assert [type(item) for item in result["value"]] == [type(item) for item in expected]


@pytest.mark.parametrize("executor", ["_set_str_list", "_set_int_list", "_set_float_list"])
def test_missing_parameter_and_default_give_an_empty_list(executor):
    assert run(executor) == {"value": []}
    assert run(executor, value=[]) == {"value": []}


def test_stored_lists_are_handed_on_except_by_the_float_source():
    stored_int, stored_str, stored_float = [1, 2], ["a"], [1.0, 2.0]
    assert run("_set_int_list", value=stored_int)["value"] is stored_int
    assert run("_set_str_list", value=stored_str)["value"] is stored_str
    assert gorvid._parse_list_parameter(parameters={"value": stored_float}) is stored_float
    out = run("_set_float_list", value=stored_float)["value"]
    assert out == stored_float and out is not stored_float


@pytest.mark.parametrize(("text", "quoted"), [
    ("", "''"),
    ("abc", "'abc'"),
    ("it's", '"it\'s"'),
    ("[true, false]", "'[true, false]'"),
    ("[null]", "'[null]'"),
    ("[1, 2", "'[1, 2'"),
    ("\x00", "'\\x00'"),
    ("{1: [}", "'{1: [}'"),
    ("len([1])", "'len([1])'"),
])
def test_text_that_is_no_literal_is_refused_without_cause(text, quoted):
    error = expect_error("_set_int_list", TypeError, f"Unable to convert {quoted} to a list", value=text)
    assert error.__suppress_context__ is True
    assert error.__context__ is None


@pytest.mark.parametrize(("value", "type_name"), [
    ("1, 2, 3", "tuple"),
    ("None", "NoneType"),
    ("5", "int"),
    ("1.5", "float"),
    ("'abc'", "str"),
    ("{'a': 1}", "dict"),
    ("{1, 2}", "set"),
    ("set()", "set"),
    ("True", "bool"),
    ((1, 2), "tuple"),
    (7, "int"),
    (None, "NoneType"),
])
def test_values_that_are_no_list_are_refused(value, type_name):
    expect_error("_set_str_list", TypeError, f"The configured value must be a list, not {type_name}", value=value)


def test_list_subclasses_are_lists():
    class Items(list):
        pass

    stored = Items([1, 2])
    assert run("_set_int_list", value=stored)["value"] is stored


def test_deeply_nested_literal_text_fails_without_crashing():
    with pytest.raises((RecursionError, MemoryError, TypeError)):
        run("_set_str_list", value="[" * 100_000 + "]" * 100_000)


@pytest.mark.parametrize(("executor", "value", "error", "message"), [
    ("_set_str_list", ["a", 1], TypeError, "The configured string list must contain only text"),
    ("_set_int_list", [1, True], TypeError, "The configured integer list must contain only integers"),
    ("_set_int_list", [1, 1.0], TypeError, "The configured integer list must contain only integers"),
    ("_set_int_list", "[[1]]", TypeError, "The configured integer list must contain only integers"),
    ("_set_float_list", [1, True], TypeError, "The configured float list must contain only numbers"),
    ("_set_float_list", [math.inf, "x"], TypeError, "The configured float list must contain only numbers"),
    ("_set_float_list", "[1.0, 1e309]", ValueError, "The configured float list must contain only finite numbers"),
    ("_set_float_list", [math.nan], ValueError, "The configured float list must contain only finite numbers"),
])
def test_list_items_are_checked(executor, value, error, message):
    expect_error(executor, error, message, value=value)


def test_float_list_overflow_is_the_hosts():
    with pytest.raises(OverflowError):
        run("_set_float_list", value=[1.0, 10**400])


@pytest.mark.parametrize(("executor", "name"), [("_select_file", "path"), ("_select_server_file", "file name")])
def test_file_sources_output_the_path_unchanged(executor, name):
    for path in ("   ", "~/missing/file.vtu", "relative\\name.txt"):
        result = run(executor, **{name: path})
        assert result == {"path": path} and result["path"] is path
    expect_error(executor, ValueError, "Path can't be empty")
    expect_error(executor, ValueError, "Path can't be empty", **{name: ""})
    for bad in (None, 3, __import__("pathlib").Path("a")):
        expect_error(executor, TypeError, "The selected file path parameter must be text", **{name: bad})


def test_server_file_source_ignores_a_path_parameter():
    expect_error("_select_server_file", ValueError, "Path can't be empty", path="/data/x.vtu")


def test_list_types_stay_importable_for_other_modules():
    from corvane.adapters.gorvid import LIST_STR, STRING

    assert STRING.id == "string" and LIST_STR.id == "list[str]"
