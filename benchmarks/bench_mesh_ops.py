"""Mesh operation benchmark: the transform, Delaunay, extraction and field transfer nodes against their peers.

Measured in one run, best of several repetitions each, and printed as ratios (node time / peer time):
- "apply-transform" on 1,000,000 nodes with two vector node fields, against the same `@` products in numpy
  (target: at most 2);
- "delaunay-3d" on 200,000 random points, against `scipy.spatial.Delaunay` alone (target: at most 1.2);
- "filter-mesh-vespane" by an element tag on 1,000,000 hexahedra with two element fields, against numpy
  boolean-mask slicing of the same arrays (target: at most 2);
- P1 and P0 field transfer from a tetrahedral mesh of 100,000 nodes onto a hexahedral grid of about
  100,000 nodes (operator built and applied), against `scipy.interpolate.LinearNDInterpolator` built and
  evaluated on the same source points and values (target: the transfer at least 3 times faster);
- the cost per element of extraction and of P1 transfer (onto another mesh's nodes, and onto random
  points) at 10,000, 100,000 and 1,000,000 elements (target: within 1.5 times from the smallest to the
  largest);
- P1 transfer from a Tetrahedron_10 mesh of about 100,000 nodes onto a hexahedral grid, with its own
  quadratic shape functions, against the same transfer from its corners as a Tetrahedron_4 mesh (target:
  at most 3); for information, the same with the mesh smoothly deformed (every element curved, its
  quadratic map inverted by Newton's method);
- P1 and P0 transfer onto points 1e3, 1e12 and 1e200 away from a mesh of 1,000,000 hexahedra (every
  point takes the nearest node or element centre): the cost per point, from 1,000,000 points less
  100,000 (target: within 2 times from the cheapest distance to the dearest).

Run `python3 benchmarks/bench_mesh_ops.py` against the installed package; `--quick` uses a tenth of the sizes.
"""

import numpy as np
from scipy.interpolate import LinearNDInterpolator
from scipy.spatial import Delaunay

from _common import argument_parser, best_collected, cube_side, hex_grid
from corvane.adapters import delvora, filters, jorvane
from corvane.domain.lomberd import MeshDocument
from Vespane.FE.DofNumbering import ComputeDofNumbering
from Vespane.FE.Fields.FEField import FEField
from Vespane.FE.Spaces.FESpaces import LagrangeSpaceP0
from Vespane.LinAlg.Transform import Transform
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Filters.FilterObjects import ElementFilter
from Vespane.MeshContainers.Mesh import Mesh
from Vespane.MeshTools.MeshFieldOperations import GetFieldTransferOp
from Vespane.MeshTools.MeshTools import GetElementsCenters

_OPTIONS = argument_parser(__doc__)
_OPTIONS.add_argument("--quick", action="store_true", help="a tenth of every size")
SCALE = 10 if _OPTIONS.parse_args().quick else 1
REPEATS = 5
RNG = np.random.default_rng(7)


def best(call):
    return best_collected(call, REPEATS)


def report(name, node, peer, target):
    print(f"{name:<52} node {node * 1e3:9.1f} ms   peer {peer * 1e3:9.1f} ms   ratio {node / peer:5.2f}   ({target})")


def bench_transform():
    count = 1_000_000 // SCALE
    mesh = Mesh()
    mesh.SetNodes(RNG.random((count, 3)), generateOriginalIDs=True)
    mesh.nodeFields["velocity"] = RNG.random((count, 3))
    mesh.nodeFields["force"] = RNG.random((count, 3))
    document = MeshDocument(mesh)
    transform = Transform()
    transform.SetOffset([1.0, 2.0, 3.0])
    transform.SetFirst([1.0, 1.0, 0.0])
    transform.SetSecond([0.0, 1.0, 1.0])
    matrix, offset = transform.GetOrthoNormalBase(), np.array([1.0, 2.0, 3.0])
    velocity, force = mesh.nodeFields["velocity"], mesh.nodeFields["force"]

    def peer():
        return mesh.nodes @ matrix + offset, velocity @ matrix, force @ matrix

    node = best(lambda: delvora._apply_transform({"mesh": document, "Transform": transform}, {}))
    report(f"apply-transform, {count:,} nodes, 2 vector fields", node, best(peer), "target <= 2")


def bench_delaunay():
    count = 200_000 // SCALE
    points = RNG.random((count, 3))
    mesh = Mesh()
    mesh.SetNodes(points, generateOriginalIDs=True)
    document = MeshDocument(mesh)
    node = best_collected(lambda: delvora._delaunay_3d({"meshDocument": document}, {}), 3)
    peer = best_collected(lambda: Delaunay(points), 3)
    report(f"delaunay-3d, {count:,} points", node, peer, "target <= 1.2")


