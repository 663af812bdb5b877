"""Real mesh files through the reader and writer nodes: gmsh's own output, one node order per element
type on every road (compared cell by cell as VTK reads the files), corrupt data refused."""
import base64
import collections
import gzip
import logging
import lzma
import os
import re
import struct
import subprocess
import sys
import zlib

import h5py
import meshio._mesh
import numpy as np
import pytest
from vtkmodules.util.numpy_support import numpy_to_vtk, vtk_to_numpy
from vtkmodules.vtkCommonCore import vtkPoints
from vtkmodules.vtkCommonDataModel import vtkUnstructuredGrid
from vtkmodules.vtkFiltersCore import vtkPointDataToCellData
from vtkmodules.vtkFiltersGeneral import vtkDataSetTriangleFilter
from vtkmodules.vtkImagingCore import vtkRTAnalyticSource
from vtkmodules.vtkIOLegacy import vtkUnstructuredGridWriter
from vtkmodules.vtkIOXML import vtkXMLUnstructuredGridWriter

from corvane.adapters import fennrik, readers, writers
from corvane.domain.lomberd import MeshDocument
from Vespane.Bridges.MeshIOBridge import CheckMeshIOFile  # meshio then holds 13-node pyramids and 15-node wedges
from Vespane.Bridges.MeshIOBridge import MeshIOToMesh
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.ElementsContainers import ElementsContainer
from Vespane.MeshContainers.Mesh import Mesh
from Vespane.MeshContainers.Tags import Tag
from gmsh_meshes import GMSH, needs_gmsh, run_gmsh, second_order_files
from vtk_judge import (
    cells_as_vtk_reads_them, read_with_vtk, sheared_wedges, vtk_grid, vtk_refuses, vtk_volumes, vtk_written_vtu)

# VTK cell type and point count of each cell of the reference meshes, in the library's element order (so
# every road keeps the cells in the file's order): wedges and pyramids beside a nine-node quadrangle, a
# tetrahedron and a quadratic hexahedron, then the same with quadratic wedges and pyramids.
CELLS = [(28, 9), (10, 4), (14, 5), (13, 6), (13, 6), (25, 20)]
QUADRATIC_CELLS = [(28, 9), (10, 4), (14, 5), (27, 13), (13, 6), (26, 15), (25, 20)]


def reference_files(folder, cells):
    """The reference mesh of these cells written by VTK itself (ASCII .vtu and legacy .vtk), and its cells."""
    rng = np.random.default_rng(7)
    count = sum(n for _, n in cells)
    grid = vtkUnstructuredGrid()
    points = vtkPoints()
    # Eighths print exactly in every ASCII format, so each road can keep them exact.
    points.SetData(numpy_to_vtk(rng.integers(0, 800, (count, 3)) / 8.0, deep=True))
    grid.SetPoints(points)
    first = 0
    for vtk_type, n in cells:
        grid.InsertNextCell(vtk_type, n, list(range(first, first + n)))
        first += n
    xml = vtkXMLUnstructuredGridWriter()
    xml.SetDataModeToAscii()
    xml.SetFileName(str(folder / "ref.vtu"))
    xml.SetInputData(grid)
    xml.Write()
    legacy = vtkUnstructuredGridWriter()
    legacy.SetFileName(str(folder / "ref.vtk"))
    legacy.SetInputData(grid)
    legacy.Write()
    return folder, cells_as_vtk_reads_them(grid)


@pytest.fixture(scope="module", params=[CELLS, QUADRATIC_CELLS], ids=["linear", "quadratic"])
def reference(tmp_path_factory, request):
    return reference_files(tmp_path_factory.mktemp("reference"), request.param)


READS = [(readers._load_vespane, "ref.vtu"), (readers._load_meshio, "ref.vtu"), (readers._load_meshio, "ref.vtk")]
WRITES = [(writers._write_vespane, "out.vtu"), (writers._write_meshio, "out.vtu"), (writers._write_meshio, "out.vtk"),
          (writers._write_dravix, "out.dvx")]


@pytest.mark.parametrize("read, source", READS, ids=lambda v: getattr(v, "__name__", v))
@pytest.mark.parametrize("write, target", WRITES, ids=lambda v: getattr(v, "__name__", v))
def test_every_road_keeps_each_cell_as_vtk_reads_it(tmp_path, reference, read, source, write, target):
    folder, expected = reference
    document = read({"path": folder / source}, {})["mesh"]
    assert cells_as_vtk_reads_them(document.to_vtk_unstructured_grid()) == expected
    write({"filename": str(tmp_path / target), "mesh": document}, {})
    if target.endswith(".dvx"):
        back = readers._load_dravix({"path": tmp_path / target}, {})["mesh"].to_vtk_unstructured_grid()
    else:
        back = read_with_vtk(tmp_path / target)
    assert cells_as_vtk_reads_them(back) == expected


def test_meshio_reads_back_what_write_meshio_wrote(tmp_path, reference):
    folder, expected = reference
    document = readers._load_vespane({"path": folder / "ref.vtu"}, {})["mesh"]
    for name in ("out.vtu", "out.vtk"):
        writers._write_meshio({"filename": str(tmp_path / name), "mesh": document}, {})
        back = readers._load_meshio({"path": tmp_path / name}, {})["mesh"]
        assert cells_as_vtk_reads_them(back.to_vtk_unstructured_grid()) == expected, name


@pytest.mark.parametrize("write, target", [(writers._write_vespane, "out.vtu"), (writers._write_dravix, "out.dvx")])
def test_quadratic_wedges_and_pyramids_keep_their_order(tmp_path, write, target):
    folder, expected = reference_files(tmp_path, QUADRATIC_CELLS)
    document = readers._load_vespane({"path": folder / "ref.vtu"}, {})["mesh"]
    write({"filename": str(tmp_path / target), "mesh": document}, {})
    read = readers._load_vespane if target.endswith(".vtu") else readers._load_dravix
    back = read({"path": tmp_path / target}, {})["mesh"].to_vtk_unstructured_grid()
    assert cells_as_vtk_reads_them(back) == expected


WEDGE_POINTS = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [1.0, 0.0, 1.0], [0.0, 1.0, 1.0]]


def test_su2_files_hold_wedges_in_vtk_older_numbering(tmp_path):
    """SU2 (and gmsh's SU2 export) lists a wedge's triangles the other way round from the order VTK
    computes positive; meshio's SU2 reader and writer pass rows through as they stand, so both roads
    turn them: the file's 0 2 1 3 5 4 is VTK's positive reference wedge."""
    coordinates = "".join(f"{x} {y} {z}\n" for x, y, z in WEDGE_POINTS)
    (tmp_path / "in.su2").write_text(f"NDIME= 3\nNPOIN= 6\n{coordinates}NELEM= 1\n13 0 2 1 3 5 4\nNMARK= 0\n")
    document = readers._load_meshio({"path": tmp_path / "in.su2"}, {})["mesh"]
    grid = document.to_vtk_unstructured_grid()
    assert cells_as_vtk_reads_them(grid) == [(13, WEDGE_POINTS)]
    assert vtk_volumes(grid) == [(13, 0.5)]
    writers._write_meshio({"filename": str(tmp_path / "out.su2"), "mesh": document}, {})
    assert "\n13 0 2 1 3 5 4\n" in (tmp_path / "out.su2").read_text()


def test_write_meshio_refuses_cells_meshio_cannot_hold(tmp_path, caplog, monkeypatch):
    # as a meshio would that has neither the bridge's entry nor its own
    monkeypatch.delitem(meshio._mesh.topological_dimension, "pyramid13")
    folder, _ = reference_files(tmp_path, QUADRATIC_CELLS)
    document = readers._load_vespane({"path": folder / "ref.vtu"}, {})["mesh"]
    with caplog.at_level(logging.CRITICAL), pytest.raises(writers.MeshWriteError) as caught:
        writers._write_meshio({"filename": str(tmp_path / "out.vtu"), "mesh": document}, {})
    assert str(caught.value).endswith("cannot hold pyramid13 cells (Pyramid_13 elements)")
    assert not (tmp_path / "out.vtu").exists()


# ---- wedges: the rows VTK computes positive, on every road ------------------------------------------

def wedge_document():
    document = MeshDocument(mesh=sheared_wedges())
    document.mesh.nodeFields["t"] = np.arange(8.0)
    return document


POSITIVE_WEDGES = [(13, pytest.approx(0.6)), (13, pytest.approx(0.6))]
# Each file, by the writer that writes it, and the readers that read it back. meshio writes binary .vtu
# and .vtk files, its legacy ones big-endian.
WEDGE_ROADS = [(writers._write_vespane, "w.vtu", readers._load_vespane), (writers._write_vespane, "w.vtu", readers._load_meshio)]
WEDGE_ROADS += [(writers._write_meshio, f"w.{ext}", readers._load_meshio) for ext in ("vtu", "vtk", "su2", "inp", "mesh", "bdf")]
WEDGE_ROADS += [(writers._write_dravix, "w.dvx", readers._load_dravix)]


@pytest.mark.parametrize("write, name, read", WEDGE_ROADS, ids=lambda v: getattr(v, "__name__", v))
def test_wedges_keep_their_rows_and_vtk_sign_through_every_file(tmp_path, write, name, read):
    """A .vtu or .vtk file holds the rows VTK reads positive, whoever wrote it; every reader gives the
    rows back unchanged, and the library's own writer then writes wedges VTK computes positive."""
    document = wedge_document()
    write({"filename": str(tmp_path / name), "mesh": document}, {})
    if name.endswith((".vtu", ".vtk")):
        assert vtk_volumes(read_with_vtk(tmp_path / name)) == POSITIVE_WEDGES
    back = read({"path": tmp_path / name}, {})["mesh"]
    rows = {et: c.connectivity.tolist() for et, c in back.mesh.elements.items()}
    assert rows == {ED.ElementType.Wedge_6: document.mesh.elements[ED.ElementType.Wedge_6].connectivity.tolist()}
    writers._write_vespane({"filename": str(tmp_path / "back.vtu"), "mesh": back}, {})
    assert vtk_volumes(read_with_vtk(tmp_path / "back.vtu")) == POSITIVE_WEDGES


# ---- gmsh's own files ------------------------------------------------------------------------------

# A triangle extruded into two layers of wedges; the base surface and the volume are named groups.
PRISM_GEO = """
Point(1) = {0, 0, 0, 0.6};
Point(2) = {1, 0, 0, 0.6};
Point(3) = {0, 1, 0, 0.6};
Line(1) = {1, 2};
Line(2) = {2, 3};
Line(3) = {3, 1};
Curve Loop(1) = {1, 2, 3};
Plane Surface(1) = {1};
out[] = Extrude {0, 0, 0.5} { Surface{1}; Layers{2}; Recombine; };
Physical Surface("base") = {1};
Physical Volume("solid") = {out[1]};
"""


def gmsh(folder, *arguments):
    run_gmsh(folder / "prism.geo", "-3", *arguments)


@pytest.fixture(scope="module")
def gmsh_files(tmp_path_factory):
    if GMSH is None:
        pytest.skip("gmsh is not installed")
    folder = tmp_path_factory.mktemp("gmsh")
    (folder / "prism.geo").write_text(PRISM_GEO)
    gmsh(folder, "-o", str(folder / "prism41.msh"))  # gmsh's default format, MSH 4.1
    gmsh(folder, "-format", "msh22", "-o", str(folder / "prism22.msh"))
    gmsh(folder, "-format", "su2", "-o", str(folder / "prism.su2"))
    gmsh(folder, "-o", str(folder / "prism.inp"))
    gmsh(folder, "-o", str(folder / "prism.bdf"))
    # meshio's Nastran reader wants the bulk data section opened, which gmsh's files leave implicit.
    (folder / "prism_bulk.bdf").write_text("BEGIN BULK\n" + (folder / "prism.bdf").read_text() + "ENDDATA\n")
    gmsh(folder, "-o", str(folder / "prism.vtk"))  # gmsh's own VTK export, in VTK's older wedge numbering
    return folder


@needs_gmsh
@pytest.mark.parametrize("name", ["prism41.msh", "prism22.msh"])
def test_gmsh_physical_groups_become_element_tags(gmsh_files, name):
    assert (gmsh_files / "prism41.msh").read_text().startswith("$MeshFormat\n4.1")
    mesh = readers._load_meshio({"path": gmsh_files / name}, {})["mesh"].mesh
    kinds = {et: c.GetNumberOfElements() for et, c in mesh.elements.items()}
    assert kinds == {ED.ElementType.Triangle_3: 7, ED.ElementType.Wedge_6: 14}
    assert mesh.elements.GetTagsNames() == ["base", "solid"]
    assert mesh.GetElementsInTag("base").tolist() == list(range(7))
    assert mesh.GetElementsInTag("solid").tolist() == list(range(7, 21))


