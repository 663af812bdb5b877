"""Mesh creation and conversion tools: geometry (positive measure, totals kept, conforming meshes),
how fields, tags and ids follow a conversion, and the refusals."""
import math
import os
import shutil
import subprocess
import sys
import types

import numpy
import pytest
import vtk
from vtk_judge import boundary_size, facet_uses, read_back, signed_sizes, total_size

from Vespane import _creation
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.ElementsContainers import ElementsContainer
from Vespane.MeshContainers.Mesh import Mesh
from Vespane.MeshTools.MeshCreationTools import (
    Create0DElementContainerForEveryPoint, CreateCube, CreateDisk, CreateMeshFromCellsDict, CreateMeshOf,
    CreateMeshOfTriangles, CreateSquare, CreateUniformMeshOfBars, MeshToSimplex, MirrorMesh, QuadToLin,
    SubDivideMesh, ToQuadraticMesh)
from Vespane.MeshTools.ConstantRectilinearMeshTools import CreateConstantRectilinearMesh

ET = ED.ElementType

# ---- independent measures ------------------------------------------------------------------------

#: Outward faces (right-hand rule) of the solid types, on their corners, in VTK's local order.
FACES = {
    3: [(0, 2, 1), (0, 1, 3), (1, 2, 3), (0, 3, 2)],
    5: [(0, 3, 2, 1), (0, 1, 4), (1, 2, 4), (2, 3, 4), (3, 0, 4)],
    6: [(0, 2, 1), (3, 4, 5), (0, 1, 4, 3), (1, 2, 5, 4), (2, 0, 3, 5)],
    8: [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (1, 2, 6, 5), (2, 3, 7, 6), (3, 0, 4, 7)],
}
CORNERS = {et: ED.numberOfNodes[ED.partner[et]] if ED.numberOfNodes[et] > ED.numberOfNodes.get(ED.partner.get(et), 99)
           else ED.numberOfNodes[et] for et in ET if et is not ET.Element_NA}
SOLID_KIND = {4: 3, 5: 5, 6: 6, 8: 8}


def signed_measures(nodes, et, conn):
    """Signed length, area or volume of each element, from its corners (a polyhedron's volume by the
    divergence theorem over fanned outward faces)."""
    corners = conn[:, :CORNERS[et]]
    p = numpy.asarray(nodes, dtype=float)[corners]
    dim = ED.dimensionality[et]
    if dim == 0:
        return numpy.ones(len(conn))
    if dim == 1:
        return numpy.linalg.norm(p[:, 1] - p[:, 0], axis=1)
    if dim == 2:
        x, y = p[..., 0], p[..., 1]
        return 0.5 * (x * numpy.roll(y, -1, axis=1) - numpy.roll(x, -1, axis=1) * y).sum(axis=1)
    volume = numpy.zeros(len(conn))
    for face in FACES[SOLID_KIND[CORNERS[et]]]:
        for k in range(1, len(face) - 1):
            a, b, c = p[:, face[0]], p[:, face[k]], p[:, face[k + 1]]
            volume += numpy.einsum("ij,ij->i", a, numpy.cross(b, c)) / 6
    return volume


def measures(mesh):
    return numpy.concatenate([signed_measures(mesh.nodes, et, c.connectivity) for et, c in mesh.elements.items()])


def facets(et, conn):
    """The corner sets bounding each element (edges of 2-D elements, faces of solids)."""
    corners = conn[:, :CORNERS[et]]
    if ED.dimensionality[et] == 2:
        n = corners.shape[1]
        return [corners[:, [k, (k + 1) % n]] for k in range(n)]
    return [corners[:, list(face)] for face in FACES[SOLID_KIND[CORNERS[et]]]]


def boundary_measure(mesh):
    """Total size of the facets used by one element only: on a conforming mesh, the domain's boundary
    (a hanging node leaves unpaired facets inside and makes it larger)."""
    groups = {}
    for et, c in mesh.elements.items():
        for f in facets(et, c.connectivity):
            groups.setdefault(f.shape[1], []).append(f)
    total = 0.0
    nodes = numpy.asarray(mesh.nodes, dtype=float)
    for width, parts in groups.items():
        rows = numpy.concatenate(parts)
        keys, counts = numpy.unique(numpy.sort(rows, axis=1), axis=0, return_counts=True)
        assert counts.max() <= 2, "a facet is shared by more than two elements"
        first = {tuple(k): i for i, k in enumerate(numpy.sort(rows, axis=1).tolist())}
        single = [rows[first[tuple(k)]] for k in keys[counts == 1].tolist()]
        for row in single:
            p = nodes[row]
            if width == 2:
                total += numpy.linalg.norm(p[1] - p[0])
            else:
                total += sum(0.5 * numpy.linalg.norm(numpy.cross(p[k] - p[0], p[k + 1] - p[0]))
                             for k in range(1, width - 1))
    return total


def test_measure_follows_the_vtk_node_order():
    """The measure above is positive on VTK's own reference cells, so it judges orientation in VTK's order."""
    for cell, et in [(vtk.vtkTetra, ET.Tetrahedron_4), (vtk.vtkPyramid, ET.Pyramid_5), (vtk.vtkWedge, ET.Wedge_6),
                     (vtk.vtkHexahedron, ET.Hexahedron_8), (vtk.vtkQuadraticHexahedron, ET.Hexahedron_20),
                     (vtk.vtkQuad, ET.Quadrangle_4), (vtk.vtkTriangle, ET.Triangle_3)]:
        c = cell()
        pc = c.GetParametricCoords()
        nodes = numpy.array([[pc[3 * i + k] for k in range(3)] for i in range(c.GetNumberOfPoints())])
        assert signed_measures(nodes, et, numpy.arange(len(nodes))[None, :])[0] > 0, et


# ---- meshes for the tables -----------------------------------------------------------------------

def wedges_and_pyramids():
    """Two wedges filling a unit cube and a pyramid on its x = 1 face (conforming)."""
    nodes = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1], [2, 0.5, 0.5]]
    return CreateMeshFromCellsDict(numpy.array(nodes, float), {
        "Wedge_6": [[0, 1, 2, 4, 5, 6], [0, 2, 3, 4, 6, 7]], "Pyramid_5": [[1, 2, 6, 5, 8]]})


