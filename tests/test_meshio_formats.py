""""write-meshio" in every format meshio writes: it replaces a good file only with a file that meshio reads
back as written (VTK judging the files it reads), refuses the rest with the reason and leaves the file and
its folder as they were; field and tag changes are logged; "load-meshio" refuses the rows a format gives
out of order."""
import gzip
import logging
import multiprocessing
import os
import re
import signal
import sys
import threading
import time
import warnings
from xml.etree.ElementTree import ParseError

import h5py
import meshio
import numpy as np
import pytest
import vtk

from corvane.adapters import readers, writers
from corvane.domain.lomberd import MeshDocument
from Vespane.Bridges.MeshIOBridge import MeshIOFileRefused, MeshIOToMesh
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Mesh import Mesh
from folder_rules import Child
from gmsh_meshes import GMSH, run_gmsh
from mesh_builders import mesh_of
from vtk_judge import as_vtk_reads_it, cells_as_vtk_reads_them, read_with_vtk, vtk_written_vtu

ET = ED.ElementType
LOGGER_NAME = "corvane.adapters.writers"
VERSION = meshio.__version__


def reference_document(types, columns=3, spoil=None):
    """One element of each type, in this order: its nodes VTK's reference cell of the type (each element
    moved along x by 2), a float node field and a float element field. Without types, three nodes.
    `spoil(mesh)` changes the mesh, or returns another, before the document is made of it."""
    nodes, rows, first = [np.arange(9.0).reshape(3, 3)] if not types else [], {}, 0
    for et in types:
        cell = vtk.vtkGenericCell()
        cell.SetCellType(ED.vtkNumber[et])
        count = ED.numberOfNodes[et]
        corners = np.array(cell.GetParametricCoords()[:3 * count]).reshape(count, 3) + [2.0 * len(nodes), 0, 0]
        nodes.append(corners)
        rows.setdefault(et, []).append(list(range(first, first + count)))
        first += count
    mesh = Mesh()
    mesh.SetNodes(np.vstack(nodes)[:, :columns], generateOriginalIDs=True)
    for et, conn in rows.items():
        mesh.elements.GetElementsOfType(et).AddNewElements(np.array(conn))
    mesh.nodeFields["t"] = np.arange(mesh.GetNumberOfNodes()) * 0.5
    if types:
        mesh.elemFields["e"] = np.arange(len(types)) + 0.25
    return MeshDocument(mesh=mesh if spoil is None else spoil(mesh) or mesh)


def with_tags(document):
    """A node tag, an element tag on every element type and one on the first type only."""
    document.mesh.nodesTags.CreateTag("inlet").SetIds([0, 2])
    for position, container in enumerate(document.mesh.elements.values()):
        container.tags.CreateTag("all").SetIds([0])
        if position == 0:
            container.tags.CreateTag("first").SetIds([0])
    return document


def table_document(name):
    document = reference_document(MESHES[name])
    return with_tags(document) if name.endswith("tagged") else document


MESHES = {
    "points": [],
    "triangle": [ET.Triangle_3],
    "triangle, tagged": [ET.Triangle_3],
    "tetra": [ET.Tetrahedron_4],
    "wedge": [ET.Wedge_6],
    "hexahedron27": [ET.Hexahedron_27],
    "tetra10+triangle6": [ET.Tetrahedron_10, ET.Triangle_6],  # as gmsh makes a solid and its skin
    "tetra+pyramid+wedge": [ET.Tetrahedron_4, ET.Pyramid_5, ET.Wedge_6],
    "tetra+hexahedron, tagged": [ET.Tetrahedron_4, ET.Hexahedron_8],
}

# Which of the meshes each extension's meshio format keeps (meshio 5.3.5); every other write is refused.
_TRIANGLES = {"triangle", "triangle, tagged"}
_LINEAR = _TRIANGLES | {"tetra", "wedge", "tetra+pyramid+wedge", "tetra+hexahedron, tagged"}
_VOLUMES_AND_SURFACES = _LINEAR | {"tetra10+triangle6", "points"}
KEPT = {
    **dict.fromkeys((".vtu", ".vtk"), set(MESHES)),
    **dict.fromkeys((".xdmf", ".xmf"), set(MESHES) - {"tetra10+triangle6"}),
    **dict.fromkeys((".bdf", ".fem", ".nas", ".vol", ".vol.gz", ".med"), _VOLUMES_AND_SURFACES),
    **dict.fromkeys((".e", ".exo", ".ex2"), _VOLUMES_AND_SURFACES),
    **dict.fromkeys((".post", ".dato"), _LINEAR | {"hexahedron27", "points"}),
    **dict.fromkeys((".mesh", ".meshb", ".msh"), _LINEAR | {"points"}),
    # no pyramids in Abaqus and Kratos files; FLAC3D files of two cell types with element tags do not load
    ".inp": _TRIANGLES | {"tetra", "wedge", "tetra10+triangle6", "tetra+hexahedron, tagged", "points"},
    ".mdpa": _TRIANGLES | {"tetra", "wedge", "hexahedron27", "tetra10+triangle6", "tetra+hexahedron, tagged",
                           "points"},
    ".f3grid": {"tetra", "points"},
    # no more than one cell type beside an element field (AVS-UCD: other than its first integer one)
    ".hmf": _TRIANGLES | {"tetra", "wedge", "hexahedron27", "points"},
    ".avs": _TRIANGLES | {"tetra", "wedge", "points"},
    ".su2": {"tetra", "wedge", "tetra+pyramid+wedge", "tetra+hexahedron, tagged"},
    **dict.fromkeys((".dat", ".tec"), _TRIANGLES | {"tetra"}),
    ".cgns": {"tetra"},
    **dict.fromkeys((".stl", ".wkt", ".svg"), _TRIANGLES),
    **dict.fromkeys((".off", ".ply", ".obj"), _TRIANGLES | {"points"}),
    ".h5m": {"points"},  # its writer fails on element fields, and every document has its element ids
    # float element fields (.ele, .node), numpy 2's value texts (.xml, .ugrid), plain text under a name of
    # gzip's (.post.gz, .dato.gz)
    **dict.fromkeys((".ele", ".node", ".xml", ".ugrid", ".post.gz", ".dato.gz"), set()),
}
# The files a format's writer names after the one it is given.
COMPANIONS = {".xdmf": [".h5"], ".xmf": [".h5"], ".ele": [".node"], ".node": [".ele"]}
# Formats VTK reads as meshio writes them (VTK reads AVS-UCD's tetrahedra, wedges and hexahedra in
# another order than meshio writes, neither reads meshio's CGNS files nor its PLY files' 64-bit
# integers, and its Tecplot reader has no line zones).
VTK_JUDGES = {".vtu", ".vtk", ".xdmf", ".xmf", ".e", ".exo", ".ex2", ".stl", ".obj", ".off", ".tec", ".dat"}
NO_READER = {".svg"}
# meshio's readers of its VTK files fail on a file of nodes only: such files are written without the read-back.
NODES_ONLY_UNREADABLE = {".vtu", ".vtk"}


def test_the_table_covers_every_extension_meshio_writes():
    writable = {ext for ext, formats in meshio.extension_to_filetypes.items() if formats[0] in meshio._helpers._writer_map}
    assert set(KEPT) == writable


def folder_contents(folder):
    return {path.name: path.read_bytes() for path in folder.iterdir()}


def good_files(destination, extension):
    """A good file at `destination`: where the format keeps data in files beside it, a pair of meshio's own
    (one tetrahedron), else a few bytes."""
    if extension not in COMPANIONS:
        destination.write_bytes(b"a good file\n")
        return
    meshio.write(destination, meshio.Mesh(np.eye(4, 3, -1), [("tetra", np.array([[0, 1, 2, 3]]))]))


def assert_kept(back, mesh, rtol=0.0):
    """`back` holds the rows of `mesh`, and its nodes (to `rtol`)."""
    rows = {et.name: c.connectivity.tolist() for et, c in back.elements.items() if c.GetNumberOfElements()}
    assert rows == {et.name: c.connectivity.tolist() for et, c in mesh.elements.items() if c.GetNumberOfElements()}
    np.testing.assert_allclose(back.nodes, mesh.nodes, rtol=rtol, atol=0)


def assert_vtk_reads(path, document):
    """VTK reads the cells of the document from the file (its Exodus reader gives 32-bit coordinates)."""
    def cells(grid):
        return [(vtk_type, np.float32(points).tolist()) for vtk_type, points in cells_as_vtk_reads_them(grid)]
    assert cells(read_with_vtk(path)) == cells(document.to_vtk_unstructured_grid())


def tags_of(mesh):
    """Each node and element tag of a mesh, by (kind, name): its ids (an element tag's per element type)."""
    tags = {("node", tag.name): tag.GetIds().tolist() for tag in mesh.nodesTags}
    for et, container in mesh.elements.items():
        for tag in container.tags:
            tags.setdefault(("element", tag.name), {})[et.name] = tag.GetIds().tolist()
    return tags


def warnings_logged(caplog):
    return [r.args for r in caplog.records if r.name == LOGGER_NAME and r.levelno == logging.WARNING]


def tags_warned(caplog):
    """(kind, name) of each tag the logged warnings name."""
    return {match for _, change in warnings_logged(caplog)
            for match in re.findall(r"the (node|element) tag '(.*?)'", change)}