GMSH_PRISM_FILES = ["prism41.msh", "prism22.msh", "prism.su2", "prism.inp", "prism_bulk.bdf"]
# The two layers of seven prisms of the triangle of area 1/2, 1/2 high.
GMSH_PRISMS, GMSH_VOLUME = 14, 0.25


def prisms_of(volumes):
    return [v for vtk_type, v in volumes if vtk_type == 13]


@needs_gmsh
@pytest.mark.parametrize("name", GMSH_PRISM_FILES)
@pytest.mark.parametrize("write, target", [(writers._write_vespane, "out.vtu"), (writers._write_meshio, "out.vtu"),
                                           (writers._write_meshio, "out.vtk")], ids=["vespane-vtu", "meshio-vtu", "meshio-vtk"])
def test_gmsh_prisms_load_positive_and_are_written_positive(gmsh_files, tmp_path, name, write, target):
    document = readers._load_meshio({"path": gmsh_files / name}, {})["mesh"]
    # Legacy VTK files cannot keep the shape of meshio's two-column gmsh entity field.
    document.mesh.nodeFields.pop("gmsh:dim_tags", None)
    write({"filename": str(tmp_path / target), "mesh": document}, {})
    prisms = prisms_of(vtk_volumes(read_with_vtk(tmp_path / target)))
    assert len(prisms) == GMSH_PRISMS and min(prisms) > 0
    assert sum(prisms) == pytest.approx(GMSH_VOLUME)


@needs_gmsh
def test_every_gmsh_format_gives_the_same_prisms(gmsh_files):
    def cells(name):
        """The prisms as VTK reads them, to the digits every format prints."""
        document = readers._load_meshio({"path": gmsh_files / name}, {})["mesh"]
        return sorted(repr(np.round(points, 5).tolist())
                      for vtk_type, points in cells_as_vtk_reads_them(document.to_vtk_unstructured_grid())
                      if vtk_type == 13)
    first = cells(GMSH_PRISM_FILES[0])
    assert len(first) == GMSH_PRISMS
    for name in GMSH_PRISM_FILES[1:]:
        assert cells(name) == first, name


@needs_gmsh
def test_gmsh_vtk_export_reads_inverted_as_vtk_itself_reads_it(gmsh_files):
    """gmsh's .vtk export writes prisms in VTK's older numbering: VTK computes them negative, and
    "load-meshio" keeps the rows VTK reads (a .vtu or .vtk file means what VTK reads from it)."""
    as_vtk_reads_it = read_with_vtk(gmsh_files / "prism.vtk")
    assert max(prisms_of(vtk_volumes(as_vtk_reads_it))) < 0
    document = readers._load_meshio({"path": gmsh_files / "prism.vtk"}, {})["mesh"]
    assert cells_as_vtk_reads_them(document.to_vtk_unstructured_grid()) == cells_as_vtk_reads_them(as_vtk_reads_it)


@needs_gmsh
def test_mesh_to_simplex_of_gmsh_prisms_gives_positive_tetrahedra(gmsh_files, tmp_path):
    document = readers._load_meshio({"path": gmsh_files / "prism41.msh"}, {})["mesh"]
    tetrahedra = fennrik._mesh_to_simplex({"mesh": document}, {"inPlace": False})["mesh"]
    writers._write_vespane({"filename": str(tmp_path / "tetrahedra.vtu"), "mesh": tetrahedra}, {})
    volumes = [v for vtk_type, v in vtk_volumes(read_with_vtk(tmp_path / "tetrahedra.vtu")) if vtk_type == 10]
    assert len(volumes) == 3 * GMSH_PRISMS and min(volumes) > 0
    assert sum(volumes) == pytest.approx(GMSH_VOLUME)


# ---- gmsh's second-order meshes: 13-node pyramids and 15-node wedges through meshio -------------------

SECOND_ORDER_SOLIDS = ["solid22.msh", "solid41.msh"]


@pytest.fixture(scope="module")
def second_order_gmsh_files(tmp_path_factory):
    return second_order_files(tmp_path_factory.mktemp("second-order"), SECOND_ORDER_SOLIDS)


def middle_node_offset(grid):
    """How far the middle node of an edge lies from the middle of its ends at most, over the edges of
    every cell as VTK numbers them: 0 for the straight edges of cells whose nodes are in VTK's order."""
    points = vtk_to_numpy(grid.GetPoints().GetData())
    offset = 0.0
    for i in range(grid.GetNumberOfCells()):
        cell = grid.GetCell(i)
        for e in range(cell.GetNumberOfEdges()):
            edge = cell.GetEdge(e)
            first, last, middle = (edge.GetPointId(j) for j in range(3))
            offset = max(offset, np.abs(points[middle] - (points[first] + points[last]) / 2).max())
    return offset


@needs_gmsh
@pytest.mark.parametrize("name", SECOND_ORDER_SOLIDS)
def test_gmsh_second_order_solids_load_and_are_written_as_vtk_reads_them(second_order_gmsh_files, tmp_path, name):
    """gmsh's usual serendipity mesh of a box (volume 2): every element positive in VTK once written by
    "write-vespane", the volume kept and each middle node on its own edge."""
    document = readers._load_meshio({"path": second_order_gmsh_files / name}, {})["mesh"]
    assert {et.name for et in document.mesh.elements} == {"Tetrahedron_10", "Pyramid_13", "Wedge_15", "Hexahedron_20"}
    writers._write_vespane({"filename": str(tmp_path / "solid.vtu"), "mesh": document}, {})
    grid = read_with_vtk(tmp_path / "solid.vtu")
    volumes = vtk_volumes(grid)
    assert {vtk_type for vtk_type, _ in volumes} == {24, 25, 26, 27}
    assert min(v for _, v in volumes) > 0 and sum(v for _, v in volumes) == pytest.approx(2.0, rel=1e-12)
    assert middle_node_offset(grid) < 1e-9  # gmsh prints 16 digits
    # Legacy VTK files cannot keep the shape of meshio's two-column gmsh entity field.
    document.mesh.nodeFields.pop("gmsh:dim_tags", None)
    for target in ("meshio.vtu", "meshio.vtk"):
        writers._write_meshio({"filename": str(tmp_path / target), "mesh": document}, {})
        assert cells_as_vtk_reads_them(read_with_vtk(tmp_path / target)) == cells_as_vtk_reads_them(grid), target


def test_the_bridge_adds_only_the_dimensions_meshio_lacks():
    """The meshio bridge completes meshio's table of cell dimensions where it lacks the 13-node pyramid
    and the 15-node wedge, and leaves an entry meshio has (as a later meshio may) as it is."""
    code = """
import meshio._mesh
table = meshio._mesh.topological_dimension
table["wedge15"] = 7
before = dict(table)
import Vespane.Bridges.MeshIOBridge
print(sorted((name, value) for name, value in table.items() if before.get(name) != value))
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout) == (0, "[('pyramid13', 3)]\n"), run.stderr


# meshio 5.3.5's writers: Netgen's, Nastran's and (for wedges) Abaqus's keep the two types; Medit's and
# SU2's drop them, FLAC3D's keeps their corners, PERMAS's writes an order its reader does not undo, and
# Abaqus has no 13-node pyramid. "write-meshio" refuses them there before a file is written.
QUADRATIC_FORMATS = [(cell, target, kept) for cell in ((27, 13), (26, 15)) for target, kept in (
    ("out.vol", True), ("out.vol.gz", True), ("out.bdf", True), ("out.mesh", False), ("out.su2", False),
    ("out.f3grid", False), ("out.post", False), ("out.stl", False))]
QUADRATIC_FORMATS += [((26, 15), "out.inp", True), ((27, 13), "out.inp", False)]


@pytest.mark.parametrize("cell, target, kept", QUADRATIC_FORMATS)
def test_write_meshio_writes_quadratic_pyramids_and_wedges_only_where_meshio_keeps_them(tmp_path, caplog, cell,
                                                                                      target, kept):
    folder, expected = reference_files(tmp_path, [cell])
    document = readers._load_vespane({"path": folder / "ref.vtu"}, {})["mesh"]
    path = tmp_path / target
    if kept:
        writers._write_meshio({"filename": str(path), "mesh": document}, {})
        back = readers._load_meshio({"path": path}, {})["mesh"]
        assert cells_as_vtk_reads_them(back.to_vtk_unstructured_grid()) == expected
        return
    name = ED.typeFromVtk[cell[0]].name
    with caplog.at_level(logging.CRITICAL), pytest.raises(writers.MeshWriteError) as caught:
        writers._write_meshio({"filename": str(path), "mesh": document}, {})
    assert f"'{path}': meshio's {path.suffix} files" in str(caught.value)
    assert str(caught.value).endswith(f" do not keep {name} elements as they are (.vtu and .vtk files do)")
    assert not path.exists()


def test_load_meshio_refuses_quadratic_wedges_meshio_reads_out_of_order(tmp_path, caplog):
    """meshio's PERMAS writer puts a 15-node wedge's nodes in PERMAS's order, and its reader leaves them
    in it."""
    points = np.arange(45.0).reshape(15, 3)
    meshio.write(tmp_path / "wedge.post", meshio.Mesh(points, [("wedge15", [list(range(15))])]))
    with caplog.at_level(logging.CRITICAL), pytest.raises(readers.MeshLoadError) as caught:
        readers._load_meshio({"path": tmp_path / "wedge.post"}, {})
    assert str(caught.value).endswith(f"meshio {meshio.__version__} reads the Wedge_15 elements of permas files "
                                      f"without converting their node order: {tmp_path / 'wedge.post'}")


# ---- corrupt data ------------------------------------------------------------------------------------

TETGEN_NODES = "# four nodes\n4 3 0 0\n0 0 0 0\n1 1 0 0\n2 0 1 0\n3 0 0 1\n"
TETGEN_ELEMENTS = "1 4 0\n0 0 1 2 3\n"


def no_count_line(name):
    """The refusal of the TetGen file `name` of the test's folder (written "FOLDER")."""
    return f"the TetGen file 'FOLDER/{name}' holds no count line, only comments and blank lines"


# In a child process, so that a reader that never returns fails the test instead of stopping the suite; in
# UTF-8 mode, so that meshio decodes the files alike in every locale. A reader that reads a device without
# end runs out of memory at a GiB more than the child holds once it has imported what it needs (unless the
# child is left unbounded, as a test that runs under the sanitizers must be).
LOAD_IN_CHILD = """
import resource, sys
from corvane.adapters import readers
import meshio
path, reader, bounded = sys.argv[1:]
if bounded == 'bounded':
    with open('/proc/self/statm') as statm:
        size = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    mesh = getattr(readers, reader)({'path': path}, {})['mesh'].mesh
    print({et.name: c.GetNumberOfElements() for et, c in mesh.elements.items()})
except readers.MeshLoadError as error:
    print(error)
"""


def load_in_child(path, cwd=None, reader="_load_meshio", bounded=True, timeout=120):
    """What a reader node (load-meshio unless another is named) gives for `path` in a child process (working
    in `cwd`, its memory bounded unless told otherwise): the counts of the elements it read, or its error's
    text."""
    run = subprocess.run([sys.executable, "-X", "utf8", "-c", LOAD_IN_CHILD, str(path), reader,
                          "bounded" if bounded else "unbounded"], capture_output=True, text=True, timeout=timeout,
                         cwd=cwd)
    assert run.returncode == 0, run.stderr
    return run.stdout