CREATORS = {
    "square": (lambda: CreateSquare([4, 3], [0.0, 0.0], [0.5, 2.0]), 12, 6, 6.0, 2 * (1.5 + 4.0)),
    "square of triangles": (lambda: CreateSquare([4, 3], [1.0, 0.0], [0.5, 2.0], True), 12, 12, 6.0, 11.0),
    "cube": (lambda: CreateCube([3, 4, 2], [0.0, 0.0, 0.0], [1.0, 1.0, 2.0]), 24, 6, 12.0, 2 * (6 + 4 + 6)),
    "cube of tetrahedra": (lambda: CreateCube([3, 4, 2], [0.0] * 3, [1.0, 1.0, 2.0], True), 24, 36, 12.0, 32.0),
    "disk sector": (lambda: CreateDisk(3, 5, 1.0, 2.0, 0.0, math.pi), 15, 8, None, None),
    "disk sector of triangles, clockwise": (lambda: CreateDisk(3, 5, 1.0, 2.0, math.pi, 0.0, True), 15, 16, None, None),
    "whole disk with a centre": (lambda: CreateDisk(4, 9, 0.0, 1.0, 0.0, 2 * math.pi), 25, 24, None, None),
    "disk of steps just below half a turn": (lambda: CreateDisk(3, 3, 0.0, 1.0, 0.0, 1.98 * math.pi, True), 7, 6, None,
                                             None),
    "disk sector of one wide step, clockwise": (lambda: CreateDisk(2, 2, 1.0, 2.0, 0.9 * math.pi, 0.0), 4, 1, None, None),
    "bars": (lambda: CreateUniformMeshOfBars([0, 0, 0], [3, 4, 0], nbPoints=6), 6, 5, 5.0, None),
    "quadratic bars": (lambda: CreateUniformMeshOfBars(0.0, 2.0, nbPoints=3, secondOrder=True), 5, 2, 2.0, None),
}


@pytest.mark.parametrize("case", CREATORS)
def test_creators_make_positive_conforming_elements(case, tmp_path):
    make, n_nodes, n_elements, total, boundary = CREATORS[case]
    mesh = make()
    assert (mesh.GetNumberOfNodes(), mesh.GetNumberOfElements()) == (n_nodes, n_elements)
    m = measures(mesh)
    assert (m > 0).all()
    assert (signed_sizes(read_back(mesh, tmp_path)) > 1e-12).all(), "VTK finds an element of no or negative measure"
    if total is not None:
        assert m.sum() == pytest.approx(total)
    if boundary is not None:
        assert boundary_measure(mesh) == pytest.approx(boundary)
    for c in mesh.elements.values():
        assert c.connectivity.dtype == numpy.int64 and c.connectivity.max() < n_nodes


def test_structured_numbering_is_x_major_with_boundary_tags():
    mesh = CreateCube([3, 4, 5], [1.0, 2.0, 3.0], [0.5, 0.25, 2.0])
    i, j, k = 2, 1, 3
    assert mesh.nodes[(i * 4 + j) * 5 + k].tolist() == [2.0, 2.25, 9.0]
    hexa = mesh.elements[ET.Hexahedron_8].connectivity
    assert hexa[0].tolist() == [0, 20, 25, 5, 1, 21, 26, 6]
    assert hexa[(1 * 3 + 2) * 4 + 3][0] == (1 * 4 + 2) * 5 + 3
    assert mesh.nodesTags["x1"].GetIds().tolist() == list(range(40, 60))
    assert (mesh.nodes[mesh.nodesTags["z0"].GetIds(), 2] == 3.0).all() and len(mesh.nodesTags["z0"]) == 12
    assert len(mesh.elements[ET.Hexahedron_8].tags["3D"]) == 24
    square = CreateSquare([3, 2], [0.0, 0.0], [1.0, 1.0])
    assert square.nodes.tolist() == [[0, 0], [0, 1], [1, 0], [1, 1], [2, 0], [2, 1]]
    disk = CreateDisk(2, 3, 1.0, 2.0, 0.0, math.pi / 2)
    assert disk.nodes[1 * 3 + 2] == pytest.approx([0.0, 2.0])


def test_a_disk_of_one_ring_around_its_centre_is_a_fan_only():
    mesh = CreateDisk(2, 5, 0.0, 1.0)
    assert {et: c.GetNumberOfElements() for et, c in mesh.elements.items()} == {ET.Triangle_3: 4}


# ---- conversions: geometry -----------------------------------------------------------------------

def relabelled(mesh, seed=3):
    """The same mesh with its nodes numbered in a random order (no structured numbering to lean on)."""
    order = numpy.random.default_rng(seed).permutation(mesh.GetNumberOfNodes())
    new_index = numpy.empty_like(order)
    new_index[order] = numpy.arange(len(order))
    cells = {et.name: new_index[c.connectivity] for et, c in mesh.elements.items()}
    return CreateMeshFromCellsDict(mesh.nodes[order], cells)


CONVERSIONS = [
    # (name, conversion, mesh maker, nodes, elements by type[, measure factor])
    ("hexahedra to simplices", lambda m: MeshToSimplex(m, inPlace=False), lambda: CreateCube([3, 3, 4]), 36,
     {ET.Tetrahedron_4: 72}),
    ("relabelled hexahedra to simplices", lambda m: MeshToSimplex(m, inPlace=False),
     lambda: relabelled(CreateCube([4, 3, 3])), 36, {ET.Tetrahedron_4: 72}),
    ("wedges and pyramids to simplices", lambda m: MeshToSimplex(m), wedges_and_pyramids, 9, {ET.Tetrahedron_4: 8}),
    ("quadrangles to simplices", MeshToSimplex, lambda: relabelled(CreateSquare([4, 4])), 16, {ET.Triangle_3: 18}),
    ("hexahedra to quadratic", ToQuadraticMesh, lambda: CreateCube([3, 3, 2]), 18 + 33, {ET.Hexahedron_20: 4}),
    ("tetrahedra to quadratic", ToQuadraticMesh, lambda: CreateCube([2, 2, 2], ofTetras=True), 8 + 19,
     {ET.Tetrahedron_10: 6}),
    ("wedges and pyramids to quadratic", ToQuadraticMesh, wedges_and_pyramids, 9 + 18,
     {ET.Pyramid_13: 1, ET.Wedge_15: 2}),
    ("triangles to quadratic", ToQuadraticMesh, lambda: CreateSquare([3, 3], ofTriangles=True), 9 + 16,
     {ET.Triangle_6: 8}),
    ("hexahedra subdivided", SubDivideMesh, lambda: relabelled(CreateCube([3, 2, 2])), 45, {ET.Hexahedron_8: 16}),
    ("tetrahedra subdivided twice", lambda m: SubDivideMesh(m, 2), lambda: CreateCube([2, 3, 2], ofTetras=True),
     5 * 9 * 5, {ET.Tetrahedron_4: 12 * 64}),
    ("quadrangles subdivided", SubDivideMesh, lambda: CreateDisk(3, 4, 1.0, 2.0, 0.0, 2.0), 35,
     {ET.Quadrangle_4: 24}),
    ("triangles subdivided", SubDivideMesh, lambda: CreateSquare([3, 2], ofTriangles=True), 15, {ET.Triangle_3: 16}),
    ("quadratic tetrahedra divided", QuadToLin, lambda: ToQuadraticMesh(CreateCube([2, 3, 2], ofTetras=True)),
     45, {ET.Tetrahedron_4: 96}),
    ("mirrored hexahedra", lambda m: MirrorMesh(m, x=2.0, z=0.0),
     lambda: CreateCube([3, 2, 2], [0.0] * 3, [1.0] * 3), 30, {ET.Hexahedron_8: 8}, 4),
    ("mirrored triangles", lambda m: MirrorMesh(m, y=-1.0), lambda: CreateSquare([2, 3], ofTriangles=True), 10,
     {ET.Triangle_3: 8}, 2),
]


