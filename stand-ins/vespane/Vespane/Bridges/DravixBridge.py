"""Conversions between Vespane meshes and Dravix mesh data.

`dravix` is imported only by `MeshToDravix`, so that this bridge is importable without Dravix.
"""
import numpy

from ..IO._blocks import MeshFromBlocks, NonEmptyContainers, NumericField, ToGlobalOrder
from ..MeshContainers import ElementsDescription as ED
from ..Types import VespaneIndex


def DravixToMesh(data):
    """A Vespane mesh of Dravix mesh data: points, cell blocks (several blocks of one type join one
    container), point data, cell data (moved to the global element order) and tags."""
    if not all(hasattr(data, name) for name in ("points", "cells", "point_data", "cell_data")):
        raise TypeError(f"DravixToMesh needs Dravix mesh data, not {type(data).__name__}")
    blocks = []
    for name, connectivity in data.cells:
        elementType = ED.typeFromDravix.get(name)
        if elementType is None:
            raise ValueError(f"Dravix cell type {name!r} has no Vespane element type")
        blocks.append((elementType, numpy.asarray(connectivity)))
    mesh, placement, positions = MeshFromBlocks(numpy.asarray(data.points), blocks)

    for name, values in data.point_data.items():
        mesh.nodeFields[name] = numpy.asarray(values)
    # Without cell blocks an element field has no stored array, so neither values nor a type: it is
    # left out rather than guessed (a mesh document makes its element ids itself).
    for name, per_block in data.cell_data.items() if data.cells else ():
        stacked = numpy.concatenate([numpy.asarray(v) for v in per_block])
        mesh.elemFields[name] = ToGlobalOrder(stacked, positions)
    for name, ids in (getattr(data, "point_tags", None) or {}).items():
        mesh.nodesTags.CreateTag(name).SetIds(numpy.asarray(ids, dtype=VespaneIndex))
    for name, per_block in (getattr(data, "cell_tags", None) or {}).items():
        for (elementType, first, _), ids in zip(placement, per_block):
            mesh.elements[elementType].tags.CreateTag(name).AddToTag(numpy.asarray(ids, dtype=VespaneIndex) + first)
    return mesh


def MeshToDravix(mesh):
    """Dravix mesh data of a Vespane mesh: one cell block per element container in global order;
    numeric node and element fields (text, object, complex, date and time fields and 0-d fields are
    not carried) and every tag. Dravix refuses names its files cannot keep apart or as they are."""
    import dravix

    containers = NonEmptyContainers(mesh)
    cells = [(ED.dravixName[et], c.connectivity) for et, c, _ in containers]
    bounds = [(start, start + c.GetNumberOfElements()) for _, c, start in containers]
    point_data = {name: array for name, values in mesh.nodeFields.items()
                  if (array := NumericField(values)) is not None}
    elements = mesh.GetNumberOfElements()
    cell_data = {}
    for name, values in mesh.elemFields.items():
        array = NumericField(values)
        if array is None:
            continue
        if array.shape[0] != elements:
            raise ValueError(f"element field {name!r} has {array.shape[0]} rows, expected {elements}")
        cell_data[name] = [array[lo:hi] for lo, hi in bounds]
    point_tags = {tag.name: tag.GetIds() for tag in mesh.nodesTags}
    cell_tags = {name: [c.tags[name].GetIds() if name in c.tags else numpy.zeros(0, dtype=VespaneIndex)
                        for _, c, _ in containers]
                 for name in mesh.elements.GetTagsNames()}
    return dravix.MeshData(mesh.nodes, cells, point_data=point_data, cell_data=cell_data,
                           point_tags=point_tags, cell_tags=cell_tags)
