"""Meshes both ways: a Vespane mesh of a meshio mesh (`MeshIOToMesh`: its cell blocks, fields, point
and cell sets and gmsh physical groups) and a meshio mesh of a Vespane mesh (`MeshToMeshIO`)."""
import itertools

import meshio
import numpy

from ... import _kernels
from ..._arrays import as_ids, in_machine_order
from ...IO._blocks import NumericField
from ...MeshContainers import ElementsDescription as ED
from ...MeshContainers.ElementsContainers import _row_table
from ...MeshContainers.Mesh import HandOverNodes, Mesh, NewNodesArray
from ...Types import VespaneFloat, VespaneIndex

ET = ED.ElementType

_GMSH_PREFIX = "gmsh:"
_GMSH_PHYSICAL = "gmsh:physical"


def _complete_topological_dimensions():
    """meshio 5.0 to 5.3.5 (the newest release) read and write 15-node wedges and 13-node pyramids
    (gmsh, VTK, Abaqus and other formats map them) but leave them out of the table of dimensions every
    cell block looks up (`meshio._mesh.topological_dimension`; the package lists the name but does
    not export it), so reading or building a mesh with them fails with KeyError 'wedge15'. Adds the
    missing entries only: a meshio that has them keeps its own."""
    table = getattr(getattr(meshio, "_mesh", None), "topological_dimension", None)
    if not isinstance(table, dict):
        return
    for et in (ET.Pyramid_13, ET.Wedge_15):
        table.setdefault(ED.meshioName[et], ED.dimensionality[et])


_complete_topological_dimensions()


def MeshIOToMesh(m, handOver=False):
    """A Vespane mesh of a meshio mesh: points, cell blocks (several blocks of one type join one
    container), point data, cell data (reordered to the global element order), point sets, cell sets
    and gmsh physical groups as node and element tags.

    With `handOver` the caller gives `m` away, as "load-meshio" does with what meshio read: it keeps no
    reference to m nor to anything in it. The points and the array of each type's one cell block that
    nothing else in m holds (nor shares memory with) then become the mesh's own without a copy, swapped
    to the machine's byte order where they lie, and so do its fields (`_field`): m's points, cell blocks
    and fields are not to be read afterwards. The blocks of a type are joined into one new array.

    The mesh's nodes, rows, fields and tags hold their values in the machine's byte order, whatever
    order m's arrays hold them in (meshio gives those of binary legacy VTK files big-endian): arrays of
    the other order are converted, as their values read.

    Takes a time linear in the rows and the blocks, and in the arrays m holds (for the points, each
    type's one block and each handed-over field of the other byte order)."""
    held = _arrays_held(m) if handOver else []
    mesh = Mesh()
    mesh.SetNodes(_nodes(m.points, held), generateOriginalIDs=True)
    count = mesh.GetNumberOfNodes()
    placement = _add_blocks(mesh, m.cells, held)

    for name, values in m.point_data.items():
        mesh.nodeFields[name] = _field(values, held)
    order = _global_order(mesh, placement) if m.cell_data else None
    for name, per_block in m.cell_data.items():
        if not len(per_block):
            continue  # a file of nodes only: no element to carry a value (Medit's readers still name their refs)
        # A handed-over mesh's field of one block is taken as it is, as point data are.
        stacked = (_field(per_block[0], held) if handOver and len(per_block) == 1
                   else in_machine_order(numpy.concatenate([numpy.asarray(v) for v in per_block])))
        if order is None:
            field = stacked
        else:
            field = numpy.empty_like(stacked)
            field[order] = stacked
        mesh.elemFields[name] = field

    # Set entries past their block would land on other elements (or on no node): refused.
    for name, ids in m.point_sets.items():
        ids = as_ids(ids, "point set ids")
        _check_set(ids, count, f"meshio point set {name!r}", "points")
        mesh.nodesTags.CreateTag(name).SetIds(ids)
    cell_sets = {name: per_block for name, per_block in m.cell_sets.items() if not _is_gmsh_key(name)}
    cell_sets.update(_physical_groups(m, placement, exclude=cell_sets))
    for name, per_block in cell_sets.items():
        _add_cell_set(mesh, name, per_block, placement)
    return mesh


