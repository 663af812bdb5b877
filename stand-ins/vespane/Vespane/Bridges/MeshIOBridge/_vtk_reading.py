"""meshio's readers of VTK's files held to what VTK reads of them: the cells of types meshio does not
know refused, every piece of a VTU file read, each data array held to the values its piece's counts
make (a compressed one before it inflates), compressed blocks inflated no further than their headers
state, and appended data read in a time linear in their size, each array from its own offset and decoded
no further than its own data (raw data encoded for meshio's reader first)."""
import base64
import binascii
import lzma
import re
import sys
import zlib
from xml.etree import ElementTree

import meshio
import numpy

from ._current_read import _READING, MeshIOFileRefused, _budget, _meshio_module
from ._words import _counted

# VTK's cell types meshio's VTK readers leave out (5.3.5), by the names VTK gives them.
_VTK_CELL_NAMES = {2: "poly-vertex", 4: "poly-line", 6: "triangle strip", 11: "voxel"}

# The number types VTK's legacy writer names (9.7, in files of version 4.2 and 5.1 alike), as the values it
# writes under them lie in the file (`long` of 64 bits, as on this kind of machine; an id array's values
# written as 32-bit integers). meshio's 5.1 reader knows few of these names and reads `int` as 64-bit
# integers, taking a binary file's 32-bit ones two at a time; its 4.2 reader lacks `signed_char` and the
# 64-bit names. Both look some names up in lower case. (`bit` arrays, which binary files pack eight values
# to a byte, are left as meshio reads them: from ASCII files of version 4.2 only.)
_LEGACY_NUMBER_TYPES = {
    "char": "int8", "signed_char": "int8", "unsigned_char": "uint8", "short": "int16", "unsigned_short": "uint16",
    "int": "int32", "unsigned_int": "uint32", "long": "int64", "unsigned_long": "uint64",
    "vtktypeint64": "int64", "vtktypeuint64": "uint64", "vtkIdType": "int32", "vtkidtype": "int32",
    "float": "float32", "double": "float64",
}


def _legacy_types_as_vtk_reads(module):
    """Gives meshio's legacy VTK reader `module` the number types of `_LEGACY_NUMBER_TYPES` while
    "load-meshio" reads (`_LegacyNumberTypes`; its writer's names, taken when meshio loaded, stay as they
    are)."""
    table = getattr(module, "vtk_to_numpy_dtype_name", None)
    if isinstance(table, dict):
        module.vtk_to_numpy_dtype_name = _LegacyNumberTypes(table)


class _LegacyNumberTypes(dict):
    """meshio's table of the number types of a legacy VTK reader, which it looks each name up in: while
    "load-meshio" reads, a name of `_LEGACY_NUMBER_TYPES` gives the type VTK reads; other callers of meshio
    get meshio's own entries."""

    def __getitem__(self, name):
        if _budget() is not None and name in _LEGACY_NUMBER_TYPES:
            return _LEGACY_NUMBER_TYPES[name]
        return super().__getitem__(name)


class _CellsLeftOut(Exception):
    """Raised at meshio's warning that its VTK reader leaves out cells of the file "load-meshio" reads:
    `_known_cells_only` names them all."""


def _known_cells_only(cells_from_data, module):
    """meshio's `vtk_cells_from_data` of its reader `module` ("vtu", "vtk"), which leaves out the cells of
    types it does not know with only a printed warning: while "load-meshio" reads, such cells are refused
    (`MeshIOFileRefused`), naming their types. A file without them costs nothing more: meshio's blocks
    then hold a row for each of its cells, and the types are counted only where they do not (or where
    meshio warns of cells it leaves out, which stops it there)."""

    def known_cells_from_data(connectivity, offsets, types, cell_data_raw):
        if _budget() is None:
            return cells_from_data(connectivity, offsets, types, cell_data_raw)
        try:
            cells, cell_data = cells_from_data(connectivity, offsets, types, cell_data_raw)
        except _CellsLeftOut:
            _refuse_cells_left_out(types, None, module)
        if sum(len(block) for block in cells) != len(types):
            _refuse_cells_left_out(types, cells, module)
        return cells, cell_data

    return known_cells_from_data


