"""Element filters and their combinations, transforms, and the VTK and meshio bridges."""
import math
from types import SimpleNamespace

import meshio
import numpy as np
import pytest
from vtkmodules.util.numpy_support import vtk_to_numpy

from Vespane.Bridges.MeshIOBridge import FitMeshIOFromFile, FitMeshIOToFile, MeshIOToMesh, MeshToMeshIO
from Vespane.Bridges.vtkBridge import MeshToVtk
from Vespane.LinAlg.Transform import Transform
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Filters.FilterObjects import ElementFilter
from Vespane.MeshContainers.Filters.FilterOperators import (
    ComplementaryFilter, FilterOperatorBase, IntersectionFilter, UnionFilter)
from Vespane.MeshContainers.Mesh import Mesh

ET = ED.ElementType


@pytest.fixture
def mesh():
    """Six nodes: three triangles, two bars and one point element, with node and element tags."""
    m = Mesh()
    m.SetNodes(np.arange(18.0).reshape(6, 3), generateOriginalIDs=True)
    m.elements.GetElementsOfType(ET.Triangle_3).AddNewElements([[0, 1, 2], [1, 2, 3], [3, 4, 5]])
    m.elements.GetElementsOfType(ET.Bar_2).AddNewElements([[0, 1], [4, 5]])
    m.elements.GetElementsOfType(ET.Point_1).AddNewElements([5])
    m.nodesTags.CreateTag("left").SetIds([0, 1, 2])
    m.nodesTags.CreateTag("right").SetIds([3])
    m.elements[ET.Triangle_3].tags.CreateTag("top").SetIds([2])
    m.elements[ET.Bar_2].tags.CreateTag("top").SetIds([0])
    return m


def selection(selector, mesh):
    return {et.name: selector.GetIdsToTreat(mesh, et).tolist() for et in mesh.elements.keys()}


@pytest.mark.parametrize("criteria, expected", [
    ({}, {"Point_1": [0], "Bar_2": [0, 1], "Triangle_3": [0, 1, 2]}),
    ({"dimensionality": [1, 0]}, {"Point_1": [0], "Bar_2": [0, 1], "Triangle_3": []}),
    ({"elementType": [ET.Triangle_3]}, {"Point_1": [], "Bar_2": [], "Triangle_3": [0, 1, 2]}),
    ({"nTag": ["left"]}, {"Point_1": [], "Bar_2": [0], "Triangle_3": [0]}),
    ({"nTag": ["left", "right", "left"]}, {"Point_1": [], "Bar_2": [0], "Triangle_3": [0, 1]}),
    ({"eTag": ["top", "unknown"]}, {"Point_1": [], "Bar_2": [0], "Triangle_3": [2]}),
    ({"eTag": ["top"], "dimensionality": [2]}, {"Point_1": [], "Bar_2": [], "Triangle_3": [2]}),
    ({"nTag": ["unknown"]}, {"Point_1": [], "Bar_2": [], "Triangle_3": []}),
])
def test_element_filter_selection(mesh, criteria, expected):
    assert selection(ElementFilter(**criteria), mesh) == expected


def test_element_filter_keeps_criteria_given_as_iterators(mesh):
    selector = ElementFilter(dimensionality=iter([2]), nTag=(name for name in ["left", "right"]))
    assert selection(selector, mesh) == {"Point_1": [], "Bar_2": [], "Triangle_3": [0, 1]}
    assert selection(selector, mesh) == {"Point_1": [], "Bar_2": [], "Triangle_3": [0, 1]}


def test_filter_of_a_type_the_mesh_lacks_selects_nothing(mesh):
    assert ElementFilter().GetIdsToTreat(mesh, ET.Hexahedron_8).tolist() == []


def test_nodes_of_the_selected_elements(mesh):
    assert ElementFilter(eTag=["top"]).GetNodesIndices(mesh).tolist() == [0, 1, 3, 4, 5]
    assert ElementFilter(nTag=["left"]).GetNodesIndices(Mesh()).tolist() == []


