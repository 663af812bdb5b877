"""Extraction by element filter, element centres and finite-element transfer operators."""
import numpy as np
import pytest
import scipy.sparse
from scipy.interpolate import LinearNDInterpolator
from scipy.spatial import Delaunay
from vtkmodules.vtkCommonDataModel import vtkGenericCell

from Vespane import _meshops
from Vespane.FE.DofNumbering import ComputeDofNumbering
from Vespane.FE.Fields.FEField import FEField
from Vespane.FE.Spaces.FESpaces import LagrangeSpaceP0
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Filters.FilterObjects import ElementFilter
from Vespane.MeshContainers.Filters.FilterOperators import ComplementaryFilter, FilterOperatorBase, UnionFilter
from Vespane.MeshContainers.Mesh import Mesh
from Vespane.MeshTools.MeshFieldOperations import GetFieldTransferOp
from Vespane.MeshTools.MeshInspectionTools import ExtractElementsByElementFilter
from Vespane.MeshTools.MeshTools import GetElementsCenters

ET = ED.ElementType


def mesh_of(nodes, blocks):
    mesh = Mesh()
    mesh.SetNodes(np.asarray(nodes, dtype=float), generateOriginalIDs=True)
    for et, conn in blocks.items():
        mesh.elements.GetElementsOfType(et).AddNewElements(conn)
    return mesh


def p0_field(mesh):
    return FEField(name="f", mesh=mesh, space=LagrangeSpaceP0, numbering=ComputeDofNumbering(mesh, LagrangeSpaceP0))


@pytest.fixture
def mixed():
    """A strip of two quadrangles and a triangle in the plane, two bars, tags and element fields."""
    mesh = mesh_of([[0, 0], [1, 0], [2, 0], [0, 1], [1, 1], [2, 1], [3, 0.5]],
                   {ET.Quadrangle_4: [[0, 1, 4, 3], [1, 2, 5, 4]], ET.Triangle_3: [[2, 6, 5]],
                    ET.Bar_2: [[0, 3], [2, 6]]})
    mesh.elements[ET.Quadrangle_4].tags.CreateTag("right").SetIds([1])
    mesh.elements[ET.Bar_2].tags.CreateTag("right").SetIds([1])
    mesh.nodesTags.CreateTag("left").SetIds([0, 3])
    mesh.elemFields["corvane_element_id"] = np.arange(5) + 100
    mesh.elemFields["vector"] = np.arange(15.0).reshape(5, 3)
    mesh.nodeFields["t"] = np.arange(7.0)
    return mesh


# ---- element centres and extraction ----------------------------------------------------------------

def test_element_centres_follow_the_global_element_order(mixed):
    # bars first (type order), then the triangle, then the quadrangles
    expected = [[0, 0.5], [2.5, 0.25], [7 / 3, 0.5], [0.5, 0.5], [1.5, 0.5]]
    assert np.allclose(GetElementsCenters(mixed), expected)
    assert GetElementsCenters(Mesh()).shape == (0, 3)


def test_extraction_keeps_nodes_and_slices_elements_fields_and_tags(mixed):
    before = str(mixed)
    part = ExtractElementsByElementFilter(mixed, ElementFilter(eTag=["right"]), copy=False)
    assert part.nodes is mixed.nodes and part.GetNumberOfNodes() == 7
    assert list(part.elements.keys()) == [ET.Bar_2, ET.Quadrangle_4]
    assert part.elements[ET.Quadrangle_4].connectivity.tolist() == [[1, 2, 5, 4]]
    assert part.elements[ET.Quadrangle_4].tags["right"].GetIds().tolist() == [0]
    assert part.elements[ET.Bar_2].originalIds.tolist() == [1]
    assert part.elemFields["corvane_element_id"].tolist() == [101, 104]
    assert part.elemFields["vector"].tolist() == [[3, 4, 5], [12, 13, 14]]
    assert part.nodeFields == mixed.nodeFields and part.nodeFields is not mixed.nodeFields
    part.nodesTags.CreateTag("new")
    assert str(mixed) == before
    assert ExtractElementsByElementFilter(mixed, ElementFilter(), copy=True).nodes is not mixed.nodes


