"""Conversions between Vespane meshes and meshio meshes.

meshio's conventions that the bridge follows:

- Node order: meshio numbers the nodes of every cell type as the library does. Its 6-node wedge is
  gmsh's prism, whose base 0, 1, 2 turns counter-clockwise seen from the top face 3, 4, 5: the order in
  which VTK's wedge (its reference cell and its volume) is positive, and the library's. Rows pass
  unchanged both ways, except where a format module of meshio hands wedge rows in VTK's older
  numbering, which turns both triangles the other way: meshio's VTK readers and writers (`.vtu`,
  `.vtk`) turn every wedge row between the file and meshio, and its SU2 reader and writer pass the
  rows of SU2 files, which hold that older numbering (as SU2 and gmsh's SU2 export do), unchanged.
  `FitMeshIOFromFile` and `FitMeshIOToFile` turn such rows back, so the library holds the rows that
  VTK reads from a `.vtu` or `.vtk` file and a positive wedge of an SU2 file stays positive.
- Cell sets: one array of block-local cell indices per cell block. Names that begin with "gmsh:" are
  meshio's gmsh bookkeeping, not sets ("gmsh:bounding_entities" holds signed entity tags); they are
  left out.
- gmsh physical groups: field_data maps each group's name to [tag, dimension] and the cell data
  "gmsh:physical" holds each cell's group tag. meshio's MSH 4.1 reader also gives the named groups as
  cell sets, its MSH 2.2 reader does not: a named group that no cell set carries is rebuilt from
  "gmsh:physical" (cells of the group's dimension with its tag). Either way it becomes an element tag
  of the group's name.
"""
import ast
import base64
import codecs
import contextlib
import functools
import io
import itertools
import locale
import lzma
import math
import os
import pathlib
import re
import stat
import sys
import threading
import traceback
import types
import warnings
import zlib
from xml.etree import ElementTree

import meshio
import numpy
from meshio.xdmf.main import XdmfWriter

from .. import _kernels
from .._arrays import as_ids
from ..IO._blocks import NOT_IN_XML, EncodesAsUTF8, Extension, NumericField
from ..MeshContainers import ElementsDescription as ED
from ..MeshContainers.Mesh import HandOverNodes, Mesh, NewNodesArray
from ..Types import VespaneFloat, VespaneIndex

ET = ED.ElementType

# VTK's older wedge numbering turns both triangles; the turn is its own inverse, so one table serves
# both directions.
_WEDGE_TURN = numpy.array([0, 2, 1, 3, 5, 4])

# Formats whose meshio reader and writer give and take wedge rows turned from the order VTK computes
# positive: meshio turns the rows of VTK's own files on its way in and out, and SU2 files hold the older
# numbering that meshio's SU2 module passes through.
_WEDGES_TURNED = (".vtu", ".vtk", ".su2")

# A TetGen mesh is a pair of files: its nodes and its elements.
_TETGEN_SUFFIXES = (".node", ".ele")

_GMSH_PREFIX = "gmsh:"
_GMSH_PHYSICAL = "gmsh:physical"


def _complete_topological_dimensions():
    """meshio 5.0 to 5.3.5 (the newest release) read and write 15-node wedges and 13-node pyramids
    (gmsh, VTK, Abaqus and other formats map them) but leave them out of the table of dimensions every
    cell block looks up (`meshio._mesh.topological_dimension`; the package lists the name but does
    not export it), so reading or building a mesh with them fails with KeyError 'wedge15'. Adds the
    missing entries only: a meshio that has them keeps its own."""
    table = getattr(getattr(meshio, "_mesh", None), "topological_dimension", None)
    if not isinstance(table, dict):
        return
    for et in (ET.Pyramid_13, ET.Wedge_15):
        table.setdefault(ED.meshioName[et], ED.dimensionality[et])


_complete_topological_dimensions()

# The meshio formats that carry 13-node pyramids and 15-node wedges in the library's node order, as
# measured on meshio 5.3.5 with gmsh's second-order meshes: the rows read back as written, and VTK reads
# the cells of the VTK and XDMF files as the library holds them. The other formats' writers drop them
# (Medit, SU2, STL and the other surface formats), keep their corners only (FLAC3D), write an order
# their reader does not undo (PERMAS) or fail; of their readers only PERMAS's gives such cells, in
# its file's order. Meshes with them are refused for those formats rather than changed without a word.
_QUADRATIC_PYRAMID_AND_WEDGE = frozenset((ET.Pyramid_13, ET.Wedge_15))
_KEEPS_QUADRATIC_PYRAMIDS_AND_WEDGES = {
    **dict.fromkeys(("gmsh", "vtu", "vtk", "xdmf", "nastran", "netgen", "med", "hmf"), _QUADRATIC_PYRAMID_AND_WEDGE),
    "abaqus": frozenset((ET.Wedge_15,)),  # Abaqus has no 13-node pyramid
}

# Types whose node order in a format's files is not the library's, and which meshio 5.3.5 reads as the
# file has them: its PERMAS writer puts them into PERMAS's order, and Exodus numbers the middle nodes of
# its 20- and 27-node hexahedra otherwise (VTK's Exodus reader converts them; meshio's writer and reader
# do not, so its files hold the library's rows where Exodus readers expect Exodus's).
_FILE_ORDER = {
    "permas": frozenset((ET.Triangle_6, ET.Quadrangle_9, ET.Tetrahedron_10, ET.Wedge_15)),
    "exodus": frozenset((ET.Hexahedron_20, ET.Hexahedron_27)),
}


# ---- reading -------------------------------------------------------------------------------------

def MeshIOToMesh(m, handOver=False):
    """A Vespane mesh of a meshio mesh: points, cell blocks (several blocks of one type join one
    container), point data, cell data (reordered to the global element order), point sets, cell sets
    and gmsh physical groups as node and element tags.

    With `handOver` the caller gives `m` away, as "load-meshio" does with what meshio read: it keeps no
    reference to m nor to anything in it. The points and each cell block's array that nothing else in
    m holds (nor shares memory with) then become the mesh's own without a copy, swapped to the
    machine's byte order where they lie: m's points and cell blocks are not to be read afterwards."""
    held = _arrays_held(m) if handOver else []
    mesh = Mesh()
    mesh.SetNodes(_nodes(m.points, held), generateOriginalIDs=True)
    count = mesh.GetNumberOfNodes()

    # Where each block's rows land: (type, first local row, rows), blocks in file order.
    placement = []
    for block in m.cells:
        et = ED.typeFromMeshio.get(block.type)
        if et is None:
            raise ValueError(f"meshio cell type {block.type!r} has no Vespane element type")
        data = numpy.asarray(block.data)
        if data.ndim == 1 and ED.numberOfNodes[et] == 1:
            data = data.reshape(-1, 1)
        container = mesh.elements.GetElementsOfType(et)
        first = container.GetNumberOfElements()
        # The rows are taken as they are: a block of the wrong width is refused, not re-cut.
        _add_block(container, data, count, block.type, handedOver=_held_alone(data, held))
        placement.append((et, first, container.GetNumberOfElements() - first))

    for name, values in m.point_data.items():
        mesh.nodeFields[name] = numpy.asarray(values)
    order = _global_order(mesh, placement) if m.cell_data else None
    for name, per_block in m.cell_data.items():
        if not len(per_block):
            continue  # a file of nodes only: no element to carry a value (Medit's readers still name their refs)
        # A handed-over mesh's field of one block is taken as it is, as point data are.
        stacked = (numpy.asarray(per_block[0]) if handOver and len(per_block) == 1
                   else numpy.concatenate([numpy.asarray(v) for v in per_block]))
        if order is None:
            field = stacked
        else:
            field = numpy.empty_like(stacked)
            field[order] = stacked
        mesh.elemFields[name] = field

    # Set entries past their block would land on other elements (or on no node): refused.
    for name, ids in m.point_sets.items():
        ids = as_ids(ids, "point set ids")
        _check_set(ids, count, f"meshio point set {name!r}", "points")
        mesh.nodesTags.CreateTag(name).SetIds(ids)
    cell_sets = {name: per_block for name, per_block in m.cell_sets.items() if not _is_gmsh_key(name)}
    cell_sets.update(_physical_groups(m, placement, exclude=cell_sets))
    for name, per_block in cell_sets.items():
        _add_cell_set(mesh, name, per_block, placement)
    return mesh


def MeshIOPartnerFiles(fileName):
    """The files meshio reads beside `fileName` when it reads that file, whether they exist or not: the
    other file of a TetGen pair (a `.node` file's `.ele` file and the reverse, named as meshio's TetGen
    reader names them), the data files an XDMF file's data items name, the files an Abaqus file
    includes (see `_abaqus_includes`) and the cell data files of a DOLFIN file."""
    path = pathlib.Path(os.fspath(fileName))
    formats = _meshio_formats(path)
    if "xdmf" in formats:
        return _xdmf_data_files(path)
    if "abaqus" in formats:
        return _abaqus_includes(path)
    if "dolfin-xml" in formats:
        return _dolfin_data_files(path)
    return [part for part in _tetgen_pair(path) if part != path]


def _abaqus_includes(path):
    """The files meshio's Abaqus reader (5.3.5) opens through the `*INCLUDE` lines of the Abaqus file
    `path` and of the files it includes, in turn, found as it finds them: the name after the line's
    last "=", as it stands where that names something, else beside the including file. Only regular
    files are looked into (the caller checks the others). Refuses (ValueError) a file that includes
    itself, through others or not: the reader would include it again and again."""
    found, chain, walked = {}, [], set()

    def walk(name):
        identity = _file_identity(name)
        if identity in [link for link, _ in chain]:
            loop = " includes ".join(repr(os.fspath(file)) for _, file in chain + [(identity, name)])
            raise ValueError(f"the Abaqus file {loop}: meshio's reader would include it without end")
        if identity in walked or not _is_regular_file(name):
            return
        walked.add(identity)
        chain.append((identity, name))
        for included in _abaqus_included_names(name):
            target = pathlib.Path(included)
            if target.exists() is False:
                target = pathlib.Path(name).parent / target
            found.setdefault(target, None)
            walk(target)
        chain.pop()

    walk(path)
    return list(found)


def _file_identity(name):
    """The file `name` names, with the folder the files it names by relative names are found from (the
    same file reached through another folder name may lead elsewhere); None when there is none."""
    try:
        status = os.stat(name)
    except OSError:
        return None
    return status.st_dev, status.st_ino, os.path.realpath(os.path.dirname(os.path.abspath(name)))


def _abaqus_included_names(name):
    """The names of the files the `*INCLUDE` lines of the Abaqus file `name` give, its lines read as
    meshio's Abaqus reader reads them: as text in the default encoding, the data lines after `*NODE`,
    `*ELEMENT`, `*NSET` and `*ELSET` up to the next line that starts with "*" and the comments ("**")
    passed over, every other line taken as a keyword line. Text that does not decode ends the list
    (meshio's reader stops there)."""
    names, in_data = [], False
    try:
        with open(name) as handle:
            for line in handle:
                if in_data and not line.startswith("*"):
                    continue
                in_data = False
                if line.startswith("**"):
                    continue
                keyword = line.partition(",")[0].strip().replace("*", "").upper()
                if keyword in ("NODE", "ELEMENT", "NSET", "ELSET"):
                    in_data = True
                elif keyword == "INCLUDE":
                    names.append(line.split("=")[-1].strip())
    except UnicodeDecodeError:
        pass
    return names


def _dolfin_data_files(path):
    """The cell data files meshio's DOLFIN reader (5.3.5) reads beside the file `path`: the files of its
    folder whose names its pattern "<name>_<data>.xml" matches (the name taken as a pattern, as that
    reader takes it)."""
    folder, name = path.resolve().parent, path.stem
    try:
        return [folder / entry for entry in os.listdir(folder) if re.match(f"{name}_([^\\.]+)\\.xml", entry)]
    except (OSError, re.error):
        return []


def _xdmf_data_files(path, formats=("HDF", "Binary")):
    """The files an XDMF file's data items of `formats` name, as meshio's XDMF reader (5.3.5) finds them:
    an HDF5 file ("<name>:<dataset>") beside the XDMF file, a raw binary file by its name as it stands. A
    file the XML parser refuses names none: meshio reports it."""
    found = {}
    try:
        items = [item for item in ElementTree.parse(path).iter("DataItem") if item.text]
    except (ElementTree.ParseError, UnicodeError, ValueError):
        return []
    folder = path.resolve().parent
    for item in items:
        text, data_format = item.text.strip(), item.get("Format")
        if data_format not in formats:
            continue
        if data_format == "HDF" and ":" in text:
            found.setdefault(folder / text.split(":")[0], None)
        elif data_format == "Binary" and text:
            found.setdefault(pathlib.Path(text), None)
    return list(found)


def _tetgen_pair(path):
    """The two files of the TetGen pair `path` belongs to, in the order meshio reads them; none for a
    path of another suffix."""
    if path.suffix not in _TETGEN_SUFFIXES:
        return []
    return [path.with_suffix(suffix) for suffix in _TETGEN_SUFFIXES]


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


# The formats meshio reads with h5py (Exodus files with netCDF4, whose files of version 4 are HDF5
# files). XDMF files keep their data in the HDF5 files they name.
_HDF5_READ_FORMATS = frozenset(("med", "h5m", "hmf", "cgns", "exodus"))


def _hdf5_files_read(path, formats):
    """The HDF5 files meshio opens to read `path`, a file of meshio's `formats` (they may turn out not to
    be HDF5 files)."""
    if "xdmf" in formats:
        return _xdmf_data_files(path, ("HDF",))
    return [path] if _HDF5_READ_FORMATS.intersection(formats) else []


def _check_hdf5_files(first):
    """Refuses (ValueError) an HDF5 file (`first`, as the reader opens it) whose data, when read, would lead
    HDF5 to open a file that is not a regular file, or round a loop. Data may lead to other files through
    a dataset keeping its data in an external file (external storage), a virtual dataset taking them from
    other files' datasets, or an external link to an object of another file. Each such file is found as
    HDF5 finds it, without reading any data, is checked as the named file is (a regular file once
    symbolic links are followed), and is refused, naming the dataset or link and that file, where it is
    something else. The HDF5 files reached are looked into in turn, each opened once however many
    references name it. A file that is missing or not an HDF5 file is left for HDF5 to report (a virtual
    dataset reads a missing source as its fill value). Then a virtual dataset that HDF5 would read until the
    process dies is refused (`_Hdf5Walk.virtual_refusal`): one taking its data from itself, through links
    and other virtual datasets, one at the end of a chain of more virtual datasets than `_VIRTUAL_CHAIN`,
    and one whose source HDF5 reaches through an external link back into the source's file."""
    walk = _Hdf5Walk()
    walk.walk_files(first)
    refusal = walk.virtual_refusal()
    if refusal is not None:
        raise ValueError(refusal)


# How many soft and external links HDF5 follows from a name to the object it names: it gives up on the
# 17th (measured on HDF5 2.0).
_LINKS_FOLLOWED = 16

# How many virtual datasets, each taking its data from the next, HDF5 may read through. It reads each one
# a level deeper on the native stack, and the process dies of it past about 5,500 of them (measured on
# HDF5 2.0 with a stack of 8 MiB); a thread may have less.
_VIRTUAL_CHAIN = 1000


class _Hdf5Contents:
    """What the walk keeps of an HDF5 file, whatever name it was opened by: `key`, the file's device and
    inode; `links`, each link reached from the root through hard links, as HDF5 walks them, by its path
    from the root ("g/x", decoded as file names are): ("hard", address), ("soft", path) or ("external",
    file name, object path); `groups`, the path under which each group's links are listed, by the group's
    address (HDF5 lists them once, under the first path that reaches the group); `references`, each (kind,
    file name as stored) of `_REFERENCE_TEXTS` that its datasets and links name, with the path of the
    first that names it; and `virtual`, each virtual dataset's path and sources (`_virtual_sources_of`),
    by its address."""

    def __init__(self, key, root):
        self.key, self.root, self.links, self.groups = key, root, {}, {root: ""}
        self.references, self.virtual = {}, {}

    def refer(self, kind, file_name, path):
        """Keeps a reference of `kind` to the file `file_name` made by the object at `path`, where it is the
        first to name that file so."""
        if (kind, file_name) not in self.references:
            self.references[kind, file_name] = _object_text(path)


class _Hdf5Walk:
    """The HDF5 files reading one file leads HDF5 to, by the names it reaches each by, and what each holds,
    read once per file however many names and references reach it."""

    def __init__(self):
        self.contents = {}  # (device, inode) -> _Hdf5Contents, None for a file HDF5 cannot open
        self.names = {}  # (device, inode) -> the names the file was walked by, one for each folder

    def contents_of(self, name):
        """The `_Hdf5Contents` of the file `name`, None when there is none or HDF5 cannot open it."""
        identity = _file_identity(name)
        if identity is None:
            return None
        key = identity[:2]
        if key not in self.contents:
            self.contents[key] = _hdf5_contents(name, key)
        return self.contents[key]

    def walk_files(self, first):
        """Checks the file `first` and the HDF5 files it leads HDF5 to, in turn, each once for each folder
        it is named from (the files it names are found from there)."""
        pending, walked = [first], set()
        while pending:
            name = pending.pop()
            identity = _file_identity(name)
            if identity is None or identity in walked:
                continue
            walked.add(identity)
            contents = self.contents_of(name)
            if contents is not None:
                self.names.setdefault(contents.key, []).append(name)
                pending.extend(self.files_reached(contents, name))

    def files_reached(self, contents, name):
        """The HDF5 files the references of `contents` (the file HDF5 opened as `name`) lead HDF5 to, each
        checked by `target`; the raw files of external storage are checked and not walked."""
        reached = []
        for (kind, stored), where in contents.references.items():
            refusal = _reference_refusal(kind, where, name)
            if kind == "external storage":
                _check_external_storage(stored, name, refusal)
            elif kind == "external link":
                reached.append(self.target(stored, name, "HDF5_EXT_PREFIX", refusal))
            else:
                reached += self.series(stored, name, refusal)
        return [target for target in reached if target is not None]

    def series(self, stored, name, refusal):
        """The HDF5 files HDF5 finds (`target`) for a virtual dataset's source file `stored` of the file it
        opened as `name`. A name with "%b" names a series of files (block 0, 1, ...; `_is_series`), which
        HDF5 reads up to the first that is missing."""
        found = []
        for block in itertools.count() if _is_series(stored) else [None]:
            target = self.target(_in_block(stored, block), name, "HDF5_VDS_PREFIX", refusal)
            if target is None:
                break
            found.append(target)
        return found

    def target(self, stored, name, prefixes, refusal):
        """The file HDF5 opens for the file `stored` a reference of the file it opened as `name` names: the
        first of `_hdf5_candidates` it can open as an HDF5 file, or None. A candidate that is there but is
        not a regular file is refused (ValueError) with `refusal` and its path: HDF5 would open it as it
        goes down the list."""
        for candidate in _hdf5_candidates(stored, name, prefixes):
            regular = _is_regular_file(candidate)
            if regular is False:
                raise ValueError(f"{refusal} {os.path.abspath(candidate)!r}, which is not a regular file")
            if regular and self.contents_of(candidate) is not None:
                return candidate
        return None

    def virtual_refusal(self):
        """Why reading a virtual dataset of the files walked would kill the process, or None: the first one
        found taking its data from itself, or at the end of a chain longer than `_VIRTUAL_CHAIN`. Each
        leads to the datasets its sources name (`sources_read`) from each name its file was walked by: HDF5
        finds the files a file names from the name it first opened that file by. A source reached through
        a link back into its own file is refused (ValueError) as it is found (`source`)."""
        steps, named = {}, {}
        for key, names in self.names.items():
            for address, (where, sources) in self.contents[key].virtual.items():
                named[key, address] = (where, names[0])
                steps[key, address] = [step for name in names for step in self.sources_read(name, where, sources)]
        return _virtual_way_refusal(steps, named)

    def sources_read(self, name, where, sources):
        """(places, dataset) of each dataset (`resolve`) HDF5 reads for `sources` (`_virtual_sources_of`) of
        the virtual dataset `where` of the file it opened as `name`; a series ("%b" in either name) up to
        the first block HDF5 finds no dataset for, where HDF5 ends it."""
        found = []
        for file_name, dataset in sources:
            for block in itertools.count() if _is_series(file_name) or _is_series(dataset) else [None]:
                source = self.source(name, where, _in_block(file_name, block), _in_block(dataset, block))
                if source is None:
                    break
                found.append(source)
        return found

    def source(self, name, where, file_name, dataset):
        """(places, object) of `resolve` for the dataset `dataset` of the file `file_name` ("." the file itself)
        a source of the virtual dataset `where` of the file HDF5 opened as `name` names. Refuses (ValueError)
        a source HDF5 reaches through an external link back into the source's file: the process dies as
        HDF5 reads it (measured on HDF5 2.0, whatever the object; not where the link leads nowhere)."""
        source_name = name if file_name == "." else self.target(
            file_name, name, "HDF5_VDS_PREFIX", _reference_refusal("virtual source", where, name))
        resolved = None if source_name is None else self.resolve(source_name, dataset)
        if resolved is None:
            return None
        places, found, back = resolved
        if back:
            raise ValueError(f"the HDF5 dataset {_dataset_text((where, name))} takes its data from "
                             f"{_way_text(places)}: HDF5 would read it through an external link back into "
                             "the file of its source, which kills the process")
        return places, found

    def resolve(self, name, path):
        """(places, object, back) of the object HDF5 finds for `path` from the root of the file it opened as
        `name`, following soft and external links as it does, at most `_LINKS_FOLLOWED`: `places` the
        (path, file name) of `path` and of the target of each external link on the way, `object` its
        ((device, inode), address), `back` whether an external link on the way led back into the file
        `name`. None where HDF5 finds nothing there."""
        contents = self.contents_of(name)
        if contents is None:
            return None
        first, places, back, parts, links = contents.key, [(path, name)], False, _path_parts(path), _LINKS_FOLLOWED
        address, group = contents.root, ""  # the object reached, and the path its links are listed under
        while parts:
            if group is None:  # a dataset with names after it
                return None
            link_path = f"{group}/{parts.pop()}" if group else parts.pop()
            link = contents.links.get(link_path)
            if link is None:
                return None
            if link[0] == "hard":
                address, group = link[1], contents.groups.get(link[1])
                continue
            links -= 1
            if links < 0:
                return None
            if link[0] == "soft":
                target = link[1]
            else:
                refusal = _reference_refusal("external link", _object_text(link_path), name)
                name = self.target(link[1], name, "HDF5_EXT_PREFIX", refusal)
                contents = None if name is None else self.contents_of(name)
                if contents is None:
                    return None
                target, back = "/" + link[2], back or contents.key == first
                places.append((link[2], name))
            if target.startswith("/"):
                address, group = contents.root, ""
            parts += _path_parts(target)
        return places, (contents.key, address), back


