"""Sliders: the ordered checks of min, max and value, with no clamping and no conversion in integer mode."""

import math
from types import MappingProxyType

import pytest

from corvane.adapters import controls

INTEGERS = (TypeError, "The slider min, max, and value must be integers")
NUMBERS = (TypeError, "The slider min, max, and value must be numbers")
FINITE = (ValueError, "The slider min, max, and value must be finite")
ORDER = (ValueError, "The slider minimum must be less than its maximum")
BETWEEN = (ValueError, "The slider value must be between its minimum and maximum")


def slide(executor, parameters):
    return getattr(controls, executor)(MappingProxyType({}), MappingProxyType(parameters))


@pytest.mark.parametrize(("executor", "parameters", "expected"), [
    ("_float_slider", {"min": 0.0, "max": 1.0, "value": 0.5}, 0.5),
    ("_int_slider", {"min": 0, "max": 100, "value": 50}, 50),
    ("_float_slider", {"min": 0, "max": 10, "value": 3}, 3.0),
    ("_float_slider", {"min": -1.5, "max": 2, "value": -1.5}, -1.5),
    ("_float_slider", {"min": -1.5, "max": 2, "value": 2}, 2.0),
    ("_int_slider", {"min": -5, "max": 5, "value": 5}, 5),
    ("_int_slider", {"min": 0, "max": 10**30, "value": 10**29}, 10**29),
])
def test_slider_outputs_its_value(executor, parameters, expected):
    result = slide(executor, parameters)
    assert result == {"value": expected}
    assert type(result["value"]) is type(expected)


def test_integer_value_is_output_as_stored():
    big = 10**40
    assert slide("_int_slider", {"min": 0, "max": big + 1, "value": big})["value"] is big


@pytest.mark.parametrize(("executor", "parameters", "expected"), [
    ("_int_slider", {"min": 0, "max": 10, "value": 3.0}, INTEGERS),
    ("_int_slider", {"min": True, "max": 10, "value": 3}, INTEGERS),
    ("_int_slider", {"min": 0, "value": 3}, INTEGERS),
    ("_int_slider", {"min": 5, "max": 1, "value": "x"}, INTEGERS),
    ("_float_slider", {"min": 0.0, "max": 1.0, "value": True}, NUMBERS),
    ("_float_slider", {"min": 0.0, "value": 0.5}, NUMBERS),
    ("_float_slider", {"min": 5, "max": 1, "value": "0.5"}, NUMBERS),
    ("_float_slider", {}, NUMBERS),
    ("_float_slider", {"min": 0.0, "max": math.inf, "value": 0.5}, FINITE),
    ("_float_slider", {"min": math.nan, "max": 1.0, "value": 0.5}, FINITE),
    ("_float_slider", {"min": 2.0, "max": 1.0, "value": math.inf}, FINITE),
    ("_float_slider", {"min": 1.0, "max": 1.0, "value": 1.0}, ORDER),
    ("_int_slider", {"min": 3, "max": 3, "value": 3}, ORDER),
    ("_int_slider", {"min": 5, "max": 1, "value": 9}, ORDER),
    ("_float_slider", {"min": 0.0, "max": 1.0, "value": 1.5}, BETWEEN),
    ("_float_slider", {"min": 0.0, "max": 1.0, "value": -0.1}, BETWEEN),
    ("_int_slider", {"min": 0, "max": 10, "value": 11}, BETWEEN),
], ids=repr)
def test_slider_checks_run_in_order(executor, parameters, expected):
    error, message = expected
    with pytest.raises(error) as caught:
        slide(executor, parameters)
    assert type(caught.value) is error
    assert str(caught.value) == message


def test_float_slider_overflow_is_the_hosts():
    with pytest.raises(OverflowError):
        slide("_float_slider", {"min": 0, "max": 10**400, "value": 1})


@pytest.mark.parametrize(("integer", "expected"), [
    (True, (0, 10, 3)), (1, (0, 10, 3)), ("yes", (0, 10, 3)),
    (False, (0.0, 10.0, 3.0)), (0, (0.0, 10.0, 3.0)), ("", (0.0, 10.0, 3.0)), (None, (0.0, 10.0, 3.0)),
])
def test_slider_bounds_reads_the_mode_as_a_truth_value(integer, expected):
    result = controls._slider_bounds({"min": 0, "max": 10, "value": 3}, integer=integer)
    assert result == expected and type(result) is tuple
    assert [type(v) for v in result] == [type(v) for v in expected]
    assert controls._slider_bounds(parameters={"min": 0, "max": 10, "value": 3}, integer=integer) == expected