@pytest.mark.parametrize("kwargs, error, text", [
    ({"dimensionality": 2}, TypeError, "ElementFilter dimensionality must be a list or None, not int"),
    ({"dimensionality": [True]}, TypeError, "ElementFilter dimensionality entries must be int, not bool"),
    ({"dimensionality": [4]}, ValueError, "ElementFilter dimensionality entries must lie in 0..3, not 4"),
    ({"elementType": ["Bar_2"]}, TypeError,
     "ElementFilter elementType entries must be ElementType members, not str"),
    ({"eTag": "top"}, TypeError, "ElementFilter eTag must be a list or None, not str"),
])
def test_element_filter_refuses(kwargs, error, text):
    with pytest.raises(error) as info:
        ElementFilter(**kwargs)
    assert str(info.value) == text


def test_element_filter_takes_keywords_only():
    with pytest.raises(TypeError):
        ElementFilter([2])


def test_filter_operators_combine_per_container(mesh):
    lines, tagged = ElementFilter(dimensionality=[1]), ElementFilter(eTag=["top"])
    assert selection(UnionFilter(filters=[lines, tagged]), mesh) == {
        "Point_1": [], "Bar_2": [0, 1], "Triangle_3": [2]}
    assert selection(IntersectionFilter(filters=[lines, tagged]), mesh) == {
        "Point_1": [], "Bar_2": [0], "Triangle_3": []}
    complement = ComplementaryFilter(filters=[tagged])
    assert isinstance(complement, FilterOperatorBase)
    assert selection(complement, mesh) == {"Point_1": [0], "Bar_2": [1], "Triangle_3": [0, 1]}
    assert complement.GetNodesIndices(mesh).tolist() == [0, 1, 2, 3, 4, 5]


# ---- transform -----------------------------------------------------------------------------------

POINTS = np.array([[1.0, 0.0, 0.0], [0.0, 2.0, 3.0]])


def transform(offset=None, first=None, second=None, **flags):
    t = Transform()
    for name, value in flags.items():
        setattr(t, name, value)
    for setter, value in (("SetOffset", offset), ("SetFirst", first), ("SetSecond", second)):
        if value is not None:
            getattr(t, setter)(value)
    return t


@pytest.mark.parametrize("t, expected", [
    (transform(), POINTS),
    (transform(offset=[1, 0, 0]), POINTS + [1.0, 0.0, 0.0]),
    (transform(first=[0, 1, 0], second=[-1, 0, 0]), [[0.0, 1.0, 0.0], [-2.0, 0.0, 3.0]]),
    (transform(first=[0, 2, 0], second=[-1, 5, 0]), [[0.0, 1.0, 0.0], [-2.0, 0.0, 3.0]]),
    (transform(first=[2, 0, 0], second=[0, 1, 0], keepNormalized=False), [[2.0, 0.0, 0.0], [0.0, 2.0, 6.0]]),
])
def test_transform_applies_frame_and_inverts(t, expected):
    moved = t.ApplyTransform(POINTS)
    assert np.allclose(moved, expected) and moved is not POINTS
    assert np.allclose(t.ApplyInvTransform(moved), POINTS)
    directions = t.ApplyTransformDirection(np.array([[1, 0, 0]]))
    assert np.allclose(t.ApplyInvTransformDirection(directions), [[1, 0, 0]])


def test_transform_keeps_the_shape_of_planar_points():
    t = transform(offset=[1.0, 2.0, 5.0], first=[0, 1, 0], second=[-1, 0, 0])
    moved = t.ApplyTransform(np.array([[1.0, 0.0]]))
    assert moved.shape == (1, 2) and np.allclose(moved, [[1.0, 3.0]])
    assert np.allclose(t.ApplyInvTransform(moved), [[1.0, 0.0]])