def test_extraction_by_a_filter_operator_and_of_nothing(mixed):
    part = ExtractElementsByElementFilter(mixed, ComplementaryFilter(filters=[ElementFilter(dimensionality=[2])]))
    assert list(part.elements.keys()) == [ET.Bar_2] and part.elemFields["corvane_element_id"].tolist() == [100, 101]
    empty = ExtractElementsByElementFilter(mixed, ElementFilter(nTag=["unknown"]))
    assert empty.GetNumberOfElements() == 0 and empty.GetNumberOfNodes() == 7


@pytest.mark.parametrize("mesh, selector, error, text", [
    ("mixed", ElementFilter(elementType=[ET.Hexahedron_8, ET.Tetrahedron_4]), ValueError,
     "the filter selects element types the mesh lacks: Hexahedron_8, Tetrahedron_4 "
     "(the mesh has Bar_2, Triangle_3, Quadrangle_4)"),
    ("short field", ElementFilter(), ValueError, "element field 'short' has 2 rows, the mesh has 5 elements"),
    ("mixed", "everything", TypeError, "ExtractElementsByElementFilter needs an element filter, not str"),
    (None, ElementFilter(), TypeError, "ExtractElementsByElementFilter needs a Mesh, not NoneType"),
])
def test_extraction_refuses(mixed, mesh, selector, error, text):
    if mesh == "short field":
        mixed.elemFields["short"] = np.zeros(2)
    with pytest.raises(error) as info:
        ExtractElementsByElementFilter(mixed if mesh else None, selector)
    assert str(info.value) == text


# ---- transfer operators ----------------------------------------------------------------------------

# One distorted element of every shape (corners first, VTK order), so a multilinear map is not affine.
ELEMENTS = {
    ET.Bar_2: ([[0, 0, 0], [2, 1, 0]], [0, 1]),
    ET.Triangle_3: ([[0, 0, 0], [2, 0.2, 0], [0.3, 1.5, 0]], [0, 1, 2]),
    ET.Quadrangle_4: ([[0, 0, 0], [2, 0, 0], [2.5, 1.5, 0], [-0.2, 1, 0]], [0, 1, 2, 3]),
    ET.Tetrahedron_4: ([[0, 0, 0], [1, 0, 0], [0.2, 1.1, 0], [0.1, 0.3, 0.9]], [0, 1, 2, 3]),
    ET.Pyramid_5: ([[0, 0, 0], [1.2, 0, 0], [1, 1, 0], [0, 0.9, 0], [0.4, 0.5, 1.3]], [0, 1, 2, 3, 4]),
    ET.Wedge_6: ([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0.1, 0, 1], [1.3, 0.1, 1.2], [0, 1.2, 0.9]], list(range(6))),
    ET.Hexahedron_8: ([[0, 0, 0], [1, 0, 0], [1.2, 1.1, 0], [0, 1, 0.1],
                       [0, 0, 1], [1, 0.1, 1.2], [1.3, 1.2, 1.3], [0, 1, 1]], list(range(8))),
}


def points_inside(nodes, count, seed):
    """Random convex combinations of the corners: inside every element above (they are convex)."""
    weights = np.random.default_rng(seed).dirichlet(np.ones(len(nodes)), size=count)
    return weights @ np.asarray(nodes, dtype=float)


@pytest.mark.parametrize("et", list(ELEMENTS), ids=lambda et: et.name)
def test_p1_weights_reproduce_the_points_inside_every_shape(et):
    nodes, conn = ELEMENTS[et]
    mesh = mesh_of(nodes, {et: [conn]})
    targets = points_inside(nodes, 50, seed=et.value)
    op, status, entity = GetFieldTransferOp(FEField(name="f", mesh=mesh), targets)
    assert isinstance(op, scipy.sparse.csr_matrix) and op.shape == (50, len(nodes))
    assert np.allclose(op @ mesh.nodes, targets, atol=1e-10)
    assert np.allclose(op.sum(axis=1), 1.0, atol=1e-12) and op.min() >= 0
    assert status.tolist() == [0] * 50 and entity.tolist() == [0] * 50


# ---- every element type's own shape functions, judged by VTK's ----------------------------------------