def _nodes(points, held):
    """meshio's points as `SetNodes` takes them. Float64 rows of either byte order are put into the
    machine's order on the kernels' threads: in place where they are the whole memory of an array that
    nothing else in a handed-over mesh holds (of `_arrays_held`), and then kept by the mesh as they
    are; otherwise copied into a new array the mesh keeps (the first touch of its pages is most of the
    copy's cost). Other points are left to `SetNodes`."""
    points = numpy.asarray(points)
    flags = points.flags
    if not (points.ndim == 2 and points.dtype.kind == "f" and points.dtype.itemsize == 8
            and flags.c_contiguous and flags.aligned):
        return points
    words = points.view(numpy.uint64)
    if flags.writeable and _whole_memory(points) and _held_alone(points, held):
        if not points.dtype.isnative:
            _kernels.copy_words(words, words, True)
        return HandOverNodes(points.view(VespaneFloat))
    nodes = NewNodesArray(*points.shape)
    _kernels.copy_words(words, nodes.view(numpy.uint64), not points.dtype.isnative)
    return nodes


def _field(values, held):
    """The array of meshio's point data, or of one cell block's cell data, `values` as a field of the mesh,
    in the machine's byte order: as it is where it is in that order; swapped where it lies where it is
    the whole memory of a writeable array that nothing else in a handed-over mesh holds (of
    `_arrays_held`; [O(held)], asked of fields of the other order only), and then kept as the points
    are (m's array is not to be read afterwards); otherwise converted into a new array."""
    array = numpy.asarray(values)
    flags = array.flags
    if (array.dtype.isnative or not held or not (flags.writeable and flags.aligned) or not _whole_memory(array)
            or not _held_alone(array, held)):
        return in_machine_order(array)
    return array.byteswap(inplace=True).view(array.dtype.newbyteorder("="))


def _whole_memory(array):
    """Whether `array` spans all the memory of the numpy array owning it (itself, or the one it views:
    meshio's readers reshape what they read)."""
    owner = array if array.base is None else array.base
    return type(owner) is numpy.ndarray and owner.flags.owndata and owner.nbytes == array.nbytes


def _add_blocks(mesh, cells, held):
    """Adds the rows of meshio's cell blocks `cells` to the mesh's containers, each type's blocks in one
    join (a block at a time would copy the rows before it again for each block: a time growing with
    the square of the blocks of files whose cell types interleave, or of many pieces). Returns where
    each block's rows land: (type, first local row, rows), blocks in file order. [O(rows + blocks)]

    The blocks are checked in file order, and the first fault is the one named, as where each block is
    added in turn: a point the mesh lacks before any other fault of its block. A type's one block may
    become its container's rows without a copy (of `handedOver`, `_held_alone`); the join of several
    is a new array, which becomes the container's as it is."""
    count = mesh.GetNumberOfNodes()
    checked, placement, of_type = [], [], {}  # of_type: {type: [its rows so far, its blocks]}
    for block in cells:
        et, data, table = _checked_block(block, checked, count)
        rows = 0 if table is None else len(table)
        held_of_type = of_type.get(et) or of_type.setdefault(et, [0, []])
        placement.append((et, held_of_type[0], rows))
        held_of_type[0] += rows
        held_of_type[1].append((data, table))
        checked.append((data, block.type))
    largest, added = -1, set()
    try:
        for et, (_, blocks) in of_type.items():
            largest = max(largest, _add_type_blocks(mesh.elements.GetElementsOfType(et), blocks, held))
            added.add(et)
    except (TypeError, ValueError):
        _check_blocks_points(_rows_as_held(mesh, placement, checked, added), count)
        raise
    if largest >= count:
        _check_blocks_points(_rows_as_held(mesh, placement, checked, added), count)
    return placement


def _add_type_blocks(container, blocks, held):
    """Adds the blocks ((data, table of rows or None) each) of the container's type; returns the
    largest node index they name."""
    if len(blocks) == 1:
        data = blocks[0][0]
        return container._add_rows(data, handedOver=_held_alone(data, held))
    return container._add_rows(_joined([table for _, table in blocks], container.elementType), handedOver=True)