# meshio's STL reader tries a text file as binary first, where numpy warns of the overflowing count.
@pytest.mark.filterwarnings("ignore:overflow encountered in scalar multiply:RuntimeWarning")
@pytest.mark.parametrize("extension", sorted(KEPT))
@pytest.mark.parametrize("name", MESHES)
def test_write_meshio_replaces_a_file_only_with_what_reads_back_as_written(tmp_path, caplog, name, extension):
    """A tag is written whether or not it comes back; the warnings name exactly the tags "load-meshio" gives
    back otherwise than written, or does not give back, and those it adds."""
    document = table_document(name)
    destination = tmp_path / f"x{extension}"
    good_files(destination, extension)
    before = folder_contents(tmp_path)
    if name not in KEPT[extension]:
        with caplog.at_level(logging.CRITICAL), pytest.raises(writers.MeshWriteError):
            writers._write_meshio({"filename": str(destination), "mesh": document}, {})
        assert folder_contents(tmp_path) == before
        return
    with caplog.at_level(logging.WARNING, logger=LOGGER_NAME):
        writers._write_meshio({"filename": str(destination), "mesh": document}, {})
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(before)
    assert destination.read_bytes() != before[destination.name]
    # VTK's XDMF reader crashes on a file of nodes only, and the judge compares cells
    if extension in VTK_JUDGES and name != "points":
        assert_vtk_reads(destination, document)
    if extension in NO_READER or (name == "points" and extension in NODES_ONLY_UNREADABLE):
        assert tags_warned(caplog) == set()
        return
    back = readers._load_meshio({"path": destination}, {})["mesh"].mesh
    assert_kept(back, document.mesh)
    written, read = tags_of(document.mesh), tags_of(back)
    assert tags_warned(caplog) == {key for key in {**written, **read} if written.get(key) != read.get(key)}


def refused(path, document):
    with pytest.raises(writers.MeshWriteError) as caught:
        writers._write_meshio({"filename": str(path), "mesh": document}, {})
    return caught.value


def refusal(path, document):
    return str(refused(path, document)).removeprefix(f"meshio could not write '{path}': ")


def root_cause(error):
    while error.__cause__ is not None:
        error = error.__cause__
    return type(error)


@pytest.mark.parametrize("name, types, text, cause", [
    ("t.stl", [ET.Triangle_3, ET.Tetrahedron_4], "meshio's .stl files keep only Triangle_3 elements: the mesh's "
                                                  "1 Tetrahedron_4 element would be lost; the mesh's 7 nodes would "
                                                  "come back as 3", ValueError),
    ("t.mesh", [ET.Triangle_6], "meshio's .mesh files (medit) keep only Bar_2, Triangle_3, Quadrangle_4, "
                                "Tetrahedron_4, Pyramid_5, Wedge_6 and Hexahedron_8 elements: the mesh's 1 Triangle_6 "
                                "element would be lost", ValueError),
    ("t.f3grid", [ET.Wedge_6], "meshio's .f3grid files (flac3d) do not keep this mesh: the mesh's Wedge_6 elements "
                               "would come back with their nodes in another order", ValueError),
    ("t.tec", [ET.Pyramid_5], "meshio's .tec files (tecplot) do not keep this mesh: the mesh's 1 Pyramid_5 element "
                              "would be lost; 1 Hexahedron_8 element the mesh does not have would be added",
     ValueError),
    ("t.xml", [ET.Triangle_3], "meshio's .xml files (dolfin-xml) cannot hold element fields ('e' and "
                               f"'corvane_element_id'): meshio {VERSION} writes their values as numpy 2's value texts "
                               "(np.float64(0.5)), which its reader cannot read", ValueError),
    ("t.ele", [ET.Hexahedron_8], "meshio's .ele files (tetgen) keep only Tetrahedron_4 elements: the mesh's 1 "
                                 "Hexahedron_8 element would be lost", ValueError),
    ("t.post", [ET.Tetrahedron_10], "meshio's .post files (permas) do not keep Tetrahedron_10 elements as they are "
                                    "(.vtu and .vtk files do)", ValueError),
    ("t.e", [ET.Hexahedron_20], "meshio's .e files (exodus) do not keep Hexahedron_20 elements as they are (.vtu and "
                                ".vtk files do)", ValueError),
    ("t.xyz", [ET.Triangle_3], "Could not deduce file format from path 't.xyz'.", meshio.ReadError),
    # what meshio's writer fails on, its error the cause
    ("t.inp", [ET.Pyramid_5], f"meshio's .inp files (abaqus) cannot hold Pyramid_5 elements: meshio {VERSION}'s "
                              "writer has no abaqus cell type for them", KeyError),
    ("t.mdpa", [ET.Tetrahedron_4, ET.Pyramid_5], f"meshio's .mdpa files cannot hold Pyramid_5 elements: meshio "
                                                 f"{VERSION}'s writer has no mdpa cell type for them", KeyError),
    ("t.avs", [ET.Triangle_6], f"meshio's .avs files (avsucd) cannot hold Triangle_6 elements: meshio {VERSION}'s "
                               "writer has no avsucd cell type for them", KeyError),
    ("t.f3grid", [ET.Tetrahedron_4, ET.Triangle_3, ET.Bar_2], "meshio's .f3grid files (flac3d) cannot hold Bar_2 and "
                                                              f"Triangle_3 elements: meshio {VERSION}'s writer takes "
                                                              "solid elements only", AssertionError),
    ("t.h5m", [ET.Triangle_3], "meshio's .h5m files cannot hold element fields ('e' and 'corvane_element_id'): "
                               f"meshio {VERSION}'s writer fails on them", AttributeError),
    ("t.h5m", [ET.Quadrangle_4], f"meshio's .h5m files cannot hold Quadrangle_4 elements: meshio {VERSION}'s writer "
                                 "takes Bar_2, Triangle_3 and Tetrahedron_4 elements only; nor element fields ('e' "
                                 f"and 'corvane_element_id'): meshio {VERSION}'s writer fails on them",
     UnboundLocalError),
    ("t.su2", [ET.Tetrahedron_4, ET.Triangle_3], "meshio's .su2 files cannot hold Triangle_3 elements on nodes of 3 "
                                                 f"coordinates: meshio {VERSION}'s writer fails on them", TypeError),
    ("t.ugrid", [ET.Triangle_3, ET.Quadrangle_4], "meshio's .ugrid files cannot hold Triangle_3 and Quadrangle_4 "
                                                  f"elements: meshio {VERSION}'s writer fails on them", AttributeError),
    ("t.tec", [ET.Triangle_6], f"meshio's .tec files (tecplot) cannot hold Triangle_6 elements: meshio {VERSION}'s "
                               "writer takes Bar_2, Triangle_3, Quadrangle_4, Tetrahedron_4, Pyramid_5, Wedge_6 and "
                               "Hexahedron_8 elements only", meshio.WriteError),
    # what meshio cannot read back, its reader's error the cause
    ("t.su2", [ET.Bar_2], "meshio's .su2 files cannot hold a mesh on nodes of 3 coordinates without Tetrahedron_4, "
                          f"Pyramid_5, Wedge_6 or Hexahedron_8 elements: meshio {VERSION} cannot read such a file "
                          "back", StopIteration),
    ("t.xdmf", [ET.Tetrahedron_10, ET.Triangle_6], "meshio's .xdmf files cannot hold Triangle_6 and Tetrahedron_10 "
                                                   f"elements beside other element types: meshio {VERSION} cannot "
                                                   "read such a file back", KeyError),
    ("t\udcff.xdmf", [ET.Tetrahedron_4], "meshio's .xdmf files cannot hold a file name that is not UTF-8 "
                                         f"('t\\udcff.xdmf'): meshio {VERSION} writes it into the file, which then "
                                         "cannot be read back", ParseError),
    ("t.avs", [ET.Tetrahedron_4, ET.Hexahedron_8], "meshio's .avs files (avsucd) cannot hold element fields ('e') "
                                                   f"beside more than one element type: meshio {VERSION} cannot "
                                                   "read such a file back", TypeError),
])
def test_refusals_say_what_the_format_would_not_keep(tmp_path, caplog, name, types, text, cause):
    with caplog.at_level(logging.CRITICAL):
        error = refused(tmp_path / name, reference_document(types))
    assert str(error) == f"meshio could not write '{tmp_path / name}': {text}"
    assert root_cause(error) is cause
    assert list(tmp_path.iterdir()) == []


def _surface(nodes, triangles):
    mesh = Mesh()
    mesh.SetNodes(np.array(nodes, dtype=float))
    mesh.elements.GetElementsOfType(ET.Triangle_3).AddNewElements(np.array(triangles))
    return MeshDocument(mesh=mesh)


# A square of two triangles whose first node is not the one STL's order of coordinates or WKT's order of
# first use puts first.
SQUARE = [[1, 0, 0], [0, 0, 0], [0, 1, 0], [1, 1, 0]]


@pytest.mark.filterwarnings("ignore:overflow encountered in scalar multiply:RuntimeWarning")
@pytest.mark.parametrize("extension", [".stl", ".wkt"])
@pytest.mark.parametrize("nodes, triangles, refused", [
    (SQUARE, [[0, 2, 1], [0, 3, 2]], None),
    (SQUARE + [[5, 5, 5]], [[0, 2, 1], [0, 3, 2]], "the mesh's 5 nodes would come back as 4"),  # in no triangle
    (SQUARE + [[1, 0, 0]], [[4, 2, 1], [0, 3, 2]], "the mesh's 5 nodes would come back as 4"),  # two at one place
])
def test_formats_naming_nodes_by_coordinates_keep_a_mesh_renumbered(tmp_path, caplog, extension, nodes, triangles,
                                                                     refused):
    document = _surface(nodes, triangles)
    destination = tmp_path / f"s{extension}"
    if refused:
        with caplog.at_level(logging.CRITICAL):
            assert refused in refusal(destination, document)
        assert list(tmp_path.iterdir()) == []
        return
    writers._write_meshio({"filename": str(destination), "mesh": document}, {})
    back = readers._load_meshio({"path": destination}, {})["mesh"].mesh
    corners = back.nodes[back.elements[ET.Triangle_3].connectivity]
    assert corners.tolist() == document.mesh.nodes[np.array(triangles)].tolist()
    assert back.nodes.tolist() != document.mesh.nodes.tolist()