LINEAR = [ET.Bar_2, ET.Triangle_3, ET.Quadrangle_4, ET.Tetrahedron_4, ET.Pyramid_5, ET.Wedge_6, ET.Hexahedron_8]
QUADRATIC = [ET.Bar_3, ET.Triangle_6, ET.Quadrangle_8, ET.Quadrangle_9, ET.Tetrahedron_10, ET.Pyramid_13, ET.Wedge_15,
             ET.Hexahedron_20, ET.Hexahedron_27]
PYRAMIDS = (ET.Pyramid_5, ET.Pyramid_13)
by_name = pytest.mark.parametrize("et", LINEAR + QUADRATIC, ids=lambda et: et.name)


def vtk_cell(et):
    """VTK's cell of the type and its nodes' parametric coordinates."""
    cell = vtkGenericCell()
    cell.SetCellType(ED.vtkNumber[et])
    count = cell.GetNumberOfPoints()
    coordinates = cell.GetParametricCoords()
    return cell, np.array([coordinates[i] for i in range(3 * count)]).reshape(count, 3)


def vtk_functions(cell, parametric):
    """VTK's shape functions of the cell at each parametric point (one row each)."""
    rows = []
    for point in parametric:
        weights = [0.0] * cell.GetNumberOfPoints()
        cell.InterpolateFunctions(list(point), weights)
        rows.append(weights)
    return np.array(rows)


def straight(et, parametric):
    """Where the straight-sided reference element puts parametric points: the points themselves, but a
    pyramid's base shrinks to its apex (VTK's parametric apex is every (r, s, 1))."""
    points = np.asarray(parametric, dtype=float)
    if et not in PYRAMIDS:
        return points
    r, s, t = points.T
    return np.column_stack([r * (1 - t), s * (1 - t), t])


def parametric_inside(et, count, rng):
    """Random parametric points of the reference element."""
    points = rng.random((20 * count, 3))
    points[:, ED.dimensionality[et]:] = 0
    simplex_axes = {"Tri": 2, "Tet": 3, "Wed": 2}.get(et.name[:3], 0)
    return points[points[:, :simplex_axes].sum(axis=1) <= 1][:count]


def affine(rng):
    """A random affine map of positive determinant."""
    while True:
        matrix = np.eye(3) + 0.4 * rng.uniform(-1, 1, (3, 3))
        if np.linalg.det(matrix) > 0.3:
            offset = rng.uniform(-2, 2, 3)
            return lambda points: np.asarray(points, dtype=float) @ matrix.T + offset


def pair_of(et, rng):
    """The straight reference element and its mirror image across the plane x = 0 (sharing the nodes
    there), moved by a random affine map; and the map of parametric points of the first element, or
    of the second (their mirror images), to space."""
    _, parametric = vtk_cell(et)
    first = straight(et, parametric)
    nodes, rows = np.unique(np.vstack([first, first * [-1, 1, 1]]), axis=0, return_inverse=True)
    move = affine(rng)

    def place(points, mirrored=False):
        return move(straight(et, points) * ([-1, 1, 1] if mirrored else 1))

    return mesh_of(move(nodes), {et: rows.reshape(2, -1)}), place


@by_name
@pytest.mark.parametrize("curved", [False, True], ids=["straight", "curved"])
def test_p1_rows_are_vtk_s_shape_functions(et, curved):
    # One element moved by an affine map, or with every node but its corners moved off its straight
    # place (a linear type's corners too): the points VTK's map makes of parametric points are found,
    # and their rows are VTK's shape functions there.
    rng = np.random.default_rng(ED.vtkNumber[et] + curved)
    cell, parametric = vtk_cell(et)
    nodes = affine(rng)(straight(et, parametric))
    first_moved = ED.numberOfNodes[ED.partner[et]] if et in QUADRATIC else 0
    if curved:
        nodes[first_moved:] += rng.uniform(-0.08, 0.08, (len(nodes) - first_moved, 3))
    mesh = mesh_of(nodes, {et: [list(range(len(nodes)))]})
    points = parametric_inside(et, 60, rng)
    if et is ET.Pyramid_13:
        # VTK's 13-node pyramid functions agree with these on every face, but inside they miss
        # quadratic fields (next test): compared on the faces.
        points[:20, 2], points[20:40, 0], points[40:, 1] = 0, 1, 0
    expected = vtk_functions(cell, points)
    op, status, _ = GetFieldTransferOp(FEField(name="f", mesh=mesh), expected @ nodes)
    assert status.tolist() == [0] * len(points)
    assert np.abs(op.toarray() - expected).max() < 1e-9


