"""What every element selector shares: the nodes of the selected elements."""
import numpy

from ... import _kernels
from ...Types import VespaneIndex


class SelectorBase:
    """An element selector: `GetIdsToTreat(mesh, elementType)` gives sorted local ids."""

    def GetIdsToTreat(self, mesh, elementType):  # pragma: no cover - abstract
        raise NotImplementedError(f"{type(self).__name__} does not define GetIdsToTreat")

    def GetNodesIndices(self, mesh):
        """Sorted node indices used by the selected elements."""
        blocks = []
        for et, container in mesh.elements.items():
            ids = numpy.ascontiguousarray(self.GetIdsToTreat(mesh, et), dtype=VespaneIndex)
            if ids.shape[0]:
                blocks.append((container.connectivity, ids))
        return _kernels.nodes_of_elements(blocks, mesh.GetNumberOfNodes())