@pytest.mark.parametrize("nodes, elements, expected", [
    (TETGEN_NODES, TETGEN_ELEMENTS, "{'Tetrahedron_4': 1}"),
    # as meshio's writer leaves the elements of a mesh without tetrahedra
    (TETGEN_NODES, "# This file was created by meshio\n# attribute names: id\n", no_count_line("mesh.ele")),
    ("\n# no count line\n   \n", TETGEN_ELEMENTS, no_count_line("mesh.node")),
    # white space beyond ASCII's, which meshio strips from the lines it reads as text
    ("\u00a0\n", TETGEN_ELEMENTS, no_count_line("mesh.node")),
    (TETGEN_NODES, "\u3000\n\u0085\n\u2028 # x\n", no_count_line("mesh.ele")),
    ("\x1c\x1d\x1e\x1f\n\x0b\x0c\n", TETGEN_ELEMENTS, no_count_line("mesh.node")),
    # a line separator meshio's text reading keeps inside the line: the count is part of the comment
    ("# c\u20284 3 0 0\n", TETGEN_ELEMENTS, no_count_line("mesh.node")),
    # text meshio cannot decode, refused naming the file whichever of the two is named
    (b"# \xff\n", TETGEN_ELEMENTS, "the TetGen file 'FOLDER/mesh.node' cannot be decoded as text: 'utf-8' codec "
                                    "can't decode byte 0xff in position 2: invalid start byte"),
], ids=["tetgen", "meshio-empty-ele", "blank-node", "no-break-space", "ideographic-space", "separators",
        "count-in-comment", "undecodable"])
def test_load_meshio_refuses_tetgen_files_meshio_would_read_forever(tmp_path, nodes, elements, expected):
    for name, text in (("mesh.node", nodes), ("mesh.ele", elements)):
        (tmp_path / name).write_bytes(text if isinstance(text, bytes) else text.encode())
    for name in ("mesh.node", "mesh.ele"):
        assert load_in_child(tmp_path / name).endswith(expected.replace("FOLDER", str(tmp_path)) + "\n")


def fifo(path):
    os.mkfifo(path)


def link_to_dev_zero(path):
    path.symlink_to("/dev/zero")


def undecodable(path):
    path.write_bytes(b"# \xff\n")


CANNOT_DECODE = "cannot be decoded as text: 'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"


# Past the first 8 KiB of a file, which meshio decodes as text before numpy reads the numbers as bytes.
LONG_COMMENT = "#" + "x" * 9000 + "\n"


@pytest.mark.parametrize("name, bad, tail", [
    ("mesh.node", "mesh.node", b"# \xff\n"),
    ("mesh.node", "mesh.ele", b"# \xff\n"),
    ("mesh.ele", "mesh.ele", b"# \xff\n"),
    # characters of three bytes across every boundary of the pieces decoded, then an undecodable byte
    ("mesh.ele", "mesh.node", "# {}\n".format("\u20ac" * 700_000).encode() + b"\xff"),
    # a character cut short by the end of the file
    ("mesh.node", "mesh.node", "# \u20ac".encode()[:-1]),
], ids=["named", "partner", "named-ele", "long-lines", "cut-short"])
def test_load_meshio_refuses_tetgen_text_undecodable_anywhere(tmp_path, name, bad, tail):
    texts = {"mesh.node": TETGEN_NODES.encode(), "mesh.ele": TETGEN_ELEMENTS.encode()}
    texts[bad] += LONG_COMMENT.encode() + tail
    for file_name, text in texts.items():
        (tmp_path / file_name).write_bytes(text)
    try:
        texts[bad].decode()
    except UnicodeDecodeError as err:
        reason = str(err)
    assert load_in_child(tmp_path / name) == (f"meshio could not load '{tmp_path / name}': the TetGen file "
                                              f"'{tmp_path / bad}' cannot be decoded as text: {reason}\n")


def gzipped(text):
    return gzip.compress(text.encode())


# Files that end before what meshio's reader of their format looks for next: a reader that asks on at
# the end of the file (for a significant line, an end keyword, the rest of a declared count) would
# never return.
@pytest.mark.parametrize("name, content, reader", [
    ("mesh.off", "OFF\n# only a comment\n", "off"),
    ("mesh.ply", "ply\nformat ascii 1.0\nelement vertex 1\n", "ply"),
    ("mesh.mdpa", "Begin Nodes\n1 0 0 0\n", "mdpa"),
    ("mesh.dat", "VARIABLES = X, Y\nZONE N=3, E=1, F=FEPOINT, ET=TRIANGLE\n0 0\n", "tecplot"),
    ("mesh.nas", "BEGIN BULK\n", "nastran"),
    ("mesh.msh", "(10 (1 1 3 1 3)(\n0 0 0\n", "ansys"),
    ("mesh.mesh", "MeshVersionFormatted 1\nDimension 3\nRidges\n1000000000000\nEnd\n", "medit"),
    ("mesh.vol", "mesh3d\ndimension\n3\nmaterials\n1000000000000\n", "netgen"),
    ("mesh.vol.gz", gzipped("mesh3d\ndimension\n3\nmaterials\n1000000000000\n"), "netgen"),
], ids=["off", "ply-header", "mdpa-nodes", "tecplot-zone", "nastran-bulk", "ansys-points", "medit-count",
        "netgen-count", "netgen-gzipped"])
def test_load_meshio_refuses_files_meshio_would_read_on_at_the_end(tmp_path, name, content, reader):
    path = tmp_path / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    assert re.fullmatch(f"meshio could not load '{re.escape(str(path))}': the file ends before what meshio "
                        rf"\S+'s {reader} reader reads next: it went on reading at its end "
                        rf"\(meshio/{reader}/_{reader}\.py, line \d+\)\n", load_in_child(path))


WKT_TRIANGLE = "((0 0 0, 1 0 0, 0 1 0, 0 0 0))"
PLY_BINARY = ("ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
              "property float z\nelement face {}\nproperty list uchar int vertex_indices\nend_header\n")


# Files on which meshio's reader would spend a time or memory that their size does not bound: its WKT
# pattern backtracks through every way to split the numbers before a TIN stops matching, its PLY reader
# walks every face a binary file declares, its Abaqus reader includes a file that includes itself again.
@pytest.mark.parametrize("files, expected", [
    ({"mesh.wkt": f"TIN ({WKT_TRIANGLE}, {WKT_TRIANGLE}, {WKT_TRIANGLE}, ((0 0 0, 1 0 0"},
     "the WKT file 'FOLDER/mesh.wkt' does not begin with a TIN as meshio VERSION reads it: "
     "TIN (((x y z, x y z, x y z, x y z)), ...)"),
    ({"mesh.wkt": f"TIN ({WKT_TRIANGLE}\n ((1 0 0, 0 1 0, 0 0 1, 1 0 0)) )\n"}, "{'Triangle_3': 2}"),
    ({"mesh.ply": PLY_BINARY.format(10**9).encode() + bytes(12)},
     "the PLY file 'FOLDER/mesh.ply' declares 1000000000 faces, more than the 12 bytes after its header could hold"),
    ({"mesh.ply": PLY_BINARY.format(1).encode() + bytes(12) + bytes([3]) + bytes(12)}, "{'Triangle_3': 1}"),
    ({"mesh.inp": "*NODE\n1, 0, 0, 0\n*INCLUDE, INPUT=more.inp\n", "more.inp": "*INCLUDE, INPUT=mesh.inp\n"},
     "the Abaqus file 'FOLDER/mesh.inp' includes 'FOLDER/more.inp' includes 'FOLDER/mesh.inp': meshio's "
     "reader would include it without end"),
    # included files are found beside the file that includes them
    ({"mesh.inp": "*HEADING\n*INCLUDE, INPUT=part/tet.inp\n", "part/tet.inp": "*NODE\n1, 0, 0, 0\n2, 1, 0, 0\n"
      "3, 0, 1, 0\n4, 0, 0, 1\n*ELEMENT, TYPE=C3D4\n1, 1, 2, 3, 4\n*INCLUDE, INPUT=more.inp\n",
      "part/more.inp": "*HEADING\n"}, "{'Tetrahedron_4': 1}"),
], ids=["wkt-cut-short", "wkt", "ply-faces", "ply", "abaqus-cycle", "abaqus-includes"])
def test_load_meshio_refuses_files_meshio_would_read_without_bound(tmp_path, files, expected):
    for name, content in files.items():
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_bytes(content if isinstance(content, bytes) else content.encode())
    named = tmp_path / next(iter(files))
    expected = expected.replace("VERSION", meshio.__version__).replace("FOLDER", str(tmp_path))
    if not expected.startswith("{"):
        expected = f"meshio could not load '{named}': {expected}"
    assert load_in_child(named) == expected + "\n"


# An XDMF file whose points lie in an HDF5 file beside it and whose cells lie in a raw binary file, which
# meshio's reader opens by the name as it stands.
XDMF = ('<Xdmf Version="3.0"><Domain><Grid Name="Grid">'
        '<Geometry GeometryType="XYZ"><DataItem DataType="Float" Dimensions="1 3" Format="HDF" Precision="8">'
        'mesh.h5:/data0</DataItem></Geometry>'
        '<Topology TopologyType="Polyvertex" NumberOfElements="1"><DataItem DataType="Int" Dimensions="1" '
        'Format="Binary" Precision="8">{folder}/cells.bin</DataItem></Topology></Grid></Domain></Xdmf>')
DOLFIN = ('<dolfin><mesh celltype="tetrahedron" dim="3"><vertices size="4">'
          + "".join(f'<vertex index="{i}" x="{x}" y="{y}" z="{z}"/>' for i, (x, y, z) in enumerate(np.eye(4, 3, -1)))
          + '</vertices><cells size="1"><tetrahedron index="0" v0="0" v1="1" v2="2" v3="3"/></cells></mesh></dolfin>')
NAMED = {"mesh.node": TETGEN_NODES, "mesh.ele": TETGEN_ELEMENTS, "mesh.xdmf": XDMF,
         "mesh.inp": "*NODE\n1, 0, 0, 0\n*INCLUDE, INPUT=part.inp\n", "mesh.xml": DOLFIN}


@pytest.mark.parametrize("name, partner, make_partner, expected", [
    ("mesh.node", "mesh.ele", fifo, "Mesh file does not exist or is not a file: {partner}"),
    ("mesh.ele", "mesh.node", fifo, "Mesh file does not exist or is not a file: {partner}"),
    ("mesh.node", "mesh.ele", link_to_dev_zero, "Mesh file does not exist or is not a file: {partner}"),
    ("mesh.node", "mesh.ele", None, "Mesh file does not exist or is not a file: {partner}"),
    ("mesh.ele", "mesh.node", undecodable, "meshio could not load '{named}': the TetGen file '{partner}' " + CANNOT_DECODE),
    ("mesh.node", "mesh.ele", undecodable, "meshio could not load '{named}': the TetGen file '{partner}' " + CANNOT_DECODE),
    ("mesh.xdmf", "mesh.h5", fifo, "Mesh file does not exist or is not a file: {partner}"),
    ("mesh.xdmf", "mesh.h5", link_to_dev_zero, "Mesh file does not exist or is not a file: {partner}"),
    ("mesh.xdmf", "cells.bin", link_to_dev_zero, "Mesh file does not exist or is not a file: {partner}"),
    ("mesh.inp", "part.inp", fifo, "Mesh file does not exist or is not a file: {partner}"),
    ("mesh.inp", "part.inp", link_to_dev_zero, "Mesh file does not exist or is not a file: {partner}"),
    ("mesh.xml", "mesh_data.xml", fifo, "Mesh file does not exist or is not a file: {partner}"),
], ids=["ele-fifo", "node-fifo", "ele-dev-zero", "ele-missing", "node-undecodable", "ele-undecodable", "xdmf-h5-fifo",
        "xdmf-h5-dev-zero", "xdmf-binary-dev-zero", "abaqus-include-fifo", "abaqus-include-dev-zero",
        "dolfin-data-fifo"])
def test_load_meshio_refuses_a_partner_file_naming_it(tmp_path, name, partner, make_partner, expected):
    """The files meshio reads beside the named one are checked as the named file is, without opening a pipe
    or a device."""
    (tmp_path / name).write_text(NAMED[name].format(folder=tmp_path))
    if name == "mesh.xdmf":
        (tmp_path / "mesh.h5").write_bytes(b"")
        (tmp_path / "cells.bin").write_bytes(bytes(8))
        (tmp_path / partner).unlink()
    if make_partner is not None:
        make_partner(tmp_path / partner)
    assert load_in_child(tmp_path / name) == expected.format(named=tmp_path / name, partner=tmp_path / partner) + "\n"


# An HDF5 file's data may lie in other files: HDF5 opens them as it reads the data.
TETRAHEDRON = meshio.Mesh(np.eye(4, 3, -1), [("tetra", np.array([[0, 1, 2, 3]]))])
POINT_DATASETS = ("data0", "Geometry", "coordinates", "/COO", "CoordinateX/ data", "coord")
REFERENCE_TEXTS = {"storage": "dataset {dataset!r} of {file!r} keeps its data in",
                   "link": "link {dataset!r} of {file!r} leads to",
                   "virtual": "dataset {dataset!r} of {file!r} takes its data from"}


