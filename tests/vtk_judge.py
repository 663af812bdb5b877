"""VTK as the independent judge of the meshes the library makes and reads: a mesh is written by the
library's own writer (`Vespane.IO.UniversalWriter`, `.vtu`) or read from a file by VTK's own readers, and
measured by VTK's filters, never by the library's own kernels, so a wrong node order, a hanging node or a
doubled element shows as VTK sees it. Also the small wedge mesh the wedge tests judge with it, and the .vtu
files VTK's own writer makes of a few cells or of grids given piece by piece and its legacy files, for
readers to read as VTK does (VTK reading them in a child process)."""
import collections
import os
import pickle
import subprocess
import sys

import numpy
import vtk
from vtk.util.numpy_support import numpy_to_vtk, vtk_to_numpy
from vtkmodules.util.vtkAlgorithm import VTKPythonAlgorithmBase

from Vespane.IO import UniversalWriter

from mesh_builders import ET, mesh_of


def read_back(mesh, folder, name="mesh.vtu"):
    """The `vtkUnstructuredGrid` VTK reads from the file the library writes of `mesh`."""
    path = folder / name
    UniversalWriter.WriteMesh(str(path), mesh)
    return read_with_vtk(path)


# VTK's own reader of each file extension it reads mesh files of.
VTK_READERS = {
    ".vtu": vtk.vtkXMLUnstructuredGridReader, ".vtk": vtk.vtkUnstructuredGridReader,
    **dict.fromkeys((".xdmf", ".xmf"), vtk.vtkXdmfReader), **dict.fromkeys((".e", ".exo", ".ex2"), vtk.vtkExodusIIReader),
    ".stl": vtk.vtkSTLReader, ".obj": vtk.vtkOBJReader, ".off": vtk.vtkOFFReader, ".ply": vtk.vtkPLYReader,
    ".avs": vtk.vtkAVSucdReader, ".cgns": vtk.vtkCGNSReader, **dict.fromkeys((".tec", ".dat"), vtk.vtkTecplotReader),
}


def read_with_vtk(path):
    """The data set VTK's own reader of the file's extension (`VTK_READERS`) reads from it; the blocks of a
    file read as several (Exodus's element blocks) appended into one unstructured grid, in their order."""
    reader = VTK_READERS[path.suffix]()
    reader.SetFileName(str(path))
    if isinstance(reader, vtk.vtkExodusIIReader):
        reader.UpdateInformation()
        reader.SetAllArrayStatus(vtk.vtkExodusIIReader.ELEM_BLOCK, 1)
    reader.Update()
    data = reader.GetOutputDataObject(0)
    if not data.IsA("vtkCompositeDataSet"):
        return data
    append = vtk.vtkAppendFilter()
    blocks = data.NewIterator()
    blocks.InitTraversal()
    while not blocks.IsDoneWithTraversal():
        append.AddInputData(blocks.GetCurrentDataObject())
        blocks.GoToNextItem()
    append.Update()
    return append.GetOutput()


def vtk_refuses(path):
    """Whether VTK's own reader of the file's extension (`VTK_READERS`) reports an error reading it, or fails
    without one (its pipeline reports the failure: an element VTK's XML readers do not know in point data)."""
    errors = []
    reader = VTK_READERS[path.suffix]()
    reader.AddObserver("ErrorEvent", lambda _reader, event: errors.append(event))
    reader.SetFileName(str(path))
    succeeded = reader.Update()
    return bool(errors) or not succeeded


def vtk_grid(cells, points):
    """VTK's grid of `points` points (their coordinates 0, 1, 2, ... in turn) and `cells` (as `grid_of`
    takes them), with an element field "e" (0.5, 1.5, ...)."""
    return grid_of(numpy.arange(3.0 * points).reshape(points, 3), cells, {}, {"e": numpy.arange(len(cells)) + 0.5})


def vtk_written_vtu(path, cells, points, form, header=None):
    """A .vtu file VTK writes of `vtk_grid(cells, points)` in `form`: "ascii", or a data mode and a
    compressor ("binary-zlib", "appended-lz4", "raw-lzma", "raw": appended data not encoded), its sizes of
    the type `header` ("UInt32", "UInt64"; VTK's default where None)."""
    writer = _vtu_writer(path, form, header)
    writer.SetInputData(vtk_grid(cells, points))
    writer.Write()


