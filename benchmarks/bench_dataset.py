"""Dataset benchmark: a time step of 1,000,000 nodes through Quorlin and the CGNS bridge, against peers.

Builds a hexahedral block of about COUNT nodes (the one argument, default 1,000,000) with one node
and one element field and times, best of several runs:
- CGNSToMesh against the meshio bridge's MeshIOToMesh on the same mesh (both build a Vespane mesh
  from arrays: the overhead of reading a CGNS tree);
- Quorlin reading the stored tree of the time step against numpy loading the same arrays from one
  compressed .npz;
- the "extract-quorlin-time-step" executor against the library calls it makes (get_tree, CGNSToMesh,
  MeshDocument) made directly;
- writing the dataset with Quorlin against numpy writing those arrays to one compressed .npz.
Prints each ratio (target: at most 1.5).

    python3 benchmarks/bench_dataset.py [COUNT]
"""
import tempfile
from pathlib import Path

import numpy as np

import corvane.adapters.halvent as halvent
from corvane.domain.lomberd import MeshDocument
from quorlin.storage.reader import init_from_disk
from quorlin.storage.writer import save_to_disk
from Vespane.Bridges.CGNSBridge import CGNSToMesh, MeshToCGNS
from Vespane.Bridges.MeshIOBridge import MeshIOToMesh, MeshToMeshIO
from Vespane.MeshContainers import ElementsDescription as ED

from _common import argument_parser, best_of, cube_side, hex_grid
REPEATS = 5


def best(function):
    return best_of(function, REPEATS)


def hex_block(count):
    mesh = hex_grid(cube_side(count))
    mesh.nodeFields["pressure"] = mesh.nodes[:, 0].copy()
    mesh.elemFields["material"] = np.arange(mesh.GetNumberOfElements()) % 7
    return mesh


def report(label, ours, peer):
    print(f"{label}: {ours:.3f} s against {peer:.3f} s, ratio {ours / peer:.2f}")


def main():
    parser = argument_parser(__doc__)
    parser.add_argument("count", nargs="?", type=int, default=1_000_000, metavar="COUNT",
                        help="about how many nodes the block has")
    mesh = hex_block(parser.parse_args().count)
    print(f"{mesh.GetNumberOfNodes()} nodes, {mesh.GetNumberOfElements()} hexahedra")
    tree = MeshToCGNS(mesh)
    as_meshio = MeshToMeshIO(mesh)
    report("CGNSToMesh vs MeshIOToMesh", best(lambda: CGNSToMesh(tree)), best(lambda: MeshIOToMesh(as_meshio)))

    arrays = {"x": mesh.nodes, "conn": mesh.elements[ED.ElementType.Hexahedron_8].connectivity,
              "pressure": mesh.nodeFields["pressure"], "material": mesh.elemFields["material"]}
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder) / "dataset"
        raw = Path(folder) / "raw.npz"
        write = best(lambda: save_to_disk(root, {}, {"train": [{0.0: tree}]}, overwrite=True))
        write_peer = best(lambda: np.savez_compressed(raw, **arrays))
        report("Quorlin write vs numpy savez_compressed", write, write_peer)

        datasets, converters = init_from_disk(str(root))
        sample = converters["train"].to_quorlin(datasets["train"], 0)

        def load_raw():
            with np.load(raw) as archive:
                return {key: archive[key] for key in archive.files}

        report("Quorlin get_tree vs numpy load", best(lambda: sample.get_tree(time=0.0, only_mesh=False)),
               best(load_raw))
        report("extract-quorlin-time-step vs its library calls",
               best(lambda: halvent._extract_quorlin_time_step({"sample": sample}, {"time": 0.0})),
               best(lambda: MeshDocument(mesh=CGNSToMesh(sample.get_tree(time=0.0, only_mesh=False)))))


if __name__ == "__main__":
    main()
