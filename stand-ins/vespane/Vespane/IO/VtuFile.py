"""The VTK XML unstructured grid format (.vtu) of Vespane's reader and writer.

The reader takes ASCII, binary (inline base64) and appended (raw or base64) data, compressed or
not; the writer writes ASCII. Node fields and element fields are PointData and CellData arrays of the
same names (numeric fields only; text, object, complex, date and time fields and 0-d fields are not
stored). Node tags and element tags are Int8 indicator arrays named "tag:<name>" in PointData and
CellData. Nodes are written with three coordinates; a mesh with fewer keeps its count in the FieldData
array "VespaneNodeDimension". The parsing and formatting of the numbers is done by the native module
`Vespane._io`.
"""
import os
import stat

import numpy

from .. import _io
from ..MeshContainers import ElementsDescription as ED
from ._blocks import (NOT_IN_XML, EncodesAsUTF8, MeshFromBlocks, NonEmptyContainers, NumericField, ReplaceFile,
                      ToGlobalOrder)

TAG_PREFIX = "tag:"
DIMENSION_ARRAY = "VespaneNodeDimension"

def _is_tag(name, values):
    return name.startswith(TAG_PREFIX) and values.ndim == 1 and values.dtype.kind in "iu"


def _node_dimension(field_data, points):
    for name, values in field_data:
        if name == DIMENSION_ARRAY and values.size == 1 and values.dtype.kind in "iu":
            dim = int(values.reshape(-1)[0])
            if 1 <= dim < 3 and not numpy.any(points[:, dim:]):
                return dim
    return 3


def GridToMesh(grid):
    """The mesh of what `Vespane._io.parse_vtu` returned."""
    points = grid["points"]
    dim = _node_dimension(grid["field_data"], points)
    blocks, file_rows = [], []
    # A group without a list of cells holds every cell of the file, in file order.
    in_file_order = True
    for vtk_type, connectivity, cells in grid["groups"]:
        elementType = ED.typeFromVtk.get(vtk_type)
        if elementType is None:
            raise ValueError(f"VTK cell type {vtk_type} has no Vespane element type")
        width = ED.numberOfNodes[elementType]
        if connectivity.shape[1] != width:
            raise ValueError(f"VTK cell type {vtk_type} ({elementType.name}) has {width} points per cell, "
                             f"not {connectivity.shape[1]}")
        blocks.append((elementType, connectivity))
        if cells is not None:
            file_rows.append(cells)
    mesh, _, positions = MeshFromBlocks(points if dim == 3 else points[:, :dim], blocks)
    if file_rows:
        file_rows = numpy.concatenate(file_rows)
        in_file_order = numpy.array_equal(file_rows, numpy.arange(len(file_rows)))

    for name, values in grid["point_data"]:
        if _is_tag(name, values):
            mesh.nodesTags.CreateTag(name[len(TAG_PREFIX):]).SetIds(numpy.flatnonzero(values))
        else:
            mesh.nodeFields[name] = values
    for name, values in grid["cell_data"]:
        values = ToGlobalOrder(values if in_file_order else values[file_rows], positions)
        if _is_tag(name, values):
            _add_element_tag(mesh, name[len(TAG_PREFIX):], numpy.flatnonzero(values))
        else:
            mesh.elemFields[name] = values
    return mesh


def _add_element_tag(mesh, name, ids):
    """Adds the elements `ids` to the element tag `name`. A tag without elements is kept, as an empty
    node tag is: empty, in every element container (as the Dravix bridge reads one)."""
    if len(ids):
        mesh.AddElementsToTag(ids, name)
        return
    for container in mesh.elements.values():
        container.tags.CreateTag(name)


def _indicator(count, ids):
    flags = numpy.zeros(count, dtype=numpy.int8)
    flags[numpy.asarray(ids, dtype=numpy.int64)] = 1
    return flags


def _check_tag_ids(what, kind, ids, count):
    """Refuses (ValueError) an id of the tag `what` that names none of the `count` entries of `kind`: the
    file holds a tag as a flag on each node or element, so it would read back without that id."""
    ids = numpy.asarray(ids)
    outside = ids[(ids < 0) | (ids >= count)]
    if len(outside):
        raise ValueError(f"{what} holds the {kind} id {int(outside[0])}, which is out of range for {count} {kind}s")


def _node_tags(mesh, count):
    """(name, ids) of each node tag."""
    tags = [(tag.name, tag.GetIds()) for tag in mesh.nodesTags]
    for name, ids in tags:
        _check_tag_ids(f"node tag {name!r}", "node", ids, count)
    return tags


