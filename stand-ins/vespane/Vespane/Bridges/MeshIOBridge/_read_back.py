"""The read-back of a file meshio wrote, and what of the mesh comes back changed: its nodes, each
element type's rows and the fields."""
import math
import os

import meshio
import numpy

from ._bounded_reading import ReadMeshIOFile
from ._checks_before_reading import CheckMeshIOFile
from ._held_output import _output_held
from ._read_failure import MeshIOReadFailure
from ._words import _counted, _element_name

# How the rows of a cell type that come back naming other nodes are described.
_OTHER_NODES = "with other nodes"


class _Unreadable(Exception):
    """meshio could not read back the file it wrote; the text says why, the cause is meshio's error."""


def _read_back(fileName):
    """The file just written, read as "load-meshio" reads it: its checks before reading, then meshio's
    reading within the same bounds (`ReadMeshIOFile`), so that a file the read-back accepts is one that
    "load-meshio" reads. What meshio prints while reading and its warnings are not the caller's
    (`_output_held`): the reason of a failed read becomes the error's text, in the words "load-meshio"
    would refuse the file with, and the read-back judges the file by what it reads."""
    try:
        CheckMeshIOFile(fileName)
        with _output_held():
            return ReadMeshIOFile(fileName)
    except (Exception, SystemExit) as err:
        reason = _without_folder(MeshIOReadFailure(fileName, err) or str(err) or type(err).__name__, fileName)
        raise _Unreadable(f"meshio {meshio.__version__} cannot read back the file it writes of it ({reason})") \
            from err


def _without_folder(text, fileName):
    """`text` with the folder of `fileName` left out of the paths it names: the file is written in a
    folder of its own before it replaces the destination, whose name the caller's message gives."""
    folder = os.path.dirname(os.fspath(fileName))
    return text.replace(folder + os.sep, "") if folder else text


class _Contents:
    """What a meshio mesh holds, as the read-back compares it: its nodes, each cell type's rows (blocks
    of one type joined in block order), the node fields, each element field's values per cell type and
    how many elements each cell set holds.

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
        self.cell_set_sizes = {name: sum(len(ids) for ids in per_block if ids is not None)
                               for name, per_block in m.cell_sets.items()}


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
    digits their format keeps), naming the largest change; None where they come back exactly, as they
    do from a format that keeps every digit (`_node_changes` accepts no other)."""
    if digits is None or not len(points):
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


def _field_changes(written, back, where, digits, retyped):
    """One text per node or element field that does not come back as written, then per field the file
    adds. The fields `retyped` names ({kind: {name: type}}) were of that type in the mesh, written in
    another (truth values as 0/1 bytes, 16-bit floats as 32-bit ones)."""
    changes = []
    for kind, fields, back_fields, joined in (
            ("node field", written.point_data, back.point_data, lambda values: values),
            ("element field", written.cell_data, back.cell_data, lambda values: _joined(values, written.cells))):
        for name, values in fields.items():
            change = _field_change(joined(values), joined(back_fields[name]) if name in back_fields else None,
                                   digits, retyped.get(kind, {}).get(name))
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


def _field_change(values, back, digits, mesh_type=None):
    """How a field comes back, as a text with `{}` for the field's name, or None when as written: its
    type (said against the mesh's, `mesh_type`, where the field was written in another: truth values
    come back as numbers at best, 16-bit floats as 32-bit ones at best) and the largest change of its
    values, said as rounding where the format keeps `digits` significant digits and every value lies
    within them."""
    if back is None:
        return "do not keep {}"
    if back.shape != values.shape:
        return f"give {{}} back with shape {back.shape} (written {values.shape})"
    change = _largest_change(values, _narrowed(back, values))
    if mesh_type or (back.dtype.kind, back.dtype.itemsize) != (values.dtype.kind, values.dtype.itemsize):
        retyped = f"give {{}} back as {back.dtype.name} (written {mesh_type or values.dtype.name})"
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
