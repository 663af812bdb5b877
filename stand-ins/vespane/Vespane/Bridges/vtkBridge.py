"""Conversion of a Vespane mesh to a VTK unstructured grid."""
import numpy
from vtkmodules.util import numpy_support
from vtkmodules.util.vtkConstants import VTK_ID_TYPE
from vtkmodules.vtkCommonCore import vtkPoints
from vtkmodules.vtkCommonDataModel import vtkCellArray, vtkUnstructuredGrid

from .. import _kernels
from .._arrays import in_machine_order
from ..MeshContainers import ElementsDescription as ED


def _vtk_array(name, values, rows, where):
    """A deep-copied VTK array of a numeric field (its values in the machine's byte order), or None for
    text and object fields."""
    array = numpy.asarray(values)
    if array.dtype.kind not in "biufc":
        return None
    if array.ndim == 0 or array.shape[0] != rows:
        raise ValueError(f"{where} field {name!r} has {array.shape[0] if array.ndim else 0} rows, "
                         f"the mesh has {rows} {where}s")
    if array.dtype.kind == "b":
        array = array.astype(numpy.int8)
    elif array.dtype.kind == "c":
        return None
    elif array.dtype == numpy.float16:
        array = array.astype(numpy.float32)  # VTK has no half-precision arrays
    elif array.dtype.kind == "f" and array.dtype.itemsize > 8:
        array = array.astype(numpy.float64)  # nor extended-precision ones
    if array.ndim > 2:
        array = array.reshape(rows, -1)
    if array.ndim == 2 and array.shape[1] == 0:
        return None  # no value per row: VTK would get an array with no tuples beside its points
    # VTK reads the bytes as the machine's: values of the other byte order would become other numbers.
    vtk_array = numpy_support.numpy_to_vtk(numpy.ascontiguousarray(in_machine_order(array)), deep=True)
    vtk_array.SetName(str(name))
    return vtk_array


def MeshToVtk(mesh):
    """A vtkUnstructuredGrid of the mesh: points padded to three coordinates, one cell per element
    in global element order, every numeric node field as point data and every numeric element field
    as cell data (names kept; text and object fields are left out)."""
    nodes = numpy.asarray(mesh.nodes, dtype=numpy.float64)
    if nodes.ndim != 2:
        nodes = nodes.reshape(nodes.shape[0], -1)
    n = nodes.shape[0]
    if nodes.shape[1] != 3:
        padded = numpy.zeros((n, 3))
        width = min(3, nodes.shape[1])
        padded[:, :width] = nodes[:, :width]
        nodes = padded
    points = vtkPoints()
    points.SetData(numpy_support.numpy_to_vtk(numpy.ascontiguousarray(nodes), deep=True))

    blocks = [(container.connectivity, ED.vtkNumber[et]) for et, container in mesh.elements.items()]
    # The cell arrays are fresh buffers of the kernel, owned by nobody else: VTK may keep them
    # without a copy (the VTK arrays hold a reference to them).
    offsets, connectivity, types = _kernels.vtk_cells(blocks, n)
    cells = vtkCellArray()
    cells.SetData(numpy_support.numpy_to_vtk(offsets, deep=False, array_type=VTK_ID_TYPE),
                  numpy_support.numpy_to_vtk(connectivity, deep=False, array_type=VTK_ID_TYPE))

    grid = vtkUnstructuredGrid()
    grid.SetPoints(points)
    grid.SetCells(numpy_support.numpy_to_vtk(types, deep=False), cells)

    for name, values in mesh.nodeFields.items():
        array = _vtk_array(name, values, n, "node")
        if array is not None:
            grid.GetPointData().AddArray(array)
    elements = types.shape[0]
    for name, values in mesh.elemFields.items():
        array = _vtk_array(name, values, elements, "element")
        if array is not None:
            grid.GetCellData().AddArray(array)
    return grid
