"""Boundary node executors: pass the very input object through, ignoring their parameters."""

from types import MappingProxyType

import pytest

from corvane.adapters import orvick


@pytest.mark.parametrize("executor", [orvick._workflow_input, orvick._workflow_output])
@pytest.mark.parametrize("parameters", [{}, {"name": ""}, {"name": "public"}])
def test_boundary_executors_pass_the_value_itself(executor, parameters):
    value = [1, 2]
    result = executor(MappingProxyType({"value": value}), MappingProxyType(parameters))
    assert result == {"value": value} and type(result) is dict
    assert result["value"] is value
    assert executor({"value": 5}, None) == {"value": 5}


@pytest.mark.parametrize("executor", [orvick._workflow_input, orvick._workflow_output])
def test_boundary_executors_need_the_value(executor):
    with pytest.raises(KeyError) as caught:
        executor({}, {})
    assert caught.value.args == ("value",)
    assert orvick._workflow_input(inputs={"value": 1}, _parameters={}) == {"value": 1}
    assert orvick._workflow_output(_inputs={"value": 1}, _parameters={}) == {"value": 1}