def vtk_written_pieces(path, grids, form, header=None, byte_order=None):
    """A .vtu file VTK writes of the unstructured `grids`, each a piece, in `form` and with sizes of the type
    `header` (as `vtk_written_vtu`), its binary data in `byte_order` ("BigEndian", "LittleEndian"; the
    machine's where None)."""
    writer = _vtu_writer(path, form, header)
    if byte_order is not None:
        getattr(writer, f"SetByteOrderTo{byte_order}")()
    source = _Pieces(grids)  # held while the writer runs: VTK's pipeline does not keep the Python object
    writer.SetInputConnection(source.GetOutputPort())
    writer.SetNumberOfPieces(len(grids))
    assert writer.Write() == 1


def _vtu_writer(path, form, header):
    """VTK's writer of .vtu files, writing `path` in `form` with sizes of the type `header` (`vtk_written_vtu`)."""
    writer = vtk.vtkXMLUnstructuredGridWriter()
    mode, _, compressor = form.partition("-")
    {"ascii": writer.SetDataModeToAscii, "binary": writer.SetDataModeToBinary,
     "appended": writer.SetDataModeToAppended, "raw": writer.SetDataModeToAppended}[mode]()
    writer.SetEncodeAppendedData(mode != "raw")
    {"zlib": writer.SetCompressorTypeToZLib, "lz4": writer.SetCompressorTypeToLZ4,
     "lzma": writer.SetCompressorTypeToLZMA, "": writer.SetCompressorTypeToNone}[compressor]()
    if header is not None:
        getattr(writer, f"SetHeaderTypeTo{header}")()
    writer.SetFileName(str(path))
    return writer


def vtk_written_legacy(path, grid, version, binary=True):
    """The legacy file VTK's writer makes of `grid` in `version` (42, 51), binary (its values big-endian, as
    every binary legacy file holds them) or ASCII."""
    writer = vtk.vtkUnstructuredGridWriter()
    writer.SetInputData(grid)
    writer.SetFileName(str(path))
    writer.SetFileVersion(version)
    (writer.SetFileTypeToBinary if binary else writer.SetFileTypeToASCII)()
    assert writer.Write() == 1


class _Pieces(VTKPythonAlgorithmBase):
    """A source of the unstructured `grids`, one for each piece a writer asks for."""

    def __init__(self, grids):
        super().__init__(nInputPorts=0, nOutputPorts=1, outputType="vtkUnstructuredGrid")
        self.grids = grids

    def RequestInformation(self, request, inInfo, outInfo):
        outInfo.GetInformationObject(0).Set(vtk.vtkAlgorithm.CAN_HANDLE_PIECE_REQUEST(), 1)
        return 1

    def RequestData(self, request, inInfo, outInfo):
        piece = outInfo.GetInformationObject(0).Get(vtk.vtkStreamingDemandDrivenPipeline.UPDATE_PIECE_NUMBER())
        vtk.vtkUnstructuredGrid.GetData(outInfo).ShallowCopy(self.grids[piece])
        return 1


def grid_of(points, cells, point_data, cell_data):
    """VTK's unstructured grid of the coordinates `points`, the `cells` ((VTK type, point ids[, the faces of a
    polyhedron])) and the arrays of `point_data` and `cell_data` (by name)."""
    grid = vtk.vtkUnstructuredGrid()
    coordinates = vtk.vtkPoints()
    coordinates.SetData(numpy_to_vtk(points, deep=True))
    grid.SetPoints(coordinates)
    for vtk_type, ids, *faces in cells:
        if faces:
            face_array = vtk.vtkCellArray()
            for face in faces[0]:
                face_array.InsertNextCell(len(face), face)
            grid.InsertNextCell(vtk_type, len(ids), ids, face_array)
        else:
            grid.InsertNextCell(vtk_type, len(ids), ids)
    for data, arrays in ((grid.GetPointData(), point_data), (grid.GetCellData(), cell_data)):
        for name, values in arrays.items():
            array = numpy_to_vtk(values, deep=True)
            array.SetName(name)
            data.AddArray(array)
    return grid