def _element_tags(mesh):
    """(name, global ids) of each element tag. The mesh passes over an id past the end of its container
    (`GetElementsInTag`); the file would then hold the tag without it, so it is refused instead (as Dravix
    files refuse it)."""
    for elementType, container, _ in mesh.elements.GetOffsets():
        for tag in container.tags:
            _check_tag_ids(f"element tag {tag.name!r}", f"{elementType.name} element", tag.GetIds(),
                           container.GetNumberOfElements())
    return [(name, mesh.GetElementsInTag(name)) for name in mesh.elements.GetTagsNames()]


def MeshToVtu(mesh):
    """The bytes of the .vtu file of a mesh. What the file cannot hold as the mesh has it is refused
    (ValueError) before anything is written: a tag id that names no node, or no element of its container,
    and what `_section` refuses."""
    nodes = numpy.asarray(mesh.nodes)
    if nodes.ndim != 2 or not 1 <= nodes.shape[1] <= 3:
        raise ValueError(f"VTU files hold 1 to 3 coordinates per node; this mesh's nodes have shape {nodes.shape}")
    nodes = numpy.ascontiguousarray(nodes, dtype=numpy.float64)
    count, dim = nodes.shape
    blocks = []
    for elementType, container, _ in NonEmptyContainers(mesh):
        vtk_type = ED.vtkNumber.get(elementType)
        if vtk_type is None:
            raise ValueError(f"VTU files cannot hold {elementType.name} elements")
        blocks.append((vtk_type, numpy.ascontiguousarray(container.connectivity, dtype=numpy.int64)))

    point_data = _section("node", mesh.nodeFields, _node_tags(mesh, count), count)
    cell_data = _section("element", mesh.elemFields, _element_tags(mesh), mesh.GetNumberOfElements())
    field_data = [(DIMENSION_ARRAY, numpy.array([dim], dtype=numpy.int32))] if dim != 3 else []
    return _io.format_vtu(nodes, blocks, point_data, cell_data, field_data)


def _section(kind, fields, tags, rows):
    """The (name, array) pairs of the node or element section of a file: the numeric fields under their
    names as text (text, object, complex, date and time fields and 0-d fields are left out), then the tags
    as indicator arrays. Refuses (ValueError) what the file cannot hold as the mesh has it: a name UTF-8
    cannot encode (a lone surrogate), an empty field name (VTK reads no file with an unnamed array), a name
    with a character XML has no form for, values of more than 64 bits, a field that would read back as a
    tag, and two fields or tags written under one name. Each is named as the mesh has it (a tag as a tag,
    not as its array)."""
    arrays = [(f"{kind} field {name!r}", str(name), array, False) for name, values in fields.items()
              if (array := NumericField(values)) is not None]
    arrays += [(f"{kind} tag {name!r}", TAG_PREFIX + name, _indicator(rows, ids), True) for name, ids in tags]
    written = {}
    for what, name, array, is_tag in arrays:
        if not EncodesAsUTF8(name):
            raise ValueError(f"{what} has a name that UTF-8 cannot encode")
        if not name:
            raise ValueError(f"{what} has an empty name, which VTU files cannot hold: VTK reads no file with an "
                             f"unnamed array")
        if unheld := NOT_IN_XML.search(name):
            raise ValueError(f"{what} holds the character U+{ord(unheld.group()):04X}, which VTU files cannot hold: "
                             f"XML has no form for it")
        if array.dtype.itemsize > 8:
            raise ValueError(f"{what} holds {array.dtype} values, which VTU files cannot hold: their numbers have "
                             f"at most 64 bits")
        if not is_tag and _is_tag(name, array):
            raise ValueError(f"{what} would read back as the {kind} tag {name[len(TAG_PREFIX):]!r}: VTU files keep "
                             f"tags as integer arrays named '{TAG_PREFIX}<name>'")
        if name in written:
            raise ValueError(f"{written[name]} and {what} would both be written as the array {name!r}, which VTU "
                             f"files cannot tell apart")
        written[name] = what
    return [(name, array) for _, name, array, _ in arrays]


class VtuReader:
    """Reads a .vtu file (ASCII, binary or appended data, compressed or not) into a mesh."""

    def __init__(self):
        self.fileName = None

    def SetFileName(self, fileName):
        self.fileName = fileName

    def Read(self):
        if self.fileName is None:
            raise ValueError("VtuReader has no file name to read; call SetFileName first")
        with open(self.fileName, "rb") as handle:
            try:
                # A regular file is read by range, so appended data goes straight into its arrays.
                if stat.S_ISREG(os.fstat(handle.fileno()).st_mode):
                    grid = _io.read_vtu(handle.fileno())
                else:
                    grid = _io.parse_vtu(handle.read())
                return GridToMesh(grid)
            except ValueError as err:
                raise ValueError(f"Invalid VTU file {os.fspath(self.fileName)!r}: {err}") from None


def WriteVtu(fileName, mesh):
    """Writes a mesh as an ASCII .vtu file, replacing `fileName` only once the file is complete."""
    ReplaceFile(fileName, MeshToVtu(mesh))
