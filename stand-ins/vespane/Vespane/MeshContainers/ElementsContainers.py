"""Element containers: one connectivity table per element type, and the collection of them."""
import numpy

from .. import _kernels
from .._arrays import as_ids, check_index_range, frozen
from ..Types import VespaneIndex
from . import ElementsDescription as ED
from .Tags import Tags


def _row_table(values, elementType):
    """`values` as a table of rows of `elementType` (a single row may be given flat), checked but not
    converted: integer node indices within the index range, as many per row as the type has nodes
    (TypeError, ValueError). None for no values at all (of any shape or type)."""
    width = ED.numberOfNodes[elementType]
    array = numpy.asarray(values)
    if array.size == 0:
        return None
    if array.dtype.kind not in "iu":
        raise TypeError(f"connectivity must hold integer node indices, not {array.dtype}")
    check_index_range(array, "connectivity node indices")
    if array.ndim == 1:
        array = array.reshape(1, -1)
    if array.ndim != 2 or array.shape[1] != width:
        raise ValueError(
            f"{elementType.name} elements have {width} nodes; connectivity of shape "
            f"{array.shape} does not fit")
    return array


def _checked_rows(values, elementType, handedOver=False):
    """The rows of `values` as a (k, nodes per element) VespaneIndex array, checked; whether that array
    is one no caller can reach (then it may be kept as it is: a conversion of the input is the only
    copy made); and the largest node index the rows name (-1 for none).

    `handedOver` says the caller gives `values` away (see `ElementsContainer._add_rows`): an array fit
    for it is then swapped and checked in place instead of copied."""
    array = _row_table(values, elementType)
    if array is None:
        return numpy.zeros((0, ED.numberOfNodes[elementType]), dtype=VespaneIndex), True, -1
    if handedOver and array is values and _may_take(array):
        largest = _kernels.swap_connectivity(array.view(numpy.uint64), not array.dtype.isnative)
        rows = array if array.dtype.isnative else array.view(VespaneIndex)
        # The words are the container's from now on: nothing may write into them through the giver's
        # array either.
        frozen(array)
        return rows, True, largest
    if array.dtype.kind == "i" and array.dtype.itemsize == 8 and array.flags.c_contiguous:
        # 64-bit rows of either byte order (files give big-endian ones): copied, swapped and
        # checked in one pass.
        rows = numpy.empty(array.shape, dtype=VespaneIndex)
        largest = _kernels.copy_connectivity(array.view(numpy.uint64), rows, not array.dtype.isnative)
        return rows, True, largest
    rows = numpy.ascontiguousarray(array, dtype=VespaneIndex)
    largest = _kernels.check_connectivity(rows)
    return rows, rows is not array and rows.base is None, largest


def _may_take(array):
    """Whether a handed-over array can become a container's own as it is: a plain numpy array of 64-bit
    integers that owns its memory (no view into another array's, no foreign buffer) and that the
    kernels may swap in place."""
    flags = array.flags
    return (type(array) is numpy.ndarray and array.dtype.kind == "i" and array.dtype.itemsize == 8
            and flags.owndata and flags.writeable and flags.c_contiguous and flags.aligned)


