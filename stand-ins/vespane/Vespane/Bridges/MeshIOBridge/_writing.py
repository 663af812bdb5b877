"""Writing a file with meshio and reading it back (`WriteMeshIOFile`): the file refused where the
mesh does not come back as written or meshio fails on it, what else comes back changed, and the errors
of the file system."""
import os
import pathlib

import meshio
import numpy

from ._conversion import _LEFT_OUT, _RETYPED, MeshIOToMesh
from ._fitting import FitMeshIOFromFile
from ._formats import _format_of
from ._legacy_names import _with_names_as_read, _with_names_as_written
from ._read_back import (
    _Contents, _field_changes, _mesh_changes, _nodes_rounded, _read_back, _renumbered_alike, _Unreadable,
    _without_folder)
from ._tags import _mesh_tags, _meshio_tags, _tag_changes
from ._words import _counted, _element_name, _elements, _listed
from ._write_checks import _widen_netgen_index
from ._write_hdf5 import _HDF5_FORMATS, _write_hdf5
from ._write_refusals import (
    _EVERY_WRITER_LIMITS, _READER_LIMITS, _WRITER_LIMITS, _columns, _every_field, _limits_met)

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

# The significant digits a format's files keep where meshio prints fewer than a double needs, as
# measured on meshio 5.3.5: Nastran's coordinates 12 (`format_float_scientific(precision=11)`), AVS-UCD's
# fields 15 (`%.14e`). Every other number comes back exactly.
_SIGNIFICANT_DIGITS = {("nastran", "nodes"): 12, ("avsucd", "fields"): 15}


def WriteMeshIOFile(fileName, m):
    """Writes `m` with meshio to `fileName` (in the first format meshio lists for its extension), then
    reads the file back as "load-meshio" reads it (`_read_back`) and compares it with `m` as it was
    handed to meshio's writer.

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
    left out (named in `m.info`), and how the nodes' coordinates come back rounded. A field `MeshToMeshIO`
    gave in another type than the mesh's (named in `m.info` too: truth values as numbers, 16-bit floats
    as 32-bit ones) comes back in another type at best, which is said too. Formats meshio has
    no reader for are written without the read-back, and so are meshes of nodes only for the formats
    whose reader cannot read them: only the fields left out are said for them.
    """
    file_format, files = _format_of(fileName)
    if file_format is None:
        _refuse_unknown_extension(fileName)
    # Taken first: some of meshio's writers put new arrays in the mesh's place, and its VTK writers turn
    # the mesh's sets into fields.
    written, tags, retyped, left_out = _Contents(m), _meshio_tags(m), _retyped(m), _left_out(m, files)
    _write(fileName, m, file_format, files, written)
    if not _has_reader(file_format) or (not written.cells and file_format in _NO_CELLS_UNREADABLE):
        return left_out
    try:
        read = _read_back(fileName)
    except _Unreadable as err:
        raise ValueError(_unreadable_refusal(files, file_format, written, fileName, err)) from err.__cause__
    back = _Contents(_with_names_as_read(fileName, read))
    digits = _SIGNIFICANT_DIGITS.get((file_format, "nodes"))
    changes = _mesh_changes(written, back, digits)
    if changes and not (file_format in _NODES_BY_COORDINATES and _renumbered_alike(written, back)):
        raise ValueError(_refusal(files, file_format, written, changes))
    # (Nodes renumbered alike come back at exactly their coordinates.)
    rounded = None if changes else _nodes_rounded(written.points, back.points, digits)
    loaded = _loaded(fileName, read, files, file_format, written)
    return (left_out + ([f"{files} {rounded}"] if rounded else [])
            + _field_changes(written, back, files, _SIGNIFICANT_DIGITS.get((file_format, "fields")), retyped)
            + _tag_changes(tags, _mesh_tags(loaded), files))


def _info(m):
    return m.info if isinstance(m.info, dict) else {}


def _retyped(m):
    """{kind: {name: type}} of the fields `m.info` names as given in another type than the mesh's
    (`MeshToMeshIO`), with the mesh's type."""
    named = _info(m).get(_RETYPED)
    return {kind: dict(types) for kind, types in named.items()} if isinstance(named, dict) else {}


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
    """meshio's `write` (its writers of `_HDF5_FORMATS` with their HDF5 file made in memory; Netgen's with
    its index widened where its writer would wrap it). Its failure is refused with what of the mesh the
    format cannot hold, meshio's error as the cause; errors of the file system and of memory say nothing
    of the format and pass as they are, but for the file they name (`_file_system_error`)."""
    if file_format == "netgen":
        _widen_netgen_index(m)
    try:
        if file_format in _HDF5_FORMATS:
            _write_hdf5(fileName, m, file_format)
        else:
            meshio.write(fileName, _with_names_as_written(fileName, m))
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
    limit = (_limits_met(_WRITER_LIMITS.get(file_format, ()) + _EVERY_WRITER_LIMITS, written, fileName)
             or _type_without_name(err, written, file_format)
             or _value_type_without_name(err, written, file_format))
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


def _value_type_without_name(err, written, file_format):
    """meshio's writers look the type of each field's values up in a table of their format's types: a
    KeyError of the type (or of its name) of some of the mesh's fields says the format has no such type
    (float128, the long double of some machines)."""
    key = err.args[0] if isinstance(err, KeyError) and len(err.args) == 1 else None
    type_name = key.name if isinstance(key, numpy.dtype) else key
    if not isinstance(type_name, str):
        return None
    fields = [f"the {kind} {name!r}" for kind, name, values in _every_field(written) if values.dtype.name == type_name]
    if not fields:
        return None
    return (f"{_listed(fields)} of {type_name} values: meshio {meshio.__version__}'s writer has no {file_format} "
            f"value type for them")


def _outline(written):
    elements = _elements(written.cells) if written.cells else "no elements"
    return f"{elements}, nodes of {_columns(written)} coordinates"
