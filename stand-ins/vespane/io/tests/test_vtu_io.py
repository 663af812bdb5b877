"""Vespane's reader factory, universal writer and ASCII VTU format."""
import os
from pathlib import Path

import meshio
import numpy as np
import pytest

from Vespane import _io
from Vespane.IO import IOFactory, UniversalWriter
from Vespane.IO.UniversalWriter import WriteMesh
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Mesh import Mesh

ET = ED.ElementType


def mixed_mesh(dim=3):
    """Two triangles, one bar and one point element, with fields of several kinds and tags."""
    mesh = Mesh()
    mesh.SetNodes(np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 1.0, 0.0]])[:, :dim] + 0.125)
    mesh.elements.GetElementsOfType(ET.Triangle_3).AddNewElements(np.array([[0, 1, 2], [1, 3, 2]]))
    mesh.elements.GetElementsOfType(ET.Bar_2).AddNewElements(np.array([[0, 1]]))
    mesh.elements.GetElementsOfType(ET.Point_1).AddNewElements(np.array([[3]]))
    mesh.nodeFields["temperature"] = np.array([1.5, -2.25, 1e-300, 3.0e300])
    mesh.nodeFields["velocity"] = np.arange(12, dtype=np.float32).reshape(4, 3) / 3
    mesh.nodeFields["flag"] = np.array([True, False, True, False])
    mesh.nodeFields["label"] = np.array(["a", "b", "c", "d"])
    mesh.nodeFields["column"] = np.array([[1], [2], [3], [4]], dtype=np.int16)
    mesh.elemFields["material"] = np.array([7, 8, 9, 10], dtype=np.int32)
    mesh.nodesTags.CreateTag("corner").SetIds([0, 3])
    mesh.nodesTags.CreateTag("empty")
    mesh.AddElementsToTag([1, 3], "chosen")
    return mesh


def read(path):
    reader = IOFactory.CreateReader(Path(path).suffix)
    reader.SetFileName(os.fspath(path))
    return reader.Read()


@pytest.mark.parametrize("dim", [1, 2, 3])
def test_round_trip(tmp_path, dim):
    mesh = mixed_mesh(dim)
    WriteMesh(tmp_path / "mesh.vtu", mesh)
    back = read(tmp_path / "mesh.vtu")
    np.testing.assert_array_equal(back.nodes, mesh.nodes)
    assert [(et, c.connectivity.tolist()) for et, c in back.elements.items()] == [
        (et, c.connectivity.tolist()) for et, c in mesh.elements.items()]
    assert list(back.nodeFields) == ["temperature", "velocity", "flag", "column"]
    assert back.nodeFields["column"].shape == (4, 1)
    np.testing.assert_array_equal(back.nodeFields["column"], mesh.nodeFields["column"])
    np.testing.assert_array_equal(back.nodeFields["temperature"], mesh.nodeFields["temperature"])
    assert back.nodeFields["velocity"].dtype == np.float32
    np.testing.assert_array_equal(back.nodeFields["velocity"], mesh.nodeFields["velocity"])
    assert back.nodeFields["flag"].tolist() == [1, 0, 1, 0]
    assert back.elemFields["material"].dtype == np.int32
    np.testing.assert_array_equal(back.elemFields["material"], [7, 8, 9, 10])
    assert [(t.name, t.GetIds().tolist()) for t in back.nodesTags] == [("corner", [0, 3]), ("empty", [])]
    assert back.GetElementsInTag("chosen").tolist() == [1, 3]


def test_meshio_reads_the_written_file(tmp_path):
    WriteMesh(tmp_path / "mesh.vtu", mixed_mesh())
    other = meshio.read(tmp_path / "mesh.vtu")
    assert [(block.type, len(block.data)) for block in other.cells] == [("vertex", 1), ("line", 1), ("triangle", 2)]
    np.testing.assert_array_equal(other.point_data["temperature"], mixed_mesh().nodeFields["temperature"])


def test_reads_meshio_ascii_output_in_global_order(tmp_path):
    points = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 1.0, 1.0]])
    cells = [("triangle", np.array([[0, 1, 2]])), ("line", np.array([[0, 3], [1, 3]])),
             ("triangle", np.array([[1, 3, 2]]))]
    source = meshio.Mesh(points, cells, cell_data={"block": [np.array([1]), np.array([2, 3]), np.array([4])]})
    meshio.write(tmp_path / "other.vtu", source, binary=False)
    mesh = read(tmp_path / "other.vtu")
    assert mesh.elements[ET.Bar_2].connectivity.tolist() == [[0, 3], [1, 3]]
    assert mesh.elements[ET.Triangle_3].connectivity.tolist() == [[0, 1, 2], [1, 3, 2]]
    assert mesh.elemFields["block"].tolist() == [2, 3, 1, 4]


