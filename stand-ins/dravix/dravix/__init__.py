"""Dravix: a small mesh file library storing meshes as numpy archives (".dvx")."""

import io
import math
import os
import struct
import tempfile
import zipfile

import numpy as np

__all__ = ["CELL_TYPES", "MeshData", "read", "write"]

#: Cell type names and the number of nodes of each cell.
CELL_TYPES = {
    "point1": 1,
    "bar2": 2,
    "bar3": 3,
    "tri3": 3,
    "tri6": 6,
    "quad4": 4,
    "quad8": 8,
    "quad9": 9,
    "tet4": 4,
    "tet10": 10,
    "pyr5": 5,
    "pyr13": 13,
    "wedge6": 6,
    "wedge15": 15,
    "hex8": 8,
    "hex20": 20,
    "hex27": 27,
}

EXTENSION = ".dvx"
_FORMAT_VERSION = 1
_ZIP_MAGIC = b"PK\x03\x04"


def _check_numeric(form, what):
    if form.dtype.kind not in "biufc":
        raise TypeError(f"Dravix {what} must be numeric, got dtype {form.dtype}")


def _check_indices(form, what):
    # An empty array names nothing, whatever its type.
    if form.size and form.dtype.kind not in "iu":
        raise TypeError(f"Dravix {what} must hold integers, got dtype {form.dtype}")


def _is_empty_block(connectivity):
    return connectivity.ndim > 0 and connectivity.shape[0] == 0


def _index_array(value, upper, what):
    array = np.asarray(value)
    if array.size == 0:
        return np.zeros(array.shape, dtype=np.int64)
    array = array.astype(np.int64, copy=False)
    if array.min() < 0 or array.max() >= upper:
        raise ValueError(f"Dravix {what} refers to an index outside 0..{upper - 1}")
    return array


def _named(mapping, what):
    """(name, key, value) of each entry of `mapping`, its name the text of its key. Refuses (ValueError)
    names a Dravix file cannot keep apart and as they are: two keys of one text (5 and "5"), and a text
    that ends with a NUL character (the names are stored as numpy text, which drops trailing NULs)."""
    keys = {}
    for key, value in (mapping or {}).items():
        name = str(key)
        if name.endswith("\0"):
            raise ValueError(f"Dravix {what} {key!r} ends with a NUL character, which Dravix files cannot keep: "
                             f"numpy's text arrays drop it")
        if name in keys:
            raise ValueError(f"Dravix {what} {keys[name]!r} and {key!r} have one name, {name!r}, which Dravix "
                             f"files cannot tell apart")
        keys[name] = key
        yield name, key, value


def _check_forms(points, cells, point_data, cell_data, point_tags, cell_tags):
    """Checks the shapes and types of a mesh's arrays, and nothing of their values: `MeshData` checks the
    arrays it is given, and `read` the arrays a file declares before it reads their data. Each form has
    an array's `shape`, `ndim`, `size` and `dtype`; the mappings are {key: form} and {key: [form per block]}."""
    _check_numeric(points, "points")
    if points.dtype.kind == "c":
        raise TypeError(f"Dravix points must be real, got dtype {points.dtype}")
    if points.ndim != 2:
        raise ValueError(f"Dravix points must be a 2-D array, got {points.ndim} dimension(s)")
    if not 1 <= points.shape[1] <= 3:
        raise ValueError(f"Dravix points must have 1, 2 or 3 coordinates, got {points.shape[1]}")
    n = points.shape[0]

    sizes = []
    for type_name, connectivity in cells:
        if type_name not in CELL_TYPES:
            raise ValueError(f"Unknown Dravix cell type {type_name!r}")
        m = CELL_TYPES[type_name]
        if not _is_empty_block(connectivity):
            if connectivity.ndim != 2 or connectivity.shape[1] != m:
                raise ValueError(
                    f"Dravix {type_name} connectivity must have shape (k, {m}), got {connectivity.shape}")
            _check_indices(connectivity, f"{type_name} connectivity")
        sizes.append(connectivity.shape[0])

    for key, values in point_data.items():
        _check_numeric(values, f"point data {key!r}")
        if values.ndim == 0 or values.shape[0] != n:
            raise ValueError(f"Dravix point data {key!r} must have {n} rows")

    for key, blocks in cell_data.items():
        for values in blocks:
            _check_numeric(values, f"cell data {key!r}")
        if len(blocks) != len(sizes) or any(
                values.ndim == 0 or values.shape[0] != size for values, size in zip(blocks, sizes)):
            raise ValueError(f"Dravix cell data {key!r} must give one array per cell block, "
                             f"with one row per cell")

    for key, ids in point_tags.items():
        _check_indices(ids, f"point tag {key!r}")

    for key, blocks in cell_tags.items():
        if len(blocks) != len(sizes):
            raise ValueError(f"Dravix cell tag {key!r} must give one id array per cell block")
        for ids in blocks:
            _check_indices(ids, f"cell tag {key!r}")


