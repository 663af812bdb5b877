"""Vespane's Dravix bridge: conversions both ways and its independence from an installed Dravix."""
import subprocess
import sys

import numpy as np
import pytest

import dravix
from Vespane.Bridges.DravixBridge import DravixToMesh, MeshToDravix
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Mesh import Mesh

ET = ED.ElementType


def test_interleaved_blocks_join_containers_in_global_order():
    data = dravix.MeshData(
        np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]),
        [("tri3", [[0, 1, 2]]), ("bar2", [[0, 1], [2, 3]]), ("tri3", [[1, 3, 2]])],
        point_data={"p": np.array([1.0, 2.0, 3.0, 4.0])},
        cell_data={"block": [np.array([1]), np.array([2, 3]), np.array([4])]},
        point_tags={"left": [0, 2]},
        cell_tags={"mark": [np.array([0]), np.array([1]), np.array([0])]},
    )
    mesh = DravixToMesh(data)
    assert mesh.nodes.shape == (4, 2)
    assert mesh.elements[ET.Bar_2].connectivity.tolist() == [[0, 1], [2, 3]]
    assert mesh.elements[ET.Triangle_3].connectivity.tolist() == [[0, 1, 2], [1, 3, 2]]
    assert mesh.elemFields["block"].tolist() == [2, 3, 1, 4]
    assert mesh.nodesTags["left"].GetIds().tolist() == [0, 2]
    assert mesh.GetElementsInTag("mark").tolist() == [1, 2, 3]


def test_round_trip_through_a_file(tmp_path):
    mesh = Mesh()
    mesh.SetNodes(np.arange(15, dtype=float).reshape(5, 3))
    mesh.elements.GetElementsOfType(ET.Tetrahedron_4).AddNewElements(np.array([[0, 1, 2, 3], [1, 2, 3, 4]]))
    mesh.elements.GetElementsOfType(ET.Point_1).AddNewElements(np.array([[4]]))
    mesh.nodeFields["id"] = np.arange(5)
    mesh.nodeFields["name"] = np.array(list("abcde"), dtype=object)
    mesh.elemFields["volume"] = np.array([0.5, 1.0, 2.0])
    mesh.nodesTags.CreateTag("top").SetIds([4])
    mesh.AddElementsToTag([2], "tips")
    dravix.write(tmp_path / "mesh.dvx", MeshToDravix(mesh))
    back = DravixToMesh(dravix.read(tmp_path / "mesh.dvx"))
    np.testing.assert_array_equal(back.nodes, mesh.nodes)
    assert list(back.elements.keys()) == [ET.Point_1, ET.Tetrahedron_4]
    assert list(back.nodeFields) == ["id"]
    assert back.elemFields["volume"].tolist() == [0.5, 1.0, 2.0]
    assert back.nodesTags["top"].GetIds().tolist() == [4]
    assert back.GetElementsInTag("tips").tolist() == [2]


def test_refusals():
    with pytest.raises(TypeError) as info:
        DravixToMesh(object())
    assert str(info.value) == "DravixToMesh needs Dravix mesh data, not object"

    class Data:
        points = np.zeros((2, 3))
        cells = [("polygon", np.array([[0, 1]]))]
        point_data = {}
        cell_data = {}

    with pytest.raises(ValueError) as info:
        DravixToMesh(Data())
    assert str(info.value) == "Dravix cell type 'polygon' has no Vespane element type"


def test_element_fields_must_have_one_row_per_element():
    # A longer field would otherwise lose its extra rows silently when split into cell blocks.
    mesh = Mesh()
    mesh.SetNodes(np.zeros((3, 3)))
    mesh.elements.GetElementsOfType(ET.Triangle_3).AddNewElements(np.array([[0, 1, 2]]))
    mesh.elemFields["long"] = np.arange(3.0)
    with pytest.raises(ValueError) as info:
        MeshToDravix(mesh)
    assert str(info.value) == "element field 'long' has 3 rows, expected 1"


def test_bridge_imports_without_dravix():
    code = (
        "import sys\n"
        "sys.modules['dravix'] = None\n"
        "from Vespane.Bridges.DravixBridge import DravixToMesh, MeshToDravix\n"
        "from Vespane.MeshContainers.Mesh import Mesh\n"
        "try:\n"
        "    MeshToDravix(Mesh())\n"
        "except ImportError as error:\n"
        "    print(type(error).__name__)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout == "ModuleNotFoundError\n"