def test_empty_mesh_round_trip(tmp_path):
    WriteMesh(tmp_path / "empty.vtu", Mesh())
    back = read(tmp_path / "empty.vtu")
    assert (back.GetNumberOfNodes(), back.GetNumberOfElements()) == (0, 0)


def vtu(points="0 0 0 1 0 0 0 1 0", connectivity="0 1 2", offsets="3", types="5", piece='NumberOfPoints="3" '
        'NumberOfCells="1"', extra="", data_format="ascii"):
    return (f'<?xml version="1.0"?>\n<!-- made by hand -->\n<VTKFile type="UnstructuredGrid" version="0.1">\n'
            f'<UnstructuredGrid><Piece {piece}>\n'
            f'<Points><DataArray type="Float32" NumberOfComponents="3" format="{data_format}">{points}</DataArray>'
            f'</Points>\n<Cells>\n'
            f'<DataArray type="Int32" Name="connectivity" format="ascii">{connectivity}</DataArray>\n'
            f'<DataArray type="Int32" Name="offsets" format="ascii">{offsets}</DataArray>\n'
            f'<DataArray type="UInt8" Name="types" format="ascii">{types}</DataArray>\n'
            f'</Cells>{extra}</Piece></UnstructuredGrid></VTKFile>\n')


def test_reads_vtk_information_keys_inside_arrays(tmp_path):
    keys = ('<InformationKey name="L2_NORM_RANGE" location="vtkDataArray" length="2">'
            '<Value index="0">\n 7\n</Value><Value index="1">\n 9\n</Value></InformationKey>\n')
    (tmp_path / "vtk.vtu").write_text(vtu(points=keys + "0 0 0 1 0 0 <!-- split --> 0 1 0"))
    assert read(tmp_path / "vtk.vtu").nodes.tolist() == [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]


def test_reads_hand_written_files(tmp_path):
    text = vtu(points="+0 0 0  1e0 0 0\n\t0 1.5 0", offsets="0 3",
               extra='<PointData><DataArray type="Int64" Name="a&amp;b" format=\'ascii\'>-1 2 3</DataArray>'
                     '</PointData><CellData><DataArray type="Float64" Name="tag:x" format="ascii">1</DataArray>'
                     '</CellData>')
    (tmp_path / "hand.vtu").write_text(text)
    mesh = read(tmp_path / "hand.vtu")
    assert mesh.nodes.tolist() == [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.5, 0.0]]
    assert mesh.nodeFields["a&b"].tolist() == [-1, 2, 3]
    # Only integer indicator arrays are tags.
    assert mesh.elemFields["tag:x"].tolist() == [1.0]


@pytest.mark.parametrize(
    "text, detail",
    [
        ("", "not a VTK XML file"),
        ("<VTKFile type='PolyData'></VTKFile>", "not a VTK unstructured grid file (type 'PolyData')"),
        (vtu(data_format="hex"), "DataArray '' has an unsupported format 'hex'"),
        (vtu(points="0 0 0 1 0 0 0 1"), "DataArray '' holds 8 values, expected 9"),
        (vtu(points="0 0 0 1 0 0 0 1 x"), "DataArray '' holds a value that is not a number: x"),
        (vtu(connectivity="0 1 3"), "the cell connectivity refers to point 3 of 3"),
        (vtu(connectivity="0 1 2", types="7"), "VTK cell type 7 has no Vespane element type"),
        (vtu(connectivity="0 1", offsets="2"), "VTK cell type 5 (Triangle_3) has 3 points per cell, not 2"),
        (vtu(types="300"), "unsupported VTK cell type 300"),
        (vtu(connectivity="0 1 99999999999999999999"),
         "DataArray 'connectivity' holds a value out of range: 99999999999999999999"),
        (vtu(offsets="4"), "the cell offsets are not increasing within the connectivity at cell 0"),
        (vtu().replace("</Piece>", "</Piece><Piece NumberOfPoints='0' NumberOfCells='0'>"),
         "VTU files with more than one piece are not supported"),
        (vtu()[:vtu().index("<Cells>") + 3], "malformed XML: unterminated tag <Ce"),
        (vtu()[:vtu().index("<Cells>") - 10], "the file ends before </Points>"),
        (vtu().replace("</VTKFile>", ""), "the file ends before </VTKFile>"),
        (vtu(piece='NumberOfPoints="3"'), "<Piece> has no NumberOfCells"),
        (vtu(piece='NumberOfPoints="1000000000000" NumberOfCells="1"'),
         "DataArray '' holds 9 values, expected 3000000000000"),
        (vtu(piece='NumberOfPoints="9000000000000000000" NumberOfCells="1"'),
         "DataArray '' declares more values than can be stored"),
        # The largest counts overflow every index; the very largest once passed for "not given".
        (vtu(piece='NumberOfPoints="18446744073709551615" NumberOfCells="1"'),
         "<Piece> has a NumberOfPoints too large to be a count: '18446744073709551615'"),
        (vtu(piece='NumberOfPoints="3" NumberOfCells="9223372036854775808"'),
         "<Piece> has a NumberOfCells too large to be a count: '9223372036854775808'"),
        (vtu(extra='<PointData><DataArray type="Float64" Name="t" NumberOfComponents="18446744073709551615" '
                   'format="ascii">1 2 3</DataArray></PointData>'),
         "<DataArray> has a NumberOfComponents too large to be a count: '18446744073709551615'"),
    ],
)
def test_malformed_files(tmp_path, text, detail):
    path = tmp_path / "bad.vtu"
    path.write_text(text)
    with pytest.raises(ValueError) as info:
        read(path)
    assert str(info.value) == f"Invalid VTU file {str(path)!r}: {detail}"