@pytest.mark.parametrize("call, error, text", [
    (lambda: Transform().SetOffset([1, 2]), ValueError, "Transform offset must have 3 components, got shape (2,)"),
    (lambda: transform(first=[0, 0, 0]).ApplyTransform(POINTS), ValueError,
     "Transform first vector must not be zero"),
    (lambda: transform(first=[1, 0, 0], second=[2, 0, 0]).ApplyTransform(POINTS), ValueError,
     "Transform second vector must not be parallel to the first"),
    (lambda: transform(second=[0, 0, 0], keepOrthogonal=False).ApplyTransform(POINTS), ValueError,
     "Transform second vector must not be zero"),
    (lambda: transform(second=[0, 0, 0], keepOrthogonal=False).ApplyInvTransform(POINTS), ValueError,
     "Transform second vector must not be zero"),
    (lambda: transform(second=[0, 0, 0]).ApplyTransformDirection(POINTS), ValueError,
     "Transform second vector must not be zero"),
    (lambda: Transform().ApplyTransform(np.zeros((1, 4))), ValueError,
     "points with 4 components cannot be transformed in 3-D"),
    (lambda: Transform().ApplyTransformDirection(np.zeros((1, 2))), ValueError,
     "Transform directions need 3 components, got 2"),
])
def test_transform_refuses(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text


# ---- VTK -----------------------------------------------------------------------------------------

def test_mesh_to_vtk_builds_cells_in_global_order_with_fields(mesh):
    mesh.nodes = mesh.nodes[:, :2]
    mesh.nodeFields["id"] = np.arange(6)
    mesh.nodeFields["label"] = np.array(list("abcdef"))
    mesh.elemFields["flag"] = np.array([True, False, True, False, True, False])
    mesh.elemFields["vec"] = np.ones((6, 3))
    grid = MeshToVtk(mesh)
    assert (grid.GetNumberOfPoints(), grid.GetNumberOfCells()) == (6, 6)
    assert vtk_to_numpy(grid.GetPoints().GetData()).tolist()[1] == [3.0, 4.0, 0.0]
    assert [grid.GetCellType(i) for i in range(6)] == [1, 3, 3, 5, 5, 5]
    assert [grid.GetCell(5).GetPointId(i) for i in range(3)] == [3, 4, 5]
    assert vtk_to_numpy(grid.GetPointData().GetArray("id")).tolist() == list(range(6))
    assert grid.GetPointData().GetArray("label") is None
    assert vtk_to_numpy(grid.GetCellData().GetArray("flag")).tolist() == [1, 0, 1, 0, 1, 0]
    assert vtk_to_numpy(grid.GetCellData().GetArray("vec")).shape == (6, 3)


@pytest.mark.parametrize("dtype, vtk_type", [
    (np.float16, "float"), (np.longdouble, "double"), (np.uint8, "unsigned char"), (np.int32, "int")])
def test_mesh_to_vtk_carries_every_numeric_precision(mesh, dtype, vtk_type):
    mesh.nodeFields["x"] = np.arange(6).astype(dtype)
    array = MeshToVtk(mesh).GetPointData().GetArray("x")
    assert array.GetDataTypeAsString() == vtk_type and vtk_to_numpy(array).tolist() == list(range(6))


@pytest.mark.parametrize("shape", [(6, 0), (6, 0, 2)])
def test_mesh_to_vtk_leaves_out_fields_without_values(mesh, shape):
    mesh.nodeFields["none"] = np.zeros(shape)
    assert MeshToVtk(mesh).GetPointData().GetArray("none") is None


def test_mesh_to_vtk_refuses_a_field_of_the_wrong_length(mesh):
    mesh.elemFields["short"] = np.zeros(2)
    with pytest.raises(ValueError) as info:
        MeshToVtk(mesh)
    assert str(info.value) == "element field 'short' has 2 rows, the mesh has 6 elements"


@pytest.mark.parametrize("rows", [2, 7])
def test_mesh_to_meshio_refuses_an_element_field_of_the_wrong_length(mesh, rows):
    mesh.elemFields["odd"] = np.zeros(rows)
    with pytest.raises(ValueError) as info:
        MeshToMeshIO(mesh)
    assert str(info.value) == f"element field 'odd' has {rows} rows, the mesh has 6 elements"


def test_mesh_to_vtk_refuses_elements_on_missing_nodes(mesh):
    mesh.elements.GetElementsOfType(ET.Bar_2).AddNewElements([5, 6])
    with pytest.raises(ValueError) as info:
        MeshToVtk(mesh)
    assert str(info.value) == "an element uses node 6, the mesh has 6 nodes"


def test_empty_mesh_to_vtk():
    grid = MeshToVtk(Mesh())
    assert (grid.GetNumberOfPoints(), grid.GetNumberOfCells()) == (0, 0)


# ---- meshio --------------------------------------------------------------------------------------

def test_meshio_blocks_of_one_type_join_and_cell_data_follows_global_order():
    m = meshio.Mesh(
        np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]),
        [("triangle", np.array([[0, 1, 2]])), ("line", np.array([[0, 1]])), ("triangle", np.array([[1, 3, 2]]))],
        point_data={"p": np.arange(4.0)},
        cell_data={"c": [np.array([10]), np.array([20]), np.array([30])]},
        point_sets={"ps": np.array([3, 1])},
        cell_sets={"cs": [np.array([], dtype=int), np.array([0]), np.array([0])]},
    )
    mesh = MeshIOToMesh(m)
    assert mesh.elements.keys() == [ET.Bar_2, ET.Triangle_3]
    assert mesh.elements[ET.Triangle_3].connectivity.tolist() == [[0, 1, 2], [1, 3, 2]]
    assert mesh.elemFields["c"].tolist() == [20, 10, 30]
    assert mesh.GetElementsInTag("cs").tolist() == [0, 2]
    assert mesh.nodesTags["ps"].GetIds().tolist() == [1, 3]
    back = MeshToMeshIO(mesh)
    assert [(b.type, b.data.tolist()) for b in back.cells] == [
        ("line", [[0, 1]]), ("triangle", [[0, 1, 2], [1, 3, 2]])]
    assert [a.tolist() for a in back.cell_data["c"]] == [[20], [10, 30]]
    assert [a.tolist() for a in back.cell_sets["cs"]] == [[0], [1]]
    assert back.point_data["p"].tolist() == [0.0, 1.0, 2.0, 3.0]


