"""Vespane's reader factory, universal writer and VTU format."""
import base64
import decimal
import lzma
import os
import shutil
import subprocess
import sys
import textwrap
import zlib
from pathlib import Path

import meshio
import numpy as np
import pytest

from vtkmodules.util.numpy_support import vtk_to_numpy

from Vespane import _io
from Vespane.IO import IOFactory, UniversalWriter
from Vespane.IO.UniversalWriter import WriteMesh
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Mesh import Mesh
from vtk_judge import cells_as_vtk_reads_them, read_back, read_with_vtk, vtk_refuses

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


def refused(path):
    """The ValueError that reading the file `path` raises."""
    with pytest.raises(ValueError) as info:
        read(path)
    return info.value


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


def test_largest_floats_read_back(tmp_path):
    # Their shortest texts (3.4028235e+38) lie just past them.
    mesh = Mesh()
    mesh.SetNodes(np.zeros((2, 3)))
    mesh.nodeFields["f"] = np.array([np.finfo(np.float32).max, np.finfo(np.float32).min], dtype=np.float32)
    WriteMesh(tmp_path / "mesh.vtu", mesh)
    np.testing.assert_array_equal(read(tmp_path / "mesh.vtu").nodeFields["f"], mesh.nodeFields["f"])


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


def point_array(element, vtk_type, texts, name="v"):
    """The hand-written triangle with one PointData array of these texts, in three rows."""
    return vtu(extra=f'<PointData><{element} type="{vtk_type}" Name="{name}" NumberOfComponents="{len(texts) // 3}" '
                     f'format="ascii">{" ".join(texts)}</{element}></PointData>')


def test_reads_vtk_information_keys_inside_arrays(tmp_path):
    keys = ('<InformationKey name="L2_NORM_RANGE" location="vtkDataArray" length="2">'
            '<Value index="0">\n 7\n</Value><Value index="1">\n 9\n</Value></InformationKey>\n')
    (tmp_path / "vtk.vtu").write_text(vtu(points=keys + "0 0 0 1 0 0 <!-- split --> 0 1 0"))
    assert read(tmp_path / "vtk.vtu").nodes.tolist() == [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]


def test_reads_hand_written_files(tmp_path):
    text = vtu(points="+0 0 0  1e0 0 0\n\t0 1.5 0", offsets="3",
               extra='<PointData><DataArray type="Int64" Name="a&amp;b" format=\'ascii\'>-1 2 3</DataArray>'
                     '</PointData><CellData><DataArray type="Float64" Name="tag:x" format="ascii">1</DataArray>'
                     '</CellData>')
    (tmp_path / "hand.vtu").write_text(text)
    mesh = read(tmp_path / "hand.vtu")
    assert mesh.nodes.tolist() == [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.5, 0.0]]
    assert mesh.nodeFields["a&b"].tolist() == [-1, 2, 3]
    # Only integer indicator arrays are tags.
    assert mesh.elemFields["tag:x"].tolist() == [1.0]


def named(name):
    """The hand-written triangle with one PointData array of this name as the file writes it."""
    return point_array("DataArray", "Float64", ["1", "2", "3"], name)


NAME_OF_ARRAY = "malformed XML: the attribute Name of <DataArray>"


@pytest.mark.parametrize(
    "text, detail",
    [
        ("", "not a VTK XML file"),
        ("<VTKFile type='PolyData'></VTKFile>", "not a VTK unstructured grid file (type 'PolyData')"),
        (vtu(data_format="hex"), "DataArray '' has an unsupported format 'hex'"),
        (vtu(points="0 0 0 1 0 0 0 1"), "DataArray '' holds 8 values, expected 9"),
        (vtu(points="0 0 0 1 0 0 0 1 x"), "DataArray '' holds a value that is not a number: x"),
        (point_array("DataArray", "Int64", ["1", "3.0", "2"]),
         "DataArray 'v' holds a value that is not an integer: 3.0"),
        (point_array("DataArray", "UInt64", ["1", "-1", "2"]),
         "DataArray 'v' holds a value out of range for UInt64: -1"),
        (point_array("DataArray", "UInt8", ["1", "2", "-"]), "DataArray 'v' holds a value that is not a number: -"),
        (point_array("DataArray", "Float64", ["1", "-1e400", "2"]),
         "DataArray 'v' holds a value out of range for Float64: -1e400"),
        (vtu(connectivity="0 1 3"), "the cell connectivity refers to point 3 of 3"),
        (vtu(connectivity="0 1 2", types="7"), "VTK cell type 7 has no Vespane element type"),
        (vtu(connectivity="0 1", offsets="2"), "VTK cell type 5 (Triangle_3) has 3 points per cell, not 2"),
        (vtu(types="0"), "unsupported VTK cell type 0"),
        (vtu(types="300"), "DataArray 'types' holds a value out of range for UInt8: 300"),
        (vtu(connectivity="0 1 99999999999999999999"),
         "DataArray 'connectivity' holds a value out of range for Int32: 99999999999999999999"),
        (vtu(offsets="4"), "the cell offsets are not increasing within the connectivity at cell 0"),
        (vtu().replace("</Piece>", "</Piece>" + "<Piece NumberOfPoints='0' NumberOfCells='0'/>" * 2),
         "the file holds 3 pieces (<Piece> elements): this reader reads VTU files of one piece only"),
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
        (vtu(extra='<PointData><DataArray type="Float32" Name="f" format="ascii">1 3.4028236e38 2</DataArray>'
                   '</PointData>'), "DataArray 'f' holds a value out of range for Float32: 3.4028236e38"),
        (vtu(extra='<PointData><DataArray type="Float64" Name="t" NumberOfComponents="18446744073709551615" '
                   'format="ascii">1 2 3</DataArray></PointData>'),
         "<DataArray> has a NumberOfComponents too large to be a count: '18446744073709551615'"),
        # Ambiguous files, which VTK reads otherwise than any one choice here would: it keeps the first
        # of two arrays of one name, and reads no points from two arrays of points.
        (vtu(extra='<PointData><DataArray type="Float64" Name="t" format="ascii">1 2 3</DataArray>'
                   '<DataArray type="Int32" Name="t" format="ascii">4 5 6</DataArray></PointData>'),
         "<PointData> holds two arrays named 't', which is ambiguous: the mesh's node fields hold one array of "
         "each name"),
        (vtu(extra='<CellData><DataArray type="Int8" Name="tag:x" format="ascii">1</DataArray>'
                   '<DataArray type="Int8" Name="tag:x" format="ascii">0</DataArray></CellData>'),
         "<CellData> holds two arrays named 'tag:x', which is ambiguous: the mesh's element fields hold one "
         "array of each name"),
        (vtu(points='0 0 0 1 0 0 0 1 0</DataArray><DataArray type="Float64" NumberOfComponents="3" '
                    'format="ascii">5 5 5 6 6 6 7 7 7'),
         "<Points> holds more than one DataArray, which is ambiguous: the points are one array"),
        # One name to XML, however its white space is written, and to VTK, which reads Array elements too.
        (vtu(extra='<PointData><DataArray type="Float64" Name="a\tb" format="ascii">1 2 3</DataArray>'
                   '<Array type="Int32" Name="a b" format="ascii">4 5 6</Array></PointData>'),
         "<PointData> holds two arrays named 'a b', which is ambiguous: the mesh's node fields hold one array of "
         "each name"),
        # What XML does not hold, which VTK's parser refuses: a character outside XML's Char production,
        # referred to or as it is, a '<' in a value, an attribute given twice, and anything beside the root
        # element but comments and processing instructions.
        (named("a&#0;b"), f"{NAME_OF_ARRAY} refers to a character XML cannot hold: &#0;"),
        (named("&#1;"), f"{NAME_OF_ARRAY} refers to a character XML cannot hold: &#1;"),
        (named("a&#x1F;"), f"{NAME_OF_ARRAY} refers to a character XML cannot hold: &#x1F;"),
        (named("&#xFFFE;"), f"{NAME_OF_ARRAY} refers to a character XML cannot hold: &#xFFFE;"),
        (named("&#xd800;"), f"{NAME_OF_ARRAY} refers to a character XML cannot hold: &#xd800;"),
        (named("a\x01b"), f"{NAME_OF_ARRAY} holds the character U+0001, which XML cannot hold"),
        (named("\x0b"), f"{NAME_OF_ARRAY} holds the character U+000B, which XML cannot hold"),
        (named("a\uffff"), f"{NAME_OF_ARRAY} holds the character U+FFFF, which XML cannot hold"),
        (named("a<b"), f"{NAME_OF_ARRAY} holds a '<', which XML holds only as &lt;"),
        (vtu(piece='NumberOfPoints="3" NumberOfCells="1" NumberOfPoints="4"'),
         "malformed XML: <Piece> has the attribute NumberOfPoints twice"),
        (named('v" Name="w'), "malformed XML: <DataArray> has the attribute Name twice"),
        (vtu() + "x", "malformed XML: text after </VTKFile>"),
        (vtu() + "<!-- two roots -->\n<VTKFile/>", "malformed XML: a second element <VTKFile> after </VTKFile>"),
        (vtu() + "</Piece>", "malformed XML: unexpected </Piece> after </VTKFile>"),
        ("x" + vtu(), "malformed XML: text before <VTKFile>"),
        # A field named '' is no name a file can be written with; VTK reads no such file either.
        (vtu(extra='<PointData><DataArray type="Float64" format="ascii">1 2 3</DataArray></PointData>'),
         "<PointData> holds an array without a name: VTK reads no file with an unnamed array"),
        (vtu(extra='<CellData><Array type="Int8" Name="" format="ascii">1</Array></CellData>'),
         "<CellData> holds an array without a name: VTK reads no file with an unnamed array"),
        # Declarations of entities and attribute defaults would change what the file says.
        ('<!DOCTYPE VTKFile [<!ENTITY x "y">]>' + named("&x;"),
         "document type declarations with an internal subset are not supported"),
    ],
)
def test_malformed_files(tmp_path, text, detail):
    path = tmp_path / "bad.vtu"
    path.write_text(text)
    assert str(refused(path)) == f"Invalid VTU file {str(path)!r}: {detail}"