@by_name
def test_polynomials_of_the_element_order_are_transferred_exactly(et):
    rng = np.random.default_rng(ED.vtkNumber[et] + 10)
    mesh, place = pair_of(et, rng)
    points = np.vstack([place(parametric_inside(et, 40, rng)), place(parametric_inside(et, 40, rng), True)])
    c = rng.uniform(-1, 1, 10)

    def polynomial(p):
        x, y, z = np.asarray(p).T
        linear = c[0] + c[1] * x + c[2] * y + c[3] * z
        if et in LINEAR:
            return linear
        return linear + c[4] * x * x + c[5] * y * y + c[6] * z * z + c[7] * x * y + c[8] * y * z + c[9] * x * z

    op, status, _ = GetFieldTransferOp(FEField(name="f", mesh=mesh), points)
    assert (status == 0).all()
    assert np.abs(op @ polynomial(mesh.nodes) - polynomial(points)).max() < 1e-9
    assert np.abs(np.asarray(op.sum(axis=1)).ravel() - 1).max() < 1e-12
    # quadratic shape functions are negative in parts of the element: their weights are not clipped
    assert (op.min() >= 0) == (et in LINEAR)


@pytest.mark.parametrize("et", [ET.Quadrangle_9, ET.Hexahedron_27], ids=lambda et: et.name)
def test_full_quadratic_types_are_exact_on_any_straight_sided_element(et):
    # Not only on an affine image: every node where a skew (bilinear, trilinear) map of the corners
    # puts it, quadratics of space stay in the span of these types' functions.
    rng = np.random.default_rng(ED.vtkNumber[et] + 30)
    corners_cell, _ = vtk_cell(ED.partner[et])
    _, parametric = vtk_cell(et)
    count = ED.numberOfNodes[ED.partner[et]]
    corners = parametric[:count] + rng.uniform(-0.2, 0.2, (count, 3)) * (np.arange(3) < ED.dimensionality[et])
    nodes = vtk_functions(corners_cell, parametric) @ corners
    mesh = mesh_of(nodes, {et: [list(range(len(nodes)))]})
    points = vtk_functions(corners_cell, parametric_inside(et, 50, rng)) @ corners
    op, status, _ = GetFieldTransferOp(FEField(name="f", mesh=mesh), points)

    def quadratic(p):
        return p[:, 0] ** 2 + p[:, 1] * p[:, 2] - p[:, 1] ** 2 + 0.5 * p[:, 0] * p[:, 1]

    assert (status == 0).all()
    assert np.abs(op @ quadratic(nodes) - quadratic(points)).max() < 1e-9


@by_name
@pytest.mark.parametrize("curved", [False, True], ids=["straight", "curved"])
def test_a_mesh_transferred_onto_itself_is_the_identity(et, curved):
    rng = np.random.default_rng(ED.vtkNumber[et] + 20)
    mesh, _ = pair_of(et, rng)
    if curved:
        mesh.nodes[:] += rng.uniform(-0.05, 0.05, mesh.nodes.shape)
    count = mesh.GetNumberOfNodes()
    op, status, entity = GetFieldTransferOp(FEField(name="f", mesh=mesh), mesh.nodes)
    assert op.toarray().tolist() == np.eye(count).tolist()
    assert status.tolist() == [0] * count
    op, _, _ = GetFieldTransferOp(p0_field(mesh), GetElementsCenters(mesh))
    assert op.toarray().tolist() == [[1, 0], [0, 1]]


