"""The checks of a file before meshio reads it (`CheckMeshIOFile`): a file meshio's reader of its
format would never finish reading, or would read wrongly without a word, is refused, each format's file
read as its reader reads it."""
import codecs
import locale
import os
import pathlib
import re
from xml.etree import ElementTree

import meshio

from ._formats import _HDF5_READ_FORMATS, _meshio_formats
from ._hdf5_reach import _check_hdf5_files
from ._partner_files import _dolfin_data_files, _tetgen_pair, _xdmf_data_files
from ._words import _counted


def CheckMeshIOFile(fileName):
    """Refuses (ValueError), before meshio reads it, a file meshio would never finish reading or would
    read wrongly without a word:

    - A TetGen pair with a file of only comments and blank lines: meshio's TetGen reader (5.3.5) looks
      for its count line past the file's end, forever (meshio's own writer leaves such an `.ele` file of
      a mesh without tetrahedra). And a TetGen file that is not text in the encoding meshio decodes it
      with, anywhere in it: meshio decodes only the lines before the numbers, and numpy reads the numbers
      up to the first byte it cannot parse. TetGen reads a mesh from both files, which the caller has
      found to be regular files (`MeshIOPartnerFiles` names the other one): a pipe would hold this check
      as it would hold meshio. A missing file is left for meshio to report.
    - An HDF5 file meshio reads (a MED, H5M, HMF, CGNS or Exodus file, the HDF5 files an XDMF file
      names) that leads HDF5 to a file that is not a regular file: a pipe would hold HDF5 forever, a
      device feed it without end. See `_check_hdf5_files`.
    - A WKT file that does not begin with a TIN as meshio reads it (`_check_wkt_tin`), and a binary PLY
      file declaring more faces than it could hold (`_check_ply_faces`): meshio's readers would spend a
      time or memory on them that the file's size does not bound.
    - A DOLFIN file or cell data file holding fewer entries than it declares (`_check_dolfin_entries`):
      meshio's reader would give the missing ones as whatever memory held.
    - A text Medit file (`.mesh`) without its End keyword (`_check_medit_end`): meshio's reader reads
      such a file, cut short, as the smaller mesh it then holds.
    - A PERMAS file cut short or damaged where meshio's reader would read less than it holds
      (`_check_permas_lines`)."""
    path = pathlib.Path(os.fspath(fileName))
    formats = _meshio_formats(path)
    _check_tetgen_pair(path)
    if "medit" in formats and not os.fspath(path).endswith("b"):
        _check_medit_end(path)
    if "permas" in formats:
        _check_permas_lines(path)
    if "dolfin-xml" in formats:
        for part in [path, *_dolfin_data_files(path)]:
            _check_dolfin_entries(part)
    if "wkt" in formats:
        _check_wkt_tin(path)
    if "ply" in formats:
        _check_ply_faces(path)
    for hdf5_file in _hdf5_files_read(path, formats):
        _check_hdf5_files(os.fspath(hdf5_file))


# meshio's pattern of a WKT file (5.3.5), a TIN of triangles of 3 or 4 coordinates (its numbers are decimals
# without an exponent; it has no infinity nor NaN), with possessive
# quantifiers: it matches the same texts, each in one way, so a text it does not match fails at once.
# (meshio's own pattern backtracks through every way its numbers and spaces split, a time that grows
# exponentially with the triangles before the place where the text stops matching.)
_WKT_NUMBER = r"[+-]?+(?:\d++\.?+\d*+|\.\d++)"
_WKT_POINT = rf"{_WKT_NUMBER}\s++{_WKT_NUMBER}\s++{_WKT_NUMBER}(?:\s++{_WKT_NUMBER})?+"
_WKT_TRIANGLE = rf"\(\s*+\(\s*+{_WKT_POINT}(?:\s*+,\s*+{_WKT_POINT}){{3}}+\s*+\)\s*+\)"
_WKT_TIN = re.compile(rf"TIN\s*+\((?:\s*+{_WKT_TRIANGLE}\s*+,?+)*+\s*+\)")


def _check_wkt_tin(path):
    """Refuses (ValueError) a WKT file that does not begin with a TIN as meshio's WKT reader reads it,
    before that reader's pattern spends a time without bound on it. The file is read as that reader
    reads it: as text in the default encoding, stripped."""
    with open(path) as handle:
        if _WKT_TIN.match(handle.read().strip()) is None:
            raise ValueError(f"the WKT file {os.fspath(path)!r} does not begin with a TIN as meshio "
                             f"{meshio.__version__} reads it: TIN (((x y z, x y z, x y z, x y z)), ...)")