def _path_parts(path):
    """The names along `path` (an object path within an HDF5 file), last first, without those HDF5 passes
    over: empty ones and "."."""
    return [part for part in reversed(path.split("/")) if part not in ("", ".")]


def _is_series(name):
    """Whether the source file or dataset name `name` of a virtual dataset names a series: whether it holds
    a "%b" that is not the end of a "%%" (which stands for "%")."""
    return any(sign[1] == "b" for sign in re.finditer("%([%b])", name))


def _in_block(name, block):
    """The source file or dataset name `name` of a virtual dataset for `block` of its series: "%b" the
    block's number, "%%" a "%"."""
    return re.sub("%([%b])", lambda sign: "%" if sign[1] == "%" else str(block), name)


def _virtual_way_refusal(steps, named):
    """The refusal of the first virtual dataset of `steps` (each one's (places, dataset) of `sources_read`;
    a dataset without steps of its own takes its data from no virtual dataset) found taking its data from
    itself, or through a chain of more than `_VIRTUAL_CHAIN`, walking them depth first from each in turn;
    None where there is none. `named` gives the path and the file of each."""
    chain = {}  # the longest chain of virtual datasets each dataset walked takes its data through
    for start in steps:
        if start in chain:
            continue
        way, on_way, ahead = [(start, None)], {start: 0}, [iter(steps[start])]
        while ahead:
            step = next(ahead[-1], None)
            if step is None:
                ahead.pop()
                dataset = way.pop()[0]
                del on_way[dataset]
                chain[dataset] = 1 + max((chain.get(source, 0) for _, source in steps[dataset]), default=0)
                if chain[dataset] > _VIRTUAL_CHAIN:
                    return _chain_refusal(named[dataset])
            elif step[1] in on_way:
                loop = way[on_way[step[1]]:] + [(step[1], step[0])]
                return f"the HDF5 dataset {_loop_text(named, loop)}: HDF5 would read it from itself without end"
            elif step[1] in steps and step[1] not in chain:
                if len(way) == _VIRTUAL_CHAIN:
                    return _chain_refusal(named[start])
                on_way[step[1]] = len(way)
                way.append((step[1], step[0]))
                ahead.append(iter(steps[step[1]]))
    return None


def _chain_refusal(dataset):
    return (f"the HDF5 dataset {_dataset_text(dataset)} takes its data through a chain of more than "
            f"{_VIRTUAL_CHAIN} virtual datasets: HDF5 would read them until the process dies")


def _loop_text(named, loop):
    """The way round a loop of virtual datasets (`loop`, each dataset with the places its data come from,
    the first again at the end): the first dataset, then each place on the way, with its file."""
    text = _dataset_text(named[loop[0][0]])
    for index, (_, places) in enumerate(loop[1:]):
        text += " takes its data from " if index == 0 else ", which takes its data from "
        text += _way_text(places)
    return text


def _way_text(places):
    """The way from a source's name to its object (`places`, see `_Hdf5Walk.resolve`) as a refusal tells it."""
    return ", which leads to ".join(_dataset_text(place) for place in places)


def _dataset_text(place):
    """An object (its path within its file and that file's name, as HDF5 opened it) as a refusal names it."""
    path, name = place
    return f"{_object_text(path)!r} of {os.path.abspath(name)!r}"


def _object_text(path):
    """An object's path within its file (decoded as file names are) as a refusal shows it, from the root."""
    return "/" + os.fsencode(path).decode("utf-8", "backslashreplace").lstrip("/")


def _hdf5_contents(name, key):
    """The `_Hdf5Contents` of the file `name` (its device and inode `key`), read without reading any data;
    None when HDF5 cannot open it as an HDF5 file. An object HDF5 cannot open is left for HDF5 to report
    where it is read."""
    from h5py import h5l, h5o

    handle = _open_hdf5(name)
    if handle is None:
        return None
    with handle:
        file, opened = handle.id, set()
        try:
            contents = _Hdf5Contents(key, h5o.get_info(file).addr)
        except _HDF5_ERRORS:
            return _Hdf5Contents(key, None)  # HDF5 finds nothing in a file whose root it cannot read

        def visit(link, info):
            try:
                path = os.fsdecode(link)
                if info.type == h5l.TYPE_EXTERNAL:
                    file_name, target = (os.fsdecode(part) for part in file.links.get_val(link))
                    contents.links[path] = ("external", file_name, target)
                    contents.refer("external link", file_name, path)
                elif info.type == h5l.TYPE_SOFT:
                    contents.links[path] = ("soft", os.fsdecode(file.links.get_val(link)))
                elif info.type == h5l.TYPE_HARD:
                    contents.links[path] = ("hard", info.u)
                    if info.u not in opened:
                        opened.add(info.u)
                        _take_object(contents, h5o.open(file, link), info.u, path)
            except _HDF5_ERRORS:
                pass
            return None  # go on

        with contextlib.suppress(*_HDF5_ERRORS):
            file.links.visit(visit, info=True)
    return contents


def _take_object(contents, item, address, path):
    """Adds to `contents` the group or dataset `item` at `address`, first reached at `path`: the path a
    group's links are listed under, the files a dataset's creation properties name."""
    from h5py import h5d, h5g

    if isinstance(item, h5g.GroupID):
        contents.groups.setdefault(address, path)
    elif isinstance(item, h5d.DatasetID):
        creation = item.get_create_plist()
        for index in range(creation.get_external_count()):
            contents.refer("external storage", os.fsdecode(creation.get_external(index)[0]), path)
        if creation.get_layout() == h5d.VIRTUAL:
            sources = _virtual_sources_of(creation)
            contents.virtual[address] = (_object_text(path), sources)
            for file_name, _ in sources:
                if file_name != ".":
                    contents.refer("virtual source", file_name, path)


def _virtual_sources_of(creation):
    """The (file name, dataset name) of each source of a virtual dataset's creation properties `creation`,
    each once, as path texts."""
    names = (creation.get_virtual_filename, creation.get_virtual_dsetname)
    sources = (tuple(_virtual_name(name, index) for name in names) for index in range(creation.get_virtual_count()))
    return list(dict.fromkeys(sources))


def _virtual_name(read, index):
    """The file or dataset name `read` gives of source `index` of a virtual dataset, as a path text. h5py
    decodes it as UTF-8; a name that is not UTF-8 is taken from the bytes it could not decode (the whole
    name)."""
    try:
        return read(index)
    except UnicodeDecodeError as err:
        return os.fsdecode(err.object)


def _open_hdf5(name):
    """h5py's read-only handle of the HDF5 file `name`, or None when HDF5 cannot open it as one."""
    import h5py

    try:
        return h5py.File(name, "r")
    except OSError:
        return None


def _hdf5_folder(name):
    """The folder HDF5 finds the files named in the file it opened as `name` from: its folder, made
    absolute from the working folder."""
    return os.path.join(os.getcwd(), os.path.dirname(name))


# How a refusal names each kind of reference to another file.
_REFERENCE_TEXTS = {
    "external link": "link {where!r} of {file!r} leads to",
    "external storage": "dataset {where!r} of {file!r} keeps its data in",
    "virtual source": "dataset {where!r} of {file!r} takes its data from",
}


def _reference_refusal(kind, where, name):
    """The start of the refusal of the file a reference of `kind` at `where` of the file HDF5 opened as `name`
    leads to."""
    return "the HDF5 " + _REFERENCE_TEXTS[kind].format(where=where, file=os.path.abspath(name))


# What h5py raises for an object or a file HDF5 cannot read.
_HDF5_ERRORS = (KeyError, OSError, RuntimeError, ValueError)


def _check_external_storage(stored, name, refusal):
    """Refuses (ValueError, `refusal` and the path) an external storage file `stored` of a dataset of the
    file opened as `name` that is there but is not a regular file. HDF5 opens it by its name, relative to
    the working folder, or below the prefix HDF5_EXTFILE_PREFIX sets ("${ORIGIN}" standing for the folder
    of the file holding the dataset)."""
    prefix = os.environ.get("HDF5_EXTFILE_PREFIX", "")
    if prefix.startswith("${ORIGIN}"):
        prefix = _hdf5_folder(name) + prefix[len("${ORIGIN}"):]
    path = os.path.join(prefix, stored) if prefix else stored
    if _is_regular_file(path) is False:
        raise ValueError(f"{refusal} {os.path.abspath(path)!r}, which is not a regular file")


def _hdf5_candidates(target, name, prefixes):
    """The paths HDF5 tries, in order, for the file `target` named by an external link or a virtual
    dataset of the file it opened as `name` (measured on HDF5 2.0 as h5py 3.16 brings it, as HDF5's
    documentation describes): an absolute name as it stands, then, by its last component, the name below
    each prefix of the environment variable `prefixes` (separated by colons), below the folder of the
    file holding the reference, and relative to the working folder."""
    candidates = []
    if os.path.isabs(target):
        candidates.append(target)
        target = os.path.basename(target)
    prefixed = [prefix for prefix in os.environ.get(prefixes, "").split(os.pathsep) if prefix]
    candidates += [os.path.join(prefix, target) for prefix in prefixed]
    return candidates + [os.path.join(_hdf5_folder(name), target), target]


def _is_regular_file(path):
    """Whether `path` is a regular file once symbolic links are followed (the check of the named file);
    None when nothing is there to open."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return None


# ---- reading within bounds -----------------------------------------------------------------------

class MeshIOFileRefused(Exception):
    """Raised inside meshio's reading of a file "load-meshio" refuses: one its reader would read on at
    the end of without end, or whose cells it would leave out. Not one of the errors meshio's readers
    catch, so it reaches the caller as it is."""


# How often a reader may ask for more of a file at its end. meshio's readers (5.3.5) that stop there ask
# once, or a few times where they step back; those of several formats ask on without end where the
# file ends before what they look for (a count line, an end keyword, the rest of a declared count).
_READS_AT_END = 32

# The file "load-meshio" is reading with meshio on each thread (None outside such a read): meshio's
# reading is bounded there only, other callers of meshio are left as they are.
_READING = threading.local()


def ReadMeshIOFile(fileName):
    """meshio's `read(fileName)`, bounded: every file meshio's readers open while it reads (the named
    file, an Abaqus file's included files, the pair of a TetGen file) gives `MeshIOFileRefused` where the
    reader goes on asking for more at the file's end, and so does a gzipped Netgen file (`.vol.gz`),
    whose text meshio's reader is handed through the same watch; and the cells of a VTK file
    (`.vtu`, `.vtk`) of types meshio does not know are refused rather than left out, as is a VTU point
    data array whose size does not fit its number of components; every piece of a VTU file is read, and
    its compressed blocks inflate no further than their headers state. The readers of files that declare
    counts before their items are held to what the files hold (see `_NumpyWithinBounds`,
    `_DeclaredMemory` and `_refusing_warnings`).

    meshio gives up on a file that the readers of all its formats refused (ReadError, which meshio
    prints) by asking the process to exit (SystemExit): that exit carries those refusals, as
    (format, error) pairs, for `MeshIOReadFailure` to word (the last one is also its context). An error
    of a reader closing a file it read names where in the file the reader stood (`_note_stop`)."""
    previous = (getattr(_READING, "named", None), getattr(_READING, "budget", None),
                getattr(_READING, "refused", None))
    _READING.named, _READING.budget, _READING.refused = os.fspath(fileName), _DeclaredMemory(fileName), []
    try:
        if _meshio_formats(fileName)[:1] == ["netgen"] and str(fileName).endswith(".vol.gz"):
            return _read_gzipped_netgen(fileName)
        return meshio.read(fileName)
    except SystemExit as exit:
        exit.refused = list(_READING.refused)
        exit.__context__ = exit.__context__ or (exit.refused[-1][1] if exit.refused else None)
        raise
    finally:
        _READING.named, _READING.budget, _READING.refused = previous


def _read_gzipped_netgen(fileName):
    """What meshio's Netgen reader reads from the gzipped Netgen file `fileName`: it opens such a file
    through gzip itself, so the text is handed to it as meshio's reader opens it (in the default
    encoding)."""
    import gzip

    with gzip.open(fileName, "rb") as packed:
        with io.TextIOWrapper(io.BufferedReader(_WatchedAtEnd(packed, fileName))) as text:
            return meshio.read(text, file_format="netgen")


def _open_within_bounds(file, mode="r", buffering=-1, encoding=None, errors=None, newline=None, closefd=True,
                        opener=None):
    """`open` as meshio's reading modules call it: while "load-meshio" reads, a file opened by its name
    to be read as a whole comes through `_WatchedAtEnd`, in text or binary as asked; anything else is
    opened as `open` opens it."""
    if (_budget() is None or mode not in ("r", "rt", "rb") or buffering != -1
            or not closefd or opener is not None or isinstance(file, int)):
        return io.open(file, mode, buffering, encoding, errors, newline, closefd, opener)
    raw = io.FileIO(file, "r")
    try:
        if "b" in mode:
            return _NotingStopBuffer(_WatchedAtEnd(raw, raw.name))
        text = _NotingStopText(io.BufferedReader(_WatchedAtEnd(raw, raw.name)), encoding, errors, newline)
        text.mode = mode
        return text
    except BaseException:
        raw.close()
        raise


class _WatchedAtEnd(io.RawIOBase):
    """A binary stream (`stream`, read as the file `name`) that counts the reads that find nothing
    more, and refuses the file (`MeshIOFileRefused`) once they pass `_READS_AT_END`. Everything else
    passes to the stream: numpy reads such a file through its descriptor."""

    def __init__(self, stream, name):
        super().__init__()
        self._stream, self.name, self._reads_at_end = stream, name, 0

    def readable(self):
        return True

    def readinto(self, buffer):
        count = self._stream.readinto(buffer)
        if not count and len(buffer):
            self._reads_at_end += 1
            if self._reads_at_end > _READS_AT_END:
                raise MeshIOFileRefused(_ends_early_text(self.name))
        return count

    def seekable(self):
        return self._stream.seekable()

    def seek(self, offset, whence=io.SEEK_SET):
        return self._stream.seek(offset, whence)

    def tell(self):
        return self._stream.tell()

    def fileno(self):
        return self._stream.fileno()

    def close(self):
        try:
            self._stream.close()
        finally:
            super().close()


class _NotingStopBuffer(io.BufferedReader):
    """The binary stream `_open_within_bounds` gives a reader: one that notes where the reader stood when
    an error of its closes it (`_note_stop`)."""

    def close(self):
        _note_stop(self)
        super().close()


class _NotingStopText(io.TextIOWrapper):
    """The text stream `_open_within_bounds` gives a reader: one that notes where the reader stood when
    an error of its closes it (`_note_stop`)."""

    def close(self):
        _note_stop(self)
        super().close()


def _note_stop(stream):
    """Notes on the error passing while the file `stream` reads is closed (the reader's error, which
    leaves the reader's `with` block), where the reader stood in that file: `stopped_at`, (the file's
    name, the position after what the reader took from the stream). The innermost file closed notes
    it; a text stream's position is left out where it is no place in the file (a reader that iterated
    over its lines, a decoder holding a state). A stream closed once "load-meshio" read (one a reader
    left open, closed as it is collected) notes nothing: the error being handled then is no reader's."""
    error = sys.exception()
    if error is None or _budget() is None or hasattr(error, "stopped_at") or stream.closed:
        return
    try:
        error.stopped_at = (os.fspath(stream.name), stream.tell())
    except (OSError, ValueError, AttributeError, TypeError):
        pass


def _ends_early_text(name):
    """What to say of the file `name`, which meshio's reader (found on the stack) read on at the end of."""
    reader, place = _reader_and_place()
    return f"{_which_file(name)} ends before what {reader} reads next: it went on reading at its end ({place})"


def _reader_and_place():
    """The meshio reader reading now (found on the stack) and where in meshio it stands."""
    frames = traceback.extract_stack()
    reader = f"meshio {meshio.__version__}'s {_failed_reader(frames, _READING.named)} reader"
    return reader, _place((_meshio_frames(frames) or [None])[-1])


def _which_file(name):
    """How to name the file `name` in a refusal of the file "load-meshio" reads: "the file" where it
    is that file, else by its name."""
    if name is None or os.path.abspath(name) == os.path.abspath(_READING.named):
        return "the file"
    return f"the file {os.fspath(name)!r}"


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


# ---- the pieces and compressed data of VTU files ---------------------------------------------------------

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
    parts, encoded, offset = [], 0, 0
    while offset < len(data):
        array = root.find(f".//DataArray[@offset='{offset}']")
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


# ---- what a file declares ------------------------------------------------------------------------

# What meshio's readers may take for arrays of the sizes the files they read declare (before they read
# what the files hold): this many times the bytes of those files, and never less than the floor, which
# the arrays of a small file numbered sparsely take (meshio's gmsh reader makes a table as long as the
# highest node number).
_DECLARED_PER_BYTE = 16
_DECLARED_FLOOR = 64 << 20

# The memory meshio's gmsh 4.1 reader takes for each element block an `$Elements` section declares, for
# each physical group, before it reads the block: a list entry and an empty array.
_SET_ENTRY_BYTES = 128