@pytest.mark.parametrize("et", PYRAMIDS, ids=lambda et: et.name)
@pytest.mark.parametrize("distance", [1e-5, 1e-7, 1e-9, 1e-11])
def test_points_next_to_a_pyramid_s_apex_are_inside(et, distance):
    # A pyramid with a skew base (its map is not affine), each node where the corners' map puts it.
    corners = np.array([[0, 0, 0], [1, 0, 0], [1.3, 1.2, 0], [0, 1, 0], [0.4, 0.5, 0.9]])
    linear, parametric = vtk_cell(ET.Pyramid_5)[0], vtk_cell(et)[1]
    nodes = vtk_functions(linear, parametric) @ corners
    mesh = mesh_of(nodes, {et: [list(range(len(nodes)))]})
    towards = np.array([[0.55, 0.5, 0.0], [0.1, 0.1, 0.0], [1.25, 1.1, 0.0]]) - corners[4]
    points = corners[4] + distance * towards / np.linalg.norm(towards, axis=1)[:, None]
    op, status, entity = GetFieldTransferOp(FEField(name="f", mesh=mesh), points)
    assert status.tolist() == [0, 0, 0] and entity.tolist() == [0, 0, 0]
    assert np.abs(op @ nodes - points).max() < 1e-12
    assert np.abs(np.asarray(op.sum(axis=1)).ravel() - 1).max() < 1e-12


def test_transfer_matches_linear_interpolation_on_a_tetrahedral_mesh():
    rng = np.random.default_rng(1)
    source = rng.random((300, 3))
    mesh = mesh_of(source, {ET.Tetrahedron_4: Delaunay(source).simplices})
    values = np.sin(source @ [1.0, 2.0, 3.0])
    targets = rng.random((500, 3)) * 0.8 + 0.1
    op, status, _ = GetFieldTransferOp(FEField(name="f", mesh=mesh), targets)
    expected = LinearNDInterpolator(source, values)(targets)
    inside = ~np.isnan(expected)
    assert np.allclose((op @ values)[inside], expected[inside], atol=1e-10)
    assert (status[inside] == 0).all()


def test_points_outside_take_the_nearest_node_or_element(mixed):
    targets = [[-1.0, -1.0], [3.5, 0.5], [0.5, 0.5], [4.0, 0.6]]
    op, status, entity = GetFieldTransferOp(FEField(name="f", mesh=mixed), targets)
    assert status.tolist() == [1, 1, 0, 1]
    assert entity.tolist() == [0, 6, 3, 6]
    assert op[0].toarray().tolist() == [[1, 0, 0, 0, 0, 0, 0]]
    op0, status0, entity0 = GetFieldTransferOp(p0_field(mixed), targets)
    # the bars are of a lower dimension: the candidates are the triangle and the quadrangles
    assert entity0.tolist() == [3, 2, 3, 2] and status0.tolist() == [1, 1, 0, 1]
    assert (op0 @ np.arange(5.0)).tolist() == [3, 2, 3, 2]


def test_the_element_filter_restricts_the_candidates(mixed):
    field = p0_field(mixed)
    op, status, _ = GetFieldTransferOp(field, [[0.5, 0.5]], elementFilter=ElementFilter(eTag=["right"]))
    assert op.toarray().tolist() == [[0, 0, 0, 0, 1]] and status.tolist() == [1]
    op, status, entity = GetFieldTransferOp(field, [[0.0, 0.3]], elementFilter=ElementFilter(dimensionality=[1]))
    assert entity.tolist() == [0] and status.tolist() == [0]


def test_surface_elements_in_space_are_met_by_projection():
    mesh = mesh_of([[0, 0, 1], [1, 0, 1], [0, 1, 1]], {ET.Triangle_3: [[0, 1, 2]]})
    op, status, _ = GetFieldTransferOp(FEField(name="f", mesh=mesh), [[0.25, 0.25, 1.0], [0.25, 0.25, 1.1]])
    assert status.tolist() == [0, 1]
    assert np.allclose(op[0].toarray(), [[0.5, 0.25, 0.25]])


def test_no_target_point_needs_no_source_entity():
    op, status, entity = GetFieldTransferOp(p0_field(mesh_of([[0, 0]], {})), np.zeros((0, 2)))
    assert op.shape == (0, 0) and status.shape == entity.shape == (0,)
    op, _, _ = GetFieldTransferOp(FEField(name="f", mesh=Mesh()), np.zeros((0, 3)))
    assert op.shape == (0, 0)