def hdf5_file_of(named):
    """The HDF5 file meshio reads the points of the mesh file `named` from."""
    return named.with_suffix(".h5") if named.suffix == ".xdmf" else named


def points_at(h5_file, kind, target, shape=None, name=None):
    """Puts the points dataset of the HDF5 file (`name`, else the one named by one of POINT_DATASETS) where
    `kind` of reference leads: into external storage in `target`, or to the dataset "/data" of the HDF5
    file `target` through an external link or a virtual dataset. Returns the dataset's path."""
    with h5py.File(h5_file, "a") as handle:
        found = [name] if name else []
        handle.visititems(lambda path, item: found.append(path) if isinstance(item, h5py.Dataset)
                          and path.endswith(POINT_DATASETS) else None)
        name = found[0]
        shape, dtype = shape or handle[name].shape, handle[name].dtype
        del handle[name]
        if kind == "storage":
            handle.create_dataset(name, shape, dtype, external=[(str(target), 0, h5py.h5f.UNLIMITED)])
        elif kind == "link":
            handle[name] = h5py.ExternalLink(str(target), "/data")
        else:
            layout = h5py.VirtualLayout(shape, dtype)
            layout[...] = h5py.VirtualSource(str(target), "data", shape=shape)
            handle.create_virtual_dataset(name, layout)
    return "/" + name


def hdf5_refusal(named, kind, dataset, h5_file, target):
    return (f"meshio could not load '{named}': the HDF5 "
            + REFERENCE_TEXTS[kind].format(dataset=dataset, file=str(h5_file))
            + f" {str(target)!r}, which is not a regular file\n")


@pytest.mark.parametrize("extension, kind", [
    ("xdmf", "storage"), ("xdmf", "link"), ("xdmf", "virtual"), ("med", "link"), ("h5m", "virtual"),
    ("hmf", "storage"), ("cgns", "link"), ("e", "storage"),
])
def test_load_meshio_refuses_hdf5_data_in_a_pipe(tmp_path, extension, kind):
    """Data an HDF5 file keeps in another file, or takes from one, that is not a regular file: HDF5 would
    wait on the pipe forever."""
    named = tmp_path / f"mesh.{extension}"
    meshio.write(named, TETRAHEDRON)
    fifo(tmp_path / "pipe")
    dataset = points_at(hdf5_file_of(named), kind, tmp_path / "pipe")
    assert load_in_child(named) == hdf5_refusal(named, kind, dataset, hdf5_file_of(named), tmp_path / "pipe")


def test_load_meshio_refuses_hdf5_data_of_a_device(tmp_path):
    """A 9 KB HDF5 file declaring 2**26 points kept in /dev/zero is refused, not read as 1.5 GB of zeros."""
    named = tmp_path / "mesh.xdmf"
    meshio.write(named, TETRAHEDRON)
    dataset = points_at(tmp_path / "mesh.h5", "storage", "/dev/zero", shape=(2**26, 3))
    assert load_in_child(named) == hdf5_refusal(named, "storage", dataset, tmp_path / "mesh.h5", "/dev/zero")


def hdf5_source(path, values):
    with h5py.File(path, "w") as handle:
        handle["data"] = values


def test_load_meshio_follows_hdf5_references_from_file_to_file(tmp_path):
    """The file an external link leads to is looked into as the named one: its own data in a pipe is
    refused, naming that file."""
    named = tmp_path / "mesh.xdmf"
    meshio.write(named, TETRAHEDRON)
    fifo(tmp_path / "pipe")
    points_at(tmp_path / "mesh.h5", "link", tmp_path / "middle.h5")
    hdf5_source(tmp_path / "middle.h5", TETRAHEDRON.points)
    points_at(tmp_path / "middle.h5", "storage", tmp_path / "pipe", name="data")
    assert load_in_child(named) == hdf5_refusal(named, "storage", "/data", tmp_path / "middle.h5", tmp_path / "pipe")


def virtual_series(h5_file, pattern):
    """Puts the points of the XDMF file's HDF5 file into a virtual dataset of unlimited rows taking one
    row from "/data" of each file of the series `pattern` ("%b" the block number)."""
    with h5py.File(h5_file, "a") as handle:
        del handle["data0"]
        rows = h5py.h5s.create_simple((0, 3), (h5py.h5s.UNLIMITED, 3))
        rows.select_hyperslab((0, 0), (h5py.h5s.UNLIMITED, 1), block=(1, 3))
        creation = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        creation.set_virtual(rows, os.fsencode(pattern), b"data", h5py.h5s.create_simple((1, 3)))
        h5py.h5d.create(handle.id, b"data0", h5py.h5t.NATIVE_DOUBLE,
                        h5py.h5s.create_simple((0, 3), (h5py.h5s.UNLIMITED, 3)), dcpl=creation)


@pytest.mark.parametrize("case", ["beside", "working folder", "series", "series not UTF-8", "percent sign"])
def test_load_meshio_checks_the_files_hdf5_would_open(tmp_path, case):
    """HDF5 looks for a linked file beside the file linking it, then in the working folder: the first that is
    there is the one checked (a pipe further down the list is never opened). A virtual dataset's series of
    files is read up to the first missing one, whatever bytes their names hold; "%%" in a name is a "%", not a
    series."""
    (tmp_path / "work").mkdir()
    named = tmp_path / "mesh.xdmf"
    meshio.write(named, TETRAHEDRON)
    fifo(tmp_path / "work" / "source.h5")
    if case.startswith("series"):
        prefix = "row-" if case == "series" else os.fsdecode(b"row-\xff")
        for block in range(4):
            hdf5_source(tmp_path / f"{prefix}{block}.h5", TETRAHEDRON.points[block:block + 1])
        virtual_series(tmp_path / "mesh.h5", f"{prefix}%b.h5")
        (tmp_path / f"{prefix}2.h5").unlink()
        fifo(tmp_path / f"{prefix}2.h5")
        expected = hdf5_refusal(named, "virtual", "/data0", tmp_path / "mesh.h5", tmp_path / f"{prefix}2.h5")
    elif case == "percent sign":
        hdf5_source(tmp_path / "row-%b.h5", TETRAHEDRON.points)
        points_at(tmp_path / "mesh.h5", "virtual", "row-%%b.h5")
        expected = "{'Tetrahedron_4': 1}\n"
    else:
        points_at(tmp_path / "mesh.h5", "link", "source.h5")
        if case == "beside":
            hdf5_source(tmp_path / "source.h5", TETRAHEDRON.points)
        expected = ("{'Tetrahedron_4': 1}\n" if case == "beside" else
                    hdf5_refusal(named, "link", "/data0", tmp_path / "mesh.h5", tmp_path / "work" / "source.h5"))
    assert load_in_child(named, cwd=tmp_path / "work") == expected


@pytest.mark.parametrize("kind", ["storage", "link", "virtual"])
def test_load_meshio_reads_hdf5_data_kept_in_regular_files(tmp_path, kind):
    named = tmp_path / "mesh.xdmf"
    meshio.write(named, TETRAHEDRON)
    points = TETRAHEDRON.points + 5
    if kind == "storage":
        points.tofile(tmp_path / "points.bin")
    else:
        hdf5_source(tmp_path / "points.bin", points)
    points_at(tmp_path / "mesh.h5", kind, tmp_path / "points.bin")
    mesh = readers._load_meshio({"path": named}, {})["mesh"].mesh
    np.testing.assert_array_equal(mesh.nodes, points)


def hdf5_objects(folder, objects):
    """Puts each of `objects` ("<file>:<path>" of a file of `folder`, made where missing) in place of what
    was there: a link as it is, an array as a dataset, a pattern ("%b" the block number) as the virtual
    dataset of `virtual_series`, and (file, dataset[, shape]) as a virtual dataset of that shape (the
    points' shape by default) taking its data from that dataset of that file ("." its own file)."""
    for place, value in objects.items():
        file, name = place.split(":")
        if isinstance(value, str):
            virtual_series(folder / file, value)
            continue
        with h5py.File(folder / file, "a") as handle:
            if handle.get(name, getlink=True) is not None:
                del handle[name]
            if isinstance(value, tuple):
                source_file, source, shape = (*value, TETRAHEDRON.points.shape)[:3]
                layout = h5py.VirtualLayout(shape, "f8")
                layout[...] = h5py.VirtualSource(source_file, source, shape=shape)
                handle.create_virtual_dataset(name, layout)
            else:
                handle[name] = value


def link_chain(count, files):
    """`count` links "/s0", "/s1", ..., each to the next and the last to "/data0" of mesh.h5: "/s0" in the first of
    `files`, the others in the rest of them in turn (in the first where it is alone); a soft link where the next
    is in the same file, else an external link."""
    def file_of(index):
        return files[0] if index == 0 or len(files) == 1 else files[1 + (index - 1) % (len(files) - 1)]

    chain = {}
    for index in range(count):
        target_file, target = (file_of(index + 1), f"/s{index + 1}") if index + 1 < count else ("mesh.h5", "/data0")
        link = h5py.SoftLink(target) if target_file == file_of(index) else h5py.ExternalLink(target_file, target)
        chain[f"{file_of(index)}:s{index}"] = link
    return chain


# How the refusals of a virtual dataset end: one taking its data from itself, one reached through a link back
# into its source's file.
LOOP = ": HDF5 would read it from itself without end"
BACK = ": HDF5 would read it through an external link back into the file of its source, which kills the process"
# Where the external links of a chain of 16 links from other.h5 through mesh.h5 and third.h5 lead.
CHAIN_OF_THREE_FILES = "".join(f", which leads to '/s{index}' of {'{mesh}' if index % 2 else '{third}'}"
                               for index in range(1, 16))


@pytest.mark.parametrize("objects, expected", [
    ({"mesh.h5:data0": ("other.h5", "data0"), "other.h5:data0": h5py.ExternalLink("mesh.h5", "/data0")},
     "'/data0' of {mesh} takes its data from '/data0' of {other}, which leads to '/data0' of {mesh}" + LOOP),
    ({"mesh.h5:data0": (".", "data0")}, "'/data0' of {mesh} takes its data from '/data0' of {mesh}" + LOOP),
    ({"mesh.h5:data0": ("mesh.h5", "/data0")}, "'/data0' of {mesh} takes its data from '/data0' of {mesh}" + LOOP),
    ({"mesh.h5:data0": (".", "copy"), "mesh.h5:copy": (".", "data0")},
     "'/copy' of {mesh} takes its data from '/data0' of {mesh}, which takes its data from '/copy' of {mesh}" + LOOP),
    ({"mesh.h5:data0": ("other.h5", "data"), "other.h5:data": ("mesh.h5", "data0")},
     "'/data0' of {mesh} takes its data from '/data' of {other}, which takes its data from '/data0' of {mesh}" + LOOP),
    ({"mesh.h5:data0": ("other.h5", "g/data"), "other.h5:g": h5py.ExternalLink("mesh.h5", "/h"),
      "mesh.h5:h/data": h5py.SoftLink("/data0")},
     "'/data0' of {mesh} takes its data from '/g/data' of {other}, which leads to '/h' of {mesh}" + LOOP),
    ({"row-0.h5:data": ("mesh.h5", "data0", (1, 3)), "mesh.h5:data0": "row-%b.h5"},
     "'/data0' of {mesh} takes its data from '/data' of {row}, which takes its data from '/data0' of {mesh}" + LOOP),
    # HDF5 follows at most 16 links from a name to its object, and gives up past them
    ({**link_chain(16, ["mesh.h5"]), "mesh.h5:data0": (".", "s0")},
     "'/data0' of {mesh} takes its data from '/s0' of {mesh}" + LOOP),
    ({**link_chain(16, ["other.h5", "mesh.h5", "third.h5"]), "mesh.h5:data0": ("other.h5", "s0")},
     "'/data0' of {mesh} takes its data from '/s0' of {other}" + CHAIN_OF_THREE_FILES + LOOP),
    ({**link_chain(17, ["other.h5", "mesh.h5", "third.h5"]), "mesh.h5:data0": ("other.h5", "s0")},
     "{'Tetrahedron_4': 1}"),
    ({"mesh.h5:data0": ("other.h5", "x"), "other.h5:x": h5py.ExternalLink("other.h5", "/data")},
     "'/data0' of {mesh} takes its data from '/x' of {other}, which leads to '/data' of {other}" + BACK),
    ({"mesh.h5:copy": TETRAHEDRON.points, "mesh.h5:x": h5py.ExternalLink("mesh.h5", "/copy"),
      "mesh.h5:data0": (".", "x")},
     "'/data0' of {mesh} takes its data from '/x' of {mesh}, which leads to '/copy' of {mesh}" + BACK),
], ids=["link-back", "itself-by-dot", "itself-by-name", "each-other", "two-files", "through-a-linked-group",
        "series", "16-links", "16-links-of-three-files", "17-links-of-three-files", "back-into-the-source",
        "back-into-its-own-file"])