def test_a_quarter_turn_is_refused_for_nastran_before_anything_is_written(tmp_path, caplog):
    """meshio's Nastran writer asserts that each coordinate, printed with 12 significant digits, fits
    its 16-character field; cos(pi/2) does not."""
    document = reference_document([ET.Tetrahedron_4])
    turn = np.array([[np.cos(np.pi / 2), -np.sin(np.pi / 2), 0], [np.sin(np.pi / 2), np.cos(np.pi / 2), 0], [0, 0, 1]])
    document.mesh.SetNodes(document.mesh.nodes @ turn.T)
    (tmp_path / "t.bdf").write_text("a good file\n")
    with caplog.at_level(logging.CRITICAL):
        text = refusal(tmp_path / "t.bdf", document)
    assert text == ("meshio's .bdf files (nastran) cannot hold a coordinate that does not fit Nastran's 16-character "
                    "field with meshio's 12 significant digits: coordinate 0 of node 1, 6.123233995736766e-17, would "
                    "take 17 characters (6.12323399574E-17)")
    assert folder_contents(tmp_path) == {"t.bdf": b"a good file\n"}


def test_nastran_files_keep_twelve_significant_digits(tmp_path):
    document = reference_document([ET.Tetrahedron_4])
    document.mesh.SetNodes(document.mesh.nodes + 1 / 3)
    writers._write_meshio({"filename": str(tmp_path / "t.bdf"), "mesh": document}, {})
    back = readers._load_meshio({"path": tmp_path / "t.bdf"}, {})["mesh"].mesh
    np.testing.assert_allclose(back.nodes, document.mesh.nodes, rtol=5e-12, atol=0)
    assert not np.array_equal(back.nodes, document.mesh.nodes)


@pytest.mark.parametrize("name, columns", [("t.vtu", 3), ("t.avs", 3), ("t.bdf", 3), ("t.inp", 2), ("t.xdmf", 2),
                                           ("t.e", 2)])
def test_nodes_of_two_coordinates_come_back_with_two_or_with_a_third_of_zero(tmp_path, name, columns):
    """AVS-UCD's writer widens the nodes by putting a new array in the mesh's place: the file is compared
    with the nodes handed to meshio, not with what its writer left."""
    document = reference_document([ET.Triangle_3], columns=2)
    writers._write_meshio({"filename": str(tmp_path / name), "mesh": document}, {})
    back = readers._load_meshio({"path": tmp_path / name}, {})["mesh"].mesh
    assert back.nodes.tolist() == [[x, y, 0.0][:columns] for x, y in document.mesh.nodes.tolist()]


@pytest.mark.parametrize("name, types, changes", [
    ("t.e", [ET.Tetrahedron_4], ["meshio's .e files (exodus) do not keep the element field 'e'",
                                 "meshio's .e files (exodus) do not keep the element field 'corvane_element_id'"]),
    ("t.tec", [ET.Tetrahedron_4], ["meshio's .tec files (tecplot) give the node field 'corvane_node_id' back as "
                                   "float64 (written int64)",
                                   "meshio's .tec files (tecplot) give the element field 'corvane_element_id' back "
                                   "as float64 (written int64)"]),
])
def test_fields_that_do_not_come_back_as_written_are_logged(tmp_path, caplog, name, types, changes):
    path = tmp_path / name
    with caplog.at_level(logging.WARNING, logger=LOGGER_NAME):
        writers._write_meshio({"filename": str(path), "mesh": reference_document(types)}, {})
    assert warnings_logged(caplog) == [(path, change) for change in changes]


def test_tetgen_gives_node_fields_back_as_attributes(tmp_path, caplog):
    document = reference_document([ET.Tetrahedron_4])
    del document.mesh.elemFields["e"]  # TetGen's reader cannot read a float element field back
    with caplog.at_level(logging.WARNING, logger=LOGGER_NAME):
        writers._write_meshio({"filename": str(tmp_path / "t.ele"), "mesh": document}, {})
    assert sorted(path.name for path in tmp_path.iterdir()) == ["t.ele", "t.node"]
    assert [change for _, change in warnings_logged(caplog)] == [
        f"meshio's .ele files (tetgen) {change}" for change in (
            "do not keep the node field 't'", "do not keep the node field 'corvane_node_id'",
            "add the node field 'tetgen:attr1'", "add the node field 'tetgen:ref'",
            "do not keep the element field 'corvane_element_id'", "add the element field 'tetgen:ref'")]


TET_AND_HEX = [ET.Tetrahedron_4, ET.Hexahedron_8]


@pytest.mark.parametrize("name, types, files, changes", [
    # meshio writes a set of two cell types as two sets of one name, of which its reader keeps the last
    ("t.inp", TET_AND_HEX, "meshio's .inp files (abaqus)",
     ["give the element tag 'all' back without its Tetrahedron_4 elements"]),
    ("t.e", TET_AND_HEX, "meshio's .e files (exodus)",
     ["do not keep the element tag 'all'", "do not keep the element tag 'first'"]),
    # VTK's formats turn sets into fields (the field warnings name those)
    ("t.vtu", TET_AND_HEX, "meshio's .vtu files",
     ["do not keep the node tag 'inlet'", "do not keep the element tag 'all'", "do not keep the element tag 'first'"]),
    ("t.f3grid", [ET.Tetrahedron_4], "meshio's .f3grid files (flac3d)",
     ["do not keep the node tag 'inlet'", "do not keep the element tag 'all'", "do not keep the element tag 'first'",
      "add the element tag 'zone:all:1'", "add the element tag 'zone:first:1'"]),
])
def test_tags_that_do_not_come_back_as_written_are_logged(tmp_path, caplog, name, types, files, changes):
    with caplog.at_level(logging.WARNING, logger=LOGGER_NAME):
        writers._write_meshio({"filename": str(tmp_path / name), "mesh": with_tags(reference_document(types))}, {})
    assert [change for _, change in warnings_logged(caplog) if " tag " in change] == [f"{files} {change}"
                                                                                       for change in changes]


def test_a_file_load_meshio_would_refuse_is_refused(tmp_path, caplog):
    """meshio's FLAC3D reader numbers the sets of a second cell type on from the first."""
    (tmp_path / "t.f3grid").write_text("a good file\n")
    with caplog.at_level(logging.CRITICAL):
        error = refused(tmp_path / "t.f3grid", with_tags(reference_document(TET_AND_HEX)))
    assert str(error).endswith(f"meshio's .f3grid files (flac3d) do not keep this mesh: what meshio {VERSION} reads "
                               "back of it does not load (meshio cell set 'zone:all:1' names entry 1, there are 1 "
                               "cells in its block)")
    assert root_cause(error) is ValueError and isinstance(error.__cause__.__cause__, ValueError)
    assert folder_contents(tmp_path) == {"t.f3grid": b"a good file\n"}


@pytest.mark.parametrize("name, types", [("t.obj", [ET.Triangle_3]), ("t.cgns", [ET.Tetrahedron_4]),
                                         ("t.ele", [ET.Tetrahedron_4]), ("t.f3grid", [ET.Tetrahedron_4])])
def test_formats_of_three_coordinates_refuse_nodes_of_two(tmp_path, caplog, name, types):
    with caplog.at_level(logging.CRITICAL):
        text = refusal(tmp_path / name, reference_document(types, columns=2))
    assert text.endswith(f" cannot hold nodes of 2 coordinates: meshio {VERSION}'s writer takes nodes of 3 only")
    assert list(tmp_path.iterdir()) == []


# ---- what of the mesh a refusal names ---------------------------------------------------------------

def with_node_field(name, values=lambda count: np.zeros(count)):
    def spoil(mesh):
        mesh.nodeFields[name] = values(mesh.GetNumberOfNodes())
    return spoil


def with_element_field(name, values=lambda count: np.zeros(count)):
    def spoil(mesh):
        mesh.elemFields[name] = values(mesh.GetNumberOfElements())
    return spoil


def with_node_tag(name):
    def spoil(mesh):
        mesh.nodesTags.CreateTag(name).SetIds([0])
    return spoil


def with_line(mesh):
    mesh.elements.GetElementsOfType(ET.Bar_2).AddNewElements(np.array([[0, 1]]))
    mesh.elemFields["e"] = np.arange(mesh.GetNumberOfElements()) + 0.25


def moved(value):
    """Node 1 moved to x = `value`."""
    def spoil(mesh):
        nodes = mesh.nodes.copy()
        nodes[1, 0] = value
        mesh.SetNodes(nodes)
    return spoil


def without_nodes(_mesh):
    return Mesh()


def flat(mesh):
    mesh.SetNodes(mesh.nodes[:, :2].copy())


def one_node(_mesh):
    mesh = Mesh()
    mesh.SetNodes(np.zeros((1, 3)))
    return mesh


def integers(*columns):
    return lambda count: np.ones((count, *columns), dtype=int)


def int16s(count):
    return np.arange(count, dtype=np.int16)


def floats(*columns, dtype=float):
    return lambda count: np.zeros((count, *columns), dtype=dtype)


def with_element_tag_without_elements(mesh):
    for container in mesh.elements.values():
        container.tags.CreateTag("z").SetIds([])


