"""A meshio mesh fitted to the file it is read from or written to (`FitMeshIOFromFile`,
`FitMeshIOToFile`): wedge rows turned where meshio or the format turns them, and what a format's files
would not keep as it is refused."""
import os

import meshio
import numpy

from ...IO._blocks import Extension
from ...MeshContainers import ElementsDescription as ED
from ._formats import _element_types, _format_of, _in_library_order, _meshio_formats
from ._legacy_names import _legacy_file, _read_as_vtk_names
from ._write_checks import _CHECKS_BEFORE_WRITING, _check_compression_named, _check_names_beside

ET = ED.ElementType

# VTK's older wedge numbering turns both triangles; the turn is its own inverse, so one table serves
# both directions.
_WEDGE_TURN = numpy.array([0, 2, 1, 3, 5, 4])

# Formats whose meshio reader and writer give and take wedge rows turned from the order VTK computes
# positive: meshio turns the rows of VTK's own files on its way in and out, and SU2 files hold the older
# numbering that meshio's SU2 module passes through.
_WEDGES_TURNED = (".vtu", ".vtk", ".su2")


def FitMeshIOFromFile(fileName, m):
    """The meshio mesh meshio read from `fileName`, with its wedge rows in the library's order: the rows
    VTK reads from a `.vtu` or `.vtk` file (meshio turned them), an SU2 file's rows turned from VTK's
    older numbering; and the arrays of a legacy `.vtk` file named as VTK's reader names them (meshio
    gives the names as the file writes them, `%20` for a space). Elements that meshio's reader of the format gives in another node order than the
    library's are refused (ValueError): 13-node pyramids and 15-node wedges of most formats, the
    second-order elements of PERMAS files and the 20- and 27-node hexahedra of Exodus files. Other
    formats are handed on as they are."""
    formats = _meshio_formats(fileName)
    for et in _types_read_out_of_order(m, formats):
        raise ValueError(f"meshio {meshio.__version__} reads the {et.name} elements of {'/'.join(formats)} "
                         f"files without converting their node order: {os.fspath(fileName)}")
    if Extension(fileName) in _WEDGES_TURNED:
        _turn_wedge_rows(m)
    if _legacy_file(fileName):
        _read_as_vtk_names(m)
    return m


def _types_read_out_of_order(m, formats):
    """The element types of `m`, in block order, that no reader of `formats` gives in the library's
    order."""
    if not formats:
        return []  # a file meshio could not have read
    return [et for et in _element_types(m) if not any(_in_library_order(et, f) for f in formats)]


def _turn_wedge_rows(m):
    """Turns every 6-node wedge row of `m` between the library's order and VTK's older numbering. A
    block of another shape is left for `MeshIOToMesh` to refuse by its width."""
    m.cells = [meshio.CellBlock(block.type, numpy.asarray(block.data)[:, _WEDGE_TURN])
               if block.type == ED.meshioName[ET.Wedge_6] and _is_table_of(block.data, _WEDGE_TURN.size)
               else block for block in m.cells]


def _is_table_of(data, width):
    shape = numpy.shape(data)
    return len(shape) == 2 and shape[1] == width


def FitMeshIOToFile(fileName, m):
    """The meshio mesh to hand to meshio for `fileName`: `m` itself, refused (ValueError, naming the
    format and the part of the mesh at fault) when meshio would write it in a form that does not read
    back as written (names a format's files break, change or cannot hold, tags the VTK formats write
    over a field of their name, fields Tecplot files write as one variable, fields the legacy VTK format
    reshapes, element types written out of the library's order, coordinates a Nastran field cannot
    hold), in files the file system cannot name (DOLFIN's file per element field, TetGen's `.node` file
    beside an `.ele` file), in a file not compressed as its name says (PERMAS's `.post.gz`) or in a file
    that grows with a field's values rather than with the mesh (Netgen's index), and with the integer
    fields of legacy VTK files widened to 64 bits (VTK reads no narrower integers from meshio's legacy
    files). Wedge rows are turned where meshio's writer turns
    them or the format holds VTK's older numbering, so VTK reads a `.vtu` or `.vtk` file's wedges as the
    library's rows. Other formats are handed on as they are."""
    file_format, files = _format_of(fileName)
    if file_format is not None:
        for check in _CHECKS_BEFORE_WRITING:
            check(m, file_format, files)
        _check_names_beside(m, file_format, files, fileName)
        _check_compression_named(file_format, files, fileName)
    if Extension(fileName) in _WEDGES_TURNED:
        _turn_wedge_rows(m)
    if file_format == "vtk":
        m.point_data = {name: _wide(values) for name, values in m.point_data.items()}
        m.cell_data = {name: [_wide(v) for v in per_block] for name, per_block in m.cell_data.items()}
    return m


def _wide(values):
    values = numpy.asarray(values)
    if values.dtype.kind in "iu" and values.dtype.itemsize < 8:
        return values.astype(numpy.int64)
    return values