class ElementsContainer:
    """The elements of one type: connectivity rows, their original ids and the container's tags.

    Arrays are replaced, never written into, so views of a mesh can share them.
    """

    def __init__(self, elementType):
        if not isinstance(elementType, ED.ElementType):
            raise TypeError(
                f"ElementsContainer needs an ElementType member, not {type(elementType).__name__}")
        if elementType is ED.ElementType.Element_NA:
            raise ValueError("ElementsContainer needs a real element type, not Element_NA")
        self._elementType = elementType
        self._connectivity = frozen(numpy.zeros((0, ED.numberOfNodes[elementType]), dtype=VespaneIndex))
        self._originalIds = frozen(numpy.zeros(0, dtype=VespaneIndex))
        self._tags = Tags()

    @property
    def elementType(self):
        return self._elementType

    @property
    def connectivity(self):
        """(k, nodes per element) VespaneIndex array, read-only."""
        return self._connectivity

    @connectivity.setter
    def connectivity(self, values):
        array, owned, _ = _checked_rows(values, self._elementType)
        if not owned:
            array = array.copy()
        self._connectivity = frozen(array)
        if self._originalIds.shape[0] != array.shape[0]:
            self._originalIds = frozen(numpy.arange(array.shape[0], dtype=VespaneIndex))

    @property
    def originalIds(self):
        """One original id per element (read-only)."""
        return self._originalIds

    @originalIds.setter
    def originalIds(self, values):
        ids = as_ids(values, "original ids")
        if ids.shape[0] != self._connectivity.shape[0]:
            raise ValueError(
                f"{ids.shape[0]} original ids for {self._connectivity.shape[0]} elements")
        self._originalIds = frozen(ids)

    @property
    def tags(self):
        return self._tags

    def GetNumberOfElements(self):
        return int(self._connectivity.shape[0])

    def GetNumberOfNodesPerElement(self):
        return ED.numberOfNodes[self._elementType]

    def AddNewElements(self, connectivity, originalIds=None):
        """Appends one element per row (a single row may be given flat); returns the new count.

        New elements get their local index as original id unless `originalIds` are given.
        """
        rows, owned, _ = _checked_rows(connectivity, self._elementType)
        new_ids = None
        if originalIds is not None:
            new_ids = as_ids(originalIds, "original ids")
            if new_ids.shape[0] != rows.shape[0]:
                raise ValueError(f"{new_ids.shape[0]} original ids for {rows.shape[0]} elements")
        self._append(rows, owned, new_ids)
        return self.GetNumberOfElements()

    def _add_rows(self, connectivity, handedOver=False):
        """`AddNewElements` for the library's bridges, the new elements numbered by their local index:
        returns the largest node index of the new rows (-1 for none), which a bridge compares with
        its node count.

        With `handedOver` the caller gives the connectivity array away: it keeps no other reference
        to it and no view of it, and nothing else holds either. An array that owns its memory
        (writeable, C-contiguous, aligned 64-bit integers of either byte order) is then swapped to
        the machine's order and checked in place, and becomes the container's own without a copy; a
        refused one is left as it came. Any other input is copied as usual.
        """
        rows, owned, largest = _checked_rows(connectivity, self._elementType, handedOver)
        self._append(rows, owned)
        return largest

    def _append(self, rows, owned, new_ids=None):
        """Appends checked rows (`owned`: a private array that may be kept as it is) and their original
        ids (their local indices when None)."""
        start = self._connectivity.shape[0]
        if new_ids is None:
            new_ids = numpy.arange(start, start + rows.shape[0], dtype=VespaneIndex)
        # The first rows of a container are kept as they come when they are already a private copy
        # (the usual case of a loaded file); otherwise the join below is their one copy.
        if start == 0 and owned:
            self._connectivity = frozen(rows)
        else:
            self._connectivity = frozen(numpy.concatenate((self._connectivity, rows)))
        # as_ids and arange always give new arrays.
        self._originalIds = frozen(new_ids if start == 0 else numpy.concatenate((self._originalIds, new_ids)))

    def __repr__(self):
        names = ", ".join(self._tags.keys()) or "-"
        return (f"ElementsContainer({self._elementType.name}, {self.GetNumberOfElements()} elements, "
                f"tags: {names})")

    def _view(self):
        twin = ElementsContainer.__new__(ElementsContainer)
        twin._elementType = self._elementType
        twin._connectivity = self._connectivity
        twin._originalIds = self._originalIds
        twin._tags = self._tags._copy()
        return twin


class AllElements:
    """Element containers by element type, iterated in the ElementType order.

    That order (containers in type order, rows within a container) is the mesh's global element
    order, used by element fields and global element ids.
    """

    def __init__(self):
        self._containers = {}

    def _ordered(self):
        return sorted(self._containers.items(), key=lambda item: item[0].value)

    def keys(self):
        return [et for et, _ in self._ordered()]

    def values(self):
        return [c for _, c in self._ordered()]

    def items(self):
        return self._ordered()

    def __iter__(self):
        return iter(self.keys())

    def __len__(self):
        return len(self._containers)

    def __contains__(self, elementType):
        return elementType in self._containers

    def __getitem__(self, elementType):
        return self._containers[elementType]

    def AddContainer(self, container):
        """Adds a container under its element type, replacing one of the same type."""
        if not isinstance(container, ElementsContainer):
            raise TypeError(f"AddContainer needs an ElementsContainer, not {type(container).__name__}")
        self._containers[container.elementType] = container

    def GetElementsOfType(self, elementType):
        """The container of a type, created empty (and added) when absent."""
        container = self._containers.get(elementType)
        if container is None:
            container = ElementsContainer(elementType)
            self._containers[elementType] = container
        return container

    def GetTagsNames(self):
        """Names of all element tags over all containers, each once, in container order."""
        names = {}
        for container in self.values():
            for name in container.tags.keys():
                names[name] = None
        return list(names)

    def GetNumberOfElements(self):
        return sum(c.GetNumberOfElements() for c in self._containers.values())

    def GetOffsets(self):
        """(elementType, container, first global id) for each container, in global order."""
        out, start = [], 0
        for et, container in self._ordered():
            out.append((et, container, start))
            start += container.GetNumberOfElements()
        return out

    def __repr__(self):
        inner = ", ".join(f"{et.name}: {c.GetNumberOfElements()}" for et, c in self._ordered())
        return f"AllElements({inner})"

    def _view(self):
        twin = AllElements()
        twin._containers = {et: c._view() for et, c in self._containers.items()}
        return twin