def _cell_block(block):
    try:
        type_name, connectivity = block
    except (TypeError, ValueError):
        raise TypeError("Dravix cells must be (type name, connectivity) pairs") from None
    return type_name, np.asarray(connectivity)


class MeshData:
    """Points, cell blocks, data and tags of one mesh."""

    def __init__(self, points, cells, point_data=None, cell_data=None, point_tags=None, cell_tags=None):
        points = np.asarray(points)
        cells = [_cell_block(block) for block in cells]
        # Keyed by the caller's keys, so that refusals name them as given; stored by their names.
        point_data = {key: np.asarray(values) for _, key, values in _named(point_data, "point data")}
        cell_data = {key: [np.asarray(values) for values in blocks]
                     for _, key, blocks in _named(cell_data, "cell data")}
        point_tags = {key: np.ravel(ids) for _, key, ids in _named(point_tags, "point tag")}
        cell_tags = {key: [np.ravel(ids) for ids in blocks] for _, key, blocks in _named(cell_tags, "cell tag")}
        _check_forms(points, cells, point_data, cell_data, point_tags, cell_tags)

        self.points = np.ascontiguousarray(points, dtype=np.float64)
        n = self.points.shape[0]
        self.cells = []
        for type_name, connectivity in cells:
            if _is_empty_block(connectivity):
                connectivity = np.zeros((0, CELL_TYPES[type_name]), dtype=np.int64)
            connectivity = _index_array(connectivity, n, f"{type_name} connectivity")
            self.cells.append((type_name, np.ascontiguousarray(connectivity)))
        sizes = [len(conn) for _, conn in self.cells]
        self.point_data = {str(key): values for key, values in point_data.items()}
        self.cell_data = {str(key): blocks for key, blocks in cell_data.items()}
        self.point_tags = {str(key): _index_array(ids, n, f"point tag {key!r}") for key, ids in point_tags.items()}
        self.cell_tags = {
            str(key): [_index_array(ids, size, f"cell tag {key!r}") for ids, size in zip(blocks, sizes)]
            for key, blocks in cell_tags.items()
        }

    @property
    def number_of_points(self):
        return self.points.shape[0]

    @property
    def number_of_cells(self):
        return sum(len(conn) for _, conn in self.cells)

    def __repr__(self):
        blocks = ", ".join(f"{name}: {len(conn)}" for name, conn in self.cells) or "-"
        return (f"MeshData({self.number_of_points} points (dim {self.points.shape[1]}), "
                f"{self.number_of_cells} cells [{blocks}])")


def _checked_path(path):
    text = os.fspath(path)
    if os.path.splitext(text)[1].lower() != EXTENSION:
        raise ValueError(f"Dravix reads and writes only '{EXTENSION}' files, not {str(text)!r}")
    return text


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class _NotDravix(Exception):
    """The file is something else than a Dravix archive (not a damaged one)."""


def read(path):
    """Reads a ".dvx" file into a `MeshData`.

    A file that is not a Dravix archive, or whose archive or content is damaged, raises ValueError
    naming the file and what is wrong, with the lower-level error as its cause. The arrays' headers
    are checked against each other before any array's data is read, and no entry is read beyond what
    its stored bytes can hold, so that reading takes memory in proportion to the file's size."""
    text = _checked_path(path)
    with open(text, "rb") as handle:
        try:
            return _read_archive(handle)
        except _NotDravix as err:
            raise ValueError(f"Not a Dravix file: {text!r} ({err})") from err
        except Exception as err:
            # Whatever zipfile, zlib or numpy raise while decoding an opened archive, and whatever the
            # stored arrays fail to satisfy, means the file is damaged.
            raise ValueError(f"Damaged Dravix file {text!r}: {_damage(err)}") from err


