"""The array names of legacy VTK files (`.vtk`): "load-meshio" gives the names VTK's own reader gives (VTK,
in a child process, judging), which VTK's writer and meshio write differently, and "write-meshio" writes
field names that VTK and "load-meshio" read back as they were."""
import ast
import logging
import subprocess
import sys

import meshio
import numpy as np
import pytest
import vtk
from vtk.util.numpy_support import numpy_to_vtk

from corvane.adapters import readers, writers
from corvane.domain.lomberd import MeshDocument
from Vespane.Bridges.MeshIOBridge import FitMeshIOFromFile, ReadMeshIOFile
from mesh_builders import ET, mesh_of
from vtk_judge import vtk_written_legacy

# VTK's legacy reader, in a child process: (kind, name, first value) of every array it reads, each name as
# VTK gives it (bytes where it is not UTF-8).
VTK_NAMES = """
import sys, vtk
reader = vtk.vtkUnstructuredGridReader()
reader.SetFileName(sys.argv[1])
for kind in ("Scalars", "Vectors", "Tensors", "Fields"):
    getattr(reader, f"ReadAll{kind}On")()
reader.Update()
grid = reader.GetOutput()
found = []
for kind, data in (("point", grid.GetPointData()), ("cell", grid.GetCellData()), ("field", grid.GetFieldData())):
    found += [(kind, data.GetArrayName(k), data.GetArray(k).GetComponent(0, 0)) for k in range(data.GetNumberOfArrays())]
print(repr(found))
"""

# The fields every mesh document holds.
DOCUMENT_IDS = ("corvane_node_id", "corvane_element_id")


def names_vtk_gives(path, written):
    """(kind, name, first value) of each array VTK's reader reads from `path`; a name VTK gives as bytes
    (not UTF-8) as the file writes it, `written` {first value: name}."""
    run = subprocess.run([sys.executable, "-c", VTK_NAMES, str(path)], capture_output=True, text=True,
                         errors="replace", timeout=60)  # VTK's messages may cut a name within a character
    assert run.returncode == 0, run.stderr
    return sorted((kind, written[value] if isinstance(name, bytes) else name, value)
                  for kind, name, value in ast.literal_eval(run.stdout))


def names_load_meshio_gives(path):
    """(kind, name, first value) of each field "load-meshio" reads from `path`, and of the field data of
    what meshio read, as the bridge hands it on."""
    mesh = readers._load_meshio({"path": path}, {})["mesh"].mesh
    found = [(kind, name, float(np.ravel(values)[0])) for kind, fields in (("point", mesh.nodeFields),
                                                                           ("cell", mesh.elemFields))
             for name, values in fields.items() if name not in DOCUMENT_IDS]
    field_data = FitMeshIOFromFile(path, ReadMeshIOFile(path)).field_data
    return sorted(found + [("field", name, float(np.ravel(values)[0])) for name, values in field_data.items()])


def vtk_array(name, values, components=1):
    array = numpy_to_vtk(np.repeat(np.asarray(values, dtype=float), components).reshape(len(values), components),
                         deep=True)
    array.SetName(name)
    return array


# Names VTK's writer encodes (white space, '%', '"', bytes beyond ASCII) and some it does not, as point data
# of every kind meshio reads (SCALARS, VECTORS, TENSORS, FIELD arrays) and as cell data.
POINT_ARRAYS = {"p x": ("SetScalars", 1), "v%ec": ("SetVectors", 3), "t\tn": ("SetTensors", 9),
                "c_é": ("AddArray", 1), 'q"r': ("AddArray", 2), "a%41": ("AddArray", 3), "%": ("AddArray", 1),
                "n\nl": ("AddArray", 1), "#x~": ("AddArray", 1)}
CELL_ARRAYS = {"c s": ("SetScalars", 1), "e é": ("AddArray", 1), "50%": ("AddArray", 4)}