def test_load_meshio_refuses_virtual_datasets_hdf5_would_die_reading(tmp_path, objects, expected):
    """A virtual dataset taking its data, through links and other virtual datasets, from itself: HDF5 would
    read it from itself until the process dies (of SIGSEGV); a way HDF5 gives up on (too many links) is no
    loop. And one whose source HDF5 reaches through an external link back into the source's own file, which
    kills the process too. Refused before anything reads data, naming each dataset and file on the way."""
    named = tmp_path / "mesh.xdmf"
    meshio.write(named, TETRAHEDRON)
    hdf5_source(tmp_path / "other.h5", TETRAHEDRON.points)
    hdf5_objects(tmp_path, objects)
    if not expected.startswith("{'"):
        files = {name: repr(str(tmp_path / f"{name}.h5")) for name in ("mesh", "other", "third")}
        expected = (f"meshio could not load '{named}': the HDF5 dataset "
                    + expected.format(**files, row=repr(str(tmp_path / "row-0.h5"))))
    assert load_in_child(named) == expected + "\n"


def virtual_chain(h5_file, count):
    """Makes the points ("/data0") of the HDF5 file the last of a chain of `count` virtual datasets, the first
    taking its data from the points (moved to "/v0"), each next from the one before."""
    with h5py.File(h5_file, "a") as handle:
        handle.move("data0", "v0")
        for index in range(1, count + 1):
            layout = h5py.VirtualLayout(TETRAHEDRON.points.shape, "f8")
            layout[...] = h5py.VirtualSource(".", f"v{index - 1}", shape=TETRAHEDRON.points.shape)
            handle.create_virtual_dataset(f"v{index}" if index < count else "data0", layout)


@pytest.mark.parametrize("count, expected", [
    (1000, "{'Tetrahedron_4': 1}"),
    (10000, "meshio could not load 'FOLDER/mesh.xdmf': the HDF5 dataset '/data0' of 'FOLDER/mesh.h5' takes its data "
            "through a chain of more than 1000 virtual datasets: HDF5 would read them until the process dies"),
])
def test_load_meshio_refuses_long_chains_of_virtual_datasets(tmp_path, count, expected):
    """HDF5 reads each virtual dataset of a chain a level deeper on the native stack: the process dies of
    SIGSEGV past about 5,500 of them."""
    named = tmp_path / "mesh.xdmf"
    meshio.write(named, TETRAHEDRON)
    virtual_chain(tmp_path / "mesh.h5", count)
    assert load_in_child(named) == expected.replace("FOLDER", str(tmp_path)) + "\n"


def test_the_hdf5_walk_opens_each_file_once(tmp_path, monkeypatch):
    """However many links and virtual datasets name a file, the walk before reading opens it once."""
    named = tmp_path / "mesh.xdmf"
    meshio.write(named, TETRAHEDRON)
    hdf5_source(tmp_path / "small.h5", TETRAHEDRON.points)
    hdf5_objects(tmp_path, {f"mesh.h5:{kind}/{index}": value for index in range(100) for kind, value in
                            (("links", h5py.ExternalLink("small.h5", "/data")), ("virtual", ("small.h5", "data")))})
    opened, open_file = collections.Counter(), h5py.h5f.open
    monkeypatch.setattr(h5py.h5f, "open", lambda name, *args, **kwargs:
                        opened.update([os.path.realpath(name)]) or open_file(name, *args, **kwargs))
    CheckMeshIOFile(named)
    assert opened == {os.path.realpath(tmp_path / "mesh.h5").encode(): 1,
                      os.path.realpath(tmp_path / "small.h5").encode(): 1}


def cube_vtk(path, bad_index):
    """A legacy VTK file of the 27 nodes of a 3 x 3 x 3 grid and one tetrahedron naming `bad_index`."""
    coordinates = "\n".join(f"{x} {y} {z}" for z in range(3) for y in range(3) for x in range(3))
    path.write_text("# vtk DataFile Version 5.1\nbad\nASCII\nDATASET UNSTRUCTURED_GRID\n"
                    f"POINTS 27 double\n{coordinates}\nCELLS 2 4\nOFFSETS vtktypeuint64\n0 4\n"
                    f"CONNECTIVITY vtktypeuint64\n0 1 3 {bad_index}\nCELL_TYPES 1\n10\n")


@pytest.mark.parametrize("bad_index", [27, 1000, 2**31, 2**64 - 1])
def test_load_meshio_refuses_cells_on_missing_nodes(tmp_path, caplog, bad_index):
    cube_vtk(tmp_path / "cube.vtk", bad_index)
    with caplog.at_level(logging.CRITICAL), pytest.raises(readers.MeshLoadError) as caught:
        readers._load_meshio({"path": tmp_path / "cube.vtk"}, {})
    assert str(caught.value).endswith(f": the tetra cell connectivity refers to point {bad_index} of 27")


READER = f"meshio {meshio.__version__}'s vtu reader"
LZ4 = f"{READER} reads no LZ4-compressed data (vtkLZ4DataCompressor); it reads zlib and LZMA compression"
TETRA = [(10, [0, 1, 2, 3])]


@pytest.mark.parametrize("cells, points, form, expected", [
    (TETRA, 4, "binary-lz4", LZ4),
    (TETRA, 4, "appended-lz4", LZ4),
    (TETRA, 4, "raw-lz4", LZ4),
    ([(8, [0, 1, 2, 3])], 4, "ascii", f"{READER} does not know the cell type 'pixel'"),
    ([], 4, "ascii", f"{READER} reads no piece without cells"),
    ([], 0, "appended", f"{READER} reads no piece without cells"),
], ids=["binary-lz4", "appended-lz4", "raw-lz4", "pixel", "no-cells", "empty"])
def test_load_meshio_says_what_meshio_could_not_read(tmp_path, caplog, cells, points, form, expected):
    """meshio fails on these files VTK writes with an empty text, a bare key or an index."""
    vtk_written_vtu(tmp_path / "mesh.vtu", cells, points, form)
    with caplog.at_level(logging.CRITICAL), pytest.raises(readers.MeshLoadError) as caught:
        readers._load_meshio({"path": tmp_path / "mesh.vtu"}, {})
    assert str(caught.value) == f"meshio could not load '{tmp_path / 'mesh.vtu'}': {expected}"
    assert isinstance(caught.value.__cause__.__cause__, (AssertionError, KeyError, IndexError))


VOXEL = (11, list(range(8)))


@pytest.mark.parametrize("cells, expected", [
    ([VOXEL], "voxel cells (VTK type 11)"),
    ([(10, [0, 1, 2, 4]), VOXEL, (2, [0, 7]), (4, [0, 1, 3]), (6, [0, 1, 2, 3])],
     "poly-vertex cells (VTK type 2) and poly-line cells (VTK type 4) and triangle strip cells (VTK type 6) "
     "and voxel cells (VTK type 11)"),
], ids=["voxels", "mixed"])
@pytest.mark.parametrize("name", ["mesh.vtu", "mesh.vtk"])
def test_load_meshio_refuses_cells_meshio_would_leave_out(tmp_path, caplog, capfd, name, cells, expected):
    """meshio's VTK readers leave out the cells of these VTK types with only a printed warning, which the
    refusal stands in for."""
    writer = vtkXMLUnstructuredGridWriter() if name.endswith(".vtu") else vtkUnstructuredGridWriter()
    writer.SetFileName(str(tmp_path / name))
    writer.SetInputData(vtk_grid(cells, 8))
    writer.Write()
    with caplog.at_level(logging.CRITICAL), pytest.raises(readers.MeshLoadError) as caught:
        readers._load_meshio({"path": tmp_path / name}, {})
    assert str(caught.value) == (f"meshio could not load '{tmp_path / name}': meshio {meshio.__version__}'s "
                                 f"{name[-3:]} reader does not read the file's {expected}: it would leave them out")
    assert "cannot handle" not in capfd.readouterr().err


def test_load_meshio_refuses_point_data_meshio_would_leave_out(tmp_path, caplog):
    path = tmp_path / "mesh.vtu"
    meshio.write(path, meshio.Mesh(np.eye(4, 3, -1), [("tetra", [[0, 1, 2, 3]])], point_data={"p": np.eye(4, 3)}),
                 binary=False)
    path.write_text(path.read_text().replace('Name="p" NumberOfComponents="3"', 'Name="p" NumberOfComponents="5"'))
    with caplog.at_level(logging.CRITICAL), pytest.raises(readers.MeshLoadError) as caught:
        readers._load_meshio({"path": path}, {})
    assert str(caught.value) == (f"meshio could not load '{path}': VTU file corrupt. The size of the data array 'p' "
                                 "is 12 which doesn't fit the number of components 5.")


# VTK's writer splits a grid into pieces where its source makes them: each slab of an image, cut into
# tetrahedra, is a piece with its own nodes, point data and cell data.
SLABS = (0, 3, 0, 2, 0, 1)
ONE_CUBE = (0, 1, 0, 1, 0, 1)  # one piece of cells, then empty pieces (VTK gives them arrays of other names)


def pieces_written_by_vtk(path, extent, pieces, mode):
    """The .vtu file VTK's writer makes in `pieces` pieces of the image `extent` cut into tetrahedra, with
    the point field "RTData" and its cell average of that name, in the data `mode` ("Ascii", "Binary",
    "Appended": raw appended data), compressed as VTK compresses by default."""
    source = vtkRTAnalyticSource()
    source.SetWholeExtent(*extent)
    tetrahedra = vtkDataSetTriangleFilter()
    tetrahedra.SetInputConnection(source.GetOutputPort())
    averaged = vtkPointDataToCellData()
    averaged.SetInputConnection(tetrahedra.GetOutputPort())
    averaged.PassPointDataOn()
    writer = vtkXMLUnstructuredGridWriter()
    writer.SetInputConnection(averaged.GetOutputPort())
    writer.SetNumberOfPieces(pieces)
    getattr(writer, f"SetDataModeTo{mode}")()
    writer.SetFileName(str(path))
    writer.Write()


@pytest.mark.parametrize("extent, pieces", [(SLABS, 2), (SLABS, 3), (ONE_CUBE, 3)],
                         ids=["two", "three", "empty-pieces"])
@pytest.mark.parametrize("mode", ["Ascii", "Binary", "Appended"])
def test_load_meshio_reads_every_piece_as_vtk_does(tmp_path, extent, pieces, mode):
    path = tmp_path / "pieces.vtu"
    pieces_written_by_vtk(path, extent, pieces, mode)
    expected = read_with_vtk(path)
    loaded = readers._load_meshio({"path": path}, {})["mesh"].to_vtk_unstructured_grid()
    np.testing.assert_array_equal(vtk_to_numpy(loaded.GetPoints().GetData()),
                                  vtk_to_numpy(expected.GetPoints().GetData()))
    assert cells_as_vtk_reads_them(loaded) == cells_as_vtk_reads_them(expected)
    for data in ("GetPointData", "GetCellData"):
        np.testing.assert_array_equal(vtk_to_numpy(getattr(loaded, data)().GetArray("RTData")),
                                      vtk_to_numpy(getattr(expected, data)().GetArray("RTData")), data)


def cells_and_field(grid, name):
    """Each cell as VTK reads it, with its value of the cell field `name`, in order of their values."""
    values = vtk_to_numpy(grid.GetCellData().GetArray(name)).tolist()
    return sorted(zip(values, cells_as_vtk_reads_them(grid)))


INTERLEAVED = [(1, [k]) if k % 2 == 0 else (3, [k - 1, k]) for k in range(40)]  # vertex, line, vertex, ...


@pytest.mark.parametrize("form", ["ascii", "raw"])
def test_load_meshio_reads_interleaved_cell_types_as_vtk_does(tmp_path, form):
    """meshio reads a block per run of one cell type: here one per cell."""
    path = tmp_path / "interleaved.vtu"
    vtk_written_vtu(path, INTERLEAVED, 40, form)
    loaded = readers._load_meshio({"path": path}, {})["mesh"].to_vtk_unstructured_grid()
    assert cells_and_field(loaded, "e") == cells_and_field(read_with_vtk(path), "e")


