"""The mesh document: stable id fields, equality, text forms and the VTK conversion."""
import dataclasses
import subprocess
import sys

import numpy as np
import pytest
from vtkmodules.util.numpy_support import vtk_to_numpy

from corvane.domain import lomberd
from corvane.domain.lomberd import MeshDocument
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Mesh import Mesh
from Vespane.Types import VespaneIndex

NODE_TEXT = "MeshDocument node IDs do not match its Vespane mesh"
ELEMENT_TEXT = "MeshDocument element IDs do not match its Vespane mesh"


def make_mesh(nodes=4, bars=((0, 1), (1, 2), (2, 3))):
    mesh = Mesh()
    mesh.SetNodes(np.zeros((nodes, 3)))
    if bars:
        mesh.elements.GetElementsOfType(ED.ElementType.Bar_2).AddNewElements(np.array(bars))
    return mesh


def test_module_surface():
    assert lomberd.__doc__ == "The canonical, editable mesh document."
    assert lomberd.dataclass is dataclasses.dataclass and lomberd.field is dataclasses.field
    assert lomberd.np is np and lomberd.Mesh is Mesh and lomberd.VespaneIndex is VespaneIndex
    assert MeshDocument.__doc__ == "Own a Vespane mesh and application-level state without UI dependencies."
    assert MeshDocument.to_vtk_unstructured_grid.__doc__ == (
        "Create a VTK projection with stable Vespane node and element ID arrays.")
    assert MeshDocument.__module__ == "corvane.domain.lomberd"
    assert [(f.name, f.init, f.repr) for f in dataclasses.fields(MeshDocument)] == [
        ("mesh", True, True), ("_mesh", False, False)]


def test_mesh_is_required():
    with pytest.raises(TypeError):
        MeshDocument()


def test_document_numbers_nodes_and_elements_on_the_callers_mesh():
    mesh = make_mesh()
    document = MeshDocument(mesh=mesh)
    assert document.mesh is mesh
    node_ids, element_ids = mesh.nodeFields["corvane_node_id"], mesh.elemFields["corvane_element_id"]
    assert node_ids.tolist() == [0, 1, 2, 3] and element_ids.tolist() == [0, 1, 2]
    assert node_ids.dtype == VespaneIndex and element_ids.dtype == VespaneIndex
    assert document.get_Vespane_node_ids() is node_ids
    assert document.get_vespane_elements_ids() is element_ids


def test_mesh_without_nodes_or_elements_gets_empty_ids():
    document = MeshDocument(Mesh())
    assert document.get_Vespane_node_ids().shape == (0,)
    assert document.get_vespane_elements_ids().shape == (0,)


def test_present_id_fields_stay_untouched():
    mesh = make_mesh(nodes=3, bars=None)
    odd = np.array([10, 20, 30], dtype=np.int16)
    mesh.nodeFields["corvane_node_id"] = odd
    document = MeshDocument(mesh)
    assert document.get_Vespane_node_ids() is odd
    assert odd.tolist() == [10, 20, 30] and odd.dtype == np.int16
    ids = document.get_vespane_elements_ids()
    document.mesh = mesh
    assert document.get_vespane_elements_ids() is ids and mesh.nodeFields["corvane_node_id"] is odd


def test_ids_returned_are_the_stored_objects():
    document = MeshDocument(make_mesh())
    document.get_Vespane_node_ids()[0] = 99
    assert document.mesh.nodeFields["corvane_node_id"][0] == 99


@pytest.mark.parametrize("field_mapping, field, length, text", [
    ("nodeFields", "corvane_node_id", 3, NODE_TEXT),
    ("elemFields", "corvane_element_id", 4, ELEMENT_TEXT),
])
def test_refused_mesh_leaves_document_and_mesh_as_they_were(field_mapping, field, length, text):
    previous = make_mesh()
    document = MeshDocument(previous)
    rejected = make_mesh()
    getattr(rejected, field_mapping)[field] = np.arange(length)
    as_given = (list(rejected.nodeFields), list(rejected.elemFields))
    with pytest.raises(ValueError) as info:
        document.mesh = rejected
    assert str(info.value) == text
    assert document.mesh is previous
    assert (list(rejected.nodeFields), list(rejected.elemFields)) == as_given
    with pytest.raises(ValueError) as info:
        MeshDocument(rejected)
    assert str(info.value) == text
    assert (list(rejected.nodeFields), list(rejected.elemFields)) == as_given