def columns_beside_a_column(mesh):
    """A node field of two columns, which Tecplot files hold as 'v_0' and 'v_1', beside an element field 'v_1'."""
    mesh.nodeFields["v"] = np.zeros((mesh.GetNumberOfNodes(), 2))
    mesh.elemFields["v_1"] = np.zeros(mesh.GetNumberOfElements())


def one_name_twice(mesh):
    """A node field and an element field of one name."""
    mesh.nodeFields["f"] = np.zeros(mesh.GetNumberOfNodes())
    mesh.elemFields["f"] = np.zeros(mesh.GetNumberOfElements())


# A name DOLFIN's file of an element field, named after it, cannot take.
LONG_NAME = "n" * 300


def kept_document(extension, spoil=None):
    """A document of the mesh of MESHES the extension's format keeps (triangles first), spoilt; for the
    formats that keep none the one they hold best (TetGen's without its float element field)."""
    name = next((name for name in ("triangle", "tetra", "points") if name in KEPT[extension]),
                "tetra" if extension in (".ele", ".node", ".ugrid") else "triangle")
    def spoilt(mesh):
        if extension in (".ele", ".node"):
            del mesh.elemFields["e"]
        return spoil(mesh) if spoil else None
    return reference_document(MESHES[name], spoil=spoilt)


# What each faulty mesh spoils, and the texts naming it (one of which a refusal shows).
FAULTS = {
    "no nodes": (without_nodes, ["a mesh without", "without Tetrahedron_4"]),
    "one node": (one_node, ["a mesh of one node", "1 node", "a mesh without", "without Tetrahedron_4"]),
    "nodes of two coordinates": (flat, ["nodes of 2 coordinates", "on nodes of 2 coordinates"]),
    "'/' in a node field name": (with_node_field("a/b"), ["'a/b'"]),
    "'/' in an element field name": (with_element_field("a/b"), ["'a/b'"]),
    "a space in a node field name": (with_node_field("my name"), ["'my name'"]),
    "a node field name not ASCII": (with_node_field("θ"), ["'θ'"]),
    "a node tag name not ASCII": (with_node_tag("θ"), ["'θ'"]),
    "an integer node field of one column": (with_node_field("m", integers(1)), ["'m'"]),
    "an integer element field of one column": (with_element_field("m", integers(1)), ["'m'"]),
    "an integer element field of two columns": (with_element_field("m", integers(2)), ["'m'"]),
    "a huge coordinate": (moved(1e300), ["node 1"]),
    "a small coordinate": (moved(1e-5), ["node 1"]),
    "a denormal coordinate": (moved(5e-324), ["node 1"]),
    # (AVS-UCD and HMF files hold element fields beside one element type only)
    "lines beside faces or solids": (with_line, ["Bar_2", "element fields"]),
    # (past Netgen's bound, not so far that a file growing with it would not end: the case of a test of its own)
    "a field of values the file would grow with": (with_element_field("material", lambda count: np.full(count, 2**17)),
                                                   ["'material'"]),
    "a node tag named like a node field": (with_node_tag("t"), ["'t'"]),
    "a ':' in the file name": (None, ["'a:b"]),
    "a node field and an element field of one name": (one_name_twice, ["'f'"]),
    "an int16 node field": (with_node_field("f", int16s), ["'f'"]),
    "an element field of a 300-character name": (with_element_field(LONG_NAME), [f"'{LONG_NAME}'"]),
    "a node field name that is not text": (with_node_field(5), ["name 5"]),
    "an element field name that is not text": (with_element_field(5), ["name 5", " 5 and "]),
    "a node field of long doubles": (with_node_field("q", floats(dtype=np.longdouble)), ["'q'"]),
    "a node field of eight columns": (with_node_field("c", floats(8)), ["'c'"]),
    "a node field of no columns": (with_node_field("c", floats(0)), ["'c'"]),
    "an element field of no columns": (with_element_field("c", floats(0)), ["'c'"]),
    "an element tag without elements": (with_element_tag_without_elements, ["'z'"]),
}
# The refusals of the kept documents of the formats that keep none.
STANDING_REFUSALS = {}


def write_refused(path, document):
    """The refusal of writing `document` to `path`, or None where it is written."""
    try:
        writers._write_meshio({"filename": str(path), "mesh": document}, {})
    except writers.MeshWriteError as error:
        return error
    return None


def library_errors_shown(error):
    """The texts of the errors below the bridge's own that the refusal shows as they are (but for texts
    of a few characters, an exit status, which say nothing alone)."""
    shown, cause = [], error.__cause__.__cause__
    while cause is not None:
        if len(str(cause)) > 3 and str(cause) in str(error):
            shown.append(str(cause))
        cause = cause.__cause__
    return shown


# numpy's warnings of meshio's writers meeting extreme coordinates (STL's normals, SVG's scale) are no errors
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("extension", sorted(KEPT))
@pytest.mark.parametrize("fault", FAULTS)
def test_every_refusal_names_the_format_and_what_of_the_mesh_is_at_fault(tmp_path, caplog, fault, extension):
    """meshio's own error is at most the cause: a refusal's text never shows it."""
    spoil, parts = FAULTS[fault]
    path = tmp_path / (f"a:b{extension}" if spoil is None else f"x{extension}")
    path.write_bytes(b"a good file\n")
    with caplog.at_level(logging.CRITICAL):
        error = write_refused(path, kept_document(extension, spoil))
        if extension not in STANDING_REFUSALS:
            standing = write_refused(tmp_path / "kept" / f"x{extension}", kept_document(extension)) \
                if (tmp_path / "kept").mkdir() is None else None
            STANDING_REFUSALS[extension] = str(standing).partition("': ")[2] if standing else None
    if error is None:
        return
    text = str(error).removeprefix(f"meshio could not write '{path}': ")
    assert text.startswith(f"meshio's {extension} files")
    assert any(part in text for part in parts) or text == STANDING_REFUSALS[extension]
    assert library_errors_shown(error) == []
    assert not re.search("fails with|failed with|cannot read back the file it writes", text)
    assert path.read_bytes() == b"a good file\n"


TRIANGLE, TETRA = [ET.Triangle_3], [ET.Tetrahedron_4]


def without_float_element_field(spoil):
    def spoilt(mesh):
        del mesh.elemFields["e"]
        spoil(mesh)
    return spoilt