@pytest.mark.parametrize(
    "points, detail",
    [
        # A byte that is not UTF-8 (here a letter of ISO-8859-1) is shown escaped instead of hiding what is wrong.
        (b"0 0 0 1 0 0 0 1 \xffx", "DataArray '' holds a value that is not a number: \\xffx"),
        # A long token is shortened in the message.
        (b"0 0 0 1 0 0 0 1 " + b"7" * 5000,
         "DataArray '' holds a value out of range for Float32: " + "7" * 40 + "..."),
    ],
)
def test_malformed_numbers_are_shown_readably(tmp_path, points, detail):
    path = tmp_path / "bad.vtu"
    latin = vtu(points="@POINTS@").replace(DECLARATION, '<?xml version="1.0" encoding="ISO-8859-1"?>')
    path.write_bytes(latin.encode().replace(b"@POINTS@", points))
    error = refused(path)
    assert type(error) is ValueError
    assert str(error) == f"Invalid VTU file {str(path)!r}: {detail}"


def test_array_name_that_is_not_utf8_is_a_malformed_file(tmp_path):
    path = tmp_path / "bad.vtu"
    extra = '<PointData><DataArray type="Float64" Name="t@" format="ascii">1 2 3</DataArray></PointData>'
    path.write_bytes(vtu(extra=extra).encode().replace(b"t@", b"t\xff"))
    error = refused(path)
    assert type(error) is ValueError
    assert str(error) == f"Invalid VTU file {str(path)!r}: {NAME_OF_ARRAY} holds bytes that are not UTF-8 text"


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
    from vtkmodules.vtkIOXML import vtkXMLUnstructuredGridWriter

    mesh = mixed_mesh()
    grid = read_back(mesh, tmp_path, "ours.vtu")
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


# ---- names and numbers as XML and VTK read them ---------------------------------------------------

def vtk_point_arrays(path):
    """(name, values) of each numeric PointData array VTK's own reader reads from `path`."""
    data = read_with_vtk(path).GetPointData()
    return [(data.GetArrayName(i), vtk_to_numpy(data.GetArray(i))) for i in range(data.GetNumberOfArrays())]


@pytest.mark.parametrize("written, name", [
    ("a\tb", "a b"), ("a\nb", "a b"), ("a\rb", "a b"), ("a\r\nb", "a b"), ("\t\t", "  "),
    ("a&#9;b&#13;&#10;c&#x9;", "a\tb\r\nc\t"),
    # The edges of what XML holds.
    ("&#x20;&#x7F;&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;", " \x7f\ud7ff\ue000\ufffd\U00010000\U0010ffff"),
])
def test_attribute_values_read_as_xml_reads_them(tmp_path, written, name):
    path = tmp_path / "names.vtu"
    path.write_bytes(point_array("DataArray", "Float64", ["1", "2", "3"], written).encode())
    assert list(read(path).nodeFields) == [name]
    assert [n for n, _ in vtk_point_arrays(path)] == [name]


def test_reads_what_vtk_misreads_and_what_xml_holds_beside_the_root(tmp_path):
    """VTK reads "-inf" as inf, and neither "Infinity" nor an array whose name holds a '>' (which XML
    holds as it is). Beside the root element XML holds a byte order mark, a document type declaration,
    comments and processing instructions."""
    text = point_array("DataArray", "Float64", ["-inf", "Infinity", "nan"], "a>b")
    path = tmp_path / "kept.vtu"
    path.write_text("\ufeff" + text.replace("<!--", "<!DOCTYPE VTKFile>\n<!--", 1) + "<!-- after -->\n<?pi x?>\n")
    values = read(path).nodeFields["a>b"]
    assert values.ravel()[:2].tolist() == [-np.inf, np.inf] and np.isnan(values.ravel()[2])

    # The same after appended data, which is found from the file's end.
    appended = tmp_path / "appended.vtu"
    appended.write_bytes(appended_triangle() + b"<!-- after -->\n<?pi x?>\n")
    assert read(appended).nodes.tolist() == TRIANGLE["Points"].tolist()
    assert read_with_vtk(appended).GetNumberOfPoints() == 3


def test_names_round_trip_exactly_and_as_vtk_reads_them(tmp_path):
    # Tabs and line breaks are written as references; XML holds the other characters here as they are.
    names = ["x\ty", "a\r\nb", "c\rd\n", "del\x7f", "next\x85line", "last\U0010ffff", "tag:float", "tag:x"]
    mesh = Mesh()
    mesh.SetNodes(np.zeros((3, 3)))
    mesh.elements.GetElementsOfType(ET.Triangle_3).AddNewElements(np.array([[0, 1, 2]]))
    for i, name in enumerate(names):
        mesh.nodeFields[name] = np.full(3, i + 0.5) if name != "tag:x" else np.ones((3, 1), np.int8)
    mesh.nodesTags.CreateTag("t\tg").SetIds([1])
    mesh.AddElementsToTag([0], "e\ne")
    mesh.elements[ET.Triangle_3].tags.CreateTag("none")
    WriteMesh(tmp_path / "names.vtu", mesh)
    back = read(tmp_path / "names.vtu")
    assert list(back.nodeFields) == names
    assert [(t.name, t.GetIds().tolist()) for t in back.nodesTags] == [("t\tg", [1])]
    assert [(name, back.GetElementsInTag(name).tolist()) for name in back.elements.GetTagsNames()] == [
        ("e\ne", [0]), ("none", [])]
    assert [n for n, _ in vtk_point_arrays(tmp_path / "names.vtu")] == names + ["tag:t\tg"]


def float32_midpoints(count=42, seed=5):
    """Decimals a hair above and below the midpoints between neighbouring Float32 values (normal and
    subnormal): a reader that rounds them to a double first lands on the midpoint, then on the even
    neighbour, wrong half the time."""
    rng = np.random.default_rng(seed)
    floats = np.concatenate([rng.uniform(-1e6, 1e6, count - 6).astype(np.float32),
                             np.array([1, 2, 3, 1000, 2**23 - 1, 2**23], dtype=np.uint32).view(np.float32)])
    texts = []
    with decimal.localcontext() as context:
        context.prec = 80
        for value in floats:
            midpoint = decimal.Decimal((float(value) + float(np.nextafter(value, np.float32(np.inf)))) / 2)
            texts += [format(midpoint * (1 + decimal.Decimal(step)), "e") for step in ("1e-25", "-1e-25")]
    return texts


@pytest.mark.parametrize("vtk_type, texts", [
    ("Float32", ["1.0000000596046447753906251", "0.1", "3.4028235e+38"] + float32_midpoints()),
    # Below the type's smallest step: the zero of its sign.
    ("Float64", ["1e-400", "-1e-400", "2.4703282292062327e-324", "-0.0", "4.9e-324", "1e-320"]),
    ("Float32", ["1e-46", "-1e-46", "-7e-46", "1e-40", "1.4e-45", "-0"]),
    ("UInt64", ["-0", "+0", "18446744073709551615"]),
    ("UInt8", ["-0", "+7", "255"]),
    ("Int64", ["-0", "-9223372036854775808", "9223372036854775807"]),
], ids=["float32-midpoints", "float64-underflow", "float32-underflow", "uint64", "uint8", "int64"])
def test_text_reads_as_vtk_reads_it(tmp_path, vtk_type, texts):
    path = tmp_path / "values.vtu"
    path.write_text(point_array("DataArray", vtk_type, texts))
    ours = read(path).nodeFields["v"]
    [(_, theirs)] = vtk_point_arrays(path)
    assert ours.dtype == theirs.dtype and ours.size == theirs.size == len(texts)
    assert ours.tobytes() == theirs.tobytes(), [(t, a, b) for t, a, b in zip(texts, ours.ravel(), theirs.ravel())
                                                if a.tobytes() != b.tobytes()]