def test_a_point_cloud_transfers_nodal_fields_by_nearest_node():
    mesh = mesh_of([[0, 0, 0], [1, 0, 0], [5, 5, 5]], {})
    op, status, entity = GetFieldTransferOp(FEField(name="f", mesh=mesh), [[0.9, 0, 0], [4, 4, 4], [0.5, 0, 0]])
    assert entity.tolist() == [1, 2, 0] and status.tolist() == [1, 1, 1]  # a tie goes to the lower node


def test_points_on_a_shared_face_are_inside_and_rows_sum_to_one():
    nodes = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1, 2)], dtype=float)
    hexes = [[0, 1, 4, 3, 6, 7, 10, 9], [1, 2, 5, 4, 7, 8, 11, 10]]
    mesh = mesh_of(nodes, {ET.Hexahedron_8: hexes})
    targets = np.array([[1.0, y, z] for y in np.linspace(0, 1, 7) for z in np.linspace(0, 1, 7)])
    op, status, _ = GetFieldTransferOp(FEField(name="f", mesh=mesh), targets)
    assert (status == 0).all()
    assert np.abs(np.asarray(op.sum(axis=1)).ravel() - 1).max() < 1e-12
    indicator = np.zeros(12)
    indicator[[1, 4, 7, 10]] = 1  # the nodes of the shared face
    assert (op @ indicator >= 0.999999999).all()