@pytest.mark.parametrize(
    "points, detail",
    [
        # A byte that is not UTF-8 is shown escaped instead of hiding what is wrong.
        (b"0 0 0 1 0 0 0 1 \xffx", "DataArray '' holds a value that is not a number: \\xffx"),
        # A long token is shortened in the message.
        (b"0 0 0 1 0 0 0 1 " + b"7" * 5000,
         "DataArray '' holds a value out of range: " + "7" * 40 + "..."),
    ],
)
def test_malformed_numbers_are_shown_readably(tmp_path, points, detail):
    path = tmp_path / "bad.vtu"
    path.write_bytes(vtu(points="@POINTS@").encode().replace(b"@POINTS@", points))
    with pytest.raises(ValueError) as info:
        read(path)
    assert type(info.value) is ValueError
    assert str(info.value) == f"Invalid VTU file {str(path)!r}: {detail}"


def test_array_name_that_is_not_utf8_is_a_malformed_file(tmp_path):
    path = tmp_path / "bad.vtu"
    extra = '<PointData><DataArray type="Float64" Name="t@" format="ascii">1 2 3</DataArray></PointData>'
    path.write_bytes(vtu(extra=extra).encode().replace(b"t@", b"t\xff"))
    with pytest.raises(ValueError) as info:
        read(path)
    assert type(info.value) is ValueError
    assert str(info.value) == f"Invalid VTU file {str(path)!r}: DataArray 't\\xff' has a name that is not UTF-8 text"


def test_reader_file_errors(tmp_path):
    reader = IOFactory.CreateReader(".vtu")
    with pytest.raises(ValueError) as info:
        reader.Read()
    assert str(info.value) == "VtuReader has no file name to read; call SetFileName first"
    reader.SetFileName(str(tmp_path / "missing.vtu"))
    with pytest.raises(FileNotFoundError):
        reader.Read()


@pytest.mark.parametrize("extension", [".vtu", ".VTU", ".Vtu"])
def test_factory_is_case_insensitive(extension):
    IOFactory.InitAllReaders()
    IOFactory.InitAllReaders()
    assert type(IOFactory.CreateReader(extension)).__name__ == "VtuReader"
    assert IOFactory.GetAvailableReaders() == [".vtu"]


@pytest.mark.parametrize("extension, error, text", [
    (".stl", ValueError, "No Vespane reader for extension '.stl'"),
    (".", ValueError, "No Vespane reader for extension '.'"),
    (3, TypeError, "CreateReader needs an extension text, not int"),
])
def test_factory_refusals(extension, error, text):
    with pytest.raises(error) as info:
        IOFactory.CreateReader(extension)
    assert str(info.value) == text


@pytest.mark.parametrize("name, extension", [("mesh.stl", "'.stl'"), ("mesh", "''"), ("mesh.", "'.'"),
                                              (".vtu", "''")])
def test_writer_refuses_unknown_extensions(tmp_path, name, extension):
    UniversalWriter.InitAllWriters()
    with pytest.raises(ValueError) as info:
        WriteMesh(tmp_path / name, mixed_mesh())
    assert str(info.value) == f"No Vespane writer for extension {extension}"
    assert list(tmp_path.iterdir()) == []