class _DeclaredMemory:
    """The memory meshio's readers may take, while "load-meshio" reads `fileName`, for arrays whose sizes
    the files read declare (see `_NumpyWithinBounds`): `_DECLARED_PER_BYTE` times the bytes of the named
    file and of the files read beside it, at least `_DECLARED_FLOOR`."""

    def __init__(self, fileName):
        self.fileName = fileName
        self.taken = 0
        self.exempt = 0  # while meshio builds a grid the size of data it has read

    @functools.cached_property
    def held(self):
        """The bytes of the named file and of the files read beside it, found when a reader first takes
        memory for what a file declares: the readers of most formats never do."""
        return sum(_regular_file_size(name) for name in [self.fileName, *MeshIOPartnerFiles(self.fileName)])

    @property
    def allowed(self):
        return max(_DECLARED_FLOOR, _DECLARED_PER_BYTE * self.held)

    def take(self, size, what):
        """Counts `size` bytes that meshio's reader asks for `what`, refusing the file
        (`MeshIOFileRefused`) once what it took passes what it may take."""
        if self.exempt:
            return
        self.taken += size
        if self.taken > self.allowed:
            reader, place = _reader_and_place()
            raise MeshIOFileRefused(f"{reader} would take {self.taken} bytes for what the file declares ({what}, "
                                    f"{place}), more than the {self.allowed} bytes it may take for files of "
                                    f"{self.held} bytes")


def _regular_file_size(name):
    """The size of the regular file `name`; 0 for anything else."""
    try:
        status = os.stat(name)
    except (OSError, ValueError):
        return 0
    return status.st_size if stat.S_ISREG(status.st_mode) else 0


def _budget():
    """The `_DeclaredMemory` of the file "load-meshio" is reading on this thread, or None: whether meshio's
    reading is bounded here."""
    return getattr(_READING, "budget", None)


class _NumpyWithinBounds(types.ModuleType):
    """numpy as meshio's readers of files that declare counts see it (as their module's `np`). While
    "load-meshio" reads, `fromfile` refuses (`MeshIOFileRefused`) a count of values more than the rest
    of the file could hold, before numpy allocates them, and a file that ends before the values it
    declares (numpy would give the fewer it found); `empty`, `zeros`, `ones`, `full` and `arange`
    count what they allocate against the file's `_DeclaredMemory`. Everything else is numpy's.

    With `end_probed`, a read of one value where the file ends gives nothing, as numpy gives it: the
    reader looks there for its file's end mark and says itself that it is missing."""

    def __init__(self, end_probed=False):
        super().__init__("numpy", numpy.__doc__)
        self._end_probed = end_probed

    def __getattr__(self, name):
        return getattr(numpy, name)

    def fromfile(self, file, dtype=float, count=-1, sep="", offset=0, **kwargs):
        if _budget() is None or int(count) < 0:
            return numpy.fromfile(file, dtype, count, sep, offset, **kwargs)
        count = int(count)
        if self._end_probed and count == 1 and _bytes_left(file, offset) == 0:
            return numpy.fromfile(file, dtype, count, sep, offset, **kwargs)
        _check_values_held(file, numpy.dtype(dtype), count, sep, offset)
        values = numpy.fromfile(file, dtype, count, sep, offset, **kwargs)
        if values.size < count:
            reader, place = _reader_and_place()
            raise MeshIOFileRefused(f"{_which_file(getattr(file, 'name', None))} ends before what {reader} reads "
                                    f"next: {_counted(count, 'value')}, of which it holds {values.size} ({place})")
        return values

    @staticmethod
    def empty(shape, dtype=float, *args, **kwargs):
        _take_for_array(shape, dtype)
        return numpy.empty(shape, dtype, *args, **kwargs)

    @staticmethod
    def zeros(shape, dtype=float, *args, **kwargs):
        _take_for_array(shape, dtype)
        return numpy.zeros(shape, dtype, *args, **kwargs)

    @staticmethod
    def ones(shape, dtype=None, *args, **kwargs):
        _take_for_array(shape, dtype)
        return numpy.ones(shape, dtype, *args, **kwargs)

    @staticmethod
    def full(shape, fill_value, dtype=None, *args, **kwargs):
        _take_for_array(shape, numpy.asarray(fill_value).dtype if dtype is None else dtype)
        return numpy.full(shape, fill_value, dtype, *args, **kwargs)

    @staticmethod
    def arange(*args, **kwargs):
        _take_for_array(_arange_length(args), kwargs.get("dtype"))
        return numpy.arange(*args, **kwargs)


def _check_values_held(file, dtype, count, sep, offset):
    """Refuses (`MeshIOFileRefused`) a `count` of values of `dtype` more than the rest of `file` after
    `offset` bytes could hold: in bytes as they are, or as text (`sep`), where each takes a byte at least."""
    left = _bytes_left(file, offset)
    needed = count if sep else count * dtype.itemsize
    if left is not None and needed > left:
        reader, place = _reader_and_place()
        values = _counted(count, "value") + ("" if sep else f" of {_counted(dtype.itemsize, 'byte')}")
        raise MeshIOFileRefused(f"{_which_file(getattr(file, 'name', None))} declares {values} where {reader} "
                                f"reads them ({place}), more than the {_counted(max(left, 0), 'byte')} left in it "
                                f"could hold")


def _bytes_left(file, offset=0):
    """The bytes of `file` after its position and `offset` more; None for what is not a file read by
    its descriptor (numpy says itself what it cannot read there)."""
    try:
        return os.fstat(file.fileno()).st_size - file.tell() - offset
    except (AttributeError, OSError, TypeError, ValueError, io.UnsupportedOperation):
        return None


def _take_for_array(shape, dtype):
    """Counts the bytes of a new array of `shape` and `dtype` against the read's `_DeclaredMemory`."""
    budget = _budget()
    if budget is None:
        return
    try:
        size = math.prod(int(n) for n in numpy.ravel(shape)) * numpy.dtype(float if dtype is None else dtype).itemsize
    except (TypeError, ValueError, OverflowError):
        return  # numpy refuses such a shape itself
    budget.take(max(size, 0), f"an array of shape {tuple(int(n) for n in numpy.ravel(shape))}")


def _arange_length(args):
    """How many values `numpy.arange(*args)` gives (0 where that is not a number numpy would take)."""
    start, stop, step = (0, args[0], 1) if len(args) == 1 else (tuple(args[:3]) + (1,))[:3]
    try:
        return max(0, math.ceil((stop - start) / step))
    except (TypeError, ValueError, ZeroDivisionError, OverflowError):
        return 0


def _element_sets_within_bounds(read_elements):
    """meshio's gmsh 4.1 reader's `_read_elements`, which takes memory for each element block its section
    declares for each physical group before it reads a block: while "load-meshio" reads, that memory
    is counted against the file's `_DeclaredMemory` first."""

    def read_elements_within_bounds(f, point_tags, physical_tags, bounding_entities, is_ascii, data_size,
                                    field_data):
        budget = _budget()
        if budget is not None and field_data:
            blocks = _declared_element_blocks(f, is_ascii, data_size)
            budget.take(blocks * len(field_data) * _SET_ENTRY_BYTES,
                        f"{_counted(len(field_data), 'physical group')} of {_counted(blocks, 'element block')}")
        return read_elements(f, point_tags, physical_tags, bounding_entities, is_ascii, data_size, field_data)

    return read_elements_within_bounds


def _declared_element_blocks(f, is_ascii, data_size):
    """The count of element blocks the `$Elements` section of the gmsh 4.1 file `f` declares (its first
    number, read as meshio reads it), leaving `f` where it was; 0 where that is no count."""
    start = f.tell()
    try:
        declared = numpy.fromfile(f, numpy.dtype(f"u{data_size}"), 1, " " if is_ascii else "")
    except (TypeError, ValueError, OSError):
        declared = ()
    finally:
        f.seek(start)
    return int(declared[0]) if len(declared) else 0


# The structured data sets of VTK's legacy files, whose cells (and points) meshio builds from their
# dimensions.
_VTK_GRIDS = frozenset(("STRUCTURED_POINTS", "STRUCTURED_GRID", "RECTILINEAR_GRID"))


def _grids_of_data_read(check_mesh):
    """meshio's VTK legacy readers' `_check_mesh`, which builds the cells (and points) of a structured
    data set from its dimensions: while "load-meshio" reads, a grid the size of an array the file holds
    (its points, or values of its points or cells) is built whatever its memory, as the format means it;
    the memory of another is counted against the file's `_DeclaredMemory` first."""

    def check_mesh_within_bounds(info):
        budget, dimensions = _budget(), _grid_dimensions(info)
        if budget is None or dimensions is None:
            return check_mesh(info)
        if not _grid_of_data_read(info, dimensions):
            budget.take(_GRID_BYTES_PER_POINT * math.prod(dimensions),
                        f"a grid of dimensions {' '.join(map(str, dimensions))}")
        budget.exempt += 1
        try:
            return check_mesh(info)
        finally:
            budget.exempt -= 1

    return check_mesh_within_bounds


# What meshio's VTK legacy readers take for each point of a grid they build: its coordinates and their
# indices, and the row and type of about one cell.
_GRID_BYTES_PER_POINT = 160


def _grid_dimensions(info):
    """The dimensions of the structured data set meshio's VTK reader read into `info`; None for another
    data set or dimensions meshio's reader refuses itself."""
    dataset = getattr(info, "dataset", {})
    dimensions = dataset.get("DIMENSIONS")
    if dataset.get("type") not in _VTK_GRIDS or not isinstance(dimensions, list) \
            or not all(isinstance(n, int) and n > 0 for n in dimensions):
        return None
    return dimensions


def _grid_of_data_read(info, dimensions):
    """Whether the structured data set meshio's VTK reader read into `info` holds an array the size of
    its grid of `dimensions`: its points, or values of its points or cells."""
    points = math.prod(dimensions)
    cells = math.prod(n - 1 for n in dimensions if n > 1)
    held_points = [info.points] + list(info.point_data.values())
    return (any(array is not None and len(array) == points for array in held_points)
            or any(len(array) == cells for array in info.cell_data_raw.values()))


def _refusing_warnings(warn, refusals):
    """meshio's `warn` as one of its reading modules calls it: while "load-meshio" reads, a warning that
    data of the file is left out or missing refuses the file (`MeshIOFileRefused`), by the first of
    `refusals` ((pattern, what to say of its match, or None) pairs) that says something; the others are
    printed as meshio prints them."""

    def warn_or_refuse(string, *args, **kwargs):
        if _budget() is not None:
            for pattern, refusal in refusals:
                found = re.fullmatch(pattern, str(string), re.DOTALL)
                text = refusal(found) if found else None
                if text is not None:
                    raise MeshIOFileRefused(text)
        return warn(string, *args, **kwargs)

    return warn_or_refuse


def _medit_section_dropped(found):
    """What to say of a binary Medit file's section meshio's reader leaves out, where it holds elements or
    values of the mesh (elements of other orders or kinds, solutions); None for the others, which
    meshio's text Medit reader passes over too (corners, ridges, normals, required entities...)."""
    section = found[1]
    if not re.fullmatch(r"Gmf(Edges|Triangles|Quadrilaterals|Tetrahedra|Prisms|Pyramids|Hexahedra)[PQ]\d+"
                        r"|GmfPolyhedra|GmfPolygons|Gmf[DI]?SolAt\w+", section):
        return None
    return (f"meshio {meshio.__version__}'s medit reader does not read the file's {section} section: "
            f"it would leave it out")


# The warnings of meshio's readers (5.3.5) that say data of a file is left out or missing.
_WARNINGS_REFUSED = {
    "_vtk_common": ((r"File contains cells that meshio cannot handle \(type \d+\)\.", _cells_left_out),),
    "gmsh.common": (
        (r"\$(.*) not closed by \$End\1\.", lambda found: f"the file ends before the $End{found[1]} line that "
                                                          f"closes its ${found[1]} section"),
    ),
    "medit._medit": (
        (r"meshio doesn't know (\w+) type\. Skipping\.", _medit_section_dropped),
        (r"End-of-file reached before GmfEnd keyword", lambda found: "the file ends before its End keyword"),
    ),
    "su2._su2": (
        (r"meshio could not parse line\n (.*)\n skipping\.+",
         lambda found: f"meshio {meshio.__version__}'s su2 reader cannot read the file's line {found[1]!r}: "
                       f"it would leave it out"),
        (r"expected (\d+) markers according to NMARK value but found only (\d+)",
         lambda found: f"the file declares {found[1]} markers (NMARK) and holds {found[2]}"),
    ),
}


def _lines_declared(islice):
    """`itertools.islice` as meshio's SU2 reader calls it, for the lines of elements a NELEM or
    MARKER_ELEMS line declares: while "load-meshio" reads, a file that ends before them is refused
    (`MeshIOFileRefused`) where islice would give the fewer lines it holds."""

    def islice_within_bounds(iterable, *args):
        lines = islice(iterable, *args)
        return _exactly(lines, int(args[0])) if _budget() is not None and len(args) == 1 else lines

    return islice_within_bounds


def _exactly(lines, count):
    held = 0
    for held, line in enumerate(lines, 1):
        yield line
    if held < count:
        raise MeshIOFileRefused(f"the file ends after {held} of the {count} element lines it declares")


def _ply_vertices_held(read_binary):
    """meshio's PLY reader's `_read_binary`, which reads the vertices a binary file declares as the bytes
    it finds: while "load-meshio" reads, a file whose vertices need more bytes than it holds after its
    header is refused (`MeshIOFileRefused`) where meshio would read the fewer vertices they hold."""
    to_dtype = getattr(_meshio_module("ply._ply"), "ply_to_numpy_dtype", {})

    def read_binary_within_bounds(f, endianness, point_data_names, formats, num_verts, *rest):
        if _budget() is not None:
            try:
                size = sum(numpy.dtype(to_dtype[kind]).itemsize for kind in formats)
                left = os.fstat(f.fileno()).st_size - f.tell()
            except (KeyError, TypeError, AttributeError, OSError, io.UnsupportedOperation):
                size = left = 0  # meshio's reader fails on it itself
            if num_verts * size > left:
                raise MeshIOFileRefused(f"the file declares {num_verts} vertices of {size} bytes, more than the "
                                        f"{left} bytes after its header hold")
        return read_binary(f, endianness, point_data_names, formats, num_verts, *rest)

    return read_binary_within_bounds


def _ply_faces_held(read_binary_list):
    """meshio's PLY reader's `_read_binary_list`, which walks the rows of a binary file's face list past
    the bytes it holds: while "load-meshio" reads, a file that ends before the faces it declares is
    refused (`MeshIOFileRefused`)."""

    def read_binary_list_within_bounds(buffer, count_dtype, data_dtype, num_cells, endianness):
        used, blocks = read_binary_list(buffer, count_dtype, data_dtype, num_cells, endianness)
        if _budget() is not None and used > len(buffer):
            raise MeshIOFileRefused(f"the file ends before the {num_cells} faces it declares: they need "
                                    f"{used} bytes, it holds {len(buffer)}")
        return used, blocks

    return read_binary_list_within_bounds


# meshio's reading modules that allocate the counts a file declares before reading the items (5.3.5):
# they see numpy through `_NumpyWithinBounds`. (Its VTU and XDMF readers allocate what they decompress
# or what HDF5 gives; its other readers read items one by one.)
_DECLARED_COUNT_READERS = (
    "ansys._ansys", "avsucd._avsucd", "dolfin._dolfin", "flac3d._flac3d", "gmsh.common", "gmsh._gmsh22",
    "gmsh._gmsh40", "gmsh._gmsh41", "mdpa._mdpa", "medit._medit", "nastran._nastran", "netgen._netgen",
    "obj._obj", "off._off", "permas._permas", "ply._ply", "stl._stl", "su2._su2", "tecplot._tecplot",
    "tetgen._tetgen", "ugrid._ugrid", "vtk._vtk_42", "vtk._vtk_51",
)

# Those of them that read one value where a file may end, to find there whether it ends before its end
# mark: meshio's binary Medit reader looks for its next keyword so.
_END_PROBED = frozenset(("medit._medit",))


def _bound_meshio_reading():
    """Puts the bounds of `ReadMeshIOFile` into meshio's reading modules (in memory; meshio's files are
    left as they are): `open` in those that open files by name, the cell check in its VTK readers, the
    array check in its VTU reader, numpy's allocations in those that read declared counts, and the
    checks of what a file declares and holds where a reader would read less with only a warning. A
    module or name a meshio release lacks is left out."""
    for dotted in ("_files", "gmsh.main", "vtk._main", "vtu._vtu", "tetgen._tetgen"):
        module = _meshio_module(dotted)
        if module is not None:
            module.open = _open_within_bounds
    reader_map = getattr(_meshio_module("_helpers"), "reader_map", {})
    for file_format, read in reader_map.items():
        reader_map[file_format] = _noting_refusal(read, file_format)
    for dotted, reader in (("vtu._vtu", "vtu"), ("vtk._vtk_51", "vtk")):
        module = _meshio_module(dotted)
        if module is not None and hasattr(module, "vtk_cells_from_data"):
            module.vtk_cells_from_data = _known_cells_only(module.vtk_cells_from_data, reader)
    vtu = _meshio_module("vtu._vtu")
    for name, bounded in (("get_grid", _pieces_alike), ("_organize_cells", _every_piece),
                          ("_parse_raw_binary", _raw_data_encoded)):
        _wrap(vtu, name, bounded)
    for name, bounded in (("read_data", _whole_arrays_only), ("read_compressed_binary", _inflated_within_bounds)):
        _wrap(getattr(vtu, "VtuReader", None), name, bounded)
    numpy_within_bounds = _NumpyWithinBounds()
    for dotted in _DECLARED_COUNT_READERS:
        module = _meshio_module(dotted)
        if getattr(module, "np", None) is numpy:
            module.np = _NumpyWithinBounds(end_probed=True) if dotted in _END_PROBED else numpy_within_bounds
    _wrap(_meshio_module("gmsh._gmsh41"), "_read_elements", _element_sets_within_bounds)
    for dotted in ("vtk._vtk_42", "vtk._vtk_51"):
        _wrap(_meshio_module(dotted), "_check_mesh", _grids_of_data_read)
    for dotted, refusals in _WARNINGS_REFUSED.items():
        _wrap(_meshio_module(dotted), "warn", lambda warn, refusals=refusals: _refusing_warnings(warn, refusals))
    _wrap(_meshio_module("su2._su2"), "islice", _lines_declared)
    _wrap(_meshio_module("ply._ply"), "_read_binary", _ply_vertices_held)
    _wrap(_meshio_module("ply._ply"), "_read_binary_list", _ply_faces_held)


def _noting_refusal(read, file_format):
    """meshio's reader `read` of `file_format`, which notes (while "load-meshio" reads) the ReadError it
    raises: meshio catches it, prints it and tries the file's next format (see `ReadMeshIOFile`)."""

    @functools.wraps(read)
    def read_noting_refusal(*args, **kwargs):
        try:
            return read(*args, **kwargs)
        except meshio.ReadError as error:
            if _budget() is not None:
                _READING.refused.append((file_format, error))
            raise

    return read_noting_refusal


def _wrap(module, name, bounded):
    """Puts `bounded(module.name)` in place of `module.name`, where the module has that name."""
    if module is not None and hasattr(module, name):
        setattr(module, name, bounded(getattr(module, name)))


def _meshio_module(dotted):
    """meshio's module `dotted` (below the package), or None."""
    module = meshio
    for part in dotted.split("."):
        module = getattr(module, part, None)
    return module


_bound_meshio_reading()