@pytest.mark.parametrize("name, convert, make, n_nodes, counts, factor", [c if len(c) == 6 else c + (1,) for c in CONVERSIONS],
                         ids=[c[0] for c in CONVERSIONS])
def test_conversions_keep_geometry_and_conformity(name, convert, make, n_nodes, counts, factor):
    """Positive measures, the total kept (doubled by each mirror plane), no hanging node, no doubled
    node, middle nodes amid their edges."""
    mesh = make()
    before, boundary = measures(mesh).sum(), boundary_measure(mesh)
    result = convert(mesh)
    assert {et: c.GetNumberOfElements() for et, c in result.elements.items()} == counts
    assert result.GetNumberOfNodes() == n_nodes
    m = measures(result)
    assert (m > 1e-12).all()
    assert m.sum() == pytest.approx(before * factor)
    if factor == 1:
        assert boundary_measure(result) == pytest.approx(boundary)
    nodes = numpy.asarray(result.nodes)
    assert len(numpy.unique(nodes.round(9), axis=0)) == len(nodes), "nodes are doubled"
    for et, c in result.elements.items():
        rows = c.connectivity
        assert (rows < len(nodes)).all()
        corners = CORNERS[et]
        for k, (a, b) in enumerate(ED_EDGES.get(et, [])):  # middle nodes amid their edges
            assert numpy.allclose(nodes[rows[:, corners + k]], (nodes[rows[:, a]] + nodes[rows[:, b]]) / 2)


ED_EDGES = {
    ET.Triangle_6: [(0, 1), (1, 2), (2, 0)],
    ET.Tetrahedron_10: [(0, 1), (1, 2), (2, 0), (0, 3), (1, 3), (2, 3)],
    ET.Hexahedron_20: [(0, 1), (1, 2), (2, 3), (3, 0), (4, 5), (5, 6), (6, 7), (7, 4), (0, 4), (1, 5), (2, 6), (3, 7)],
    ET.Wedge_15: [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3), (0, 3), (1, 4), (2, 5)],
    ET.Pyramid_13: [(0, 1), (1, 2), (2, 3), (3, 0), (0, 4), (1, 4), (2, 4), (3, 4)],
}


@pytest.mark.parametrize("divide", [True, False])
def test_quadratic_and_back_restores_the_linear_mesh(divide):
    mesh = CreateCube([3, 2, 2], ofTetras=True)
    back = QuadToLin(ToQuadraticMesh(mesh), divideQuadElements=divide)
    if divide:
        assert back.GetNumberOfElements() == 8 * mesh.GetNumberOfElements()
        assert measures(back).sum() == pytest.approx(measures(mesh).sum())
    else:
        assert numpy.array_equal(back.nodes, mesh.nodes)
        assert numpy.array_equal(back.elements[ET.Tetrahedron_4].connectivity,
                                 mesh.elements[ET.Tetrahedron_4].connectivity)


def test_linearised_middle_points_move_amid_their_corners():
    mesh = ToQuadraticMesh(CreateSquare([2, 2], ofTriangles=True))
    bent = mesh.nodes.copy()
    bent[4:] += 0.1
    mesh.nodes = bent
    out = QuadToLin(mesh, linearizedMiddlePoints=True)
    assert measures(out).sum() == pytest.approx(1.0)
    assert numpy.array_equal(mesh.nodes, bent), "the argument was changed"


def test_hexahedra_of_twenty_nodes_keep_corners_and_drop_the_unused_middles():
    mesh = ToQuadraticMesh(CreateCube([2, 2, 3]))
    mesh.nodeFields["label"] = numpy.arange(mesh.GetNumberOfNodes())
    mesh.nodesTags.CreateTag("all").SetIds(numpy.arange(mesh.GetNumberOfNodes()))
    out = QuadToLin(mesh, divideQuadElements=False)
    assert out.GetNumberOfNodes() == 12 and list(out.elements.keys()) == [ET.Hexahedron_8]
    assert out.nodeFields["label"].tolist() == list(range(12))
    assert out.nodesTags["all"].GetIds().tolist() == list(range(12))


# ---- linearisation judged by VTK -------------------------------------------------------------------

#: An affine map that turns a test mesh off the axes (positive determinant: orientation kept).
SKEW = numpy.array([[1.0, 0.2, 0.1], [0.1, 1.5, 0.3], [0.0, 0.2, 2.0]])


def skewed(mesh):
    nodes = numpy.asarray(mesh.nodes, dtype=float)
    d = nodes.shape[1]
    mesh.nodes = nodes @ SKEW[:d, :d].T + 0.5
    return mesh


def vtk_reference(cell_class, et):
    """One element of the type on VTK's own reference cell, skewed."""
    cell = cell_class()
    coords = cell.GetParametricCoords()
    nodes = numpy.array([coords[3 * i:3 * i + 3] for i in range(cell.GetNumberOfPoints())])
    nodes = nodes[:, :ED.dimensionality[et]]
    return skewed(CreateMeshOf(nodes, [list(range(len(nodes)))], et))


def quadratic(nodes, cells):
    """The quadratic mesh (middle nodes shared) of linear cells {type name: rows} over `nodes`."""
    return ToQuadraticMesh(CreateMeshFromCellsDict(numpy.array(nodes, dtype=float), cells))


UNIT_CUBE = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]]
HEXAHEDRON = [list(range(8))]


