"""Words the refusals of the reading and the writing side share."""
from ...MeshContainers import ElementsDescription as ED


def _coordinate(points, index):
    """'coordinate 0 of node 1, 6e-17': the coordinate at `index` of the flattened nodes."""
    node, axis = divmod(int(index), points.shape[1] if points.ndim == 2 else 1)
    return f"coordinate {axis} of node {node}, {float(points.reshape(-1)[index])!r}"


def _elements(cell_types, conjunction="and"):
    """'Bar_2, Triangle_3 and Tetrahedron_4 elements' of meshio cell type names."""
    return f"{_listed([_element_name(name) for name in cell_types], conjunction)} elements"


def _listed(texts, conjunction="and"):
    return texts[0] if len(texts) == 1 else f"{', '.join(texts[:-1])} {conjunction} {texts[-1]}"


def _element_name(cell_type):
    et = ED.typeFromMeshio.get(cell_type)
    return et.name if et is not None else f"{cell_type} (meshio)"


def _counted(count, noun):
    return f"{count} {noun}{'' if count == 1 else 's'}"