def test_value_without_mesh_interface_is_not_stored():
    mesh = make_mesh()
    document = MeshDocument(mesh)
    with pytest.raises(AttributeError):
        document.mesh = object()
    assert document.mesh is mesh


def test_id_calls_read_the_mesh_in_its_current_state():
    mesh = make_mesh()
    document = MeshDocument(mesh)
    mesh.elements.GetElementsOfType(ED.ElementType.Point_1).AddNewElements([0])
    with pytest.raises(ValueError) as info:
        document.get_vespane_elements_ids()
    assert str(info.value) == ELEMENT_TEXT
    del mesh.elemFields["corvane_element_id"]
    assert document.get_vespane_elements_ids().tolist() == [0, 1, 2, 3]


def test_text_and_printable_forms():
    mesh = make_mesh()
    document = MeshDocument(mesh)
    assert str(document) == str(mesh)
    assert repr(document) == "MeshDocument (" + str(mesh) + ")"


def test_equality_and_hashing():
    mesh = make_mesh()
    assert MeshDocument(mesh) == MeshDocument(mesh)
    assert MeshDocument(mesh) != MeshDocument(make_mesh())
    assert MeshDocument(mesh) != mesh
    with pytest.raises(TypeError):
        {MeshDocument(mesh)}
    with pytest.raises(TypeError):
        {MeshDocument(mesh): 1}


def test_vtk_conversion_carries_the_id_arrays():
    document = MeshDocument(make_mesh())
    grid = document.to_vtk_unstructured_grid()
    assert (grid.GetNumberOfPoints(), grid.GetNumberOfCells()) == (4, 3)
    assert vtk_to_numpy(grid.GetPointData().GetArray("corvane_node_id")).tolist() == [0, 1, 2, 3]
    assert vtk_to_numpy(grid.GetCellData().GetArray("corvane_element_id")).tolist() == [0, 1, 2]


def test_missing_vtk_bridge_raises_the_import_error(monkeypatch):
    document = MeshDocument(make_mesh())
    monkeypatch.setitem(sys.modules, "Vespane.Bridges.vtkBridge", None)
    with pytest.raises(ImportError) as info:
        document.to_vtk_unstructured_grid()
    assert "Vespane.Bridges.vtkBridge" in str(info.value)


@pytest.mark.parametrize("blocked", ["numpy", "Vespane.MeshContainers.Mesh", "Vespane.Types"])
def test_module_does_not_load_without_numpy_or_vespane(blocked):
    code = (f"import sys; sys.modules[{blocked!r}] = None\n"
            "try:\n    import corvane.domain.lomberd\nexcept ImportError as e:\n    print(e.name)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == blocked


def test_vtk_is_imported_only_when_a_conversion_is_asked_for():
    code = ("import sys, corvane.adapters.quintar, corvane.domain.lomberd\n"
            "print(sorted(name for name in sys.modules if name.startswith(('vtkmodules', 'Vespane.Bridges.'))))\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "[]"


def test_setter_runs_the_id_steps_through_the_instance_in_order(monkeypatch):
    calls = []
    for name in ("get_Vespane_node_ids", "get_vespane_elements_ids"):
        original = getattr(MeshDocument, name)
        monkeypatch.setattr(MeshDocument, name,
                            lambda self, _name=name, _original=original: calls.append(_name) or _original(self))
    mesh = make_mesh()
    document = MeshDocument(mesh)
    assert calls == ["get_Vespane_node_ids", "get_vespane_elements_ids"]
    assert document.mesh is mesh and "corvane_element_id" in mesh.elemFields