def with_a_hexahedron_of_27(mesh):
    """The last Hexahedron_20 of the mesh made a Hexahedron_27: its face and body centres appended
    as new nodes (at its corners' means, in VTK's face order)."""
    nodes = numpy.asarray(mesh.nodes, dtype=float)
    rows = mesh.elements[ET.Hexahedron_20].connectivity
    last = rows[-1]
    faces = [[0, 3, 7, 4], [1, 2, 6, 5], [0, 1, 5, 4], [3, 2, 6, 7], [0, 1, 2, 3], [4, 5, 6, 7], list(range(8))]
    centres = numpy.array([nodes[last[f]].mean(axis=0) for f in faces])
    n = len(nodes)
    cells = {"Hexahedron_20": rows[:-1], "Hexahedron_27": [list(last) + list(range(n, n + 7))]}
    return CreateMeshFromCellsDict(numpy.concatenate([nodes, centres]), cells)


def with_skin(mesh, face):
    """The mesh and a Quadrangle_8 on the given face (corner locals) of its first Hexahedron_20."""
    row = mesh.elements[ET.Hexahedron_20].connectivity[0]
    middles = [8 + EDGES_OF_HEXAHEDRON.index(tuple(sorted((face[k], face[(k + 1) % 4])))) for k in range(4)]
    cells = {et.name: c.connectivity for et, c in mesh.elements.items()}
    cells["Quadrangle_8"] = [[row[k] for k in face + middles]]
    return CreateMeshFromCellsDict(mesh.nodes, cells)


EDGES_OF_HEXAHEDRON = [(0, 1), (1, 2), (2, 3), (0, 3), (4, 5), (5, 6), (6, 7), (4, 7), (0, 4), (1, 5), (2, 6), (3, 7)]

#: name: (mesh maker, elements of the divided mesh by type, nodes the division adds[, boundary size]);
#: without a boundary size, the one VTK measures on the quadratic mesh.
LINEARISATIONS = {
    "Bar_3": (lambda: vtk_reference(vtk.vtkQuadraticEdge, ET.Bar_3), {ET.Bar_2: 2}, 0),
    "Triangle_6": (lambda: vtk_reference(vtk.vtkQuadraticTriangle, ET.Triangle_6), {ET.Triangle_3: 4}, 0),
    "Quadrangle_8": (lambda: vtk_reference(vtk.vtkQuadraticQuad, ET.Quadrangle_8), {ET.Quadrangle_4: 4}, 1),
    "Quadrangle_9": (lambda: vtk_reference(vtk.vtkBiQuadraticQuad, ET.Quadrangle_9), {ET.Quadrangle_4: 4}, 0),
    "Tetrahedron_10": (lambda: vtk_reference(vtk.vtkQuadraticTetra, ET.Tetrahedron_10), {ET.Tetrahedron_4: 8}, 0),
    # VTK's reference pyramid is a collapsed hexahedron (its apex middles are not amid their edges).
    "Pyramid_13": (lambda: skewed(quadratic(UNIT_CUBE[:4] + [[0.2, 0.4, 1]], {"Pyramid_5": [[0, 1, 2, 3, 4]]})),
                   {ET.Tetrahedron_4: 4, ET.Pyramid_5: 6}, 1),
    "Wedge_15": (lambda: vtk_reference(vtk.vtkQuadraticWedge, ET.Wedge_15), {ET.Wedge_6: 8}, 3),
    "Hexahedron_20": (lambda: vtk_reference(vtk.vtkQuadraticHexahedron, ET.Hexahedron_20), {ET.Hexahedron_8: 8}, 7),
    "Hexahedron_27": (lambda: vtk_reference(vtk.vtkTriQuadraticHexahedron, ET.Hexahedron_27),
                      {ET.Hexahedron_8: 8}, 0),
    # The case: a boundary of 4.715 (5.833 if the shared face were divided on one side only).
    "tetrahedron on a pyramid's face": (
        lambda: quadratic(UNIT_CUBE[:4] + [[0.5, 0.5, 1], [0.5, -1, 0.5]],
                          {"Pyramid_5": [[0, 1, 2, 3, 4]], "Tetrahedron_4": [[0, 1, 4, 5]]}),
        {ET.Tetrahedron_4: 12, ET.Pyramid_5: 6}, 1, 4.715088),
    "wedges and a pyramid": (lambda: skewed(ToQuadraticMesh(wedges_and_pyramids())),
                             {ET.Tetrahedron_4: 4, ET.Pyramid_5: 6, ET.Wedge_6: 16}, 5),
    "wedge beside a hexahedron": (
        lambda: skewed(quadratic(UNIT_CUBE + [[2, 0.5, 0], [2, 0.5, 1]],
                                 {"Hexahedron_8": HEXAHEDRON, "Wedge_6": [[1, 8, 2, 5, 9, 6]]})),
        {ET.Wedge_6: 8, ET.Hexahedron_8: 8}, 6 + 1 + 2),
    "pyramid between a hexahedron and a tetrahedron": (
        lambda: skewed(quadratic(UNIT_CUBE + [[2, 0.5, 0.5], [2, -1, 0.5]],
                                 {"Hexahedron_8": HEXAHEDRON, "Pyramid_5": [[1, 2, 6, 5, 8]],
                                  "Tetrahedron_4": [[1, 9, 8, 5]]})),
        {ET.Tetrahedron_4: 12, ET.Pyramid_5: 6, ET.Hexahedron_8: 8}, 7),
    # VTK's own boundary does not pair a 20-node hexahedron's face with a 27-node one's: given here.
    "Hexahedron_20 beside Hexahedron_27": (
        lambda: with_a_hexahedron_of_27(quadratic(
            UNIT_CUBE + [[2, 0, 0], [2, 1, 0], [2, 0, 1], [2, 1, 1]],
            {"Hexahedron_8": [list(range(8)), [1, 8, 9, 2, 5, 10, 11, 6]]})),
        {ET.Hexahedron_8: 16}, 5 + 1, 10.0),
    "hexahedron with a Quadrangle_8 on a face": (
        lambda: skewed(with_skin(quadratic(UNIT_CUBE, {"Hexahedron_8": HEXAHEDRON}), [1, 2, 6, 5])),
        {ET.Quadrangle_4: 4, ET.Hexahedron_8: 8}, 7),
    "Triangle_6 beside Quadrangle_8": (
        lambda: skewed(quadratic([[0, 0], [1, 0], [1, 1], [0, 1], [2, 0.5]],
                                 {"Quadrangle_4": [[0, 1, 2, 3]], "Triangle_3": [[1, 4, 2]]})),
        {ET.Triangle_3: 4, ET.Quadrangle_4: 4}, 1),
}