def written_by_vtk(path, binary, version):
    """A legacy file VTK's writer makes of one tetrahedron with the arrays of POINT_ARRAYS and CELL_ARRAYS
    (the first value of each telling it apart); {first value: name}."""
    grid = vtk.vtkUnstructuredGrid()
    points = vtk.vtkPoints()
    points.SetData(numpy_to_vtk(np.eye(4, 3, -1), deep=True))
    grid.SetPoints(points)
    grid.InsertNextCell(vtk.VTK_TETRA, 4, [0, 1, 2, 3])
    written = {}
    for data, arrays, count in ((grid.GetPointData(), POINT_ARRAYS, 4), (grid.GetCellData(), CELL_ARRAYS, 1)):
        for name, (add, components) in arrays.items():
            value = 100.0 + len(written)
            written[value] = name
            getattr(data, add)(vtk_array(name, [value] * count, components))
    vtk_written_legacy(path, grid, version, binary)
    return written


@pytest.mark.parametrize("version", [42, 51])
@pytest.mark.parametrize("binary", [False, True], ids=["ascii", "binary"])
def test_load_meshio_names_the_arrays_of_vtk_written_files_as_vtk_does(tmp_path, binary, version):
    path = tmp_path / "mesh.vtk"
    written = written_by_vtk(path, binary, version)
    assert b"p%20x" in path.read_bytes()  # as VTK writes it
    expected = names_vtk_gives(path, written)
    assert {name for _, name, _ in expected} == set(written.values())
    assert names_load_meshio_gives(path) == expected


# Names as other writers may write them: every way VTK's reader decodes a '%' (its hex digits in either
# case, one digit, none, fewer than two characters after it, a zero byte ending the name) and bytes that are
# not UTF-8 once decoded.
ODD_NAMES = ["p%20x", "c_%C3%A9", "c_%c3%a9x", "a%2541", "a%2", "b%", "%41", "%4", "%%", "a%zz", "a%4z", "a%z4",
             "a%00b", "a%+1b", "%41%", "%41%z", "x%C3", "%FF%FE", "plain", 'q"r', "tab%09in"]


def written_by_hand(path):
    """A legacy ASCII file of one vertex with a FIELD array of point data named by each of ODD_NAMES and
    two FIELD arrays of field data (which meshio reads only after the points); {first value: name}."""
    names = {100.0 + k: name for k, name in enumerate(ODD_NAMES)}
    point_data = "".join(f"{name} 1 1 double\n{value}\n" for value, name in names.items())
    names.update({200.0: "f%20d", 201.0: "f%E9"})
    path.write_text("# vtk DataFile Version 5.1\nodd names\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS 1 double\n"
                    "0 0 0\nFIELD FieldData 2\nf%20d 1 1 double\n200\nf%E9 1 1 double\n201\nCELLS 2 1\n"
                    "OFFSETS vtktypeint64\n0 1\nCONNECTIVITY vtktypeint64\n0\nCELL_TYPES 1\n1\n"
                    f"POINT_DATA 1\nFIELD FieldData {len(ODD_NAMES)}\n{point_data}", encoding="utf-8")
    return names


def test_load_meshio_decodes_names_as_vtk_does(tmp_path):
    """Names VTK reads alike are one array, the later in the place of the first, in VTK and here."""
    path = tmp_path / "odd.vtk"
    written = written_by_hand(path)
    expected = names_vtk_gives(path, written)
    assert ("point", "p x", 100.0) in expected and ("point", "a", 113.0) in expected
    assert ("field", "f d", 200.0) in expected and ("field", "f%E9", 201.0) in expected
    assert names_load_meshio_gives(path) == expected


def names_document(**fields):
    """A tetrahedron with node fields of the names given ({name: values of its four nodes}) and an
    element field "e f"."""
    mesh = mesh_of(np.eye(4, 3, -1), {ET.Tetrahedron_4: [[0, 1, 2, 3]]})
    for name, values in fields.items():
        mesh.nodeFields[name] = np.asarray(values)
    mesh.elemFields["e f"] = np.array([7.5])
    return MeshDocument(mesh=mesh)