def test_numeric_array_elements_read_as_data_arrays_and_text_ones_refused(tmp_path):
    from vtkmodules.vtkCommonCore import vtkStringArray

    (tmp_path / "array.vtu").write_text(point_array("Array", "Int16", ["-1", "2", "3"]))
    assert read(tmp_path / "array.vtu").nodeFields["v"].tolist() == [[-1], [2], [3]]
    assert [(n, v.tolist()) for n, v in vtk_point_arrays(tmp_path / "array.vtu")] == [("v", [-1, 2, 3])]

    grid = read_back(mixed_mesh(), tmp_path)
    reference = read(vtk_write(grid, tmp_path / "plain.vtu", "Ascii"))
    labels = vtkStringArray()
    labels.SetName("label")
    for text in ("a", "b", "c", "d"):
        labels.InsertNextValue(text)
    # VTK writes text arrays as <Array type="String">; the mesh keeps no field data, so there it is skipped.
    grid.GetFieldData().AddArray(labels)
    assert_same_mesh(read(vtk_write(grid, tmp_path / "field_data.vtu", "Ascii")), reference)
    grid.GetPointData().AddArray(labels)
    path = vtk_write(grid, tmp_path / "point_data.vtu", "Appended")
    assert str(refused(path)) == f"Invalid VTU file {str(path)!r}: Array 'label' has an unsupported type 'String'"


def add_named(mesh, where, name, values=None):
    """Adds a field of `values`, or a tag named `name`: of the first node or element, or of the nodes or
    triangles of ids `values`, set as they are."""
    if where == "node field":
        mesh.nodeFields[name] = values
    elif where == "element field":
        mesh.elemFields[name] = values
    elif where == "node tag":
        mesh.nodesTags.CreateTag(name).SetIds([0] if values is None else values)
    elif values is None:
        mesh.AddElementsToTag([0], name)
    else:
        mesh.elements[ET.Triangle_3].tags.CreateTag(name).SetIds(values)


FOUR = np.arange(4.0)
UNHELD = "which VTU files cannot hold: XML has no form for it"
LONG_DOUBLE = np.dtype(np.longdouble)


@pytest.mark.parametrize("added, text", [
    ([("node field", "", FOUR)],
     "node field '' has an empty name, which VTU files cannot hold: VTK reads no file with an unnamed array"),
    ([("element field", "a\x01b", FOUR)], f"element field 'a\\x01b' holds the character U+0001, {UNHELD}"),
    ([("node field", "\x0b", FOUR)], f"node field '\\x0b' holds the character U+000B, {UNHELD}"),
    ([("element field", "f\x0c", FOUR)], f"element field 'f\\x0c' holds the character U+000C, {UNHELD}"),
    ([("node tag", "\x00")], f"node tag '\\x00' holds the character U+0000, {UNHELD}"),
    ([("element tag", "a\x1fb")], f"element tag 'a\\x1fb' holds the character U+001F, {UNHELD}"),
    ([("node field", "x\ufffe", FOUR)], f"node field 'x\\ufffe' holds the character U+FFFE, {UNHELD}"),
    ([("element tag", "\uffff")], f"element tag '\\uffff' holds the character U+FFFF, {UNHELD}"),
    # Named as the mesh has them, not as the arrays they would be written as.
    ([("node tag", "lone \udcff")], "node tag 'lone \\udcff' has a name that UTF-8 cannot encode"),
    ([("element tag", "\ud800")], "element tag '\\ud800' has a name that UTF-8 cannot encode"),
    # Ids that name nothing: the file would read back without them.
    ([("node tag", "far", [1, 4])], "node tag 'far' holds the node id 4, which is out of range for 4 nodes"),
    ([("element tag", "far", [0, 2])],
     "element tag 'far' holds the Triangle_3 element id 2, which is out of range for 2 Triangle_3 elements"),
    ([("node field", "tag:x", np.array([1, 0, 0, 1]))],
     "node field 'tag:x' would read back as the node tag 'x': VTU files keep tags as integer arrays named "
     "'tag:<name>'"),
    ([("element field", "tag:on", np.array([True, False, True, False]))],
     "element field 'tag:on' would read back as the element tag 'on': VTU files keep tags as integer arrays named "
     "'tag:<name>'"),
    ([("node field", 1, FOUR), ("node field", "1", FOUR)],
     "node field 1 and node field '1' would both be written as the array '1', which VTU files cannot tell apart"),
    ([("element field", "tag:chosen", FOUR)],
     "element field 'tag:chosen' and element tag 'chosen' would both be written as the array 'tag:chosen', which "
     "VTU files cannot tell apart"),
    pytest.param([("node field", "wide", FOUR.astype(np.longdouble))],
                 f"node field 'wide' holds {LONG_DOUBLE} values, which VTU files cannot hold: their numbers have at "
                 f"most 64 bits",
                 marks=pytest.mark.skipif(LONG_DOUBLE.itemsize <= 8, reason="long double is a double here")),
])
def test_writer_refuses_what_the_file_cannot_hold_before_writing(tmp_path, added, text):
    target = tmp_path / "mesh.vtu"
    target.write_text("old")
    mesh = mixed_mesh()
    for addition in added:
        add_named(mesh, *addition)
    with pytest.raises(ValueError) as info:
        WriteMesh(target, mesh)
    assert str(info.value) == text
    assert target.read_text() == "old" and [p.name for p in tmp_path.iterdir()] == ["mesh.vtu"]


# ---- binary, appended and compressed data --------------------------------------------------------

NUMERIC_TYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64, np.float32,
                 np.float64]


def every_type_mesh():
    """Two elements of every element type the library holds on 40 random nodes, node and element fields
    of every numeric type (extreme values, one to four columns, a nine-column tensor) and tags. Floats
    print exactly in twelve digits, as meshio's ASCII files hold them."""
    rng = np.random.default_rng(11)
    mesh = Mesh()
    mesh.SetNodes(rng.integers(0, 800, (40, 3)) / 8.0)
    for elementType in ET:
        if elementType is not ET.Element_NA:
            mesh.elements.GetElementsOfType(elementType).AddNewElements(
                rng.integers(0, 40, (2, ED.numberOfNodes[elementType])))
    for i, dtype in enumerate(NUMERIC_TYPES):
        if np.dtype(dtype) == np.float64:
            extremes = [-1e300, 1e-300]
        else:
            info = np.finfo(dtype) if np.dtype(dtype).kind == "f" else np.iinfo(dtype)
            extremes = [info.min, info.max]
        for fields, rows in ((mesh.nodeFields, 40), (mesh.elemFields, 34)):
            values = np.resize(np.array(extremes + [0, 1], dtype=dtype), rows * (i % 4 + 1))
            fields[f"f_{np.dtype(dtype).name}"] = values.reshape(rows, -1) if i % 4 else values
    mesh.nodeFields["tensor"] = rng.integers(-800, 800, (40, 9)) / 8.0
    mesh.nodesTags.CreateTag("some").SetIds([1, 5, 39])
    mesh.AddElementsToTag([0, 33], "ends")
    return mesh


def assert_same_mesh(mesh, reference):
    np.testing.assert_array_equal(mesh.nodes, reference.nodes)
    assert [(et, c.connectivity.tolist()) for et, c in mesh.elements.items()] == [
        (et, c.connectivity.tolist()) for et, c in reference.elements.items()]
    for fields, expected in ((mesh.nodeFields, reference.nodeFields), (mesh.elemFields, reference.elemFields)):
        assert list(fields) == list(expected)
        for name in expected:
            assert (fields[name].dtype, fields[name].shape) == (expected[name].dtype, expected[name].shape), name
            np.testing.assert_array_equal(fields[name], expected[name])
    assert [(t.name, t.GetIds().tolist()) for t in mesh.nodesTags] == [
        (t.name, t.GetIds().tolist()) for t in reference.nodesTags]
    assert mesh.elements.GetTagsNames() == reference.elements.GetTagsNames()
    for name in reference.elements.GetTagsNames():
        assert mesh.GetElementsInTag(name).tolist() == reference.GetElementsInTag(name).tolist()


def vtk_write(grid, path, mode, encoding=None, compressor="None", header_type="UInt32", byte_order="LittleEndian",
              block_size=None, pieces=1):
    from vtkmodules.vtkIOXML import vtkXMLUnstructuredGridWriter

    writer = vtkXMLUnstructuredGridWriter()
    writer.SetInputData(grid)
    writer.SetFileName(str(path))
    writer.SetNumberOfPieces(pieces)
    getattr(writer, "SetDataModeTo" + mode)()
    writer.SetEncodeAppendedData(encoding == "base64")
    getattr(writer, "SetCompressorTypeTo" + compressor)()
    getattr(writer, "SetHeaderTypeTo" + header_type)()
    getattr(writer, "SetByteOrderTo" + byte_order)()
    if block_size:
        writer.SetBlockSize(block_size)
    assert writer.Write() == 1
    return path


@pytest.fixture(scope="module")
def vtk_files(tmp_path_factory):
    """The every-type mesh as VTK reads it from our ASCII file, and as we read VTK's own ASCII file of it."""
    folder = tmp_path_factory.mktemp("vtk")
    mesh = every_type_mesh()
    grid = read_back(mesh, folder, "ours.vtu")
    reference = read(vtk_write(grid, folder / "ascii.vtu", "Ascii"))
    assert_same_mesh(reference, mesh)
    return grid, reference


