""""load-meshio" reads .vtu files as VTK's own reader reads them, VTK judging in a child process: random files
VTK writes of several pieces and arrays in every data form, appended data whose arrays lie in any order (read
in a time linear in the arrays), and pieces of nodes without cells; and binary legacy .vtk files, whose
values are big-endian."""
import base64
import logging
import re

import meshio
import numpy as np
import pytest
import vtk

from corvane.adapters import readers
from vtk_judge import as_vtk_reads_it, grid_of, read_by_vtk_in_child, vtk_written_legacy, vtk_written_pieces

# The number types of VTU data arrays, and VTK's linear and quadratic cell types with their point counts.
TYPES = ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32", "float64")
CELL_POINTS = {1: 1, 3: 2, 5: 3, 9: 4, 10: 4, 12: 8, 13: 6, 14: 5, 21: 3, 22: 6, 23: 8, 24: 10, 25: 20}

# Every data form VTK writes: ASCII, and binary, appended (base64) and raw appended data with each compressor.
FORMS = ["ascii"] + [f"{mode}{compressor}" for mode in ("binary", "appended", "raw")
                     for compressor in ("", "-zlib", "-lz4", "-lzma")]

LZ4 = (f"meshio {meshio.__version__}'s vtu reader reads no LZ4-compressed data (vtkLZ4DataCompressor); it reads "
       f"zlib and LZMA compression")


def random_values(rng, dtype, count, finite):
    """`count` values of `dtype` of random bits; finite ones only where `finite` (VTK reads the text `-inf`
    as `inf`)."""
    values = rng.integers(0, 256, count * np.dtype(dtype).itemsize, dtype=np.uint8).view(dtype)
    if finite and values.dtype.kind == "f":
        values[~np.isfinite(values)] = 0.5
    return values


def random_pieces(rng, finite, types=TYPES, most=4):
    """The grids of a file's 1 to `most` pieces: 20 to 40 points each (their coordinates all Float32 or all
    Float64), up to 7 cells of random types on them (the first piece at least one: see
    `test_load_meshio_numbers_the_nodes_of_every_piece_on`), and up to 4 point and 4 cell data arrays of
    random `types` and 1 to 9 components, the same in every piece (values finite where `finite`)."""
    fields = [[(f"{kind}{k}", types[rng.integers(len(types))], int(rng.integers(1, 10)))
               for k in range(rng.integers(5))] for kind in ("p", "c")]
    coordinates = ("float32", "float64")[rng.integers(2)]
    grids = []
    for piece in range(rng.integers(1, most + 1)):
        points = int(rng.integers(20, 41))
        types = rng.choice(list(CELL_POINTS), rng.integers(0 if piece else 1, 8))
        cells = [(int(t), rng.choice(points, CELL_POINTS[t], replace=False).tolist()) for t in types]
        point_data, cell_data = (random_arrays(rng, named, count, finite)
                                 for named, count in zip(fields, (points, len(cells))))
        nodes = random_values(rng, coordinates, 3 * points, True).reshape(points, 3)
        grids.append(grid_of(nodes, cells, point_data, cell_data))
    return grids


def random_arrays(rng, named, count, finite):
    """Arrays of `count` tuples of random values (`random_values`), by name, of each (name, type, components)
    of `named`: one value a tuple where one component."""
    return {name: random_values(rng, dtype, count * width, finite).reshape((count, width)[:1 + (width > 1)])
            for name, dtype, width in named}


def by_cell_type(read):
    """What `as_vtk_reads_it` gives, its cells and cell data in the order of their types (a mesh document
    holds its elements type by type, each type's in the file's order)."""
    order = np.argsort([vtk_type for vtk_type, _ in read["cells"]], kind="stable")
    return {**read, "cells": [read["cells"][k] for k in order],
            "cell data": {name: values[order] for name, values in read["cell data"].items()}}


def loaded(path):
    """What "load-meshio" reads of `path`, as VTK gives the mesh document (`as_vtk_reads_it`), without the
    id arrays the document adds."""
    read = as_vtk_reads_it(readers._load_meshio({"path": path}, {})["mesh"].to_vtk_unstructured_grid())
    for kind in ("point data", "cell data"):
        read[kind] = {name: values for name, values in read[kind].items() if not name.startswith("corvane_")}
    return by_cell_type(read)