def _refuse_cells_left_out(types, cells, module):
    """Refuses (`MeshIOFileRefused`) the cells of VTK `types` that meshio's reader `module` leaves out
    (`cells`: the blocks it kept, where it finished), naming the types meshio does not know."""
    known = meshio._vtk_common.vtk_to_meshio_type
    unknown = [t for t in _values_present(types) if t not in known]
    reader = f"meshio {meshio.__version__}'s {module} reader"
    if not unknown:
        kept = sum(len(block) for block in cells or ())
        raise MeshIOFileRefused(f"{reader} reads {kept} of the file's {len(types)} cells: it would leave out "
                                f"the others")
    named = " and ".join(f"{_VTK_CELL_NAMES[t]} cells (VTK type {t})" if t in _VTK_CELL_NAMES
                         else f"cells of VTK type {t}" for t in unknown)
    raise MeshIOFileRefused(f"{reader} does not read the file's {named}: it would leave them out")


def _cells_left_out(_found):
    """What meshio's warning of cells its VTK readers leave out says: nothing, but it stops the reader
    there, for `_known_cells_only` to name every type left out."""
    raise _CellsLeftOut


def _values_present(types):
    """The distinct values of the integer array `types`, as ints. VTK's cell types are small numbers, which
    a count finds several times faster than sorting the cells' types would."""
    types = numpy.ravel(types)
    if types.size == 0:
        return []
    if types.dtype.kind in "iu" and 0 <= types.min() and types.max() < 1 << 16:
        return numpy.flatnonzero(numpy.bincount(types)).tolist()
    return [int(t) for t in numpy.unique(types)]


def _whole_arrays_only(read_data):
    """meshio's VTU reader's `read_data`, whose error for an array whose size does not fit its number of
    components that reader passes over in point data, leaving the array out with only a printed
    warning: while "load-meshio" reads, the error refuses the file (`MeshIOFileRefused`), as do a
    compressed array whose blocks are not what its header states (`_inflated_within_bounds`) and an
    array of other than the values its piece's count and its components make, named. An appended array
    is handed its own data only (`_read_appended`). An ASCII array of no text at all is read as no
    values, as VTK reads it (meshio would fail on the missing text). The
    values of a file of the other byte order are given in that order, as meshio gives them (`MeshIOToMesh`
    puts every array of the mesh in the machine's)."""
    corrupt = meshio._exceptions.CorruptionError

    def read_whole_data(self, c):
        if _budget() is None:
            return read_data(self, c)
        arrays = _READING.vtu_arrays or _VtuArrays({})
        expected = arrays.expected.get(c) or _Expected(_array_words(c))
        if c.get("format", "ascii") == "ascii" and c.text is None:
            c.text = ""
        arrays.reading = expected
        try:
            data = (_read_appended(read_data, self, c, expected.words) if c.get("format") == "appended"
                    else read_data(self, c))
        except corrupt as error:
            raise MeshIOFileRefused(str(error)) from error
        except _BlockMisstated as error:
            raise MeshIOFileRefused(f"{expected.words} {error}") from None
        finally:
            arrays.reading = None
        if expected.values is not None and data.size != expected.values:
            raise MeshIOFileRefused(f"{expected.words} holds {data.size} values, expected {expected.values} "
                                    f"({expected.why})")
        return data

    return read_whole_data


def _read_appended(read_data, reader, array, words):
    """meshio's `read_data` (of the VtuReader `reader`) of the appended DataArray `array` (named by
    `words`), handed the characters of the array's own data only: meshio's reader slices the appended
    data from the array's offset to their end and decodes all of it, a time growing with the square of
    the arrays. An offset that is not a whole number is refused (`MeshIOFileRefused`); data meshio
    could not read at all are handed on whole, for it to fail on them in its own words."""
    whole = reader.appended_data
    header_type = _meshio_module("vtu._vtu").vtu_to_numpy_type.get(reader.header_type)
    if whole is None or header_type is None:
        return read_data(reader, array)
    offset = _count(array, "offset", words)
    header_dtype = _in_byte_order(reader.byte_order, header_type)
    extent = _appended_extent(whole, offset, header_dtype, reader.compression is not None)
    # The array's element as it is but for its offset: a copy of the element would share its attributes.
    own = ElementTree.Element(array.tag, array.attrib, offset="0")
    reader.appended_data = whole[offset:offset + extent]
    try:
        return read_data(reader, own)
    finally:
        reader.appended_data = whole