def tagged_hexahedra(count):
    """A hexahedral grid of about `count` elements, every second element tagged, with two element fields."""
    mesh = hex_grid(cube_side(count) + 1)
    container = mesh.elements[ED.ElementType.Hexahedron_8]
    total = container.GetNumberOfElements()
    container.tags.CreateTag("half").SetIds(np.arange(0, total, 2))
    mesh.elemFields["pressure"] = RNG.random(total)
    mesh.elemFields["velocity"] = RNG.random((total, 3))
    return MeshDocument(mesh)


def extraction_times(count):
    document = tagged_hexahedra(count)
    mesh = document.mesh
    container = mesh.elements[ED.ElementType.Hexahedron_8]
    selector = ElementFilter(eTag=["half"])
    conn, fields = container.connectivity, list(mesh.elemFields.values())
    tag_ids = container.tags["half"].GetIds()

    def peer():
        mask = np.zeros(conn.shape[0], dtype=bool)
        mask[tag_ids] = True
        return conn[mask], [field[mask] for field in fields]

    node = best(lambda: filters._filter_mesh({"mesh": document, "filter": selector}, {}))
    return conn.shape[0], node, best(peer)


def bench_extraction():
    total, node, peer = extraction_times(1_000_000 // SCALE)
    report(f"filter-mesh-vespane, {total:,} hexahedra", node, peer, "target <= 2")


def tetrahedra_of_random_points(count):
    points = RNG.random((count, 3))
    mesh = Mesh()
    mesh.SetNodes(points, generateOriginalIDs=True)
    mesh.elements.GetElementsOfType(ED.ElementType.Tetrahedron_4).AddNewElements(Delaunay(points).simplices)
    return mesh


def bench_transfer():
    source = tetrahedra_of_random_points(100_000 // SCALE)
    target = hex_grid(cube_side(100_000 // SCALE))
    values = np.sin(source.nodes @ [1.0, 2.0, 3.0])
    element_values = RNG.random(source.GetNumberOfElements())
    p0 = FEField(name="source", mesh=source, space=LagrangeSpaceP0,
                 numbering=ComputeDofNumbering(source, LagrangeSpaceP0))

    def p1_transfer():
        return GetFieldTransferOp(FEField(name="source", mesh=source), target.nodes)[0] @ values

    def p0_transfer():
        return GetFieldTransferOp(p0, GetElementsCenters(target), elementFilter=ElementFilter())[0] @ element_values

    peer = best_collected(lambda: LinearNDInterpolator(source.nodes, values)(target.nodes), 3)
    label = f"{source.GetNumberOfNodes():,} -> {target.GetNumberOfNodes():,} nodes"
    report(f"P1 transfer, {label}", best(p1_transfer), peer, "target <= 0.33")
    report(f"P0 transfer, {label}", best(p0_transfer), peer, "target <= 0.33")
    source.nodeFields["f"] = values
    source.elemFields["g"] = element_values
    node = best(lambda: jorvane._transfer_fields(
        {"source_data": MeshDocument(source), "target": MeshDocument(target)},
        {"transferNodeTags": False, "transferElementTags": False}))
    report(f"transfer-fields node (P1 + P0), {label}", node, peer, "target <= 0.33")


def bench_outside():
    """Points outside the source take the nearest node: the fallback beside a k-d tree built and queried."""
    from scipy.spatial import cKDTree

    source = hex_grid(cube_side(100_000 // SCALE))
    directions = RNG.normal(size=(20_000 // SCALE, 3))
    points = directions / np.linalg.norm(directions, axis=1)[:, None] * RNG.uniform(2, 50, (directions.shape[0], 1))
    points += source.nodes.mean(axis=0)
    node = best(lambda: GetFieldTransferOp(FEField(name="source", mesh=source), points))
    peer = best(lambda: cKDTree(source.nodes).query(points))
    report(f"P1 transfer of {points.shape[0]:,} points outside {source.GetNumberOfNodes():,} nodes", node, peer,
           "target <= 3")


def quadratic_tetrahedra(points):
    """The Delaunay tetrahedra of `points` as a Tetrahedron_10 mesh (a middle node on every edge, shared,
    VTK's order 01, 12, 20, 03, 13, 23) and its corners as a Tetrahedron_4 mesh."""
    tetrahedra = Delaunay(points).simplices
    pairs = [(0, 1), (1, 2), (2, 0), (0, 3), (1, 3), (2, 3)]
    edges = np.sort(np.stack([tetrahedra[:, list(p)] for p in pairs], axis=1).reshape(-1, 2), axis=1)
    unique, middle = np.unique(edges, axis=0, return_inverse=True)
    nodes = np.vstack([points, points[unique].mean(axis=1)])
    quadratic, linear = Mesh(), Mesh()
    quadratic.SetNodes(nodes, generateOriginalIDs=True)
    quadratic.elements.GetElementsOfType(ED.ElementType.Tetrahedron_10).AddNewElements(
        np.hstack([tetrahedra, len(points) + middle.reshape(-1, 6)]))
    linear.SetNodes(points, generateOriginalIDs=True)
    linear.elements.GetElementsOfType(ED.ElementType.Tetrahedron_4).AddNewElements(tetrahedra)
    return quadratic, linear


def bench_quadratic_transfer():
    quadratic, linear = quadratic_tetrahedra(RNG.random((12_500 // SCALE, 3)))
    target = hex_grid(cube_side(100_000 // SCALE))

    def transfer(mesh):
        values = np.sin(mesh.nodes @ [1.0, 2.0, 3.0])
        return best(lambda: GetFieldTransferOp(FEField(name="source", mesh=mesh), target.nodes)[0] @ values)

    corners = transfer(linear)
    label = f"{quadratic.GetNumberOfNodes():,} nodes ({linear.GetNumberOfNodes():,} corners) -> {target.GetNumberOfNodes():,}"
    report(f"Tetrahedron_10 P1 transfer, {label}", transfer(quadratic), corners, "target <= 3")
    # A smooth deformation of space: every element curved, as in a mesh of a curved domain.
    x, y, z = quadratic.nodes.T
    quadratic.nodes = np.column_stack([x + 0.05 * np.sin(3 * y), y + 0.05 * np.sin(3 * z), z + 0.05 * np.sin(3 * x)])
    report("  the same with every element curved", transfer(quadratic), corners, "for information")


def bench_far_targets():
    """Points far outside take the nearest node (P1) or element centre (P0): the cost per point at
    three distances, as the difference between 1,000,000 and 100,000 such points over the 900,000 more
    (what every transfer from the mesh costs, its location grid and nearest search built, cancels)."""
    source = hex_grid(cube_side(1_000_000 // SCALE) + 1)
    p0 = FEField(name="source", mesh=source, space=LagrangeSpaceP0,
                 numbering=ComputeDofNumbering(source, LagrangeSpaceP0))
    directions = RNG.normal(size=(1_000_000 // SCALE, 3))
    directions /= np.linalg.norm(directions, axis=1)[:, None]
    few = directions.shape[0] // 10
    for name, field in (("P1", FEField(name="source", mesh=source)), ("P0", p0)):
        costs = []
        for distance in (1e3, 1e12, 1e200):
            points = directions * distance + 0.5
            # Taken in turns, so that a change in the machine's load between them does not pass for
            # a difference of cost.
            many_time = few_time = float("inf")
            for _ in range(REPEATS):
                many_time = min(many_time, best_collected(lambda: GetFieldTransferOp(field, points), 1))
                few_time = min(few_time, best_collected(lambda: GetFieldTransferOp(field, points[:few]), 1))
            costs.append((many_time - few_time) / (points.shape[0] - few))
        figures = "  ".join(f"{d:g}: {c * 1e9:6.0f} ns" for d, c in zip((1e3, 1e12, 1e200), costs))
        print(f"{name + ' far targets per point, ' + f'{source.GetNumberOfElements():,} hexahedra':<52} {figures}   "
              f"dearest / cheapest {max(costs) / min(costs):4.2f} (target <= 2)")


def transfer_time(count, random_points=False):
    """Seconds per target point of a P1 transfer from a hexahedral grid of about `count` elements onto
    the nodes of another grid of as many nodes (shifted and shrunk, so no node meets a source node), or
    onto as many random points (no locality at all)."""
    source = hex_grid(cube_side(count) + 1)
    if random_points:
        points = RNG.random((source.GetNumberOfElements(), 3))
    else:
        points = hex_grid(cube_side(count)).nodes * 0.93 + 0.031
    values = source.nodes[:, 0]
    return best(lambda: GetFieldTransferOp(FEField(name="source", mesh=source), points)[0] @ values) / points.shape[0]


def bench_scaling():
    sizes = [10_000, 100_000, 1_000_000] if SCALE == 1 else [1_000, 10_000, 100_000]
    extraction = [extraction_times(n) for n in sizes]
    per_element = [node / total for total, node, _ in extraction]
    transfer = [transfer_time(n) for n in sizes]
    scattered = [transfer_time(n, random_points=True) for n in sizes]
    for name, costs in (("extraction", per_element), ("P1 transfer onto a mesh", transfer),
                        ("P1 transfer onto random points", scattered)):
        figures = "  ".join(f"{n:>9,}: {c * 1e9:7.1f} ns" for n, c in zip(sizes, costs))
        print(f"{name + ' per element':<52} {figures}   largest / smallest {costs[-1] / costs[0]:4.2f} (target <= 1.5)")


if __name__ == "__main__":
    bench_transform()
    bench_delaunay()
    bench_extraction()
    bench_transfer()
    bench_outside()
    bench_scaling()
    bench_quadratic_transfer()
    bench_far_targets()