def _damage(err):
    if isinstance(err, NotImplementedError):
        # zipfile's word for a directory that asks for what no zip writer gives (a zip version past
        # the last one, an unknown method), which a damaged directory does.
        return f"its archive needs a zip feature Dravix does not read ({err})"
    if isinstance(err, OSError):
        # The file itself is open: a failing seek or read means an offset stored in the archive
        # points outside the file.
        return f"an offset in its archive points outside the file ({err})"
    if isinstance(err, EOFError):
        return "its archive ends inside an entry"
    return str(err) or type(err).__name__


_VERSION = "dravix_version"
_NAME_LISTS = ("cell_types", "point_data_names", "cell_data_names", "point_tag_names", "cell_tag_names")
_NPY_MAGIC = b"\x93NUMPY"
# The longest array header numpy parses unless the file is trusted.
_HEADER_LIMIT = 10000
# Deflate spends at least two bits on a run of 258 bytes, so no deflated entry inflates to more than this
# many times its stored size: a larger declared size cannot be the entry's.
_DEFLATE_GROWTH = 1032
_READ_CHUNK = 1 << 20


def _read_archive(handle):
    if handle.read(4) != _ZIP_MAGIC:
        raise _NotDravix("it is not a zip archive")
    handle.seek(0)
    with zipfile.ZipFile(handle) as archive:
        if _entry_name(_VERSION) not in archive.namelist():
            raise _NotDravix("the archive has no Dravix version entry")
        infos = _bounded_entries(archive, os.fstat(handle.fileno()).st_size)
        declared = {name: _header(archive, info) for name, info in infos.items()}
        _check_lists(declared)
        _check_entries(declared, {key: declared[_entry_name(key)].shape[0] for key in _NAME_LISTS})

        def stored(stem):
            return declared[_entry_name(stem)]

        version = _load(archive, stored(_VERSION))[0]
        if version != _FORMAT_VERSION:
            raise ValueError(f"unsupported format version {version} (this Dravix reads version {_FORMAT_VERSION})")
        names = {key: _names(_load(archive, stored(key)), key) for key in _NAME_LISTS}
        _check_forms(**_mesh_parts(names, stored))
        return MeshData(**_mesh_parts(names, lambda stem: _load(archive, stored(stem))))


def _entry_name(stem):
    return f"{stem}.npy"


def _bounded_entries(archive, file_size):
    """The archive's entries by name. Refuses two entries of one name, and entries whose declared sizes
    their stored bytes cannot give or the file cannot hold: each entry is then read in memory bounded by
    its stored bytes, and all of them by the file's size, whatever the archive's directory claims."""
    infos = {}
    stored = 0
    for info in archive.infolist():
        name = info.filename
        if name in infos:
            raise ValueError(f"its archive holds two entries named {name!r}")
        growth = {zipfile.ZIP_STORED: 1, zipfile.ZIP_DEFLATED: _DEFLATE_GROWTH}.get(info.compress_type)
        if growth is None:
            raise ValueError(f"entry {name!r} is compressed with method {info.compress_type}; Dravix archives "
                             f"hold entries stored or deflated")
        if info.file_size > growth * info.compress_size:
            raise ValueError(f"entry {name!r} declares {info.file_size} bytes, more than its {info.compress_size} "
                             f"stored bytes can hold")
        stored += info.compress_size
        infos[name] = info
    if stored > file_size:
        raise ValueError(f"its entries declare {stored} stored bytes, more than the file's {file_size}")
    return infos


class _Declared:
    """An array as its entry's `.npy` header declares it, before any of its data is read."""

    def __init__(self, info, shape, fortran_order, dtype, data_start):
        self.info = info
        self.shape = shape
        self.fortran_order = fortran_order
        self.dtype = dtype
        self.data_start = data_start

    @property
    def ndim(self):
        return len(self.shape)

    @property
    def size(self):
        return math.prod(self.shape)

    def form(self):
        return self.shape, self.fortran_order, self.dtype

    def described(self):
        return f"an array of shape {self.shape} and type {self.dtype}"


