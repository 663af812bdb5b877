"""Mesh, element containers, tags, global element ids and copy-on-write views."""
import copy
import importlib

import numpy as np
import pytest

from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.ElementsContainers import AllElements, ElementsContainer
from Vespane.MeshContainers.Mesh import HandOverNodes, Mesh, NewNodesArray
from Vespane.Types import VespaneIndex

ET = ED.ElementType


def make_mesh():
    """Five nodes in the plane: two triangles (added first) and one bar, a node tag and element tags."""
    mesh = Mesh()
    mesh.SetNodes([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0], [2.0, 2.0]], generateOriginalIDs=True)
    mesh.elements.GetElementsOfType(ET.Triangle_3).AddNewElements([[0, 1, 2], [1, 3, 2]])
    mesh.elements.GetElementsOfType(ET.Bar_2).AddNewElements([3, 4])
    mesh.nodesTags.CreateTag("corner").SetIds([0, 1])
    mesh.AddElementsToTag([0, 2], "mixed")
    mesh.nodeFields["t"] = np.arange(5.0)
    mesh.elemFields["e"] = np.array([10, 20, 30])
    return mesh


# ---- import surface ------------------------------------------------------------------------------

LOAD_TIME_NAMES = [
    ("Vespane.Types", "VespaneIndex"),
    ("Vespane.MeshContainers.Mesh", "Mesh"),
    ("Vespane.MeshContainers.ElementsContainers", "AllElements"),
    ("Vespane.MeshContainers.ElementsContainers", "ElementsContainer"),
    ("Vespane.MeshContainers.Filters.FilterObjects", "ElementFilter"),
    ("Vespane.MeshContainers.Filters.FilterOperators", "FilterOperatorBase"),
    ("Vespane.LinAlg.Transform", "Transform"),
    ("Vespane.MeshTools.ConstantRectilinearMeshTools", "CreateConstantRectilinearMesh"),
    ("Vespane.MeshTools.MeshInspectionTools", "ExtractElementsByElementFilter"),
    ("Vespane.MeshTools.MeshTools", "GetElementsCenters"),
    ("Vespane.MeshTools.MeshFieldOperations", "GetFieldTransferOp"),
    ("Vespane.FE.DofNumbering", "ComputeDofNumbering"),
    ("Vespane.FE.Fields.FEField", "FEField"),
    ("Vespane.FE.Spaces.FESpaces", "LagrangeSpaceP0"),
    ("Vespane.Bridges.vtkBridge", "MeshToVtk"),
    ("Vespane.Bridges.MeshIOBridge", "MeshIOToMesh"),
    ("Vespane.Bridges.MeshIOBridge", "MeshToMeshIO"),
] + [("Vespane.MeshTools.MeshCreationTools", name) for name in (
    "Create0DElementContainerForEveryPoint", "CreateCube", "CreateDisk", "CreateMeshFromCellsDict",
    "CreateMeshOf", "CreateMeshOfTriangles", "CreateSquare", "CreateUniformMeshOfBars", "MeshToSimplex",
    "MirrorMesh", "QuadToLin", "SubDivideMesh", "ToQuadraticMesh")]


@pytest.mark.parametrize("module, name", LOAD_TIME_NAMES)
def test_every_name_callers_import_exists(module, name):
    assert getattr(importlib.import_module(module), name) is not None


def test_element_description_is_a_submodule_of_the_containers_package():
    from Vespane.MeshContainers import ElementsDescription

    assert ElementsDescription is importlib.import_module("Vespane.MeshContainers.ElementsDescription")


# ---- element types -------------------------------------------------------------------------------

def test_element_type_is_an_enum_in_the_fixed_order():
    names = [et.name for et in ET]
    assert names[:5] == ["Element_NA", "Point_1", "Bar_2", "Bar_3", "Triangle_3"]
    assert names[-1] == "Hexahedron_27" and len(names) == 18
    assert ET["Tetrahedron_4"] is ET.Tetrahedron_4
    with pytest.raises(KeyError):
        ET["Triangle"]
    assert copy.deepcopy(ET.Triangle_3) is ET.Triangle_3
    assert {ET.Bar_2: 1}[ET.Bar_2] == 1