def assert_read_alike(read, expected, path):
    """`read` (by `loaded`) of `path` holds what VTK read (`expected`) bit for bit: the coordinates' values
    (the document holds them as Float64), the arrays' types, shapes and bits."""
    expected = by_cell_type(expected)
    np.testing.assert_array_equal(read["points"], expected["points"].astype(np.float64), path.name)
    assert read["cells"] == expected["cells"], path.name
    for kind in ("point data", "cell data"):
        assert read[kind].keys() == expected[kind].keys(), (path.name, kind)
        for name, values in expected[kind].items():
            assert (read[kind][name].dtype, read[kind][name].shape) == (values.dtype, values.shape), (path.name, name)
            assert read[kind][name].tobytes() == values.tobytes(), (path.name, name)


def test_load_meshio_reads_random_vtk_files_as_vtk_does(tmp_path, caplog):
    """A file of each form, header type and byte order, of random pieces and arrays (raw appended data of
    several arrays was read with one array in another's place, and a cell field of the other byte order
    was given in that order, which the VTK array made of the document reads as the machine's). meshio
    reads no LZ4 data: it is refused saying so."""
    rng = np.random.default_rng(0)
    paths = []
    for form in FORMS:
        for header in ("UInt32", "UInt64"):
            for byte_order in ("LittleEndian", "BigEndian"):
                paths.append(tmp_path / f"{form}-{header}-{byte_order}.vtu")
                vtk_written_pieces(paths[-1], random_pieces(rng, form == "ascii"), form, header, byte_order)
    for path, expected in zip(paths, read_by_vtk_in_child(paths, tmp_path / "vtk.pickle")):
        assert expected is not None, path.name
        if "-lz4" in path.name:
            with caplog.at_level(logging.CRITICAL), pytest.raises(readers.MeshLoadError, match=re.escape(LZ4)):
                loaded(path)
            continue
        assert_read_alike(loaded(path), expected, path)


# The number types of the arrays VTK's legacy writer writes, by the file's version (meshio's own 5.1 reader
# knows the names of few of them and reads VTK's `int` as 64-bit integers; its 4.2 reader lacks `signed_char`).
LEGACY_TYPES = dict.fromkeys((42, 51), ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
                                        "float32", "float64"))


@pytest.mark.parametrize("version", LEGACY_TYPES)
def test_load_meshio_reads_binary_legacy_files_as_vtk_does(tmp_path, version):
    """Random grids in binary legacy files, each a point array the active scalars and a cell array of
    three components the active vectors where there are such: meshio gives their big-endian values as
    they lie, which the VTK arrays made of the mesh document read as the machine's (7 as 117440512)."""
    rng = np.random.default_rng(version)
    paths = [tmp_path / f"{k}.vtk" for k in range(4)]
    for path in paths:
        grid = random_pieces(rng, False, LEGACY_TYPES[version], most=1)[0]
        for data, active, fits in ((grid.GetPointData(), "SetActiveScalars", range(1, 5)),
                                   (grid.GetCellData(), "SetActiveVectors", (3,))):
            fitting = [data.GetArrayName(k) for k in range(data.GetNumberOfArrays())
                       if data.GetArray(k).GetNumberOfComponents() in fits]
            getattr(data, active)(fitting[0] if fitting else None)
        vtk_written_legacy(path, grid, version)
    for path, expected in zip(paths, read_by_vtk_in_child(paths, tmp_path / "vtk.pickle")):
        assert expected is not None, path.name
        assert_read_alike(loaded(path), expected, path)


# VTK's arrays by the number type its legacy writer names them with (`vtkIdType` values written as 32-bit).
VTK_ARRAYS = ("vtkCharArray", "vtkSignedCharArray", "vtkUnsignedCharArray", "vtkShortArray", "vtkUnsignedShortArray",
              "vtkIntArray", "vtkUnsignedIntArray", "vtkLongArray", "vtkUnsignedLongArray", "vtkLongLongArray",
              "vtkUnsignedLongLongArray", "vtkIdTypeArray", "vtkFloatArray", "vtkDoubleArray")


