"""meshio's reading held to what a file holds (`ReadMeshIOFile`): the bounds put into meshio's reading
modules, `open` as they call it, the files they open watched for reads at their end, and where a
reader stood when its error closed a file."""
import functools
import io
import os
import sys

import meshio
import numpy

from ._current_read import (
    _READING, MeshIOFileRefused, _budget, _DeclaredMemory, _meshio_module, _reader_and_place, _which_file)
from ._declared_counts import (
    _WARNINGS_REFUSED, _element_lines_whole, _element_sets_within_bounds, _grids_of_data_read, _lines_declared,
    _NumpyWithinBounds, _ply_faces_held, _ply_vertices_held, _refusing_warnings)
from ._formats import _meshio_formats
from ._vtk_reading import (
    _every_piece, _inflated_within_bounds, _known_cells_only, _legacy_types_as_vtk_reads, _pieces_alike,
    _raw_data_encoded, _whole_arrays_only)

# How often a reader may ask for more of a file at its end. meshio's readers (5.3.5) that stop there ask
# once, or a few times where they step back; those of several formats ask on without end where the
# file ends before what they look for (a count line, an end keyword, the rest of a declared count).
_READS_AT_END = 32


def ReadMeshIOFile(fileName):
    """meshio's `read(fileName)`, bounded: every file meshio's readers open while it reads (the named
    file, an Abaqus file's included files, the pair of a TetGen file) gives `MeshIOFileRefused` where the
    reader goes on asking for more at the file's end, and so does a gzipped Netgen file (`.vol.gz`),
    whose text meshio's reader is handed through the same watch; and the cells of a VTK file
    (`.vtu`, `.vtk`) of types meshio does not know are refused rather than left out, as is a VTU point
    data array whose size does not fit its number of components; every piece of a VTU file is read, its
    arrays held to the values its pieces' counts make, and its compressed blocks inflate no further than
    their headers state. The readers of files that declare
    counts before their items are held to what the files hold (see `_NumpyWithinBounds`,
    `_DeclaredMemory` and `_refusing_warnings`).

    meshio gives up on a file that the readers of all its formats refused (ReadError, which meshio
    prints) by asking the process to exit (SystemExit): that exit carries those refusals, as
    (format, error) pairs, for `MeshIOReadFailure` to word (the last one is also its context). An error
    of a reader closing a file it read names where in the file the reader stood (`_note_stop`)."""
    previous = (getattr(_READING, "named", None), getattr(_READING, "budget", None),
                getattr(_READING, "refused", None), getattr(_READING, "vtu_arrays", None))
    _READING.named, _READING.budget, _READING.refused = os.fspath(fileName), _DeclaredMemory(fileName), []
    _READING.vtu_arrays = None
    try:
        if _meshio_formats(fileName)[:1] == ["netgen"] and str(fileName).endswith(".vol.gz"):
            return _read_gzipped_netgen(fileName)
        return meshio.read(fileName)
    except SystemExit as exit:
        exit.refused = list(_READING.refused)
        exit.__context__ = exit.__context__ or (exit.refused[-1][1] if exit.refused else None)
        raise
    finally:
        _READING.named, _READING.budget, _READING.refused, _READING.vtu_arrays = previous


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
    _wrap(_meshio_module("gmsh._gmsh22"), "_read_cells_ascii", _element_lines_whole)
    for dotted in ("vtk._vtk_42", "vtk._vtk_51"):
        _wrap(_meshio_module(dotted), "_check_mesh", _grids_of_data_read)
        _legacy_types_as_vtk_reads(_meshio_module(dotted))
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


_bound_meshio_reading()