def interleaved_meshio_mesh(cells):
    """A meshio mesh of a block per cell, the types alternating (vertex, line, ...), with an element field
    and a cell set over every block."""
    blocks = [("vertex", np.array([[k]])) if k % 2 == 0 else ("line", np.array([[k - 1, k]])) for k in range(cells)]
    return meshio._mesh.Mesh(np.zeros((cells, 3)), blocks, cell_data={"e": [np.array([k + 0.5]) for k in range(cells)]},
                             cell_sets={"all": [np.array([0]) for _ in range(cells)]})


def test_cell_blocks_are_joined_once_per_type_not_compared_pairwise(monkeypatch):
    """A block at a time, each added to its container's rows and compared with every array meshio's mesh
    holds, takes a time growing with the square of the blocks (minutes for 16,000 cells of two types)."""
    calls = collections.Counter()

    def counted(owner, name):
        original = getattr(owner, name)

        def call(*args, **kwargs):
            calls[name] += 1
            return original(*args, **kwargs)
        monkeypatch.setattr(owner, name, call)

    for owner, name in ((np, "may_share_memory"), (ElementsContainer, "_add_rows"), (Tag, "AddToTag")):
        counted(owner, name)
    mesh = MeshIOToMesh(interleaved_meshio_mesh(400), handOver=True)
    vertices, lines = (mesh.elements[ED.typeFromMeshio[name]] for name in ("vertex", "line"))
    assert vertices.connectivity.ravel().tolist() == list(range(0, 400, 2))
    assert lines.connectivity.tolist() == [[k - 1, k] for k in range(1, 400, 2)]
    assert mesh.elemFields["e"].tolist() == [k + 0.5 for k in range(0, 400, 2)] + [k + 0.5 for k in range(1, 400, 2)]
    assert [len(container.tags["all"]) for container in (vertices, lines)] == [200, 200]
    # one join of rows and of tag ids per type; the points compared once with each array the mesh holds
    assert (calls["_add_rows"], calls["AddToTag"]) == (2, 2)
    assert calls["may_share_memory"] <= 3 * 400


@pytest.mark.parametrize("blocks, expected", [
    ([("vertex", [[0]]), ("line", [[0, 1]]), ("vertex", [[9]])], "the vertex cell connectivity refers to point 9 of 2"),
    ([("vertex", [[0]]), ("line", [[0, -1]]), ("vertex", [[1]]), ("line", [[0, 1]])],
     "the line cell connectivity refers to point -1 of 2"),
    # the first fault in the file is named, whatever the type of the blocks after it
    ([("line", [[0, 7]]), ("vertex", [[0.5]])], "the line cell connectivity refers to point 7 of 2"),
    ([("line", [[0, 1]]), ("vertex", [[0.5]]), ("line", [[0, 7]])], "connectivity must hold integer node indices"),
    ([("line", [[0, 7]]), ("line4", [[0, 1, 1, 0]])], "the line cell connectivity refers to point 7 of 2"),
], ids=["joined-type", "negative-joined", "before-a-fault", "fault-first", "before-an-unknown-type"])
def test_interleaved_cell_blocks_are_refused_at_their_first_fault(blocks, expected):
    m = meshio._mesh.Mesh(np.zeros((2, 3)), [(kind, np.array(rows)) for kind, rows in blocks])
    with pytest.raises((TypeError, ValueError)) as caught:
        MeshIOToMesh(m, handOver=True)
    assert str(caught.value).startswith(expected)


def without_second_point_data(text):
    second = text.index("<Piece", text.index("<Piece") + 1)
    return text[:second] + re.sub(r"<PointData\b.*?</PointData>", "", text[second:], count=1, flags=re.DOTALL)


def second_cell_data_renamed(text):
    second = text.index("<CellData", text.index("<CellData") + 1)
    return text[:second] + text[second:].replace('Name="RTData"', 'Name="Other"', 1)


def second_point_data_of_three_components(text):
    second = text.index("<PointData", text.index("<PointData") + 1)
    values = re.compile(r'(Name="RTData")([^>]*>)([^<]*)')
    return text[:second] + values.sub(lambda found: f'{found[1]} NumberOfComponents="3"{found[2]}{found[3] * 3}',
                                      text[second:], count=1)


def second_cell_data_of_float64(text):
    second = text.index("<CellData", text.index("<CellData") + 1)
    return text[:second] + text[second:].replace('type="Float32" Name="RTData"', 'type="Float64" Name="RTData"', 1)


@pytest.mark.parametrize("spoil, expected", [
    (without_second_point_data,
     "the pieces of the file hold point data arrays of different names (piece 1: 'RTData'; piece 2: none)"),
    (second_cell_data_renamed,
     "the pieces of the file hold cell data arrays of different names (piece 1: 'RTData'; piece 2: 'Other')"),
    (second_point_data_of_three_components,
     "the point data array 'RTData' of the file has 1 component in piece 1 and 3 in piece 2"),
    (second_cell_data_of_float64,
     "the cell data array 'RTData' of the file is Float32 in piece 1 and Float64 in piece 2"),
], ids=["point-data-missing", "cell-data-renamed", "point-data-components", "cell-data-type"])
def test_load_meshio_refuses_pieces_of_different_arrays(tmp_path, caplog, spoil, expected):
    """VTK reads the values of the arrays a piece does not hold as whatever its memory held, and those of
    another piece in the first piece's type and components."""
    path = tmp_path / "pieces.vtu"
    pieces_written_by_vtk(path, SLABS, 2, "Ascii")
    path.write_text(spoil(path.read_text()))
    with caplog.at_level(logging.CRITICAL), pytest.raises(readers.MeshLoadError) as caught:
        readers._load_meshio({"path": path}, {})
    assert str(caught.value) == f"meshio could not load '{path}': {expected}"


def tetrahedron_written_by_vtk(path, compressor, form, points=np.eye(4, 3, -1)):
    """A .vtu file VTK writes of one tetrahedron on `points` (its first four), compressed by `compressor`
    ("ZLib", "LZMA") in `form` ("binary", or "raw" appended data)."""
    grid = vtkUnstructuredGrid()
    coordinates = vtkPoints()
    coordinates.SetData(numpy_to_vtk(points, deep=True))
    grid.SetPoints(coordinates)
    grid.InsertNextCell(10, 4, [0, 1, 2, 3])
    writer = vtkXMLUnstructuredGridWriter()
    writer.SetDataModeToBinary() if form == "binary" else writer.SetDataModeToAppended()
    writer.SetEncodeAppendedData(False)
    getattr(writer, f"SetCompressorTypeTo{compressor}")()
    writer.SetFileName(str(path))
    writer.SetInputData(grid)
    writer.Write()


RAW_DATA = b'<AppendedData encoding="raw">\n   _'


def points_blocks_replaced(path, blocks, form, stated=(96, 96), packed=None):
    """The file `tetrahedron_written_by_vtk` wrote at `path` with the blocks of its points (the four
    nodes' 96 bytes) replaced by `blocks`, its header stating them of the sizes `stated` (each but the
    last, the last) and of the compressed sizes `packed` (the blocks' own where None). With no point or
    cell data beside them, the points are the first of the file's appended data."""
    header = np.array([len(blocks), *stated, *(packed or map(len, blocks))], "<u4").tobytes()
    packed = b"".join(blocks)
    text = path.read_bytes()
    if form == "binary":
        encoded = base64.b64encode(header) + base64.b64encode(packed)
        path.write_bytes(re.sub(rb'(Name="Points"[^>]*>\s*)\S+', lambda found: found[1] + encoded, text, count=1))
        return
    head, _, data = text.partition(RAW_DATA)
    end = min(int(offset) for offset in re.findall(rb'offset="(\d+)"', head) if int(offset))
    shifted = re.sub(rb'offset="(\d+)"', lambda found: b'offset="%d"' % (int(found[1]) and
                                                                           int(found[1]) + len(header + packed) - end),
                     head)
    path.write_bytes(shifted + RAW_DATA + header + packed + data[end:])


@pytest.fixture(scope="module")
def gibibyte_of_zeros():
    """A GiB of zeros compressed by each compressor, in one zlib stream, in LZMA streams one after the other
    (meshio inflates them all as one block)."""
    chunk = bytes(1 << 24)
    deflate = zlib.compressobj(1)
    deflated = b"".join(deflate.compress(chunk) for _ in range(64)) + deflate.flush()
    return {"ZLib": deflated, "LZMA": lzma.compress(bytes(1 << 26), preset=0) * 16}


@pytest.mark.parametrize("compressor", ["ZLib", "LZMA"])
@pytest.mark.parametrize("form", ["binary", "raw"])
def test_load_meshio_inflates_no_block_past_its_header_bounded_memory(tmp_path, gibibyte_of_zeros, compressor, form):
    """meshio would inflate the whole GiB (twice, in raw appended data) before finding it too large."""
    path = tmp_path / "bomb.vtu"
    tetrahedron_written_by_vtk(path, compressor, form)
    points_blocks_replaced(path, [gibibyte_of_zeros[compressor]], form)
    assert load_in_child(path) == (f"meshio could not load '{path}': the data array 'Points' of the file inflates "
                                   f"past the 96 bytes its header states for its block 1 of 1\n")


