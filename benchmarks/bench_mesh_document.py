"""Mesh document benchmark: numbering ids and converting to VTK against the raw calls they stand on.

Builds a mesh of COUNT nodes and COUNT triangles (the one argument, default 1,000,000) and times, best
of several runs:
- setting it on a MeshDocument (both id fields created) against creating the two id arrays with numpy;
- MeshToVtk against building the same VTK unstructured grid directly from the arrays.
Prints each ratio (target: at most 1.5).

    python3 benchmarks/bench_mesh_document.py [COUNT]
"""
import numpy as np
from vtkmodules.util import numpy_support
from vtkmodules.util.vtkConstants import VTK_ID_TYPE, VTK_TRIANGLE
from vtkmodules.vtkCommonCore import vtkPoints
from vtkmodules.vtkCommonDataModel import vtkCellArray, vtkUnstructuredGrid

from corvane.domain.lomberd import MeshDocument
from Vespane.Bridges.vtkBridge import MeshToVtk
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Mesh import Mesh

from _common import argument_parser, best_of
from Vespane.Types import VespaneIndex

REPEATS = 7


def best(function, prepare=lambda: None):
    return best_of(function, REPEATS, prepare)


def build_mesh(rng, count):
    mesh = Mesh()
    mesh.SetNodes(rng.random((count, 3)), generateOriginalIDs=True)
    mesh.elements.GetElementsOfType(ED.ElementType.Triangle_3).AddNewElements(
        rng.integers(0, count, size=(count, 3), dtype=VespaneIndex))
    return mesh


def raw_ids(mesh):
    # Both arrays stay alive together, as they do in the document's mesh.
    node_ids = np.arange(mesh.GetNumberOfNodes(), dtype=VespaneIndex)
    element_ids = np.arange(mesh.GetNumberOfElements(), dtype=VespaneIndex)
    return node_ids, element_ids


def raw_grid(points, triangles, node_ids, element_ids):
    vtk_points = vtkPoints()
    vtk_points.SetData(numpy_support.numpy_to_vtk(points, deep=True))
    offsets = np.arange(0, 3 * triangles.shape[0] + 1, 3, dtype=np.int64)
    cells = vtkCellArray()
    cells.SetData(numpy_support.numpy_to_vtk(offsets, deep=True, array_type=VTK_ID_TYPE),
                  numpy_support.numpy_to_vtk(triangles.ravel(), deep=True, array_type=VTK_ID_TYPE))
    grid = vtkUnstructuredGrid()
    grid.SetPoints(vtk_points)
    types = np.full(triangles.shape[0], VTK_TRIANGLE, dtype=np.uint8)
    grid.SetCells(numpy_support.numpy_to_vtk(types, deep=True), cells)
    for data, name, values in ((grid.GetPointData(), "corvane_node_id", node_ids),
                               (grid.GetCellData(), "corvane_element_id", element_ids)):
        array = numpy_support.numpy_to_vtk(values, deep=True)
        array.SetName(name)
        data.AddArray(array)
    return grid


def main():
    parser = argument_parser(__doc__)
    parser.add_argument("count", nargs="?", type=int, default=1_000_000, metavar="COUNT",
                        help="nodes and triangles of the mesh")
    count = parser.parse_args().count
    mesh = build_mesh(np.random.default_rng(0), count)

    def clear_ids():
        mesh.nodeFields.pop("corvane_node_id", None)
        mesh.elemFields.pop("corvane_element_id", None)

    document_time = best(lambda: MeshDocument(mesh), clear_ids)
    ids_time = best(lambda: raw_ids(mesh))

    MeshDocument(mesh)
    points = mesh.nodes
    triangles = mesh.elements[ED.ElementType.Triangle_3].connectivity
    node_ids, element_ids = mesh.nodeFields["corvane_node_id"], mesh.elemFields["corvane_element_id"]
    bridge_time = best(lambda: MeshToVtk(mesh))
    grid_time = best(lambda: raw_grid(points, triangles, node_ids, element_ids))

    print(f"mesh of {count:,} nodes and {count:,} triangles, best of {REPEATS}")
    print(f"set on a document  {document_time * 1e3:8.2f} ms   numpy id arrays {ids_time * 1e3:8.2f} ms"
          f"   ratio {document_time / ids_time:5.2f}")
    print(f"MeshToVtk          {bridge_time * 1e3:8.2f} ms   raw VTK grid    {grid_time * 1e3:8.2f} ms"
          f"   ratio {bridge_time / grid_time:5.2f}")


if __name__ == "__main__":
    main()
