"""Timing and mesh building shared by the benchmark scripts (and by the script writing the packaged
mesh test data)."""
import argparse
import gc
import time

import numpy as np


class HelpFormatter(argparse.ArgumentDefaultsHelpFormatter, argparse.RawDescriptionHelpFormatter):
    """--help of a benchmark: its docstring as written, then every option with its default."""


def argument_parser(description):
    """The command-line parser of a benchmark script described by `description` (its docstring)."""
    return argparse.ArgumentParser(description=description, formatter_class=HelpFormatter)


def timed(call):
    """Seconds one call of `call` takes."""
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def best_of(call, repeat, prepare=lambda: None):
    """The shortest of `repeat` timed calls of `call`; `prepare()` runs, untimed, before each."""
    times = []
    for _ in range(repeat):
        prepare()
        times.append(timed(call))
    return min(times)


def best_collected(call, repeat):
    """`best_of` with the garbage of earlier runs collected before each timed call."""
    return best_of(call, repeat, gc.collect)


def cube_side(nodes):
    """Nodes along one edge of a cube grid of about `nodes` nodes (two at least)."""
    return max(2, round(nodes ** (1.0 / 3.0)))


def hex_grid(side):
    """The unit cube as side x side x side nodes (x-major numbering, original ids generated) and its
    (side-1)^3 hexahedra, ordered with the z cell index running fastest. No fields, no tags."""
    from Vespane.MeshContainers import ElementsDescription as ED
    from Vespane.MeshContainers.Mesh import Mesh

    axis = np.linspace(0.0, 1.0, side)
    x, y, z = np.meshgrid(axis, axis, axis, indexing="ij")
    mesh = Mesh()
    mesh.SetNodes(np.column_stack((x.ravel(), y.ravel(), z.ravel())), generateOriginalIDs=True)
    i, j, k = (a.ravel() for a in np.meshgrid(*(np.arange(side - 1),) * 3, indexing="ij"))
    base = (i * side + j) * side + k
    n = side
    corners = [0, n * n, n * n + n, n, 1, n * n + 1, n * n + n + 1, n + 1]
    mesh.elements.GetElementsOfType(ED.ElementType.Hexahedron_8).AddNewElements(
        np.stack([base + c for c in corners], axis=1))
    return mesh
