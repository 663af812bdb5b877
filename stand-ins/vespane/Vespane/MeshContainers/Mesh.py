"""The mesh container: node coordinates, element containers, fields and tags."""
import numpy

from .. import _kernels
from .._arrays import as_ids
from ..Types import VespaneFloat, VespaneIndex
from .ElementsContainers import AllElements
from .Tags import Tags


class HandedOverNodes(numpy.ndarray):
    """A float64 C-ordered (n, d) array made by `NewNodesArray` or `HandOverNodes` for one `SetNodes`
    call.

    Its maker fills it, gives it to `SetNodes` and keeps nothing of it afterwards, so the mesh
    may keep its memory instead of copying it. Only the array made by those two is taken, and only
    once; anything derived from it (views, slices, results) is copied as usual.
    """

    def __array_finalize__(self, source):
        self._taken = True


def NewNodesArray(rows, columns):
    """An uninitialised (rows, columns) float64 array for the caller to fill and hand to
    `SetNodes`, which keeps it without a copy; the caller must keep no reference to it."""
    return HandOverNodes(numpy.empty((rows, columns), dtype=VespaneFloat))


def HandOverNodes(array):
    """`array` (a numpy array) marked for `SetNodes` to keep without a copy, as one from
    `NewNodesArray`: the caller gives its memory away and keeps no reference to it nor to any array
    sharing it. `SetNodes` keeps float64 C-ordered (n, d) rows in the machine's byte order and copies
    anything else as usual."""
    nodes = array.view(HandedOverNodes)
    nodes._taken = False
    return nodes


class Mesh:
    """An unstructured mesh.

    - `nodes`: (n, d) coordinates, one row per node (an empty mesh has shape (0, 3));
    - `originalIDNodes`: the library's own node ids;
    - `nodeFields` / `elemFields`: the mapping objects assigned to them (name -> array with one row
      per node / per element in global element order), kept by identity;
    - `nodesTags`: node tags; `elements`: the element containers (AllElements).

    Mutators replace arrays instead of writing into them, which lets `View()` share every array.
    Equality is identity.
    """

    def __init__(self):
        self._nodes = numpy.zeros((0, 3), dtype=VespaneFloat)
        self.originalIDNodes = numpy.zeros(0, dtype=VespaneIndex)
        self.nodeFields = {}
        self.elemFields = {}
        self._nodesTags = Tags()
        self.elements = AllElements()

    @property
    def nodes(self):
        return self._nodes

    @nodes.setter
    def nodes(self, value):
        self._nodes = numpy.asarray(value)

    @property
    def nodesTags(self):
        return self._nodesTags

    def SetNodes(self, positions, generateOriginalIDs=False):
        """Stores a float64, C-contiguous copy of the positions, one node per row (an array
        from `NewNodesArray`, given away by its maker, is kept as it is instead).

        A one-dimensional input gives one column; any number of columns is kept. With
        `generateOriginalIDs` the original node ids become 0 .. n-1, otherwise none are kept.
        """
        array = numpy.asarray(positions)
        if array.dtype.kind not in "biuf":
            raise TypeError(f"node positions must be numbers, not {array.dtype}")
        if array.ndim == 1:
            array = array.reshape(-1, 1)
        elif array.ndim != 2:
            raise ValueError(f"node positions must be a 2-D array, got shape {array.shape}")
        if (type(positions) is HandedOverNodes and not positions._taken and positions.ndim == 2
                and positions.dtype == VespaneFloat and positions.flags.c_contiguous):
            # The maker gave the array away: keep its memory, as a plain array.
            positions._taken = True
            self._nodes = positions.view(numpy.ndarray)
        else:
            self._nodes = numpy.array(array, dtype=VespaneFloat, order="C", copy=True)
        n = self._nodes.shape[0]
        if generateOriginalIDs:
            self.originalIDNodes = numpy.arange(n, dtype=VespaneIndex)
        else:
            self.originalIDNodes = numpy.zeros(0, dtype=VespaneIndex)

    def GetNumberOfNodes(self):
        return int(self._nodes.shape[0])

    def GetNumberOfElements(self):
        return self.elements.GetNumberOfElements()

    def GetElementsInTag(self, name):
        """Global ids (sorted) of the elements in the element tag `name` of any container.

        Tag ids past the end of their container (left by a direct `SetIds` or a shrunken
        connectivity) name no element and are passed over, not counted into the next container.
        """
        parts = []
        for _, container, start in self.elements.GetOffsets():
            if name in container.tags:
                local = container.tags[name].GetIds()
                parts.append(local[local < container.GetNumberOfElements()] + start)
        if not parts:
            return numpy.zeros(0, dtype=VespaneIndex)
        return numpy.concatenate(parts).astype(VespaneIndex, copy=False)

    def AddElementsToTag(self, ids, name):
        """Adds the elements given by global ids to the element tag `name` of their containers.

        A container gets the tag only when some of the ids fall in it.
        """
        ids = _kernels.sorted_unique(as_ids(ids, "element ids"))
        total = self.GetNumberOfElements()
        if ids.shape[0] and ids[-1] >= total:
            raise ValueError(f"element id {int(ids[-1])} is out of range for {total} elements")
        for _, container, start in self.elements.GetOffsets():
            local = _kernels.slice_range(ids, start, start + container.GetNumberOfElements())
            if local.shape[0]:
                container.tags.CreateTag(name).AddToTag(local)

    def View(self):
        """A new mesh over the same arrays. Changing the view (reassigning arrays or mappings,
        setting field entries, editing tags or adding elements) never changes this mesh."""
        twin = Mesh.__new__(Mesh)
        twin._nodes = self._nodes
        twin.originalIDNodes = self.originalIDNodes
        twin.nodeFields = dict(self.nodeFields)
        twin.elemFields = dict(self.elemFields)
        twin._nodesTags = self._nodesTags._copy()
        twin.elements = self.elements._view()
        return twin

    def __str__(self):
        dim = self._nodes.shape[1] if self._nodes.ndim == 2 else 1
        blocks = ", ".join(f"{et.name}: {c.GetNumberOfElements()}" for et, c in self.elements.items())
        node_fields = ", ".join(map(str, self.nodeFields)) or "-"
        elem_fields = ", ".join(map(str, self.elemFields)) or "-"
        node_tags = ", ".join(self._nodesTags.keys()) or "-"
        elem_tags = ", ".join(self.elements.GetTagsNames()) or "-"
        return (f"Mesh: {self.GetNumberOfNodes()} nodes (dim {dim}), {self.GetNumberOfElements()} "
                f"elements [{blocks}]; node fields: {node_fields}; element fields: {elem_fields}; "
                f"node tags: {node_tags}; element tags: {elem_tags}")

    def __repr__(self):
        return f"<{self}>"