@pytest.mark.parametrize("divide", [True, False], ids=["divided", "corners"])
@pytest.mark.parametrize("case", LINEARISATIONS)
def test_linearisation_keeps_measure_and_boundary_and_stays_conforming(case, divide, tmp_path):
    """As VTK reads our files: every element positive, the total measure and the boundary kept (a
    hanging node would leave unshared faces inside), no facet held by more than two elements."""
    make, counts, added, *boundary = LINEARISATIONS[case]
    mesh = make()
    before = read_back(mesh, tmp_path, "quadratic.vtu")
    out = QuadToLin(mesh, divideQuadElements=divide)
    after = read_back(out, tmp_path, "linear.vtu")
    assert (signed_sizes(after) > 1e-12).all()
    assert total_size(after) == pytest.approx(total_size(before), rel=1e-12)
    if ED.dimensionality[next(iter(mesh.elements.keys()))] > 1:
        expected = boundary[0] if boundary else boundary_size(before)
        assert boundary_size(after) == pytest.approx(expected, rel=1e-6)
    assert max(facet_uses(after).values(), default=0) <= 2
    kinds = {et: c.GetNumberOfElements() for et, c in out.elements.items()}
    if divide:
        assert kinds == counts
        assert out.GetNumberOfNodes() == mesh.GetNumberOfNodes() + added
    else:
        assert sum(kinds.values()) == mesh.GetNumberOfElements()


def vtk_map(cell_class, nodes, parametric):
    """Where VTK's own cell of that class puts the parametric point, over the element's nodes."""
    cell = cell_class()
    for i, node in enumerate(nodes):
        cell.GetPoints().SetPoint(i, *numpy.pad(node, (0, 3 - len(node))))
        cell.GetPointIds().SetId(i, i)
    x, weights = [0.0] * 3, [0.0] * len(nodes)
    cell.EvaluateLocation(vtk.reference(0), list(parametric), x, weights)
    return numpy.array(x[:len(nodes[0])])


FACE_CENTRES = {
    ET.Quadrangle_8: (vtk.vtkQuadraticQuad, [(0.5, 0.5, 0)]),
    ET.Pyramid_13: (vtk.vtkQuadraticPyramid, [(0.5, 0.5, 0)]),
    ET.Wedge_15: (vtk.vtkQuadraticWedge, [(0.5, 0, 0.5), (0.5, 0.5, 0.5), (0, 0.5, 0.5)]),
    ET.Hexahedron_20: (vtk.vtkQuadraticHexahedron, [(0, 0.5, 0.5), (1, 0.5, 0.5), (0.5, 0, 0.5), (0.5, 1, 0.5),
                                                    (0.5, 0.5, 0), (0.5, 0.5, 1), (0.5, 0.5, 0.5)]),
}


@pytest.mark.parametrize("case", ["Quadrangle_8", "Pyramid_13", "Wedge_15", "Hexahedron_20"])
def test_centre_nodes_sit_on_the_element_own_map_and_carry_fields_by_it(case):
    """On a curved element (middle nodes moved off their edges) the new face and body centres are
    where VTK's cell of the type maps the parametric centres; a node field follows the same map, so
    an affine function of the coordinates stays that function; a tag holding every node of the
    element takes the new nodes, one holding the corners only does not."""
    mesh = LINEARISATIONS[case][0]()
    et = next(iter(mesh.elements.keys()))
    nodes = numpy.asarray(mesh.nodes, dtype=float)
    corners = CORNERS[et]
    nodes[corners:] += numpy.random.default_rng(7).uniform(-0.08, 0.08, nodes[corners:].shape)
    mesh.nodes = nodes
    mesh.nodeFields["affine"] = nodes @ numpy.arange(1.0, nodes.shape[1] + 1) + 3.0
    mesh.nodeFields["label"] = numpy.arange(len(nodes))
    mesh.nodesTags.CreateTag("all").SetIds(numpy.arange(len(nodes)))
    mesh.nodesTags.CreateTag("corners").SetIds(numpy.arange(corners))
    out = QuadToLin(mesh)
    cell_class, centres = FACE_CENTRES[et]
    local = nodes[mesh.elements[et].connectivity[0]]
    expected = numpy.array([vtk_map(cell_class, local, c) for c in centres])
    added = numpy.asarray(out.nodes)[len(nodes):]
    assert numpy.allclose(numpy.sort(added, axis=0), numpy.sort(expected, axis=0), atol=1e-12)
    assert numpy.allclose(out.nodeFields["affine"], out.nodes @ numpy.arange(1.0, nodes.shape[1] + 1) + 3.0)
    assert "label" not in out.nodeFields, "integer fields have no value at a new node"
    assert out.nodesTags["all"].GetIds().tolist() == list(range(out.GetNumberOfNodes()))
    assert out.nodesTags["corners"].GetIds().tolist() == list(range(corners))
    assert numpy.array_equal(mesh.nodes, nodes) and mesh.GetNumberOfNodes() == len(nodes), "the argument was changed"


# ---- conversions: fields, tags, ids --------------------------------------------------------------

def tagged_square():
    mesh = CreateSquare([3, 2], [0.0, 0.0], [1.0, 1.0])  # two quadrangles side by side
    mesh.nodeFields["temperature"] = numpy.arange(6, dtype=float)
    mesh.nodeFields["corvane_node_id"] = numpy.arange(6)
    mesh.elemFields["corvane_element_id"] = numpy.array([10, 11])
    mesh.elements[ET.Quadrangle_4].tags.CreateTag("right").SetIds([1])
    mesh.elements[ET.Quadrangle_4].originalIds = [7, 8]
    return mesh


def test_fields_tags_and_ids_follow_a_conversion():
    mesh = tagged_square()
    out = SubDivideMesh(mesh)
    container = out.elements[ET.Quadrangle_4]
    assert out.elemFields["corvane_element_id"].tolist() == [10] * 4 + [11] * 4
    assert container.originalIds.tolist() == [7] * 4 + [8] * 4
    assert container.tags["right"].GetIds().tolist() == [4, 5, 6, 7]
    assert set(out.nodeFields) == {"temperature"}, "integer node fields are dropped"
    temperature = out.nodeFields["temperature"]
    assert numpy.allclose(temperature[6:], numpy.asarray(out.nodes)[6:] @ [2.0, 1.0])  # linear field kept linear
    x1 = out.nodesTags["x1"].GetIds()
    assert numpy.allclose(numpy.asarray(out.nodes)[x1, 0], 2.0) and len(x1) == 3
    assert out.originalIDNodes.tolist() == list(range(out.GetNumberOfNodes()))
    assert "corvane_node_id" in mesh.nodeFields and mesh.GetNumberOfNodes() == 6, "the argument was changed"


