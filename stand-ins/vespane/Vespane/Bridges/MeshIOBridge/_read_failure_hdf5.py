"""What of an HDF5 file meshio's reader could not read: the object h5py was reading, else the first
object of the file HDF5 cannot read."""
import os
import pathlib

from ._formats import _HDF5_READ_FORMATS
from ._hdf5_contents import _HDF5_ERRORS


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
            return _unread("attribute", os.fsdecode(h5py.h5i.get_name(holder._id)), name)
        if isinstance(holder, h5py.Group):
            if name is None:
                return _unread("members", holder.name)
            return _unread("object", _hdf5_path(holder.name, name))
        if isinstance(holder, h5py.Dataset):
            return _unread("data", holder.name)
    except _HDF5_ERRORS + (AttributeError, TypeError):
        return None
    return None


# What of an HDF5 object HDF5 cannot read, as a refusal says it: the object at `path` (or its attribute
# `key`), by what h5py was reading of it.
_UNREAD = {
    "object": "the file's HDF5 object {path!r}: HDF5 cannot open it",
    "members": "the members of the file's HDF5 group {path!r}: HDF5 cannot list them",
    "attributes": "the attributes of the file's HDF5 object {path!r}: HDF5 cannot list them",
    "attribute": "the attribute {key!r} of the file's HDF5 object {path!r}: HDF5 cannot read it",
    "data": "the data of the file's HDF5 dataset {path!r}: HDF5 cannot read them",
}


def _unread(what, path, key=None):
    return _UNREAD[what].format(path=path, key=key)


def _hdf5_path(group, name):
    return name if name.startswith("/") else f"{group.rstrip('/')}/{name}"


def _damaged_hdf5_object(fileName):
    """The first object of the HDF5 file `fileName` (its groups' members depth first, by hard links) that
    HDF5 cannot open, list the attributes of, read an attribute or the first value of, as
    `_UNREAD` says it; the file itself where HDF5 cannot open a file that begins as an HDF5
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
        failure = _unread("object", path)
        try:
            if not isinstance(group.get(name, getlink=True), h5py.HardLink):
                continue
            item = group[name]
            failure = _unread("attributes", path)
            for key in list(item.attrs):
                failure = _unread("attribute", path, key)
                _ = item.attrs[key]
            if isinstance(item, h5py.Dataset) and item.size:
                failure = _unread("data", path)
                _ = item[(0,) * item.ndim]
        except _HDF5_ERRORS + (TypeError,):
            return failure
        if isinstance(item, h5py.Group) and item.id not in seen:
            seen.add(item.id)
            found = _damaged_below(item, seen)
            if found:
                return found
    return None