def MeshIOReadFailure(fileName, error):
    """What to say of meshio's failure `error` (an exception its `read` raised, or the exit it asked
    for) to read `fileName`, naming the format by meshio's reader that failed and what of the file it
    could not read: the refusals of the readers meshio tried before it gave up (`_exit_text`); where
    meshio's own text names nothing (`_unnamed_failure_text`); where the text is another library's
    (`_library_failure_text`). None where meshio's text says what went wrong: it is reported as it is."""
    if isinstance(error, SystemExit):
        return _exit_text(fileName, error)
    frames = traceback.extract_tb(error.__traceback__)
    if _names_nothing(error, frames):
        return _unnamed_failure_text(fileName, error, frames)
    if _in_library_words(frames):
        return _library_failure_text(fileName, error, frames)
    return None


def _unnamed_failure_text(fileName, error, frames):
    """What to say of meshio's `error`, raised in `frames`, whose text names nothing: an empty text (a
    bare assertion, an empty ReadError), a bare key (KeyError; h5py's name what failed) or an index
    (IndexError). Says what the reader could not read where meshio 5.3.5 is known to fail so: VTU data
    compressed otherwise than with zlib or LZMA, a cell type meshio does not know, a VTK file without
    cells; elsewhere, where that reader stopped."""
    inner = frames[-1:] + _meshio_frames(frames)[-1:]  # where it was raised, and in meshio
    module = _failed_reader(frames, fileName)
    reader = f"meshio {meshio.__version__}'s {module} reader"
    compressor = _vtu_compressor(fileName) if module == "vtu" else None
    if compressor is not None and compressor not in _VTU_COMPRESSORS_READ:
        kind = compressor.removeprefix("vtk").removesuffix("DataCompressor")
        return f"{reader} reads no {kind}-compressed data ({compressor}); it reads zlib and LZMA compression"
    for lookup, text in _KEYS_LOOKED_UP if isinstance(error, KeyError) else ():
        if any(re.search(lookup, frame.line or "") for frame in inner):
            return f"{reader} {text.format(key=_key_text(error))}"
    if isinstance(error, IndexError) and any(frame.name in _VTK_CELLS_READERS for frame in inner) \
            and str(error) == "index 0 is out of bounds for axis 0 with size 0":
        return f"{reader} {_NO_CELLS}"
    where = _file_place(fileName, error, module)
    return f"{reader} {_stop_text(error, _place(inner[-1] if inner else None), where)}"


# What meshio's VTK readers do not read.
_NO_CELLS = "reads no piece without cells"


# The compressors of VTU data meshio reads (5.3.5); VTK also writes LZ4.
_VTU_COMPRESSORS_READ = ("vtkZLibDataCompressor", "vtkLZMADataCompressor")

# What meshio's readers look up in their tables and did not find, by the code of the lookup: a cell
# type (the readers' tables of a file's type names and numbers, meshio's tables of node counts and
# dimensions), a number type, the id of a node an element names.
_KEYS_LOOKED_UP = (
    (r"(_to_meshio_type|_type_to_numnodes|(?<!inverse_)num_nodes_per_cell|topological_dimension)\[",
     "does not know the cell type {key}"),
    (r"_to_numpy_(dtype|type)\w*\[", "does not know the number type {key}"),
    (r"\b(point_ids|point_gids|points_id_get)\b", "finds no node {key}, which an element names"),
)

# meshio's function that makes the cell blocks of VTK's files; it fails at the first cell type of a
# piece that has none.
_VTK_CELLS_READERS = frozenset(("vtk_cells_from_data",))


def _names_nothing(error, frames):
    """Whether meshio's `error`, raised in `frames`, says nothing of what failed."""
    if not str(error).strip() or isinstance(error, IndexError):
        return True
    raised_by_h5py = bool(frames) and "h5py" in pathlib.PurePath(frames[-1].filename).parts
    return isinstance(error, KeyError) and not raised_by_h5py


def _meshio_frames(frames):
    """The traceback `frames` that stand in meshio's package."""
    return [frame for frame in frames if _in_meshio(frame.filename)]


def _in_meshio(filename):
    """Whether the source file `filename` is one of meshio's package."""
    return pathlib.PurePath(meshio.__file__).parent in pathlib.PurePath(filename).parents


def _failed_reader(frames, fileName):
    """The meshio format module a failure was raised in (the innermost of the traceback `frames` in a
    format's folder of meshio's package), or else the formats of `fileName`."""
    package = pathlib.PurePath(meshio.__file__).parent
    for frame in reversed(_meshio_frames(frames)):
        folder = pathlib.PurePath(frame.filename).parent
        if folder.parent == package:
            return folder.name
    return "/".join(_meshio_formats(fileName)) or "meshio"


# How much of a VTU file's start is searched for its VTKFile element.
_VTU_HEAD = 1 << 16


def _vtu_compressor(fileName):
    """The compressor the VTKFile element of the VTU file `fileName` names, when that element begins
    within the file's first 64 KiB; else None."""
    try:
        with open(fileName, "rb") as handle:
            head = handle.read(_VTU_HEAD)
    except OSError:
        return None
    element = re.search(rb"<VTKFile\b([^>]*)>", head)
    compressor = element and re.search(rb"""\scompressor\s*=\s*(["'])(.*?)\1""", element[1])
    return compressor[2].decode("latin-1") if compressor else None


def _key_text(error):
    """The key a KeyError names, a number as the number it is."""
    key = error.args[0] if error.args else ""
    return str(int(key)) if isinstance(key, (int, numpy.integer)) else repr(key)


def _stop_text(error, place, where=None):
    """How a reader stopped at `place` (in meshio), reading `where` (of the file, where known), by its
    error that names nothing."""
    where = _after_reading(where)
    if isinstance(error, KeyError):
        return f"looked for {_key_text(error)}{where} and did not find it ({place})"
    if isinstance(error, IndexError):
        return f"ran past the end of what it read{where} ({error}, {place})"
    return f"stopped without saying why{where} ({type(error).__name__}, {place})"


def _after_reading(where):
    """How far a reader that stopped reading `where` (`_TextPlace.where`, or None) had read."""
    if not where:
        return ""
    return f" after reading {where}" if where.startswith("line") else f" within {where}"


def _place(frame):
    """Where a failure was raised: the file (from meshio's package folder) and line of its frame."""
    if frame is None:
        return "nowhere known"
    path, root = pathlib.PurePath(frame.filename), pathlib.PurePath(meshio.__file__).parent.parent
    return f"{path.relative_to(root) if root in path.parents else path.name}, line {frame.lineno}"


# ---- what a failure says ---------------------------------------------------------------------------

def _exit_text(fileName, exit):
    """What to say of meshio's giving up on `fileName` (`exit`, the SystemExit it raised): each format
    reader's refusal it carries (see `ReadMeshIOFile`), else the exit status."""
    texts = [_refusal_text(fileName, file_format, error) for file_format, error in getattr(exit, "refused", [])]
    return "; ".join(texts) or f"meshio gave up reading the file (exit status {exit.code})"


def _refusal_text(fileName, file_format, error):
    """What to say of the ReadError `error` with which meshio's reader of `file_format` refused
    `fileName`: its text where it has one, else the XML error that made it (a file that is not XML), else
    where the reader stopped. A VTU file of polyhedra (which VTK writes in a version of the format
    meshio's reader does not read) is refused naming them."""
    reader = f"meshio {meshio.__version__}'s {file_format} reader"
    version = _vtu_polyhedra_version(error) if file_format == "vtu" else None
    if version is not None:
        return (f"{reader} could not read the file's polyhedron cells (VTK type 42): VTK writes them in VTU "
                f"files of version {version}, and meshio's reader reads versions {' and '.join(_VTU_VERSIONS)}")
    if str(error).strip():
        return f"{reader} could not read the file: {str(error).strip()}"
    parse = next((cause for cause in _contexts(error) if isinstance(cause, ElementTree.ParseError)), None)
    if parse is not None:
        return f"{reader} could not read the file: {_xml_text(parse)}"
    return MeshIOReadFailure(fileName, error)


# The versions of VTU files meshio's reader reads (5.3.5), and the arrays that hold polyhedra in the
# versions VTK writes them in (VTK 9.4 and later write version 2.3 for them).
_VTU_VERSIONS = ("0.1", "1.0")
_VTU_POLYHEDRA = frozenset(("face_connectivity", "face_offsets", "polyhedron_to_faces", "polyhedron_offsets"))


def _vtu_polyhedra_version(error):
    """The version of the VTU file meshio's reader refused with `error` where that file holds polyhedra
    in a version meshio's reader does not read; else None."""
    root = _frame_locals(error, "VtuReader.__init__").get("root")
    if not isinstance(root, ElementTree.Element) or root.get("version", "1.0") in _VTU_VERSIONS:
        return None
    arrays = {array.get("Name") for array in root.iterfind(".//Cells/DataArray")}
    return root.get("version") if arrays & _VTU_POLYHEDRA else None


def _contexts(error):
    """`error` and the errors it was raised while handling, innermost last."""
    while error is not None:
        yield error
        error = error.__context__


def _xml_text(parse):
    """What to say of the ParseError `parse` of a file."""
    line, column = parse.position
    return f"its XML is not well-formed at line {line}, column {column}"


def _frame_locals(error, qualified_name):
    """The local names of the innermost frame of meshio's function `qualified_name` that the traceback of
    `error` passes through (empty where it passes through none)."""
    found, tb = {}, error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_qualname == qualified_name and _in_meshio(code.co_filename):
            found = tb.tb_frame.f_locals
        tb = tb.tb_next
    return found


def _in_library_words(frames):
    """Whether an error raised in `frames` is worded by another library than meshio (numpy, h5py, netCDF,
    Python's conversions in meshio's code, the calls the bridge passes on for meshio) rather than by a
    raise or an assertion of meshio's or a refusal of the bridge."""
    if not frames:
        return False
    raised = frames[-1]
    own = _meshio_frames([raised]) or pathlib.PurePath(raised.filename) == pathlib.PurePath(__file__)
    return not (own and (raised.line or "").startswith(("raise", "assert")))


def _library_failure_text(fileName, error, frames):
    """What to say of meshio's reader failing on `fileName` with `error`, raised in `frames` and worded by
    another library: what in the file it could not read (`_WHAT_FAILED`), else where it stopped."""
    module = _failed_reader(frames, fileName)
    reader = f"meshio {meshio.__version__}'s {module} reader"
    for what_failed in _WHAT_FAILED:
        text = what_failed(fileName, error, module)
        if text is not None:
            return f"{reader} {text}"
    return f"{reader} could not read the file: {_stopped_on(error, _file_place(fileName, error, module))}"


def _stopped_on(error, where=None):
    """How a reader stopped on `error`, worded by another library, by where in meshio it stopped and how
    far in the file it had read (`where`, where known)."""
    place = _place((_meshio_frames(traceback.extract_tb(error.__traceback__)) or [None])[-1])
    return f"it stopped{_after_reading(where)} on an error ({type(error).__name__}, {place})"


def _xml_failure(_fileName, error, _module):
    """What a reader of an XML format could not read: the file, where it is not XML."""
    return f"could not read the file: {_xml_text(error)}" if isinstance(error, ElementTree.ParseError) else None


def _vtu_failure(_fileName, error, module):
    """What meshio's VTU reader could not read: the DataArray it was reading when `error` stopped it."""
    array = _frame_locals(error, "VtuReader.read_data").get("c") if module == "vtu" else None
    if not isinstance(array, ElementTree.Element):
        return None
    holder = _frame_locals(error, "VtuReader.__init__").get("child")
    where = (f"the DataArray {array.get('Name')!r} of the file's "
             f"{holder.tag if isinstance(holder, ElementTree.Element) else 'piece'}")
    if str(error) == "buffer size must be a multiple of element size":
        return f"could not read {where}: the bytes it finds for it do not make whole {array.get('type')} values"
    return f"could not read {where}: {_stopped_on(error)}"


def _hdf5_failure(fileName, error, module):
    """What meshio's reader of an HDF5 format could not read: the HDF5 object h5py was reading when
    `error` stopped it, else the first object of the file HDF5 cannot read (`_damaged_hdf5_object`;
    netCDF, and h5py where it gives None for an object it cannot open, do not say which)."""
    if module not in _HDF5_READ_FORMATS:
        return None
    found = _hdf5_object_read(error) or _damaged_hdf5_object(fileName)
    return f"could not read {found}" if found else None


def _hdf5_object_read(error):
    """What HDF5 object of the file h5py was reading (the innermost of its frames the traceback of `error`
    passes through, by the object and name it was given), as `_hdf5_object_text` says it; the file
    itself where h5py could not open it; or None."""
    import h5py

    found, tb = None, error.__traceback__
    while tb is not None:
        frame = tb.tb_frame
        if "h5py" in pathlib.PurePath(frame.f_code.co_filename).parts:
            holder = frame.f_locals.get("self")
            if isinstance(holder, h5py.File) and frame.f_code.co_name == "__init__":
                return _HDF5_FILE_UNREAD
            found = _hdf5_object_text(holder, frame.f_locals.get("name")) or found
        tb = tb.tb_next
    return found


_HDF5_FILE_UNREAD = "the file: HDF5 cannot open it"


def _hdf5_object_text(holder, name):
    """What to say of h5py failing to read `name` (or all) of `holder` (a group, a dataset, the attributes
    of an object); None for anything else, or where the file is closed."""
    import h5py

    name = os.fsdecode(name) if isinstance(name, (str, bytes)) else None
    try:
        if isinstance(holder, h5py.AttributeManager) and name is not None:
            owner = os.fsdecode(h5py.h5i.get_name(holder._id))
            return f"the attribute {name!r} of the file's HDF5 object {owner!r}: HDF5 cannot read it"
        if isinstance(holder, h5py.Group):
            if name is None:
                return f"the members of the file's HDF5 group {holder.name!r}: HDF5 cannot list them"
            return f"the file's HDF5 object {_hdf5_path(holder.name, name)!r}: HDF5 cannot open it"
        if isinstance(holder, h5py.Dataset):
            return f"the data of the file's HDF5 dataset {holder.name!r}: HDF5 cannot read them"
    except _HDF5_ERRORS + (AttributeError, TypeError):
        return None
    return None


def _hdf5_path(group, name):
    return name if name.startswith("/") else f"{group.rstrip('/')}/{name}"


def _damaged_hdf5_object(fileName):
    """The first object of the HDF5 file `fileName` (its groups' members depth first, by hard links) that
    HDF5 cannot open, list the attributes of, read an attribute or the first value of, as
    `_hdf5_object_text` says it; the file itself where HDF5 cannot open a file that begins as an HDF5
    file; None where HDF5 reads all of them, or for another file (a netCDF file of the first versions)."""
    import h5py

    try:
        handle = h5py.File(fileName, "r")
    except _HDF5_ERRORS:
        return _HDF5_FILE_UNREAD if _begins_as_hdf5(fileName) else None
    with handle:
        return _damaged_below(handle, set())


# The signature an HDF5 file begins with, after a user block of 0, 512, 1024, 2048... bytes.
_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


def _begins_as_hdf5(fileName):
    """Whether the file `fileName` holds the HDF5 signature where HDF5 looks for it."""
    try:
        with open(fileName, "rb") as handle:
            size, offset = os.fstat(handle.fileno()).st_size, 0
            while offset + len(_HDF5_SIGNATURE) <= size:
                handle.seek(offset)
                if handle.read(len(_HDF5_SIGNATURE)) == _HDF5_SIGNATURE:
                    return True
                offset = max(offset * 2, 512)
    except OSError:
        return False
    return False


def _damaged_below(group, seen):
    """The part of `_damaged_hdf5_object` below the h5py group `group`, less the groups `seen`."""
    import h5py

    try:
        names = list(group)
    except _HDF5_ERRORS + (TypeError,):
        return _hdf5_object_text(group, None)
    for name in names:
        path = _hdf5_path(group.name, name)
        failure = f"the file's HDF5 object {path!r}: HDF5 cannot open it"
        try:
            if not isinstance(group.get(name, getlink=True), h5py.HardLink):
                continue
            item = group[name]
            failure = f"the attributes of the file's HDF5 object {path!r}: HDF5 cannot list them"
            for key in list(item.attrs):
                failure = f"the attribute {key!r} of the file's HDF5 object {path!r}: HDF5 cannot read it"
                _ = item.attrs[key]
            if isinstance(item, h5py.Dataset) and item.size:
                failure = f"the data of the file's HDF5 dataset {path!r}: HDF5 cannot read them"
                _ = item[(0,) * item.ndim]
        except _HDF5_ERRORS + (TypeError,):
            return failure
        if isinstance(item, h5py.Group) and item.id not in seen:
            seen.add(item.id)
            found = _damaged_below(item, seen)
            if found:
                return found
    return None


# The errors of Python's and numpy's conversions of text that meshio's text readers meet, with what the
# reader reads where it meets them; the token a text names (a Python literal) is the text it met.
_TEXT_ERRORS = (
    (ValueError, r"invalid literal for int\(\) with base \d+: (?P<token>.*)", "a whole number"),
    (ValueError, r"could not convert string to float: (?P<token>.*)", "a number"),
    (ValueError, r"string or file could not be read to its end due to unmatched data", "numbers"),
    (OverflowError, r"Python integer (?P<token>-?\d+) out of bounds for (?P<type>\w+)", None),
)

# The lines that begin a section of a text format, by meshio's reader of it.
_SECTION_LINES = {"gmsh": rb"\$\w+", "permas": rb"\$\w+", "vtk": rb"[A-Z][A-Z_]+(?=\s)"}


def _text_failure(fileName, error, module):
    """What meshio's reader of a text format could not read, where `error` is a conversion of text
    (`_TEXT_ERRORS`) and names the place the reader stood in the file (`_note_stop`): the section and
    the line of the text it could not convert."""
    stop = getattr(error, "stopped_at", None)
    for kind, pattern, reads in _TEXT_ERRORS:
        found = re.fullmatch(pattern, str(error), re.DOTALL) if isinstance(error, kind) else None
        token = found and found.groupdict().get("token")
        place = found and _text_place(stop, token and _literal_text(token), module, fileName)
        if place:
            what = f"{place.file}'s {place.section} section" if place.section else place.file
            return f"could not read {what}: {place.why(reads, found.groupdict().get('type'))}"
    return None


def _literal_text(literal):
    """The text of the Python literal `literal` (a str or bytes repr, as a conversion's error names it)."""
    try:
        value = ast.literal_eval(literal)
    except (ValueError, SyntaxError):
        return literal
    return value.decode("latin-1") if isinstance(value, bytes) else str(value)


# How much of a line of a text file is read at once and kept to find a text in.
_LINE_PIECE = 1 << 16


class _TextPlace:
    """Where in a text file a reader stopped (`stop`: the file's name and the position it took the file
    up to) on `token` (None: on the first text at that position, which numpy met there): the section
    (by `sections`, the pattern of its first line), the line last read, the line holding the token in
    that section, and whether the file ends there. The file is "the file" where it is `fileName`."""

    def __init__(self, stop, token, sections, fileName):
        name, position = stop
        self.file = "the file" if _same_file(name, fileName) else f"the file {os.fsdecode(name)!r}"
        self.section, self.read, self.head, self.holding, self.ends = None, 0, b"", None, True
        self.token = token.strip() if token else token
        for number, start, end, head in _numbered_lines(name):
            if token is None and end > position and head[max(position - start, 0):].strip():
                self.holding, self.ends, self.token = number, False, _field_at(head, position - start)
                return
            if token is not None and start >= position:
                self.ends = False
                return
            begins = re.match(sections, head) if sections else None
            if begins:
                self.section, self.holding = begins[0].decode("latin-1"), None
            self.read, self.head = number, head
            if self.token and _holds(head, self.token):
                self.holding = number

    def why(self, reads, value_type):
        """What the reader met where it reads `reads` (or values of `value_type`, for one out of their
        bounds)."""
        if self.token is None or not self.token.strip():
            if self.ends:
                return f"the file ends after line {self.read}, where it reads {reads}"
            return f"line {self.read} is blank where it reads {reads}"
        met = (f"{self.token}, beyond the {value_type} values it reads" if value_type is not None
               else f"{self.token!r} where it reads {reads}")
        return f"line {self.holding} holds {met}" if self.holding is not None else f"it finds {met}"

    def where(self):
        """The line last read and its section, as a refusal names them: the line only where it is text
        (a binary file's data make no lines); None where neither is known."""
        section = f"{self.file}'s {self.section} section" if self.section else None
        if not self.read or not _is_text_line(self.head):
            return section
        return f"line {self.read} of {section or self.file}"


