"""The CGNS bridge: CGNS/Python trees to Vespane meshes and back."""

import numpy as np
import pytest
from vtkmodules.util.numpy_support import vtk_to_numpy
from vtkmodules.vtkCommonDataModel import vtkQuadraticWedge, vtkWedge
from vtkmodules.vtkFiltersVerdict import vtkCellSizeFilter

from Vespane.Bridges.CGNSBridge import CGNSToMesh, MeshToCGNS
from Vespane.Bridges.vtkBridge import MeshToVtk
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Mesh import Mesh

ET = ED.ElementType


def chars(text):
    return np.frombuffer(text.encode(), "S1").copy()


def section(name, code, start, conn):
    conn = np.asarray(conn, np.int64)
    return [name, np.array([code, 0], np.int32), [
        ["ElementRange", np.array([start, start + len(conn) - 1]), [], "IndexRange_t"],
        ["ElementConnectivity", conn.ravel(), [], "DataArray_t"],
    ], "Elements_t"]


def tree_of(zone_children, n_nodes=5, zone_type="Unstructured", coords=None):
    coords = np.arange(n_nodes * 3, dtype=float).reshape(n_nodes, 3) if coords is None else np.asarray(coords)
    n_nodes = len(coords)
    zone = ["Zone", np.array([[n_nodes, 1, 0]]), [
        ["ZoneType", zone_type, [], "ZoneType_t"],
        ["GridCoordinates", None, [[f"Coordinate{a}", coords[:, i], [], "DataArray_t"]
                                   for i, a in enumerate("XYZ")], "GridCoordinates_t"],
        *zone_children,
    ], "Zone_t"]
    return ["CGNSTree", None, [["Base", np.array([3, 3], np.int32), [zone], "CGNSBase_t"]], "CGNSTree_t"]


def test_sections_fields_and_tags_follow_element_numbers():
    # CGNS numbers the two tetrahedra 1-2 and the triangle 3; the library puts triangles first.
    tree = tree_of([
        section("Tets", 10, 1, [[1, 2, 3, 4], [2, 3, 4, 5]]),
        section("Tris", 5, 3, [[1, 2, 5]]),
        ["Cells", None, [["GridLocation", chars("CellCenter"), [], "GridLocation_t"],
                         ["e", np.array([10.0, 20.0, 30.0]), [], "DataArray_t"]], "FlowSolution_t"],
        ["Nodes", None, [["p", np.arange(10.0).reshape(5, 2), [], "DataArray_t"]], "FlowSolution_t"],
        ["ZoneBC", None, [
            ["inlet", chars("BCWall"), [["PointList", np.array([[1, 5]]), [], "IndexArray_t"]], "BC_t"],
            ["walls", chars("BCWall"), [["PointList", np.array([[3, 2]]), [], "IndexArray_t"],
                                        ["GridLocation", "FaceCenter", [], "GridLocation_t"]], "BC_t"],
            ["span", chars("BCWall"), [["PointRange", np.array([[2], [3]]), [], "IndexRange_t"]], "BC_t"],
        ], "ZoneBC_t"],
    ])
    mesh = CGNSToMesh(tree)
    assert mesh.GetNumberOfNodes() == 5 and mesh.GetNumberOfElements() == 3
    np.testing.assert_array_equal(mesh.nodes, np.arange(15.0).reshape(5, 3))
    assert mesh.originalIDNodes.tolist() == [0, 1, 2, 3, 4]
    assert mesh.elements[ET.Triangle_3].connectivity.tolist() == [[0, 1, 4]]
    assert mesh.elements[ET.Tetrahedron_4].connectivity.tolist() == [[0, 1, 2, 3], [1, 2, 3, 4]]
    assert mesh.elemFields["e"].tolist() == [30.0, 10.0, 20.0]
    assert mesh.nodeFields["p"].shape == (5, 2)
    assert mesh.nodesTags["inlet"].GetIds().tolist() == [0, 4]
    assert mesh.nodesTags["span"].GetIds().tolist() == [1, 2]
    assert mesh.GetElementsInTag("walls").tolist() == [0, 2]