@pytest.mark.parametrize("name, types, spoil, text", [
    ("t.med", TRIANGLE, with_node_field("a/b"), "meshio's .med files cannot hold '/' in the node field name 'a/b'"),
    ("t.xml", TRIANGLE, with_element_field("a/b"),
     "meshio's .xml files (dolfin-xml) cannot hold '/' in the element field name 'a/b'"),
    ("t.ply", TRIANGLE, with_node_field("my name"), "meshio's .ply files cannot hold spaces in the node field name "
                                                    "'my name'"),
    ("t.exo", TRIANGLE, with_node_tag("θ"), "meshio's .exo files (exodus) cannot hold characters other than ASCII "
                                            "('θ') in the node tag name 'θ'"),
    ("t.mesh", TRIANGLE, with_node_field("m", integers(1)),
     "meshio's .mesh files (medit) cannot hold the node field 'm' of int64 values and shape (3, 1): meshio "
     f"{VERSION}'s writer writes it as Medit's references, one integer per node"),
    ("t.vol", TETRA, with_element_field("m", integers(2)),
     "meshio's .vol files (netgen) cannot hold the element field 'm' of int64 values and shape (1, 2): meshio "
     f"{VERSION}'s writer writes it as Netgen's index, one integer per element"),
    ("t.avs", TETRA, with_element_field("m", integers(1)),
     "meshio's .avs files (avsucd) cannot hold the element field 'm' of int64 values and shape (1, 1): meshio "
     f"{VERSION}'s writer writes it as AVS-UCD's material, one integer per element"),
    ("t.node", TETRA, without_float_element_field(with_node_field("m", integers(1))),
     f"meshio's .node files (tetgen) cannot hold the node field 'm' of shape (4, 1): meshio {VERSION}'s writer writes "
     "each of its rows as numpy's text of an array, which its reader cannot read"),
    ("t.ele", TETRA, None, f"meshio's .ele files (tetgen) cannot hold float element fields ('e'): meshio {VERSION} "
                           "cannot read such a file back"),
    ("t.wkt", TRIANGLE, moved(1e-5), f"meshio's .wkt files cannot hold coordinate 0 of node 1, 1e-05: meshio {VERSION} "
                                     "writes it as '1e-05', and its reader reads plain decimals only, without an "
                                     "exponent"),
    ("t.tec", TRIANGLE, with_line, f"meshio's .tec files (tecplot) cannot hold Bar_2 elements beside Triangle_3 "
                                   f"elements: meshio {VERSION}'s writer writes several element types as one zone of "
                                   "quadrangles or hexahedra, which lines cannot join"),
    ("t.msh", TRIANGLE, with_line, f"meshio's .msh files (ansys) cannot hold Bar_2 elements: meshio {VERSION}'s writer "
                                   "takes Triangle_3, Quadrangle_4, Tetrahedron_4, Pyramid_5, Wedge_6 and Hexahedron_8 "
                                   "elements only"),
    ("a:b.xdmf", TETRA, None, "meshio's .xdmf files cannot hold a file name holding ':' ('a:b.xdmf'): meshio "
                              f"{VERSION} writes the name of its .h5 file into it, followed by ':' and a path, and "
                              "then cannot read it back"),
    ("t.ugrid", TETRA, None, "meshio's .ugrid files cannot hold nodes and elements in a text file: meshio "
                             f"{VERSION} writes their numbers as numpy 2's value texts (np.float64(0.5)), which its "
                             "reader cannot read"),
    ("t.mesh", [], without_nodes, f"meshio's .mesh files (medit) cannot hold a mesh without nodes: meshio {VERSION}'s "
                                  "writer fails on it"),
    ("t.avs", [], one_node, f"meshio's .avs files (avsucd) cannot hold a mesh of one node: meshio {VERSION} cannot "
                            "read such a file back"),
    ("t.ply", TRIANGLE, flat, f"meshio's .ply files cannot hold nodes of 2 coordinates: meshio {VERSION} cannot read "
                              "such a file back"),
    ("t.svg", TETRA, None, "meshio's .svg files cannot hold nodes off the plane z = 0 (coordinate 2 of node 3, 1.0): "
                           f"meshio {VERSION}'s writer draws flat meshes only"),
    ("t.dat", [], without_nodes, f"meshio's .dat files (tecplot) cannot hold a mesh without elements: meshio "
                                 f"{VERSION}'s writer fails on it"),
    # Tecplot's variables, one list of names for the node fields, then the element fields
    ("t.dat", TRIANGLE, one_name_twice,
     f"meshio's .dat files (tecplot) cannot hold the node field 'f' beside the element field 'f': meshio {VERSION} "
     "writes both as the variable 'f', and its reader tells variables apart by their names only"),
    ("t.tec", TRIANGLE, columns_beside_a_column,
     "meshio's .tec files (tecplot) cannot hold the node field 'v' beside the element field 'v_1': meshio "
     f"{VERSION} writes both as the variable 'v_1' (a field of two dimensions as one variable per column, '<name>_0', "
     "'<name>_1', ...), and its reader tells variables apart by their names only"),
    ("t.ply", TRIANGLE, with_node_field("f", int16s),
     f"meshio's .ply files cannot hold the node field 'f' of int16 values: meshio {VERSION} writes their type as "
     "int16, a name of PLY's types its reader does not know"),
    # files named after the one written, past the file system's 255 bytes: DOLFIN's of each element field
    ("t.xml", TRIANGLE, with_element_field(LONG_NAME),
     f"meshio's .xml files (dolfin-xml) cannot hold the element field '{LONG_NAME}': meshio {VERSION} writes each "
     "element field to a file of its own named after it, 't_<field name>.xml', whose name would take 306 bytes, "
     "more than the 255 bytes the file system allows a file name"),
    ("t.xml", TRIANGLE, with_element_field("é" * 125),
     f"meshio's .xml files (dolfin-xml) cannot hold the element field '{'é' * 125}': meshio {VERSION} writes each "
     "element field to a file of its own named after it, 't_<field name>.xml', whose name would take 256 bytes, "
     "more than the 255 bytes the file system allows a file name"),
    ("t.xml", TRIANGLE, with_element_field("n" * 249),  # a file name of 255 bytes
     f"meshio's .xml files (dolfin-xml) cannot hold element fields ('e', '{'n' * 249}' and 'corvane_element_id'): "
     f"meshio {VERSION} writes their values as numpy 2's value texts (np.float64(0.5)), which its reader cannot read"),
    ("n" * 251 + ".ele", TETRA, without_float_element_field(lambda mesh: None),
     f"meshio's .ele files (tetgen) cannot be written under this name: meshio {VERSION} writes the .node file of the "
     "TetGen pair beside it, named after it, whose name would take 256 bytes, more than the 255 bytes the file "
     "system allows a file name"),
    # meshio's VTK writers write the tags as one field, named after them
    ("t.vtu", TRIANGLE, with_node_tag("t"), "meshio's .vtu files cannot hold the node tag 't' beside the node field "
                                            f"'t': meshio {VERSION} writes the node tags as one integer node field "
                                            "named 't', in place of that field"),
    # what meshio's writers and readers fail on in words of their libraries
    ("t.exo", TRIANGLE, with_node_field(5), f"meshio's .exo files (exodus) cannot hold the node field name 5, which is "
                                            f"not text: meshio {VERSION}'s writer takes text only"),
    ("t.mesh", TRIANGLE, with_element_field(5), f"meshio's .mesh files (medit) cannot hold the element field name 5, "
                                                f"which is not text: meshio {VERSION}'s writer takes text only"),
    pytest.param("t.vtu", TRIANGLE, with_node_field("q", floats(dtype=np.longdouble)),
                 f"meshio's .vtu files cannot hold the node field 'q' of float128 values: meshio {VERSION}'s writer "
                 "has no vtu value type for them",
                 marks=pytest.mark.skipif(np.dtype(np.longdouble).name != "float128",
                                          reason="long doubles are doubles here")),
    ("t.xdmf", TRIANGLE, with_node_field("c", floats(8)), "meshio's .xdmf files cannot hold the node field 'c' of 8 "
                                                          f"columns: meshio {VERSION}'s writer gives XDMF attributes of "
                                                          "1, 2, 3, 6 or 9 columns only"),
    ("t.xmf", TRIANGLE, with_element_field("c", floats(0)), "meshio's .xmf files (xdmf) cannot hold the element field "
                                                            f"'c' of 0 columns: meshio {VERSION}'s writer gives XDMF "
                                                            "attributes of 1, 2, 3, 6 or 9 columns only"),
    ("t.vtu", TRIANGLE, with_node_field("c", floats(0)), "meshio's .vtu files cannot hold the node field 'c' of no "
                                                         f"columns (shape (3, 0)): meshio {VERSION} cannot read such a "
                                                         "file back"),
    ("t.f3grid", TETRA, with_element_tag_without_elements, "meshio's .f3grid files (flac3d) cannot hold the element "
                                                           f"tag 'z', without elements: meshio {VERSION} cannot read "
                                                           "such a file back"),
    ("t.post.gz", TETRA, None, f"meshio's .post.gz files (permas) cannot be written under this name: meshio {VERSION} "
                               "writes them as plain text, not compressed with gzip as the name says (write a .post "
                               "or .dato file)"),
])
def test_refusals_name_what_of_the_mesh_is_at_fault(tmp_path, caplog, name, types, spoil, text):
    with caplog.at_level(logging.CRITICAL):
        error = refused(tmp_path / name, reference_document(types, spoil=spoil))
    assert str(error) == f"meshio could not write '{tmp_path / name}': {text}"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("extension", [".bdf", ".avs", ".vol"])
def test_a_mesh_without_nodes_is_written_and_comes_back_empty(tmp_path, extension):
    writers._write_meshio({"filename": str(tmp_path / f"x{extension}"), "mesh": MeshDocument(mesh=Mesh())}, {})
    back = readers._load_meshio({"path": tmp_path / f"x{extension}"}, {})["mesh"].mesh
    assert (back.GetNumberOfNodes(), back.GetNumberOfElements()) == (0, 0)


def netgen_write(path, index):
    """Writes one tetrahedron whose element field "material" holds `index` (a child's work: a file size
    limit of 1 MiB stops a file that would grow without end)."""
    import resource

    resource.setrlimit(resource.RLIMIT_FSIZE, (2**20, 2**20))
    writers._write_meshio({"filename": str(path), "mesh": reference_document(
        TETRA, spoil=with_element_field("material", lambda count: np.full(count, index)))}, {})
    return path.stat().st_size


@pytest.mark.parametrize("extension", [".vol", ".vol.gz"])
@pytest.mark.parametrize("index, refusal", [
    (2**40, "cannot hold the element field 'material' with values up to 1099511627776: meshio {VERSION} writes it "
            "as Netgen's index, with a line of the file for every number up to its largest value, which may reach "
            "65536 or the mesh's count of nodes and elements (5), not more"),
    (2**16, None),
])
def test_a_netgen_file_grows_with_the_mesh_not_with_its_index(tmp_path, caplog, extension, index, refusal):
    """meshio's Netgen writer writes its first integer element field as Netgen's index and gives every
    number up to the index's largest a line (a child process ends the unbounded write)."""
    path = tmp_path / f"t{extension}"
    child = Child(lambda: netgen_write(path, index))
    deadline = time.monotonic() + 120
    while child.running() and time.monotonic() < deadline:
        time.sleep(0.05)
    if child.running():
        os.kill(child.pid, signal.SIGKILL)
    kind, text = child.outcome()
    if refusal is None:
        assert kind == "returned" and int(text) < 2**20
        return
    assert (kind, text) == ("MeshWriteError", f"meshio could not write '{path}': meshio's {extension} files (netgen) "
                                              f"{refusal.format(VERSION=VERSION)}")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.uint16])
def test_a_netgen_index_at_its_types_largest_value_reads_back(tmp_path, caplog, dtype):
    """meshio's Netgen writer numbers the names of its index up to the largest value plus one, in the
    field's own type, where the largest value of the type would wrap."""
    largest = np.iinfo(dtype).max
    path = tmp_path / "t.vol"
    path.write_bytes(b"a good file\n")
    document = reference_document(TETRA, spoil=with_element_field("material", lambda count: np.full(count, largest,
                                                                                                     dtype=dtype)))
    with caplog.at_level(logging.CRITICAL):
        writers._write_meshio({"filename": str(path), "mesh": document}, {})
        back = readers._load_meshio({"path": path}, {})["mesh"].mesh
    assert back.elemFields["netgen:index"].tolist() == [largest]


