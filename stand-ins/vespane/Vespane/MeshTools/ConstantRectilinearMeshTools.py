"""Structured meshes of constant spacing."""
import operator

import numpy

from .. import _creation
from ..Types import VespaneFloat
from .MeshCreationTools import _LARGEST_ID, _MOST_AXES, _entries, _mesh_over, _require_grid


def _counts(dimensions):
    """The node counts per axis: 1 to 3 integers (not truth values), each >= 1 and within the id range."""
    values = _entries(dimensions, _MOST_AXES)
    if values is None:
        raise TypeError(f"dimensions must be a sequence of node counts, not {type(dimensions).__name__}")
    if not 1 <= len(values) <= _MOST_AXES:
        got = "more" if len(values) > _MOST_AXES else len(values)
        raise ValueError(f"dimensions must hold 1, 2 or 3 node counts, got {got}")
    counts = []
    for value in values:
        if isinstance(value, (bool, numpy.bool_)):
            raise TypeError("dimensions must be integers, not bool")
        counts.append(operator.index(value))
    if min(counts) < 1:
        raise ValueError(f"dimensions must be at least 1, got {counts}")
    if max(counts) > _LARGEST_ID:
        raise ValueError(f"dimensions must lie within the 64-bit id range, got {counts}")
    return counts


def _vector(values, size, name, fallback):
    """`size` finite numbers as a float64 array (`fallback` everywhere when `values` is None)."""
    if values is None:
        return numpy.full(size, fallback, dtype=VespaneFloat)
    entries = _entries(values, size)
    if entries is not None and len(entries) > size:
        raise ValueError(f"{name} must hold {size} numbers, one per dimension, got more")
    vector = numpy.array(values if entries is None else entries, dtype=VespaneFloat).reshape(-1)
    if vector.shape[0] != size:
        raise ValueError(f"{name} must hold {size} numbers, one per dimension, got {vector.shape[0]}")
    if not numpy.isfinite(vector).all():
        raise ValueError(f"{name} must hold finite numbers")
    return vector


def CreateConstantRectilinearMesh(dimensions, origin=None, spacing=None):
    """A structured mesh of `dimensions` nodes per axis (1 to 3 axes), placed at `origin` with
    constant `spacing` (zeros and ones when not given).

    Node (i, j, k) is number (i * ny + j) * nz + k (x-major) and lies at origin + (i, j, k) * spacing;
    the nodes have one coordinate column per axis. Cells (Bar_2, Quadrangle_4 or Hexahedron_8 in
    VTK order) fill the grid, numbered x-major over (nx - 1, ny - 1, nz - 1), when every axis has at
    least two nodes; a grid that is flat along some axis has no cells. Original node and element ids
    are 0 .. count - 1; no tags. [O(nodes)]
    """
    counts = _counts(dimensions)
    origin = _vector(origin, len(counts), "origin", 0.0)
    spacing = _vector(spacing, len(counts), "spacing", 1.0)
    _require_grid(counts, False)
    nodes, code, connectivity = _creation.rectilinear_grid(counts, origin, spacing)
    return _mesh_over(nodes, [(code, connectivity)] if connectivity.shape[0] else [])
