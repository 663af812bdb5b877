"""The wording of a failed read (`MeshIOReadFailure`): the format, by meshio's reader that failed,
and what of the file it could not read."""
import pathlib
import re
import traceback
from xml.etree import ElementTree

import meshio
import numpy

from ._read_failure_hdf5 import _hdf5_failure
from ._read_failure_text import _file_place, _text_failure
from ._reader_frames import _failed_reader, _frame_locals, _meshio_frames, _place
from ._vtk_reading import _VTU_INFLATERS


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
    if compressor is not None and compressor not in _VTU_INFLATERS:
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


def _in_library_words(frames):
    """Whether an error raised in `frames` is worded by another library than meshio (numpy, h5py, netCDF,
    Python's conversions in meshio's code, the calls the bridge passes on for meshio) rather than by a
    raise or an assertion of meshio's or a refusal of the bridge."""
    if not frames:
        return False
    raised = frames[-1]
    # (the bridge's refusals are raised in any module of its package: the files of this one's folder)
    own = _meshio_frames([raised]) or pathlib.PurePath(raised.filename).parent == pathlib.PurePath(__file__).parent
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


# The finders of what a reader could not read where another library worded its failure, in turn.
_WHAT_FAILED = (_xml_failure, _vtu_failure, _hdf5_failure, _text_failure)