def test_meshio_cell_type_without_element_type_is_refused():
    m = meshio.Mesh(np.zeros((3, 3)), [("polygon", np.array([[0, 1, 2]]))])
    with pytest.raises(ValueError) as info:
        MeshIOToMesh(m)
    assert str(info.value) == "meshio cell type 'polygon' has no Vespane element type"


def test_meshio_round_trip_through_a_file(tmp_path, mesh):
    path = tmp_path / "m.vtu"
    meshio.write(path, MeshToMeshIO(mesh), binary=False)
    back = MeshIOToMesh(meshio.read(path))
    assert (back.GetNumberOfNodes(), back.GetNumberOfElements()) == (6, 6)
    assert math.isclose(back.nodes[5, 2], 17.0)


@pytest.mark.parametrize("block, text", [
    (("triangle", np.array([[0, 1, 2, 3]] * 3)), "Triangle_3 elements have 3 nodes; connectivity of shape (3, 4) does not fit"),
    (("line", np.array([[0, 1, 2]] * 2)), "Bar_2 elements have 2 nodes; connectivity of shape (2, 3) does not fit"),
])
def test_meshio_block_of_the_wrong_width_is_refused_not_recut(block, text):
    with pytest.raises(ValueError) as info:
        MeshIOToMesh(meshio.Mesh(np.zeros((4, 3)), [block]))
    assert str(info.value) == text