@pytest.mark.parametrize("prepare, convert", [
    (tagged_square, SubDivideMesh), (tagged_square, lambda m: MirrorMesh(m, x=1.0)),
    (tagged_square, ToQuadraticMesh),
    (lambda: ToQuadraticMesh(tagged_square()), lambda m: QuadToLin(m, divideQuadElements=False)),
], ids=["subdivide", "mirror", "to quadratic", "to linear"])
def test_node_tag_ids_past_the_nodes_name_no_node(prepare, convert):
    mesh = prepare()
    mesh.nodesTags["x1"].SetIds([4, 5, 99])
    out = convert(mesh)
    ids = out.nodesTags["x1"].GetIds()
    assert ids.max() < out.GetNumberOfNodes() and len(ids) >= 2


def test_mesh_to_simplex_converts_in_place_by_default():
    mesh = tagged_square()
    fields = mesh.elemFields
    assert MeshToSimplex(mesh) is mesh
    assert mesh.elemFields is fields and fields["corvane_element_id"].tolist() == [10, 10, 11, 11]
    assert list(mesh.elements.keys()) == [ET.Triangle_3]
    assert mesh.elements[ET.Triangle_3].tags["right"].GetIds().tolist() == [2, 3]
    kept = tagged_square()
    copy = MeshToSimplex(kept, inPlace=False)
    assert copy is not kept and list(kept.elements.keys()) == [ET.Quadrangle_4]
    assert copy.nodeFields["corvane_node_id"].tolist() == list(range(6))


@pytest.mark.parametrize("propagate", [True, False])
def test_mirror_shares_plane_nodes_and_extends_tags_and_fields(propagate):
    mesh = tagged_square()
    out = MirrorMesh(mesh, x=2.0, propagateToNodeFields=propagate)
    assert out.GetNumberOfNodes() == 10 and out.GetNumberOfElements() == 4
    assert numpy.asarray(out.nodes)[:, 0].max() == 4.0
    assert out.elemFields["corvane_element_id"].tolist() == [10, 11, 10, 11]
    assert out.elements[ET.Quadrangle_4].tags["right"].GetIds().tolist() == [1, 3]
    assert len(out.nodesTags["x1"]) == 2, "the plane nodes are shared, not doubled"
    if propagate:
        assert out.nodeFields["temperature"].tolist() == [0, 1, 2, 3, 4, 5, 0, 1, 2, 3]
    else:
        assert out.nodeFields == {}
    unchanged = MirrorMesh(mesh)
    assert unchanged is not mesh and numpy.array_equal(unchanged.nodes, mesh.nodes)


def flat_grid():
    """Four quadrangles in the plane z = 0, their nodes with three coordinates."""
    square = CreateSquare([3, 3], [0.0, 0.0], [1.0, 1.0])
    nodes = numpy.c_[square.nodes, numpy.zeros(9)]
    return CreateMeshFromCellsDict(nodes, {"Quadrangle_4": square.elements[ET.Quadrangle_4].connectivity})


def half_model():
    """Two hexahedra in x in [0, 1] with their faces on x = 0 (the symmetry plane, element tag
    "symmetry") and on x = 1 as Quadrangle_4 elements, and a bar and a point element on x = 0."""
    cube = CreateCube([2, 2, 3], [0.0] * 3, [1.0] * 3)
    ids = numpy.arange(12).reshape(2, 2, 3)
    faces = [[ids[i, 0, k], ids[i, 1, k], ids[i, 1, k + 1], ids[i, 0, k + 1]] for i in (0, 1) for k in (0, 1)]
    mesh = CreateMeshFromCellsDict(cube.nodes, {"Hexahedron_8": cube.elements[ET.Hexahedron_8].connectivity,
                                                "Quadrangle_4": faces, "Bar_2": [[0, 1]], "Point_1": [[2], [11]]})
    mesh.elements[ET.Quadrangle_4].tags.CreateTag("symmetry").SetIds([0, 1])
    mesh.elemFields["material"] = numpy.arange(mesh.GetNumberOfElements())
    return mesh


def test_elements_in_the_mirror_plane_are_kept_once(tmp_path):
    flat = flat_grid()
    out = MirrorMesh(flat, z=0.0)
    assert (out.GetNumberOfNodes(), out.GetNumberOfElements()) == (9, 4)
    grid = read_back(out, tmp_path)
    assert (signed_sizes(grid) > 0).all() and total_size(grid) == pytest.approx(4.0)
    assert max(facet_uses(grid).values()) == 2
    half = half_model()
    whole = MirrorMesh(half, x=0.0)
    kinds = {et: c.GetNumberOfElements() for et, c in whole.elements.items()}
    # the symmetry faces, the bar and the point on x = 0 once; the rest twice
    assert kinds == {ET.Point_1: 3, ET.Bar_2: 1, ET.Quadrangle_4: 6, ET.Hexahedron_8: 4}
    assert whole.elements[ET.Quadrangle_4].tags["symmetry"].GetIds().tolist() == [0, 1]
    assert whole.elemFields["material"].tolist() == [0, 1, 1, 2, 3, 4, 5, 6, 5, 6, 7, 8, 7, 8]
    grid = read_back(whole, tmp_path, "whole.vtu")
    assert (signed_sizes(grid) > 0).all() and total_size(grid) == pytest.approx(4.0)
    assert max(facet_uses(grid).values()) == 2


# ---- building from points and cells ---------------------------------------------------------------

def test_cells_dict_in_dictionary_order_is_put_in_element_order():
    points = numpy.array([[0, 0], [1, 0], [1, 1], [0, 1], [2, 0]], dtype=float)
    cells = {"Quadrangle_4": [[0, 1, 2, 3]], ET.Triangle_3: [[1, 4, 2], [4, 2, 1]]}
    mesh = CreateMeshFromCellsDict(points, cells, pointFields={"p": numpy.arange(5.0)},
                                   cellFields={"c": numpy.array([100, 200, 201])}, originalIds=[5, 6, 7, 8, 9],
                                   cellsOriginalIds={"Triangle_3": [40, 41]})
    assert list(mesh.elements.keys()) == [ET.Triangle_3, ET.Quadrangle_4]
    assert mesh.elemFields["c"].tolist() == [200, 201, 100]
    assert mesh.originalIDNodes.tolist() == [5, 6, 7, 8, 9]
    assert mesh.elements[ET.Triangle_3].originalIds.tolist() == [40, 41]
    as_given = CreateMeshFromCellsDict(points, cells, cellFields={"c": [1, 2, 3]}, cellFieldInDictOrder=False)
    assert as_given.elemFields["c"].tolist() == [1, 2, 3]