@pytest.mark.parametrize("et, dim, nodes, vtk, meshio_name", [
    (ET.Point_1, 0, 1, 1, "vertex"),
    (ET.Triangle_6, 2, 6, 22, "triangle6"),
    (ET.Hexahedron_8, 3, 8, 12, "hexahedron"),
    (ET.Pyramid_13, 3, 13, 27, "pyramid13"),
])
def test_element_type_tables(et, dim, nodes, vtk, meshio_name):
    assert (ED.dimensionality[et], ED.numberOfNodes[et], ED.vtkNumber[et], ED.meshioName[et]) == (
        dim, nodes, vtk, meshio_name)
    assert ED.typeFromMeshio[meshio_name] is et


# ---- mesh ----------------------------------------------------------------------------------------

def test_empty_mesh():
    mesh = Mesh()
    assert mesh.nodes.shape == (0, 3)
    assert (mesh.GetNumberOfNodes(), mesh.GetNumberOfElements()) == (0, 0)
    assert mesh.nodeFields == {} and mesh.elemFields == {} and len(mesh.nodesTags) == 0
    assert str(mesh) == ("Mesh: 0 nodes (dim 3), 0 elements []; node fields: -; element fields: -; "
                         "node tags: -; element tags: -")


def test_text_form_lists_types_fields_and_tags():
    assert str(make_mesh()) == (
        "Mesh: 5 nodes (dim 2), 3 elements [Bar_2: 1, Triangle_3: 2]; node fields: t; "
        "element fields: e; node tags: corner; element tags: mixed")


@pytest.mark.parametrize("positions, shape", [
    ([1.0, 2.0, 3.0], (3, 1)),
    ([[1, 2]], (1, 2)),
    (np.zeros((4, 5), dtype=np.float32), (4, 5)),
])
def test_set_nodes_stores_a_float_copy_row_per_node(positions, shape):
    mesh = Mesh()
    mesh.SetNodes(positions, generateOriginalIDs=True)
    assert mesh.nodes.shape == shape and mesh.nodes.dtype == np.float64
    assert mesh.nodes.flags.c_contiguous and mesh.nodes is not positions
    assert mesh.originalIDNodes.tolist() == list(range(shape[0]))