def _field_at(head, offset):
    """The text of the field (white space apart) of the line `head` at `offset`, or the next one."""
    start = max(offset, 0)
    while 0 < start <= len(head) and not head[start - 1:start].isspace():
        start -= 1
    return head[start:].split()[0].decode("latin-1")


def _holds(head, token):
    """Whether the line `head` holds `token`: as one of its fields, or as the whole line (a token of
    several fields, a line a reader converted whole)."""
    text = token.encode("latin-1")
    return text in head.split() if len(text.split()) == 1 else head.strip() == text


def _is_text_line(head):
    """Whether the line `head` reads as text: no control characters but tabs and line ends."""
    return not re.search(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]", head)


def _file_place(fileName, error, module):
    """Where in the file meshio's reader of `module` stood when `error` stopped it reading `fileName`:
    the line and section of a text file (`_note_stop`, as `_TextPlace.where` names them), the element of
    a `.vtu` file's piece meshio's reader was reading; None where it is not known."""
    if module == "vtu":
        element = _frame_locals(error, "VtuReader.__init__").get("child")
        return f"the file's {element.tag}" if isinstance(element, ElementTree.Element) else None
    place = _text_place(getattr(error, "stopped_at", None), "", module, fileName)
    return place.where() if place else None


def _text_place(stop, token, module, fileName):
    """The `_TextPlace` of `stop` (None where the reader's error noted none), with the sections of the
    format of meshio's reader `module`; None where the file is no longer there to read."""
    if stop is None or not os.path.isfile(stop[0]):
        return None
    try:
        return _TextPlace(stop, token, _SECTION_LINES.get(module), fileName)
    except OSError:
        return None


def _same_file(name, other):
    """Whether the paths `name` and `other` name the same file."""
    try:
        return os.path.samefile(name, other)
    except OSError:
        return os.path.abspath(os.fsdecode(name)) == os.path.abspath(os.fsdecode(other))


def _numbered_lines(name):
    """(number, offset, offset of its end, up to `_LINE_PIECE` bytes from its start) of each line of the
    file `name`."""
    with open(name, "rb") as handle:
        number, offset = 0, 0
        while head := handle.readline(_LINE_PIECE):
            number, start, piece = number + 1, offset, head
            offset += len(piece)
            while not piece.endswith(b"\n") and (piece := handle.readline(_LINE_PIECE)):
                offset += len(piece)
            yield number, start, offset, head


# The finders of what a reader could not read where another library worded its failure, in turn.
_WHAT_FAILED = (_xml_failure, _vtu_failure, _hdf5_failure, _text_failure)


def FitMeshIOFromFile(fileName, m):
    """The meshio mesh meshio read from `fileName`, with its wedge rows in the library's order: the rows
    VTK reads from a `.vtu` or `.vtk` file (meshio turned them), an SU2 file's rows turned from VTK's
    older numbering. Elements that meshio's reader of the format gives in another node order than the
    library's are refused (ValueError): 13-node pyramids and 15-node wedges of most formats, the
    second-order elements of PERMAS files and the 20- and 27-node hexahedra of Exodus files. Other
    formats are handed on as they are."""
    formats = _meshio_formats(fileName)
    for et in _types_read_out_of_order(m, formats):
        raise ValueError(f"meshio {meshio.__version__} reads the {et.name} elements of {'/'.join(formats)} "
                         f"files without converting their node order: {os.fspath(fileName)}")
    if Extension(fileName) in _WEDGES_TURNED:
        _turn_wedge_rows(m)
    return m


def _meshio_formats(fileName):
    """The meshio formats of a file name, in the order meshio tries them: the formats of its last
    suffix, then of its last two, ... (`mesh.vol.gz` is Netgen's); meshio writes the first."""
    return [meshio_format for meshio_format, _ in _meshio_formats_by_extension(fileName)]


def _meshio_formats_by_extension(fileName):
    """(format, the extension meshio knows it by) for each of `_meshio_formats`."""
    formats, extension = [], ""
    for suffix in reversed(pathlib.PurePath(os.fspath(fileName)).suffixes):
        extension = (suffix + extension).lower()
        formats += [(meshio_format, extension) for meshio_format in meshio.extension_to_filetypes.get(extension, [])]
    return formats


def _types_read_out_of_order(m, formats):
    """The element types of `m`, in block order, that no reader of `formats` gives in the library's
    order."""
    if not formats:
        return []  # a file meshio could not have read
    return [et for et in _element_types(m) if not any(_in_library_order(et, f) for f in formats)]


def _in_library_order(et, meshio_format):
    """Whether meshio writes and reads the elements of type `et` in `meshio_format` files as they are."""
    if et in _QUADRATIC_PYRAMID_AND_WEDGE and et not in _KEEPS_QUADRATIC_PYRAMIDS_AND_WEDGES.get(meshio_format, ()):
        return False
    return et not in _FILE_ORDER.get(meshio_format, ())


def _element_types(m):
    """The element types of the cell blocks of `m`, in block order (None for a type the library lacks)."""
    return list(dict.fromkeys(ED.typeFromMeshio.get(block.type) for block in m.cells))


def _turn_wedge_rows(m):
    """Turns every 6-node wedge row of `m` between the library's order and VTK's older numbering. A
    block of another shape is left for `MeshIOToMesh` to refuse by its width."""
    m.cells = [meshio.CellBlock(block.type, numpy.asarray(block.data)[:, _WEDGE_TURN])
               if block.type == ED.meshioName[ET.Wedge_6] and _is_table_of(block.data, _WEDGE_TURN.size)
               else block for block in m.cells]


def _is_table_of(data, width):
    shape = numpy.shape(data)
    return len(shape) == 2 and shape[1] == width


def _nodes(points, held):
    """meshio's points as `SetNodes` takes them. Float64 rows of either byte order are put into the
    machine's order on the kernels' threads: in place where they are the whole memory of an array that
    nothing else in a handed-over mesh holds (of `_arrays_held`), and then kept by the mesh as they
    are; otherwise copied into a new array the mesh keeps (the first touch of its pages is most of the
    copy's cost). Other points are left to `SetNodes`."""
    points = numpy.asarray(points)
    flags = points.flags
    if not (points.ndim == 2 and points.dtype.kind == "f" and points.dtype.itemsize == 8
            and flags.c_contiguous and flags.aligned):
        return points
    words = points.view(numpy.uint64)
    if flags.writeable and _whole_memory(points) and _held_alone(points, held):
        if not points.dtype.isnative:
            _kernels.copy_words(words, words, True)
        return HandOverNodes(points.view(VespaneFloat))
    nodes = NewNodesArray(*points.shape)
    _kernels.copy_words(words, nodes.view(numpy.uint64), not points.dtype.isnative)
    return nodes


def _whole_memory(array):
    """Whether `array` spans all the memory of the numpy array owning it (itself, or the one it views:
    meshio's readers reshape what they read)."""
    owner = array if array.base is None else array.base
    return type(owner) is numpy.ndarray and owner.flags.owndata and owner.nbytes == array.nbytes


def _add_block(container, data, count, cell_type, handedOver):
    """Adds the rows of a cell block to their container, in one pass over them: the container's check
    gives the largest index, and only a block naming a point the mesh does not have is searched for
    the first such entry."""
    first = container.GetNumberOfElements()
    try:
        largest = container._add_rows(data, handedOver)
    except (TypeError, ValueError):
        # A point the mesh lacks is named before any other fault of the block; a refused block is
        # left as it came.
        _check_points_exist(data, count, cell_type)
        raise
    if largest >= count:
        # The container holds the rows as int64 in the machine's order (perhaps swapped where they
        # lay, so `data` no longer reads as the file gave it): the same numbers, searched there.
        _check_points_exist(container.connectivity[first:], count, cell_type)


def _arrays_held(m):
    """Every numpy array `m` holds, once for each place holding it: its attributes and those of its cell
    blocks, through mappings, lists, tuples and arrays of objects."""
    found, walked = [], set()
    pending = [*_attributes(m), *(value for block in m.cells for value in _attributes(block))]
    while pending:
        item = pending.pop()
        if isinstance(item, numpy.ndarray):
            found.append(item)
            if item.dtype.hasobject:
                pending.extend(item.flat)
        elif isinstance(item, (dict, list, tuple)) and id(item) not in walked:
            walked.add(id(item))
            pending.extend(item.values() if isinstance(item, dict) else item)
    return found


def _attributes(holder):
    return list(vars(holder).values()) if hasattr(holder, "__dict__") else []


def _held_alone(data, held):
    """Whether one place of a handed-over meshio mesh holds `data` (of `_arrays_held`) and no other
    array there shares its memory: then, once the caller lets go of the mesh, nothing does."""
    return (sum(array is data for array in held) == 1
            and not any(array is not data and numpy.may_share_memory(array, data) for array in held))


def _check_points_exist(data, count, cell_type):
    """Refuses a block that names a point the mesh does not have, with the first such entry as the
    file gives it (a huge unsigned index is shown as it is, not wrapped)."""
    if data.size == 0 or data.dtype.kind not in "iu":
        return  # empty, or not indices at all: the container refuses the latter
    # One pass: read as unsigned, a negative index is larger than any count.
    unsigned = data.view(data.dtype.str.replace("i", "u")) if data.dtype.kind == "i" else data
    if int(unsigned.max()) < count:
        return
    bad = data.reshape(-1)[numpy.argmax(((data < 0) | (data >= count)).reshape(-1))]
    raise ValueError(f"the {cell_type} cell connectivity refers to point {int(bad)} of {count}")


def _is_gmsh_key(name):
    return isinstance(name, str) and name.startswith(_GMSH_PREFIX)


def _physical_groups(m, placement, exclude):
    """The named gmsh physical groups no cell set carries, as per-block arrays of cell indices."""
    physical = m.cell_data.get(_GMSH_PHYSICAL)
    if physical is None or len(physical) != len(placement):
        return {}
    groups = {}
    for name, value in m.field_data.items():
        value = numpy.asarray(value)
        if name in exclude or _is_gmsh_key(name) or value.shape != (2,) or value.dtype.kind not in "iu":
            continue
        tag, dim = int(value[0]), int(value[1])
        groups[name] = [numpy.flatnonzero(numpy.asarray(tags) == tag) if ED.dimensionality[et] == dim
                        else numpy.zeros(0, dtype=VespaneIndex)
                        for (et, _, _), tags in zip(placement, physical)]
    return groups


def _add_cell_set(mesh, name, per_block, placement):
    per_block = list(per_block)
    if len(per_block) != len(placement):
        raise ValueError(f"meshio cell set {name!r} gives {len(per_block)} entries for {len(placement)} cell blocks")
    for (et, first, k), ids in zip(placement, per_block):
        if ids is not None and len(ids):
            ids = as_ids(ids, "cell set ids")
            _check_set(ids, k, f"meshio cell set {name!r}", "cells in its block")
            mesh.elements[et].tags.CreateTag(name).AddToTag(ids + first)


def _global_order(mesh, placement):
    """The global element position of each block row, blocks in file order; None when the blocks
    already come in the global order (one block, or types in their order)."""
    starts = {et: start for et, _, start in mesh.elements.GetOffsets()}
    position = 0
    for et, first, k in placement:
        if starts[et] + first != position:
            break
        position += k
    else:
        return None
    return numpy.concatenate([numpy.arange(starts[et] + first, starts[et] + first + k, dtype=VespaneIndex)
                              for et, first, k in placement])


def _check_set(ids, count, what, of):
    if ids.shape[0] and (ids.min() < 0 or ids.max() >= count):
        bad = int(ids.min()) if ids.min() < 0 else int(ids.max())
        raise ValueError(f"{what} names entry {bad}, there are {count} {of}")


# ---- writing -------------------------------------------------------------------------------------

def MeshToMeshIO(mesh):
    """A meshio mesh of a Vespane mesh: one cell block per element container in global order (rows
    as they stand), numeric node and element fields as the library's own files store them
    (text, object, complex, date and time fields and 0-d fields are not carried; truth values become
    0/1 bytes; the mesh's `info` names both, so that `WriteMeshIOFile` says what became of them) and
    every tag as a set.

    Nodes of more than three coordinates are refused: no meshio format holds them. Nodes of one
    coordinate get two more, of zero: meshio pads two to three where a format needs it, but writes one
    as it is, which VTK's formats cannot read."""
    nodes = numpy.asarray(mesh.nodes)
    if nodes.ndim != 2 or not 1 <= nodes.shape[1] <= 3:
        raise ValueError(f"meshio files hold 1 to 3 coordinates per node; this mesh's nodes have shape {nodes.shape}")
    if nodes.shape[1] == 1:
        nodes = numpy.hstack((nodes, numpy.zeros((nodes.shape[0], 2), dtype=nodes.dtype)))
    items = [(et, c) for et, c in mesh.elements.items() if c.GetNumberOfElements()]
    cells = [(ED.meshioName[et], numpy.asarray(c.connectivity)) for et, c in items]
    bounds = []
    start = 0
    for _, c in items:
        bounds.append((start, start + c.GetNumberOfElements()))
        start += c.GetNumberOfElements()
    point_data = _numeric_fields(mesh.nodeFields)
    point_sets = {tag.name: _ids_within(tag.GetIds(), mesh.GetNumberOfNodes()) for tag in mesh.nodesTags}
    info = {**_truth_value_fields(mesh), **_left_out_fields(mesh)} or None
    # Per-block data and sets of a mesh without blocks would be empty lists, which meshio's writers
    # cannot join: a point cloud carries neither.
    if not items:
        return _meshio_mesh(nodes, cells, point_data=point_data, point_sets=point_sets, info=info)
    cell_data = {}
    for name, array in _numeric_fields(mesh.elemFields).items():
        # Slicing would silently drop the rows of a field longer than the elements.
        if array.shape[0] != start:
            raise ValueError(f"element field {name!r} has {array.shape[0]} rows, the mesh has {start} elements")
        cell_data[name] = [array[lo:hi] for lo, hi in bounds]
    cell_sets = {}
    for name in mesh.elements.GetTagsNames():
        cell_sets[name] = [_ids_within(c.tags[name].GetIds(), c.GetNumberOfElements()) if name in c.tags
                           else numpy.zeros(0, dtype=VespaneIndex) for _, c in items]
    return _meshio_mesh(nodes, cells, point_data=point_data, cell_data=cell_data,
                        point_sets=point_sets, cell_sets=cell_sets, info=info)


def _meshio_mesh(nodes, cells, **data):
    try:
        return meshio.Mesh(nodes, cells, **data)
    except KeyError as err:
        # meshio knows some cell types by name but has no description of them, so it cannot hold them.
        unknown = [name for name, _ in cells if err.args and name == err.args[0]]
        if not unknown:
            raise
        raise ValueError(f"meshio {meshio.__version__} cannot hold {unknown[0]} cells "
                         f"({ED.typeFromMeshio[unknown[0]].name} elements)") from err


def _numeric_fields(fields):
    return {name: array for name, values in fields.items() if (array := NumericField(values)) is not None}


# The keys of a meshio mesh's `info` naming the fields `MeshToMeshIO` gave as 0/1 bytes ({kind: names})
# and those it left out ([(kind, name, why)]).
_TRUTH_VALUES = "vespane:truth values"
_LEFT_OUT = "vespane:fields left out"


def _fields_by_kind(mesh):
    return ("node field", mesh.nodeFields), ("element field", mesh.elemFields)


def _truth_value_fields(mesh):
    """`info` naming the node and element fields of truth values (empty for a mesh without any)."""
    found = {kind: [name for name, values in fields.items() if numpy.asarray(values).dtype.kind == "b"
                    and numpy.ndim(values) > 0]
             for kind, fields in _fields_by_kind(mesh)}
    return {_TRUTH_VALUES: found} if any(found.values()) else {}


# How a field's values are named where no mesh file is written with them, by numpy's kind of type.
_VALUES_LEFT_OUT = {"c": "complex", "U": "text", "S": "text", "O": "object", "M": "date and time", "m": "time span"}


def _left_out_fields(mesh):
    """`info` naming the node and element fields `NumericField` leaves out, each with why (empty for a
    mesh without any)."""
    left_out = []
    for kind, fields in _fields_by_kind(mesh):
        for name, values in fields.items():
            if NumericField(values) is None:
                left_out.append((kind, name, _why_left_out(numpy.asarray(values))))
    return {_LEFT_OUT: left_out} if left_out else {}


def _why_left_out(array):
    if array.ndim == 0:
        return "0-d fields (shape ()) are"
    word = _VALUES_LEFT_OUT.get(array.dtype.kind, "such")
    return f"{word} values{'' if str(array.dtype) == word else f' ({array.dtype})'} are"


def _ids_within(ids, count):
    """The tag ids that name an entry (ids past the end name nothing and would make a bad file)."""
    ids = numpy.asarray(ids)
    return ids[ids < count]


# ---- what meshio's writers cannot keep -----------------------------------------------------------

# The width of a coordinate's field in meshio's Nastran files (large fixed fields).
_NASTRAN_FIELD = 16

# meshio's Netgen writer gives every number up to the largest of Netgen's index (its first integer element
# field) a line of the file: the index may reach the larger of this and the mesh's count of nodes and
# elements, so that the file grows with the mesh, not with a field's values.
_NETGEN_INDEX_FLOOR = 2**16


def FitMeshIOToFile(fileName, m):
    """The meshio mesh to hand to meshio for `fileName`: `m` itself, refused (ValueError, naming the
    format and the part of the mesh at fault) when meshio would write it in a form that does not read
    back as written (names a format's files break, change or cannot hold, tags the VTK formats write
    over a field of their name, fields Tecplot files write as one variable, fields the legacy VTK format
    reshapes, element types written out of the library's order, coordinates a Nastran field cannot
    hold), in files the file system cannot name (DOLFIN's file per element field, TetGen's `.node` file
    beside an `.ele` file) or in a file that grows with a field's values rather than with the mesh
    (Netgen's index), and with the integer fields of legacy VTK files widened to 64 bits (VTK reads no
    narrower integers from meshio's legacy files). Wedge rows are turned where meshio's writer turns
    them or the format holds VTK's older numbering, so VTK reads a `.vtu` or `.vtk` file's wedges as the
    library's rows. Other formats are handed on as they are."""
    file_format, files = _format_of(fileName)
    if file_format is not None:
        for check in _CHECKS_BEFORE_WRITING:
            check(m, file_format, files)
        _check_names_beside(m, file_format, files, fileName)
    if Extension(fileName) in _WEDGES_TURNED:
        _turn_wedge_rows(m)
    if file_format == "vtk":
        m.point_data = {name: _wide(values) for name, values in m.point_data.items()}
        m.cell_data = {name: [_wide(v) for v in per_block] for name, per_block in m.cell_data.items()}
    return m


def _format_of(fileName):
    """The meshio format meshio writes `fileName` in (the first its extension names) and the text naming
    its files ("meshio's .vol files (netgen)"); (None, None) for a name meshio knows no format of."""
    file_format, extension = next(iter(_meshio_formats_by_extension(fileName)), (None, ""))
    if file_format is None:
        return None, None
    return file_format, f"meshio's {extension} files" + ("" if extension == f".{file_format}" else f" ({file_format})")


def _check_types_kept(m, file_format, files):
    """Refuses the element types a format's meshio writer would drop, keep the corners of only or write
    in another order than the library's: 13-node pyramids and 15-node wedges of most formats, the types
    of `_FILE_ORDER`."""
    for et in _element_types(m):
        if et is not None and not _in_library_order(et, file_format):
            raise ValueError(f"{files} do not keep {et.name} elements as they are (.vtu and .vtk files do)")