def test_mesh_of_one_type_and_point_elements():
    mesh = CreateMeshOfTriangles([[0, 0], [1, 0], [0, 1]], [[0, 1, 2]])
    assert mesh.elements[ET.Triangle_3].connectivity.tolist() == [[0, 1, 2]]
    container = Create0DElementContainerForEveryPoint(mesh)
    assert isinstance(container, ElementsContainer) and container.elementType is ET.Point_1
    assert container.connectivity.tolist() == [[0], [1], [2]]
    assert ET.Point_1 not in mesh.elements


# ---- refusals -------------------------------------------------------------------------------------

def quadratic_quad():
    return CreateMeshOf(numpy.zeros((8, 2)), [list(range(8))], ET.Quadrangle_8)


class ClaimsLength(list):
    """A list whose reported length is not its content's (hostile or buggy host code)."""

    def __init__(self, values, claimed):
        super().__init__(values)
        self.claimed = claimed

    def __len__(self):
        return self.claimed


REFUSALS = [
    (lambda: CreateCube([2, 2]), ValueError, "dimensions must have 3 values, got 2"),
    (lambda: CreateSquare([2, 1]), ValueError, "every dimension must be at least 2, got 1"),
    (lambda: CreateSquare([2, 2.0]), TypeError, "every dimension must be an integer, not float"),
    (lambda: CreateSquare([True, 2]), TypeError, "every dimension must be an integer, not bool"),
    (lambda: CreateSquare([2, 2], spacing=[1.0, 0.0]), ValueError, "spacing must be positive"),
    (lambda: CreateCube([2**22] * 3), ValueError, "would pass the 64-bit id range"),
    (lambda: CreateSquare([2**64, 2]), ValueError, "every dimension must lie within the 64-bit id range"),
    (lambda: CreateDisk(10**30, 3), ValueError, "nr must lie within the 64-bit id range"),
    (lambda: CreateUniformMeshOfBars(0.0, 1.0, numpy.uint64(2**64 - 1)), ValueError,
     "nbPoints must lie within the 64-bit id range"),
    (lambda: CreateSquare(ClaimsLength([2, 2, 2], 2)), ValueError, "dimensions must have 2 values, got more"),
    (lambda: CreateCube(ClaimsLength([2, 2], 3)), ValueError, "dimensions must have 3 values, got 2"),
    (lambda: CreateSquare(numpy.array(2)), TypeError, "dimensions must be a sequence of 2 values, not ndarray"),
    (lambda: CreateSquare(iter([2, 2])), TypeError, "dimensions must be a sequence of 2 values, not list_iterator"),
    (lambda: CreateUniformMeshOfBars((x for x in [0.0]), 1.0), TypeError,
     "startPoint must be a number or a sequence of numbers, not generator"),
    (lambda: CreateCube([2**20] * 3), MemoryError, "more than the"),
    (lambda: CreateDisk(r0=1.0, r1=1.0), ValueError, "a disk needs 0 <= r0 < r1"),
    (lambda: CreateDisk(theta1=0.0), ValueError, "angular range above 0"),
    (lambda: CreateDisk(nTheta=2, theta1=1.5 * math.pi), ValueError,
     "a disk needs an angular step below half a turn (pi), got 4.71238898038469 with 2 angular points"),
    (lambda: CreateDisk(3, 2, 0.0, 1.0, 0.0, -math.pi), ValueError, "cells that wide have zero or negative area"),
    (lambda: CreateDisk(nTheta=3, theta1=2 * math.pi), ValueError, "a whole-turn disk needs at least 4 angular points"),
    (lambda: CreateUniformMeshOfBars([0, 0], [1, 0, 0]), ValueError, "the same number of coordinates"),
    (lambda: CreateUniformMeshOfBars(0.0, 1.0, nbPoints=1), ValueError, "nbPoints must be at least 2"),
    (lambda: CreateMeshOf([[0, 0], [1, 0], [0, 1]], [[0, 1, 3]], ET.Triangle_3), ValueError, "uses node 3"),
    (lambda: CreateMeshOf([[0, 0], [1, 0], [0, 1]], [[0, 1]], ET.Triangle_3), ValueError,
     "Triangle_3 elements have 3 nodes"),
    (lambda: CreateMeshOf([[0, 0]], [[0]], ET.Element_NA), ValueError, "Element_NA is no element type"),
    (lambda: CreateMeshOf([[0, 0]], [[0]], 3), TypeError, "by ElementType member or name, not int"),
    (lambda: CreateMeshFromCellsDict([[0, 0]], {"Foo_3": [[0, 0, 0]]}), ValueError, "unknown element type 'Foo_3'"),
    (lambda: CreateMeshFromCellsDict([[0, 0]], {}, pointFields={"p": [1, 2]}), ValueError,
     "point field 'p' has 2 rows for 1 entries"),
    (lambda: MirrorMesh(CreateSquare(), z=0.0), ValueError, "the mesh's nodes have 2 coordinates"),
    (lambda: MirrorMesh(CreateSquare(), x="1"), TypeError, "x must be a number, not str"),
    (lambda: SubDivideMesh(CreateSquare(), -1), ValueError, "level must be at least 0, got -1"),
    (lambda: SubDivideMesh(CreateSquare(), True), TypeError, "level must be an integer, not bool"),
    (lambda: SubDivideMesh(CreateSquare(), 1.0), TypeError, "level must be an integer, not float"),
    (lambda: SubDivideMesh(CreateSquare(), 70), ValueError, "would pass the 64-bit id range"),
    (lambda: SubDivideMesh(CreateSquare(), 25), MemoryError, "more than the"),
    (lambda: SubDivideMesh(wedges_and_pyramids()), ValueError, "cannot refine Pyramid_5, Wedge_6 elements"),
    (lambda: MeshToSimplex(quadratic_quad()), ValueError, "cannot split Quadrangle_8 elements"),
]


@pytest.mark.parametrize("call, error, text", REFUSALS, ids=[r[2] for r in REFUSALS])
def test_refusals_are_clear(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)