def test_set_nodes_keeps_a_handed_over_array_once():
    handed = NewNodesArray(3, 2)
    handed[:] = [[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]
    kept, copied, from_view = Mesh(), Mesh(), Mesh()
    kept.SetNodes(handed, generateOriginalIDs=True)
    assert type(kept.nodes) is np.ndarray and np.shares_memory(kept.nodes, handed)
    assert kept.nodes.tolist() == [[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]
    assert kept.originalIDNodes.tolist() == [0, 1, 2]
    # Taken once only; arrays derived from a fresh one are never taken.
    copied.SetNodes(handed)
    fresh = NewNodesArray(3, 2)
    from_view.SetNodes(fresh[:, :])
    assert not np.shares_memory(copied.nodes, handed) and copied.nodes.tolist() == kept.nodes.tolist()
    assert not np.shares_memory(from_view.nodes, fresh) and from_view.nodes.shape == (3, 2)


@pytest.mark.parametrize("handed, kept", [
    (np.arange(6.0).reshape(3, 2), True),
    (np.arange(6.0).reshape(3, 2).astype(">f8"), False),   # not in the machine's order
    (np.arange(6.0).reshape(2, 3).T, False),                # not C-ordered
    (np.arange(6).reshape(3, 2), False),                    # not float64
])
def test_set_nodes_keeps_an_array_handed_over_as_it_is_only_when_it_can(handed, kept):
    mesh = Mesh()
    mesh.SetNodes(HandOverNodes(handed))
    assert np.shares_memory(mesh.nodes, handed) == kept
    assert mesh.nodes.tolist() == np.asarray(handed, dtype=float).tolist() and mesh.nodes.dtype == np.float64


@pytest.mark.parametrize("positions, error, text", [
    (np.zeros((2, 2, 2)), ValueError, "node positions must be a 2-D array, got shape (2, 2, 2)"),
    ([["a", "b"]], TypeError, "node positions must be numbers, not <U1"),
])
def test_set_nodes_refuses(positions, error, text):
    with pytest.raises(error) as info:
        Mesh().SetNodes(positions)
    assert str(info.value) == text


def test_fields_and_node_array_are_kept_by_identity():
    mesh, other = Mesh(), make_mesh()
    array = np.zeros((2, 3))
    mesh.nodes = array
    mesh.nodeFields = other.nodeFields
    assert mesh.nodes is array and mesh.nodeFields is other.nodeFields
    assert mesh.nodesTags is mesh.nodesTags and mesh.elements is mesh.elements
    assert mesh == mesh and mesh != Mesh()


# ---- element containers --------------------------------------------------------------------------

def test_add_new_elements_appends_rows_and_leaves_the_input_alone():
    container = ElementsContainer(ET.Triangle_3)
    rows = np.array([[0, 1, 2]], dtype=np.int32)
    assert container.AddNewElements(rows) == 1
    assert container.AddNewElements([3, 4, 5]) == 2
    assert container.connectivity.tolist() == [[0, 1, 2], [3, 4, 5]]
    assert container.connectivity.dtype == VespaneIndex and container.originalIds.tolist() == [0, 1]
    assert rows.flags.writeable
    assert repr(container) == "ElementsContainer(Triangle_3, 2 elements, tags: -)"


@pytest.mark.parametrize("rows", [
    np.array([[0, 1, 2], [3, 4, 5]], dtype=np.int64),
    np.array([[0, 1, 2], [3, 4, 5]], dtype=">i8"),                   # as binary files give them
    np.array([[0, 1, 2], [3, 4, 5]], dtype=np.int32),
    np.array([[0, 9, 1, 9, 2], [3, 9, 4, 9, 5]], dtype=np.int64)[:, ::2],  # not contiguous
    np.arange(6, dtype=np.int64),                                    # reshaped below: a view
])
def test_connectivity_is_a_private_native_copy(rows):
    first, second = ElementsContainer(ET.Triangle_3), ElementsContainer(ET.Triangle_3)
    first.AddNewElements(rows.reshape(2, 3))
    second.connectivity = rows.reshape(2, 3)
    second.AddNewElements(rows.reshape(2, 3))
    rows[...] = 7
    for container, expected in ((first, [[0, 1, 2], [3, 4, 5]]), (second, [[0, 1, 2], [3, 4, 5]] * 2)):
        assert container.connectivity.tolist() == expected
        assert container.connectivity.dtype == VespaneIndex and container.connectivity.dtype.isnative
        assert container.connectivity.flags.c_contiguous and not container.connectivity.flags.writeable
    assert first.originalIds.tolist() == [0, 1] and second.originalIds.tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize("elementType, rows, error, text", [
    (ET.Bar_2, np.array([[0, 3], [-5, 1]], dtype=">i8"), ValueError, "connectivity holds the negative node index -5"),
    (ET.Tetrahedron_4, [[0, 1, 2]], ValueError,
     "Tetrahedron_4 elements have 4 nodes; connectivity of shape (1, 3) does not fit"),
    (ET.Bar_2, [[0, -1]], ValueError, "connectivity holds the negative node index -1"),
    (ET.Bar_2, [[0.0, 1.0]], TypeError, "connectivity must hold integer node indices, not float64"),
    (ET.Bar_2, np.array([[0, 2**63]], dtype=np.uint64), ValueError,
     "connectivity node indices must lie within the index range, got 9223372036854775808"),
])
def test_add_new_elements_refuses(elementType, rows, error, text):
    container = ElementsContainer(elementType)
    with pytest.raises(error) as info:
        container.AddNewElements(rows)
    assert str(info.value) == text
    assert container.GetNumberOfElements() == 0


# ---- connectivity handed over by a bridge ----------------------------------------------------------

ROWS = [[0, 1, 2], [3, 4, 5]]


@pytest.mark.parametrize("dtype", ["<i8", ">i8"])
def test_handed_over_rows_become_the_container_s_own_without_a_copy(dtype):
    given = np.array(ROWS, dtype=dtype)
    container = ElementsContainer(ET.Triangle_3)
    assert container._add_rows(given, handedOver=True) == 5
    rows = container.connectivity
    assert np.shares_memory(rows, given)
    assert rows.tolist() == ROWS and rows.dtype == VespaneIndex and rows.dtype.isnative
    # Nothing writes into the container's rows, through the giver's array either.
    assert not rows.flags.writeable and not given.flags.writeable
    assert container.originalIds.tolist() == [0, 1]
    assert container._add_rows(np.array([[6, 7, 8]], dtype=dtype), handedOver=True) == 8
    assert container.connectivity.tolist() == ROWS + [[6, 7, 8]] and container.originalIds.tolist() == [0, 1, 2]


class Subclass(np.ndarray):
    pass


def own(array, writeable=True):
    """A copy of `array` that owns its memory (and may be made read-only)."""
    array = np.array(array, order="K")
    array.flags.writeable = writeable
    return array


@pytest.mark.parametrize("given", [
    pytest.param(own(np.asfortranarray(np.array(ROWS, dtype=">i8"))), id="not C-contiguous"),
    pytest.param(own(np.array(ROWS, dtype=">i8"), writeable=False), id="read-only"),
    pytest.param(np.array(ROWS * 2, dtype=">i8")[:2], id="a view of another array"),
    pytest.param(np.array(ROWS, dtype=np.int32), id="32-bit"),
    pytest.param(np.array(ROWS, dtype=np.uint64), id="unsigned"),
    pytest.param(np.array(ROWS, dtype=">i8").view(Subclass).copy(), id="a subclass"),
    pytest.param(np.array(ROWS[0], dtype=">i8"), id="one flat row"),
    pytest.param(ROWS, id="a list"),
])
def test_handed_over_input_unfit_to_keep_is_copied(given):
    array = np.asarray(given)
    before, writeable = array.copy(), array.flags.writeable
    container = ElementsContainer(ET.Triangle_3)
    container._add_rows(given, handedOver=True)
    assert container.connectivity.tolist() == before.reshape(-1, 3).tolist()
    assert not np.shares_memory(container.connectivity, array)
    assert array.tobytes() == before.tobytes() and array.flags.writeable == writeable


@pytest.mark.parametrize("dtype", ["<i8", ">i8"])
def test_refused_handed_over_rows_are_left_as_they_came(dtype):
    given = np.array([[0, 1, 2], [3, -4, 5]], dtype=dtype)
    before = given.tobytes()
    container = ElementsContainer(ET.Triangle_3)
    with pytest.raises(ValueError) as info:
        container._add_rows(given, handedOver=True)
    assert str(info.value) == "connectivity holds the negative node index -4"
    assert given.tobytes() == before and given.flags.writeable and container.GetNumberOfElements() == 0


@pytest.mark.parametrize("elementType, error, text", [
    ("Triangle_3", TypeError, "ElementsContainer needs an ElementType member, not str"),
    (ET.Element_NA, ValueError, "ElementsContainer needs a real element type, not Element_NA"),
])
def test_container_needs_a_real_element_type(elementType, error, text):
    with pytest.raises(error) as info:
        ElementsContainer(elementType)
    assert str(info.value) == text


def test_all_elements_iterate_in_type_order_and_replace_by_type():
    elements = AllElements()
    hexes, points = ElementsContainer(ET.Hexahedron_8), ElementsContainer(ET.Point_1)
    elements.AddContainer(hexes)
    elements.AddContainer(points)
    assert elements.keys() == [ET.Point_1, ET.Hexahedron_8]
    assert elements.values() == [points, hexes]
    replacement = ElementsContainer(ET.Point_1)
    elements.AddContainer(replacement)
    assert elements[ET.Point_1] is replacement and len(elements) == 2
    points.tags.CreateTag("b")
    hexes.tags.CreateTag("a")
    replacement.tags.CreateTag("a")
    assert elements.GetTagsNames() == ["a"]


def test_global_element_ids_follow_type_order():
    mesh = make_mesh()  # the bar (Bar_2) comes before the triangles in global order
    assert mesh.GetElementsInTag("mixed").tolist() == [0, 2]
    assert mesh.elements[ET.Bar_2].tags["mixed"].GetIds().tolist() == [0]
    assert mesh.elements[ET.Triangle_3].tags["mixed"].GetIds().tolist() == [1]
    mesh.AddElementsToTag([], "nothing")
    assert "nothing" not in mesh.elements.GetTagsNames()
    assert mesh.GetElementsInTag("nothing").tolist() == []
    with pytest.raises(ValueError) as info:
        mesh.AddElementsToTag([3], "x")
    assert str(info.value) == "element id 3 is out of range for 3 elements"


def test_tag_ids_past_their_container_name_no_element():
    mesh = make_mesh()
    mesh.elements[ET.Bar_2].tags["mixed"].SetIds([0, 1, 5])  # the bar container holds one element
    assert mesh.GetElementsInTag("mixed").tolist() == [0, 2]


# ---- tags ----------------------------------------------------------------------------------------

def test_tags_create_rename_delete():
    tags = make_mesh().nodesTags
    corner = tags["corner"]
    assert tags.CreateTag("corner") is corner and tags.CreateTag("corner", False) is corner
    with pytest.raises(ValueError) as info:
        tags.CreateTag("corner", True)
    assert str(info.value) == "tag 'corner' already exists"
    tags.CreateTag("b")
    tags.RenameTag("corner", "a")
    tags.RenameTag("a", "a")
    assert tags.keys() == ["a", "b"] and corner.name == "a" and corner.GetIds().tolist() == [0, 1]
    with pytest.raises(ValueError):
        tags.RenameTag("a", "b")
    with pytest.raises(KeyError):
        tags.RenameTag("gone", "c")
    tags.DeleteTags("b")
    tags.DeleteTags(["a", "never"])
    assert len(tags) == 0 and list(tags) == []


def test_tag_ids_are_sorted_unique_and_read_only():
    tag = Mesh().nodesTags.CreateTag("t")
    tag.SetIds(np.array([5, 1, 5, 3]), "t")
    other = Mesh().nodesTags.CreateTag("o")
    other.SetIds([2, 3])
    tag.Merge(other)
    tag.AddToTag([0])
    ids = tag.GetIds()
    assert ids.tolist() == [0, 1, 2, 3, 5] and ids.dtype == VespaneIndex and len(tag) == 5
    with pytest.raises(ValueError):
        ids[0] = 7
    tag.SetIds([10**12, 3, 3])
    assert tag.GetIds().tolist() == [3, 10**12]
    with pytest.raises(ValueError) as info:
        tag.SetIds([-1])
    assert str(info.value) == "ids must not be negative"
    with pytest.raises(ValueError) as info:
        tag.SetIds([2**63])
    assert str(info.value) == "tag ids must lie within the index range, got 9223372036854775808"
    assert tag.GetIds().tolist() == [3, 10**12]


# ---- views ---------------------------------------------------------------------------------------

def _rename_node_tag(v):
    v.nodesTags.RenameTag("corner", "c")


def _merge_element_tags(v):
    v.elements[ET.Triangle_3].tags.CreateTag("other").Merge(v.elements[ET.Triangle_3].tags["mixed"])


VIEW_EDITS = {
    "nodes reassigned": lambda v: setattr(v, "nodes", v.nodes + 1.0),
    "node field set": lambda v: v.nodeFields.__setitem__("t", np.zeros(5)),
    "node field added": lambda v: v.nodeFields.__setitem__("new", np.zeros(5)),
    "element fields replaced": lambda v: setattr(v, "elemFields", {}),
    "elements replaced": lambda v: setattr(v, "elements", AllElements()),
    "node tag renamed": _rename_node_tag,
    "node tag ids set": lambda v: v.nodesTags["corner"].SetIds([4]),
    "node tags deleted": lambda v: v.nodesTags.DeleteTags("corner"),
    "element tag created and merged": _merge_element_tags,
    "element tag filled": lambda v: v.AddElementsToTag([0, 1, 2], "mixed"),
    "elements added": lambda v: v.elements[ET.Bar_2].AddNewElements([0, 4]),
}


@pytest.mark.parametrize("edit", VIEW_EDITS.values(), ids=VIEW_EDITS.keys())
def test_editing_a_view_never_changes_the_original(edit):
    mesh = make_mesh()
    before = str(mesh), mesh.nodes.copy(), mesh.nodeFields["t"].copy(), mesh.GetElementsInTag("mixed").tolist()
    fields, elements = mesh.nodeFields, mesh.elements
    view = mesh.View()
    assert view.nodes is mesh.nodes and view.nodeFields["t"] is mesh.nodeFields["t"]
    edit(view)
    assert (str(mesh), mesh.GetElementsInTag("mixed").tolist()) == (before[0], before[3])
    assert np.array_equal(mesh.nodes, before[1]) and np.array_equal(mesh.nodeFields["t"], before[2])
    assert mesh.nodeFields is fields and mesh.elements is elements
    assert mesh.nodesTags["corner"].GetIds().tolist() == [0, 1]
    assert mesh.elements[ET.Bar_2].connectivity.tolist() == [[3, 4]]