def _check_ply_faces(path):
    """Refuses (ValueError) a binary PLY file whose header declares more faces than the bytes after it
    could hold (each face takes one byte at least): meshio's reader walks every face it declares
    through the data in memory, past their end too, a time and memory without bound. The header is
    read as that reader reads it, up to its `end_header` line; a file without one is left to it."""
    with open(path, "rb") as handle:
        if handle.readline().strip() != b"ply":
            return
        binary, faces = False, 0
        for line in handle:
            line = line.strip()
            if line.startswith(b"format "):
                binary = line != b"format ascii 1.0"
            elif declared := re.match(rb"element face (\d+)", line):
                faces = int(declared[1])
            elif line == b"end_header":
                break
        else:
            return
        held = os.fstat(handle.fileno()).st_size - handle.tell()
    if binary and faces > held:
        raise ValueError(f"the PLY file {os.fspath(path)!r} declares {faces} faces, more than the {held} bytes "
                         f"after its header could hold")


def _check_medit_end(path):
    """Refuses (ValueError) the text Medit file `path` where no line of it is its End keyword (binary
    files, which meshio's reader reads when the name ends with "b", are held to theirs as they are read)."""
    with open(path, "rb") as handle:
        if not any(line.split()[:1] == [b"End"] for line in handle):
            raise ValueError(f"the Medit file {os.fspath(path)!r} ends before its End keyword")


# The blocks of a PERMAS file and the keyword lines that close them: a file cut short at the end of a
# line ends within them.
_PERMAS_BLOCKS = {"STRUCTURE": "END STRUCTURE", "ENTER COMPONENT": "EXIT COMPONENT"}


def _check_permas_lines(path):
    """Refuses (ValueError), naming the line, the PERMAS file `path` where meshio's reader (5.3.5) would
    read less than the file holds or read it wrongly: an element line naming another number of nodes
    than its element type has (a file cut after the running index of its last element reads as no
    elements), a node line without coordinates or with another number of them than the first node
    line, and a block (`_PERMAS_BLOCKS`) the file ends in. The file is read as that reader reads it: as
    text in the default encoding, a line starting with "$" opening a section by its keyword (in any
    case), the fields of a line split at single spaces, an element line ending with "!" continued on
    the next (meshio's reader reads only a bare "!" so: it fails on the number before one). A file that
    is not such text is left to meshio's reader."""
    try:
        with open(path) as handle:
            _check_permas_sections(os.fspath(path), enumerate(handle, 1))
    except UnicodeDecodeError:
        return


def _check_permas_sections(name, lines):
    """The part of `_check_permas_lines` that walks the file's numbered `lines`."""
    opened, section, first = {}, None, None
    for number, line in lines:
        if line.startswith("$"):
            keyword = line.strip("$").upper()
            section = _permas_section(keyword)
            _permas_blocks(opened, keyword, number)
        elif section == "COOR":
            # meshio's reader reads nodes up to a comment line; the lines after it are passed over
            section = None if line.startswith("!") else section
            first = _check_permas_node(name, number, line, first) if section else first
        elif section is not None and not line.startswith("!") and not line.strip().endswith("!"):
            _check_permas_element(name, number, line, section)
    if opened:
        block, number = list(opened.items())[-1]
        raise ValueError(f"the PERMAS file {name!r} ends before the ${_PERMAS_BLOCKS[block]} line that closes "
                         f"its ${block} block (line {number})")


def _permas_section(keyword):
    """The section meshio's PERMAS reader reads after a line of `keyword` (the line without its "$",
    in capitals): "COOR" (nodes), the PERMAS element type of an element section of a type it knows,
    or None. The type is found as that reader finds it."""
    if keyword.startswith("COOR"):
        return "COOR"
    fields = keyword.split(" ")[1:] if keyword.startswith("ELEMENT") else []
    if not fields or "TYPE" not in fields[0] or "=" not in fields[0]:
        return None
    element_type = fields[0].split("=")[1].strip()
    return element_type if element_type in meshio.permas._permas.permas_to_meshio_type else None


def _permas_blocks(opened, keyword, number):
    """Notes in `opened` (block: the line opening it) the block the keyword line `number` opens, or
    drops the one it closes."""
    words = keyword.split()
    for block, end in _PERMAS_BLOCKS.items():
        if words[:len(block.split())] == block.split():
            opened[block] = number
        elif words[:len(end.split())] == end.split():
            opened.pop(block, None)


def _check_permas_node(name, number, line, first):
    """The number of coordinates of the node line `number`, checked against `first`, the number the
    first node line gave (None before it). A blank line is left to meshio's reader, which fails on it."""
    held = len(line.strip().split(" ")) - 1
    if line.strip() and (held == 0 or held != (first or held)):
        what = (f"a node of {_counted(held, 'coordinate')} where the first node has {first}" if held
                else "a node without coordinates")
        raise ValueError(_permas_line_refusal(name, number, line, what))
    return first or held or None


