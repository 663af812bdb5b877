"""VTK itself as the judge of the mesh tests: what its readers read from a file and what its filters
compute, never the library's own kernels; and the small wedge mesh the wedge tests judge with it."""
import numpy as np
from vtkmodules.util.numpy_support import vtk_to_numpy
from vtkmodules.vtkFiltersVerdict import vtkCellSizeFilter
from vtkmodules.vtkIOLegacy import vtkUnstructuredGridReader
from vtkmodules.vtkIOXML import vtkXMLUnstructuredGridReader

from mesh_builders import ET, mesh_of


def read_with_vtk(path):
    """The unstructured grid VTK's own reader reads from a .vtu or legacy .vtk file."""
    reader = vtkXMLUnstructuredGridReader() if path.suffix == ".vtu" else vtkUnstructuredGridReader()
    reader.SetFileName(str(path))
    reader.Update()
    return reader.GetOutput()


def vtk_volumes(grid):
    """(VTK cell type, signed volume) of every cell, as VTK's vtkCellSizeFilter computes them."""
    sizes = vtkCellSizeFilter()
    sizes.SetInputData(grid)
    sizes.Update()
    volumes = vtk_to_numpy(sizes.GetOutput().GetCellData().GetArray("Volume"))
    return [(grid.GetCellType(i), float(v)) for i, v in enumerate(volumes)]


def sheared_wedges():
    """Two positive wedges (0.6 each) of a sheared box, none of their faces on an axis plane."""
    nodes = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1.2], [1, 0, 1.2], [1, 1, 1.2], [0, 1, 1.2]])
    nodes[4:] += [0.25, 0.125, 0.0]
    return mesh_of(nodes, {ET.Wedge_6: [[0, 1, 2, 4, 5, 6], [0, 2, 3, 4, 6, 7]]})