def _read_exactly(stream, count, name):
    data = stream.read(count)
    if len(data) != count:
        raise ValueError(f"entry {name!r} ends inside its array")
    return data


def _header(archive, info):
    with archive.open(info) as stream:
        return _read_header(stream, info)


def _read_header(stream, info):
    """The array the entry `info` declares, `stream` then at its data. The header's length is checked
    before the header is read, and the data it declares against the entry's size; an array of Python
    objects is refused, as Dravix files never hold one (nothing of a file is ever unpickled)."""
    name = info.filename
    magic = _read_exactly(stream, len(_NPY_MAGIC) + 2, name)
    if magic[:-2] != _NPY_MAGIC:
        raise ValueError(f"entry {name!r} is not a numpy array")
    version = tuple(magic[-2:])
    # numpy writes version 1.0, and 2.0 where a header outgrows 64 KiB; 3.0 only for names of record
    # fields, which no Dravix array has.
    length_format = {(1, 0): "<H", (2, 0): "<I"}.get(version)
    if length_format is None:
        raise ValueError(f"entry {name!r} is a numpy array of format {version[0]}.{version[1]}, which Dravix "
                         f"does not read")
    length_bytes = _read_exactly(stream, struct.calcsize(length_format), name)
    length = struct.unpack(length_format, length_bytes)[0]
    if length > _HEADER_LIMIT:
        raise ValueError(f"entry {name!r} has an array header of {length} bytes, more than numpy reads")
    header = io.BytesIO(length_bytes + _read_exactly(stream, length, name))
    read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
    try:
        shape, fortran_order, dtype = read_header(header)
    except ValueError as err:
        raise ValueError(f"entry {name!r} has a damaged array header ({err})") from err
    declared = _Declared(info, shape, fortran_order, dtype, len(magic) + len(length_bytes) + length)
    if dtype.hasobject:
        raise ValueError(f"entry {name!r} holds Python objects, which Dravix files never hold")
    if any(extent < 0 for extent in shape) or declared.data_start + declared.size * dtype.itemsize != info.file_size:
        raise ValueError(f"entry {name!r} holds {info.file_size - declared.data_start} bytes of data, not those of "
                         f"{declared.described()}")
    return declared


def _load(archive, declared):
    """The data of a declared array: its entry's header is read again and must declare the same."""
    name = declared.info.filename
    with archive.open(declared.info) as stream:
        if _read_header(stream, declared.info).form() != declared.form():
            raise ValueError(f"entry {name!r} changed while it was read")
        values = np.empty(declared.size, dtype=declared.dtype)
        if values.nbytes:
            raw = values.view(np.uint8)
            for start in range(0, raw.size, _READ_CHUNK):
                chunk = raw[start:start + _READ_CHUNK]
                chunk[:] = np.frombuffer(_read_exactly(stream, chunk.size, name), dtype=np.uint8)
    return values.reshape(declared.shape, order="F" if declared.fortran_order else "C")


def _check_lists(declared):
    version = declared[_entry_name(_VERSION)]
    if version.shape != (1,) or version.dtype.kind not in "iu":
        raise ValueError(f"its version entry {_entry_name(_VERSION)!r} must hold one integer, "
                         f"not {version.described()}")
    for key in _NAME_LISTS:
        names = declared.get(_entry_name(key))
        if names is None:
            raise ValueError(f"its archive has no entry {_entry_name(key)!r}")
        if names.ndim != 1 or names.dtype.kind != "U":
            raise ValueError(f"entry {_entry_name(key)!r} must hold a list of names, not {names.described()}")


def _expected_stems(counts):
    """The entries an archive of these numbers of names holds, without ".npy"."""
    yield from (_VERSION, "points", *_NAME_LISTS)
    blocks = counts["cell_types"]
    yield from (f"cells_{b}" for b in range(blocks))
    yield from (f"point_data_{i}" for i in range(counts["point_data_names"]))
    yield from (f"point_tag_{i}" for i in range(counts["point_tag_names"]))
    for prefix, key in (("cell_data", "cell_data_names"), ("cell_tag", "cell_tag_names")):
        for i in range(counts[key] if blocks else 0):
            yield from (f"{prefix}_{i}_{b}" for b in range(blocks))


