"""The standard data types and the parameter editor kinds."""
import subprocess
import sys

import pytest
from PIL import Image

from corvane.adapters import quintar
from corvane.application.arvelle import DataType
from corvane.domain.lomberd import MeshDocument
from Vespane.LinAlg.Transform import Transform
from Vespane.MeshContainers.Filters.FilterObjects import ElementFilter
from Vespane.MeshContainers.Filters.FilterOperators import FilterOperatorBase, UnionFilter
from Vespane.MeshContainers.Mesh import Mesh

CATALOGUE = [
    ("ANY", "any", "Any", object),
    ("STRING", "string", "Text", str),
    ("STR_SELECT", "str", "select str", str),
    ("BOOLEAN", "boolean", "Boolean", bool),
    ("INTEGER", "integer", "Integer", int),
    ("FLOAT", "float", "Float", float),
    ("LIST_STR", "list[str]", "List Text", list[str]),
    ("LIST_INT", "list[int]", "List Ints", list[int]),
    ("LIST_FLOAT", "list[float]", "List Floats", list[float]),
    ("FILE", "filename", "Path", str),
    ("LOMBERD", "mesh-document", "Mesh document", MeshDocument),
    ("TABLE_DOCUMENT", "table-document", "Table", dict),
    ("IMAGE", "image", "Image", Image.Image),
    ("VESPANE_ELEMENT_FILTER", "filter-like", "Selector", (ElementFilter, FilterOperatorBase)),
    ("VEC3D", "VEC3D", "3D Vector", list[float]),
    ("VEC2D", "VEC2D", "2D Vector", list[float]),
    ("VEC3DI", "VEC3D", "3D Vector", list[int]),
    ("VEC2DI", "VEC2D", "2D Vector", list[int]),
    ("MULTI_SELECT", "list[bool]", "List bool", list[bool]),
    ("SELECT_SERVER_FILENAME", "ServerFile", "Text", str),
    ("TRANSFORM_T", "Transform", "Transfrom", Transform),
]

KINDS = ["TEXT", "STR_SELECT", "BOOLEAN", "INTEGER", "FLOAT", "LIST_STR", "LIST_INT", "LIST_FLOAT", "FILE",
         "VEC3D", "VEC2D", "MULTI_SELECT", "SELECT_SERVER_FILENAME"]


@pytest.mark.parametrize("constant, id_, label, python_type", CATALOGUE)
def test_catalogue_constant(constant, id_, label, python_type):
    data_type = getattr(quintar, constant)
    assert type(data_type) is DataType
    assert (data_type.id, data_type.label, data_type.python_type) == (id_, label, python_type)


def test_constants_are_distinct_objects_in_definition_order():
    names = [name for name in vars(quintar) if name.isupper()]
    assert names == [row[0] for row in CATALOGUE]
    assert len({id(getattr(quintar, name)) for name in names}) == 21
    assert quintar.VEC3DI is not quintar.VEC3D and quintar.VEC3DI != quintar.VEC3D


def test_module_has_no_docstring_and_keeps_its_imports():
    assert quintar.__doc__ is None
    assert (quintar.Transform, quintar.ElementFilter, quintar.FilterOperatorBase, quintar.Image,
            quintar.DataType, quintar.MeshDocument) == (
        Transform, ElementFilter, FilterOperatorBase, Image.Image, DataType, MeshDocument)


def test_parameter_kind_members_are_the_constants_themselves():
    kind = quintar.ParameterKind
    assert kind.__bases__ == (object,) and kind.__module__ == "corvane.adapters.quintar"
    assert kind.__doc__ == "UI-neutral editor semantics for a persisted node parameter."
    assert [name for name in vars(kind) if name.isupper()] == KINDS
    assert kind.TEXT is quintar.STRING and kind.VEC3D is quintar.VEC3D
    for name in KINDS[1:]:
        assert getattr(kind, name) is getattr(quintar, name)
    for name in ("ANY", "LOMBERD", "TABLE_DOCUMENT", "IMAGE", "VESPANE_ELEMENT_FILTER", "VEC3DI", "VEC2DI",
                 "TRANSFORM_T"):
        assert not hasattr(kind, name)


@pytest.mark.parametrize("constant, value, accepted", [
    ("ANY", object(), True),
    ("VEC3DI", [1, 2, 3], True),
    ("VEC3DI", [1.0, 2.0, 3.0], False),
    ("VEC3D", [1.0, 2.0, 3.0], True),
    ("FILE", "a.vtu", True),
    ("TABLE_DOCUMENT", {"x": [1]}, True),
    ("VESPANE_ELEMENT_FILTER", ElementFilter(dimensionality=[2]), True),
    ("VESPANE_ELEMENT_FILTER", UnionFilter(filters=[]), True),
    ("VESPANE_ELEMENT_FILTER", "filter", False),
    ("TRANSFORM_T", Transform(), True),
    ("LOMBERD", MeshDocument(Mesh()), True),
    ("LOMBERD", Mesh(), False),
])
def test_admitted_values(constant, value, accepted):
    assert getattr(quintar, constant).accepts(value) is accepted


def test_file_does_not_admit_a_path_object(tmp_path):
    assert quintar.FILE.accepts(tmp_path) is False


@pytest.mark.parametrize("blocked, reported", [
    (["Vespane.LinAlg.Transform"], "Vespane.LinAlg.Transform"),
    (["corvane.domain.lomberd", "PIL.Image"], "PIL.Image"),
    (["corvane.domain.lomberd", "Vespane.MeshContainers.Filters.FilterOperators"],
     "Vespane.MeshContainers.Filters.FilterOperators"),
    (["corvane.domain.lomberd"], "corvane.domain.lomberd"),
])
def test_module_does_not_load_without_its_imports_and_reports_the_first(blocked, reported):
    code = ("import sys\n"
            f"for name in {blocked!r}:\n    sys.modules[name] = None\n"
            "try:\n    import corvane.adapters.quintar\nexcept ImportError as e:\n"
            "    print(type(e).__name__, e.name)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.split() == ["ModuleNotFoundError", reported]


def test_a_module_lacking_a_name_fails_as_the_host_statement_does(tmp_path):
    (tmp_path / "stub.py").write_text("")
    code = (f"import sys\nsys.path.insert(0, {str(tmp_path)!r})\nimport stub\n"
            "sys.modules['Vespane.LinAlg.Transform'] = stub\n"
            "def report(e):\n    print(repr((str(e), e.name, e.path, e.name_from)))\n"
            "try:\n    from Vespane.LinAlg.Transform import Transform\nexcept ImportError as e:\n    report(e)\n"
            "try:\n    import corvane.adapters.quintar\nexcept ImportError as e:\n    report(e)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    host, ours = result.stdout.splitlines()
    assert ours == host
    assert "cannot import name 'Transform' from 'stub'" in host
