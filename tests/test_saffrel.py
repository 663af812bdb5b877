"""The port conversion catalogue."""
import copy
import dataclasses
import operator
import pickle
import subprocess
import sys

import numpy as np
import pytest

import corvane.application.saffrel as saffrel
from corvane.application.arvelle import DataType
from corvane.application.saffrel import (
    FLOAT_TO_TEXT,
    INTEGER_TO_FLOAT,
    SAFFREL,
    PortConversion,
    _integer_to_float,
    resolve_port_conversion,
)

INTEGER = DataType("integer", "Integer", int)
FLOAT = DataType("float", "Float", float)
STRING = DataType("string", "Text", str)


def test_catalogue():
    assert SAFFREL == (INTEGER_TO_FLOAT, FLOAT_TO_TEXT)
    assert INTEGER_TO_FLOAT == PortConversion("integer", "float", "Integer \u2192 Float", _integer_to_float)
    assert (FLOAT_TO_TEXT.source_type_id, FLOAT_TO_TEXT.target_type_id, FLOAT_TO_TEXT.label) == (
        "float", "string", "Float \u2192 Text")
    assert (len(INTEGER_TO_FLOAT.label), len(FLOAT_TO_TEXT.label)) == (15, 12)
    assert type(FLOAT_TO_TEXT.convert) is operator.methodcaller
    assert saffrel._CONVERSIONS_BY_TYPE_IDS == {("integer", "float"): INTEGER_TO_FLOAT,
                                                ("float", "string"): FLOAT_TO_TEXT}
    assert saffrel.DataType is DataType


def test_record_is_frozen_and_hashable():
    assert dataclasses.is_dataclass(PortConversion)
    with pytest.raises(dataclasses.FrozenInstanceError):
        INTEGER_TO_FLOAT.label = "x"
    assert hash(INTEGER_TO_FLOAT) == hash(PortConversion("integer", "float", "Integer \u2192 Float",
                                                         _integer_to_float))
    assert PortConversion.__doc__ == "A directed value conversion between two stable workflow type IDs."


@pytest.mark.parametrize(
    ("source", "target", "expected"),
    [
        (INTEGER, FLOAT, INTEGER_TO_FLOAT),
        (FLOAT, STRING, FLOAT_TO_TEXT),
        (INTEGER, STRING, None),
        (FLOAT, INTEGER, None),
        (STRING, FLOAT, None),
        (FLOAT, FLOAT, None),
        (DataType("integer", "Whole", str), DataType("float", "Real", list[int]), INTEGER_TO_FLOAT),
        (DataType("int", "Integer", int), DataType("double", "Float", float), None),
    ],
)
def test_resolve(source, target, expected):
    assert resolve_port_conversion(source, target) is expected
    assert resolve_port_conversion(source=source, target=target) is expected


def test_resolve_reads_source_id_first():
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'id'"):
        resolve_port_conversion(None, None)


@pytest.mark.parametrize(
    ("value", "expected"),
    [(3, 3.0), (True, 1.0), (False, 0.0), (np.int64(7), 7.0), (2**53 + 1, 2.0**53), (-5, -5.0)],
)
def test_integer_to_float(value, expected):
    result = _integer_to_float(value)
    assert type(result) is float and result == expected


@pytest.mark.parametrize(
    ("value", "error", "text"),
    [
        (2.0, TypeError, "'float' object cannot be interpreted as an integer"),
        ("3", TypeError, "'str' object cannot be interpreted as an integer"),
        (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
        (10**400, OverflowError, "int too large to convert to float"),
    ],
)
def test_integer_to_float_errors(value, error, text):
    with pytest.raises(error) as err:
        INTEGER_TO_FLOAT.convert(value=value)
    assert str(err.value) == text


@pytest.mark.parametrize(
    ("value", "text"),
    [(2.5, "2.5"), (1.0, "1.0"), (1e16, "1e+16"), (0.00001, "1e-05"), (1e15, "1000000000000000.0"),
     (-0.0, "-0.0"), (7, "7")],
)
def test_float_to_text(value, text):
    assert FLOAT_TO_TEXT.convert(value) == text


def test_module_docs():
    assert saffrel.__doc__ == "Explicit automatic conversions permitted between workflow port types."
    assert resolve_port_conversion.__doc__ == (
        "Return the explicitly registered conversion from *source* to *target*, if any.")
    assert (resolve_port_conversion.__name__, resolve_port_conversion.__module__) == (
        "resolve_port_conversion", "corvane.application.saffrel")


def test_records_deep_copy_and_pickle_with_their_conversions():
    assert copy.deepcopy(INTEGER_TO_FLOAT) == INTEGER_TO_FLOAT
    assert dataclasses.asdict(INTEGER_TO_FLOAT)["convert"] is _integer_to_float
    assert pickle.loads(pickle.dumps(INTEGER_TO_FLOAT)) == INTEGER_TO_FLOAT
    assert pickle.loads(pickle.dumps(resolve_port_conversion)) is resolve_port_conversion


def test_loading_without_a_core_data_type_is_the_hosts_import_error():
    code = (
        "import sys, types\n"
        "fake = types.ModuleType('corvane.application.arvelle')\n"
        "fake.__file__ = 'core-\\udcff.so'\n"
        "import corvane.application\n"
        "sys.modules['corvane.application.arvelle'] = fake\n"
        "try:\n"
        "    import corvane.application.saffrel\n"
        "except ImportError as err:\n"
        "    print(ascii((type(err).__name__, str(err), err.name)))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == ascii(("ImportError", "cannot import name 'DataType' from 'corvane.application.arvelle' "
                                 "(core-\udcff.so)", "corvane.application.arvelle"))