@pytest.mark.parametrize("compressor", ["ZLib", "LZMA"])
@pytest.mark.parametrize("form", ["binary", "raw"])
def test_load_meshio_holds_a_header_to_the_array_before_inflating_bounded_memory(tmp_path, gibibyte_of_zeros,
                                                                                 compressor, form):
    """A header that states the GiB its blocks truly inflate to (one zlib block, 16 LZMA blocks) for the
    96 bytes of the points is refused before anything inflates."""
    path = tmp_path / "bomb.vtu"
    tetrahedron_written_by_vtk(path, compressor, form)
    packed = gibibyte_of_zeros[compressor]
    blocks = [packed] if compressor == "ZLib" else [packed[:len(packed) // 16]] * 16
    points_blocks_replaced(path, blocks, form, stated=((1 << 30) // len(blocks),) * 2)
    assert load_in_child(path) == (f"meshio could not load '{path}': the data array 'Points' of the file states "
                                   f"134217728 values in its header, expected 12 (4 points of 3 components)\n")


NODES = np.eye(4, 3, -1).tobytes()


@pytest.mark.parametrize("blocks, stated, packed, expected", [
    # the nodes whole, but the first block shorter than stated and the last longer
    ([zlib.compress(NODES[:40]), zlib.compress(NODES[40:])], (48, 48), None,
     "inflates to 40 bytes where its header states 48 for its block 1 of 2"),
    ([zlib.compress(NODES)[:-5]], (96, 96), None, "ends within the compressed stream of its block 1 of 1"),
    ([zlib.compress(NODES)], (96, 96), [len(zlib.compress(NODES)) - 5],
     "ends within the compressed stream of its block 1 of 1"),
    ([], (96, 96), None, "states 0 values in its header, expected 12 (4 points of 3 components)"),
    ([zlib.compress(NODES)], (100, 100), None,
     "states 100 bytes in its header, not a whole number of Float64 values"),
], ids=["short", "cut", "packed-size-short", "no-blocks", "part-value"])
@pytest.mark.parametrize("form", ["binary", "raw"])
def test_load_meshio_refuses_blocks_other_than_their_header_states(tmp_path, caplog, blocks, stated, packed,
                                                                   expected, form):
    """VTK refuses them too; meshio reads the first whole, and in raw appended data fails on a header of
    other compressed sizes or of no blocks to find the arrays after it."""
    path = tmp_path / "short.vtu"
    tetrahedron_written_by_vtk(path, "ZLib", form)
    points_blocks_replaced(path, blocks, form, stated, packed)
    assert vtk_refuses(path)
    with caplog.at_level(logging.CRITICAL), pytest.raises(readers.MeshLoadError) as caught:
        readers._load_meshio({"path": path}, {})
    assert str(caught.value) == f"meshio could not load '{path}': the data array 'Points' of the file {expected}"


def test_load_meshio_reads_raw_compressed_data_at_the_pace_of_the_data(tmp_path):
    """meshio joins the inflated blocks of raw appended data one by one, in a time growing with their
    square: about a minute for these 3,000 blocks (96 MB of nodes), hours for 60 million nodes."""
    path = tmp_path / "zeros.vtu"
    tetrahedron_written_by_vtk(path, "ZLib", "raw", points=np.zeros((4_000_000, 3)))
    assert load_in_child(path, timeout=30) == "{'Tetrahedron_4': 1}\n"


def vtu_without_a_name(path):
    vtk_written_vtu(path, TETRA, 4, "ascii")
    path.write_text(path.read_text().replace(' Name="e"', ""))


def ply_with_a_short_property(path):
    path.write_text("ply\nformat ascii 1.0\nelement vertex 1\nproperty x\nend_header\n0\n")


def su2_of_an_unknown_cell_type(path):
    path.write_text("NDIME= 3\nNPOIN= 4\n0 0 0 0\n1 0 0 1\n0 1 0 2\n0 0 1 3\nNELEM= 1\n99 0 1 2 3\n")


@pytest.mark.parametrize("name, make, expected", [
    ("mesh.vtu", vtu_without_a_name, r"meshio \S+'s vtu reader looked for 'Name' within the file's CellData and "
                                     r"did not find it \(meshio/vtu/_vtu\.py, line \d+\)"),
    ("mesh.ply", ply_with_a_short_property, r"meshio \S+'s ply reader stopped without saying why after reading "
                                            r"line 4 of the file \(AssertionError, meshio/ply/_ply\.py, line \d+\)"),
    ("mesh.su2", su2_of_an_unknown_cell_type, r"meshio \S+'s su2 reader does not know the cell type 99"),
], ids=["bare-key", "bare-assertion", "cell-type-number"])
def test_load_meshio_names_where_meshio_stopped_without_a_word(tmp_path, caplog, name, make, expected):
    make(tmp_path / name)
    with caplog.at_level(logging.CRITICAL), pytest.raises(readers.MeshLoadError) as caught:
        readers._load_meshio({"path": tmp_path / name}, {})
    assert re.fullmatch(f"meshio could not load '{re.escape(str(tmp_path / name))}': {expected}", str(caught.value))


# ---- what a file declares and what it holds ----------------------------------------------------------

GMSH41_HEAD = ("$MeshFormat\n4.1 0 8\n$EndMeshFormat\n$PhysicalNames\n1\n3 1 \"solid\"\n$EndPhysicalNames\n"
               "$Entities\n0 0 0 1\n1 0 0 0 1 1 1 1 1 0\n$EndEntities\n"
               "$Nodes\n1 4 1 4\n3 1 0 4\n1\n2\n3\n4\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n$EndNodes\n")
GMSH41_ELEMENTS = "$Elements\n{blocks} 1 1 1\n3 1 4 {elements}\n1 1 2 3 4\n"
GMSH22_NODES = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n{}\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n"
GMSH22_ELEMENTS = GMSH22_NODES.format(4) + "$EndNodes\n$Elements\n2\n1 2 2 0 1 1 2 3\n{}\n$EndElements\n"
VTK42 = "# vtk DataFile Version 4.2\nt\nASCII\nDATASET {}\n"
VTK42_TETRA = VTK42.format("UNSTRUCTURED_GRID") + "POINTS 4 double\n0 0 0 1 0 0 0 1 0 0 0 1\nCELLS 1 5\n4 0 1 2 3\n"
STRUCTURED_POINTS = VTK42.format("STRUCTURED_POINTS") + "DIMENSIONS {0} {0} {0}\nORIGIN 0 0 0\nSPACING 1 1 1\n"
SU2_POINTS = "NDIME= 3\nNPOIN= 4\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n"
PLY_TRIANGLE = ("ply\nformat binary_little_endian 1.0\nelement vertex {}\nproperty float x\nproperty float y\n"
                "property float z\nelement face {}\nproperty list uchar int vertex_indices\nend_header\n")
PLY_DATA = np.eye(4, 3, -1, dtype="<f4").tobytes() + bytes([3]) + np.arange(3, dtype="<i4").tobytes()


# A PERMAS file as meshio writes it, up to the lines of its tetrahedra.
PERMAS = ("!PERMAS DataFile Version 18.0\n$ENTER COMPONENT NAME=DFLT_COMP\n$STRUCTURE\n$COOR\n1 0.0 0.0 0.0\n"
          "2 1.0 0.0 0.0\n3 0.0 1.0 0.0\n4 0.0 0.0 1.0\n!\n$ELEMENT TYPE=TET4\n")
PERMAS_END = "$END STRUCTURE\n$EXIT COMPONENT\n$FIN\n"


def medit_binary(vertices=4, sections=b"", end=True):
    """A binary Medit file (little-endian, version 2) of four nodes (`vertices` declared) and a
    tetrahedron, then `sections`, then its End keyword where `end`."""
    nodes = b"".join(np.array([(*row, 0)], "<f8,<f8,<f8,<i4").tobytes() for row in np.eye(4, 3, -1))
    return (np.array([1, 2, 3, 0, 3, 4, 0, vertices], "<i4").tobytes() + nodes
            + np.array([8, 0, 1, 1, 2, 3, 4, 0], "<i4").tobytes() + sections + (b"\x36\0\0\0" if end else b""))


def medit_section(code, *values):
    return np.array([code, 0, 1, *values], "<i4").tobytes()


# ---- .vtu files of many attributes, and larger than the memory "load-vespane" may take ---------------

def vtu_triangle(piece="", points=""):
    """A .vtu file of one triangle, with further attributes on its <Piece> and on its points' <DataArray>."""
    return ('<?xml version="1.0"?>\n<VTKFile type="UnstructuredGrid" version="0.1">\n'
            f'<UnstructuredGrid><Piece NumberOfPoints="3" NumberOfCells="1"{piece}><Points>'
            f'<DataArray type="Float64" NumberOfComponents="3" format="ascii"{points}>0 0 0 1 0 0 0 1 0</DataArray>'
            '</Points><Cells><DataArray type="Int32" Name="connectivity" format="ascii">0 1 2</DataArray>'
            '<DataArray type="Int32" Name="offsets" format="ascii">3</DataArray>'
            '<DataArray type="UInt8" Name="types" format="ascii">5</DataArray></Cells></Piece>'
            '</UnstructuredGrid></VTKFile>\n')


MANY_ATTRIBUTES = "".join(f' a{i}="{i}"' for i in range(200_000))


# Attributes VTK does not know are skipped, by VTK too; a tag of 200,000 of them (3 MB) once took minutes.
# Each file reads in well under a second: the time allowed only catches a reader that falls behind the file.
@pytest.mark.parametrize("piece, points, expected", [
    (MANY_ATTRIBUTES, "", "{'Triangle_3': 1}"),
    ("", MANY_ATTRIBUTES, "{'Triangle_3': 1}"),
    (MANY_ATTRIBUTES + ' a0="0"', "",
     "Vespane could not load 'FILE': Invalid VTU file 'FILE': malformed XML: <Piece> has the attribute a0 twice"),
], ids=["piece", "data-array", "given-twice"])
def test_load_vespane_reads_tags_of_many_attributes_in_time(tmp_path, piece, points, expected):
    path = tmp_path / "attributes.vtu"
    path.write_text(vtu_triangle(piece, points))
    output = load_in_child(path, reader="_load_vespane", bounded=False, timeout=20)
    assert output == expected.replace("FILE", str(path)) + "\n"


def sparse_file(path, head, size, tail=b""):
    """`head`, NUL bytes, then `tail`: `size` bytes that take no room on the disk."""
    with open(path, "wb") as file:
        file.write(head)
        file.seek(size - len(tail))
        file.write(tail)
        file.truncate(size)
    return path


GIB = 1 << 30
POINTS = 1 << 26  # 1.5 GiB of coordinates, more than the GiB a bounded child may take
APPENDED_POINTS = (f'<?xml version="1.0"?>\n<VTKFile type="UnstructuredGrid" version="0.1" header_type="UInt64"'
                   f'{{compressor}}><UnstructuredGrid><Piece NumberOfPoints="{POINTS}" NumberOfCells="0"><Points>'
                   '<DataArray type="Float64" Name="Points" NumberOfComponents="3" format="appended" offset="0"/>'
                   '</Points></Piece></UnstructuredGrid><AppendedData encoding="raw">_')
APPENDED_END = b"</AppendedData></VTKFile>\n"
ZLIB = ' compressor="vtkZLibDataCompressor"'
# A zlib block of 2 MiB may hold 1032 times as much, so its stated 1.5 GiB pass the checks of the file.
ZLIB_BLOCK = 2 << 20


@pytest.mark.parametrize("size, head, tail, expected", [
    # A start VTK reads, then nothing but NUL bytes: the whole file is XML text to read.
    (3 * GIB, b'<?xml version="1.0"?>\n<VTKFile type="UnstructuredGrid" version="0.1">\n<UnstructuredGrid>', b"",
     f"the file is too large for the memory this process may take ({3 * GIB} bytes)"),
    (24 * POINTS + 512, APPENDED_POINTS.format(compressor="").encode() + struct.pack("<Q", 24 * POINTS),
     APPENDED_END, f"DataArray 'Points''s data is too large for the memory this process may take ({24 * POINTS} bytes)"),
    (ZLIB_BLOCK + 512, APPENDED_POINTS.format(compressor=ZLIB).encode() + struct.pack("<4Q", 1, 24 * POINTS, 0, ZLIB_BLOCK),
     APPENDED_END, f"DataArray 'Points''s data is too large for the memory this process may take ({24 * POINTS} bytes)"),
], ids=["text", "appended-data", "compressed-block"])
def test_load_vespane_refuses_files_too_large_for_memory_by_name(tmp_path, size, head, tail, expected):
    # The child holds less memory than the data would take, however much the machine has free.
    path = sparse_file(tmp_path / "large.vtu", head, size, tail)
    assert load_in_child(path, reader="_load_vespane") == f"Vespane could not load '{path}': {expected}\n"


# Files declaring more than they hold: the counts fit in memory, but meshio's readers would allocate them
# before finding the file short (and give a mesh of never written nodes, or a smaller one).
@pytest.mark.parametrize("name, content, expected", [
    ("mesh.msh", GMSH41_HEAD + GMSH41_ELEMENTS.format(blocks=1, elements=40_000_000),
     r"meshio \S+'s gmsh reader would take \d+ bytes for what the file declares \(an array of shape \(40000000,\), "
     r"meshio/gmsh/_gmsh41\.py, line \d+\), more than the 67108864 bytes it may take for files of \d+ bytes"),
    ("mesh.msh", GMSH41_HEAD + GMSH41_ELEMENTS.format(blocks=5_000_000, elements=1),
     r"meshio \S+'s gmsh reader would take \d+ bytes for what the file declares \(1 physical group of 5000000 "
     r"element blocks, meshio/gmsh/_gmsh41\.py, line \d+\), more than the 67108864 bytes .*"),
    ("mesh.msh", GMSH41_HEAD.replace("$Nodes\n1 4 1 4", "$Nodes\n1 10000000 1 4"),
     r"meshio \S+'s gmsh reader would take \d+ bytes for what the file declares \(an array of shape "
     r"\(10000000, 3\), meshio/gmsh/_gmsh41\.py, line \d+\), more than the 67108864 bytes .*"),
    ("mesh.msh", GMSH22_NODES.format(20_000_000),
     r"the file declares 80000000 values where meshio \S+'s gmsh reader reads them \(meshio/gmsh/_gmsh22\.py, "
     r"line \d+\), more than the 32 bytes left in it could hold"),
    ("mesh.vtk", VTK42.format("UNSTRUCTURED_GRID") + "POINTS 30000000 double\n0 0 0\n",
     r"the file declares 90000000 values where meshio \S+'s vtk reader reads them \(meshio/vtk/_vtk_42\.py, "
     r"line \d+\), more than the 6 bytes left in it could hold"),
    ("mesh.vtk", STRUCTURED_POINTS.format(150),
     r"meshio \S+'s vtk reader would take 540000000 bytes for what the file declares \(a grid of dimensions "
     r"150 150 150, meshio/vtk/_vtk_42\.py, line \d+\), more than the 67108864 bytes .*"),
    ("mesh.meshb", medit_binary(vertices=20_000_000),
     r"the file declares 20000000 values of 28 bytes where meshio \S+'s medit reader reads them "
     r"\(meshio/medit/_medit\.py, line \d+\), more than the 148 bytes left in it could hold"),
], ids=["gmsh41-elements", "gmsh41-blocks", "gmsh41-nodes", "gmsh22-nodes", "vtk-points", "vtk-grid",
        "medit-vertices"])
def test_load_meshio_refuses_counts_beyond_the_file_bounded_memory(tmp_path, name, content, expected):
    path = tmp_path / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    assert re.fullmatch(f"meshio could not load '{re.escape(str(path))}': {expected}\n", load_in_child(path))


# Files that end before what they declare or before an end mark, and sections meshio leaves out: refused
# rather than read as a smaller mesh. Beside them, what such a reader reads whole.
@pytest.mark.parametrize("name, content, expected", [
    ("mesh.msh", GMSH41_HEAD + GMSH41_ELEMENTS.format(blocks=1, elements=1) + "$EndElements\n",
     {"Tetrahedron_4": 1}),
    ("mesh.msh", GMSH41_HEAD + GMSH41_ELEMENTS.format(blocks=1, elements=1),
     r"the file ends before the \$EndElements line that closes its \$Elements section"),
    ("mesh.msh", GMSH22_NODES.format(4) + "$EndNodes\n$Elements\n1\n1 4 2 0 1 1 2 3 4\n",
     r"the file ends before the \$EndElements line that closes its \$Elements section"),
    ("mesh.msh", GMSH22_NODES.format(5),
     r"the file ends before what meshio \S+'s gmsh reader reads next: 20 values, of which it holds 16 "
     r"\(meshio/gmsh/_gmsh22\.py, line \d+\)"),
    # meshio's reader takes an element's nodes as the last numbers of its line
    ("mesh.msh", GMSH22_ELEMENTS.format("2 4 2 0 1 1 2 3 4"), {"Triangle_3": 1, "Tetrahedron_4": 1}),
    ("mesh.msh", GMSH22_ELEMENTS.format("2 4 2 0 1 1 2 3"),
     r"line 14 of the file's \$Elements section holds 3 numbers after the 2 tags it declares where a tetra "
     r"element has 4 nodes: meshio \S+'s gmsh reader would read another number in a node's place"),
    ("mesh.msh", GMSH22_ELEMENTS.format("2 4 2 0 1 1 2 3 4 4"),
     r"line 14 of the file's \$Elements section holds 5 numbers after the 2 tags .*"),
    ("mesh.vtk", VTK42_TETRA + "CELL_TYPES 2\n10\n",
     r"the file ends before what meshio \S+'s vtk reader reads next: 2 values, of which it holds 1 "
     r"\(meshio/vtk/_vtk_42\.py, line \d+\)"),
    ("mesh.vtk", STRUCTURED_POINTS.format(3), {"Hexahedron_8": 8}),
    ("mesh.su2", SU2_POINTS + "NELEM= 2\n10 0 1 2 3\n", "the file ends after 1 of the 2 element lines it declares"),
    ("mesh.su2", SU2_POINTS + "NELEM= 1\n10 0 1 2 3\n10 0 1 3 2\n",
     r"meshio \S+'s su2 reader cannot read the file's line '10 0 1 3 2': it would leave it out"),
    ("mesh.su2", SU2_POINTS + "NELEM= 1\n10 0 1 2 3\nNMARK= 2\nMARKER_TAG= 1\nMARKER_ELEMS= 1\n5 0 1 2\n",
     r"the file declares 2 markers \(NMARK\) and holds 1"),
    ("mesh.ply", PLY_TRIANGLE.format(4, 1).encode() + PLY_DATA, {"Triangle_3": 1}),
    ("mesh.ply", PLY_TRIANGLE.format(8, 1).encode() + PLY_DATA,
     "the file declares 8 vertices of 12 bytes, more than the 61 bytes after its header hold"),
    ("mesh.ply", PLY_TRIANGLE.format(4, 3).encode() + PLY_DATA,
     "the file ends before the 3 faces it declares: they need 15 bytes, it holds 13"),
    ("mesh.meshb", medit_binary(), {"Tetrahedron_4": 1}),
    ("mesh.meshb", medit_binary(end=False), "the file ends before its End keyword"),
    ("mesh.mesh", "MeshVersionFormatted 2\nDimension 3\nVertices\n1\n0 0 0 1\nEnd\n", {}),
    ("mesh.mesh", "MeshVersionFormatted 2\nDimension 3\nVertices\n1\n0 0 0 1\n",
     "the Medit file 'FILE' ends before its End keyword"),
    # corners are passed over, as meshio's text Medit reader passes them over; second-order elements are not
    ("mesh.meshb", medit_binary(sections=medit_section(13, 1)), {"Tetrahedron_4": 1}),
    ("mesh.meshb", medit_binary(sections=medit_section(24, 1, 2, 3, 1, 2, 3, 0)),
     r"meshio \S+'s medit reader does not read the file's GmfTrianglesP2 section: it would leave it out"),
    # meshio's DOLFIN reader fills arrays of the declared size by index, leaving unnamed rows as memory held
    ("mesh.xml", DOLFIN, {"Tetrahedron_4": 1}),
    ("mesh.xml", DOLFIN.replace('<vertices size="4">', '<vertices size="5">'),
     "the DOLFIN file 'FILE' declares 5 entries in its <vertices> element and holds 4 of them"),
    ("mesh.xml", DOLFIN.replace('<cells size="1">', '<cells size="2">'),
     "the DOLFIN file 'FILE' declares 2 entries in its <cells> element and holds 1 of them"),
    ("mesh.post", PERMAS + "1 1 2 3 4\n" + PERMAS_END, {"Tetrahedron_4": 1}),
    ("mesh.post", PERMAS + "1", "the PERMAS file 'FILE' ends within line 11, a TET4 element naming 0 of its 4 nodes"),
    ("mesh.post", PERMAS + "1 1 2 3 4\n2 1 2 3\n" + PERMAS_END,
     "line 12 of the PERMAS file 'FILE' is a TET4 element naming 3 of its 4 nodes"),
    # a bare "!" continues an element line with nothing, as meshio's reader reads it
    ("mesh.post", PERMAS + "!\n1 1 2 3 4\n!\n" + PERMAS_END, {"Tetrahedron_4": 1}),
    ("mesh.post", PERMAS[:PERMAS.index("3 0.0 1.0")] + "3 0.0",
     "the PERMAS file 'FILE' ends within line 7, a node of 1 coordinate where the first node has 3"),
    ("mesh.post", PERMAS[:PERMAS.index("3 0.0 1.0")] + "3",
     "the PERMAS file 'FILE' ends within line 7, a node without coordinates"),
    ("mesh.post", PERMAS + "1 1 2 3 4\n",
     r"the PERMAS file 'FILE' ends before the \$END STRUCTURE line that closes its \$STRUCTURE block \(line 3\)"),
], ids=["gmsh41", "gmsh41-open", "gmsh22-open", "gmsh22-nodes", "gmsh22-elements", "gmsh22-element-short",
        "gmsh22-element-long", "vtk-cell-types", "vtk-grid", "su2-elements", "su2-line", "su2-markers", "ply",
        "ply-vertices", "ply-faces", "medit", "medit-end", "medit-text", "medit-text-end", "medit-corners",
        "medit-p2", "dolfin", "dolfin-vertices", "dolfin-cells", "permas", "permas-element-cut", "permas-element-short",
        "permas-continued", "permas-node-cut", "permas-node-index", "permas-structure-open"])
def test_load_meshio_refuses_files_holding_less_than_they_declare(tmp_path, caplog, name, content, expected):
    path = tmp_path / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    if isinstance(expected, dict):
        mesh = readers._load_meshio({"path": path}, {})["mesh"].mesh
        assert {et.name: c.GetNumberOfElements() for et, c in mesh.elements.items()} == expected
        return
    with caplog.at_level(logging.CRITICAL), pytest.raises(readers.MeshLoadError) as caught:
        readers._load_meshio({"path": path}, {})
    expected = expected.replace("FILE", re.escape(str(path)))
    assert re.fullmatch(f"meshio could not load '{re.escape(str(path))}': {expected}", str(caught.value))


def test_load_meshio_builds_a_grid_the_size_of_the_data_it_holds(tmp_path):
    """A structured grid holding a value per point is read whole, whatever its cells take beside the file."""
    path = tmp_path / "grid.vtk"
    head = STRUCTURED_POINTS.replace("ASCII", "BINARY").format(100)
    path.write_bytes(f"{head}POINT_DATA {100**3}\nSCALARS s unsigned_char 1\nLOOKUP_TABLE default\n".encode()
                     + bytes(100**3) + b"\n")
    mesh = readers._load_meshio({"path": path}, {})["mesh"].mesh
    assert (mesh.GetNumberOfNodes(), mesh.GetNumberOfElements()) == (100**3, 99**3)


def point_document(columns, tags=(), **fields):
    mesh = Mesh()
    mesh.SetNodes(np.arange(3.0 * columns).reshape(3, columns), generateOriginalIDs=True)
    for name, values in fields.items():
        mesh.nodeFields[name] = values
    for name in tags:
        mesh.nodesTags.CreateTag(name).SetIds([0])
    return MeshDocument(mesh=mesh)


@pytest.mark.parametrize("name, document, text", [
    ("m.vtk", point_document(4), "meshio files hold 1 to 3 coordinates per node; this mesh's nodes have shape (3, 4)"),
    ("m.vtu", point_document(3, **{"q&r": np.zeros(3)}), "meshio's .vtu files cannot hold '&' in the node field name 'q&r'"),
    ("m.vtu", point_document(3, **{"a\tb": np.zeros(3)}),
     "meshio's .vtu files cannot hold tabs in the node field name 'a\\tb'"),
    ("m.vtk", point_document(3, tags=["a\tb"]), "meshio's .vtk files cannot hold white space in the node tag name 'a\\tb'"),
    ("m.vtk", point_document(3, c=np.zeros((3, 1))),
     "meshio's .vtk files do not keep fields of one or two columns (meshio flattens the first and pads the second to "
     "three): the node field 'c' of shape (3, 1) (write a .vtu file instead)"),
    ("m.vtk", point_document(3, **{"": np.zeros(3)}), "meshio's .vtk files cannot hold an empty node field name"),
])
def test_write_meshio_refuses_what_would_not_read_back(tmp_path, caplog, name, document, text):
    with caplog.at_level(logging.CRITICAL), pytest.raises(writers.MeshWriteError) as caught:
        writers._write_meshio({"filename": str(tmp_path / name), "mesh": document}, {})
    assert text in str(caught.value)
    assert not (tmp_path / name).exists()


@pytest.mark.parametrize("name", ["cloud.vtu", "cloud.vtk"])
@pytest.mark.parametrize("columns", [1, 2, 3])
def test_write_meshio_point_clouds_read_back_through_vtk(tmp_path, name, columns):
    """meshio's own reader fails on these files (a known limit); VTK reads them as written."""
    document = point_document(columns, t=np.array([1.5, 2.5, 3.5]), flag=np.array([True, False, True]))
    writers._write_meshio({"filename": str(tmp_path / name), "mesh": document}, {})
    grid = read_with_vtk(tmp_path / name)
    points = vtk_to_numpy(grid.GetPoints().GetData())
    assert points[:, :columns].tolist() == document.mesh.nodes.tolist()
    assert not points[:, columns:].any()
    data = grid.GetPointData()
    assert vtk_to_numpy(data.GetArray("t")).tolist() == [1.5, 2.5, 3.5]
    assert vtk_to_numpy(data.GetArray("flag")).tolist() == [1, 0, 1]
    assert vtk_to_numpy(data.GetArray("corvane_node_id")).tolist() == [0, 1, 2]


def test_dravix_point_clouds_read_back_as_written(tmp_path):
    """A mesh without elements has no cell block to hold an element field: its element fields (the
    document's element ids among them) come back as the document makes them, not as untyped arrays."""
    document = point_document(3, t=np.array([1.5, 2.5, 3.5]))
    writers._write_dravix({"filename": str(tmp_path / "cloud.dvx"), "mesh": document}, {})
    back = readers._load_dravix({"path": tmp_path / "cloud.dvx"}, {})["mesh"].mesh
    assert back.nodes.tolist() == document.mesh.nodes.tolist()
    for kind in ("nodeFields", "elemFields"):
        kept = {name: (np.asarray(v).dtype, np.asarray(v).shape, np.asarray(v).tolist())
                for name, v in getattr(back, kind).items()}
        assert kept == {name: (np.asarray(v).dtype, np.asarray(v).shape, np.asarray(v).tolist())
                        for name, v in getattr(document.mesh, kind).items()}, kind
