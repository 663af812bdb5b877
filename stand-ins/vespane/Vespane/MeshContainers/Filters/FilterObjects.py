"""Element filters by dimension, element type, node tags and element tags."""
import numpy

from ... import _kernels
from ...Types import VespaneIndex
from .. import ElementsDescription as ED
from .FilterBase import SelectorBase


def _criterion(name, values, check):
    if values is None:
        return None
    if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
        raise TypeError(f"ElementFilter {name} must be a list or None, not {type(values).__name__}")
    if iter(values) is values:
        values = list(values)  # a one-shot iterator would be used up by the checks below
    for value in values:
        check(value)
    return values


def _check_dimension(value):
    if isinstance(value, bool) or not isinstance(value, (int, numpy.integer)):
        raise TypeError(f"ElementFilter dimensionality entries must be int, not {type(value).__name__}")
    if not 0 <= value <= 3:
        raise ValueError(f"ElementFilter dimensionality entries must lie in 0..3, not {value!r}")


def _check_type(value):
    if not isinstance(value, ED.ElementType):
        raise TypeError(
            f"ElementFilter elementType entries must be ElementType members, not {type(value).__name__}")


def _check_name(value):
    if not isinstance(value, str):
        raise TypeError(f"ElementFilter tag names must be text, not {type(value).__name__}")


class ElementFilter(SelectorBase):
    """Selects the elements meeting every given criterion (None = criterion not given):

    - dimensionality: the element type's dimension is listed;
    - elementType: the element type is listed;
    - nTag: all nodes of the element lie in the listed node tags (unknown names add nothing);
    - eTag: the element is in one of the listed tags of its container (unknown names add nothing).

    Within one list any entry matches.
    """

    def __init__(self, *, dimensionality=None, elementType=None, nTag=None, eTag=None):
        self.dimensionality = _criterion("dimensionality", dimensionality, _check_dimension)
        self.elementType = _criterion("elementType", elementType, _check_type)
        self.nTag = _criterion("nTag", nTag, _check_name)
        self.eTag = _criterion("eTag", eTag, _check_name)

    def GetIdsToTreat(self, mesh, elementType):
        """Sorted local ids of the selected elements of `mesh.elements[elementType]`."""
        if elementType not in mesh.elements:
            return numpy.zeros(0, dtype=VespaneIndex)
        container = mesh.elements[elementType]
        count = container.GetNumberOfElements()
        if self.dimensionality is not None and ED.dimensionality[elementType] not in self.dimensionality:
            return numpy.zeros(0, dtype=VespaneIndex)
        if self.elementType is not None and elementType not in self.elementType:
            return numpy.zeros(0, dtype=VespaneIndex)
        selected = numpy.arange(count, dtype=VespaneIndex)
        if self.nTag is not None:
            nodes = numpy.zeros(0, dtype=VespaneIndex)
            for name in dict.fromkeys(self.nTag):
                if name in mesh.nodesTags:
                    nodes = _kernels.union_sorted(nodes, mesh.nodesTags[name].GetIds())
            count_nodes = mesh.GetNumberOfNodes()
            mask = _kernels.node_mask(numpy.ascontiguousarray(nodes[nodes < count_nodes]), count_nodes)
            selected = _kernels.intersect_sorted(
                selected, _kernels.rows_with_all_nodes(container.connectivity, mask))
        if self.eTag is not None:
            in_tags = numpy.zeros(0, dtype=VespaneIndex)
            for name in dict.fromkeys(self.eTag):
                if name in container.tags:
                    in_tags = _kernels.union_sorted(in_tags, container.tags[name].GetIds())
            selected = _kernels.intersect_sorted(selected, in_tags)
        return selected

    def __repr__(self):
        given = [f"{name}={getattr(self, name)!r}"
                 for name in ("dimensionality", "elementType", "nTag", "eTag")
                 if getattr(self, name) is not None]
        return "ElementFilter(" + ", ".join(given) + ")"
