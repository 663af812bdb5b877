"""One wedge convention on every road that makes wedges: the library's rows are the rows the installed
VTK computes positive, judged by VTK on the files the library's writer wrote (vtkCellSizeFilter for
signed volumes, the cells' own shape functions for where the nodes of a 15-node wedge belong)."""
import numpy
import pytest
from vtkmodules.util.numpy_support import vtk_to_numpy
from vtkmodules.vtkCommonDataModel import vtkQuadraticWedge, vtkWedge

from mesh_builders import ET, mesh_of
from vtk_judge import read_back, sheared_wedges, vtk_volumes
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshTools.MeshCreationTools import MeshToSimplex, MirrorMesh, QuadToLin, ToQuadraticMesh

#: VTK's quadratic wedge puts node 6 + k amid these corners.
WEDGE_15_EDGES = [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3), (0, 3), (1, 4), (2, 5)]


def reference_points(cell):
    coordinates = cell.GetParametricCoords()
    return numpy.array([[coordinates[3 * i + k] for k in range(3)] for i in range(cell.GetNumberOfPoints())])


@pytest.mark.parametrize("cell, et", [(vtkWedge, ET.Wedge_6), (vtkQuadraticWedge, ET.Wedge_15)])
def test_vtk_reference_wedges_are_positive_rows_of_the_library(tmp_path, cell, et):
    """VTK's reference cell in the library's row order: base 0, 1, 2 counter-clockwise seen from the
    top face, the triple product ((p1-p0) x (p2-p0)) . (p3-p0) positive, the mid-edge nodes of the
    15-node wedge on the edges 01, 12, 20, 34, 45, 53, 03, 14, 25; turning the triangles inverts it."""
    points = reference_points(cell())
    p = points[:6]
    assert numpy.dot(numpy.cross(p[1] - p[0], p[2] - p[0]), p[3] - p[0]) > 0
    if et is ET.Wedge_15:
        for k, (a, b) in enumerate(WEDGE_15_EDGES):
            assert points[6 + k].tolist() == ((points[a] + points[b]) / 2).tolist()
    mesh = mesh_of(points, {et: [list(range(len(points)))]})
    assert vtk_volumes(read_back(mesh, tmp_path)) == [(ED.vtkNumber[et], 0.5)]
    if et is ET.Wedge_6:  # VTK's older numbering, both triangles turned
        turned = mesh_of(points[[0, 2, 1, 3, 5, 4]], {et: [list(range(6))]})
        assert vtk_volumes(read_back(turned, tmp_path)) == [(ED.vtkNumber[et], -0.5)]


CONVERSIONS = {
    "made here": (lambda m: m, 1),
    "to simplices": (lambda m: MeshToSimplex(m, inPlace=False), 1),
    "to quadratic": (ToQuadraticMesh, 1),
    "to quadratic and back": (lambda m: QuadToLin(ToQuadraticMesh(m)), 1),
    "to quadratic and divided back": (lambda m: QuadToLin(ToQuadraticMesh(m), divideQuadElements=True), 1),
    "mirrored across x, y and z": (lambda m: MirrorMesh(m, x=-0.5, y=2.0, z=0.0), 8),
    "quadratic, mirrored across x, y and z": (lambda m: MirrorMesh(ToQuadraticMesh(m), x=-0.5, y=2.0, z=0.0), 8),
}


@pytest.mark.parametrize("name", CONVERSIONS)
def test_conversions_of_wedges_stay_positive_as_vtk_computes_them(tmp_path, name):
    convert, copies = CONVERSIONS[name]
    volumes = vtk_volumes(read_back(convert(sheared_wedges()), tmp_path))
    assert all(v > 0 for _, v in volumes), volumes
    assert sum(v for _, v in volumes) == pytest.approx(1.2 * copies)


def test_quadratic_wedges_put_their_nodes_where_vtk_shape_functions_expect_them(tmp_path):
    """The 15-node wedges the library made of straight-sided wedges map VTK's reference cell as their
    corners' linear wedge does (so every middle node sits in the slot of its edge), and the map's
    Jacobian is positive at the corners and the centre."""
    grid = read_back(ToQuadraticMesh(sheared_wedges()), tmp_path)
    linear = vtkWedge()
    samples = numpy.random.default_rng(5).random((20, 3)) * [0.5, 0.5, 1.0]
    for i in range(grid.GetNumberOfCells()):
        cell = grid.GetCell(i)
        assert cell.GetCellType() == ED.vtkNumber[ET.Wedge_15]
        points = vtk_to_numpy(cell.GetPoints().GetData())
        for pcoords in samples:
            quadratic_weights, linear_weights = [0.0] * 15, [0.0] * 6
            cell.InterpolationFunctions(list(pcoords), quadratic_weights)
            linear.InterpolationFunctions(list(pcoords), linear_weights)
            assert (numpy.array(quadratic_weights) @ points).tolist() == pytest.approx(
                (numpy.array(linear_weights) @ points[:6]).tolist(), abs=1e-12)
        derivatives = [0.0] * 45
        for pcoords in list(reference_points(vtkQuadraticWedge())[:6]) + [[1 / 3, 1 / 3, 0.5]]:
            cell.InterpolationDerivs(list(pcoords), derivatives)
            assert numpy.linalg.det(numpy.array(derivatives).reshape(3, 15) @ points) > 0