def test_a_file_load_meshio_would_read_on_past_the_end_of_is_refused(tmp_path, caplog, monkeypatch):
    """The read-back reads as "load-meshio" reads: a Netgen file that declares names it does not hold, as
    meshio's writer wrote one of an index it wrapped, which meshio's reader reads on past the end for."""
    def names_declared_not_written(stream, mesh, cells_index, dimension, codimension):
        if codimension == 0:
            stream.write("\nmaterials\n100\n")

    monkeypatch.setattr(meshio.netgen._netgen, "_write_codim_domain_data", names_declared_not_written)
    path = tmp_path / "t.vol"
    path.write_bytes(b"a good file\n")
    with caplog.at_level(logging.CRITICAL):
        text = refusal(path, reference_document(TETRA))
    assert text == (f"meshio's .vol files (netgen) do not keep this mesh: meshio {VERSION} cannot read back the file "
                    f"it writes of it (the file ends before what meshio {VERSION}'s netgen reader reads next: it went "
                    f"on reading at its end (meshio/netgen/_netgen.py, line 293))")
    assert folder_contents(tmp_path) == {"t.vol": b"a good file\n"}


@pytest.mark.parametrize("extension, back", [
    *[(extension, "float32") for extension in (".vtu", ".vtk", ".xdmf", ".xmf", ".med", ".hmf", ".e", ".ply")],
    (".tec", "float64"), (".avs", "float64"),
])
def test_16_bit_floats_are_said_to_come_back_in_another_type(tmp_path, caplog, extension, back):
    """Mesh files hold floats of 32 bits and more: such a field is written as 32-bit floats."""
    document = kept_document(extension, with_node_field("half", lambda count: np.arange(count, dtype=np.float16)))
    with caplog.at_level(logging.WARNING, logger=LOGGER_NAME):
        writers._write_meshio({"filename": str(tmp_path / f"t{extension}"), "mesh": document}, {})
    assert [change for change in changes_warned(caplog) if "'half'" in change] == [
        f"give the node field 'half' back as {back} (written float16)"]


@pytest.mark.parametrize("extension, node_type, element_type", [
    (".vtu", "uint8", "uint8"), (".vtk", "int64", "int64"), (".med", "uint8", "uint8"), (".tec", "float64", "float64"),
    (".e", "uint8", None),  # Exodus files keep no element field
])
def test_truth_values_are_said_to_come_back_as_numbers(tmp_path, caplog, extension, node_type, element_type):
    def flags(mesh):
        mesh.nodeFields["even"] = np.arange(mesh.GetNumberOfNodes()) % 2 == 0
        mesh.elemFields["whole"] = np.ones(mesh.GetNumberOfElements(), dtype=bool)
    with caplog.at_level(logging.WARNING, logger=LOGGER_NAME):
        writers._write_meshio({"filename": str(tmp_path / f"t{extension}"),
                               "mesh": reference_document(TRIANGLE, spoil=flags)}, {})
    changes = [change for change in changes_warned(caplog) if "'even'" in change or "'whole'" in change]
    assert changes == [f"give the node field 'even' back as {node_type} (written bool)",
                       f"give the element field 'whole' back as {element_type} (written bool)" if element_type
                       else "do not keep the element field 'whole'"]


def changes_warned(caplog):
    """The logged warnings, each without the text naming the format's files it begins with."""
    return [re.sub(r"^meshio's \S+ files( \(\S+\))? ", "", change) for _, change in warnings_logged(caplog)]


# The formats whose files keep no mesh of MESHES.
KEEP_NONE = {extension for extension, kept in KEPT.items() if not kept}


def with_complex_fields(mesh):
    """A complex node field, and a complex element field where the mesh has elements."""
    mesh.nodeFields["wave"] = np.ones(mesh.GetNumberOfNodes()) * 1j
    if mesh.GetNumberOfElements():
        mesh.elemFields["swirl"] = np.ones(mesh.GetNumberOfElements(), dtype=np.complex64)


@pytest.mark.filterwarnings("ignore:overflow encountered in scalar multiply:RuntimeWarning")
@pytest.mark.parametrize("extension", sorted(KEPT))
def test_complex_fields_are_said_to_be_left_out_in_every_format(tmp_path, caplog, extension):
    """Also where the file is written without the read-back (SVG files)."""
    document = kept_document(extension, with_complex_fields)
    with caplog.at_level(logging.WARNING, logger=LOGGER_NAME):
        error = write_refused(tmp_path / f"x{extension}", document)
    if error is not None:
        assert extension in KEEP_NONE - {".ele", ".node"}  # TetGen's files keep its kept document
        return
    expected = ["do not keep the node field 'wave': complex values (complex128) are not written to mesh files"]
    if document.mesh.GetNumberOfElements():
        expected.append("do not keep the element field 'swirl': complex values (complex64) are not written to mesh "
                        "files")
    assert [change for change in changes_warned(caplog) if "are not written" in change] == expected


def test_each_field_left_out_is_said_with_its_kind_of_values(tmp_path, caplog):
    def fields(mesh):
        count = mesh.GetNumberOfNodes()
        mesh.nodeFields.update({
            "label": np.array(list("abc")), "scale": np.array(2.0), "when": np.arange(count).astype("datetime64[s]"),
            "lasted": np.arange(count).astype("timedelta64[s]"), "things": [object()] * count})
    with caplog.at_level(logging.WARNING, logger=LOGGER_NAME):
        writers._write_meshio({"filename": str(tmp_path / "t.vtu"),
                               "mesh": reference_document(TRIANGLE, spoil=fields)}, {})
    assert warnings_logged(caplog) == [(tmp_path / "t.vtu", f"meshio's .vtu files do not keep the node field {text} "
                                                            "are not written to mesh files") for text in [
        "'label': text values (<U1)", "'scale': 0-d fields (shape ())", "'when': date and time values (datetime64[s])",
        "'lasted': time span values (timedelta64[s])", "'things': object values"]]


def in_thirds(mesh):
    """x and y of the nodes, and the float fields, of the form v/3 + 1/7, which no decimal of fewer than 17
    digits gives (z stays 0: SVG files draw flat meshes only)."""
    mesh.SetNodes(mesh.nodes * [7 / 3, 7 / 3, 1] + [1 / 7, 1 / 7, 0])
    mesh.nodeFields["t"] = mesh.nodeFields["t"] / 3 + 1 / 7
    if "e" in mesh.elemFields:
        mesh.elemFields["e"] = mesh.elemFields["e"] / 3 + 1 / 7


# Nastran's files keep 12 significant digits of the coordinates, AVS-UCD's 15 of the fields; every other
# format gives the values back exactly.
NASTRAN_ROUNDING = ["give the nodes' coordinates back rounded to 12 significant digits (largest change 4.8e-13)"]
ROUNDED = {
    **dict.fromkeys((".bdf", ".fem", ".nas"), NASTRAN_ROUNDING),
    ".avs": ["give the node field 't' back rounded to 15 significant digits (largest change 4.4e-16)",
             "give the element field 'e' back rounded to 15 significant digits (largest change 1.7e-16)"],
}


@pytest.mark.filterwarnings("ignore:overflow encountered in scalar multiply:RuntimeWarning")
@pytest.mark.parametrize("extension", sorted(KEPT))
def test_values_that_come_back_changed_are_said_with_the_largest_change(tmp_path, caplog, extension):
    with caplog.at_level(logging.WARNING, logger=LOGGER_NAME):
        error = write_refused(tmp_path / f"x{extension}", kept_document(extension, in_thirds))
    if error is not None:
        assert extension in KEEP_NONE - {".ele", ".node"}
        return
    assert [change for change in changes_warned(caplog) if "change" in change] == ROUNDED.get(extension, [])


@pytest.mark.parametrize("extension, change", [(".tec", 2), (".dat", 2), (".avs", 3072)])
def test_integers_that_come_back_as_other_floats_are_said_with_the_largest_change(tmp_path, caplog, extension,
                                                                                  change):
    """Tecplot's reader reads 2**60 + 1 as the float 2**60, AVS-UCD's files keep 15 significant digits; a
    float32 field read back as float64 holds the values written."""
    def fields(mesh):
        mesh.nodeFields["big"] = 2**60 + np.arange(mesh.GetNumberOfNodes())
        mesh.nodeFields["f32"] = (mesh.nodeFields["t"] / 3).astype(np.float32)
    with caplog.at_level(logging.WARNING, logger=LOGGER_NAME):
        writers._write_meshio({"filename": str(tmp_path / f"t{extension}"),
                               "mesh": reference_document(TRIANGLE, spoil=fields)}, {})
    assert [text for text in changes_warned(caplog) if "'big'" in text or "'f32'" in text] == [
        f"give the node field 'big' back as float64 (written int64), with values changed by up to {change}",
        "give the node field 'f32' back as float64 (written float32)"]


def test_file_system_errors_name_the_file_without_its_folder(tmp_path):
    """A file is written in a folder of its own beside the destination, which the caller names instead."""
    from Vespane.Bridges.MeshIOBridge import MeshToMeshIO, WriteMeshIOFile

    (tmp_path / "t.node").mkdir()
    with pytest.raises(IsADirectoryError) as caught:
        WriteMeshIOFile(tmp_path / "t.ele", MeshToMeshIO(reference_document(TETRA).mesh))
    assert str(caught.value) == "[Errno 21] Is a directory: 't.node'"


# Formats whose files hold no time of writing (but gzip's header, whose seconds two writes may not share):
# write-meshio writes the bytes meshio's own write does.
SAME_BYTES = [".vtu", ".vtk", ".xdmf", ".med", ".inp", ".bdf", ".mesh", ".meshb", ".su2", ".vol", ".vol.gz", ".msh",
              ".post", ".stl", ".off", ".tec", ".avs", ".f3grid", ".mdpa"]