@pytest.mark.parametrize("sets, text", [
    ({"point_sets": {"p": np.array([0, 4])}}, "meshio point set 'p' names entry 4, there are 4 points"),
    ({"cell_sets": {"c": [np.array([1]), np.array([0])]}},
     "meshio cell set 'c' names entry 1, there are 1 cells in its block"),
    ({"cell_sets": {"c": [np.array([0]), np.array([-1])]}},
     "meshio cell set 'c' names entry -1, there are 2 cells in its block"),
])
def test_meshio_set_entries_outside_their_block_are_refused(sets, text):
    m = meshio.Mesh(np.zeros((4, 3)), [("triangle", np.array([[0, 1, 2]])), ("line", np.array([[0, 1], [2, 3]]))],
                    **sets)
    with pytest.raises(ValueError) as info:
        MeshIOToMesh(m)
    assert str(info.value) == text


def test_meshio_sets_leave_out_tag_ids_that_name_nothing(mesh):
    mesh.nodesTags["left"].SetIds([0, 6, 9])
    mesh.elements[ET.Bar_2].tags["top"].SetIds([1, 2])
    back = MeshToMeshIO(mesh)
    assert back.point_sets["left"].tolist() == [0]
    assert [ids.tolist() for ids in back.cell_sets["top"]] == [[], [1], [2]]


def test_meshio_flat_vertex_block_gives_one_point_per_entry():
    mesh = MeshIOToMesh(meshio.Mesh(np.zeros((3, 3)), [("vertex", np.array([2, 0, 1]))],
                                    cell_data={"c": [np.array([5.0, 6.0, 7.0])]}))
    assert mesh.elements[ET.Point_1].connectivity.tolist() == [[2], [0], [1]]
    assert mesh.elemFields["c"].tolist() == [5.0, 6.0, 7.0]


def test_meshio_point_cloud_has_no_blocks_data_or_sets(tmp_path):
    """A mesh without elements (field and tag names left on it included) still gives a writable mesh."""
    cloud = Mesh()
    cloud.SetNodes(np.arange(9.0).reshape(3, 3))
    cloud.nodeFields["t"] = np.array([1.0, 2.0, 3.0])
    cloud.elemFields["c"] = np.zeros(0)
    cloud.elements.GetElementsOfType(ET.Triangle_3).tags.CreateTag("e")
    m = MeshToMeshIO(cloud)
    assert (m.cells, m.cell_data, m.cell_sets) == ([], {}, {})
    assert m.point_data["t"].tolist() == [1.0, 2.0, 3.0]
    for name in ("m.vtk", "m.vtu"):
        meshio.write(tmp_path / name, m)


def meshio_like(points, cells, **data):
    """What meshio's readers return, for cell types that this meshio version cannot build a mesh of."""
    blocks = [SimpleNamespace(type=name, data=np.asarray(rows)) for name, rows in cells]
    fields = {"point_data": {}, "cell_data": {}, "point_sets": {}, "cell_sets": {}, "field_data": {}}
    fields.update(data)
    return SimpleNamespace(points=np.asarray(points, dtype=float), cells=blocks, **fields)


@pytest.mark.parametrize("et", [et for et in ET if et in ED.meshioName])
def test_meshio_rows_pass_unchanged_for_every_type(et):
    """meshio numbers every type's nodes as the library does (its wedge is gmsh's prism, VTK's reference
    order); only the files whose meshio module turns wedges are fitted, by extension."""
    row = list(range(ED.numberOfNodes[et]))
    mesh = MeshIOToMesh(meshio_like(np.zeros((len(row), 3)), [(ED.meshioName[et], [row])]))
    assert mesh.elements[et].connectivity.tolist() == [row]
    if et not in (ET.Pyramid_13, ET.Wedge_15):  # meshio itself cannot hold these two
        assert [b.data.tolist() for b in MeshToMeshIO(mesh).cells] == [[row]]