def _appended_extent(text, offset, header_dtype, compressed):
    """How many characters of the base64 appended data `text` the array at `offset` takes, as the sizes
    its header states (of `header_dtype`) make them, as meshio reads them: a size and the values,
    encoded as one stream (VTK's writer) or apart (the size's characters padded); or the header of a
    compressed array and its blocks, encoded apart. All the characters from `offset` on where the array's
    first characters are not base64."""
    chars = _base64_chars(header_dtype.itemsize)
    try:
        if compressed:
            head, header = _compressed_header(text, offset, header_dtype)
            return head + _base64_chars(int(header[3:].sum(dtype=numpy.uint64)))
        first = base64.b64decode(text[offset:offset + chars])
    except (binascii.Error, IndexError, ValueError):
        return len(text) - offset
    if len(first) < header_dtype.itemsize:
        return chars
    size = int(numpy.frombuffer(first, header_dtype, 1)[0])
    if len(first) == header_dtype.itemsize:
        return chars + _base64_chars(size)  # the size alone, padded: meshio decodes the values apart
    return _base64_chars(header_dtype.itemsize + size)


def _base64_chars(count):
    """The characters of base64 that encode `count` bytes: four for every three bytes begun."""
    return -(-count // 3) * 4


def _compressed_header(data, start, header_dtype):
    """(characters, numbers) of the header that begins at `start` of the base64 data `data` of a
    compressed VTU array, encoded apart from its blocks (VTK's: the number of blocks, the size of each,
    that of the last where it is shorter, the compressed size of each): the numbers the characters there
    hold, fewer than the header states where the data end before it."""
    item = header_dtype.itemsize
    first = base64.b64decode(data[start:start + _base64_chars(item)])[:item]
    count = int(numpy.frombuffer(first, header_dtype)[0])
    chars = _base64_chars((3 + count) * item)
    return chars, _whole_items(base64.b64decode(data[start:start + chars]), header_dtype)


class _Expected:
    """What a data array of a VTU file must hold: `values` (None where no count of the file says), for
    the reason `why`; `words` name the array in a refusal."""

    def __init__(self, words, values=None, why=None):
        self.words, self.values, self.why = words, values, why


class _VtuArrays:
    """The data arrays of the VTU file "load-meshio" reads: what each must hold (`expected`, by element)
    and the one meshio's reader is reading (`reading`), whose compressed blocks are checked against it
    before they inflate."""

    def __init__(self, expected):
        self.expected, self.reading = expected, None


def _array_words(array, piece=None):
    """How a refusal names the DataArray element `array` (of the numbered `piece` where the file holds
    several)."""
    name = array.get("Name")
    named = "an unnamed data array" if name is None else f"the data array {name!r}"
    where = "the file" if piece is None else f"piece {piece} of the file"
    return f"{named} of {where}"


def _piece_words(piece, pieces):
    """How a refusal names the numbered `piece` of a file of `pieces` pieces."""
    return "the piece of the file" if pieces == 1 else f"piece {piece} of the file"


def _pieces_alike(get_grid):
    """meshio's VTU reader's `get_grid`: while "load-meshio" reads, a file whose pieces state counts
    that are not whole numbers (VTK refuses `NumberOfPoints="-4"`, meshio reads it) or hold point or cell
    data arrays of different names, types or components is refused (`MeshIOFileRefused`), naming them
    (meshio would fail on it or leave arrays out, and VTK reads the values a piece does not hold as
    whatever memory held, and another piece's values as the first piece's type and components); the
    pieces that hold nothing are left out where others hold something, as VTK reads them (its writer
    gives such pieces arrays of other names, on which meshio would fail), and a piece of nodes without
    cells is read as VTK reads it, whether or not it holds cell arrays. What each data array must hold
    is noted for its reading (`_whole_arrays_only`)."""

    def grid_of_pieces_alike(root):
        grid, appended_data = get_grid(root)
        if _budget() is not None:
            pieces = [child for child in grid if child.tag == "Piece"]
            counts = [_piece_counts(piece, _piece_words(k, len(pieces))) for k, piece in enumerate(pieces, 1)]
            _READING.vtu_arrays = _VtuArrays(_expected_values(grid, pieces, counts))
            _check_pieces_alike(pieces, counts)
            numbered = list(zip(range(1, len(pieces) + 1), pieces, counts))
            held = [(k, piece, count) for k, piece, count in numbered if count != (0, 0)] or numbered
            if len(held) < len(numbered):
                kept = {piece for _, piece, _ in held}
                grid[:] = [child for child in grid if child.tag != "Piece" or child in kept]
            _cells_of_pieces_without(held, len(pieces))
        return grid, appended_data

    return grid_of_pieces_alike


def _piece_counts(piece, words):
    """(points, cells) the VTU `piece` (named by `words`) states, refused where it states none or other
    than a whole number."""
    return tuple(_count(piece, attribute, words) for attribute in ("NumberOfPoints", "NumberOfCells"))


def _count(element, attribute, words, default=None):
    """The whole number the `attribute` of `element` (named by `words`) states, `default` where it states
    none (refused where the default is None). The form VTK and meshio read alike: digits, a sign `+`,
    white space around them (VTK reads `2x` as 2, meshio refuses it; meshio reads `1_0` as 10)."""
    text = element.get(attribute)
    if text is None:
        if default is None:
            raise MeshIOFileRefused(f"{words} has no {attribute}")
        return default
    found = _WHOLE_NUMBER.fullmatch(text)
    if found is None:
        raise MeshIOFileRefused(f"{words} has a bad {attribute}: {text!r}")
    return int(found[1])


_WHOLE_NUMBER = re.compile(r"[ \t\r\n]*\+?([0-9]+)[ \t\r\n]*")

# The sections of a piece whose arrays hold a value for each of its points (0) or cells (1), and the
# arrays of its cells of a value for each cell (their connectivity holds what their offsets say).
_SECTIONS = {"Points": 0, "PointData": 0, "CellData": 1, "Cells": 1}
_CELL_ARRAYS_BY_CELL = frozenset(("offsets", "types"))


def _expected_values(grid, pieces, counts):
    """`_Expected` of every data array of the VTU `grid`'s `pieces` (of the (points, cells) `counts`) and
    field data, by element: the piece's points or cells times the array's components, or the
    `NumberOfTuples` of field data times its components; refused where an array states a number of
    components or tuples that is not a whole number."""
    expected = {}
    for k, (piece, count) in enumerate(zip(pieces, counts), 1):
        for section in piece:
            for array in section.iter("DataArray") if section.tag in _SECTIONS else ():
                words = _array_words(array, k if len(pieces) > 1 else None)
                if section.tag == "Cells" and array.get("Name") not in _CELL_ARRAYS_BY_CELL:
                    expected[array] = _Expected(words)
                    continue
                tuples, noun = count[_SECTIONS[section.tag]], ("point", "cell")[_SECTIONS[section.tag]]
                expected[array] = _expected_of(array, words, tuples, _counted(tuples, noun), section.tag == "Points")
    for array in (array for field in grid.iter("FieldData") for array in field.iter("DataArray")):
        words = _array_words(array)
        tuples = _count(array, "NumberOfTuples", words, default=-1)
        expected[array] = (_Expected(words) if tuples < 0 else
                           _expected_of(array, words, tuples, f"NumberOfTuples {tuples}"))
    return expected


def _expected_of(array, words, tuples, counted, points=False):
    """`_Expected` of the DataArray `array` (named by `words`) of `tuples` tuples (`counted`, in words),
    the `points` of a piece where so."""
    components = _components(array, words, points)
    return _Expected(words, tuples * components, f"{counted} of {_counted(components, 'component')}")


def _components(array, words, points=False):
    """The number of components the DataArray `array` (named by `words`) states: 1 where it states none
    (or nothing, as Firedrake writes and meshio reads), refused where it states other than a whole
    number from 1 on, or none for the `points` of a piece (meshio reads their rows by it)."""
    if array.get("NumberOfComponents") == "" and not points:
        return 1
    components = _count(array, "NumberOfComponents", words, default=None if points else 1)
    if components == 0:
        raise MeshIOFileRefused(f"{words} has a bad NumberOfComponents: {array.get('NumberOfComponents')!r}")
    return components


def _check_pieces_alike(pieces, counts):
    """Refuses (`MeshIOFileRefused`) `pieces` (of the (points, cells) `counts`) whose point data (of those
    with points) or cell data (of those with cells) are arrays of different names, or arrays of one
    name of different types or components."""
    for kind, tag, index in (("point data", "PointData", 0), ("cell data", "CellData", 1)):
        held = {k: {str(array.get("Name")): array for data in piece.findall(tag) for array in data}
                for k, (piece, count) in enumerate(zip(pieces, counts), 1) if count[index] != 0}
        names = {k: sorted(arrays) for k, arrays in held.items()}
        if len(set(map(tuple, names.values()))) > 1:
            listed = "; ".join(f"piece {k}: {', '.join(map(repr, held)) or 'none'}" for k, held in names.items())
            raise MeshIOFileRefused(f"the pieces of the file hold {kind} arrays of different names ({listed})")
        for (k, first), (j, other) in zip(held.items(), list(held.items())[1:]):
            for name, array in first.items():
                _check_array_alike(f"the {kind} array {name!r} of the file", (k, array), (j, other[name]))


def _check_array_alike(words, first, other):
    """Refuses (`MeshIOFileRefused`) the arrays of one name of two pieces, (number, element) `first` and
    `other`, where they are of different types or components (named by `words`)."""
    (k, array), (j, same) = first, other
    if array.get("type") != same.get("type"):
        raise MeshIOFileRefused(f"{words} is {array.get('type')} in piece {k} and {same.get('type')} in piece {j}")
    components = [_components(a, words) for a in (array, same)]
    if components[0] != components[1]:
        raise MeshIOFileRefused(f"{words} has {_counted(components[0], 'component')} in piece {k} and "
                                f"{components[1]} in piece {j}")


def _cells_of_pieces_without(pieces, count):
    """Gives each piece of `pieces` ((number, piece, (points, cells)), of a file of `count` pieces) that
    states no cells the empty cells and cell data meshio's reader needs of every piece where it holds
    none, so that the piece's nodes read as VTK reads them; refuses (`MeshIOFileRefused`) a piece that
    states points or cells and holds no such element."""
    with_cell_data = any(piece.find("CellData") is not None for _, piece, _ in pieces)
    for k, piece, (points, cells) in pieces:
        for tag, stated, noun in (("Points", points, "point"), ("Cells", cells, "cell")):
            if stated and piece.find(tag) is None:
                raise MeshIOFileRefused(f"{_piece_words(k, count)} states {_counted(stated, noun)} but holds no "
                                        f"{tag}")
        if cells == 0 and piece.find("Cells") is None:
            held = ElementTree.SubElement(piece, "Cells")
            for name, kind in (("connectivity", "Int64"), ("offsets", "Int64"), ("types", "UInt8")):
                ElementTree.SubElement(held, "DataArray", type=kind, Name=name, format="ascii").text = ""
        if cells == 0 and with_cell_data and piece.find("CellData") is None:
            ElementTree.SubElement(piece, "CellData")


def _every_piece(organize_cells):
    """meshio's VTU reader's `_organize_cells`, which gives the cells and cell data of a file's last piece
    only (beside the points of all): while "load-meshio" reads, those of every piece, as VTK reads them,
    piece after piece, each piece's node ids following those of the pieces before it. A piece without
    cells gives its nodes only; pieces of polyhedra are left to meshio, which reads those of one piece."""

    def organize_every_piece(point_offsets, cells, cell_data_raw):
        if (_budget() is None or len(cells) < 2 or len(point_offsets) != len(cells)
                or any(numpy.any(piece["types"] == _VTK_POLYHEDRON) for piece in cells)):
            return organize_cells(point_offsets, cells, cell_data_raw)
        read = [organize_cells([offset], [piece], [data])
                for offset, piece, data in zip(point_offsets, cells, cell_data_raw) if len(piece["types"])]
        if not read:
            return organize_cells(point_offsets, cells, cell_data_raw)  # meshio says what it cannot read
        blocks = [block for piece_blocks, _ in read for block in piece_blocks]
        return blocks, {name: [values for _, data in read for values in data[name]] for name in read[0][1]}

    return organize_every_piece


_VTK_POLYHEDRON = 42


class _BlockMisstated(Exception):
    """Raised where the blocks of a compressed VTU data array are not what its header states: the reading
    of the array (`_whole_arrays_only`) names it."""


# How each VTU compressor meshio reads (5.3.5) is undone: a stream that gives at most as many bytes as asked.
# VTK also writes LZ4, which meshio's reader does not read: `MeshIOReadFailure` names it.
_VTU_INFLATERS = {"vtkZLibDataCompressor": zlib.decompressobj, "vtkLZMADataCompressor": lzma.LZMADecompressor}


def _inflated_within_bounds(read_compressed_binary):
    """meshio's VTU reader's `read_compressed_binary`, which inflates every block of a compressed data
    array whole, whatever size its header states (a block of a few bytes may inflate to gigabytes before
    meshio finds them too many): while "load-meshio" reads, the sizes the header states are held to the
    values the array must hold before anything inflates (`_check_stated`), a block inflates to the size
    its header states at most, and an array whose blocks inflate to other sizes or end before their
    header says is refused (`_BlockMisstated`)."""

    def read_compressed_within_bounds(self, data, dtype):
        if _budget() is None:
            return read_compressed_binary(self, data, dtype)
        vtu = _meshio_module("vtu._vtu")
        header_dtype = _in_byte_order(self.byte_order, vtu.vtu_to_numpy_type[self.header_type])
        header_chars, header = _compressed_header(data, 0, header_dtype)
        count = int(header[0])
        if len(header) < 3 + count:
            raise _BlockMisstated(f"has a header of {_counted(len(header), 'number')} where its {count} blocks "
                                  f"take {3 + count}")
        arrays = _READING.vtu_arrays
        _check_stated(header, dtype, vtu.numpy_to_vtu_type.get(dtype, str(dtype)), arrays and arrays.reading)
        inflated = _inflated_blocks(header, memoryview(base64.b64decode(data[header_chars:])),
                                    _VTU_INFLATERS[self.compression])
        return numpy.frombuffer(inflated, _in_byte_order(self.byte_order, dtype))

    return read_compressed_within_bounds


def _check_stated(header, dtype, type_name, expected):
    """Refuses (`_BlockMisstated`) the compressed array of the `header` (VTK's: the number of blocks, the
    size of each, that of the last where it is shorter, ...) whose blocks would inflate to other than
    whole values of `dtype` (VTK's `type_name`), or to other than the values it must hold (`_Expected`,
    or None where nothing says)."""
    count, full = int(header[0]), int(header[1])
    stated = full * (count - 1) + (int(header[2]) or full) if count else 0
    if stated % dtype.itemsize:
        raise _BlockMisstated(f"states {stated} bytes in its header, not a whole number of {type_name} values")
    if expected is not None and expected.values is not None and stated // dtype.itemsize != expected.values:
        raise _BlockMisstated(f"states {stated // dtype.itemsize} values in its header, expected "
                              f"{expected.values} ({expected.why})")


def _inflated_blocks(header, packed, inflater):
    """The blocks of `packed` (a VTU array's compressed bytes) inflated one after the other by streams of
    `inflater`, each to the size `header` states (VTK's: the number of blocks, the size of each, that of
    the last where it is shorter, the compressed size of each)."""
    sizes = [int(size) for size in header[3:]]
    if sum(sizes) > len(packed):
        raise _BlockMisstated(f"holds {_counted(len(packed), 'byte')} of compressed data where its header "
                              f"states {sum(sizes)}")
    full, last = int(header[1]), int(header[2]) or int(header[1])
    inflated, start = bytearray(), 0
    for k, size in enumerate(sizes):
        stated = last if k == len(sizes) - 1 else full
        inflated += _inflated(packed[start:start + size], stated, inflater(), f"{k + 1} of {len(sizes)}")
        start += size
    return inflated


def _inflated(block, stated, stream, which):
    """`block` inflated by `stream`, refused (`_BlockMisstated`) where it inflates to other than the
    `stated` bytes: past them, it is stopped there."""
    inflated = stream.decompress(block, min(stated + 1, sys.maxsize))
    if len(inflated) > stated:
        raise _BlockMisstated(f"inflates past the {_counted(stated, 'byte')} its header states for its block "
                              f"{which}")
    if not stream.eof:
        raise _BlockMisstated(f"ends within the compressed stream of its block {which}")
    if len(inflated) < stated:
        raise _BlockMisstated(f"inflates to {_counted(len(inflated), 'byte')} where its header states "
                              f"{stated} for its block {which}")
    return inflated


def _whole_items(buffer, dtype):
    """The whole items of `dtype` that `buffer` holds."""
    return numpy.frombuffer(buffer[:len(buffer) - len(buffer) % dtype.itemsize], dtype)


def _in_byte_order(byte_order, dtype):
    """`dtype` in the `byte_order` a VTU file states, as meshio reads it (as it is where it states none)."""
    if byte_order is None:
        return dtype
    return dtype.newbyteorder("<" if byte_order == "LittleEndian" else ">")


def _raw_data_encoded(parse_raw_binary):
    """meshio's VTU reader's `_parse_raw_binary`, which reads the raw (not encoded) appended data of a
    file by inflating each compressed array and joining its blocks one by one (a time growing with the
    square of the blocks: minutes for a file of a few megabytes), to encode them in base64 for its
    reader: while "load-meshio" reads, the arrays are encoded as they are, in a time linear in the
    data, and meshio's reading of encoded data inflates them (within bounds, `_inflated_within_bounds`)."""

    def parse_raw_data(filename):
        if _budget() is None:
            return parse_raw_binary(filename)
        return _raw_appended_encoded(filename)

    return parse_raw_data


def _raw_appended_encoded(filename):
    """The VTKFile element of the VTU file `filename`, its raw appended data encoded as meshio's
    `_parse_raw_binary` encodes them, compressed arrays left compressed (header and blocks encoded apart,
    as VTK encodes them). Each array is taken from the place its offset names, whatever order the offsets
    come in and whatever lies between (meshio looks each array up by an offset after it moved earlier
    ones, and takes one array for another where a moved offset is another's); arrays of one offset share
    what is encoded of it. A file meshio fails on fails alike."""
    vtu = _meshio_module("vtu._vtu")
    with open(filename, "rb") as handle:
        raw = handle.read()
    opening = re.search(rb'<AppendedData[^>]+(?:">)', raw)
    if opening is None:
        raise vtu.ReadError()
    start, stop = opening.end(), raw.find(b"</AppendedData>")
    data = raw[start:stop].split(b"_", 1)[1].rsplit(b"\n", 1)[0]
    root = ElementTree.fromstring(raw[:start].decode() + raw[stop:].decode())
    header_dtype = _in_byte_order(root.get("byte_order"), vtu.vtu_to_numpy_type[root.get("header_type", "UInt32")])
    appended = root.find("AppendedData")
    assert appended is not None
    appended.set("encoding", "base64")
    compressed = root.get("compressor") is not None
    words = _words_of_arrays(root)
    parts, moved, encoded = [], {}, 0
    for array in root.iter("DataArray"):
        if array.get("format") != "appended":
            continue
        named = words.get(array) or _array_words(array)
        offset = _raw_offset(array, named, len(data), header_dtype.itemsize)
        if offset not in moved:
            head, size = _raw_array_extent(data, offset, header_dtype, compressed)
            _budget().take(size, f"the appended data of {named}")
            part = base64.b64encode(data[offset:offset + head]) + base64.b64encode(data[offset + head:offset + size])
            moved[offset] = encoded
            parts.append(part)
            encoded += len(part)
        array.set("offset", str(moved[offset]))
    appended.text = "_" + b"".join(parts).decode()
    return root


def _words_of_arrays(root):
    """How refusals name the data arrays of the pieces of the VTU tree `root`, by element."""
    pieces = root.findall("UnstructuredGrid/Piece")
    return {array: _array_words(array, k if len(pieces) > 1 else None)
            for k, piece in enumerate(pieces, 1) for array in piece.iter("DataArray")}


def _raw_offset(array, words, size, item):
    """The offset of the DataArray `array` (named by `words`) in raw appended data of `size` bytes whose
    sizes take `item` bytes each; refused (`MeshIOFileRefused`) where it is not a whole number or leaves
    no room for the size the array's data begins with."""
    offset = _count(array, "offset", words)
    if offset > size:
        raise MeshIOFileRefused(f"{words} has an offset {offset} beyond the file's {size} bytes of appended data")
    if offset + item > size:
        raise MeshIOFileRefused(f"{words} has an offset {offset}, too near the end of the file's {size} bytes of "
                                f"appended data to hold the size its data begins with")
    return offset


def _raw_array_extent(data, offset, header_dtype, compressed):
    """(bytes encoded first, bytes in all) of the raw appended array at `offset` of `data`, as its header
    states them (no further than the data goes): the header of a compressed array is encoded apart from
    its blocks, an uncompressed array (its size, then its data) whole, as meshio encodes it."""
    item = header_dtype.itemsize
    first = int(numpy.frombuffer(data, header_dtype, 1, offset)[0])
    rest = len(data) - offset
    if not compressed:
        return min(item + first, rest), min(item + first, rest)
    head = min((3 + first) * item, rest)
    sizes = _whole_items(data[offset:offset + head], header_dtype)[3:]
    return head, min(head + sum(sizes.tolist()), rest)