@pytest.mark.parametrize("extension", SAME_BYTES)
def test_what_reads_back_is_written_as_meshio_writes_it(tmp_path, extension):
    from Vespane.Bridges.MeshIOBridge import FitMeshIOToFile, MeshToMeshIO

    document = reference_document(MESHES["triangle" if extension in (".stl", ".off") else "tetra"])
    (tmp_path / "node").mkdir()
    (tmp_path / "meshio").mkdir()
    writers._write_meshio({"filename": str(tmp_path / "node" / f"x{extension}"), "mesh": document}, {})
    peer = tmp_path / "meshio" / f"x{extension}"
    meshio.write(peer, FitMeshIOToFile(peer, MeshToMeshIO(document.mesh)))
    def uncompressed(folder):
        return {name: gzip.decompress(data) if name.endswith(".gz") else data
                for name, data in folder_contents(folder).items()}
    assert uncompressed(tmp_path / "node") == uncompressed(tmp_path / "meshio")


# ---- read-backs in several threads ---------------------------------------------------------------------

# How long a test waits for a thread at the most.
BOUND = 60


class PausedWrites:
    """Writes in threads, each into a folder of its own, whose read-back prints and warns as meshio does and
    then waits for the test in the midst of reading."""

    def __init__(self, monkeypatch, folder):
        from Vespane.Bridges.MeshIOBridge import _read_back

        self.folder, self.arrived, self.go, self.threads, self.failed = folder, {}, {}, {}, {}
        real = _read_back.ReadMeshIOFile

        def read(name):
            me = threading.current_thread().name
            print("printed by meshio in", me)
            print("printed by meshio on standard error in", me, file=sys.stderr)
            warnings.warn(f"warned by meshio in {me}", UserWarning)
            self.arrived[me].set()
            assert self.go[me].wait(BOUND)
            return real(name)

        monkeypatch.setattr(_read_back, "ReadMeshIOFile", read)

    def start(self, name):
        self.arrived[name], self.go[name] = threading.Event(), threading.Event()
        (self.folder / name).mkdir()
        self.threads[name] = threading.Thread(name=name, target=self.write, args=(name,))
        self.threads[name].start()
        assert self.arrived[name].wait(BOUND)

    def write(self, name):
        try:
            writers._write_meshio({"filename": str(self.folder / name / "t.vtu"), "mesh": reference_document(TETRA)},
                                  {})
        except Exception as error:
            self.failed[name] = error

    def finish(self, name):
        self.go[name].set()
        self.threads[name].join(BOUND)
        assert not self.threads[name].is_alive() and name not in self.failed
        assert (self.folder / name / "t.vtu").is_file()


@pytest.mark.parametrize("order", [["a", "b"], ["b", "a"]], ids=["first-ends-first", "last-ends-first"])
def test_read_backs_in_threads_hold_only_their_own_output_and_warnings(tmp_path, monkeypatch, capsys, order):
    """Each read-back held standard output, standard error and the warnings filters by swapping them for
    its own: two overlapping in two threads left the process a buffer for each stream and every warning
    ignored, for good."""
    found = sys.stdout, sys.stderr, list(warnings.filters)
    writes = PausedWrites(monkeypatch, tmp_path)
    writes.start("a")
    print("printed while one write reads back")
    writes.start("b")
    print("printed while two writes read back")
    for name in order:
        writes.finish(name)
    print("printed after the writes")
    assert (sys.stdout, sys.stderr) == found[:2] and warnings.filters == found[2]
    printed = capsys.readouterr()
    assert printed.out == ("printed while one write reads back\nprinted while two writes read back\n"
                           "printed after the writes\n")
    assert "by meshio" not in printed.err
    with pytest.warns(UserWarning, match="warned after the writes"):
        warnings.warn("warned after the writes", UserWarning)


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
def test_a_child_forked_amid_a_read_back_holds_none_of_its_output(tmp_path, monkeypatch):
    """A process forked (as multiprocessing forks on Linux) while another thread reads a file back: the read
    goes on in the parent only."""
    found = sys.stdout, sys.stderr, list(warnings.filters)
    writes = PausedWrites(monkeypatch, tmp_path)
    writes.start("a")
    forking = multiprocessing.get_context("fork")
    parent_end, child_end = forking.Pipe()
    child = forking.Process(target=lambda: child_end.send(
        (sys.stdout is found[0], sys.stderr is found[1], warnings.filters == found[2])))
    child.start()
    assert parent_end.poll(BOUND)
    seen = parent_end.recv()
    child.join(BOUND)
    writes.finish("a")
    assert seen == (True, True, True)


# ---- load-meshio ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, cell_type, nodes, element_type", [
    ("q.post", "wedge15", 15, "Wedge_15"), ("q.dato", "tetra10", 10, "Tetrahedron_10"),
    ("q.post", "triangle6", 6, "Triangle_6"), ("q.post", "quad9", 9, "Quadrangle_9"),
    ("q.e", "hexahedron20", 20, "Hexahedron_20"), ("q.exo", "hexahedron27", 27, "Hexahedron_27"),
])
def test_load_meshio_refuses_rows_a_format_gives_in_its_own_order(tmp_path, caplog, name, cell_type, nodes,
                                                                   element_type):
    """PERMAS and Exodus number the nodes of these types otherwise than the library, and meshio's readers
    leave them in the file's order."""
    points = np.arange(3.0 * nodes).reshape(nodes, 3)
    meshio.write(tmp_path / name, meshio.Mesh(points, [(cell_type, [list(range(nodes))])]))
    with caplog.at_level(logging.CRITICAL), pytest.raises(readers.MeshLoadError) as caught:
        readers._load_meshio({"path": tmp_path / name}, {})
    assert str(caught.value).endswith(f"meshio {VERSION} reads the {element_type} elements of "
                                      f"{meshio.extension_to_filetypes[(tmp_path / name).suffix][0]} files without "
                                      f"converting their node order: {tmp_path / name}")


def vtu_without_cells(path):
    vtk_written_vtu(path, [], 4, "binary-zlib", "UInt64")


def vtu_of_an_empty_poly_vertex(path):
    vtk_written_vtu(path, [(2, [])], 4, "binary-zlib", "UInt64")


def vtu_of_connectivity_cut_within_a_value(path):
    """A triangle in raw appended data, its connectivity's size stated 4 bytes short of its three Int64s."""
    vtk_written_vtu(path, [(5, [0, 1, 2])], 3, "raw", "UInt32")
    text = path.read_bytes()
    offset = int(re.search(rb'"connectivity"[^>]*offset="(\d+)"', text)[1])
    at = text.index(b"_", text.index(b"<AppendedData")) + 1 + offset
    path.write_bytes(text[:at] + np.uint32(20).astype("<u4").tobytes() + text[at + 4:])


def vtu_of_poly_vertices_and_a_triangle(path):
    # (meshio's own reading of raw appended data moves the arrays' offsets one onto another's)
    vtk_written_vtu(path, [(2, [0]), (2, [0]), (5, [0, 1, 2])], 7, "raw", "UInt32")


def vtu_of_a_polyhedron(path):
    faces = [[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]]
    vtk_written_vtu(path, [(42, [0, 1, 2, 3], faces)], 4, "binary-zlib", "UInt64")


TETRAHEDRON = meshio.Mesh(np.eye(4, 3, -1), [("tetra", [[0, 1, 2, 3]])], point_data={"p": np.arange(4.0)})


def meshio_text(path, spoil, **options):
    """The file meshio writes of a tetrahedron, in text, `spoil`ed."""
    meshio.write(path, TETRAHEDRON, binary=False, **options)
    path.write_text(spoil(path.read_text()))


def gmsh_without_its_element_count(path):
    meshio_text(path, lambda text: text[:text.index("$Elements\n") + 10], file_format="gmsh22")


def gmsh_naming_a_node_beyond_int32(path):
    meshio_text(path, lambda text: text.replace(" 1 2 3 4\n$EndElements", " 1 2 3 2147483648\n$EndElements"),
                file_format="gmsh22")


def gmsh_with_a_blank_node_count(path):
    meshio_text(path, lambda text: text.replace("$Nodes\n4\n", "$Nodes\n\n"), file_format="gmsh22")


def vtk_with_a_word_for_a_number(path):
    meshio_text(path, lambda text: text.replace("\n0.0 ", "\nx ", 1))


def not_a_vtk_file(path):
    path.write_text("not a VTK file\n")


def hdf5_damaged(path, name):
    """The file meshio writes of a tetrahedron with a node field, its HDF5 object `name` damaged: the
    size of the first message of its object header made larger than the header."""
    meshio.write(path, TETRAHEDRON)
    with h5py.File(path, "r") as handle:
        header = h5py.h5o.get_info(handle[name].id).addr
    with open(path, "r+b") as handle:
        handle.seek(header + 18)  # past the header's prefix (16 bytes) and the message's type
        handle.write(b"\0\1")


def hdf5_superblock_damaged(path):
    meshio.write(path, TETRAHEDRON)
    with open(path, "r+b") as handle:
        handle.seek(8)  # the superblock's version
        handle.write(b"\7")