def _check_names(m, file_format, files):
    """Refuses the first field or tag name the format's files cannot hold as it is (`_NAME_RULES`):
    every name a format writes must be text UTF-8 encodes."""
    rules = _NAME_RULES.get(file_format, {})
    for kind, name, _ in _named_arrays(m):
        if kind not in rules:
            continue
        # A name that is not text meets the check of being text only.
        checks = (_encodable, *rules[kind]) if isinstance(name, str) else [r for r in rules[kind] if r is _text]
        for rule in checks:
            if fault := rule(kind, name):
                raise ValueError(f"{files} cannot hold {fault}")


def _check_tags_beside_fields(m, file_format, files):
    """meshio's VTK writers (5.3.5) write the node tags as one integer node field, and the element tags
    as one element field, named after the tags as meshio joins their names: a field of that name would
    come back with the tags' numbers."""
    if file_format not in ("vtu", "vtk"):
        return
    for kind, sets, fields in (("node", m.point_sets, m.point_data), ("element", m.cell_sets, m.cell_data)):
        name = _field_of_sets(kind, list(sets))
        if name is not None and name in fields:
            tags = f"{kind} tag{'' if len(sets) == 1 else 's'} {_listed([repr(tag) for tag in sets])}"
            raise ValueError(f"{files} cannot hold the {tags} beside the {kind} field {name!r}: meshio "
                             f"{meshio.__version__} writes the {kind} tags as one integer {kind} field named "
                             f"{name!r}, in place of that field")


def _field_of_sets(kind, names):
    """The name of the field meshio's VTK writers make of the node or element sets `names` (None for
    none, or where meshio finds no character to join them by and fails)."""
    from meshio._common import join_strings, replace_space

    if not names:
        return None
    try:
        key = replace_space(join_strings(names)[0])[0]
    except AssertionError:
        return None
    # Its node sets are joined once more, by that text.
    return key.join(names) if kind == "node" else key


# meshio's Tecplot writer names the coordinates so, and leaves out fields of these names.
_TECPLOT_COORDINATES = frozenset(("X", "Y", "Z", "x", "y", "z"))


def _check_tecplot_variables(m, file_format, files):
    """meshio's Tecplot writer writes the node fields and then the element fields as one list of
    variables, each named after its field (a field of two dimensions as one variable per column,
    '<name>_0', '<name>_1', ...), and its reader tells them apart by their names only, taking the last
    of one name: refuses the first two fields written as one variable."""
    if file_format != "tecplot":
        return
    seen = {}
    for field in _tecplot_fields(m):
        kind, name, columns = field
        for variable in [f"{name}"] if columns is None else [f"{name}_{column}" for column in range(columns)]:
            if variable not in seen:
                seen[variable] = field
                continue
            first_kind, first_name, first_columns = seen[variable]
            how = "" if columns is None and first_columns is None else (
                " (a field of two dimensions as one variable per column, '<name>_0', '<name>_1', ...)")
            raise ValueError(f"{files} cannot hold the {first_kind} {first_name!r} beside the {kind} {name!r}: "
                             f"meshio {meshio.__version__} writes both as the variable {variable!r}{how}, and its "
                             f"reader tells variables apart by their names only")


def _tecplot_fields(m):
    """(kind, name, columns: None for one dimension) of each field meshio's Tecplot writer writes, in its
    order (it passes over fields of more dimensions)."""
    fields = [("node field", name, values) for name, values in m.point_data.items()]
    fields += [("element field", name, per_block[0]) for name, per_block in m.cell_data.items() if len(per_block)]
    for kind, name, values in fields:
        shape = numpy.shape(values)
        if name not in _TECPLOT_COORDINATES and len(shape) in (1, 2):
            yield kind, name, shape[1] if len(shape) == 2 else None


def _check_names_beside(m, file_format, files, fileName):
    """meshio's writers name the files they write beside the one named after it: DOLFIN's one per
    element field, '<its name without .xml>_<field name>.xml', TetGen's the other file of its pair (the
    `.node` file of an `.ele` file). Refuses the first whose name would pass the file system's limit on
    a name, on which meshio's writer would fail. (XDMF's `.h5` file is named no longer than the one
    named.)"""
    path = os.fsdecode(fileName)
    beside = _names_beside(m, file_format, path)
    limit = _name_limit(os.path.dirname(os.path.abspath(path))) if beside else None
    for name, what, how in beside:
        size = len(os.fsencode(name))
        if limit is not None and size > limit:
            raise ValueError(f"{files} {what}: meshio {meshio.__version__} {how}, whose name would take {size} "
                             f"bytes, more than the {limit} bytes the file system allows a file name")


def _names_beside(m, file_format, path):
    """(name, what of the mesh or file it is named after, how meshio names it) of each file meshio's
    writer of `file_format` writes beside `path`."""
    base = os.path.basename(path)
    if file_format == "dolfin-xml":
        stem = os.path.splitext(base)[0]
        how = f"writes each element field to a file of its own named after it, '{stem}_<field name>.xml'"
        return [(f"{stem}_{name}.xml", f"cannot hold the element field {name!r}", how) for name in m.cell_data]
    if file_format == "tetgen":
        return [(part.name, "cannot be written under this name",
                 f"writes the {part.suffix} file of the TetGen pair beside it, named after it")
                for part in _tetgen_pair(pathlib.Path(path)) if part.name != base]
    return []


def _name_limit(folder):
    """The most bytes the file system of `folder` allows a file name (NAME_MAX); None where the system
    does not tell."""
    try:
        limit = os.pathconf(folder, "PC_NAME_MAX")
    except (AttributeError, OSError, ValueError):
        return None
    return limit if limit > 0 else None


def _check_legacy_shapes(m, file_format, files):
    """meshio's legacy VTK files keep one column as a plain list and pad two columns to three."""
    if file_format != "vtk":
        return
    for kind, name, shape in _named_arrays(m):
        if shape is not None and len(shape) == 2 and shape[1] in (1, 2):
            raise ValueError(f"{files} do not keep fields of one or two columns (meshio flattens the first and "
                             f"pads the second to three): the {kind} {name!r} of shape {shape} (write a .vtu "
                             f"file instead)")


def _check_nastran_coordinates(m, file_format, files):
    """meshio's Nastran writer (its default, large fixed fields) prints each coordinate as
    `numpy.format_float_scientific(x, exp_digits=1, precision=11)` and asserts that the text fits the
    field's 16 characters, which a negative coordinate of 12 significant digits, or one of a
    two-digit exponent, overflows. Refuses the first coordinate that would not fit, in node order."""
    if file_format != "nastran":
        return
    points = numpy.asarray(m.points)
    values = points.reshape(-1)
    # Positive coordinates of a one-digit exponent (and zero) always fit: 2 + 11 digits + "E+d".
    with numpy.errstate(invalid="ignore"):
        fits = (values == 0) | ((values >= 1e-9) & (values < 1e10))
    for index in numpy.flatnonzero(~fits):
        text = _nastran_text(values[index])
        if len(text) > _NASTRAN_FIELD:
            raise ValueError(f"{files} cannot hold a coordinate that does not fit Nastran's {_NASTRAN_FIELD}-character "
                             f"field with meshio's 12 significant digits: {_coordinate(points, index)}, would take "
                             f"{len(text)} characters ({text})")


def _nastran_text(value):
    return numpy.format_float_scientific(value, exp_digits=1, precision=11).replace("e", "E")


def _coordinate(points, index):
    """'coordinate 0 of node 1, 6e-17': the coordinate at `index` of the flattened nodes."""
    node, axis = divmod(int(index), points.shape[1] if points.ndim == 2 else 1)
    return f"coordinate {axis} of node {node}, {float(points.reshape(-1)[index])!r}"


def _check_netgen_index(m, file_format, files):
    """meshio's Netgen writer names every number of Netgen's index, one line each, up to the largest: a
    one-dimensional integer index whose largest value passes `_NETGEN_INDEX_FLOOR` and the mesh's count
    of nodes and elements is refused (another form of index fails in the writer, which the writer's
    limits name)."""
    if file_format != "netgen":
        return
    name, per_block = _netgen_index(m)
    blocks = [numpy.asarray(values) for values in per_block or ()]
    if not blocks or any(values.ndim != 1 or values.dtype.kind not in "iu" for values in blocks):
        return
    largest = max((int(values.max()) for values in blocks if values.size), default=0)
    count = len(m.points) + sum(len(block.data) for block in m.cells)
    if largest > max(_NETGEN_INDEX_FLOOR, count):
        raise ValueError(f"{files} cannot hold the element field {name!r} with values up to {largest}: meshio "
                         f"{meshio.__version__} writes it as Netgen's index, with a line of the file for every "
                         f"number up to its largest value, which may reach {_NETGEN_INDEX_FLOOR} or the mesh's "
                         f"count of nodes and elements ({count}), not more")


def _netgen_index(m):
    """(name, per-block values) of the element field meshio's Netgen writer (5.3.5) writes as Netgen's
    index: "netgen:index" where the mesh has one, else the first field whose first block holds integers;
    (None, None) for none."""
    if "netgen:index" in m.cell_data:
        return "netgen:index", m.cell_data["netgen:index"]
    for name, per_block in m.cell_data.items():
        if len(per_block) and numpy.issubdtype(numpy.asarray(per_block[0]).dtype, numpy.integer):
            return name, per_block
    return None, None


def _wide(values):
    values = numpy.asarray(values)
    if values.dtype.kind in "iu" and values.dtype.itemsize < 8:
        return values.astype(numpy.int64)
    return values


def _named_arrays(m):
    """(kind, name, shape) of each field ("node field", "element field"; an element field's shape counts
    the rows of every block) and of each tag ("node tag", "element tag"; shape None)."""
    for name, values in m.point_data.items():
        yield "node field", name, numpy.shape(values)
    for name, per_block in m.cell_data.items():
        shapes = [numpy.shape(values) for values in per_block]
        yield "element field", name, (sum(shape[0] for shape in shapes), *shapes[0][1:]) if shapes else None
    for name in m.point_sets:
        yield "node tag", name, None
    for name in m.cell_sets:
        yield "element tag", name, None


# ---- the names a format's files hold --------------------------------------------------------------

# Each rule finds what of a field or tag name the format's files cannot hold, as a text, or None: measured
# on meshio 5.3.5, whose writers put these names in their files as they are, where these characters break
# the file, or change the name or what follows it.

# How a refusal says a character that shows as nothing.
_CHARACTER_WORDS = {" ": "spaces", "\t": "tabs", "\n": "line breaks", "\r": "line breaks"}


def _encodable(kind, name):
    return None if EncodesAsUTF8(name) else f"the {kind} name {name!r}, which UTF-8 cannot encode"


def _text(kind, name):
    return None if isinstance(name, str) else f"the {kind} name {name!r}, which is not text"


def _empty(kind, name):
    return f"an empty {kind} name" if name == "" else None


def _dot(kind, name):
    """HDF5 takes a group named '.' for the group it is in."""
    return f"the {kind} name '.'" if name == "." else None


def _characters(characters):
    """A rule refusing names that hold any of `characters`, naming the first found."""
    def rule(kind, name):
        found = next((character for character in name if character in characters), None)
        if found is None:
            return None
        return f"{_CHARACTER_WORDS.get(found, repr(found))} in the {kind} name {name!r}"
    return rule


def _white_space(kind, name):
    return f"white space in the {kind} name {name!r}" if any(ch.isspace() for ch in name) else None


def _xml_characters(kind, name):
    found = NOT_IN_XML.search(name)
    return None if found is None else f"the character U+{ord(found.group()):04X} in the {kind} name {name!r}"


def _ascii(kind, name):
    found = next((character for character in name if not character.isascii()), None)
    return None if found is None else f"characters other than ASCII ({found!r}) in the {kind} name {name!r}"


def _at_most(count):
    def rule(kind, name):
        return f"the {kind} name {name!r} of {len(name)} characters (at most {count})" if len(name) > count else None
    return rule


_FIELDS = ("node field", "element field")
_EVERY_NAME = (*_FIELDS, "node tag", "element tag")
_LINE_BREAKS = "\n\r"
# Exodus keeps names of ASCII characters, each in one byte of a 33-byte text.
_EXODUS_NAMES = (_ascii, _at_most(33))

# The names each format's writer puts in its files, by kind, and the rules they must meet: meshio writes
# XML attribute values without escaping them, and XML turns the other white space of an attribute into
# plain spaces; the legacy VTK format separates names by white space; HDF5 takes '/' as a path; Exodus,
# PLY, AVS-UCD, TetGen, Tecplot, Abaqus and FLAC3D files put names in lines of their own syntax; DOLFIN
# names a file after each element field.
_NAME_RULES = {
    "vtu": dict.fromkeys(_EVERY_NAME, (_text, _empty, _characters('"&<\t' + _LINE_BREAKS), _xml_characters)),
    "vtk": dict.fromkeys(_EVERY_NAME, (_text, _empty, _white_space)),
    "xdmf": dict.fromkeys(_FIELDS, (_xml_characters,)),
    **dict.fromkeys(("med", "hmf", "h5m"), dict.fromkeys(_FIELDS, (_empty, _dot, _characters("/")))),
    "exodus": {"node field": (_empty, *_EXODUS_NAMES), "node tag": _EXODUS_NAMES},
    "ply": {"node field": (_empty, _characters(" \n"))},
    **dict.fromkeys(("avsucd", "tetgen"), dict.fromkeys(_FIELDS, (_characters(_LINE_BREAKS),))),
    "tecplot": dict.fromkeys(_FIELDS, (_characters("=" + _LINE_BREAKS),)),
    "mdpa": dict.fromkeys(_FIELDS, ()),
    "abaqus": dict.fromkeys(("node tag", "element tag"), (_characters("="),)),
    "flac3d": {"element tag": (_characters(_LINE_BREAKS),)},
    "dolfin-xml": {"element field": (_characters("/\x00"),)},
}

_CHECKS_BEFORE_WRITING = (_check_types_kept, _check_names, _check_tags_beside_fields, _check_tecplot_variables,
                          _check_legacy_shapes, _check_nastran_coordinates, _check_netgen_index)


# ---- writing a file and reading it back -----------------------------------------------------------

# meshio's readers of these formats fail on a file without cells, which VTK reads as meshio wrote it:
# a mesh of nodes only is written to them without the read-back.
_NO_CELLS_UNREADABLE = frozenset(("vtu", "vtk"))

# The cell types that meshio's writers of these formats keep (5.3.5): they drop the others, with a
# printed warning at most, or write a file their reader cannot read.
_CELL_TYPES_KEPT = {
    **dict.fromkeys(("stl", "wkt", "off"), ("triangle",)),
    "ply": ("vertex", "line", "triangle", "quad"),
    "medit": ("line", "triangle", "quad", "tetra", "pyramid", "wedge", "hexahedron"),
    **dict.fromkeys(("cgns", "tetgen"), ("tetra",)),
}

# Formats whose files name a node by its coordinates, not by a number: meshio 5.3.5's STL reader numbers
# the nodes it finds in the order of their coordinates, its WKT reader in the order the triangles first
# name them. Their files keep a mesh whose nodes come back numbered otherwise (see `_renumbered_alike`).
_NODES_BY_COORDINATES = frozenset(("stl", "wkt"))

# How the rows of a cell type that come back naming other nodes are described.
_OTHER_NODES = "with other nodes"

# The significant digits a format's files keep where meshio prints fewer than a double needs, as
# measured on meshio 5.3.5: Nastran's coordinates 12 (`format_float_scientific(precision=11)`), AVS-UCD's
# fields 15 (`%.14e`). Every other number comes back exactly.
_SIGNIFICANT_DIGITS = {("nastran", "nodes"): 12, ("avsucd", "fields"): 15}


def WriteMeshIOFile(fileName, m):
    """Writes `m` with meshio to `fileName` (in the first format meshio lists for its extension), then
    reads the file back with that format and compares it with `m` as it was handed to meshio's writer.

    Refuses (ValueError) a file whose mesh does not come back as written: its nodes (allowing one or two
    coordinates widened to three with zeros, and the rounding of a format that keeps fewer digits) and
    each element type's rows, in order (a format may split or join cell blocks); and a file whose
    read-back `FitMeshIOFromFile` or `MeshIOToMesh` refuses, as a reader through this bridge would. A mesh
    meshio fails to write or read back is refused with what of it the format cannot hold, where that is
    known, and meshio's error as the cause; errors of the file system pass as they are, naming no file of
    the folder it is written in (the caller names the destination). The file is left where it was
    written: the caller discards it. Returns one text per field and per node or element tag
    that does not come back as written (a field's name, shape, type or values; a tag's ids, as
    `MeshIOToMesh` gives them back), and per field or tag the file adds; first, per field `MeshToMeshIO`
    left out (named in `m.info`), and how the nodes' coordinates come back rounded. A field of truth
    values (named in `m.info` too) comes back as numbers at best, which is said too. Formats meshio has
    no reader for are written without the read-back, and so are meshes of nodes only for the formats
    whose reader cannot read them: only the fields left out are said for them.
    """
    file_format, files = _format_of(fileName)
    if file_format is None:
        _refuse_unknown_extension(fileName)
    # Taken first: some of meshio's writers put new arrays in the mesh's place, and its VTK writers turn
    # the mesh's sets into fields.
    written, tags, truth, left_out = _Contents(m), _meshio_tags(m), _truth_values(m), _left_out(m, files)
    _write(fileName, m, file_format, files, written)
    if not _has_reader(file_format) or (not written.cells and file_format in _NO_CELLS_UNREADABLE):
        return left_out
    try:
        read = _read_back(fileName, file_format)
    except _Unreadable as err:
        raise ValueError(_unreadable_refusal(files, file_format, written, fileName, err)) from err.__cause__
    back = _Contents(read)
    digits = _SIGNIFICANT_DIGITS.get((file_format, "nodes"))
    changes = _mesh_changes(written, back, digits)
    if changes and not (file_format in _NODES_BY_COORDINATES and _renumbered_alike(written, back)):
        raise ValueError(_refusal(files, file_format, written, changes))
    # (Nodes renumbered alike come back at exactly their coordinates.)
    rounded = None if changes else _nodes_rounded(written.points, back.points, digits)
    loaded = _loaded(fileName, read, files, file_format, written)
    return (left_out + ([f"{files} {rounded}"] if rounded else [])
            + _field_changes(written, back, files, _SIGNIFICANT_DIGITS.get((file_format, "fields")), truth)
            + _tag_changes(tags, _mesh_tags(loaded), files))


def _info(m):
    return m.info if isinstance(m.info, dict) else {}


def _truth_values(m):
    """{kind: names} of the fields of truth values `m.info` names (`MeshToMeshIO`)."""
    named = _info(m).get(_TRUTH_VALUES)
    return {kind: set(names) for kind, names in named.items()} if isinstance(named, dict) else {}


def _left_out(m, files):
    """One text per field `MeshToMeshIO` left out, as `m.info` names it."""
    return [f"{files} do not keep the {kind} {name!r}: {why} not written to mesh files"
            for kind, name, why in _info(m).get(_LEFT_OUT, ())]


def _refusal(files, file_format, written, changes):
    """The text refusing a file: what its format keeps, where a known limit of its writer explains the
    loss, then each change."""
    dropped = _types_dropped(file_format, written)
    if not dropped:
        return f"{files} do not keep this mesh: {'; '.join(changes)}"
    lost = [f"the mesh's {_counted(len(written.cells[name]), _element_name(name) + ' element')} would be lost"
            for name in dropped]
    return f"{files} keep only {_elements(_CELL_TYPES_KEPT[file_format])}: {'; '.join(dict.fromkeys(lost + changes))}"


def _types_dropped(file_format, written):
    """The mesh's cell types the format's writer is known to drop (`_CELL_TYPES_KEPT`)."""
    kept = _CELL_TYPES_KEPT.get(file_format)
    return [name for name in written.cells if kept is not None and name not in kept]


