"""Dravix: a small mesh file library storing meshes as numpy archives (".dvx")."""

import os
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


def _numeric(value, what):
    array = np.asarray(value)
    if array.dtype.kind not in "biufc":
        raise TypeError(f"Dravix {what} must be numeric, got dtype {array.dtype}")
    return array


def _index_array(value, upper, what):
    array = np.asarray(value)
    if array.size == 0:
        return np.zeros(array.shape, dtype=np.int64)
    if array.dtype.kind not in "iu":
        raise TypeError(f"Dravix {what} must hold integers, got dtype {array.dtype}")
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


class MeshData:
    """Points, cell blocks, data and tags of one mesh."""

    def __init__(self, points, cells, point_data=None, cell_data=None, point_tags=None, cell_tags=None):
        points = _numeric(points, "points")
        if points.ndim != 2:
            raise ValueError(f"Dravix points must be a 2-D array, got {points.ndim} dimension(s)")
        self.points = np.ascontiguousarray(points, dtype=np.float64)
        n = self.points.shape[0]

        self.cells = []
        for block in cells:
            try:
                type_name, connectivity = block
            except (TypeError, ValueError):
                raise TypeError("Dravix cells must be (type name, connectivity) pairs") from None
            if type_name not in CELL_TYPES:
                raise ValueError(f"Unknown Dravix cell type {type_name!r}")
            m = CELL_TYPES[type_name]
            connectivity = np.asarray(connectivity)
            if connectivity.size == 0:
                connectivity = np.zeros((0, m), dtype=np.int64)
            if connectivity.ndim != 2 or connectivity.shape[1] != m:
                raise ValueError(
                    f"Dravix {type_name} connectivity must have shape (k, {m}), got {connectivity.shape}")
            connectivity = _index_array(connectivity, n, f"{type_name} connectivity")
            self.cells.append((type_name, np.ascontiguousarray(connectivity)))
        sizes = [len(conn) for _, conn in self.cells]

        self.point_data = {}
        for name, key, values in _named(point_data, "point data"):
            values = _numeric(values, f"point data {key!r}")
            if values.ndim == 0 or values.shape[0] != n:
                raise ValueError(f"Dravix point data {key!r} must have {n} rows")
            self.point_data[name] = values

        self.cell_data = {}
        for name, key, blocks in _named(cell_data, "cell data"):
            blocks = [_numeric(values, f"cell data {key!r}") for values in blocks]
            if len(blocks) != len(sizes) or any(
                    values.ndim == 0 or values.shape[0] != size for values, size in zip(blocks, sizes)):
                raise ValueError(f"Dravix cell data {key!r} must give one array per cell block, "
                                 f"with one row per cell")
            self.cell_data[name] = blocks

        self.point_tags = {
            name: _index_array(np.ravel(ids), n, f"point tag {key!r}")
            for name, key, ids in _named(point_tags, "point tag")
        }

        self.cell_tags = {}
        for name, key, blocks in _named(cell_tags, "cell tag"):
            blocks = list(blocks)
            if len(blocks) != len(sizes):
                raise ValueError(f"Dravix cell tag {key!r} must give one id array per cell block")
            self.cell_tags[name] = [
                _index_array(np.ravel(ids), size, f"cell tag {key!r}") for ids, size in zip(blocks, sizes)
            ]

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


def _names(archive, key):
    return [str(name) for name in archive[key]]


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class _NotDravix(Exception):
    """The file is something else than a Dravix archive (not a damaged one)."""


def read(path):
    """Reads a ".dvx" file into a `MeshData`.

    A file that is not a Dravix archive, or whose archive or content is damaged, raises ValueError
    naming the file and what is wrong, with the lower-level error as its cause."""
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
    if isinstance(err, KeyError) and err.args:
        return str(err.args[0])  # numpy's text names the missing entry
    if isinstance(err, OSError):
        # The file itself is open: a failing seek or read means an offset stored in the archive
        # points outside the file.
        return f"an offset in its archive points outside the file ({err})"
    return str(err) or type(err).__name__


def _read_archive(handle):
    if handle.read(4) != _ZIP_MAGIC:
        raise _NotDravix("it is not a zip archive")
    handle.seek(0)
    with np.load(handle, allow_pickle=False) as archive:
        if "dravix_version" not in archive.files:
            raise _NotDravix("the archive has no Dravix version entry")
        if int(archive["dravix_version"][0]) != _FORMAT_VERSION:
            raise ValueError("unsupported format version")
        cells = [(name, archive[f"cells_{i}"]) for i, name in enumerate(_names(archive, "cell_types"))]
        count = len(cells)
        point_data = {
            name: archive[f"point_data_{i}"] for i, name in enumerate(_names(archive, "point_data_names"))}
        cell_data = {
            name: [archive[f"cell_data_{i}_{b}"] for b in range(count)]
            for i, name in enumerate(_names(archive, "cell_data_names"))}
        point_tags = {
            name: archive[f"point_tag_{i}"] for i, name in enumerate(_names(archive, "point_tag_names"))}
        cell_tags = {
            name: [archive[f"cell_tag_{i}_{b}"] for b in range(count)]
            for i, name in enumerate(_names(archive, "cell_tag_names"))}
        points = archive["points"]
    return MeshData(points, cells, point_data, cell_data, point_tags, cell_tags)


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