def test_failed_write_keeps_the_existing_file(tmp_path):
    target = tmp_path / "mesh.vtu"
    target.write_text("old")
    mesh = Mesh()
    mesh.SetNodes(np.zeros((2, 4)))
    with pytest.raises(ValueError) as info:
        WriteMesh(str(target), mesh)
    assert str(info.value) == "VTU files hold 1 to 3 coordinates per node; this mesh's nodes have shape (2, 4)"
    bad_field = mixed_mesh()
    bad_field.nodeFields["short"] = np.zeros(3)
    with pytest.raises(ValueError) as info:
        WriteMesh(target, bad_field)
    assert str(info.value) == "node field 'short' has 3 rows, expected 4"
    bad_name = mixed_mesh()
    bad_name.nodeFields["lone \udcff"] = np.zeros(4)
    with pytest.raises(ValueError) as info:
        WriteMesh(target, bad_name)
    assert str(info.value) == "node field 'lone \\udcff' has a name that UTF-8 cannot encode"
    assert target.read_text() == "old" and [p.name for p in tmp_path.iterdir()] == ["mesh.vtu"]


def test_write_into_a_directory_leaves_nothing_behind(tmp_path):
    (tmp_path / "mesh.vtu").mkdir()
    with pytest.raises(IsADirectoryError):
        WriteMesh(tmp_path / "mesh.vtu", mixed_mesh())
    assert [p.name for p in tmp_path.iterdir()] == ["mesh.vtu"]


def test_native_formatter_checks_its_input():
    with pytest.raises(ValueError) as info:
        _io.format_vtu(np.zeros((2, 3)), [(3, np.array([[0, 2]], dtype=np.int64))], [], [], [])
    assert str(info.value) == "the element connectivity refers to node 2 but there are 2 nodes"
    with pytest.raises(TypeError):
        _io.format_vtu(np.zeros((2, 3)), [], [("c", np.zeros(2, dtype=np.complex128))], [], [])
    parsed = _io.parse_vtu(_io.format_vtu(np.zeros((2, 3)), [], [("n", np.array([1, 2], dtype=np.uint16))], [], []))
    assert parsed["point_data"][0][1].dtype == np.uint16 and parsed["groups"] == []


CONNECTIVITY = np.array([[0, 1]], dtype=np.int64)


@pytest.mark.parametrize("blocks, data, text", [
    ([[3, CONNECTIVITY]], [], "expected (VTK cell type, connectivity) pairs, not list"),
    ([(3,)], [], "expected (VTK cell type, connectivity) pairs, not tuple"),
    ([("3", CONNECTIVITY)], [], "a VTK cell type must be an int, not str"),
    ([(3, [[0, 1]])], [], "a block's connectivity must be a C-contiguous 2-D int64 array, not list"),
    ([], [["n", np.zeros(2)]], "expected (name, array) pairs, not list"),
    ([], {"n": np.zeros(2)}, "expected (name, array) pairs, not str"),
    ([], [("n", "values")], "node field 'n' must be a C-contiguous array, not str"),
])
def test_native_formatter_refuses_odd_pairs(blocks, data, text):
    with pytest.raises(TypeError) as info:
        _io.format_vtu(np.zeros((2, 3)), blocks, data, [], [])
    assert str(info.value) == text


def test_vtk_reads_ours_and_we_read_vtks_ascii_files(tmp_path):
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkCommonDataModel import vtkUnstructuredGrid
    from vtkmodules.vtkIOXML import vtkXMLUnstructuredGridReader, vtkXMLUnstructuredGridWriter

    mesh = mixed_mesh()
    WriteMesh(tmp_path / "ours.vtu", mesh)
    reader = vtkXMLUnstructuredGridReader()
    reader.SetFileName(str(tmp_path / "ours.vtu"))
    reader.Update()
    grid = reader.GetOutput()
    assert (grid.GetNumberOfPoints(), grid.GetNumberOfCells()) == (4, 4)
    np.testing.assert_array_equal(vtk_to_numpy(grid.GetPointData().GetArray("temperature")),
                                  mesh.nodeFields["temperature"])

    copy = vtkUnstructuredGrid()
    copy.DeepCopy(grid)
    writer = vtkXMLUnstructuredGridWriter()
    writer.SetFileName(str(tmp_path / "vtk.vtu"))
    writer.SetInputData(copy)
    writer.SetDataModeToAscii()
    writer.Write()
    back = read(tmp_path / "vtk.vtu")
    np.testing.assert_array_equal(back.nodes, mesh.nodes)
    assert back.elemFields["material"].tolist() == [7, 8, 9, 10]
    assert back.GetElementsInTag("chosen").tolist() == [1, 3]