@pytest.mark.parametrize("version", LEGACY_TYPES)
@pytest.mark.parametrize("binary", [True, False], ids=["binary", "ascii"])
def test_load_meshio_reads_every_number_type_vtks_legacy_writer_names(tmp_path, version, binary):
    """meshio's 5.1 reader took VTK's `int` for 64-bit integers and knows few of the other names; its 4.2
    reader lacked `signed_char` and the 64-bit ones."""
    grid = grid_of(np.arange(9.0).reshape(3, 3), [(5, [0, 1, 2])], {}, {})
    for name in VTK_ARRAYS:
        array = getattr(vtk, name)()
        array.SetName(name)
        array.SetNumberOfTuples(3)
        for k, value in enumerate((100, 101, 102) if "Unsigned" in name else (-100, 7, 102)):
            array.SetTuple1(k, value)
        grid.GetPointData().AddArray(array)
    path = tmp_path / "types.vtk"
    vtk_written_legacy(path, grid, version, binary)
    read = loaded(path)["point data"]
    for name in VTK_ARRAYS:
        expected = [100, 101, 102] if "Unsigned" in name else [-100, 7, 102]
        assert read[name].tolist() == expected, name


def test_meshio_read_by_others_keeps_its_own_number_types(tmp_path):
    """VTK's number types are meshio's legacy readers' while "load-meshio" reads only: meshio's own read of
    a file of version 5.1 still gives VTK's `int` as meshio's reader always has, as 64-bit integers."""
    grid = grid_of(np.arange(9.0).reshape(3, 3), [(5, [0, 1, 2])], {"i": np.int32([-100, 7, 102])}, {})
    path = tmp_path / "int.vtk"
    vtk_written_legacy(path, grid, 51, binary=False)
    assert b"\ni 1 3 int\n" in path.read_bytes()
    assert loaded(path)["point data"]["i"].dtype == np.int32
    values = meshio.read(path).point_data["i"]
    assert (values.dtype, values.tolist()) == (np.int64, [-100, 7, 102])


def five_arrays(path, form):
    """The file VTK writes in `form` of 31 nodes, a vertex and a line, with five Float64 node fields `a0` ..
    `a4` holding 0 .. 4 (their offsets in raw appended data such that meshio takes `a4` for `a3`), a
    `twin` of `a2` and an Int8 element field."""
    point_data = {f"a{k}": np.full(31, float(k)) for k in range(5)}
    point_data["twin"] = point_data["a2"].copy()
    grid = grid_of(np.arange(93.0).reshape(31, 3), [(1, [0]), (3, [1, 2])], point_data, {"e": np.int8([7, 8])})
    vtk_written_pieces(path, [grid], form)


def rearranged(path, how):
    """The appended data of the file VTK wrote at `path` laid out otherwise: its arrays in "reversed" order,
    "gaps" of bytes no array names before each (characters of base64 in base64 data, which XML holds), `twin`
    "shared" with `a2` (at its offset, its own data left where no array names it), or the size of each array
    of uncompressed base64 data encoded "apart" from its values (padded to whole characters: VTK encodes
    both as one stream)."""
    text = path.read_bytes()
    start = text.index(b"_", text.index(b"<AppendedData")) + 1
    end = text.rindex(b"\n", start, text.index(b"</AppendedData>"))
    offsets = sorted({int(offset) for offset in re.findall(rb'offset="(\d+)"', text[:start])})
    blocks = {offset: text[start + offset:start + stop] for offset, stop in zip(offsets, offsets[1:] + [end - start])}
    size = 8 if b'header_type="UInt64"' in text[:start] else 4
    gap = b"\7" * 5 if b'encoding="raw"' in text[:start] else b"QUJDR"
    data, moved = b"", {}
    for offset in offsets[::-1] if how == "reversed" else offsets:
        data += gap if how == "gaps" else b""
        moved[offset] = len(data)
        if how == "apart":
            decoded = base64.b64decode(blocks[offset])
            data += base64.b64encode(decoded[:size]) + base64.b64encode(decoded[size:])
        else:
            data += blocks[offset]
    head = re.sub(rb'offset="(\d+)"', lambda found: b'offset="%d"' % moved[int(found[1])], text[:start])
    if how == "shared":
        twin = re.search(rb'Name="a2"[^>]*offset="(\d+)"', head)[1]
        head = re.sub(rb'(Name="twin"[^>]*offset=")\d+', lambda found: found[1] + twin, head)
    path.write_bytes(head + data + text[end:])


