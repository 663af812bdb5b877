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
        container.AddNewElements(numpy.asarray(block.data).reshape(-1, ED.numberOfNodes[et]))
        placement.append((et, first, len(block.data)))
    starts = {et: start for et, _, start in mesh.elements.GetOffsets()}
    order = (numpy.concatenate([numpy.arange(starts[et] + first, starts[et] + first + k, dtype=VespaneIndex)
                                for et, first, k in placement])
             if placement else numpy.zeros(0, dtype=VespaneIndex))

    for name, values in m.point_data.items():
        mesh.nodeFields[name] = numpy.asarray(values)
    for name, per_block in m.cell_data.items():
        stacked = numpy.concatenate([numpy.asarray(v) for v in per_block])
        field = numpy.empty_like(stacked)
        field[order] = stacked
        mesh.elemFields[name] = field
    for name, ids in m.point_sets.items():
        mesh.nodesTags.CreateTag(name).SetIds(as_ids(ids, "point set ids"))
    for name, per_block in m.cell_sets.items():
        for (et, first, _), ids in zip(placement, per_block):
            if ids is not None and len(ids):
                mesh.elements[et].tags.CreateTag(name).AddToTag(as_ids(ids, "cell set ids") + first)
    return mesh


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
    cell_data = {name: [numpy.asarray(v)[lo:hi] for lo, hi in bounds] for name, v in mesh.elemFields.items()}
    point_sets = {tag.name: numpy.asarray(tag.GetIds()) for tag in mesh.nodesTags}
    cell_sets = {}
    for name in mesh.elements.GetTagsNames():
        cell_sets[name] = [numpy.asarray(c.tags[name].GetIds()) if name in c.tags
                           else numpy.zeros(0, dtype=VespaneIndex) for _, c in items]
    return meshio.Mesh(numpy.asarray(mesh.nodes), cells, point_data=point_data, cell_data=cell_data,
                       point_sets=point_sets, cell_sets=cell_sets)