def _unreadable_refusal(files, file_format, written, fileName, err):
    """The text refusing a file meshio cannot read back: the element types the format does not keep,
    where the mesh has such, else the limit of meshio's reader the mesh meets, where one is known, else
    `_refusal` with meshio's reason."""
    if _types_dropped(file_format, written):
        return _refusal(files, file_format, written, [])
    limit = _limits_met(_READER_LIMITS.get(file_format, ()), written, fileName)
    return f"{files} cannot hold {limit}" if limit else _refusal(files, file_format, written, [str(err)])


def _loaded(fileName, read, files, file_format, written):
    """The mesh a reader through this bridge makes of what meshio read back; the file is refused
    (ValueError, the conversion's error as the cause) where that reader would refuse it."""
    try:
        return MeshIOToMesh(FitMeshIOFromFile(fileName, read))
    except Exception as err:
        reason = _without_folder(str(err) or type(err).__name__, fileName)
        raise ValueError(_refusal(files, file_format, written, [
            f"what meshio {meshio.__version__} reads back of it does not load ({reason})"])) from err


def _refuse_unknown_extension(fileName):
    """meshio's own error for a file name whose extension names no format it knows, naming the file
    without its folder (the caller's message names the destination)."""
    name = pathlib.Path(os.path.basename(os.fspath(fileName)))
    deduce = getattr(getattr(meshio, "_helpers", None), "_filetypes_from_path", None)
    if deduce is not None:
        deduce(name)
    raise meshio.WriteError(f"Could not deduce file format from path '{name}'.")


def _has_reader(file_format):
    """Whether meshio reads `file_format` (it writes some it cannot read: SVG). A meshio whose table of
    readers is not where 5.3.5 keeps it is taken to read every format: its read-back then decides."""
    readers = getattr(getattr(meshio, "_helpers", None), "reader_map", None)
    return not isinstance(readers, dict) or file_format in readers


def _write(fileName, m, file_format, files, written):
    """meshio's `write` (its writers of `_HDF5_FORMATS` with their HDF5 file made in memory). Its failure
    is refused with what of the mesh the format cannot hold, meshio's error as the cause; errors of the
    file system and of memory say nothing of the format and pass as they are, but for the file they
    name (`_file_system_error`)."""
    try:
        if file_format in _HDF5_FORMATS:
            _write_hdf5(fileName, m, file_format)
        else:
            meshio.write(fileName, m)
    except MemoryError:
        raise
    except OSError as err:
        error = _file_system_error(err, fileName, file_format, files)
        if error is err:
            raise
        raise error from err
    except Exception as err:
        raise ValueError(_writer_refusal(files, file_format, written, fileName, err)) from err


def _file_system_error(err, fileName, file_format, files):
    """The error to raise for an error of the file system met writing `fileName`: `err` itself, unless it
    names a file in the folder `fileName` is written in, which the caller's message does not show (it
    names the destination). netCDF, which writes Exodus files, reports a file it cannot create as
    "Permission denied" whatever the cause: that is said with what is known of the cause; another error
    is given again, naming the file without its folder."""
    named = os.fspath(err.filename) if isinstance(err.filename, (str, os.PathLike)) else None
    folder = os.path.dirname(os.path.abspath(os.fspath(fileName)))
    if not isinstance(named, str) or os.path.dirname(os.path.abspath(named)) != folder:
        return err
    if file_format == "exodus" and isinstance(err, PermissionError):
        return OSError(f"{files} could not be written: netCDF could not create the file and reports "
                       f"\"{err.strerror}\"{_creation_failure_cause(folder)}")
    return type(err)(err.errno, err.strerror, os.path.basename(named))


def _creation_failure_cause(folder):
    """What is known of why no file could be created in `folder`, as text to follow a report: a file size
    limit in force, a disk without room; else that the report may stand for either."""
    causes = []
    if (limit := _file_size_limit()) is not None:
        causes.append(f"a file size limit of {_counted(limit, 'byte')} is in force")
    if _free_blocks(folder) == 0:
        causes.append("the disk has no room left")
    if not causes:
        return ", which it reports for a full disk or a file size limit too"
    return f": {' and '.join(causes)}"


def _file_size_limit():
    """The file size limit of this process in bytes; None for none, or where the system has no such
    limit."""
    try:
        import resource
    except ImportError:
        return None
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    return None if limit == resource.RLIM_INFINITY else limit


def _free_blocks(folder):
    """The blocks of the file system of `folder` this process may still write (the superuser also those
    a file system keeps back from the others); None where the system does not tell."""
    try:
        disk = os.statvfs(folder)
    except (AttributeError, OSError):
        return None
    return disk.f_bfree if getattr(os, "geteuid", lambda: -1)() == 0 else disk.f_bavail


def _writer_refusal(files, file_format, written, fileName, err):
    """The limit of the format's writer the mesh meets; without a known one, the mesh's element types
    and nodes beside meshio's error. Only meshio's own refusal (WriteError) says the format cannot hold
    the mesh: another error may come from below it (netCDF reports a full disk as "NetCDF: HDF error")."""
    limit = (_limits_met(_WRITER_LIMITS.get(file_format, ()), written, fileName)
             or _type_without_name(err, written, file_format))
    if limit:
        return f"{files} cannot hold {limit}"
    failure = f"{type(err).__name__}: {err}" if str(err) else f"{type(err).__name__} and no message"
    if isinstance(err, meshio.WriteError):
        return (f"{files} cannot hold this mesh ({_outline(written)}): meshio {meshio.__version__}'s writer "
                f"fails with {failure}")
    return (f"{files} could not be written for this mesh ({_outline(written)}): meshio {meshio.__version__}'s "
            f"writer failed with {failure}")


def _type_without_name(err, written, file_format):
    """meshio's writers look each cell type up in a table of their format's names: a KeyError of one of
    the mesh's cell types says the format has no name for it."""
    key = err.args[0] if isinstance(err, KeyError) and err.args else None
    if not isinstance(key, str) or key not in written.cells:
        return None
    return f"{_elements([key])}: meshio {meshio.__version__}'s writer has no {file_format} cell type for them"


def _outline(written):
    elements = _elements(written.cells) if written.cells else "no elements"
    return f"{elements}, nodes of {_columns(written)} coordinates"


def _elements(cell_types, conjunction="and"):
    """'Bar_2, Triangle_3 and Tetrahedron_4 elements' of meshio cell type names."""
    return f"{_listed([_element_name(name) for name in cell_types], conjunction)} elements"


def _listed(texts, conjunction="and"):
    return texts[0] if len(texts) == 1 else f"{', '.join(texts[:-1])} {conjunction} {texts[-1]}"


def _columns(written):
    return written.points.shape[1] if written.points.ndim == 2 else 0


def _dimension(cell_type):
    return ED.dimensionality.get(ED.typeFromMeshio.get(cell_type), -1)


# ---- what meshio's writers and readers fail on ----------------------------------------------------

# Each limit finds, in a mesh meshio failed to write or to read back, what its format cannot hold, and
# says why; None where the mesh does not meet it. Measured on meshio 5.3.5. A limit is looked for only
# once meshio has failed, so a meshio without it writes such meshes.

def _solids_only(written, _fileName):
    """FLAC3D's writer hands every cell block to its conversion of solids, which asserts on the others."""
    others = [name for name in written.cells if _dimension(name) != 3]
    if not others:
        return None
    return f"{_elements(others)}: meshio {meshio.__version__}'s writer takes solid elements only"


def _three_coordinates_only(written, _fileName):
    """The writers of FLAC3D, OBJ, CGNS and TetGen files print, index or demand a third coordinate of each
    node."""
    columns = _columns(written)
    if columns == 3:
        return None
    return f"nodes of {columns} coordinates: meshio {meshio.__version__}'s writer takes nodes of 3 only"


def _three_coordinates_read(written, _fileName):
    """The readers of PLY and WKT files read nodes of three coordinates only."""
    columns = _columns(written)
    return None if columns == 3 else f"nodes of {columns} coordinates: {_failing(True, 'them')}"


def _ply_int16_node_fields(written, _fileName):
    """meshio's PLY writer names the type of int16 values 'int16', a name its readers do not know (they
    know 'short')."""
    names = [repr(name) for name, values in written.point_data.items()
             if values.ndim == 1 and values.dtype == numpy.int16]
    if not names:
        return None
    return (f"the node field{'s' if len(names) > 1 else ''} {_listed(names)} of int16 values: meshio "
            f"{meshio.__version__} writes their type as int16, a name of PLY's types its reader does not know")


def _one_node(written, _fileName):
    """meshio's AVS-UCD and Netgen readers take the table of a single node for a list of numbers."""
    return None if len(written.points) != 1 else f"a mesh of one node: {_failing(True, 'it')}"


def _svg_flat(written, _fileName):
    """meshio's SVG writer draws meshes in the plane z = 0 only."""
    points = written.points
    if points.ndim != 2 or points.shape[1] != 3:
        return None
    off = numpy.flatnonzero(numpy.abs(points[:, 2]) > 1e-14)
    if not off.size:
        return None
    return (f"nodes off the plane z = 0 ({_coordinate(points, 3 * off[0] + 2)}): meshio {meshio.__version__}'s "
            f"writer draws flat meshes only")


def _types_taken(cell_types):
    """A limit of a writer that takes these cell types only: it fails on the others (OBJ), or skips them
    and fails when it finds none it takes (H5M)."""
    def limit(written, _fileName):
        others = [name for name in written.cells if name not in cell_types]
        if not others:
            return None
        return f"{_elements(others)}: meshio {meshio.__version__}'s writer takes {_elements(cell_types)} only"
    return limit


def _h5m_element_fields(written, _fileName):
    """The H5M writer takes element fields in a form meshio's meshes no longer have."""
    if not written.cell_data:
        return None
    names = _listed([repr(name) for name in written.cell_data])
    return f"element fields ({names}): meshio {meshio.__version__}'s writer fails on them"


def _types_failing(cell_types):
    """A limit of a writer that fails on these cell types (UGRID's on triangles and quadrangles)."""
    def limit(written, _fileName):
        failing = [name for name in written.cells if name in cell_types]
        if not failing:
            return None
        return f"{_elements(failing)}: meshio {meshio.__version__}'s writer fails on them"
    return limit


def _su2_boundary(written, _fileName):
    """The SU2 writer fails on the cells it writes as boundary markers: faces beside nodes of three
    coordinates, lines beside nodes of two."""
    columns = _columns(written)
    boundary = [name for name in written.cells if _dimension(name) == columns - 1 and name in _SU2_TYPES]
    if not boundary:
        return None
    return (f"{_elements(boundary)} on nodes of {columns} coordinates: meshio {meshio.__version__}'s writer "
            f"fails on them")


def _su2_inner(written, _fileName):
    """The SU2 writer writes the cells of the nodes' dimension as the mesh's elements (drops the others
    but the boundary); its reader cannot read a file with none."""
    columns = _columns(written)
    inner = [name for name in _SU2_TYPES if _dimension(name) == columns]
    if any(name in written.cells for name in inner):
        return None
    return (f"a mesh on nodes of {columns} coordinates without {_elements(inner, 'or')}: meshio "
            f"{meshio.__version__} cannot read such a file back")


def _xdmf_mixed_types(written, _fileName):
    """meshio writes the cells of several types as one mixed topology, read back for a few types only."""
    others = [name for name in written.cells if name not in _XDMF_MIXED_TYPES]
    if len(written.cells) < 2 or not others:
        return None
    return (f"{_elements(others)} beside other element types: meshio {meshio.__version__} cannot read such a "
            f"file back")


def _xdmf_name_not_utf8(_written, fileName):
    """meshio writes the name of the .h5 file beside it into the XML, where a name that is not UTF-8
    becomes a character reference XML cannot read."""
    name = os.path.basename(os.fspath(fileName))
    if EncodesAsUTF8(name):
        return None
    return (f"a file name that is not UTF-8 ({name!r}): meshio {meshio.__version__} writes it into the file, "
            f"which then cannot be read back")


def _fields_beside_several_types(kept_field):
    """The AVS-UCD and HMF readers split element fields wrongly among more than one cell type (AVS-UCD
    keeps the first integer field as the cells' material apart)."""
    def limit(written, _fileName):
        fields = [name for name in written.cell_data if name != kept_field(written)]
        if len(written.cells) < 2 or not fields:
            return None
        names = _listed([repr(name) for name in fields])
        return (f"element fields ({names}) beside more than one element type: meshio {meshio.__version__} "
                f"cannot read such a file back")
    return limit


def _first_integer_field(written):
    """The element field meshio's writers take as their integer one: the first whose first block holds
    integers (AVS-UCD's material, Netgen's index, Medit's references)."""
    for name, per_type in written.cell_data.items():
        if per_type and next(iter(per_type.values())).dtype.kind in "iu":
            return name
    return None


def _first_integer_node_field(written):
    return next((name for name, values in written.point_data.items() if values.dtype.kind in "iu"), None)


def _field_values(written, kind, name):
    """A field of the written mesh in its element order (None for an element field that lacks values
    for some cell type)."""
    if kind == "node field":
        return written.point_data[name]
    return _joined(written.cell_data[name], written.cells)


def _one_integer_each(kind, role, pick):
    """A limit of a writer that writes a field as one integer per node or per element (Medit's
    references, Netgen's index, AVS-UCD's material), the field `pick` finds, where it has another form
    (two dimensions, even of one column; values that are not integers)."""
    def limit(written, _fileName):
        name = pick(written)
        values = None if name is None else _field_values(written, kind, name)
        if values is None or (values.ndim == 1 and values.dtype.kind in "iu"):
            return None
        entity = kind.split()[0]
        return (f"the {kind} {name!r} of {values.dtype.name} values and shape {values.shape}: meshio "
                f"{meshio.__version__}'s writer writes it as {role}, one integer per {entity}")
    return limit


def _netgen_index_field(written):
    """The element field meshio's Netgen writer writes as its index (as `_netgen_index`)."""
    return "netgen:index" if "netgen:index" in written.cell_data else _first_integer_field(written)


def _no_nodes(reading):
    """A limit of a writer (Medit's) that fails on, or a reader (MED's) that cannot read back, a mesh
    without nodes."""
    def limit(written, _fileName):
        if len(written.points):
            return None
        return f"a mesh without nodes: {_failing(reading, 'it')}"
    return limit


def _no_elements(reading):
    """A limit of a writer (Tecplot's, DOLFIN's) that fails on, or a reader (CGNS's, TetGen's) that
    cannot read back, a mesh without elements."""
    def limit(written, _fileName):
        return None if written.cells else f"a mesh without elements: {_failing(reading, 'it')}"
    return limit


def _failing(reading, what):
    """How meshio fails on what a limit finds: its reader or its writer."""
    if reading:
        return f"meshio {meshio.__version__} cannot read such a file back"
    return f"meshio {meshio.__version__}'s writer fails on {what}"


def _tecplot_lines_beside_others(written, _fileName):
    """Tecplot's writer makes one zone of quadrangles or hexahedra of several element types, which lines
    cannot join."""
    others = [name for name in written.cells if name != "line"]
    if "line" not in written.cells or not others:
        return None
    return (f"Bar_2 elements beside {_elements(others)}: meshio {meshio.__version__}'s writer writes several "
            f"element types as one zone of quadrangles or hexahedra, which lines cannot join")


def _tetgen_float_element_fields(written, _fileName):
    """meshio's TetGen reader reads a file's element attributes as integers."""
    fields = [name for name, per_type in written.cell_data.items()
              if per_type and any(values.dtype.kind == "f" for values in per_type.values())]
    if not fields:
        return None
    return (f"float element fields ({_listed([repr(name) for name in fields])}): meshio {meshio.__version__} "
            f"cannot read such a file back")


def _flat_fields(written, _fileName):
    """meshio's TetGen writer prints each row of a field of two dimensions, even of one column, as
    numpy's text of the row (which its reader cannot read), or fails to where it prints numbers."""
    for kind in ("node field", "element field"):
        for name in (written.point_data if kind == "node field" else written.cell_data):
            values = _field_values(written, kind, name)
            if values is not None and values.ndim != 1:
                return (f"the {kind} {name!r} of shape {values.shape}: meshio {meshio.__version__}'s writer "
                        f"writes each of its rows as numpy's text of an array, which its reader cannot read")
    return None


def _wkt_coordinates(written, _fileName):
    """meshio's WKT writer prints the coordinates of the triangles' nodes as Python prints them: with
    an exponent below 1e-4 and from 1e16 on, and 'inf' and 'nan'."""
    rows = written.cells.get("triangle")
    points = written.points
    if rows is None or points.ndim != 2:
        return None
    used = numpy.zeros(len(points), dtype=bool)
    used[rows.reshape(-1)] = True
    with numpy.errstate(invalid="ignore"):
        plain = (points == 0) | ((numpy.abs(points) >= 1e-4) & (numpy.abs(points) < 1e16))
    for index in numpy.flatnonzero(~plain & used[:, None]):
        text = str(float(points.reshape(-1)[index]))
        if not re.fullmatch(_WKT_NUMBER, text):
            return (f"{_coordinate(points, index)}: meshio {meshio.__version__} writes it as {text!r}, and its "
                    f"reader reads plain decimals only, without an exponent")
    return None


def _xdmf_name_with_colon(_written, fileName):
    """meshio names the data of an XDMF file '<name of the .h5 file>:<path>' and splits that at ':'."""
    name = pathlib.PurePath(os.fspath(fileName)).with_suffix(".h5").name
    if ":" not in name:
        return None
    return (f"a file name holding ':' ({os.path.basename(os.fspath(fileName))!r}): meshio "
            f"{meshio.__version__} writes the name of its .h5 file into it, followed by ':' and a path, and then "
            f"cannot read it back")


def _numpy_value_texts():
    """numpy's text of one of its numbers, where it is not the number's plain text (numpy 2 writes
    'np.float64(0.5)'), else None."""
    text = repr(numpy.float64(0.5))
    return None if text == "0.5" else text


def _element_field_value_texts(written, _fileName):
    """meshio's DOLFIN writer writes element fields with `repr` of each value."""
    text = _numpy_value_texts()
    if text is None or not written.cell_data:
        return None
    return (f"element fields ({_listed([repr(name) for name in written.cell_data])}): meshio "
            f"{meshio.__version__} writes their values as numpy 2's value texts ({text}), which its reader "
            f"cannot read")


def _ugrid_value_texts(_written, fileName):
    """meshio's UGRID writer writes the numbers of its text files with `repr` of each; its binary files,
    named as '<name>.b8.ugrid' and the like, hold numbers."""
    text = _numpy_value_texts()
    file_type = getattr(getattr(getattr(meshio, "ugrid", None), "_ugrid", None), "determine_file_type", None)
    if text is None or (file_type is not None and file_type(os.fspath(fileName)).get("type") != "ascii"):
        return None
    return (f"nodes and elements in a text file: meshio {meshio.__version__} writes their numbers as numpy 2's "
            f"value texts ({text}), which its reader cannot read")


_SU2_TYPES = ("line", "triangle", "quad", "tetra", "pyramid", "wedge", "hexahedron")
# The types meshio's XDMF reader finds in a mixed topology as its writer puts them there: its writer gives
# points a count the reader does not skip, and second-order types numbers the reader does not know.
_XDMF_MIXED_TYPES = frozenset(("line", "triangle", "quad", "tetra", "pyramid", "wedge", "hexahedron"))
# The cell types meshio's writers of these formats have a name for (5.3.5).
_TECPLOT_TYPES = ("line", "triangle", "quad", "tetra", "pyramid", "wedge", "hexahedron")
_ANSYS_TYPES = ("triangle", "quad", "tetra", "pyramid", "wedge", "hexahedron")