# The forms of appended data meshio reads (no LZ4), and those each layout of `rearranged` applies to.
APPENDED = [form for form in FORMS if form.partition("-")[0] in ("appended", "raw") and "lz4" not in form]
LAYOUTS = {**dict.fromkeys(("as-written", "reversed", "gaps", "shared"), APPENDED), "apart": ["appended"]}


def test_load_meshio_takes_each_appended_array_from_its_offset(tmp_path):
    """Wherever the arrays lie in the data and in whatever order (VTK's writer puts them in the order of
    the file's elements, others need not), raw or base64, compressed or not."""
    paths = []
    for how, forms in LAYOUTS.items():
        for form in forms:
            paths.append(tmp_path / f"{form}-{how}.vtu")
            five_arrays(paths[-1], form)
            if how != "as-written":
                rearranged(paths[-1], how)
    for path, expected in zip(paths, read_by_vtk_in_child(paths, tmp_path / "vtk.pickle")):
        assert [values[0] for values in expected["point data"].values()] == [0, 1, 2, 3, 4, 2], path.name
        assert_read_alike(loaded(path), expected, path)


def appended_characters(path):
    """The characters of the appended data of the .vtu file `path` (after its `_`)."""
    text = path.read_bytes()
    start = text.index(b"_", text.index(b"<AppendedData")) + 1
    return len(text[start:text.index(b"</AppendedData>")].strip())


@pytest.mark.parametrize("form", ["appended", "raw", "appended-zlib", "raw-zlib"])
def test_load_meshio_decodes_each_appended_array_from_its_own_data(tmp_path, monkeypatch, form):
    """meshio's reader decodes the appended data from each array's offset to their end (base64 data as they
    are, raw data as the bridge encodes them for it): a time growing with the square of the arrays (15 s for
    8,000 pieces of a triangle each). Here each array's characters are decoded a few times at most, its header's
    and its values' (raw data are encoded in about 4/3 of their bytes)."""
    path = tmp_path / "pieces.vtu"
    grid = grid_of(np.eye(3), [(5, [0, 1, 2])], {"p": np.arange(3.0)}, {"c": np.ones(1)})
    vtk_written_pieces(path, [grid] * 200, form)
    decoded, b64decode = [], base64.b64decode
    monkeypatch.setattr(base64, "b64decode", lambda text: decoded.append(len(text)) or b64decode(text))
    assert len(loaded(path)["cells"]) == 200
    assert sum(decoded) < 3 * appended_characters(path)


def second_piece_spoiled(path, spoil):
    """The ASCII file VTK writes of three pieces, the second of nodes without cells, its text `spoil`ed."""
    grids = [grid_of(np.arange(3.0 * n).reshape(n, 3) + 100 * k, cells, {"p": np.arange(n) + 0.5},
                     {"e": np.arange(len(cells), dtype=np.int32) + 10 * k})
             for k, (n, cells) in enumerate([(2, [(3, [0, 1])]), (3, []), (3, [(5, [0, 1, 2]), (1, [2])])])]
    vtk_written_pieces(path, grids, "ascii")
    text = path.read_text()
    second = text.index("<Piece", text.index("<Piece") + 1)
    end = text.index("</Piece>", second)
    path.write_text(text[:second] + spoil(text[second:end]) + text[end:])


def without(*tags):
    return lambda text: re.sub(rf"<({'|'.join(tags)})>.*?</\1>", "", text, flags=re.DOTALL)


# A piece of nodes without cells as VTK writes it, and as others may: meshio's reader fails on the piece where
# its arrays have no text or it has no cells element.
NODES_WITHOUT_CELLS = {
    "as-written": lambda text: text,
    "arrays-without-text": lambda text: re.sub(r"<DataArray ([^>]*)>\s*</DataArray>", r"<DataArray \1/>", text),
    "without-cells": without("Cells"),
    "without-cells-or-cell-data": without("Cells", "CellData"),
}


def test_load_meshio_reads_a_piece_of_nodes_without_cells_as_vtk_does(tmp_path):
    paths = []
    for name, spoil in NODES_WITHOUT_CELLS.items():
        paths.append(tmp_path / f"{name}.vtu")
        second_piece_spoiled(paths[-1], spoil)
    for path, expected in zip(paths, read_by_vtk_in_child(paths, tmp_path / "vtk.pickle")):
        assert_read_alike(loaded(path), expected, path)


