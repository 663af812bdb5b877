"""Mesh creation and conversion tools beside numpy doing the same work, measured in one run.

For each tool: the time ratio to its numpy counterpart on a mesh of about 1,000,000 nodes, the peak
memory the tool adds over the size of the arrays it returns (measured in a fresh process), and the
cost per element from about 10,000 to 1,000,000 elements (largest over smallest).

    python3 benchmarks/bench_creation.py [--sides 22,47,101] [--repeat 3]
"""
import argparse
import resource
import subprocess
import sys
import time

import numpy

from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshTools.MeshCreationTools import CreateCube, MeshToSimplex, SubDivideMesh, ToQuadraticMesh

from _common import argument_parser

HEXA_CORNERS = numpy.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]])
# Six tetrahedra around the 0-6 diagonal of a hexahedron (the split the library makes on a grid).
TETRA_SPLIT = numpy.array([[1, 6, 2, 0], [1, 5, 6, 0], [3, 2, 6, 0], [3, 6, 7, 0], [4, 6, 5, 0], [4, 7, 6, 0]])
HEXA_EDGES = numpy.array([[0, 1], [1, 2], [2, 3], [3, 0], [4, 5], [5, 6], [6, 7], [7, 4], [0, 4], [1, 5], [2, 6],
                          [3, 7]])
HEXA_FACES = numpy.array([[0, 3, 7, 4], [1, 2, 6, 5], [0, 1, 5, 4], [3, 2, 6, 7], [0, 1, 2, 3], [4, 5, 6, 7]])


# ---- numpy counterparts ------------------------------------------------------------------------------

def numpy_cube(side, tetras=False):
    """Coordinates and connectivity of a side^3 grid in the same x-major numbering."""
    axis = numpy.linspace(0.0, 1.0, side)
    x, y, z = numpy.meshgrid(axis, axis, axis, indexing="ij")
    nodes = numpy.stack([x.ravel(), y.ravel(), z.ravel()], axis=1)
    index = numpy.arange(side ** 3, dtype=numpy.int64).reshape(side, side, side)
    first = index[:-1, :-1, :-1].reshape(-1, 1)
    step = HEXA_CORNERS @ numpy.array([side * side, side, 1])
    hexa = first + step
    return nodes, (hexa[:, TETRA_SPLIT].reshape(-1, 4) if tetras else hexa)


def numpy_simplices(hexa):
    return hexa[:, TETRA_SPLIT].reshape(-1, 4), numpy.repeat(numpy.arange(len(hexa)), 6)


def unique_rows(rows):
    """Distinct sorted rows and each row's index among them (np.unique over encoded keys)."""
    rows = numpy.sort(rows, axis=1)
    if rows.shape[1] == 2:
        keys = rows[:, 0] * (rows.max() + 1) + rows[:, 1]
        _, first, inverse = numpy.unique(keys, return_index=True, return_inverse=True)
        return rows[first], inverse
    order = numpy.lexsort(rows.T[::-1])
    ordered = rows[order]
    new = numpy.empty(len(rows), dtype=bool)
    new[0] = True
    numpy.any(ordered[1:] != ordered[:-1], axis=1, out=new[1:])
    inverse = numpy.empty(len(rows), dtype=numpy.int64)
    inverse[order] = numpy.cumsum(new) - 1
    return ordered[new], inverse


def numpy_quadratic(nodes, hexa):
    edges, inverse = unique_rows(hexa[:, HEXA_EDGES].reshape(-1, 2))
    middles = (nodes[edges[:, 0]] + nodes[edges[:, 1]]) / 2
    return numpy.concatenate([nodes, middles]), numpy.hstack([hexa, len(nodes) + inverse.reshape(-1, 12)])


def numpy_subdivide(nodes, hexa):
    n = len(nodes)
    edges, edge_of = unique_rows(hexa[:, HEXA_EDGES].reshape(-1, 2))
    faces, face_of = unique_rows(hexa[:, HEXA_FACES].reshape(-1, 4))
    coords = numpy.concatenate([nodes, nodes[edges].mean(axis=1), nodes[faces].mean(axis=1),
                                nodes[hexa].mean(axis=1)])
    wide = numpy.hstack([hexa, n + edge_of.reshape(-1, 12), n + len(edges) + face_of.reshape(-1, 6),
                         (n + len(edges) + len(faces) + numpy.arange(len(hexa)))[:, None]])
    children = numpy.array([[0, 8, 24, 11, 16, 22, 26, 20], [8, 1, 9, 24, 22, 17, 21, 26],
                            [11, 24, 10, 3, 20, 26, 23, 19], [24, 9, 2, 10, 26, 21, 18, 23],
                            [16, 22, 26, 20, 4, 12, 25, 15], [22, 17, 21, 26, 12, 5, 13, 25],
                            [20, 26, 23, 19, 15, 25, 14, 7], [26, 21, 18, 23, 25, 13, 6, 14]])
    return coords, wide[:, children].reshape(-1, 8)