@pytest.mark.parametrize("byte_order", ["LittleEndian", "BigEndian"])
@pytest.mark.parametrize("header_type", ["UInt32", "UInt64"])
@pytest.mark.parametrize("compressor", ["None", "ZLib", "LZ4", "LZMA"])
@pytest.mark.parametrize("mode, encoding", [("Binary", None), ("Appended", "raw"), ("Appended", "base64")])
def test_reads_every_form_vtk_writes(tmp_path, vtk_files, mode, encoding, compressor, header_type, byte_order):
    grid, reference = vtk_files
    # Small blocks: arrays of many blocks, the last one partial.
    path = vtk_write(grid, tmp_path / "form.vtu", mode, encoding, compressor, header_type, byte_order, block_size=240)
    head = path.read_bytes()[:200]
    assert f'byte_order="{byte_order}" header_type="{header_type}"'.encode() in head
    assert_same_mesh(read(path), reference)


@pytest.mark.parametrize("mode, encoding", [("Ascii", None), ("Binary", None), ("Appended", "raw")])
def test_a_file_of_several_pieces_is_refused_naming_them(tmp_path, vtk_files, mode, encoding):
    grid, _ = vtk_files
    path = vtk_write(grid, tmp_path / "pieces.vtu", mode, encoding, pieces=2)
    # VTK reads every piece of the file, one after the other.
    assert read_with_vtk(path).GetNumberOfPoints() == 2 * grid.GetNumberOfPoints()
    assert str(refused(path)) == (f"Invalid VTU file {str(path)!r}: the file holds 2 pieces (<Piece> elements): this "
                                  "reader reads VTU files of one piece only")


@pytest.mark.parametrize("compression", [None, "zlib", "lzma"])
@pytest.mark.parametrize("header_type", [None, "UInt64"])
def test_reads_every_form_meshio_writes(tmp_path, compression, header_type):
    mesh = every_type_mesh()
    # meshio cannot hold quadratic pyramids and wedges.
    cells = [(ED.meshioName[et], c.connectivity) for et, c in mesh.elements.items()
             if et not in (ET.Pyramid_13, ET.Wedge_15)]
    offsets = np.cumsum([0] + [len(c) for _, c in cells])
    source = meshio.Mesh(mesh.nodes, cells, point_data=dict(mesh.nodeFields),
                         cell_data={name: [values[a:b] for a, b in zip(offsets[:-1], offsets[1:])]
                                    for name, values in mesh.elemFields.items()})
    meshio.write(tmp_path / "ascii.vtu", source, binary=False)
    meshio.write(tmp_path / "binary.vtu", source, binary=True, compression=compression, header_type=header_type)
    assert_same_mesh(read(tmp_path / "binary.vtu"), read(tmp_path / "ascii.vtu"))


def test_reads_what_write_meshio_writes(tmp_path):
    from corvane.adapters import readers, writers
    from corvane.domain.lomberd import MeshDocument

    mesh = mixed_mesh()
    writers._write_meshio({"filename": str(tmp_path / "m.vtu"), "mesh": MeshDocument(mesh=mesh)}, {})
    assert b'compressor="vtkZLibDataCompressor"' in (tmp_path / "m.vtu").read_bytes()[:300]
    back = readers._load_vespane({"path": str(tmp_path / "m.vtu")}, {})["mesh"].mesh
    np.testing.assert_array_equal(back.nodes, mesh.nodes)
    assert {et: c.connectivity.tolist() for et, c in back.elements.items()} == {
        et: c.connectivity.tolist() for et, c in mesh.elements.items()}
    np.testing.assert_array_equal(back.nodeFields["temperature"], mesh.nodeFields["temperature"])
    np.testing.assert_array_equal(back.elemFields["material"], mesh.elemFields["material"])


PRISM_GEO = """
Point(1) = {0, 0, 0, 0.5}; Point(2) = {1, 0, 0, 0.5}; Point(3) = {0, 1, 0, 0.5};
Line(1) = {1, 2}; Line(2) = {2, 3}; Line(3) = {3, 1};
Curve Loop(1) = {1, 2, 3}; Plane Surface(1) = {1};
Extrude {0, 0, 0.5} { Surface{1}; Layers{2}; Recombine; }
"""


@pytest.mark.skipif(shutil.which("gmsh") is None, reason="gmsh is not installed")
def test_reads_a_gmsh_mesh_in_the_forms_vtk_and_meshio_write_by_default(tmp_path):
    from vtkmodules.vtkIOLegacy import vtkUnstructuredGridReader

    (tmp_path / "prism.geo").write_text(PRISM_GEO)
    for target in ("prism.vtk", "prism.msh"):
        subprocess.run([shutil.which("gmsh"), str(tmp_path / "prism.geo"), "-3", "-o", str(tmp_path / target)],
                       check=True, capture_output=True, timeout=60)
    legacy = vtkUnstructuredGridReader()
    legacy.SetFileName(str(tmp_path / "prism.vtk"))
    legacy.Update()
    from vtkmodules.vtkIOXML import vtkXMLUnstructuredGridWriter
    writer = vtkXMLUnstructuredGridWriter()  # VTK's defaults: appended base64 data, zlib-compressed
    writer.SetInputData(legacy.GetOutput())
    writer.SetFileName(str(tmp_path / "vtk.vtu"))
    writer.Write()
    assert b'compressor="vtkZLibDataCompressor"' in (tmp_path / "vtk.vtu").read_bytes()[:300]
    reference = read(vtk_write(legacy.GetOutput(), tmp_path / "ascii.vtu", "Ascii"))
    assert reference.elements[ET.Wedge_6].GetNumberOfElements() > 0
    assert_same_mesh(read(tmp_path / "vtk.vtu"), reference)

    gmsh_mesh = meshio.read(tmp_path / "prism.msh")
    # Rounded so meshio's ASCII file, of twelve digits, holds the same points.
    gmsh_mesh = meshio.Mesh(gmsh_mesh.points.round(6), gmsh_mesh.cells)
    meshio.write(tmp_path / "meshio.vtu", gmsh_mesh)  # binary, zlib-compressed
    meshio.write(tmp_path / "meshio_ascii.vtu", gmsh_mesh, binary=False)
    assert_same_mesh(read(tmp_path / "meshio.vtu"), read(tmp_path / "meshio_ascii.vtu"))


def test_reads_a_single_cell_type_in_file_order(tmp_path):
    from vtkmodules.vtkIOXML import vtkXMLUnstructuredGridReader

    cube = Path(__file__).resolve().parents[4] / "python" / "corvane" / "testdata" / "cube.vtu"
    reader = vtkXMLUnstructuredGridReader()
    reader.SetFileName(str(cube))
    reader.Update()
    path = vtk_write(reader.GetOutput(), tmp_path / "cube.vtu", "Appended", "raw")
    parsed = _io.parse_vtu(path.read_bytes())
    assert [(vtk_type, cells) for vtk_type, _, cells in parsed["groups"]] == [(12, None)]
    assert_same_mesh(read(path), read(cube))


# Hand-made files of one triangle, for damage the writers never make.

TRIANGLE = {"Points": np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=np.float64),
            "connectivity": np.array([0, 1, 2], dtype=np.int64), "offsets": np.array([3], dtype=np.int64),
            "types": np.array([5], dtype=np.uint8)}
VTK_TYPES = {"f": "Float", "i": "Int", "u": "UInt"}


def raw(values, stated=None, word="<u4"):
    """One array as VTK stores it uncompressed: its size in bytes, then its bytes."""
    data = np.asarray(values).tobytes()
    return np.array([len(data) if stated is None else stated], dtype=word).tobytes() + data


def packed(values, blocks=None, block_size=None, last=None, sizes=None, compress=zlib.compress, word="<u4"):
    """One array as VTK stores it compressed, in one block: the header (block count, block size, size of
    the last block, compressed sizes) and the block; each header value can be set to lie."""
    data = np.asarray(values).tobytes()
    block = compress(data)
    header = [1 if blocks is None else blocks, len(data) if block_size is None else block_size,
              len(data) if last is None else last] + (sizes or [len(block)])
    return np.array(header, dtype=word).tobytes() + block