def test_load_meshio_numbers_the_nodes_of_every_piece_on(tmp_path):
    """The cells of the piece after a piece of nodes without cells join that piece's own nodes. VTK (9.7)
    numbers the nodes of the first piece with cells from 0 whatever pieces come before it, so its line
    joins the first piece's nodes."""
    path = tmp_path / "pieces.vtu"
    vtk_written_pieces(path, [grid_of(np.zeros((3, 3)), [], {}, {}), grid_of(np.ones((2, 3)), [(3, [0, 1])], {}, {})],
                       "binary")
    assert loaded(path)["cells"] == [(3, [3, 4])]


def tetrahedra(path, form, pieces=1):
    """The file VTK writes in `form` of `pieces` pieces, each a tetrahedron with a node field `p` (0.5,
    1.5, ...) and an element field `e`."""
    grid = grid_of(np.eye(4, 3, -1), [(10, [0, 1, 2, 3])], {"p": np.arange(4) + 0.5}, {"e": np.int32([7])})
    vtk_written_pieces(path, [grid] * pieces, form)


def spoiled_array(name, spoil):
    """`spoil` applied to the start tag and text of the DataArray `name` (of the file's first piece)."""
    pattern = rf'<DataArray [^>]*Name="{name}"[^>]*>[^<]*'
    return lambda text: re.sub(pattern, lambda found: spoil(found[0]), text, count=1)


def second_piece_without_cells(text):
    second = text.index("<Piece", text.index("<Piece") + 1)
    return text[:second] + without("Cells")(text[second:])


@pytest.mark.parametrize("form, pieces, spoil, expected", [
    ("ascii", 1, lambda text: text.replace('NumberOfPoints="4"', 'NumberOfPoints="-4"'),
     "the piece of the file has a bad NumberOfPoints: '-4'"),
    ("ascii", 2, lambda text: text.replace('NumberOfCells="1"', 'NumberOfCells="1_0"', 1),
     "piece 1 of the file has a bad NumberOfCells: '1_0'"),
    ("ascii", 1, spoiled_array("p", lambda tag: tag.replace('Name="p"', 'Name="p" NumberOfComponents="0"')),
     "the data array 'p' of the file has a bad NumberOfComponents: '0'"),
    ("ascii", 1, spoiled_array("Points", lambda tag: tag.replace(' NumberOfComponents="3"', "")),
     "the data array 'Points' of the file has no NumberOfComponents"),
    ("ascii", 1, spoiled_array("p", lambda tag: tag.replace("3.5", "")),
     "the data array 'p' of the file holds 3 values, expected 4 (4 points of 1 component)"),
    ("ascii", 2, spoiled_array("e", lambda tag: tag.replace(">", "> 8 ", 1)),
     "the data array 'e' of piece 1 of the file holds 2 values, expected 1 (1 cell of 1 component)"),
    ("raw", 1, spoiled_array("p", lambda tag: re.sub(r'offset="\d+"', 'offset="-8"', tag)),
     "the data array 'p' of the file has a bad offset: '-8'"),
    ("appended", 1, spoiled_array("p", lambda tag: re.sub(r'offset="\d+"', 'offset="-8"', tag)),
     "the data array 'p' of the file has a bad offset: '-8'"),
    ("ascii", 2, second_piece_without_cells, "piece 2 of the file states 1 cell but holds no Cells"),
], ids=["negative-points", "cells-with-underscore", "no-components", "points-without-components", "fewer-values",
        "more-values", "negative-offset", "negative-base64-offset", "cells-missing"])
def test_load_meshio_names_the_array_or_piece_at_fault(tmp_path, caplog, form, pieces, spoil, expected):
    """VTK refuses most of these files; it reads 1_0 as 1 where meshio reads 10, and it reads the first
    values of an array that holds more."""
    path = tmp_path / "tetrahedra.vtu"
    tetrahedra(path, form, pieces)
    path.write_bytes(spoil(path.read_bytes().decode("latin-1")).encode("latin-1"))
    with caplog.at_level(logging.CRITICAL), pytest.raises(readers.MeshLoadError) as caught:
        readers._load_meshio({"path": path}, {})
    assert str(caught.value) == f"meshio could not load '{path}': {expected}"