TURNED = [0, 2, 1, 3, 5, 4]


@pytest.mark.parametrize("name, wedge_row", [
    ("m.vtu", TURNED), ("M.VTK", TURNED), ("m.su2", TURNED),
    ("m.msh", list(range(6))), ("m.inp", list(range(6))), ("m.mesh", list(range(6))), ("vtu", list(range(6)))])
@pytest.mark.parametrize("fit", [FitMeshIOFromFile, FitMeshIOToFile], ids=lambda f: f.__name__)
def test_fit_meshio_turns_wedge_rows_of_vtk_and_su2_files_only(fit, name, wedge_row):
    m = meshio.Mesh(np.zeros((7, 3)), [("wedge", np.array([range(6)])), ("tetra", np.array([[0, 1, 2, 6]]))])
    fitted = fit(name, m)
    assert [(b.type, b.data.tolist()) for b in fitted.cells] == [("wedge", [wedge_row]), ("tetra", [[0, 1, 2, 6]])]


def test_wedge_block_of_the_wrong_width_is_refused_after_fitting():
    m = meshio_like(np.zeros((6, 3)), [("wedge", [[0, 1, 2, 3, 4]])])
    with pytest.raises(ValueError, match=r"Wedge_6 elements have 6 nodes; connectivity of shape \(1, 5\) does not fit"):
        MeshIOToMesh(FitMeshIOFromFile("m.vtu", m))


def tetra_rows(index, form):
    """Two tetrahedra on four points, the second naming `index`, in one of the forms meshio's readers
    may give rows in ("shared": a view of them is cell data too), and the mesh's cell data."""
    dtype = np.dtype(np.uint64 if index > 2**63 else np.int64)
    rows = np.array([[0, 1, 2, 3], [0, 1, index, 2]], dtype=dtype.newbyteorder(">" if form == "big-endian" else "="))
    if form == "not contiguous":
        rows = np.repeat(rows, 2, axis=1)[:, ::2]
    elif form == "read-only":
        rows.flags.writeable = False
    return rows, [np.zeros(1), rows[:, 0] if form == "shared" else np.zeros(2)]


@pytest.mark.parametrize("handOver", [False, True])
@pytest.mark.parametrize("form", ["native", "big-endian", "not contiguous", "read-only", "shared"])
@pytest.mark.parametrize("index", [4, 1000, 2**31, 2**64 - 1, -1])
def test_meshio_cells_on_missing_points_are_refused(index, form, handOver):
    rows, cell_data = tetra_rows(index, form)
    given, given_data = rows.copy(), [values.tolist() for values in cell_data]
    m = meshio_like(np.zeros((4, 3)), [("line", np.array([[0, 1]], dtype=rows.dtype)), ("tetra", rows)],
                    cell_data={"c": cell_data})
    with pytest.raises(ValueError) as info:
        MeshIOToMesh(m, handOver=handOver)
    assert str(info.value) == f"the tetra cell connectivity refers to point {index} of 4"
    # The rows read as they came, except those of a handed-over mesh swapped where they lay.
    assert [values.tolist() for values in cell_data] == given_data
    if not (handOver and form == "big-endian"):
        assert m.cells[1].data.tolist() == given.tolist()


def own_read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


GRID = np.array([[x, y, z] for z in range(3) for y in range(2) for x in range(2)], dtype=">f8")


def binary_vtk(path, hexahedra, **data):
    """A legacy binary VTK file as meshio writes it (its numbers big-endian), of hexahedra on the nodes of
    a 2 x 2 x 3 grid."""
    meshio.write(path, meshio.Mesh(GRID, [("hexahedron", np.array(hexahedra))], **data), binary=True)
    return path


HEXAHEDRA = [[0, 1, 3, 2, 4, 5, 7, 6], [4, 5, 7, 6, 8, 9, 11, 10]]


