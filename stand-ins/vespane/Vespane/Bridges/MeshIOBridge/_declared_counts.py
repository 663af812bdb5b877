"""meshio's readers of files that declare counts before their items, held to what the files hold:
numpy as they see it (`_NumpyWithinBounds`), the memory of gmsh's element sets and of VTK's structured
grids, the warnings that say data of a file are left out or missing, SU2's and gmsh 2.2's element
lines and PLY's vertices and faces."""
import io
import math
import os
import re
import types

import meshio
import numpy

from ._current_read import MeshIOFileRefused, _budget, _meshio_module, _reader_and_place, _which_file
from ._read_failure_text import _numbered_lines
from ._vtk_reading import _cells_left_out
from ._words import _counted

# The memory meshio's gmsh 4.1 reader takes for each element block an `$Elements` section declares, for
# each physical group, before it reads the block: a list entry and an empty array.
_SET_ENTRY_BYTES = 128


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


def _element_lines_whole(read_cells_ascii):
    """meshio's gmsh 2.2 reader's `_read_cells_ascii`, which takes an element's nodes as the last numbers
    of its line, as many as its type has: a line one node short, or one number long, would be read with
    a tag or another number in a node's place. While "load-meshio" reads, a line that does not hold its
    type's nodes after the tags it declares is refused (`MeshIOFileRefused`), naming it; a line meshio's
    reader cannot read at all is left to it."""

    def read_cells_ascii_whole(f, *rest):
        if _budget() is None:
            return read_cells_ascii(f, *rest)
        return read_cells_ascii(_CheckedElementLines(f), *rest)

    return read_cells_ascii_whole


class _CheckedElementLines:
    """The file `f` as meshio's gmsh 2.2 reader reads its text element lines, each checked as it is read
    (see `_element_lines_whole`)."""

    def __init__(self, f):
        self._f = f
        gmsh22 = _meshio_module("gmsh._gmsh22")
        self._types, self._nodes = gmsh22._gmsh_to_meshio_type, gmsh22.num_nodes_per_cell

    def __getattr__(self, name):
        return getattr(self._f, name)

    def readline(self, *args):
        line = self._f.readline(*args)
        fields = line.split()
        try:
            cell_type, tags = self._types[int(fields[1])], int(fields[2])
            nodes = self._nodes[cell_type]
        except (IndexError, KeyError, ValueError):
            return line  # meshio's reader fails on it itself
        if len(fields) != 3 + tags + nodes:
            raise MeshIOFileRefused(
                f"line {self._line_number()} of {_which_file(getattr(self._f, 'name', None))}'s $Elements "
                f"section holds {_counted(len(fields) - 3 - tags, 'number')} after the {tags} tags it declares "
                f"where a {cell_type} element has {nodes} nodes: {_reader_and_place()[0]} would read another "
                f"number in a node's place")
        return line

    def _line_number(self):
        """The number of the line last read, found where the file is named (only a refusal needs it)."""
        position = self._f.tell()
        for number, _, end, _ in _numbered_lines(self._f.name):
            if end >= position:
                return number
        return "?"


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