def as_vtk_reads_it(grid):
    """The unstructured `grid` as plain values: "points", "cells" (each (VTK type, point ids)), "point data"
    and "cell data" (arrays by name)."""
    points = grid.GetPoints()
    ids, cells = vtk.vtkIdList(), []
    for i in range(grid.GetNumberOfCells()):
        grid.GetCellPoints(i, ids)
        cells.append((grid.GetCellType(i), [ids.GetId(j) for j in range(ids.GetNumberOfIds())]))
    arrays = {kind: {data.GetArrayName(k): vtk_to_numpy(data.GetArray(k)).copy()
                     for k in range(data.GetNumberOfArrays())}
              for kind, data in (("point data", grid.GetPointData()), ("cell data", grid.GetCellData()))}
    return {"points": vtk_to_numpy(points.GetData()).copy() if points else numpy.zeros((0, 3)), "cells": cells,
            **arrays}


# Reads the .vtu and legacy .vtk files named after the output file with VTK's own reader, in a child process
# (VTK aborts on some damaged files), pickling for each what `as_vtk_reads_it` gives, or None where VTK reports
# an error (every array of a legacy file, not its first scalars, vectors and tensors only). VTK's reader
# reports one for the norms its writer notes of an array whose values' norm is infinite, and reads the array
# all the same: such errors are not counted.
_READ_IN_CHILD = """
import pickle, sys, vtk
sys.path.insert(0, sys.argv[1])
from vtk_judge import as_vtk_reads_it
vtk.vtkLogger.SetStderrVerbosity(vtk.vtkLogger.VERBOSITY_OFF)
read = []
for path in sys.argv[3:]:
    window = vtk.vtkStringOutputWindow()
    vtk.vtkOutputWindow.SetInstance(window)
    legacy = path.endswith(".vtk")
    reader = vtk.vtkUnstructuredGridReader() if legacy else vtk.vtkXMLUnstructuredGridReader()
    for kind in ("Scalars", "Vectors", "Tensors", "Fields") if legacy else ():
        getattr(reader, f"ReadAll{kind}On")()
    reader.SetFileName(path)
    reader.Update()
    errors = [text for text in window.GetOutput().split("ERROR:")[1:] if "InformationKey" not in text]
    read.append(None if errors else as_vtk_reads_it(reader.GetOutput()))
with open(sys.argv[2], "wb") as out:
    pickle.dump(read, out)
"""


def read_by_vtk_in_child(paths, out):
    """What VTK's own reader reads from each of the .vtu and legacy .vtk files `paths` in a child process
    (`as_vtk_reads_it`, None where it reports an error), passed through the file `out`."""
    subprocess.run([sys.executable, "-c", _READ_IN_CHILD, os.path.dirname(__file__), str(out), *map(str, paths)],
                   check=True, timeout=120)
    with open(out, "rb") as read:
        return pickle.load(read)


def cells_as_vtk_reads_them(grid):
    """Each cell as (VTK type, coordinates of its points in the cell's own order)."""
    points = vtk_to_numpy(grid.GetPoints().GetData()) if grid.GetNumberOfPoints() else numpy.zeros((0, 3))
    cells = []
    for i in range(grid.GetNumberOfCells()):
        cell = grid.GetCell(i)
        ids = [cell.GetPointId(j) for j in range(cell.GetNumberOfPoints())]
        cells.append((cell.GetCellType(), points[ids].tolist()))
    return cells


def vtk_volumes(grid):
    """(VTK cell type, signed volume) of every cell, as VTK's vtkCellSizeFilter computes them."""
    volumes = _cell_sizes(grid)["Volume"]
    return [(grid.GetCellType(i), float(v)) for i, v in enumerate(volumes)]


def sheared_wedges():
    """Two positive wedges (0.6 each) of a sheared box, none of their faces on an axis plane."""
    nodes = numpy.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1.2], [1, 0, 1.2], [1, 1, 1.2], [0, 1, 1.2]])
    nodes[4:] += [0.25, 0.125, 0.0]
    return mesh_of(nodes, {ET.Wedge_6: [[0, 1, 2, 4, 5, 6], [0, 2, 3, 4, 6, 7]]})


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
