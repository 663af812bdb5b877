"""Conversions between Vespane meshes and meshio meshes."""
import meshio
import numpy

from .._arrays import as_ids
from ..MeshContainers import ElementsDescription as ED
from ..MeshContainers.Mesh import Mesh
from ..Types import VespaneIndex


def MeshIOToMesh(m):
    """A Vespane mesh of a meshio mesh: points, cell blocks (several blocks of one type join one
    container), point data, cell data (reordered to the global element order), point sets and
    cell sets as node and element tags."""
    mesh = Mesh()
    mesh.SetNodes(numpy.asarray(m.points), generateOriginalIDs=True)

    # Where each block's rows land: (container, first local row), then the global position.
    placement = []
    for block in m.cells:
        et = ED.typeFromMeshio.get(block.type)
        if et is None:
            raise ValueError(f"meshio cell type {block.type!r} has no Vespane element type")
        container = mesh.elements.GetElementsOfType(et)
        first = container.GetNumberOfElements()
        data = numpy.asarray(block.data)
        if data.ndim == 1 and ED.numberOfNodes[et] == 1:
            data = data.reshape(-1, 1)
        # The rows are taken as they are: a block of the wrong width is refused, not re-cut.
        placement.append((et, first, container.AddNewElements(data) - first))
    for name, values in m.point_data.items():
        mesh.nodeFields[name] = numpy.asarray(values)
    if m.cell_data:
        order = _global_order(mesh, placement)
    for name, per_block in m.cell_data.items():
        stacked = numpy.concatenate([numpy.asarray(v) for v in per_block])
        if order is None:
            field = stacked
        else:
            field = numpy.empty_like(stacked)
            field[order] = stacked
        mesh.elemFields[name] = field
    # Set entries past their block would land on other elements (or on no node): refused.
    for name, ids in m.point_sets.items():
        ids = as_ids(ids, "point set ids")
        _check_set(ids, mesh.GetNumberOfNodes(), f"meshio point set {name!r}", "points")
        mesh.nodesTags.CreateTag(name).SetIds(ids)
    for name, per_block in m.cell_sets.items():
        for (et, first, k), ids in zip(placement, per_block):
            if ids is not None and len(ids):
                ids = as_ids(ids, "cell set ids")
                _check_set(ids, k, f"meshio cell set {name!r}", "cells in its block")
                mesh.elements[et].tags.CreateTag(name).AddToTag(ids + first)
    return mesh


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
    return numpy.concatenate([numpy.arange(starts[et] + first, starts[et] + first + k, dtype=VespaneIndex)
                              for et, first, k in placement])


def _check_set(ids, count, what, of):
    if ids.shape[0] and (ids.min() < 0 or ids.max() >= count):
        bad = int(ids.min()) if ids.min() < 0 else int(ids.max())
        raise ValueError(f"{what} names entry {bad}, there are {count} {of}")


def MeshToMeshIO(mesh):
    """A meshio mesh of a Vespane mesh (one cell block per element container, in global order)."""
    items = [(et, c) for et, c in mesh.elements.items() if c.GetNumberOfElements()]
    cells = [(ED.meshioName[et], numpy.asarray(c.connectivity)) for et, c in items]
    bounds = []
    start = 0
    for _, c in items:
        bounds.append((start, start + c.GetNumberOfElements()))
        start += c.GetNumberOfElements()
    point_data = {name: numpy.asarray(v) for name, v in mesh.nodeFields.items()}
    point_sets = {tag.name: _ids_within(tag.GetIds(), mesh.GetNumberOfNodes()) for tag in mesh.nodesTags}
    # Per-block data and sets of a mesh without blocks would be empty lists, which meshio's writers
    # cannot join: a point cloud carries neither.
    if not items:
        return meshio.Mesh(numpy.asarray(mesh.nodes), cells, point_data=point_data, point_sets=point_sets)
    cell_data = {}
    for name, values in mesh.elemFields.items():
        array = numpy.asarray(values)
        # Slicing would silently drop the rows of a field longer than the elements.
        if array.ndim == 0 or array.shape[0] != start:
            rows = array.shape[0] if array.ndim else 0
            raise ValueError(f"element field {name!r} has {rows} rows, the mesh has {start} elements")
        cell_data[name] = [array[lo:hi] for lo, hi in bounds]
    cell_sets = {}
    for name in mesh.elements.GetTagsNames():
        cell_sets[name] = [_ids_within(c.tags[name].GetIds(), c.GetNumberOfElements()) if name in c.tags
                           else numpy.zeros(0, dtype=VespaneIndex) for _, c in items]
    return meshio.Mesh(numpy.asarray(mesh.nodes), cells, point_data=point_data, cell_data=cell_data,
                       point_sets=point_sets, cell_sets=cell_sets)


def _ids_within(ids, count):
    """The tag ids that name an entry (ids past the end name nothing and would make a bad file)."""
    ids = numpy.asarray(ids)
    return ids[ids < count]
