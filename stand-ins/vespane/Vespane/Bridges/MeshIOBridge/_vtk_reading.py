"""meshio's readers of VTK's files held to what VTK reads of them: the cells of types meshio does not
know refused, every piece of a VTU file read, whole data arrays only, compressed blocks inflated no
further than their headers state, and raw appended data encoded in a time linear in their size."""
import base64
import lzma
import re
import sys
import zlib
from xml.etree import ElementTree

import meshio
import numpy

from ._current_read import MeshIOFileRefused, _budget, _meshio_module
from ._words import _counted

# VTK's cell types meshio's VTK readers leave out (5.3.5), by the names VTK gives them.
_VTK_CELL_NAMES = {2: "poly-vertex", 4: "poly-line", 6: "triangle strip", 11: "voxel"}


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
    warning: while "load-meshio" reads, the error refuses the file (`MeshIOFileRefused`), as does a
    compressed array whose blocks are not what its header states (`_inflated_within_bounds`), named."""
    corrupt = meshio._exceptions.CorruptionError

    def read_whole_data(self, c):
        try:
            return read_data(self, c)
        except corrupt as error:
            if _budget() is None:
                raise
            raise MeshIOFileRefused(str(error)) from error
        except _BlockMisstated as error:
            name = c.attrib.get("Name")
            array = "an unnamed data array" if name is None else f"the data array {name!r}"
            raise MeshIOFileRefused(f"{array} of the file {error}") from None

    return read_whole_data


def _pieces_alike(get_grid):
    """meshio's VTU reader's `get_grid`: while "load-meshio" reads, a file whose pieces hold point or cell
    data arrays of different names is refused (`MeshIOFileRefused`), naming them (meshio would fail on
    it or leave arrays out, and VTK reads the values a piece does not hold as whatever memory held), and
    the pieces that hold nothing are left out where others hold something, as VTK reads them (its writer
    gives such pieces arrays of other names, on which meshio would fail)."""

    def grid_of_pieces_alike(root):
        grid, appended_data = get_grid(root)
        if _budget() is not None:
            pieces = [child for child in grid if child.tag == "Piece"]
            _check_pieces_alike(pieces)
            empty = [piece for piece in pieces if _piece_count(piece, "NumberOfPoints") == 0
                     and _piece_count(piece, "NumberOfCells") == 0]
            for piece in empty if len(empty) < len(pieces) else ():
                grid.remove(piece)
        return grid, appended_data

    return grid_of_pieces_alike


def _check_pieces_alike(pieces):
    """Refuses (`MeshIOFileRefused`) `pieces` whose point data (of those with points) or cell data (of
    those with cells) are arrays of different names."""
    for kind, tag, count in (("point data", "PointData", "NumberOfPoints"), ("cell data", "CellData", "NumberOfCells")):
        names = {k: sorted(str(array.get("Name")) for data in piece.findall(tag) for array in data)
                 for k, piece in enumerate(pieces, 1) if _piece_count(piece, count) != 0}
        if len(set(map(tuple, names.values()))) > 1:
            held = "; ".join(f"piece {k}: {', '.join(map(repr, held)) or 'none'}" for k, held in names.items())
            raise MeshIOFileRefused(f"the pieces of the file hold {kind} arrays of different names ({held})")


def _piece_count(piece, attribute):
    """The count the `attribute` of a VTU piece states; None where meshio reads none there."""
    try:
        return int(piece.attrib[attribute])
    except (KeyError, ValueError):
        return None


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
    meshio finds them too many): while "load-meshio" reads, a block inflates to the size its header
    states at most, and an array whose blocks inflate to other sizes or end before their header says is
    refused (`_BlockMisstated`)."""

    def read_compressed_within_bounds(self, data, dtype):
        if _budget() is None:
            return read_compressed_binary(self, data, dtype)
        vtu = _meshio_module("vtu._vtu")
        header_dtype = _in_byte_order(self.byte_order, vtu.vtu_to_numpy_type[self.header_type])
        base64_chars = vtu.num_bytes_to_num_base64_chars
        first = base64.b64decode(data[:base64_chars(header_dtype.itemsize)])[:header_dtype.itemsize]
        count = int(numpy.frombuffer(first, header_dtype)[0])
        header_chars = base64_chars((3 + count) * header_dtype.itemsize)
        header = _whole_items(base64.b64decode(data[:header_chars]), header_dtype)
        if len(header) < 3 + count:
            raise _BlockMisstated(f"has a header of {_counted(len(header), 'number')} where its {count} blocks "
                                  f"take {3 + count}")
        inflated = _inflated_blocks(header, memoryview(base64.b64decode(data[header_chars:])),
                                    _VTU_INFLATERS[self.compression])
        return numpy.frombuffer(inflated, _in_byte_order(self.byte_order, dtype))

    return read_compressed_within_bounds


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
    as VTK encodes them); a file meshio fails on fails alike."""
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
    # Each array by the offset the file states, found in one walk of the tree (a search of the tree for
    # each array takes a time growing with the square of the arrays: minutes for a few thousand pieces).
    by_offset = {}
    for array in root.iter("DataArray"):
        by_offset.setdefault(array.get("offset"), array)
    parts, encoded, offset = [], 0, 0
    while offset < len(data):
        array = by_offset.get(str(offset))
        if array is None:
            raise RuntimeError(f"Could not find .//DataArray[@offset='{offset}']")
        array.set("offset", str(encoded))
        head, size = _raw_array_extent(data, offset, header_dtype, compressed)
        part = base64.b64encode(data[offset:offset + head]) + base64.b64encode(data[offset + head:offset + size])
        parts.append(part)
        encoded += len(part)
        offset += size
    appended.text = "_" + b"".join(parts).decode()
    return root


def _raw_array_extent(data, offset, header_dtype, compressed):
    """(bytes encoded first, bytes in all) of the raw appended array at `offset` of `data`: the header of
    a compressed array is encoded apart from its blocks, an uncompressed array (its size, then its data)
    whole, as meshio encodes it."""
    item = header_dtype.itemsize
    first = int(numpy.frombuffer(data[offset:offset + item], header_dtype)[0])
    if not compressed:
        return item + first, item + first
    head = (3 + first) * item
    return head, head + sum(int(size) for size in _whole_items(data[offset:offset + head], header_dtype)[3:])
