"""Writes the packaged Quorlin test dataset, python/corvane/testdata/quorlin_dataset.

Run from the repository root after installing the package: python3 tests/make_quorlin_testdata.py
Two splits: "train" (a block of two hexahedra at times 0.0 and 0.5, and the same block moved, at
time 0.0) and "test" (one tetrahedron at time 0.0); node and element fields and tags on each.
"""
from pathlib import Path

import numpy as np

from quorlin.storage.writer import save_to_disk
from Vespane.Bridges.CGNSBridge import MeshToCGNS
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Mesh import Mesh

DESTINATION = Path(__file__).resolve().parent.parent / "python" / "corvane" / "testdata" / "quorlin_dataset"


def hex_block(shift, time):
    mesh = Mesh()
    xs, ys, zs = np.meshgrid([0.0, 1.0, 2.0], [0.0, 1.0], [0.0, 1.0], indexing="ij")
    nodes = np.column_stack([xs.ravel(), ys.ravel(), zs.ravel()])
    nodes[:, 0] += shift
    mesh.SetNodes(nodes, generateOriginalIDs=True)
    # Node (i, j, k) has index 4 i + 2 j + k.
    def n(i, j, k):
        return 4 * i + 2 * j + k
    hexes = [[n(i, 0, 0), n(i + 1, 0, 0), n(i + 1, 1, 0), n(i, 1, 0),
              n(i, 0, 1), n(i + 1, 0, 1), n(i + 1, 1, 1), n(i, 1, 1)] for i in range(2)]
    mesh.elements.GetElementsOfType(ED.ElementType.Hexahedron_8).AddNewElements(hexes)
    mesh.nodeFields["pressure"] = nodes[:, 0] * (1.0 + time)
    mesh.elemFields["material"] = np.array([1, 2])
    mesh.nodesTags.CreateTag("inlet").SetIds([0, 1, 2, 3])
    mesh.AddElementsToTag([1], "outlet_cells")
    return mesh


def tetrahedron():
    mesh = Mesh()
    mesh.SetNodes(np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]), generateOriginalIDs=True)
    mesh.elements.GetElementsOfType(ED.ElementType.Tetrahedron_4).AddNewElements([[0, 1, 2, 3]])
    mesh.nodeFields["pressure"] = np.array([0.0, 1.0, 2.0, 3.0])
    return mesh


def main():
    infos = {"owner": "Corvane", "license": "CC0-1.0",
             "data_production": {"type": "simulation", "solver": "synthetic"},
             "data_description": "Two tiny hexahedral blocks and one tetrahedron for tests and examples",
             "storage_backend": "disk"}
    splits = {
        "train": [{0.0: MeshToCGNS(hex_block(0.0, 0.0)), 0.5: MeshToCGNS(hex_block(0.0, 0.5))},
                  {0.0: MeshToCGNS(hex_block(3.0, 0.0))}],
        "test": [{0.0: MeshToCGNS(tetrahedron())}],
    }
    save_to_disk(DESTINATION, infos, splits, overwrite=True)
    print(DESTINATION)


if __name__ == "__main__":
    main()