# Names meshio's writer would write as they are, where they would end the name ("p x", tabs, line breaks,
# Python's other white space) or VTK would decode them ('%'), beside names it writes well.
ROUND_TRIP_NAMES = ["p x", "t\tb", "n\nl", "a%41", "100%", "nb\u00a0sp", "c_é", 'q"r']


def test_write_meshio_keeps_legacy_field_names_as_vtk_and_load_meshio_read_them(tmp_path, caplog):
    path = tmp_path / "mesh.vtk"
    fields = {name: [100.0 + k] * 4 for k, name in enumerate(ROUND_TRIP_NAMES)}
    fields["b x"] = [True, False, True, False]
    with caplog.at_level(logging.WARNING):
        writers._write_meshio({"filename": str(path), "mesh": names_document(**fields)}, {})
    # Only the truth values come back otherwise, named as the mesh names them.
    assert [record.getMessage() for record in caplog.records] == [
        f"{path}: meshio's .vtk files give the node field 'b x' back as int64 (written bool)"]
    text = path.read_bytes()
    assert b"p%20x" in text and b"a%2541" in text and "c_é".encode() in text  # VTK's form; as before
    assert {name for _, name, _ in names_vtk_gives(path, {})} == {*fields, "e f", *DOCUMENT_IDS}
    back = readers._load_meshio({"path": path}, {})["mesh"].mesh
    assert [*back.nodeFields] == [*fields, "corvane_node_id"] and [*back.elemFields] == ["e f", "corvane_element_id"]
    for name in ROUND_TRIP_NAMES:
        assert back.nodeFields[name].tolist() == fields[name]


def tagged(document, name):
    document.mesh.nodesTags.CreateTag(name).SetIds([0])
    return document


@pytest.mark.parametrize("document, text", [
    (names_document(**{"a\x00b": np.zeros(4)}), "cannot hold '\\x00' in the node field name 'a\\x00b'"),
    # meshio writes the node tags as one field named after them, which VTK reads as 'aA'
    (tagged(names_document(aA=np.zeros(4)), "a%41"),
     f"cannot hold the node tag 'a%41' beside the node field 'aA': meshio {meshio.__version__} writes the node tags "
     "as one integer node field named 'aA', in place of that field"),
], ids=["zero-byte", "tag-read-as-field"])
def test_write_meshio_refuses_legacy_names_vtk_would_not_read_back(tmp_path, caplog, document, text):
    path = tmp_path / "mesh.vtk"
    with caplog.at_level(logging.CRITICAL), pytest.raises(writers.MeshWriteError) as caught:
        writers._write_meshio({"filename": str(path), "mesh": document}, {})
    assert f"meshio's .vtk files {text}" in str(caught.value)
    assert not path.exists()


# Node field names by the bytes a legacy file writes them in (white space as `%20`, `é` as two bytes), and
# whether VTK's legacy reader (9.7) reads the file's node fields: none of a name of 256 bytes or more.
LONG_NAMES = [("n" * 255, True), ("n" * 256, False), (" " * 86, False), ("é" * 128, False)]


@pytest.mark.parametrize("name, vtk_reads_it", LONG_NAMES, ids=["255", "256", "258-written", "256-utf8"])
def test_write_meshio_writes_long_legacy_names_that_load_meshio_reads_back(tmp_path, name, vtk_reads_it):
    """meshio's legacy reader and writer take names of any length; VTK's reader reads the nodes and cells of
    the file, and no node field (the README lists it where VTK reads meshio's files otherwise)."""
    path = tmp_path / "mesh.vtk"
    writers._write_meshio({"filename": str(path), "mesh": names_document(**{name: [5.0] * 4, "z": [6.0] * 4})}, {})
    back = readers._load_meshio({"path": path}, {})["mesh"].mesh
    assert [*back.nodeFields] == [name, "z", "corvane_node_id"]
    vtk_node_fields = {name for kind, name, _ in names_vtk_gives(path, {}) if kind == "point"}
    assert vtk_node_fields == ({name, "z", "corvane_node_id"} if vtk_reads_it else set())
