"""Conversion of user input into the library's id and coordinate arrays (shared by the containers)."""
import numpy

from .Types import VespaneFloat, VespaneIndex


def as_ids(values, what="ids"):
    """A C-contiguous one-dimensional VespaneIndex array of the given integer ids.

    Refuses non-integer values (TypeError) and more than one dimension (ValueError); never shares
    memory with a writable input, so callers may freeze the result.
    """
    array = numpy.asarray(values)
    if array.size == 0:
        return numpy.zeros(0, dtype=VespaneIndex)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{what} must be integers, not {array.dtype}")
    check_index_range(array, what)
    if array.ndim == 0:
        array = array.reshape(1)
    elif array.ndim != 1:
        raise ValueError(f"{what} must be one-dimensional, got shape {array.shape}")
    return numpy.array(array, dtype=VespaneIndex, order="C", copy=True)


def check_index_range(array, what):
    """Refuses unsigned values beyond the index type, which a conversion would wrap to negatives."""
    if array.dtype.kind == "u" and array.size and array.max() > numpy.iinfo(VespaneIndex).max:
        raise ValueError(f"{what} must lie within the index range, got {int(array.max())}")


def in_machine_order(array):
    """The numpy `array` itself where its values are in the machine's byte order (or have none), else a
    copy of it in that order. numpy reads the values of either order, but VTK and the kernels read an
    array's bytes as the machine's: big-endian values (binary legacy VTK files, HDF5 datasets stored
    so) would pass to them as other numbers."""
    return array if array.dtype.isnative else array.astype(array.dtype.newbyteorder("="))


def frozen(array):
    """Marks an array read-only (shared id arrays are replaced, never written into) and returns it."""
    array.flags.writeable = False
    return array


def empty_ids():
    return frozen(numpy.zeros(0, dtype=VespaneIndex))


def field_rows(name, values, rows, where):
    """`values` as an array with one row per entity; a field of another row count is a ValueError
    (slicing or attaching it would silently lose or invent rows)."""
    array = numpy.asarray(values)
    if array.ndim == 0 or array.shape[0] != rows:
        raise ValueError(f"{where} field {name!r} has {array.shape[0] if array.ndim else 0} rows, "
                         f"the mesh has {rows} {where}s")
    return array


def node_coordinates(mesh):
    """The mesh's nodes as a C-contiguous float64 (n, d) array (no copy when they already are)."""
    nodes = numpy.asarray(mesh.nodes)
    if nodes.ndim != 2:
        raise ValueError(f"mesh nodes must be a 2-D array, got shape {nodes.shape}")
    if nodes.dtype.kind not in "biuf":
        raise TypeError(f"mesh nodes must be numbers, not {nodes.dtype}")
    return numpy.ascontiguousarray(nodes, dtype=VespaneFloat)