def _rows_as_held(mesh, placement, checked, added):
    """(rows, cell type) of each block `checked`, in file order: the rows of the types `added` as their
    containers hold them, int64 in the machine's order (perhaps swapped where they lay, so a block's
    data no longer reads as the file gave it: the same numbers); the others' data as they came (a
    refused block is left so)."""
    for (et, first, rows), (data, cell_type) in zip(placement, checked):
        yield (mesh.elements[et].connectivity[first:first + rows] if et in added else data), cell_type


def _checked_block(block, checked, count):
    """(element type, data, table of rows of `_row_table`) of a meshio cell block, after the blocks
    `checked` before it ((data, cell type) each, against `count` points). The rows are taken as they
    are: a block of the wrong width is refused, not re-cut; a point the mesh lacks is named first, of
    the blocks before it and of the block itself."""
    et = ED.typeFromMeshio.get(block.type)
    if et is None:
        _check_blocks_points(checked, count)
        raise ValueError(f"meshio cell type {block.type!r} has no Vespane element type")
    data = numpy.asarray(block.data)
    if data.ndim == 1 and ED.numberOfNodes[et] == 1:
        data = data.reshape(-1, 1)
    try:
        return et, data, _row_table(data, et)
    except (TypeError, ValueError):
        _check_blocks_points([*checked, (data, block.type)], count)
        raise


def _check_blocks_points(blocks, count):
    """Refuses the first of `blocks` ((rows, cell type) each) that names a point the mesh lacks."""
    for data, cell_type in blocks:
        _check_points_exist(data, count, cell_type)


def _joined(tables, et):
    """The tables of rows of one type's blocks (of `_row_table`, None for an empty one) joined into one
    new array of `VespaneIndex` rows in the machine's byte order (their indices are checked to fit)."""
    present = [table for table in tables if table is not None]
    if not present:
        return numpy.zeros((0, ED.numberOfNodes[et]), dtype=VespaneIndex)
    return numpy.concatenate(present, dtype=VespaneIndex, casting="unsafe")


def _arrays_held(m):
    """Every numpy array `m` holds, once for each place holding it: its attributes and those of its cell
    blocks, through mappings, lists, tuples and arrays of objects."""
    found, walked = [], set()
    pending = [*_attributes(m), *(value for block in m.cells for value in _attributes(block))]
    while pending:
        item = pending.pop()
        if isinstance(item, numpy.ndarray):
            found.append(item)
            if item.dtype.hasobject:
                pending.extend(item.flat)
        elif isinstance(item, (dict, list, tuple)) and id(item) not in walked:
            walked.add(id(item))
            pending.extend(item.values() if isinstance(item, dict) else item)
    return found


def _attributes(holder):
    return list(vars(holder).values()) if hasattr(holder, "__dict__") else []


def _held_alone(data, held):
    """Whether one place of a handed-over meshio mesh holds `data` (of `_arrays_held`) and no other
    array there shares its memory: then, once the caller lets go of the mesh, nothing does. [O(held)]:
    asked of the points and of each type's one block only, never of every block."""
    others = [array for array in held if array is not data]
    return (len(held) - len(others) == 1
            and not any(map(numpy.may_share_memory, others, itertools.repeat(data))))


def _check_points_exist(data, count, cell_type):
    """Refuses a block that names a point the mesh does not have, with the first such entry as the
    file gives it (a huge unsigned index is shown as it is, not wrapped)."""
    if data.size == 0 or data.dtype.kind not in "iu":
        return  # empty, or not indices at all: the container refuses the latter
    # One pass: read as unsigned, a negative index is larger than any count.
    unsigned = data.view(data.dtype.str.replace("i", "u")) if data.dtype.kind == "i" else data
    if int(unsigned.max()) < count:
        return
    bad = data.reshape(-1)[numpy.argmax(((data < 0) | (data >= count)).reshape(-1))]
    raise ValueError(f"the {cell_type} cell connectivity refers to point {int(bad)} of {count}")


def _is_gmsh_key(name):
    return isinstance(name, str) and name.startswith(_GMSH_PREFIX)