def test_quadratic_hexahedra_mid_nodes_are_renumbered():
    # In CGNS order node 12 is the mid node of the vertical edge 1-5; the library lists those last.
    cgns_conn = np.arange(1, 21)
    mesh = CGNSToMesh(tree_of([section("Hex", 18, 1, [cgns_conn])], n_nodes=20))
    conn = mesh.elements[ET.Hexahedron_20].connectivity[0]
    assert conn[:12].tolist() == list(range(12))
    assert conn[12:16].tolist() == [16, 17, 18, 19] and conn[16:].tolist() == [12, 13, 14, 15]
    back = MeshToCGNS(mesh)[2][1][2][0][2][2][2][1][1]
    assert back.tolist() == cgns_conn.tolist()


# N7 .. N15 of a CGNS PENTA_15 lie amid these corners (the CGNS conventions list the vertical edges
# before the top ones).
CGNS_PENTA_15_EDGES = [(0, 1), (1, 2), (2, 0), (0, 3), (1, 4), (2, 5), (3, 4), (4, 5), (5, 3)]


@pytest.mark.parametrize("code, cell", [(14, vtkWedge), (15, vtkQuadraticWedge)], ids=["PENTA_6", "PENTA_15"])
def test_cgns_wedges_become_vtk_reference_wedges(code, cell):
    """A CGNS wedge on VTK's reference corners (CGNS and VTK share the corner order) comes out as VTK's
    reference cell, node for node, with VTK's positive volume."""
    reference = np.array(cell().GetParametricCoords()).reshape(-1, 3)
    corners = reference[:6]
    nodes = corners if code == 14 else np.vstack(
        [corners, [(corners[a] + corners[b]) / 2 for a, b in CGNS_PENTA_15_EDGES]])
    mesh = CGNSToMesh(tree_of([section("Prisms", code, 1, [np.arange(1, len(nodes) + 1)])], coords=nodes))
    grid = MeshToVtk(mesh)
    assert vtk_to_numpy(grid.GetCell(0).GetPoints().GetData()).tolist() == reference.tolist()
    sizes = vtkCellSizeFilter()
    sizes.SetInputData(grid)
    sizes.Update()
    assert vtk_to_numpy(sizes.GetOutput().GetCellData().GetArray("Volume")).tolist() == [0.5]
    back = MeshToCGNS(mesh)[2][1][2][0][2][2][2][1][1]
    assert back.tolist() == list(range(1, len(nodes) + 1))


def build_mesh(columns=3):
    mesh = Mesh()
    mesh.SetNodes(np.random.default_rng(0).random((15, columns)), generateOriginalIDs=True)
    mesh.elements.GetElementsOfType(ET.Tetrahedron_4).AddNewElements([[0, 1, 2, 3], [1, 2, 3, 4]])
    mesh.elements.GetElementsOfType(ET.Triangle_3).AddNewElements([[0, 1, 5], [5, 6, 7]])
    mesh.elements.GetElementsOfType(ET.Wedge_15).AddNewElements([np.arange(15)])
    mesh.nodeFields["p"] = np.arange(15.0)
    mesh.nodeFields["flag"] = np.arange(15) % 2 == 0
    mesh.elemFields["id"] = np.array([7, 8, 9, 10, 11])
    mesh.elemFields["v"] = np.arange(10.0).reshape(5, 2)
    mesh.nodesTags.CreateTag("x").SetIds([1, 2])
    mesh.AddElementsToTag([0, 3], "x")
    mesh.AddElementsToTag([4], "top")
    return mesh


@pytest.mark.parametrize("columns", [2, 3])
def test_round_trip(columns):
    mesh = build_mesh(columns)
    back = CGNSToMesh(MeshToCGNS(mesh))
    np.testing.assert_array_equal(back.nodes, mesh.nodes)
    assert back.elements.keys() == mesh.elements.keys()
    for et in mesh.elements.keys():
        np.testing.assert_array_equal(back.elements[et].connectivity, mesh.elements[et].connectivity)
    assert list(back.nodeFields) == ["p", "flag"] and list(back.elemFields) == ["id", "v"]
    for name in mesh.nodeFields:
        np.testing.assert_array_equal(back.nodeFields[name], mesh.nodeFields[name])
    for name in mesh.elemFields:
        np.testing.assert_array_equal(back.elemFields[name], mesh.elemFields[name])
    # A node tag and an element tag may share a name.
    assert back.nodesTags["x"].GetIds().tolist() == [1, 2]
    assert back.GetElementsInTag("x").tolist() == [0, 3]
    assert back.GetElementsInTag("top").tolist() == [4]