def test_sequences_are_read_by_their_content_not_their_reported_length():
    huge = 2**62
    bars = CreateUniformMeshOfBars(ClaimsLength([0.0, 0.0], huge), ClaimsLength([1.0, 2.0], huge), nbPoints=3)
    assert bars.nodes.tolist() == [[0.0, 0.0], [0.5, 1.0], [1.0, 2.0]]
    square = CreateSquare(ClaimsLength([2, 3], huge), ClaimsLength([0.0, 0.0], 5), ClaimsLength([1.0, 1.0], 0))
    assert (square.GetNumberOfNodes(), square.GetNumberOfElements()) == (6, 2)


class Endless:
    """A sequence that reports two entries and never ends (hostile or buggy host code). Read far past any
    count a reader expects, it fails the test instead of filling the memory."""

    def __init__(self, entry):
        self.entry = entry

    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index > 100:
            raise AssertionError("read without a bound")
        return self.entry


ENDLESS = [
    (lambda: CreateUniformMeshOfBars(Endless(0.0), 1.0), ValueError,
     "startPoint must have 1 to 3 coordinates, got more"),
    (lambda: CreateUniformMeshOfBars([0.0, 0.0], Endless(1.0)), ValueError,
     "stopPoint must have 1 to 3 coordinates, got more"),
    (lambda: CreateSquare(Endless(2)), ValueError, "dimensions must have 2 values, got more"),
    (lambda: CreateCube(spacing=Endless(1.0)), ValueError, "spacing must have 3 values, got more"),
    (lambda: CreateConstantRectilinearMesh(Endless(2)), ValueError,
     "dimensions must hold 1, 2 or 3 node counts, got more"),
    (lambda: CreateConstantRectilinearMesh([2, 2], Endless(0.0)), ValueError,
     "origin must hold 2 numbers, one per dimension, got more"),
    (lambda: CreateConstantRectilinearMesh([2, 2], spacing=Endless(1.0)), ValueError,
     "spacing must hold 2 numbers, one per dimension, got more"),
    (lambda: _creation.rectilinear_grid(Endless(2), numpy.zeros(2), numpy.ones(2)), TypeError,
     "dims must be a list or tuple of integers"),
    (lambda: _creation.grid(Endless(2), numpy.zeros(2), numpy.ones(2), False), TypeError,
     "dims must be a list or tuple of integers"),
]


@pytest.mark.parametrize("call, error, text", ENDLESS, ids=[r[2] for r in ENDLESS])
def test_a_sequence_that_never_ends_is_read_to_the_expected_count_plus_one(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text


def test_the_grid_kernels_take_what_a_list_holds_whatever_its_iteration_gives():
    class Listed(list):
        def __iter__(self):
            return iter(Endless(2))

    nodes, _, connectivity = _creation.rectilinear_grid(Listed([2, 3]), numpy.zeros(2), numpy.ones(2))
    assert nodes.shape == (6, 2) and connectivity.shape == (2, 4)


def private_mounts_allowed():
    """Whether this process may start a child in a mount namespace of its own (Linux, as the superuser)."""
    if not (sys.platform == "linux" and shutil.which("unshare") and os.path.isdir("/sys/fs/cgroup")):
        return False
    return subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0


CUBE_UNDER_A_LIMIT = """
from Vespane.MeshTools.MeshCreationTools import CreateCube
try:
    CreateCube([60, 60, 60])
except MemoryError as error:
    print(error)
"""


@pytest.mark.skipif(not private_mounts_allowed(), reason="needs a private mount namespace (unshare --mount)")
def test_a_memory_cgroup_limit_refuses_what_the_machine_would_hold(tmp_path):
    # A child sees a made-up /sys/fs/cgroup, mounted over the real one in a mount namespace of its own, whose
    # hierarchies (v2 at the root or at "unified", v1's memory controller at "memory") leave 1 MiB under
    # their limits, far less than MemAvailable: the cube (22 MiB of arrays) is refused, not made.
    for folder, limit, usage in (("", "memory.max", "memory.current"),
                                 ("unified", "memory.max", "memory.current"),
                                 ("memory", "memory.limit_in_bytes", "memory.usage_in_bytes")):
        (tmp_path / folder).mkdir(exist_ok=True)
        (tmp_path / folder / limit).write_text(f"{64 << 20}\n")
        (tmp_path / folder / usage).write_text(f"{63 << 20}\n")
    child = subprocess.run(["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /sys/fs/cgroup && exec "$1" -c "$2"',
                            tmp_path, sys.executable, CUBE_UNDER_A_LIMIT], capture_output=True, text=True, check=True)
    assert child.stdout == ("a grid of 60 x 60 x 60 nodes would need 22 MiB, more than the 1 MiB of memory available "
                            "to this process\n")


@pytest.mark.parametrize("convert", [
    ToQuadraticMesh, SubDivideMesh, lambda m: MirrorMesh(m, y=0.0), lambda m: QuadToLin(m, linearizedMiddlePoints=True),
], ids=["to quadratic", "subdivide", "mirror", "linearise"])
def test_elements_on_nodes_the_mesh_lacks_are_refused(convert):
    mesh = ToQuadraticMesh(CreateSquare([3, 2], ofTriangles=True)) if convert is not SubDivideMesh else CreateSquare([3, 2])
    nodes = numpy.asarray(mesh.nodes)[:3].copy()
    mesh.nodes = nodes  # the elements still name the nodes dropped
    with pytest.raises(ValueError, match="uses node .*, outside the mesh's 3 nodes"):
        convert(mesh)
    assert mesh.nodes is nodes


class RefusesSecondEntry(dict):
    """An element field mapping that takes new entries for every name but "b"."""

    def __setitem__(self, name, values):
        if name == "b":
            raise RuntimeError("read-only entry")
        super().__setitem__(name, values)


@pytest.mark.parametrize("spoil", ["type", "field", "read-only fields", "one read-only entry"])
def test_a_refused_in_place_conversion_leaves_the_mesh_as_it_was(spoil):
    mesh = CreateSquare([3, 3])
    if spoil == "type":
        mesh.elements.AddContainer(quadratic_quad().elements[ET.Quadrangle_8])
    elif spoil == "field":
        mesh.elemFields["short"] = numpy.zeros(2)
    elif spoil == "read-only fields":
        mesh.elemFields = types.MappingProxyType({"a": numpy.arange(4)})
    else:
        mesh.elemFields = RefusesSecondEntry(a=numpy.arange(4), b=numpy.arange(4))
    elements, fields = mesh.elements, dict(mesh.elemFields)
    with pytest.raises((ValueError, TypeError, RuntimeError)):
        MeshToSimplex(mesh)
    assert mesh.elements is elements and dict(mesh.elemFields) == fields
    assert all(mesh.elemFields[name] is values for name, values in fields.items())
    assert ET.Quadrangle_4 in mesh.elements
