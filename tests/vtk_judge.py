"""VTK as the independent judge of the meshes the library makes: a mesh is written by the library's own
writer (`Vespane.IO.UniversalWriter`, `.vtu`), read back by VTK's reader and measured by VTK's filters,
so a wrong node order, a hanging node or a doubled element shows as VTK sees it."""
import collections

import numpy
import vtk
from vtk.util.numpy_support import vtk_to_numpy

from Vespane.IO import UniversalWriter


def read_back(mesh, folder, name="mesh.vtu"):
    """The `vtkUnstructuredGrid` VTK reads from the file the library writes of `mesh`."""
    path = folder / name
    UniversalWriter.WriteMesh(str(path), mesh)
    reader = vtk.vtkXMLUnstructuredGridReader()
    reader.SetFileName(str(path))
    reader.Update()
    return reader.GetOutput()


def _cell_sizes(data):
    sizes = vtk.vtkCellSizeFilter()
    sizes.SetInputData(data)
    sizes.Update()
    out = sizes.GetOutput().GetCellData()
    return {name: vtk_to_numpy(out.GetArray(name)) for name in ("Length", "Area", "Volume")}


def signed_sizes(grid):
    """The measure of each cell of the highest dimension by `vtkCellSizeFilter`: signed volumes of
    solids; areas of a surface mesh signed by the turn of their corners about +z (VTK's polygon
    normal), so a clockwise cell of a flat mesh is negative; lengths of bars. Cells of a lower
    dimension (a solid's skin) are left out: they have no orientation of their own."""
    sizes = _cell_sizes(grid)
    top = _top_dimension(grid)
    out = []
    for i in range(grid.GetNumberOfCells()):
        cell = grid.GetCell(i)  # VTK reuses the object it returns: read it before the next call
        if cell.GetCellDimension() != top:
            continue
        if top == 3:
            out.append(sizes["Volume"][i])
        elif top == 2:
            normal = [0.0, 0.0, 0.0]
            vtk.vtkPolygon.ComputeNormal(cell.GetPoints(), normal)
            out.append(sizes["Area"][i] * (1.0 if normal[2] >= 0 else -1.0))
        else:
            out.append(sizes["Length"][i])
    return numpy.array(out)


def total_size(grid):
    """The summed measure of the cells of the highest dimension (`vtkCellSizeFilter`: volumes,
    areas or lengths): the domain's size when no cell is inverted or doubled."""
    top = _top_dimension(grid)
    name = {1: "Length", 2: "Area", 3: "Volume"}.get(top)
    return float(_cell_sizes(grid)[name].sum()) if name else 0.0


def boundary_size(grid):
    """The size of the domain's boundary as `vtkGeometryFilter` finds it: the area of the faces of
    solids that no other cell shares, or, for a surface mesh, the length of the edges of its
    polygons that no other polygon shares. A hanging node leaves faces unshared inside and makes it
    larger."""
    surface = vtk.vtkGeometryFilter()
    surface.SetInputData(grid)
    surface.Update()
    if _top_dimension(grid) == 3:
        return float(_cell_sizes(surface.GetOutput())["Area"].sum())
    edges = vtk.vtkFeatureEdges()
    edges.SetInputConnection(surface.GetOutputPort())
    edges.BoundaryEdgesOn()
    edges.FeatureEdgesOff()
    edges.ManifoldEdgesOff()
    edges.NonManifoldEdgesOff()
    edges.Update()
    return float(_cell_sizes(edges.GetOutput())["Length"].sum())


def facet_uses(grid):
    """How many cells of the highest dimension hold each facet (faces of solids, edges of surface
    cells), facets keyed by their sorted point ids as VTK's cells give them."""
    top = _top_dimension(grid)
    uses = collections.Counter()
    for i in range(grid.GetNumberOfCells()):
        cell = grid.GetCell(i)  # VTK reuses the object it returns: read it before the next call
        if cell.GetCellDimension() != top:
            continue
        count, facet = (cell.GetNumberOfFaces(), cell.GetFace) if top == 3 else (cell.GetNumberOfEdges(), cell.GetEdge)
        for f in range(count):
            ids = facet(f).GetPointIds()
            uses[tuple(sorted(ids.GetId(k) for k in range(ids.GetNumberOfIds())))] += 1
    return uses


def _top_dimension(grid):
    return max((vtk.vtkCellTypeUtilities.GetDimension(grid.GetCellType(i)) for i in range(grid.GetNumberOfCells())),
               default=0)