def lz4_literals(data):
    """An LZ4 block of literals alone, as a compressor may write incompressible data."""
    length = len(data) - 15
    extension = b"" if length < 0 else b"\xff" * (length // 255) + bytes([length % 255])
    return bytes([min(len(data), 15) << 4]) + extension + data


COMPRESS = {"vtkZLibDataCompressor": zlib.compress, "vtkLZMADataCompressor": lzma.compress,
            "vtkLZ4DataCompressor": lz4_literals}


def appended_triangle(encoding="raw", compressor=None, moved=None, cut=None, word="<u4", **payloads):
    """The triangle with its four arrays appended: each one's payload is given, else `packed` by the
    compressor or `raw`; `moved` sets
    an array's offset; `cut` ends the file after that many bytes; `word` is the header's type."""
    data, at = b"", {}
    for name, values in TRIANGLE.items():
        at[name] = len(data)
        compress = COMPRESS.get(compressor)
        payload = payloads.get(name, packed(values, compress=compress, word=word) if compress else raw(values, word=word))
        data += base64.b64encode(payload) if encoding == "base64" else payload
    at.update(moved or {})
    arrays = {name: f'<DataArray type="{VTK_TYPES[v.dtype.kind]}{v.dtype.itemsize * 8}" Name="{name}" '
                    f'{"NumberOfComponents=\"3\" " if name == "Points" else ""}format="appended" offset="{at[name]}"/>'
              for name, v in TRIANGLE.items()}
    compressed = f' compressor="{compressor}"' if compressor else ""
    header_type = "UInt64" if word == "<u8" else "UInt32"
    text = (f'<VTKFile type="UnstructuredGrid" version="0.1" byte_order="LittleEndian" header_type="{header_type}"'
            f'{compressed}>\n'
            f'<UnstructuredGrid><Piece NumberOfPoints="3" NumberOfCells="1">\n<Points>{arrays["Points"]}</Points>\n'
            f'<Cells>{arrays["connectivity"]}{arrays["offsets"]}{arrays["types"]}</Cells>\n'
            f'</Piece></UnstructuredGrid>\n<AppendedData encoding="{encoding}">\n   _').encode()
    text += data + b"\n</AppendedData>\n</VTKFile>\n"
    return text[:cut]


def binary_points(payload):
    """The hand-written triangle of `vtu` with its Float32 points inline in base64."""
    return vtu(points=base64.b64encode(payload).decode(), data_format="binary")


POINTS32 = TRIANGLE["Points"].astype(np.float32)
DAMAGED_AFTER_8_BYTES = bytes.fromhex(
    "789c2dc5470240300000b09aa56651fcffa50e924b42f8555fddb875e7ded18347274f9ebd78f5e68fd9874f5f2ebefdf8f5075208012d")
BOMB = 1 << 40
BOMB32 = (1 << 32) - 1


@pytest.mark.parametrize("form", [
    appended_triangle(), appended_triangle("base64"), appended_triangle(compressor="vtkZLibDataCompressor"),
    appended_triangle("base64", compressor="vtkLZ4DataCompressor"),
    binary_points(raw(POINTS32)),
    # Padding and white space inside base64 text; the header on its own, as VTK's compressed data has it.
    vtu(points=base64.b64encode(raw(POINTS32)[:4]).decode() + "\n  " + base64.b64encode(POINTS32.tobytes()).decode(),
        data_format="binary"),
    # Lines broken inside groups of four, which VTK reads as other numbers.
    vtu(points="\n".join(textwrap.wrap(base64.b64encode(raw(POINTS32)).decode(), 10)), data_format="binary"),
], ids=["raw", "base64", "zlib", "lz4", "binary", "spaced", "wrapped"])
def test_hand_made_binary_files(tmp_path, form):
    path = tmp_path / "triangle.vtu"
    path.write_bytes(form.encode() if isinstance(form, str) else form)
    mesh = read(path)
    assert mesh.nodes.tolist() == TRIANGLE["Points"].tolist()
    assert mesh.elements[ET.Triangle_3].connectivity.tolist() == [[0, 1, 2]]


def test_float32_points_read_alike_from_text_and_from_binary(tmp_path):
    """Float32 points are the floats the file declares whatever its encoding: digits written as text
    (here a double's) give the float their binary form holds, as VTK reads both."""
    from vtkmodules.util.numpy_support import vtk_to_numpy

    points = np.array([[0.1, 0.2, 0.3], [1 / 3, 0, 0], [0, 1e-7, 2.5]])
    floats = points.astype(np.float32).astype(np.float64)
    (tmp_path / "text.vtu").write_text(vtu(points=" ".join(repr(float(v)) for v in points.ravel())))
    (tmp_path / "binary.vtu").write_text(binary_points(raw(points.astype(np.float32))))
    for name in ("text.vtu", "binary.vtu"):
        assert read(tmp_path / name).nodes.tolist() == floats.tolist(), name
        assert vtk_to_numpy(read_with_vtk(tmp_path / name).GetPoints().GetData()).tolist() == floats.tolist(), name


@pytest.mark.parametrize("form, detail", [
    # Cut short, or a size that the file cannot hold (a bomb among them): refused before memory is taken.
    (appended_triangle(cut=-30), "the file ends before </AppendedData>"),
    (appended_triangle(cut=-10), "the file ends before </VTKFile>"),
    (appended_triangle() + b"x", "malformed XML: text after </VTKFile>"),
    (appended_triangle() + b"<!-- two roots --><VTKFile/>", "malformed XML: a second element <VTKFile> after </VTKFile>"),
    (binary_points(raw(POINTS32)[:-6]), "DataArray '' states 36 bytes of data but the file holds at most 32 more"),
    (vtu(points=base64.b64encode(raw(POINTS32)[:-6]).decode() + " " * 12, data_format="binary"),
     "DataArray '' ends before its data does"),
    (appended_triangle(word="<u8", types=raw(np.array([5], np.uint8), stated=BOMB, word="<u8")),
     f"DataArray 'types' states {BOMB} bytes of data but the file holds at most 2 more"),
    (appended_triangle("base64", types=raw(np.array([5], np.uint8), stated=BOMB32)),
     f"DataArray 'types' states {BOMB32} bytes of data but the file holds at most 1 more"),
    (appended_triangle(compressor="vtkZLibDataCompressor", word="<u8", connectivity=packed(
        TRIANGLE["connectivity"], block_size=BOMB, last=0, word="<u8")),
     f"DataArray 'connectivity' states {BOMB} bytes for compressed block 1 of 1, more than its 16 bytes can hold"),
    (appended_triangle(compressor="vtkZLibDataCompressor", types=packed(np.array([5], np.uint8), blocks=1 << 31)),
     "DataArray 'types' states 2147483648 compressed blocks, more than the file holds"),
    (appended_triangle(compressor="vtkZLibDataCompressor", types=packed(np.array([5], np.uint8), sizes=[400])),
     "DataArray 'types' states 400 bytes of compressed blocks, more than the file holds"),
    # Sizes that lie within the file.
    (appended_triangle(compressor="vtkZLibDataCompressor", Points=packed(TRIANGLE["Points"], block_size=80, last=80)),
     "DataArray 'Points' holds 10 values, expected 9"),
    (appended_triangle(compressor="vtkZLibDataCompressor", connectivity=packed(TRIANGLE["connectivity"], last=32)),
     "DataArray 'connectivity' has a damaged compressed block 1 of 1: it does not decompress to its stated 32 bytes"),
    (appended_triangle(compressor="vtkZLibDataCompressor", connectivity=packed(TRIANGLE["connectivity"], last=16)),
     "DataArray 'connectivity' has a damaged compressed block 1 of 1: it does not decompress to its stated 16 bytes"),
    (appended_triangle(compressor="vtkLZMADataCompressor", connectivity=packed(TRIANGLE["connectivity"], last=16,
                                                                                compress=lzma.compress)),
     "DataArray 'connectivity' has a damaged compressed block 1 of 1: it does not decompress to its stated 16 bytes"),
    (appended_triangle(compressor="vtkLZ4DataCompressor", connectivity=packed(
        TRIANGLE["connectivity"], compress=lambda data: bytes([0x10, 0, 0x40, 8, 0]))),
     "DataArray 'connectivity' has a damaged compressed block 1 of 1: a match refers to bytes before the block's start"),
    (appended_triangle(compressor="vtkZLibDataCompressor", Points=packed(
        TRIANGLE["Points"], compress=lambda data: b"\x78\x9c" + b"\xff" * 13)),
     "DataArray 'Points' has a damaged compressed block 1 of 1: Error -3 while decompressing data: invalid block type"),
    # Its stated 8 bytes come out whole; the damage lies after them.
    (appended_triangle(compressor="vtkZLibDataCompressor", connectivity=packed(
        TRIANGLE["connectivity"], block_size=8, last=8, compress=lambda data: DAMAGED_AFTER_8_BYTES)),
     "DataArray 'connectivity' has a damaged compressed block 1 of 1: Error -3 while decompressing data: "
     "incorrect data check"),
    (appended_triangle(compressor="vtkZLibDataCompressor", Points=packed(
        TRIANGLE["Points"], compress=lambda data: zlib.compress(data)[:-3])),
     "DataArray 'Points' has a damaged compressed block 1 of 1: it does not decompress to its stated 72 bytes"),
    (appended_triangle(moved={"types": 10**6}), "DataArray 'types' has an offset 1000000 beyond the appended data"),
    # An offset at another array: its header and data read as connectivity.
    (appended_triangle(moved={"connectivity": 0}), "the cell connectivity refers to point 4607182418800017408 of 3"),
    (binary_points(raw(POINTS32)).replace("AAAA", "AA!A", 1), "DataArray '' holds a character that is not base64: '!'"),
    (binary_points(raw(POINTS32)).replace("AAAA", "A=AA", 1), "DataArray '' holds misplaced base64 padding"),
    (appended_triangle(compressor="vtkZStdDataCompressor"),
     "<VTKFile> has the compressor 'vtkZStdDataCompressor', which is not one of VTK's compressors "
     "(vtkZLibDataCompressor, vtkLZ4DataCompressor, vtkLZMADataCompressor)"),
    (appended_triangle().replace(b'header_type="UInt32"', b'header_type="UInt16"'),
     "<VTKFile> has an unsupported header_type 'UInt16': VTK's are UInt32 and UInt64"),
    (appended_triangle().replace(b"   _", b"   x"), "the appended data does not start with '_'"),
    (appended_triangle().replace(b'encoding="raw"', b'encoding="hex"'),
     "<AppendedData> has an unsupported encoding 'hex'"),
    (vtu(data_format="appended"), "DataArray '' is appended but the file has no <AppendedData>"),
    # The checks of the values are the ASCII reader's.
    (appended_triangle(connectivity=raw(np.array([0, 1, 3]))), "the cell connectivity refers to point 3 of 3"),
    (appended_triangle(connectivity=raw(np.array([0, 1, 2 ** 63], np.uint64))).replace(b'"Int64" Name="c',
                                                                                         b'"UInt64" Name="c'),
     f"DataArray 'connectivity' holds a value out of range for Int64: {2 ** 63}"),
    (appended_triangle(connectivity=raw(np.array([0, 1, 1.5]))).replace(b'"Int64" Name="c', b'"Float64" Name="c'),
     "DataArray 'connectivity' holds a value that is not an integer: 1.500000"),
    (appended_triangle(Points=raw(np.zeros(8))), "DataArray 'Points' holds 8 values, expected 9"),
    (appended_triangle(Points=raw(np.zeros(9), stated=71)),
     "DataArray 'Points' holds 71 bytes, not a whole number of Float64 values"),
])
def test_damaged_binary_files(tmp_path, form, detail):
    path = tmp_path / "bad.vtu"
    path.write_bytes(form.encode() if isinstance(form, str) else form)
    error = refused(path)
    assert type(error) is ValueError
    assert str(error).startswith(f"Invalid VTU file {str(path)!r}: {detail}")


def test_lzma_data_stating_more_than_the_machine_holds_is_refused_before_memory_is_taken(tmp_path):
    # LZMA data can grow 16384 times (and 8 MiB of it to 128 GiB), so the size is held to free memory.
    block = b"\0" * (8 << 20)
    path = tmp_path / "lzma.vtu"
    path.write_bytes(appended_triangle(compressor="vtkLZMADataCompressor", connectivity=packed(
        TRIANGLE["connectivity"], word="<u8", block_size=len(block) << 14, last=0, compress=lambda data: block),
        word="<u8"))
    with pytest.raises(MemoryError) as info:
        read(path)
    assert str(info.value).startswith("DataArray 'connectivity''s data would need 131072 MiB, more than the ")


def test_lzma_data_without_the_host_lzma_module_is_refused_by_name(tmp_path, monkeypatch):
    path = tmp_path / "lzma.vtu"
    path.write_bytes(appended_triangle(compressor="vtkLZMADataCompressor"))
    assert read(path).nodes.tolist() == TRIANGLE["Points"].tolist()
    monkeypatch.setitem(sys.modules, "lzma", None)
    assert str(refused(path)) == (f"Invalid VTU file {str(path)!r}: DataArray 'Points' is compressed with "
                                  "vtkLZMADataCompressor, which cannot be decompressed here")


def test_bytes_in_memory_and_other_files_read_alike(tmp_path):
    data = appended_triangle(compressor="vtkZLibDataCompressor")
    parsed = _io.parse_vtu(data)
    (tmp_path / "t.vtu").write_bytes(data)
    with open(tmp_path / "t.vtu", "rb") as handle:
        from_file = _io.read_vtu(handle.fileno())
    np.testing.assert_array_equal(parsed["points"], from_file["points"])
    with pytest.raises(OSError):
        _io.read_vtu(-1)


# ---- what XML holds, as VTK's XML parser reads it --------------------------------------------

def empty_appended_data_before(text):
    """The file with an <AppendedData> element of no data before its own."""
    at = text.index(b"<AppendedData")
    return text[:at] + b'<AppendedData encoding="raw">_</AppendedData>\n' + text[at:]


SPACED_NAME = 'type="Float64" Name="v"'
DECLARATION = '<?xml version="1.0"?>'


@pytest.mark.parametrize("text, detail", [
    # A NUL byte, or bytes that are not UTF-8, in any attribute value; XML's references take a lower-case x.
    (named("t\0x"), f"{NAME_OF_ARRAY} holds the character U+0000, which XML cannot hold"),
    (vtu().replace('version="0.1"', 'version="0\0.1"'),
     "malformed XML: the attribute version of <VTKFile> holds the character U+0000, which XML cannot hold"),
    (vtu().encode().replace(b'version="0.1"', b'version="0.1\xff"'),
     "malformed XML: the attribute version of <VTKFile> holds bytes that are not UTF-8 text"),
    (vtu().encode().replace(b'format="ascii"', b'format="ascii\xed\xa0\x80"', 1),
     "malformed XML: the attribute format of <DataArray> holds bytes that are not UTF-8 text"),
    (named("&#X41;"), f"{NAME_OF_ARRAY} holds a bad character reference '&#X41;'"),
    (named("&#x110000;"), f"{NAME_OF_ARRAY} refers to a character XML cannot hold: &#x110000;"),
    (named("&nbsp;"), f"{NAME_OF_ARRAY} refers to the entity &nbsp;, which the file does not define"),
    (named("a&b"), f"{NAME_OF_ARRAY} holds an '&' that begins no reference, where XML holds it only as &amp;"),
    # The XML declaration belongs at the very start, once, with a version.
    (" " + vtu(), "malformed XML: an XML declaration before <VTKFile>: it belongs at the very start of the file"),
    (vtu().replace("<!-- made by hand -->", DECLARATION),
     "malformed XML: an XML declaration before <VTKFile>: it belongs at the very start of the file"),
    (vtu().replace("<Cells>", "<Cells>" + DECLARATION),
     "malformed XML: an XML declaration in <Cells>: it belongs at the very start of the file"),
    (vtu().replace(DECLARATION, "<?xml?>"), "malformed XML: the XML declaration is not well-formed: '<?xml?>'"),
    # Tags, names and comments.
    (vtu(points="0 0 0 1 0 0 0 1 0<a></b>"), "malformed XML: <a> is ended by </b>"),
    (vtu().replace("</Cells>", "</Cells x='1'>"), "malformed XML: the end tag </Cells> holds more than its name"),
    (named("v").replace(SPACED_NAME, SPACED_NAME.replace(" ", "")),
     "malformed XML: <DataArray> has no white space between its attribute type and 'Name'"),
    (named("v").replace(SPACED_NAME, SPACED_NAME.replace(" ", "\0")),
     "malformed XML: <DataArray> has no white space between its attribute type and '\\x00Name'"),
    (named("v").replace(SPACED_NAME, SPACED_NAME + ' 1x="a"'),
     "malformed XML: <DataArray> has an attribute named '1x', which is not an XML name"),
    (named("v").replace(SPACED_NAME, SPACED_NAME + ' x\x01y="a"'),
     "malformed XML: <DataArray> has an attribute named 'x\\x01y', which is not an XML name"),
    (vtu().encode().replace(b"<Cells>", b"<Cells><x\xff/>"),
     "malformed XML: an element in <Cells> is named 'x\\xff', which is not an XML name"),
    # A letter of XML's later editions that VTK's parser does not take in names (U+2070).
    (vtu().replace("<Cells>", "<Cells><x\u2070/>"),
     "malformed XML: an element in <Cells> is named 'x\u2070', which is not an XML name"),
    (vtu().replace("made by hand", "made -- by hand"),
     "malformed XML: a comment before <VTKFile> holds '--', which XML holds only at its end"),
    (vtu(points="0 0 0 1 0 0 0 1 0<!-- x --->"),
     "malformed XML: a comment in <DataArray> holds '--', which XML holds only at its end"),
    (vtu().replace("<!-- made by hand -->", "<?XML x?>"),
     "malformed XML: a processing instruction before <VTKFile> has the target 'XML', a name XML keeps for itself"),
    (vtu().replace("<!-- made by hand -->", "<!DOCTYPE VTKFile><!DOCTYPE VTKFile>"),
     "malformed XML: a second document type declaration"),
    (vtu().replace("<Cells>", "<Cells><!DOCTYPE VTKFile>"), "malformed XML: unexpected '<!DOCTYPE' in <Cells>"),
    # Encodings: VTK's XML parser reads no other than UTF-8, US-ASCII and ISO-8859-1 from a file of bytes.
    (vtu().encode("utf-16"),
     "the file is encoded in UTF-16, which is not supported: VTU files are read in UTF-8, US-ASCII or ISO-8859-1"),
    (vtu().replace(DECLARATION, '<?xml version="1.0" encoding="windows-1252"?>'),
     "the file's encoding 'windows-1252' is not supported: VTU files are read in UTF-8, US-ASCII or ISO-8859-1"),
    (named("caf\xe9").replace(DECLARATION, '<?xml version="1.0" encoding="US-ASCII"?>'),
     f"{NAME_OF_ARRAY} holds bytes that are not US-ASCII text"),
    # The arrays of the second would read the first one's markup as data.
    (empty_appended_data_before(appended_triangle()),
     "the file holds two <AppendedData> elements, where VTU files hold one"),
    # Characters between tags, in comments, processing instructions and literals, named by where they stand.
    (vtu().replace("<Cells>", "<Cells>\0"),
     "malformed XML: the text in <Cells> holds the character U+0000, which XML cannot hold"),
    (vtu().encode().replace(b"</Points>\n", b"</Points>\xff\n"),
     "malformed XML: the text in <Piece> after </Points> holds bytes that are not UTF-8 text"),
    (vtu(points="0 0 0 1 0 0 0 1 0 &#X41;"),
     "malformed XML: the text in <DataArray> holds a bad character reference '&#X41;'"),
    (vtu().replace("<Cells>", "<Cells> & "),
     "malformed XML: the text in <Cells> holds an '&' that begins no reference, where XML holds it only as &amp;"),
    (vtu().replace("</Cells>", "</Cells>&nbsp;"),
     "malformed XML: the text in <Piece> after </Cells> refers to the entity &nbsp;, which the file does not define"),
    (vtu().replace("<Piece", "]]><Piece"),
     "malformed XML: the text in <UnstructuredGrid> holds ']]>', which XML holds only at the end of a CDATA section"),
    (vtu(points='0 0 0 1 0 0 0 1 0<InformationKey name="k">\x01</InformationKey>'),
     "malformed XML: the text in <InformationKey> holds the character U+0001, which XML cannot hold"),
    (vtu().replace("by hand", "by\0hand"),
     "malformed XML: a comment before <VTKFile> holds the character U+0000, which XML cannot hold"),
    (vtu().encode().replace(b"<Cells>", b"<Cells><!-- \xc3 -->"),
     "malformed XML: a comment in <Cells> holds bytes that are not UTF-8 text"),
    (vtu().replace(DECLARATION, '<?xml version="1.0" encoding="US-ASCII"?>').replace("by hand", "by h\xe9nd"),
     "malformed XML: a comment before <VTKFile> holds bytes that are not US-ASCII text"),
    # Past the first few KiB of a long comment.
    (vtu() + "<!--" + "c" * 5000 + "\0-->",
     "malformed XML: a comment after </VTKFile> holds the character U+0000, which XML cannot hold"),
    (vtu().replace("<Cells>", "<Cells><?pi \uffff?>"),
     "malformed XML: a processing instruction in <Cells> holds the character U+FFFF, which XML cannot hold"),
    (vtu().replace("<!-- made by hand -->", '<!DOCTYPE VTKFile SYSTEM "a\0b">'),
     "malformed XML: the document type declaration holds the character U+0000, which XML cannot hold"),
    (vtu().replace("<!-- made by hand -->", '<!DOCTYPE VTKFile PUBLIC "{x}" "y">'),
     "malformed XML: the document type declaration is not well-formed"),
    (appended_triangle().replace(b"<AppendedData", b"\0<AppendedData"),
     "malformed XML: the text in <VTKFile> after </UnstructuredGrid> holds the character U+0000, which XML cannot "
     "hold"),
])
def test_refuses_what_xml_does_not_hold_as_vtk_does(tmp_path, text, detail):
    path = tmp_path / "bad.vtu"
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    assert str(refused(path)) == f"Invalid VTU file {str(path)!r}: {detail}"
    assert vtk_refuses(path)


def point_data(content):
    """The hand-written triangle with a PointData element of one array and then `content`."""
    return vtu(extra=f'<PointData><DataArray type="Float64" Name="t" format="ascii">1 2 3</DataArray>{content}'
                     f'</PointData>')


ROOT_ATTRIBUTES = 'version="0.1"'


@pytest.mark.parametrize("text, detail", [
    # Elements where VTK reads arrays only, which it does not read as one.
    (point_data("<Foo/>"),
     "<PointData> holds the element <Foo>, which is not an array: VTK reads no file with one there"),
    (vtu(extra='<CellData><InformationKey name="k"/></CellData>'),
     "<CellData> holds the element <InformationKey>, which is not an array: VTK reads no file with one there"),
    (vtu().replace("</DataArray></Points>", "</DataArray><Foo/></Points>"),
     "<Points> holds the element <Foo>, which is not an array: VTK reads no file with one there"),
    # What the root says of binary data, which VTK checks in every file, an ASCII one too.
    (vtu().replace(ROOT_ATTRIBUTES, ROOT_ATTRIBUTES + ' byte_order="Middle"'),
     "<VTKFile> has an unsupported byte_order 'Middle': VTK's are LittleEndian and BigEndian"),
    (vtu().replace(ROOT_ATTRIBUTES, ROOT_ATTRIBUTES + ' header_type="Int64"'),
     "<VTKFile> has an unsupported header_type 'Int64': VTK's are UInt32 and UInt64"),
    (vtu().replace(ROOT_ATTRIBUTES, ROOT_ATTRIBUTES + ' compressor="zlib"'),
     "<VTKFile> has the compressor 'zlib', which is not one of VTK's compressors (vtkZLibDataCompressor, "
     "vtkLZ4DataCompressor, vtkLZMADataCompressor)"),
    # The piece is read only where VTK looks for it: in the first <UnstructuredGrid> of <VTKFile>.
    (vtu().replace("<UnstructuredGrid>", "").replace("</UnstructuredGrid>", ""),
     "<VTKFile> holds no <UnstructuredGrid>"),
    (vtu().replace("<Piece ", "<Part><Piece ").replace("</Piece>", "</Piece></Part>"),
     "<UnstructuredGrid> holds no <Piece>"),
    (vtu().replace("<UnstructuredGrid>", "<UnstructuredGrid/><UnstructuredGrid>"),
     "a second <UnstructuredGrid> holds a <Piece>, which is ambiguous: VTK reads the first <UnstructuredGrid> only"),
])
def test_refuses_what_vtk_refuses_where_it_reads_the_piece(tmp_path, text, detail):
    path = tmp_path / "bad.vtu"
    path.write_text(text)
    assert str(refused(path)) == f"Invalid VTU file {str(path)!r}: {detail}"
    assert vtk_refuses(path)


def first_cell(grid):
    return [grid.GetCell(0).GetPointId(j) for j in range(grid.GetCell(0).GetNumberOfPoints())]


def point_array_names(grid):
    data = grid.GetPointData()
    return [data.GetArrayName(i) for i in range(data.GetNumberOfArrays())]


TURNED_CONNECTIVITY = '<DataArray type="Int32" Name="connectivity" format="ascii">2 1 0</DataArray>'
SECOND_CELLS = (f'<Cells>{TURNED_CONNECTIVITY}<DataArray type="Int32" Name="offsets" format="ascii">3</DataArray>'
                '<DataArray type="UInt8" Name="types" format="ascii">5</DataArray></Cells>')


@pytest.mark.parametrize("text, vtk_reads, detail", [
    (point_data("").replace("</PointData>", '</PointData><PointData><DataArray type="Float64" Name="u" '
                                            'format="ascii">4 5 6</DataArray></PointData>'),
     lambda grid: point_array_names(grid) == ["u"],
     "<Piece> holds two <PointData> elements, which is ambiguous: VTK reads the last one only"),
    (vtu().replace("</Points>", '</Points><Points><DataArray type="Float32" NumberOfComponents="3" '
                                'format="ascii">5 5 5 6 6 6 7 7 7</DataArray></Points>'),
     lambda grid: vtk_to_numpy(grid.GetPoints().GetData()).tolist() == [[5, 5, 5], [6, 6, 6], [7, 7, 7]],
     "<Piece> holds two <Points> elements, which is ambiguous: VTK reads the last one only"),
    (vtu().replace("</Cells>", "</Cells>" + SECOND_CELLS), lambda grid: first_cell(grid) == [2, 1, 0],
     "<Piece> holds two <Cells> elements, which is ambiguous: VTK reads the last one only"),
    (vtu().replace("</Cells>", TURNED_CONNECTIVITY + "</Cells>"), lambda grid: first_cell(grid) == [0, 1, 2],
     "<Cells> holds two arrays named 'connectivity', which is ambiguous: VTK reads the first one only"),
], ids=["point-data", "points", "cells", "connectivity"])
def test_sections_of_which_vtk_reads_one_are_refused_as_ambiguous(tmp_path, text, vtk_reads, detail):
    path = tmp_path / "twice.vtu"
    path.write_text(text)
    assert vtk_reads(read_with_vtk(path))
    assert str(refused(path)) == f"Invalid VTU file {str(path)!r}: {detail}"


@pytest.mark.parametrize("text", [
    # Points in an Array element, which VTK reads as it reads a DataArray.
    vtu().replace("<Points><DataArray", "<Points><Array").replace("</DataArray></Points>", "</Array></Points>"),
    # Empty attributes of binary data, which VTK reads as their defaults.
    appended_triangle().replace(b'byte_order="LittleEndian" header_type="UInt32"', b'byte_order="" header_type=""'),
    binary_points(raw(POINTS32)).replace(ROOT_ATTRIBUTES, ROOT_ATTRIBUTES + ' header_type="" byte_order=""'),
    # A piece outside the grid, where VTK does not look for one.
    vtu().replace("</UnstructuredGrid>", '</UnstructuredGrid><Piece NumberOfPoints="0" NumberOfCells="0"/>'),
], ids=["points-array", "appended-empty-attributes", "binary-empty-attributes", "piece-outside-the-grid"])
def test_reads_what_vtk_reads_where_it_looks(tmp_path, text):
    path = tmp_path / "read.vtu"
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    mesh = read(path)
    grid = read_with_vtk(path)
    assert mesh.nodes.tolist() == vtk_to_numpy(grid.GetPoints().GetData()).tolist() == TRIANGLE["Points"].tolist()
    assert mesh.elements[ET.Triangle_3].connectivity.tolist() == [first_cell(grid)] == [[0, 1, 2]]


def ended_by(text, after_data=b"", after_root=b""):
    """The appended file `text` with this between </AppendedData> and </VTKFile>, and this after it."""
    end = b"</AppendedData>\n</VTKFile>\n"
    assert text.endswith(end)
    return text[:-len(end)] + b"</AppendedData>" + after_data + b"</VTKFile>" + after_root


@pytest.mark.parametrize("text", [
    # Longer than any fixed look at the end of the file.
    ended_by(appended_triangle(), after_root=b"<!--" + b"c" * 4100 + b"-->"),
    ended_by(appended_triangle("base64"), after_root=b" " * 5000),
    ended_by(appended_triangle(compressor="vtkZLibDataCompressor"), after_root=b"\n<?pi " + b"x" * 5000 + b"?>"),
    ended_by(appended_triangle(), after_data=b"<!---->"),
    ended_by(appended_triangle(), after_data=b"\n<?pi x?><!-- y -->\n"),
    # The end's own markup inside a comment or a processing instruction (which may hold '<?').
    ended_by(appended_triangle(), after_root=b"<!-- </AppendedData></VTKFile> -->"),
    ended_by(appended_triangle(), after_root=b"<?pi a <?b </AppendedData></VTKFile> ?>"),
], ids=["long-comment", "spaces", "long-instruction", "empty-comment-between", "between", "end-in-comment",
        "end-in-instruction"])
def test_reads_appended_data_followed_by_what_xml_holds_after_it(tmp_path, text):
    path = tmp_path / "ended.vtu"
    path.write_bytes(text)
    assert read(path).nodes.tolist() == TRIANGLE["Points"].tolist()
    assert read_with_vtk(path).GetNumberOfPoints() == 3


@pytest.mark.parametrize("text, detail", [
    (ended_by(appended_triangle(), after_data=b" x "),
     "malformed XML: text after </AppendedData>, where only </VTKFile> may follow"),
    (ended_by(appended_triangle(), after_data=b"<a/>"),
     "malformed XML: the element <a> after </AppendedData>, where only </VTKFile> may follow"),
    (ended_by(appended_triangle(), after_data=b"<?pi \xff?>"),
     "malformed XML: a processing instruction in <VTKFile> after </AppendedData> holds bytes that are not UTF-8 text"),
    (appended_triangle() + b"<![CDATA[x]]>", "malformed XML: unexpected '<![CDATA[' after </VTKFile>"),
    (appended_triangle() + b"</VTKFile>", "malformed XML: unexpected </VTKFile> after </VTKFile>"),
    (appended_triangle() + b"<!-- \0 -->",
     "malformed XML: a comment after </VTKFile> holds the character U+0000, which XML cannot hold"),
])
def test_refuses_an_end_after_appended_data_that_xml_does_not_hold(tmp_path, text, detail):
    """VTK's reader does not look past the appended data; XML's rules hold there as in the rest of the file."""
    path = tmp_path / "ended.vtu"
    path.write_bytes(text)
    assert str(refused(path)) == f"Invalid VTU file {str(path)!r}: {detail}"
    assert not vtk_refuses(path)


@pytest.mark.parametrize("text, name", [
    # ISO-8859-1, which VTK's parser reads into UTF-8 names.
    (named("t@").encode().replace(DECLARATION.encode(), b'<?xml version="1.0" encoding="ISO-8859-1"?>')
     .replace(b"t@", b"caf\xe9"), "café"),
    (("\ufeff" + named("x").replace(DECLARATION, "<?xml version='1.1' encoding='utf-8' standalone='no' ?>"))
     .encode(), "x"),
    (named("y").replace("<!-- made by hand -->", '<!DOCTYPE VTKFile SYSTEM "vtk.dtd" [ ]><?xml-stylesheet x?>'),
     "y"),
    # Characters and references that stand across the pieces the quick test of plain text takes.
    (named("w").replace("<Cells>", "<Cells><!--" + "c" * 4094 + "\u00e9\u4e2d -->" + "x" * 4093 + "&amp;&#x41;]]"),
     "w"),
    # Names of XML's letters beyond ASCII, digits, '-', '.' and ':' after their first character.
    (named("z").replace(SPACED_NAME, SPACED_NAME + ' \u00e9l\u00b7-.9:="a"')
     .replace("<Cells>", "<Cells><\u0391\u0301/>"), "z"),
])
def test_reads_what_xml_holds_as_vtk_reads_it(tmp_path, text, name):
    path = tmp_path / "xml.vtu"
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    assert list(read(path).nodeFields) == [name]
    assert [n for n, _ in vtk_point_arrays(path)] == [name]


def test_offsets_are_where_each_cell_ends_as_vtk_reads_them(tmp_path):
    """Offsets of one more value, starting at 0, are each cell's start and end to some writers; VTK reads a
    tetrahedron without points and a triangle of four: a file that reads one way here and another in VTK is
    refused."""
    cells = dict(points="0 0 0 1 0 0 0 1 0 0 0 1", connectivity="0 1 2 3 1 2 3", types="10 5",
                 piece='NumberOfPoints="4" NumberOfCells="2"')
    path = tmp_path / "offsets.vtu"
    path.write_text(vtu(offsets="0 4 7", **cells))
    assert [(kind, len(points)) for kind, points in cells_as_vtk_reads_them(read_with_vtk(path))] == [(10, 0), (5, 4)]
    assert str(refused(path)) == (f"Invalid VTU file {str(path)!r}: the cell offsets hold 3 values, expected 2: the "
                                  f"end of each cell (VTK reads a leading 0 as an empty first cell)")

    path.write_text(vtu(offsets="4 7", **cells))
    mesh = read(path)
    assert [cells for _, cells in cells_as_vtk_reads_them(read_with_vtk(path))] == [
        mesh.nodes[row].tolist() for row in (mesh.elements[ET.Tetrahedron_4].connectivity[0],
                                             mesh.elements[ET.Triangle_3].connectivity[0])]


def bytes_read():
    """The bytes this process has read from files so far (Linux's count of them)."""
    with open("/proc/self/io") as counts:
        return next(int(line.split()[1]) for line in counts if line.startswith("rchar:"))


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="the system does not count the bytes read")
@pytest.mark.parametrize("start, detail", [
    (b"", "not a VTK XML file"),
    (b'<?xml version="1.0"?>\n<VTKFile type="PolyData">', "not a VTK unstructured grid file (type 'PolyData')"),
])
def test_a_file_that_does_not_start_as_a_vtk_file_is_refused_before_the_rest_is_read(tmp_path, start, detail):
    path = tmp_path / "zeros.vtu"
    with open(path, "wb") as handle:
        handle.write(start)
        handle.truncate(1 << 30)  # then a sparse gigabyte of NUL bytes, which takes no disk
    before = bytes_read()
    assert str(refused(path)) == f"Invalid VTU file {str(path)!r}: {detail}"
    assert bytes_read() - before < 1 << 20


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="the system does not count the bytes read")
def test_base64_appended_data_is_read_once_however_many_arrays_it_holds(tmp_path):
    # Short arrays before a long one: each reads its own text, not the next MiB of the file.
    arrays = [np.array([i], dtype=np.float64) for i in range(500)] + [np.arange(1 << 18, dtype=np.float64)]
    elements, data = [], b""
    for i, values in enumerate(arrays):
        elements.append(f'<DataArray type="Float64" Name="f{i}" format="appended" offset="{len(data)}"/>')
        data += base64.b64encode(raw(values))
    path = tmp_path / "fields.vtu"
    path.write_bytes(('<VTKFile type="UnstructuredGrid" version="0.1"><UnstructuredGrid><FieldData>' +
                      "".join(elements) + '</FieldData><Piece NumberOfPoints="0" NumberOfCells="0"/>'
                      '</UnstructuredGrid><AppendedData encoding="base64">_').encode() + data +
                     b"</AppendedData></VTKFile>\n")
    before = bytes_read()
    with open(path, "rb") as handle:
        grid = _io.read_vtu(handle.fileno())
    assert bytes_read() - before < 2 * path.stat().st_size
    assert [(name, values.tolist()) for name, values in grid["field_data"]] == [
        (f"f{i}", values.tolist()) for i, values in enumerate(arrays)]