def _check_entries(declared, counts):
    """Refuses an archive that lacks an entry its lists of names call for, or holds one they do not.
    The lists may call for far more entries than the archive holds: the search stops at the first
    missing one, so it takes no longer than the archive has entries."""
    expected = set()
    for stem in _expected_stems(counts):
        if _entry_name(stem) not in declared:
            raise ValueError(f"its archive has no entry {_entry_name(stem)!r}")
        expected.add(_entry_name(stem))
    if len(expected) < len(declared):
        extra = next(name for name in declared if name not in expected)
        raise ValueError(f"its archive holds an entry no list of names calls for: {extra!r}")


# What each list of names names, and the entries that hold the named arrays (those of cell data and tags
# one per cell block after them). Several cell blocks may have one type.
_NAMED = {
    "point_data_names": ("point data", "point_data"),
    "cell_data_names": ("cell data", "cell_data"),
    "point_tag_names": ("point tags", "point_tag"),
    "cell_tag_names": ("cell tags", "cell_tag"),
}


def _names(values, key):
    """The names of a list; two of one name are refused, as the last would hide the other."""
    names = [str(name) for name in values]
    if key in _NAMED:
        what, prefix = _NAMED[key]
        first = {}
        for i, name in enumerate(names):
            if name in first:
                raise ValueError(f"two of its {what} have one name, {name!r} ({prefix}_{first[name]} and "
                                 f"{prefix}_{i})")
            first[name] = i
    return names


def _mesh_parts(names, array):
    """`MeshData`'s arguments for an archive of these names, each array `array(stem)`."""
    blocks = range(len(names["cell_types"]))
    return {
        "points": array("points"),
        "cells": [(type_name, array(f"cells_{b}")) for b, type_name in enumerate(names["cell_types"])],
        "point_data": {name: array(f"point_data_{i}") for i, name in enumerate(names["point_data_names"])},
        "cell_data": {name: [array(f"cell_data_{i}_{b}") for b in blocks]
                      for i, name in enumerate(names["cell_data_names"])},
        "point_tags": {name: array(f"point_tag_{i}") for i, name in enumerate(names["point_tag_names"])},
        "cell_tags": {name: [array(f"cell_tag_{i}_{b}") for b in blocks]
                      for i, name in enumerate(names["cell_tag_names"])},
    }


def write(path, data):
    """Writes `data` (a `MeshData`) to a ".dvx" file, replacing it only once the archive is complete."""
    if not isinstance(data, MeshData):
        raise TypeError(f"Dravix writes MeshData, not {type(data).__name__}")
    text = _checked_path(path)
    arrays = {
        "dravix_version": np.array([_FORMAT_VERSION], dtype=np.int64),
        "points": data.points,
        "cell_types": np.array([name for name, _ in data.cells], dtype=np.str_),
        "point_data_names": np.array(list(data.point_data), dtype=np.str_),
        "cell_data_names": np.array(list(data.cell_data), dtype=np.str_),
        "point_tag_names": np.array(list(data.point_tags), dtype=np.str_),
        "cell_tag_names": np.array(list(data.cell_tags), dtype=np.str_),
    }
    for i, (_, conn) in enumerate(data.cells):
        arrays[f"cells_{i}"] = conn
    for i, values in enumerate(data.point_data.values()):
        arrays[f"point_data_{i}"] = values
    for i, blocks in enumerate(data.cell_data.values()):
        for b, values in enumerate(blocks):
            arrays[f"cell_data_{i}_{b}"] = values
    for i, ids in enumerate(data.point_tags.values()):
        arrays[f"point_tag_{i}"] = ids
    for i, blocks in enumerate(data.cell_tags.values()):
        for b, ids in enumerate(blocks):
            arrays[f"cell_tag_{i}_{b}"] = ids

    directory = os.path.dirname(os.path.abspath(text))
    fd, temporary = tempfile.mkstemp(prefix=".dravix-", suffix=".tmp", dir=directory)
    try:
        os.chmod(temporary, 0o666 & ~_umask())
        with os.fdopen(fd, "wb") as handle:
            np.savez(handle, **arrays)
        os.replace(temporary, text)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
