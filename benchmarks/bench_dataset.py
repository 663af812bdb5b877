"""Dataset benchmark: a time step of 1,000,000 nodes through Quorlin and the CGNS bridge, against peers.

Builds a hexahedral block of about COUNT nodes (default 1,000,000) with one node and one element
field and times, best of several runs:
- CGNSToMesh against the meshio bridge's MeshIOToMesh on the same mesh (both build a Vespane mesh
  from arrays: the overhead of reading a CGNS tree);
- Quorlin reading the stored tree of the time step against numpy loading the same arrays from one
  compressed .npz;
- the "extract-quorlin-time-step" executor against the library calls it makes (get_tree, CGNSToMesh,
  MeshDocument) made directly;
- writing the dataset with Quorlin against numpy writing those arrays to one compressed .npz.
Prints each ratio (target: at most 1.5).
"""
import sys
import tempfile
import time
from pathlib import Path

import meshio
import numpy as np

import corvane.adapters.halvent as halvent
from corvane.domain.lomberd import MeshDocument
from quorlin.storage.reader import init_from_disk
from quorlin.storage.writer import save_to_disk
from Vespane.Bridges.CGNSBridge import CGNSToMesh, MeshToCGNS
from Vespane.Bridges.MeshIOBridge import MeshIOToMesh, MeshToMeshIO
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Mesh import Mesh

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEATS = 5


def best_of(function):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def hex_block(count):
    side = max(2, round(count ** (1 / 3)))
    axis = np.linspace(0.0, 1.0, side)
    xs, ys, zs = np.meshgrid(axis, axis, axis, indexing="ij")
    mesh = Mesh()
    mesh.SetNodes(np.column_stack([xs.ravel(), ys.ravel(), zs.ravel()]), generateOriginalIDs=True)
    ids = np.arange(side ** 3).reshape(side, side, side)
    c = ids[:-1, :-1, :-1].ravel()
    dx, dy, dz = side * side, side, 1
    hexes = np.column_stack([c, c + dx, c + dx + dy, c + dy, c + dz, c + dx + dz, c + dx + dy + dz, c + dy + dz])
    mesh.elements.GetElementsOfType(ED.ElementType.Hexahedron_8).AddNewElements(hexes)
    mesh.nodeFields["pressure"] = mesh.nodes[:, 0].copy()
    mesh.elemFields["material"] = np.arange(hexes.shape[0]) % 7
    return mesh


def report(label, ours, peer):
    print(f"{label}: {ours:.3f} s against {peer:.3f} s, ratio {ours / peer:.2f}")


def main():
    mesh = hex_block(COUNT)
    print(f"{mesh.GetNumberOfNodes()} nodes, {mesh.GetNumberOfElements()} hexahedra")
    tree = MeshToCGNS(mesh)
    as_meshio = MeshToMeshIO(mesh)
    report("CGNSToMesh vs MeshIOToMesh", best_of(lambda: CGNSToMesh(tree)), best_of(lambda: MeshIOToMesh(as_meshio)))

    arrays = {"x": mesh.nodes, "conn": mesh.elements[ED.ElementType.Hexahedron_8].connectivity,
              "pressure": mesh.nodeFields["pressure"], "material": mesh.elemFields["material"]}
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder) / "dataset"
        raw = Path(folder) / "raw.npz"
        write = best_of(lambda: save_to_disk(root, {}, {"train": [{0.0: tree}]}, overwrite=True))
        write_peer = best_of(lambda: np.savez_compressed(raw, **arrays))
        report("Quorlin write vs numpy savez_compressed", write, write_peer)

        datasets, converters = init_from_disk(str(root))
        sample = converters["train"].to_quorlin(datasets["train"], 0)

        def load_raw():
            with np.load(raw) as archive:
                return {key: archive[key] for key in archive.files}

        report("Quorlin get_tree vs numpy load", best_of(lambda: sample.get_tree(time=0.0, only_mesh=False)),
               best_of(load_raw))
        report("extract-quorlin-time-step vs its library calls",
               best_of(lambda: halvent._extract_quorlin_time_step({"sample": sample}, {"time": 0.0})),
               best_of(lambda: MeshDocument(mesh=CGNSToMesh(sample.get_tree(time=0.0, only_mesh=False)))))


if __name__ == "__main__":
    main()