def _physical_groups(m, placement, exclude):
    """The named gmsh physical groups no cell set carries, as per-block arrays of cell indices."""
    physical = m.cell_data.get(_GMSH_PHYSICAL)
    if physical is None or len(physical) != len(placement):
        return {}
    groups = {}
    for name, value in m.field_data.items():
        value = numpy.asarray(value)
        if name in exclude or _is_gmsh_key(name) or value.shape != (2,) or value.dtype.kind not in "iu":
            continue
        tag, dim = int(value[0]), int(value[1])
        groups[name] = [numpy.flatnonzero(numpy.asarray(tags) == tag) if ED.dimensionality[et] == dim
                        else numpy.zeros(0, dtype=VespaneIndex)
                        for (et, _, _), tags in zip(placement, physical)]
    return groups


def _add_cell_set(mesh, name, per_block, placement):
    """Adds a meshio cell set (block-local ids per block) as the element tag `name` of each type it
    names cells of, once per type: a tag grows by a union with all it holds."""
    per_block = list(per_block)
    if len(per_block) != len(placement):
        raise ValueError(f"meshio cell set {name!r} gives {len(per_block)} entries for {len(placement)} cell blocks")
    of_type = {}
    for (et, first, k), ids in zip(placement, per_block):
        if ids is not None and len(ids):
            ids = as_ids(ids, "cell set ids")
            _check_set(ids, k, f"meshio cell set {name!r}", "cells in its block")
            of_type.setdefault(et, []).append(ids + first)
    for et, ids in of_type.items():
        mesh.elements[et].tags.CreateTag(name).AddToTag(numpy.concatenate(ids))


def _global_order(mesh, placement):
    """The global element position of each block row, blocks in file order; None when the blocks
    already come in the global order (one block, or types in their order)."""
    starts = {et: start for et, _, start in mesh.elements.GetOffsets()}
    position = 0
    for et, first, k in placement:
        if starts[et] + first != position:
            break
        position += k
    else:
        return None
    # A row's position: its block's first position, and its place in the block.
    begins = numpy.array([starts[et] + first for et, first, _ in placement], dtype=VespaneIndex)
    rows = numpy.array([k for _, _, k in placement], dtype=VespaneIndex)
    return numpy.arange(rows.sum(), dtype=VespaneIndex) + numpy.repeat(begins - (numpy.cumsum(rows) - rows), rows)


def _check_set(ids, count, what, of):
    if ids.shape[0] and (ids.min() < 0 or ids.max() >= count):
        bad = int(ids.min()) if ids.min() < 0 else int(ids.max())
        raise ValueError(f"{what} names entry {bad}, there are {count} {of}")


def MeshToMeshIO(mesh):
    """A meshio mesh of a Vespane mesh: one cell block per element container in global order (rows
    as they stand), numeric node and element fields as the library's own files store them
    (text, object, complex, date and time fields and 0-d fields are not carried; truth values become
    0/1 bytes and floats of 16 bits 32-bit floats; the mesh's `info` names both, so that
    `WriteMeshIOFile` says what became of them) and every tag as a set.

    Nodes of more than three coordinates are refused: no meshio format holds them. Nodes of one
    coordinate get two more, of zero: meshio pads two to three where a format needs it, but writes one
    as it is, which VTK's formats cannot read."""
    nodes = numpy.asarray(mesh.nodes)
    if nodes.ndim != 2 or not 1 <= nodes.shape[1] <= 3:
        raise ValueError(f"meshio files hold 1 to 3 coordinates per node; this mesh's nodes have shape {nodes.shape}")
    if nodes.shape[1] == 1:
        nodes = numpy.hstack((nodes, numpy.zeros((nodes.shape[0], 2), dtype=nodes.dtype)))
    items = [(et, c) for et, c in mesh.elements.items() if c.GetNumberOfElements()]
    cells = [(ED.meshioName[et], numpy.asarray(c.connectivity)) for et, c in items]
    bounds = []
    start = 0
    for _, c in items:
        bounds.append((start, start + c.GetNumberOfElements()))
        start += c.GetNumberOfElements()
    point_data, element_fields = _numeric_fields(mesh.nodeFields), _numeric_fields(mesh.elemFields)
    point_sets = {tag.name: _ids_within(tag.GetIds(), mesh.GetNumberOfNodes()) for tag in mesh.nodesTags}
    numeric = (point_data, element_fields)
    info = {**_retyped_fields(mesh, numeric), **_left_out_fields(mesh, numeric)} or None
    # Per-block data and sets of a mesh without blocks would be empty lists, which meshio's writers
    # cannot join: a point cloud carries neither.
    if not items:
        return _meshio_mesh(nodes, cells, point_data=point_data, point_sets=point_sets, info=info)
    cell_data = {}
    for name, array in element_fields.items():
        # Slicing would silently drop the rows of a field longer than the elements.
        if array.shape[0] != start:
            raise ValueError(f"element field {name!r} has {array.shape[0]} rows, the mesh has {start} elements")
        cell_data[name] = [array[lo:hi] for lo, hi in bounds]
    cell_sets = {}
    for name in mesh.elements.GetTagsNames():
        cell_sets[name] = [_ids_within(c.tags[name].GetIds(), c.GetNumberOfElements()) if name in c.tags
                           else numpy.zeros(0, dtype=VespaneIndex) for _, c in items]
    return _meshio_mesh(nodes, cells, point_data=point_data, cell_data=cell_data,
                        point_sets=point_sets, cell_sets=cell_sets, info=info)