@pytest.mark.parametrize("make_field, points, kwargs, error, text", [
    (lambda m: FEField(name="f", mesh=m), np.zeros((2, 4)), {}, ValueError,
     "target points have 4 columns; at most three are supported"),
    (lambda m: FEField(name="f", mesh=m), np.zeros(3), {}, ValueError,
     "target points must be a 2-D array of points, got shape (3,)"),
    (lambda m: FEField(name="f", mesh=m), [["a", "b"]], {}, TypeError, "target points must be numbers, not <U1"),
    (lambda m: FEField(name="f", mesh=m), [[np.nan, 0.0]], {}, ValueError,
     "target point 0 has a non-finite coordinate"),
    (lambda m: FEField(name="f", mesh=m), [[0.0, 0.0]], {"elementFilter": "all"}, TypeError,
     "elementFilter must be an element filter, not str"),
    (lambda m: FEField(name="f", mesh=m), [[0.0, 0.0]], {"method": "Nearest"}, ValueError,
     "GetFieldTransferOp offers its one interpolation method only, not 'Nearest'"),
    (lambda m: FEField(name="f", mesh=Mesh()), [[0.0, 0.0]], {}, ValueError,
     "a nodal field cannot be transferred from a mesh without nodes"),
    (lambda m: p0_field(mesh_of([[0, 0]], {})), [[0.0, 0.0]], {}, ValueError,
     "a per-element field cannot be transferred from a mesh without elements"),
    (lambda m: p0_field(m), [[0.0, 0.0]], {"elementFilter": ElementFilter(eTag=["none"])}, ValueError,
     "a per-element field cannot be transferred from a mesh without elements"),
    (lambda m: "field", [[0.0, 0.0]], {}, TypeError, "GetFieldTransferOp needs an FEField, not str"),
    (lambda m: FEField(name="f", mesh=m, numbering=ComputeDofNumbering(m, LagrangeSpaceP0)), [[0.0, 0.0]], {},
     ValueError, "the field's dof numbering does not fit its mesh (7 dofs expected)"),
])
def test_transfer_refuses(mixed, make_field, points, kwargs, error, text):
    with pytest.raises(error) as info:
        GetFieldTransferOp(make_field(mixed), points, **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("blocks, text", [
    ([(17, np.zeros((1, 3), np.int64), np.zeros(1, np.int64), 0)], "unknown element shape 17"),
    ([(3, np.array([[0, 1, 5]]), np.zeros(1, np.int64), 0)], "an element uses node 5, the mesh has 3 nodes"),
    ([(3, np.array([[0, 1, 2]]), np.array([1]), 0)], "element id 1 is out of range for 1 elements"),
    ([(4, np.array([[0, 1, 2]]), np.array([0]), 0)], "connectivity rows of 3 nodes are too short for their shape"),
])
def test_transfer_core_refuses_broken_blocks(blocks, text):
    with pytest.raises(ValueError) as info:
        _meshops.transfer_operator(np.zeros((3, 3)), blocks, np.zeros((1, 3)), False)
    assert str(info.value) == text


def test_transfer_core_refuses_malformed_block_lists():
    with pytest.raises(TypeError, match=r"takes a list of \(shape, connectivity, selected rows, first global id\)"):
        _meshops.transfer_operator(np.zeros((3, 3)), [(2, np.zeros((1, 3), np.int64))], np.zeros((1, 3)), False)
    with pytest.raises(TypeError, match="connectivity must be a C-contiguous 2-D int64 array"):
        _meshops.transfer_operator(np.zeros((3, 3)), [(2, np.zeros((1, 3)), np.zeros(1, np.int64), 0)],
                                   np.zeros((1, 3)), False)


# A unit cube of tetrahedra scaled to the extremes of float64, transferred onto points inside it, in a
# child process with a bounded address space: a grid sized from underflowing volumes would take gigabytes.
EXTREME_SCALE = """
import resource, sys
import numpy as np
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
from Vespane.FE.DofNumbering import ComputeDofNumbering
from Vespane.FE.Fields.FEField import FEField
from Vespane.FE.Spaces.FESpaces import LagrangeSpaceP0
from Vespane.MeshTools.MeshCreationTools import CreateCube
scale = float(sys.argv[1])
mesh = CreateCube(dimensions=[3, 3, 3], origin=[0.0, 0.0, 0.0], spacing=[scale, scale, scale], ofTetras=True)
from Vespane.MeshTools.MeshFieldOperations import GetFieldTransferOp
targets = np.random.default_rng(0).random((40, 3)) * 2 * scale
op, status, _ = GetFieldTransferOp(FEField(name="f", mesh=mesh), targets)
slope = np.array([1.0, -2.0, 0.5])
assert status.tolist() == [0] * 40, status
assert np.allclose(op @ (mesh.nodes / scale @ slope), targets / scale @ slope, atol=1e-9)
numbering = ComputeDofNumbering(mesh, LagrangeSpaceP0)
op, status, _ = GetFieldTransferOp(FEField(name="f", mesh=mesh, space=LagrangeSpaceP0, numbering=numbering), targets)
assert status.tolist() == [0] * 40, status
far = [[-3 * scale, scale, scale], [scale, 9 * scale, scale]]
op, status, entity = GetFieldTransferOp(FEField(name="f", mesh=mesh), far)
assert status.tolist() == [1, 1] and entity.tolist() == [4, 16], entity
print("ok")
"""


@pytest.mark.parametrize("scale", [1e-300, 1e-150, 1e150, 1e300])
def test_extreme_coordinate_scales_transfer_exactly_in_bounded_memory(scale):
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", EXTREME_SCALE, repr(scale)], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr[-2000:]


def exact(value):
    """A float as an exact integer multiple of 2^-1100 (every float is one)."""
    numerator, denominator = float(value).as_integer_ratio()
    return numerator * (2 ** 1100 // denominator)


def exactly_nearest(candidates, points):
    """The number of the nearest candidate to each point, by exact integer arithmetic (ties to the
    lower number)."""
    candidates = [[exact(v) for v in q] for q in candidates]
    nearest = []
    for point in points:
        p = [exact(v) for v in point]
        squared = [sum((q - c) ** 2 for q, c in zip(candidate, p)) for candidate in candidates]
        nearest.append(min(range(len(candidates)), key=lambda i: (squared[i], i)))
    return nearest


def test_the_nearest_entity_of_points_far_outside_is_the_true_nearest():
    rng = np.random.default_rng(5)
    nodes = rng.random((150, 3)) * [4.0, 1.0, 0.5]
    mesh = mesh_of(nodes, {ET.Tetrahedron_4: Delaunay(nodes).simplices})
    directions = rng.normal(size=(60, 3))
    distances = np.repeat([3.0, 40.0, 1e3, 1e6, 1e12, 1e200], 10)[:, None]
    targets = directions / np.linalg.norm(directions, axis=1)[:, None] * distances + [2.0, 0.5, 0.25]
    _, status, entity = GetFieldTransferOp(FEField(name="f", mesh=mesh), targets)
    assert (status == 1).all()
    assert entity.tolist() == exactly_nearest(nodes, targets)
    _, status, entity = GetFieldTransferOp(p0_field(mesh), targets)
    assert (status == 1).all()
    assert entity.tolist() == exactly_nearest(GetElementsCenters(mesh), targets)
    # straight out from a face, an edge and a corner of a grid of nodes: across the face decides
    cube = mesh_of([[x, y, z] for x in (0, 1, 2) for y in (0, 1, 2) for z in (0, 1, 2)], {})
    beyond = [[1e300, 1e300, 1e300], [-1e300, 1.0, 1.0], [1.0, 2.0, -1e300], [1e20, 1e20, 0.5], [1e200, 1e180, 0.9]]
    assert GetFieldTransferOp(FEField(name="f", mesh=cube), beyond)[2].tolist() == [26, 4, 15, 24, 25]


class _GivenIds(FilterOperatorBase):
    """A filter made elsewhere that answers with whatever ids it was given."""

    def __init__(self, ids):
        super().__init__()
        self.ids = ids

    def GetIdsToTreat(self, mesh, elementType):
        return self.ids


@pytest.mark.parametrize("ids, error, text", [
    ([-1], ValueError, "element id -1 of Triangle_3 is out of range for 2 elements"),
    ([2], ValueError, "element id 2 of Triangle_3 is out of range for 2 elements"),
    ([1, 0], ValueError, "the element ids a filter selects in Triangle_3 must be sorted and unique"),
    ([1, 1], ValueError, "the element ids a filter selects in Triangle_3 must be sorted and unique"),
    ([0.5], TypeError, "the element ids a filter selects in Triangle_3 must be integers, not float64"),
    ([True], TypeError, "the element ids a filter selects in Triangle_3 must be integers, not bool"),
    ([[0]], ValueError, "the element ids a filter selects in Triangle_3 must be one-dimensional, got shape (1, 1)"),
])
@pytest.mark.parametrize("use", ["extract", "nodes", "transfer", "union"])
def test_ids_from_a_foreign_filter_are_checked_before_use(ids, error, text, use):
    mesh = mesh_of([[0, 0], [1, 0], [0, 1], [1, 1]], {ET.Triangle_3: [[0, 1, 2], [1, 3, 2]]})
    selector = _GivenIds(ids)
    calls = {
        "extract": lambda: ExtractElementsByElementFilter(mesh, selector),
        "nodes": lambda: selector.GetNodesIndices(mesh),
        "transfer": lambda: GetFieldTransferOp(FEField(name="f", mesh=mesh), [[0.2, 0.2]], elementFilter=selector),
        "union": lambda: UnionFilter(filters=[selector]).GetIdsToTreat(mesh, ET.Triangle_3),
    }
    with pytest.raises(error) as info:
        calls[use]()
    assert str(info.value) == text


def test_a_strongly_tapered_hexahedron_holds_the_points_near_its_wide_corners():
    # Valid (positive Jacobian throughout), but a full Newton step from its centre towards the first
    # point lands near another preimage of the trilinear map, outside the element.
    nodes = np.array([[-0.12, -0.12, 0.32], [1.0, -0.19, -0.27], [1.32, 1.21, 0.12], [-0.21, 1.37, -0.4],
                      [0.29, 0.54, 0.8], [0.38, 0.55, 0.77], [0.37, 0.61, 0.78], [0.32, 0.62, 0.77]])
    r, s, t = np.array([[0.97, 0.01, 0.12], [0.9, 0.05, 0.1], [0.99, 0.0, 0.2]]).T
    bottom = np.array([(1 - r) * (1 - s), r * (1 - s), r * s, (1 - r) * s])
    weights = np.vstack([bottom * (1 - t), bottom * t]).T
    mesh = mesh_of(nodes, {ET.Hexahedron_8: [list(range(8))]})
    op, status, _ = GetFieldTransferOp(FEField(name="f", mesh=mesh), weights @ nodes)
    assert status.tolist() == [0, 0, 0]
    assert np.allclose(op.toarray(), weights, atol=1e-12)
