"""Tags as meshio's sets carry them: the tags the sets of a meshio mesh make, those of a library mesh,
and how they come back from a file."""
import numpy

from ...MeshContainers import ElementsDescription as ED
from ._words import _elements


def _meshio_tags(m):
    """The node and element tags `MeshIOToMesh` would make of the sets of `m`: node tags as their sorted
    ids, element tags as their sorted ids per cell type (the blocks of one type numbered on from each
    other, as they join one container)."""
    nodes = {name: numpy.unique(numpy.asarray(ids).reshape(-1)) for name, ids in m.point_sets.items()}
    firsts, rows = [], {}
    for block in m.cells:
        firsts.append(rows.get(block.type, 0))
        rows[block.type] = firsts[-1] + len(block.data)
    elements = {}
    for name, per_block in m.cell_sets.items():
        per_type = {}
        for block, first, ids in zip(m.cells, firsts, per_block):
            if ids is not None and len(ids):
                per_type.setdefault(block.type, []).append(numpy.asarray(ids).reshape(-1) + first)
        elements[name] = {cell_type: numpy.unique(numpy.concatenate(parts)) for cell_type, parts in per_type.items()}
    return nodes, elements


def _mesh_tags(mesh):
    """The node and element tags of a library mesh in the form of `_meshio_tags`."""
    nodes = {tag.name: tag.GetIds() for tag in mesh.nodesTags}
    elements = {}
    for et, container in mesh.elements.items():
        for tag in container.tags:
            per_type = elements.setdefault(tag.name, {})
            if len(tag):
                per_type[ED.meshioName[et]] = tag.GetIds()
    return nodes, elements


def _tag_changes(tags, back, where):
    """One text per node or element tag that does not come back as written, then per tag the file
    adds."""
    changes = []
    for kind, written_tags, back_tags, change in (("node tag", tags[0], back[0], _node_tag_change),
                                                  ("element tag", tags[1], back[1], _element_tag_change)):
        for name, ids in written_tags.items():
            text = change(ids, back_tags[name]) if name in back_tags else "do not keep {}"
            if text:
                changes.append(f"{where} {text.format(f'the {kind} {name!r}')}")
        changes += [f"{where} add the {kind} {name!r}" for name in back_tags if name not in written_tags]
    return changes


def _node_tag_change(ids, back):
    return None if numpy.array_equal(ids, back) else "give {} back with other nodes"


def _element_tag_change(per_type, back):
    """How an element tag comes back, as a text with `{}` for the tag's name, or None when as written:
    per cell type, its elements lost, changed or added."""
    parts = []
    for cell_type, ids in per_type.items():
        if cell_type not in back:
            parts.append(f"without its {_elements([cell_type])}")
        elif not numpy.array_equal(ids, back[cell_type]):
            parts.append(f"with other {_elements([cell_type])}")
    parts += [f"with {_elements([cell_type])}" for cell_type in back if cell_type not in per_type]
    return f"give {{}} back {', '.join(parts)}" if parts else None