def _meshio_mesh(nodes, cells, **data):
    try:
        return meshio.Mesh(nodes, cells, **data)
    except KeyError as err:
        # meshio knows some cell types by name but has no description of them, so it cannot hold them.
        unknown = [name for name, _ in cells if err.args and name == err.args[0]]
        if not unknown:
            raise
        raise ValueError(f"meshio {meshio.__version__} cannot hold {unknown[0]} cells "
                         f"({ED.typeFromMeshio[unknown[0]].name} elements)") from err


def _numeric_fields(fields):
    return {name: array for name, values in fields.items() if (array := NumericField(values)) is not None}


# The keys of a meshio mesh's `info` naming the fields `MeshToMeshIO` gave in another type than the
# mesh's, with the mesh's type ({kind: {name: type}}: truth values as 0/1 bytes, 16-bit floats as 32-bit
# ones), and those it left out ([(kind, name, why)]).
_RETYPED = "vespane:fields retyped"
_LEFT_OUT = "vespane:fields left out"


def _fields_by_kind(mesh):
    return ("node field", mesh.nodeFields), ("element field", mesh.elemFields)


def _retyped_fields(mesh, numeric):
    """`info` naming the node and element fields `_numeric_fields` gave in another type in `numeric` (what
    it kept of the node fields and of the element fields), each with the mesh's type (empty for a mesh
    without any)."""
    found = {}
    for (kind, fields), kept in zip(_fields_by_kind(mesh), numeric):
        for name, array in kept.items():
            if (original := numpy.asarray(fields[name]).dtype.name) != array.dtype.name:
                found.setdefault(kind, {})[name] = original
    return {_RETYPED: found} if found else {}


# How a field's values are named where no mesh file is written with them, by numpy's kind of type.
_VALUES_LEFT_OUT = {"c": "complex", "U": "text", "S": "text", "O": "object", "M": "date and time", "m": "time span"}


def _left_out_fields(mesh, numeric):
    """`info` naming the node and element fields `_numeric_fields` left out of `numeric` (what it kept of
    the node fields and of the element fields), each with why (empty for a mesh without any)."""
    left_out = []
    for (kind, fields), kept in zip(_fields_by_kind(mesh), numeric):
        for name, values in fields.items():
            if name not in kept:
                left_out.append((kind, name, _why_left_out(numpy.asarray(values))))
    return {_LEFT_OUT: left_out} if left_out else {}


def _why_left_out(array):
    if array.ndim == 0:
        return "0-d fields (shape ()) are"
    word = _VALUES_LEFT_OUT.get(array.dtype.kind, "such")
    return f"{word} values{'' if str(array.dtype) == word else f' ({array.dtype})'} are"


def _ids_within(ids, count):
    """The tag ids that name an entry (ids past the end name nothing and would make a bad file)."""
    ids = numpy.asarray(ids)
    return ids[ids < count]