def test_empty_mesh_round_trip():
    back = CGNSToMesh(MeshToCGNS(Mesh()))
    assert back.GetNumberOfNodes() == 0 and back.GetNumberOfElements() == 0


def field_node(name, values, location="Vertex"):
    return ["Sol", None, [["GridLocation", location, [], "GridLocation_t"],
                          [name, values, [], "DataArray_t"]], "FlowSolution_t"]


TET = section("Tets", 10, 1, [[1, 2, 3, 4]])
FLOAT_TET = section("Tets", 10, 1, [[1, 2, 3, 4]])
FLOAT_TET[2][1][1] = np.array([1.0, 2.0, 3.0, 4.0])


@pytest.mark.parametrize(
    "tree, error, message",
    [
        (tree_of([], zone_type="Structured"), ValueError,
         "CGNS zone 'Zone' is Structured; only unstructured zones are supported"),
        (["CGNSTree", None, [], "CGNSTree_t"], ValueError, "CGNS node 'CGNSTree' has no CGNSBase_t child"),
        (["CGNSTree", None, [["Base", None, []]], "CGNSTree_t"], ValueError,
         "CGNSTree: a CGNS node must be a list [name, value, children, label]"),
        (tree_of([section("Mixed", 20, 1, [[1, 2, 3, 4]])]), ValueError,
         "CGNS element type 20 of section 'Mixed' is not supported"),
        (tree_of([section("Hex27", 19, 1, [np.arange(1, 28) % 5 + 1])]), ValueError,
         "CGNS element type 19 of section 'Hex27' is not supported"),
        (tree_of([["Tets", np.array([10, 0]), [], "Elements_t"]]), ValueError,
         "CGNS node 'Tets' has no ElementRange child"),
        (tree_of([section("Tets", 10, 2, [[1, 2, 3, 4]])]), ValueError,
         "CGNS element sections must number elements 1..N without gaps; a section starts at 2, expected 1"),
        (tree_of([section("Tets", 10, 1, [[1, 2, 3, 6]])]), IndexError,
         "section 'Tets' refers to nodes outside 1..5"),
        (tree_of([FLOAT_TET]), TypeError,
         "ElementConnectivity of 'Tets' must hold integers, not float64"),
        (tree_of([TET, field_node("p", np.zeros(4))]), ValueError, "node field 'p' has 4 rows for 5 nodes"),
        (tree_of([TET, field_node("e", np.zeros(2), "CellCenter")]), ValueError,
         "element field 'e' has 2 rows for 1 elements"),
        (tree_of([TET, field_node("e", np.zeros(1), "FaceCenter")]), ValueError,
         "CGNS solution 'Sol' at FaceCenter is not supported"),
        (tree_of([TET, field_node("e", np.zeros(1), 3)]), TypeError,
         "GridLocation of 'Sol' must be a character value"),
        (tree_of([TET, ["ZoneBC", None, [["b", None, [["PointList", np.array([[9]]), [], "IndexArray_t"]],
                                          "BC_t"]], "ZoneBC_t"]]), IndexError,
         "BC 'b' refers to points outside 1..5"),
    ],
)
def test_malformed_trees(tree, error, message):
    with pytest.raises(error) as caught:
        CGNSToMesh(tree)
    assert str(caught.value) == message


def test_declared_vertex_count_must_match():
    tree = tree_of([])
    tree[2][0][2][0][1] = np.array([[7, 1, 0]])
    with pytest.raises(ValueError, match="^CGNS zone 'Zone' declares 7 vertices, its coordinates give 5$"):
        CGNSToMesh(tree)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda m: m.SetNodes(np.zeros((2, 4))), "CGNS coordinates have 1 to 3 components, the mesh has 4"),
        (lambda m: m.nodeFields.__setitem__("name", np.array(["a"] * 15)),
         "field 'name' of dtype <U1 cannot be stored in CGNS"),
    ],
)
def test_meshes_that_cgns_cannot_hold(change, message):
    mesh = build_mesh()
    change(mesh)
    with pytest.raises(ValueError) as caught:
        MeshToCGNS(mesh)
    assert str(caught.value) == message