@pytest.mark.parametrize("handOver", [False, True])
def test_meshio_file_read_the_way_load_meshio_reads_it(tmp_path, handOver):
    """"load-meshio" hands what meshio read over: the rows become the mesh's own where they lie, swapped
    into the machine's order; a caller keeping the meshio mesh gets copies and its mesh as it was."""
    path = binary_vtk(tmp_path / "m.vtk", HEXAHEDRA, point_data={"t": np.arange(12.0)},
                      cell_data={"c": [np.array([7, 8])]})
    m = meshio.read(path)
    block, cell_field, points = m.cells[0].data, m.cell_data["c"][0], m.points
    assert block.dtype == ">i8" and points.dtype == ">f8"
    mesh = MeshIOToMesh(FitMeshIOFromFile(path, m), handOver=handOver)
    connectivity = mesh.elements[ET.Hexahedron_8].connectivity
    assert connectivity.tolist() == HEXAHEDRA and connectivity.dtype == np.int64
    assert mesh.nodes.tolist() == GRID.tolist() and mesh.nodes.dtype == np.float64
    assert mesh.nodeFields["t"].tolist() == list(range(12)) and mesh.elemFields["c"].tolist() == [7, 8]
    assert np.shares_memory(connectivity, block) == handOver
    assert np.shares_memory(mesh.nodes, points) == handOver
    assert np.shares_memory(mesh.elemFields["c"], cell_field) == handOver
    if not handOver:
        assert block.tolist() == HEXAHEDRA and block.flags.writeable and points.tolist() == GRID.tolist()


@pytest.mark.parametrize("holder", [
    pytest.param(lambda rows: {"cells": [("hexahedron", rows), ("hexahedron", rows)]}, id="two blocks"),
    pytest.param(lambda rows: {"cell_data": {"c": [rows[:, 0]]}}, id="a view in cell data"),
    pytest.param(lambda rows: {"point_sets": {"p": rows.reshape(-1)[:12]}}, id="a view in a point set"),
    pytest.param(lambda rows: {"field_data": {"f": rows}}, id="field data"),
    pytest.param(lambda rows: {"info": {"nested": [(1, rows)]}}, id="nested in info"),
    pytest.param(lambda rows: {"cell_data": {"c": [np.array([rows, None], dtype=object)]}}, id="an array of objects"),
])
def test_handed_over_block_held_elsewhere_in_the_mesh_is_copied(holder):
    rows = np.array(HEXAHEDRA, dtype=">i8")
    parts = {"cells": [("hexahedron", rows)], **holder(rows)}
    m = meshio_like(np.zeros((12, 3)), parts.pop("cells"), **parts)
    mesh = MeshIOToMesh(m, handOver=True)
    assert mesh.elements[ET.Hexahedron_8].connectivity.tolist() == HEXAHEDRA * len(m.cells)
    assert rows.tolist() == HEXAHEDRA and rows.dtype == ">i8" and rows.flags.writeable


@pytest.mark.parametrize("points, shared, kept", [
    pytest.param(GRID.copy(), False, True, id="alone"),
    pytest.param(GRID.reshape(-1).copy().reshape(12, 3), False, True, id="a view of all of an array"),
    pytest.param(np.concatenate([GRID, GRID]).astype(">f8")[:12], False, False, id="part of a larger array"),
    pytest.param(own_read_only(GRID), False, False, id="read-only"),
    pytest.param(GRID.copy(), True, False, id="shared with point data"),
])
def test_handed_over_points_are_kept_only_when_nothing_else_holds_their_memory(points, shared, kept):
    m = meshio_like(np.zeros(0), [("hexahedron", np.array(HEXAHEDRA))],
                    point_data={"x": points[:, 0]} if shared else {})
    m.points = points  # meshio_like converts them
    mesh = MeshIOToMesh(m, handOver=True)
    assert mesh.nodes.tolist() == GRID.tolist() and mesh.nodes.dtype == np.float64
    assert np.shares_memory(mesh.nodes, points) == kept
    if not kept:
        assert points.tolist() == GRID.tolist() and points.dtype == ">f8"