# The limits of each format's writer and of its reader.
_WRITER_LIMITS = {
    "flac3d": (_solids_only, _three_coordinates_only),
    "obj": (_types_taken(("triangle", "quad")), _three_coordinates_only),
    "cgns": (_three_coordinates_only,),
    "tetgen": (_three_coordinates_only, _flat_fields),
    "h5m": (_types_taken(("line", "triangle", "tetra")), _h5m_element_fields),
    "ugrid": (_types_failing(("triangle", "quad")),),
    "su2": (_su2_boundary,),
    "tecplot": (_no_elements(False), _tecplot_lines_beside_others, _types_taken(_TECPLOT_TYPES)),
    "dolfin-xml": (_no_elements(False), _types_taken(("triangle", "tetra"))),
    "ansys": (_types_taken(_ANSYS_TYPES),),
    "medit": (_no_nodes(False), _one_integer_each("node field", "Medit's references", _first_integer_node_field),
              _one_integer_each("element field", "Medit's references", _first_integer_field)),
    "netgen": (_one_integer_each("element field", "Netgen's index", _netgen_index_field),),
    "svg": (_svg_flat,),
}
_READER_LIMITS = {
    "su2": (_su2_inner,),
    "xdmf": (_xdmf_name_not_utf8, _xdmf_name_with_colon, _xdmf_mixed_types),
    "avsucd": (_fields_beside_several_types(_first_integer_field),
               _one_integer_each("element field", "AVS-UCD's material", _first_integer_field), _one_node),
    "netgen": (_one_node,),
    "ply": (_three_coordinates_read, _ply_int16_node_fields),
    "hmf": (_fields_beside_several_types(lambda written: None),),
    "med": (_no_nodes(True),),
    "cgns": (_no_elements(True),),
    "tetgen": (_no_elements(True), _tetgen_float_element_fields, _flat_fields),
    "wkt": (_three_coordinates_read, _wkt_coordinates),
    "dolfin-xml": (_element_field_value_texts,),
    "ugrid": (_ugrid_value_texts,),
}


def _limits_met(limits, written, fileName):
    """What of the mesh each of `limits` finds, as one text ('...; nor ...'), or None."""
    found = [text for limit in limits if (text := limit(written, fileName))]
    return "; nor ".join(found) or None


# The formats whose meshio writers write an HDF5 file through h5py (XDMF's its `.h5` file beside the XML
# file). HDF5 (2.0, as h5py 3.16 brings it) frees a dataset whose closing fails to write (a full disk, a
# file size limit) but keeps its id, and the next closing or flushing of a file walks that id: the
# process dies (SIGSEGV) after the failed write, which h5py reports only as an ignored error of an
# object's deallocation, at the latest when the interpreter exits. So their HDF5 files are made in
# memory, where writing cannot fail, and then written to the disk as plain bytes, whose failure is an
# ordinary error naming its cause.
_HDF5_FORMATS = frozenset(("xdmf", "med", "hmf", "h5m", "cgns"))


def _write_hdf5(fileName, m, file_format):
    """meshio's writer of an HDF5 format, with the HDF5 file made in memory and then written to the disk.
    (meshio's `write` checks the width of each cell block against its cell type before it calls a
    writer; the bridge's blocks have the widths of their element types.)"""
    if file_format == "xdmf":
        with _hdf5_file_in_memory(pathlib.Path(os.fspath(fileName)).with_suffix(".h5")) as h5_file:
            _XdmfWriterInMemory(fileName, m, h5_file)
        return
    with _hdf5_file_in_memory(fileName) as h5_file:
        # The other writers open the file they are given with `h5py.File`, which opens an open file's id
        # as it opens a name. The writer gets an id of its own, which it may close (HMF's does).
        getattr(meshio, file_format).write(h5_file.id.reopen(), m)


@contextlib.contextmanager
def _hdf5_file_in_memory(path):
    """A new HDF5 file of HDF5's in-memory driver (which lays the file out byte for byte as on the disk)
    for the block to fill, written to `path` once the block has returned. Without a backing store the
    driver never opens `path` itself."""
    import h5py

    h5_file = h5py.File(path, "w", driver="core", backing_store=False)
    try:
        yield h5_file
        h5_file.flush()
        image = h5_file.id.get_file_image()
    finally:
        h5_file.close()
    with open(path, "wb") as stream:
        stream.write(image)


class _XdmfWriterInMemory(XdmfWriter):
    """meshio 5.3.5's `XdmfWriter` with the HDF5 file it is given: its constructor opens the `.h5` file
    on the disk itself, so the steps of that constructor are taken here, with meshio's defaults (HDF
    data, gzip at level 4), calling meshio's own methods for each part of the mesh."""

    def __init__(self, filename, mesh, h5_file):
        self.filename = pathlib.Path(os.fspath(filename))
        self.data_format = "HDF"
        self.data_counter = 0
        self.compression, self.compression_opts = "gzip", 4
        self.h5_filename = self.filename.with_suffix(".h5")
        self.h5_file = h5_file
        root = ElementTree.Element("Xdmf", Version="3.0")
        grid = ElementTree.SubElement(ElementTree.SubElement(root, "Domain"), "Grid", Name="Grid")
        self.write_points(grid, mesh.points)
        self.write_cells(mesh.cells, grid)
        self.write_point_data(mesh.point_data, grid)
        self.write_cell_data(mesh.cell_data, grid)
        ElementTree.register_namespace("xi", "https://www.w3.org/2001/XInclude/")
        ElementTree.ElementTree(root).write(filename)


class _Unreadable(Exception):
    """meshio could not read back the file it wrote; the text says why, the cause is meshio's error."""


def _read_back(fileName, file_format):
    """meshio's `read` of the file just written, in the format it was written in. What meshio prints
    while reading is held back (the reason of a failed read becomes the error's text), and its warnings
    are not the caller's: the read-back judges the file by what it reads."""
    printed = io.StringIO()
    try:
        CheckMeshIOFile(fileName)
        with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(io.StringIO()), \
                warnings.catch_warnings(action="ignore"):
            return meshio.read(fileName, file_format=file_format)
    except (Exception, SystemExit) as err:
        reason = printed.getvalue().strip() if isinstance(err, SystemExit) else str(err)
        reason = _without_folder(reason or type(err).__name__, fileName)
        raise _Unreadable(f"meshio {meshio.__version__} cannot read back the file it writes of it ({reason})") \
            from err


def _without_folder(text, fileName):
    """`text` with the folder of `fileName` left out of the paths it names: the file is written in a
    folder of its own before it replaces the destination, whose name the caller's message gives."""
    folder = os.path.dirname(os.fspath(fileName))
    return text.replace(folder + os.sep, "") if folder else text


class _Contents:
    """What a meshio mesh holds, as the read-back compares it: its nodes, each cell type's rows (blocks
    of one type joined in block order), the node fields and each element field's values per cell type.

    It holds the mesh's own arrays, not copies: meshio's writers (5.3.5) change the mesh they are given
    by putting new arrays in its place (AVS-UCD widens the nodes to three coordinates, the VTK writers
    pad fields and turn wedge rows), never by writing into its arrays."""

    def __init__(self, m):
        self.points = numpy.asarray(m.points)
        per_type = {}
        for block in m.cells:
            rows = numpy.asarray(block.data)
            if len(rows):  # an empty block may come in any shape
                per_type.setdefault(block.type, []).append(rows.reshape(len(rows), -1))
        self.cells = {name: _joined_blocks(blocks) for name, blocks in per_type.items()}
        self.point_data = {name: numpy.asarray(values) for name, values in m.point_data.items()}
        # A file of nodes only may still name element fields, without values (as `MeshIOToMesh` drops them).
        self.cell_data = {name: _per_type(m.cells, per_block) for name, per_block in m.cell_data.items()
                          if len(per_block)}


def _joined_blocks(arrays):
    return arrays[0] if len(arrays) == 1 else numpy.concatenate(arrays)


def _per_type(blocks, per_block):
    """An element field's values per cell type, blocks of one type joined; None when the field does
    not give one array per block."""
    per_block = list(per_block)
    if len(per_block) != len(blocks):
        return None
    joined = {}
    for block, values in zip(blocks, per_block):
        joined.setdefault(block.type, []).append(numpy.asarray(values))
    try:
        return {name: _joined_blocks(parts) for name, parts in joined.items()}
    except ValueError:  # blocks of one type with values of different shapes
        return None


def _mesh_changes(written, back, digits):
    """What of the written mesh does not come back: texts naming the element types, then the nodes. Rows
    that name other nodes only because the nodes come back renumbered or fewer are not named again."""
    nodes = _node_changes(written.points, back.points, digits)
    changes = []
    for name in dict.fromkeys([*written.cells, *back.cells]):
        change = _rows_change(name, written.cells.get(name), back.cells.get(name))
        if change and not (nodes and change.endswith(_OTHER_NODES)):
            changes.append(change)
    return changes + nodes


def _renumbered_alike(written, back):
    """Whether `back` is the `written` mesh with its nodes numbered otherwise: as many nodes (none lost
    for being in no element, no two merged for lying at one place), the same element types and rows, and
    every element's nodes at the same coordinates, in the same order."""
    points, columns = written.points, written.points.shape[1]
    back_points = back.points
    if back_points.ndim != 2 or back_points.shape[0] != points.shape[0] or not columns <= back_points.shape[1] <= 3:
        return False
    if back_points[:, columns:].any() or written.cells.keys() != back.cells.keys():
        return False
    for name, rows in written.cells.items():
        back_rows = back.cells[name]
        if back_rows.shape != rows.shape or back_rows.dtype.kind not in "iu":
            return False
        if back_rows.size and (back_rows.min() < 0 or back_rows.max() >= len(back_points)):
            return False
        if not numpy.array_equal(back_points[back_rows, :columns], points[rows]):
            return False
    return True


def _node_changes(points, back, digits):
    count = points.shape[0]
    back_count = back.shape[0] if back.ndim else 0
    if back_count != count:
        return [f"the mesh's {_counted(count, 'node')} would come back as {back_count}"]
    if count == 0:
        return []  # no nodes come back as no nodes, whatever shape a reader gives the empty table
    columns, back_columns = points.shape[1], back.shape[1] if back.ndim == 2 else 1
    if back.ndim != 2 or not columns <= back_columns <= 3:
        return [f"its nodes would come back with {_counted(back_columns, 'coordinate')} instead of {columns}"]
    if numpy.array_equal(back[:, :columns], points) and not back[:, columns:].any():
        return []  # the usual case, found without a table of flags
    moved = ~_same_values(back[:, :columns], points, digits).all(axis=1) | (back[:, columns:] != 0).any(axis=1)
    if not moved.any():
        return []
    if _same_rows_in_some_order(back[:, :columns], points):
        return [f"its nodes would come back in another order ({_counted(int(moved.sum()), 'node')} renumbered)"]
    node = int(numpy.argmax(moved))
    text = f"node {node} would come back at {back[node].tolist()} instead of {points[node].tolist()}"
    more = int(moved.sum()) - 1
    return [text + (f" (and {_counted(more, 'other node')} would move)" if more else "")]


def _nodes_rounded(points, back, digits):
    """How nodes that the read-back accepts come back changed (rounded to the `digits` significant
    digits their format keeps), naming the largest change; None where they come back exactly."""
    if not len(points):
        return None
    change = _largest_change(points, back[:, :points.shape[1]])
    return None if change is None else f"give the nodes' coordinates back {_rounded(digits, change)}"


def _rounded(digits, change):
    return f"rounded to {digits} significant digits (largest change {change})"


def _same_rows_in_some_order(back, points):
    def sorted_rows(table):
        return table[numpy.lexsort(table.T[::-1])] if table.size else table
    return numpy.array_equal(sorted_rows(back), sorted_rows(points))


def _rows_change(cell_type, rows, back):
    """How the rows of one cell type change, or None when they come back as written."""
    what = _element_name(cell_type)
    count = 0 if rows is None else len(rows)
    back_count = 0 if back is None else len(back)
    if back_count == 0:
        return None if count == 0 else f"the mesh's {_counted(count, what + ' element')} would be lost"
    if count == 0:
        return f"{_counted(back_count, what + ' element')} the mesh does not have would be added"
    if back_count != count:
        return f"the mesh's {_counted(count, what + ' element')} would come back as {back_count}"
    if back.shape == rows.shape and numpy.array_equal(back, rows):
        return None
    if back.shape == rows.shape and numpy.array_equal(numpy.sort(back, axis=1), numpy.sort(rows, axis=1)):
        return f"the mesh's {what} elements would come back with their nodes in another order"
    return f"the mesh's {what} elements would come back {_OTHER_NODES}"


def _element_name(cell_type):
    et = ED.typeFromMeshio.get(cell_type)
    return et.name if et is not None else f"{cell_type} (meshio)"


def _counted(count, noun):
    return f"{count} {noun}{'' if count == 1 else 's'}"


def _field_changes(written, back, where, digits, truth):
    """One text per node or element field that does not come back as written, then per field the file
    adds. The fields `truth` names ({kind: names}) were truth values, written as 0/1 bytes."""
    changes = []
    for kind, fields, back_fields, joined in (
            ("node field", written.point_data, back.point_data, lambda values: values),
            ("element field", written.cell_data, back.cell_data, lambda values: _joined(values, written.cells))):
        for name, values in fields.items():
            change = _field_change(joined(values), joined(back_fields[name]) if name in back_fields else None,
                                   digits, name in truth.get(kind, ()))
            if change:
                changes.append(f"{where} {change.format(f'the {kind} {name!r}')}")
        changes += [f"{where} add the {kind} {name!r}" for name in back_fields if name not in fields]
    return changes


def _joined(per_type, cells):
    """An element field's values in the written mesh's element order; None when it has none for some
    of the written cell types."""
    if per_type is None or any(name not in per_type for name in cells):
        return None
    return numpy.concatenate([per_type[name] for name in cells]) if cells else numpy.zeros(0)


def _field_change(values, back, digits, truth=False):
    """How a field comes back, as a text with `{}` for the field's name, or None when as written: its
    type (truth values, `truth`, written as 0/1 bytes, come back as numbers at best) and the largest
    change of its values, said as rounding where the format keeps `digits` significant digits and
    every value lies within them."""
    if back is None:
        return "do not keep {}"
    if back.shape != values.shape:
        return f"give {{}} back with shape {back.shape} (written {values.shape})"
    change = _largest_change(values, _narrowed(back, values))
    if truth or (back.dtype.kind, back.dtype.itemsize) != (values.dtype.kind, values.dtype.itemsize):
        retyped = f"give {{}} back as {back.dtype.name} (written {'bool' if truth else values.dtype.name})"
        return retyped if change is None else f"{retyped}, with values changed by up to {change}"
    if change is None:
        return None
    if digits is not None and _same_values(back, values, digits).all():
        return f"give {{}} back {_rounded(digits, change)}"
    return f"give {{}} back with other values (largest change {change})"


def _narrowed(back, values):
    """`back` in the float type written where it is read back as a wider one (a float32 field as
    float64, whose every float32 value a float64 holds): where it holds that type's values, they come
    back as written."""
    if values.dtype.kind == "f" and back.dtype.kind == "f" and back.dtype.itemsize > values.dtype.itemsize:
        with numpy.errstate(over="ignore"):
            return back.astype(values.dtype)
    return back


def _largest_change(values, back):
    """The largest difference between a value written and the value read back, as a text (integers
    exactly), or None where every value comes back as written (NaN as NaN)."""
    changed = _changed(values, back)
    if not changed.any():
        return None
    written, read = values[changed], back[changed]
    if written.dtype.kind in "iu":
        # whole numbers exactly, as Python's numbers of any size are
        differences = [abs(int(b) - a) if math.isfinite(b) and b == int(b) else abs(b - a)
                       for a, b in zip(written.tolist(), read.tolist())]
        largest = max((d for d in differences if math.isfinite(d)), default=differences[0])
        return str(largest) if isinstance(largest, int) else f"{largest:.2g}"
    with numpy.errstate(invalid="ignore", over="ignore"):
        differences = numpy.abs(read.astype(numpy.float64) - written.astype(numpy.float64))
    finite = differences[numpy.isfinite(differences)]
    return f"{(finite if finite.size else differences).max():.2g}"


def _changed(values, back):
    """Per entry, whether the value read back differs from the one written (NaN as NaN is no change).
    An integer read back as a float is compared as a number, not as the float numpy would make of it
    (2**53 + 1 as 2**53): a float that is not whole, or past the integer type's range, is another."""
    if values.dtype.kind not in "iu" or back.dtype.kind != "f":
        return ~_same_values(back, values, None)
    bounds = numpy.iinfo(values.dtype)
    # (the largest of a 64-bit type is no float: float() rounds it up to the power of two above it)
    with numpy.errstate(invalid="ignore"):
        whole = (back == numpy.floor(back)) & (back >= bounds.min) & (back < float(bounds.max) + 1)
    return ~whole | (numpy.where(whole, back, 0).astype(values.dtype) != values)


def _same_values(back, values, digits):
    """Per entry: the same number, both NaN, or (for a format keeping `digits` significant digits)
    the written value rounded to as many."""
    same = back == values
    if values.dtype.kind in "fc" or back.dtype.kind in "fc":
        same |= numpy.isnan(back) & numpy.isnan(values)
        if digits is not None:
            with numpy.errstate(invalid="ignore", over="ignore"):
                # half a unit of the last digit kept, and a hair for the subtraction's own rounding
                same |= numpy.abs(back - values) <= 0.5000001 * 10.0 ** (1 - digits) * numpy.abs(values)
    return same


# ---- tags, as meshio's sets carry them ------------------------------------------------------------

def _meshio_tags(m):
    """The node and element tags `MeshIOToMesh` would make of the sets of `m`: node tags as their sorted
    ids, element tags as their sorted ids per cell type (the blocks of one type numbered on from each
    other, as they join one container)."""
    nodes = {name: numpy.unique(numpy.asarray(ids).reshape(-1)) for name, ids in m.point_sets.items()}
    firsts, rows = [], {}
    for block in m.cells:
        firsts.append(rows.get(block.type, 0))
        rows[block.type] = firsts[-1] + len(block.data)
    elements = {}
    for name, per_block in m.cell_sets.items():
        per_type = {}
        for block, first, ids in zip(m.cells, firsts, per_block):
            if ids is not None and len(ids):
                per_type.setdefault(block.type, []).append(numpy.asarray(ids).reshape(-1) + first)
        elements[name] = {cell_type: numpy.unique(numpy.concatenate(parts)) for cell_type, parts in per_type.items()}
    return nodes, elements


def _mesh_tags(mesh):
    """The node and element tags of a library mesh in the form of `_meshio_tags`."""
    nodes = {tag.name: tag.GetIds() for tag in mesh.nodesTags}
    elements = {}
    for et, container in mesh.elements.items():
        for tag in container.tags:
            per_type = elements.setdefault(tag.name, {})
            if len(tag):
                per_type[ED.meshioName[et]] = tag.GetIds()
    return nodes, elements


def _tag_changes(tags, back, where):
    """One text per node or element tag that does not come back as written, then per tag the file
    adds."""
    changes = []
    for kind, written_tags, back_tags, change in (("node tag", tags[0], back[0], _node_tag_change),
                                                  ("element tag", tags[1], back[1], _element_tag_change)):
        for name, ids in written_tags.items():
            text = change(ids, back_tags[name]) if name in back_tags else "do not keep {}"
            if text:
                changes.append(f"{where} {text.format(f'the {kind} {name!r}')}")
        changes += [f"{where} add the {kind} {name!r}" for name in back_tags if name not in written_tags]
    return changes


def _node_tag_change(ids, back):
    return None if numpy.array_equal(ids, back) else "give {} back with other nodes"


def _element_tag_change(per_type, back):
    """How an element tag comes back, as a text with `{}` for the tag's name, or None when as written:
    per cell type, its elements lost, changed or added."""
    parts = []
    for cell_type, ids in per_type.items():
        if cell_type not in back:
            parts.append(f"without its {_elements([cell_type])}")
        elif not numpy.array_equal(ids, back[cell_type]):
            parts.append(f"with other {_elements([cell_type])}")
    parts += [f"with {_elements([cell_type])}" for cell_type in back if cell_type not in per_type]
    return f"give {{}} back {', '.join(parts)}" if parts else None