# Files meshio's readers fail on, or meshio gives up on, where the words of meshio or of another library name
# neither the reader nor what of the file it could not read: a refusal says both, the error only its cause.
@pytest.mark.parametrize("name, make, expected, cause", [
    ("mesh.vtu", vtu_without_cells, "vtu reader reads no piece without cells", IndexError),
    ("mesh.vtu", vtu_of_an_empty_poly_vertex, "vtu reader does not read the file's poly-vertex cells (VTK type "
     "2): it would leave them out", MeshIOFileRefused),
    ("mesh.vtu", vtu_of_connectivity_cut_within_a_value, "vtu reader could not read the DataArray 'connectivity' of "
     "the file's Cells: the bytes it finds for it do not make whole Int64 values", ValueError),
    ("mesh.vtu", vtu_of_poly_vertices_and_a_triangle, "vtu reader does not read the file's poly-vertex cells (VTK "
     "type 2): it would leave them out", MeshIOFileRefused),
    ("mesh.vtu", vtu_of_a_polyhedron, "vtu reader could not read the file's polyhedron cells (VTK type 42): VTK "
     "writes them in VTU files of version 2.3, and meshio's reader reads versions 0.1 and 1.0", SystemExit),
    ("mesh.msh", gmsh_without_its_element_count, "gmsh reader could not read the file's $Elements section: the "
     "file ends after line 11, where it reads a whole number", ValueError),
    ("mesh.msh", gmsh_naming_a_node_beyond_int32, "gmsh reader could not read the file's $Elements section: line "
     "13 holds 2147483648, beyond the int32 values it reads", OverflowError),
    ("mesh.msh", gmsh_with_a_blank_node_count, "gmsh reader could not read the file's $Nodes section: line 5 is "
     "blank where it reads a whole number", ValueError),
    ("mesh.vtk", not_a_vtk_file, "vtk reader could not read the file: Illegal VTK header", SystemExit),
    ("mesh.vtk", vtk_with_a_word_for_a_number, "vtk reader could not read the file's POINTS section: line 6 holds "
     "'x' where it reads numbers", ValueError),
    ("mesh.med", lambda path: hdf5_damaged(path, "CHA/p"), "med reader could not read the file's HDF5 object "
     "'/CHA/p': HDF5 cannot open it", AttributeError),
    ("mesh.h5m", lambda path: hdf5_damaged(path, "tstt/nodes/coordinates"), "h5m reader could not read the "
     "file's HDF5 object '/tstt/nodes/coordinates': HDF5 cannot open it", KeyError),
    ("mesh.e", lambda path: hdf5_damaged(path, "coor_names"), "exodus reader could not read the file's HDF5 "
     "object '/coor_names': HDF5 cannot open it", OSError),
    ("mesh.h5m", hdf5_superblock_damaged, "h5m reader could not read the file: HDF5 cannot open it", OSError),
], ids=["vtu-without-cells", "vtu-empty-cell", "vtu-cut-value", "vtu-poly-vertices", "vtu-polyhedron",
        "gmsh-count", "gmsh-int32", "gmsh-blank", "vtk-header", "vtk-word", "med", "h5m", "exodus",
        "h5m-superblock"])
def test_load_meshio_says_which_reader_could_not_read_what(tmp_path, caplog, name, make, expected, cause):
    path = tmp_path / name
    make(path)
    with caplog.at_level(logging.CRITICAL), pytest.raises(readers.MeshLoadError) as caught:
        readers._load_meshio({"path": path}, {})
    assert str(caught.value) == f"meshio could not load '{path}': meshio {VERSION}'s {expected}"
    assert root_cause(caught.value) is cause


@pytest.mark.parametrize("name", ["nodes.mesh", "nodes.meshb"])
def test_a_medit_file_of_nodes_only_loads_as_nodes(tmp_path, name):
    points = np.array([[0.0, 0.0, 0.0], [1.0, 2.0, 3.0]])
    meshio.write(tmp_path / name, meshio.Mesh(points, []))
    mesh = readers._load_meshio({"path": tmp_path / name}, {})["mesh"].mesh
    assert (mesh.nodes.tolist(), mesh.GetNumberOfElements()) == (points.tolist(), 0)


# ---- values in the other byte order ----------------------------------------------------------------------

def big_endian(values, dtype):
    return np.asarray(values, dtype=np.dtype(dtype).newbyteorder(">"))


def big_endian_tetrahedron():
    """A meshio mesh of one tetrahedron whose every array holds big-endian values, as meshio's readers of
    binary legacy VTK files and of HDF5 datasets stored so give them."""
    return meshio.Mesh(big_endian(np.eye(4, 3, -1), "f8"), [("tetra", big_endian([[0, 1, 2, 3]], "i8"))],
                       point_data={"p": big_endian([7, 8, 9, 10], "i4"), "v": big_endian(np.eye(4, 2) + 0.5, "f4")},
                       cell_data={"e": [big_endian([7], "u2")]}, point_sets={"s": big_endian([1, 3], "i8")},
                       cell_sets={"t": [big_endian([0], "i4")]})


def as_vtk_gives(document):
    """The points, cells and arrays (each (type, values), the document's own id arrays left out) of the
    VTK unstructured grid of the mesh `document`."""
    read = as_vtk_reads_it(document.to_vtk_unstructured_grid())
    arrays = {name: (values.dtype.name, values.tolist()) for kind in ("point data", "cell data")
              for name, values in read[kind].items() if not name.startswith("corvane_")}
    return read["points"].tolist(), read["cells"], arrays


BIG_ENDIAN_READ = (np.eye(4, 3, -1).tolist(), [(10, [0, 1, 2, 3])],
                   {"p": ("int32", [7, 8, 9, 10]), "v": ("float32", (np.eye(4, 2) + 0.5).tolist()),
                    "e": ("uint16", [7])})


@pytest.mark.parametrize("hand_over", [False, True])
def test_a_meshio_mesh_of_big_endian_values_gives_them_to_vtk_as_they_read(hand_over):
    """Every array of the mesh made of it holds its values in the machine's byte order: the VTK arrays made of
    the document read a field of the other order's bytes as the machine's (7 as 117440512)."""
    mesh = MeshIOToMesh(big_endian_tetrahedron(), handOver=hand_over)
    held = [mesh.nodes, mesh.elements[ET.Tetrahedron_4].connectivity, *mesh.nodeFields.values(),
            *mesh.elemFields.values()]
    assert all(array.dtype.isnative for array in held)
    assert as_vtk_gives(MeshDocument(mesh=mesh)) == BIG_ENDIAN_READ
    assert (mesh.nodesTags["s"].GetIds().tolist(), mesh.GetElementsInTag("t").tolist()) == ([1, 3], [0])


def test_load_meshio_gives_fields_read_big_endian_to_vtk_as_they_read(tmp_path):
    """meshio's MED reader gives the cell data of a file meshio writes of big-endian values big-endian, as h5py
    gives a dataset stored so (binary legacy VTK files: see test_meshio_vtu)."""
    path = tmp_path / "t.med"
    meshio.write(path, big_endian_tetrahedron())
    assert as_vtk_gives(readers._load_meshio({"path": path}, {})["mesh"]) == BIG_ENDIAN_READ


@pytest.mark.parametrize("dtype", ["i2", "u4", "i8", "f4", "f8"])
@pytest.mark.parametrize("shape", [(5,), (5, 2)], ids=["one-column", "two-columns"])
def test_fields_of_a_mesh_in_the_other_byte_order_reach_vtk_as_they_read(dtype, shape):
    """A mesh built by hand of fields in the other byte order (read with numpy from a big-endian file)."""
    values = np.arange(7, 7 + np.prod(shape)).reshape(shape)
    mesh = mesh_of(np.eye(4, 3, -1), {ET.Tetrahedron_4: [[0, 1, 2, 3]]})
    mesh.nodeFields["n"], mesh.elemFields["e"] = (part.astype(np.dtype(dtype).newbyteorder(">"))
                                                  for part in (values[:4], values[4:]))
    arrays = as_vtk_gives(MeshDocument(mesh=mesh))[2]
    assert (arrays["n"][1], arrays["e"][1]) == (values[:4].tolist(), values[4:].tolist())


# ---- gmsh's own meshes ----------------------------------------------------------------------------------

# Triangles on a square, extruded into two layers of wedges.
PRISMS = """
Point(1) = {0, 0, 0, 0.5}; Point(2) = {1, 0, 0, 0.5}; Point(3) = {1, 1, 0, 0.5}; Point(4) = {0, 1, 0, 0.5};
Line(1) = {1, 2}; Line(2) = {2, 3}; Line(3) = {3, 4}; Line(4) = {4, 1};
Curve Loop(1) = {1, 2, 3, 4}; Plane Surface(1) = {1};
Extrude {0, 0, 0.5} { Surface{1}; Layers{2}; Recombine; }
"""


@pytest.mark.parametrize("extension", [".vtu", ".vtk", ".med", ".bdf", ".e", ".vol", ".post", ".mdpa"])
def test_gmsh_meshes_are_written_as_they_load(tmp_path, extension):
    """gmsh's mesh of a box holds its corner points, edges, faces and wedges; these formats keep them all."""
    if GMSH is None:
        pytest.skip("gmsh is not installed")
    (tmp_path / "prisms.geo").write_text(PRISMS)
    run_gmsh(tmp_path / "prisms.geo", "-3", "-o", str(tmp_path / "prisms.msh"))
    document = readers._load_meshio({"path": tmp_path / "prisms.msh"}, {})["mesh"]
    document.mesh.nodeFields.pop("gmsh:dim_tags")  # two columns, which legacy VTK files do not keep
    assert {et.name for et in document.mesh.elements} >= {"Triangle_3", "Wedge_6"}
    destination = tmp_path / f"out{extension}"
    writers._write_meshio({"filename": str(destination), "mesh": document}, {})
    back = readers._load_meshio({"path": destination}, {})["mesh"].mesh
    assert_kept(back, document.mesh, rtol=5e-12 if extension == ".bdf" else 0.0)  # Nastran's 12 digits
    if extension in VTK_JUDGES:
        assert_vtk_reads(destination, document)