def gmsh_like(**data):
    """Two lines and two triangles, as meshio reads a gmsh file: physical tag 1 names a curve group and,
    in dimension 2, a surface group."""
    return meshio_like(np.zeros((4, 3)), [("line", [[0, 1], [1, 2]]), ("triangle", [[0, 1, 2], [1, 3, 2]])],
                       cell_data={"gmsh:physical": [np.array([1, 2]), np.array([1, 1])],
                                  "gmsh:geometrical": [np.array([5, 6]), np.array([7, 7])]},
                       field_data={"edge": np.array([1, 1]), "side": np.array([2, 1]), "plate": np.array([1, 2])},
                       **data)


def test_meshio_gmsh_physical_groups_become_element_tags():
    # gmsh:bounding_entities holds signed entity tags, not cells: it names no elements.
    mesh = MeshIOToMesh(gmsh_like(cell_sets={"gmsh:bounding_entities": [np.array([1, -2]), np.array([-2, 7])]}))
    assert {name: mesh.GetElementsInTag(name).tolist() for name in mesh.elements.GetTagsNames()} == {
        "edge": [0], "side": [1], "plate": [2, 3]}
    assert mesh.elemFields["gmsh:physical"].tolist() == [1, 2, 1, 1]


def test_meshio_cell_sets_of_gmsh_groups_are_taken_as_given():
    mesh = MeshIOToMesh(gmsh_like(cell_sets={"plate": [np.array([], dtype=np.uint64), np.array([1], dtype=np.uint64)]}))
    assert mesh.GetElementsInTag("plate").tolist() == [3]
    assert mesh.GetElementsInTag("edge").tolist() == [0]


def test_meshio_cell_set_must_give_one_entry_per_block():
    with pytest.raises(ValueError) as info:
        MeshIOToMesh(gmsh_like(cell_sets={"c": [np.array([0])]}))
    assert str(info.value) == "meshio cell set 'c' gives 1 entries for 2 cell blocks"


def test_mesh_to_meshio_nodes_and_fields():
    mesh = Mesh()
    mesh.SetNodes(np.array([[1.0], [2.0]]))
    mesh.nodeFields.update(flag=np.array([True, False]), label=np.array(["a", "b"]), t=np.array([[1], [2]]))
    m = MeshToMeshIO(mesh)
    assert m.points.tolist() == [[1.0, 0.0, 0.0], [2.0, 0.0, 0.0]]
    assert {name: (v.dtype.str, v.shape) for name, v in m.point_data.items()} == {
        "flag": ("|u1", (2,)), "t": (np.dtype(int).str, (2, 1))}
    mesh.SetNodes(np.zeros((2, 4)))
    with pytest.raises(ValueError) as info:
        MeshToMeshIO(mesh)
    assert str(info.value) == "meshio files hold 1 to 3 coordinates per node; this mesh's nodes have shape (2, 4)"


def test_fit_meshio_to_file_widens_legacy_vtk_integers_only():
    m = meshio.Mesh(np.zeros((3, 3)), [("triangle", np.array([[0, 1, 2]]))],
                    point_data={"b": np.array([1, 0, 1], dtype=np.uint8), "f": np.zeros(3, dtype=np.float32)},
                    cell_data={"c": [np.array([3], dtype=np.int16)]})
    assert FitMeshIOToFile("m.vtu", m).point_data["b"].dtype == np.uint8
    fitted = FitMeshIOToFile("m.vtk", m)
    assert [fitted.point_data["b"].dtype, fitted.point_data["f"].dtype, fitted.cell_data["c"][0].dtype] == [
        np.int64, np.float32, np.int64]
    odd = meshio.Mesh(np.zeros((1, 3)), [], point_data={"a b": np.zeros(1)})
    assert FitMeshIOToFile("m.xdmf", odd) is odd