# ---- the tools ------------------------------------------------------------------------------------

def hexa_mesh(side):
    return CreateCube([side] * 3, [0.0] * 3, [1.0 / (side - 1)] * 3)


TOOLS = {
    # name: (prepare(side) -> argument, tool(argument), numpy peer(side, argument), elements measured)
    "CreateCube hexahedra": (lambda side: None, lambda _, s: CreateCube([s] * 3, [0.0] * 3, [1.0] * 3),
                             lambda s, _: numpy_cube(s), lambda s: (s - 1) ** 3),
    "CreateCube tetrahedra": (lambda side: None, lambda _, s: CreateCube([s] * 3, [0.0] * 3, [1.0] * 3, True),
                              lambda s, _: numpy_cube(s, True), lambda s: 6 * (s - 1) ** 3),
    "MeshToSimplex": (hexa_mesh, lambda mesh, s: MeshToSimplex(mesh.View()),
                      lambda s, mesh: numpy_simplices(mesh.elements[ED.ElementType.Hexahedron_8].connectivity),
                      lambda s: 6 * (s - 1) ** 3),
    "ToQuadraticMesh": (hexa_mesh, lambda mesh, s: ToQuadraticMesh(mesh),
                        lambda s, mesh: numpy_quadratic(mesh.nodes,
                                                        mesh.elements[ED.ElementType.Hexahedron_8].connectivity),
                        lambda s: (s - 1) ** 3),
    "SubDivideMesh": (hexa_mesh, lambda mesh, s: SubDivideMesh(mesh),
                      lambda s, mesh: numpy_subdivide(mesh.nodes,
                                                      mesh.elements[ED.ElementType.Hexahedron_8].connectivity),
                      lambda s: 8 * (s - 1) ** 3),
}


def best(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def output_bytes(mesh):
    total = mesh.nodes.nbytes + mesh.originalIDNodes.nbytes
    for container in mesh.elements.values():
        total += container.connectivity.nbytes + container.originalIds.nbytes
    return total


def peak_memory():
    """This process's peak resident memory in bytes (VmHWM: unlike ru_maxrss it starts afresh at exec,
    so a child does not inherit its parent's peak)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def memory_child(name, side):
    """Runs one tool once in this (fresh) process; prints peak memory added over the output size."""
    prepare, tool, _, _ = TOOLS[name]
    argument = prepare(side)
    before = peak_memory()
    result = tool(argument, side)
    print((peak_memory() - before) / output_bytes(result))


def memory_ratio(name, side):
    run = subprocess.run([sys.executable, __file__, "--memory", name, str(side)], capture_output=True, text=True,
                         check=True)
    return float(run.stdout)


def main():
    parser = argument_parser(__doc__)
    parser.add_argument("--sides", default="22,47,101", help="cube sides, in nodes per axis (last: the big mesh)")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs of each tool and peer (the best is kept)")
    parser.add_argument("--memory", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory:
        memory_child(args.memory[0], int(args.memory[1]))
        return
    sides = [int(s) for s in args.sides.split(",")]
    print(f"{'tool':24} {'ratio to numpy':>15} {'memory/output':>14} {'ns per element':>26} {'max/min':>8} "
          f"{'last/first':>10} {'numpy last/first':>17}")
    for name, (prepare, tool, peer, elements) in TOOLS.items():
        per_element, peer_per_element = [], []
        for side in sides:
            argument = prepare(side)
            seconds = best(lambda: tool(argument, side), args.repeat)
            peer_seconds = best(lambda: peer(side, argument), args.repeat)
            per_element.append(seconds / elements(side) * 1e9)
            peer_per_element.append(peer_seconds / elements(side) * 1e9)
            ratio = seconds / peer_seconds  # the last one: the big mesh
            del argument
        memory = memory_ratio(name, sides[-1])
        costs = "/".join(f"{c:.1f}" for c in per_element)
        print(f"{name:24} {ratio:15.2f} {memory:14.2f} {costs:>26} {max(per_element) / min(per_element):8.2f} "
              f"{per_element[-1] / per_element[0]:10.2f} {peer_per_element[-1] / peer_per_element[0]:17.2f}")
    print(f"(big mesh: {sides[-1]}^3 = {sides[-1] ** 3:,} nodes; ratio < 1 means faster than numpy; costs per "
          f"element over {', '.join(f'{(s - 1) ** 3:,}' for s in sides)} cells: largest over smallest, and the "
          f"biggest mesh's over the smallest's)")


if __name__ == "__main__":
    main()
