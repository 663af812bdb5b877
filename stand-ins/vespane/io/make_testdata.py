"""Writes the packaged mesh test data (python/corvane/testdata/cube.*) with the real writers.

Run from the repository root after installing: python stand-ins/vespane/io/make_testdata.py
"""
import pathlib
import sys

import meshio
import numpy

import dravix
from Vespane.Bridges.DravixBridge import MeshToDravix
from Vespane.Bridges.MeshIOBridge import MeshToMeshIO
from Vespane.IO.UniversalWriter import WriteMesh
from Vespane.MeshContainers import ElementsDescription as ED

ROOT = pathlib.Path(__file__).resolve().parents[3]
TESTDATA = ROOT / "python" / "corvane" / "testdata"

sys.path.insert(0, str(ROOT / "benchmarks"))
from _common import hex_grid  # noqa: E402  (the benchmarks' cube grid, shared)


def cube(n=3):
    """The unit cube as n x n x n nodes (x-major numbering) and (n-1)^3 hexahedra."""
    mesh = hex_grid(n)
    k = numpy.arange((n - 1) ** 3) % (n - 1)  # the z cell index of each hexahedron
    nodes = mesh.nodes
    mesh.nodeFields["temperature"] = nodes[:, 0] + 2.0 * nodes[:, 1] + 3.0 * nodes[:, 2]
    mesh.elemFields["material"] = numpy.where(k == 0, 1, 2).astype(numpy.int32)
    mesh.nodesTags.CreateTag("bottom").SetIds(numpy.flatnonzero(nodes[:, 2] == 0.0))
    mesh.nodesTags.CreateTag("top").SetIds(numpy.flatnonzero(nodes[:, 2] == 1.0))
    mesh.AddElementsToTag(numpy.flatnonzero(k == 0), "lower")
    return mesh


def main():
    mesh = cube()
    WriteMesh(TESTDATA / "cube.vtu", mesh)
    plain = cube()
    for tag in list(plain.nodesTags.keys()):
        plain.nodesTags.DeleteTags(tag)
    plain.elements[ED.ElementType.Hexahedron_8].tags.DeleteTags("lower")
    meshio.write(TESTDATA / "cube.vtk", MeshToMeshIO(plain), binary=False)
    dravix.write(TESTDATA / "cube.dvx", MeshToDravix(mesh))


if __name__ == "__main__":
    main()