def _check_permas_element(name, number, line, element_type):
    """Refuses the element line `number` of an element section of `element_type` where it names
    another number of nodes than such an element has."""
    nodes = sum(1 for field in line.strip().split(" ")[1:] if field)
    expected = meshio._common.num_nodes_per_cell[meshio.permas._permas.permas_to_meshio_type[element_type]]
    if nodes != expected:
        what = f"a {element_type} element naming {nodes} of its {expected} nodes"
        raise ValueError(_permas_line_refusal(name, number, line, what))


def _permas_line_refusal(name, number, line, what):
    """What to say of the line `number` of a PERMAS file, which is `what`: the file ends within it where
    it has no line end."""
    if line.endswith(("\n", "\r")):
        return f"line {number} of the PERMAS file {name!r} is {what}"
    return f"the PERMAS file {name!r} ends within line {number}, {what}"


# The elements of DOLFIN's XML files that declare (`size`) how many entries they hold, with the tags of
# those entries. meshio's reader (5.3.5) fills an array of that size by each entry's index, leaving the
# rows no entry names as the memory it took held.
_DOLFIN_COUNTED = {"vertices": ("vertex",), "cells": ("triangle", "tetrahedron"), "mesh_function": ("entity",)}


def _check_dolfin_entries(path):
    """Refuses (ValueError) the DOLFIN file `path` (a mesh or a cell data file) where an element of
    `_DOLFIN_COUNTED` holds no entry for some index below the size it declares. A file the XML parser
    refuses, or a size or index that is no number, is left to meshio's reader, which fails on it."""
    counted = []
    try:
        for event, element in ElementTree.iterparse(path, events=("start", "end")):
            if event == "end":
                element.clear()
            elif element.tag in _DOLFIN_COUNTED:
                counted.append((element.tag, int(element.get("size", "")), set()))
            elif counted and element.tag in _DOLFIN_COUNTED[counted[-1][0]]:
                counted[-1][2].add(int(element.get("index", "")))
    except (ElementTree.ParseError, UnicodeError, ValueError, OSError):
        return
    for tag, size, indices in counted:
        held = sum(1 for index in indices if 0 <= index < size)
        if held < size:
            raise ValueError(f"the DOLFIN file {os.fspath(path)!r} declares {size} entries in its <{tag}> "
                             f"element and holds {held} of them")


def _check_tetgen_pair(path):
    """The TetGen part of `CheckMeshIOFile`, each file of the pair in the order meshio reads them."""
    for part in _tetgen_pair(path):
        try:
            _check_decodes(part)
            holds_count_line = _holds_tetgen_count_line(part)
        except FileNotFoundError:
            continue
        if not holds_count_line:
            raise ValueError(f"the TetGen file {os.fspath(part)!r} holds no count line, only comments "
                             f"and blank lines")


def _holds_tetgen_count_line(part):
    """Whether meshio's TetGen reader finds a count line in `part`. The file is read as that reader reads
    it, so the two cannot disagree: opened as text in the default encoding (its lines end at line feeds
    and carriage returns only), each line stripped of every white space character Python knows (the
    no-break space and the information separators among them), and a line that is then empty or starts
    with `#` skipped."""
    with open(part) as handle:
        return any(line.strip() and not line.strip().startswith("#") for line in handle)


# The bytes of a text file decoded at a time: a file is checked whole without being held whole.
_DECODED_AT_ONCE = 1 << 20


def _check_decodes(part):
    """Refuses (ValueError) a TetGen file that is not text in the default encoding (the one meshio's
    TetGen reader opens it with), naming the file and the first byte that does not decode by its
    position in the file."""
    decoder = codecs.getincrementaldecoder(locale.getpreferredencoding(False))()
    start = 0  # the position in the file of what the decoder is given next, less what it holds back
    with open(part, "rb") as handle:
        while True:
            piece = handle.read(_DECODED_AT_ONCE)
            held_back = len(decoder.getstate()[0])
            try:
                decoder.decode(piece, final=not piece)
            except UnicodeDecodeError as err:
                raise ValueError(f"the TetGen file {os.fspath(part)!r} cannot be decoded as text: "
                                 f"{_decode_error_text(err, start - held_back)}") from err
            if not piece:
                return
            start += len(piece)


def _decode_error_text(err, offset):
    """The codec's text of `err`, its positions moved by `offset` (from the piece decoded to the file)."""
    first, last = err.start + offset, err.end + offset - 1
    if first == last:
        return (f"{err.encoding!r} codec can't decode byte 0x{err.object[err.start]:02x} in position {first}: "
                f"{err.reason}")
    return f"{err.encoding!r} codec can't decode bytes in position {first}-{last}: {err.reason}"


def _hdf5_files_read(path, formats):
    """The HDF5 files meshio opens to read `path`, a file of meshio's `formats` (they may turn out not to
    be HDF5 files)."""
    if "xdmf" in formats:
        return _xdmf_data_files(path, ("HDF",))
    return [path] if _HDF5_READ_FORMATS.intersection(formats) else []
