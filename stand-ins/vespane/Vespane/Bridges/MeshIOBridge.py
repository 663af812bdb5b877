"""Conversions between Vespane meshes and meshio meshes.

meshio's conventions that the bridge follows:

- Node order: meshio numbers the nodes of every cell type as the library does. Its 6-node wedge is
  gmsh's prism, whose base 0, 1, 2 turns counter-clockwise seen from the top face 3, 4, 5: the order in
  which VTK's wedge (its reference cell and its volume) is positive, and the library's. Rows pass
  unchanged both ways, except where a format module of meshio hands wedge rows in VTK's older
  numbering, which turns both triangles the other way: meshio's VTK readers and writers (`.vtu`,
  `.vtk`) turn every wedge row between the file and meshio, and its SU2 reader and writer pass the
  rows of SU2 files, which hold that older numbering (as SU2 and gmsh's SU2 export do), unchanged.
  `FitMeshIOFromFile` and `FitMeshIOToFile` turn such rows back, so the library holds the rows that
  VTK reads from a `.vtu` or `.vtk` file and a positive wedge of an SU2 file stays positive.
- Cell sets: one array of block-local cell indices per cell block. Names that begin with "gmsh:" are
  meshio's gmsh bookkeeping, not sets ("gmsh:bounding_entities" holds signed entity tags); they are
  left out.
- gmsh physical groups: field_data maps each group's name to [tag, dimension] and the cell data
  "gmsh:physical" holds each cell's group tag. meshio's MSH 4.1 reader also gives the named groups as
  cell sets, its MSH 2.2 reader does not: a named group that no cell set carries is rebuilt from
  "gmsh:physical" (cells of the group's dimension with its tag). Either way it becomes an element tag
  of the group's name.
"""
import os
import pathlib

import meshio
import numpy

from .._arrays import as_ids
from ..IO._blocks import Extension, NumericField
from ..MeshContainers import ElementsDescription as ED
from ..MeshContainers.Mesh import Mesh
from ..Types import VespaneIndex

ET = ED.ElementType

# VTK's older wedge numbering turns both triangles; the turn is its own inverse, so one table serves
# both directions.
_WEDGE_TURN = numpy.array([0, 2, 1, 3, 5, 4])

# Formats whose meshio reader and writer give and take wedge rows turned from the order VTK computes
# positive: meshio turns the rows of VTK's own files on its way in and out, and SU2 files hold the older
# numbering that meshio's SU2 module passes through.
_WEDGES_TURNED = (".vtu", ".vtk", ".su2")

# A TetGen mesh is a pair of files: its nodes and its elements.
_TETGEN_SUFFIXES = (".node", ".ele")

_GMSH_PREFIX = "gmsh:"
_GMSH_PHYSICAL = "gmsh:physical"


def _complete_topological_dimensions():
    """meshio 5.0 to 5.3.5 (the newest release) read and write 15-node wedges and 13-node pyramids
    (gmsh, VTK, Abaqus and other formats map them) but leave them out of the table of dimensions every
    cell block looks up (`meshio._mesh.topological_dimension`; the package lists the name but does
    not export it), so reading or building a mesh with them fails with KeyError 'wedge15'. Adds the
    missing entries only: a meshio that has them keeps its own."""
    table = getattr(getattr(meshio, "_mesh", None), "topological_dimension", None)
    if not isinstance(table, dict):
        return
    for et in (ET.Pyramid_13, ET.Wedge_15):
        table.setdefault(ED.meshioName[et], ED.dimensionality[et])


_complete_topological_dimensions()

# The meshio formats that carry 13-node pyramids and 15-node wedges in the library's node order, as
# measured on meshio 5.3.5 with gmsh's second-order meshes: the rows read back as written, and VTK reads
# the cells of the VTK and XDMF files as the library holds them. The other formats' writers drop them
# (Medit, SU2, STL and the other surface formats), keep their corners only (FLAC3D), write an order
# their reader does not undo (PERMAS) or fail; of their readers only PERMAS's gives such cells, in
# its file's order. Meshes with them are refused for those formats rather than changed without a word.
_QUADRATIC_PYRAMID_AND_WEDGE = frozenset((ET.Pyramid_13, ET.Wedge_15))
_KEEPS_QUADRATIC_PYRAMIDS_AND_WEDGES = {
    **dict.fromkeys(("gmsh", "vtu", "vtk", "xdmf", "nastran", "netgen", "med", "hmf"), _QUADRATIC_PYRAMID_AND_WEDGE),
    "abaqus": frozenset((ET.Wedge_15,)),  # Abaqus has no 13-node pyramid
}


# ---- reading -------------------------------------------------------------------------------------

def MeshIOToMesh(m):
    """A Vespane mesh of a meshio mesh: points, cell blocks (several blocks of one type join one
    container), point data, cell data (reordered to the global element order), point sets, cell sets
    and gmsh physical groups as node and element tags."""
    mesh = Mesh()
    mesh.SetNodes(numpy.asarray(m.points), generateOriginalIDs=True)
    count = mesh.GetNumberOfNodes()

    # Where each block's rows land: (type, first local row, rows), blocks in file order.
    placement = []
    for block in m.cells:
        et = ED.typeFromMeshio.get(block.type)
        if et is None:
            raise ValueError(f"meshio cell type {block.type!r} has no Vespane element type")
        data = numpy.asarray(block.data)
        if data.ndim == 1 and ED.numberOfNodes[et] == 1:
            data = data.reshape(-1, 1)
        _check_points_exist(data, count, block.type)
        container = mesh.elements.GetElementsOfType(et)
        first = container.GetNumberOfElements()
        # The rows are taken as they are: a block of the wrong width is refused, not re-cut.
        placement.append((et, first, container.AddNewElements(data) - first))

    for name, values in m.point_data.items():
        mesh.nodeFields[name] = numpy.asarray(values)
    order = _global_order(mesh, placement) if m.cell_data else None
    for name, per_block in m.cell_data.items():
        stacked = numpy.concatenate([numpy.asarray(v) for v in per_block])
        if order is None:
            field = stacked
        else:
            field = numpy.empty_like(stacked)
            field[order] = stacked
        mesh.elemFields[name] = field

    # Set entries past their block would land on other elements (or on no node): refused.
    for name, ids in m.point_sets.items():
        ids = as_ids(ids, "point set ids")
        _check_set(ids, count, f"meshio point set {name!r}", "points")
        mesh.nodesTags.CreateTag(name).SetIds(ids)
    cell_sets = {name: per_block for name, per_block in m.cell_sets.items() if not _is_gmsh_key(name)}
    cell_sets.update(_physical_groups(m, placement, exclude=cell_sets))
    for name, per_block in cell_sets.items():
        _add_cell_set(mesh, name, per_block, placement)
    return mesh


def CheckMeshIOFile(fileName):
    """Refuses (ValueError), before meshio reads it, a file meshio would never finish reading: meshio's
    TetGen reader (5.3.5) looks for the count line of a `.node` or `.ele` file past the file's end,
    forever, when the file holds only comments and blank lines (as meshio's own writer leaves an `.ele`
    file of a mesh without tetrahedra). TetGen reads a mesh from both files; a missing one is left for
    meshio to report, and so is one meshio cannot decode."""
    path = pathlib.Path(os.fspath(fileName))
    if path.suffix not in _TETGEN_SUFFIXES:
        return
    for part in (path.with_suffix(suffix) for suffix in _TETGEN_SUFFIXES):
        try:
            if not _holds_tetgen_count_line(part):
                raise ValueError(f"the TetGen file {os.fspath(part)!r} holds no count line, only comments "
                                 f"and blank lines")
        except FileNotFoundError:
            pass
        except UnicodeDecodeError:
            # meshio reads the files in this order and stops at the same undecodable text.
            return


def _holds_tetgen_count_line(part):
    """Whether meshio's TetGen reader finds a count line in `part`. The file is read as that reader reads
    it, so the two cannot disagree: opened as text in the default encoding (its lines end at line feeds
    and carriage returns only), each line stripped of every white space character Python knows (the
    no-break space and the information separators among them), and a line that is then empty or starts
    with `#` skipped."""
    with open(part) as handle:
        return any(line.strip() and not line.strip().startswith("#") for line in handle)


def FitMeshIOFromFile(fileName, m):
    """The meshio mesh meshio read from `fileName`, with its wedge rows in the library's order: the rows
    VTK reads from a `.vtu` or `.vtk` file (meshio turned them), an SU2 file's rows turned from VTK's
    older numbering. 13-node pyramids and 15-node wedges read by a format that does not give them in
    the library's order are refused (ValueError). Other formats are handed on as they are."""
    formats = _meshio_formats(fileName)
    for et in _quadratic_pyramids_and_wedges(m):
        if not any(et in _kept_quadratic_types(f) for f in formats):
            raise ValueError(f"meshio {meshio.__version__} reads the {et.name} elements of {'/'.join(formats)} "
                             f"files without converting their node order: {os.fspath(fileName)}")
    if Extension(fileName) in _WEDGES_TURNED:
        _turn_wedge_rows(m)
    return m


def _meshio_formats(fileName):
    """The meshio formats of a file name, in the order meshio tries them: the formats of its last
    suffix, then of its last two, ... (`mesh.vol.gz` is Netgen's); meshio writes the first."""
    formats, extension = [], ""
    for suffix in reversed(pathlib.PurePath(os.fspath(fileName)).suffixes):
        extension = (suffix + extension).lower()
        formats += meshio.extension_to_filetypes.get(extension, [])
    return formats


def _kept_quadratic_types(meshio_format):
    return _KEEPS_QUADRATIC_PYRAMIDS_AND_WEDGES.get(meshio_format, frozenset())


def _quadratic_pyramids_and_wedges(m):
    """The 13-node pyramid and 15-node wedge types among the cell blocks of `m`, in block order."""
    types = (ED.typeFromMeshio.get(block.type) for block in m.cells)
    return list(dict.fromkeys(et for et in types if et in _QUADRATIC_PYRAMID_AND_WEDGE))


def _turn_wedge_rows(m):
    """Turns every 6-node wedge row of `m` between the library's order and VTK's older numbering. A
    block of another shape is left for `MeshIOToMesh` to refuse by its width."""
    m.cells = [meshio.CellBlock(block.type, numpy.asarray(block.data)[:, _WEDGE_TURN])
               if block.type == ED.meshioName[ET.Wedge_6] and _is_table_of(block.data, _WEDGE_TURN.size)
               else block for block in m.cells]


def _is_table_of(data, width):
    shape = numpy.shape(data)
    return len(shape) == 2 and shape[1] == width


def _check_points_exist(data, count, cell_type):
    """Refuses a block that names a point the mesh does not have, with the first such entry as the
    file gives it (a huge unsigned index is shown as it is, not wrapped)."""
    if data.size == 0 or data.dtype.kind not in "iu":
        return  # empty, or not indices at all: the container refuses the latter
    # One pass: read as unsigned, a negative index is larger than any count.
    unsigned = data.view(data.dtype.str.replace("i", "u")) if data.dtype.kind == "i" else data
    if int(unsigned.max()) < count:
        return
    bad = data.reshape(-1)[numpy.argmax(((data < 0) | (data >= count)).reshape(-1))]
    raise ValueError(f"the {cell_type} cell connectivity refers to point {int(bad)} of {count}")


def _is_gmsh_key(name):
    return isinstance(name, str) and name.startswith(_GMSH_PREFIX)


def _physical_groups(m, placement, exclude):
    """The named gmsh physical groups no cell set carries, as per-block arrays of cell indices."""
    physical = m.cell_data.get(_GMSH_PHYSICAL)
    if physical is None or len(physical) != len(placement):
        return {}
    groups = {}
    for name, value in m.field_data.items():
        value = numpy.asarray(value)
        if name in exclude or _is_gmsh_key(name) or value.shape != (2,) or value.dtype.kind not in "iu":
            continue
        tag, dim = int(value[0]), int(value[1])
        groups[name] = [numpy.flatnonzero(numpy.asarray(tags) == tag) if ED.dimensionality[et] == dim
                        else numpy.zeros(0, dtype=VespaneIndex)
                        for (et, _, _), tags in zip(placement, physical)]
    return groups


def _add_cell_set(mesh, name, per_block, placement):
    per_block = list(per_block)
    if len(per_block) != len(placement):
        raise ValueError(f"meshio cell set {name!r} gives {len(per_block)} entries for {len(placement)} cell blocks")
    for (et, first, k), ids in zip(placement, per_block):
        if ids is not None and len(ids):
            ids = as_ids(ids, "cell set ids")
            _check_set(ids, k, f"meshio cell set {name!r}", "cells in its block")
            mesh.elements[et].tags.CreateTag(name).AddToTag(ids + first)


def _global_order(mesh, placement):
    """The global element position of each block row, blocks in file order; None when the blocks
    already come in the global order (one block, or types in their order)."""
    starts = {et: start for et, _, start in mesh.elements.GetOffsets()}
    position = 0
    for et, first, k in placement:
        if starts[et] + first != position:
            break
        position += k
    else:
        return None
    return numpy.concatenate([numpy.arange(starts[et] + first, starts[et] + first + k, dtype=VespaneIndex)
                              for et, first, k in placement])


def _check_set(ids, count, what, of):
    if ids.shape[0] and (ids.min() < 0 or ids.max() >= count):
        bad = int(ids.min()) if ids.min() < 0 else int(ids.max())
        raise ValueError(f"{what} names entry {bad}, there are {count} {of}")


# ---- writing -------------------------------------------------------------------------------------

def MeshToMeshIO(mesh):
    """A meshio mesh of a Vespane mesh: one cell block per element container in global order (rows
    as they stand), numeric node and element fields as the library's own files store them
    (text and object fields are not carried; truth values become 0/1 bytes) and every tag as a set.

    Nodes of more than three coordinates are refused: no meshio format holds them. Nodes of one
    coordinate get two more, of zero: meshio pads two to three where a format needs it, but writes one
    as it is, which VTK's formats cannot read."""
    nodes = numpy.asarray(mesh.nodes)
    if nodes.ndim != 2 or not 1 <= nodes.shape[1] <= 3:
        raise ValueError(f"meshio files hold 1 to 3 coordinates per node; this mesh's nodes have shape {nodes.shape}")
    if nodes.shape[1] == 1:
        nodes = numpy.hstack((nodes, numpy.zeros((nodes.shape[0], 2), dtype=nodes.dtype)))
    items = [(et, c) for et, c in mesh.elements.items() if c.GetNumberOfElements()]
    cells = [(ED.meshioName[et], numpy.asarray(c.connectivity)) for et, c in items]
    bounds = []
    start = 0
    for _, c in items:
        bounds.append((start, start + c.GetNumberOfElements()))
        start += c.GetNumberOfElements()
    point_data = _numeric_fields(mesh.nodeFields)
    point_sets = {tag.name: _ids_within(tag.GetIds(), mesh.GetNumberOfNodes()) for tag in mesh.nodesTags}
    # Per-block data and sets of a mesh without blocks would be empty lists, which meshio's writers
    # cannot join: a point cloud carries neither.
    if not items:
        return _meshio_mesh(nodes, cells, point_data=point_data, point_sets=point_sets)
    cell_data = {}
    for name, array in _numeric_fields(mesh.elemFields).items():
        # Slicing would silently drop the rows of a field longer than the elements.
        if array.shape[0] != start:
            raise ValueError(f"element field {name!r} has {array.shape[0]} rows, the mesh has {start} elements")
        cell_data[name] = [array[lo:hi] for lo, hi in bounds]
    cell_sets = {}
    for name in mesh.elements.GetTagsNames():
        cell_sets[name] = [_ids_within(c.tags[name].GetIds(), c.GetNumberOfElements()) if name in c.tags
                           else numpy.zeros(0, dtype=VespaneIndex) for _, c in items]
    return _meshio_mesh(nodes, cells, point_data=point_data, cell_data=cell_data,
                        point_sets=point_sets, cell_sets=cell_sets)


def _meshio_mesh(nodes, cells, **data):
    try:
        return meshio.Mesh(nodes, cells, **data)
    except KeyError as err:
        # meshio knows some cell types by name but has no description of them, so it cannot hold them.
        unknown = [name for name, _ in cells if err.args and name == err.args[0]]
        if not unknown:
            raise
        raise ValueError(f"meshio {meshio.__version__} cannot hold {unknown[0]} cells "
                         f"({ED.typeFromMeshio[unknown[0]].name} elements)") from err


def _numeric_fields(fields):
    return {name: array for name, values in fields.items() if (array := NumericField(values)) is not None}


def _ids_within(ids, count):
    """The tag ids that name an entry (ids past the end name nothing and would make a bad file)."""
    ids = numpy.asarray(ids)
    return ids[ids < count]


# ---- what meshio's VTK writers cannot keep -------------------------------------------------------

# meshio writes XML attribute values without escaping them, and XML turns the other white space of an
# attribute into plain spaces; the legacy format separates names by white space and has no empty one.
_VTU_BAD_CHARACTERS = '"&<\t\n\r'


def FitMeshIOToFile(fileName, m):
    """The meshio mesh to hand to meshio for `fileName`: `m` itself, refused (ValueError) when meshio
    would write it in a form that does not read back as written (field and set names the VTK formats
    break or rename, fields the legacy VTK format reshapes), and with the integer fields of legacy VTK
    files widened to 64 bits (VTK reads no narrower integers from meshio's legacy files). Wedge rows
    are turned where meshio's writer turns them or the format holds VTK's older numbering, so VTK reads
    a `.vtu` or `.vtk` file's wedges as the library's rows. Other formats are handed on as they are."""
    extension = Extension(fileName)
    where = os.fspath(fileName)
    _check_quadratic_pyramids_and_wedges_kept(m, _meshio_formats(fileName), where)
    if extension in _WEDGES_TURNED:
        _turn_wedge_rows(m)
    if extension not in (".vtu", ".vtk"):
        return m
    for kind, name, values in _named_arrays(m):
        if not isinstance(name, str) or name == "":
            raise ValueError(f"{_format_name(extension)} files cannot hold the {kind} name {name!r}: {where}")
        bad = _VTU_BAD_CHARACTERS if extension == ".vtu" else None
        if (bad is not None and any(ch in name for ch in bad)) or (bad is None and any(ch.isspace() for ch in name)):
            what = "quotes, ampersands, '<', tabs or line breaks" if bad is not None else "white space"
            raise ValueError(f"{_format_name(extension)} files written by meshio cannot hold {what} in the "
                             f"{kind} name {name!r}: {where}")
        if extension == ".vtk" and values is not None:
            _check_legacy_shape(kind, name, values, where)
    if extension == ".vtk":
        m.point_data = {name: _wide(values) for name, values in m.point_data.items()}
        m.cell_data = {name: [_wide(v) for v in per_block] for name, per_block in m.cell_data.items()}
    return m


def _check_quadratic_pyramids_and_wedges_kept(m, formats, where):
    """Refuses 13-node pyramids and 15-node wedges for a format whose meshio writer would drop them,
    keep their corners only or write them in an order that does not read back (meshio writes the
    first format of the file name; one it does not know is left for meshio to refuse)."""
    if not formats:
        return
    for et in _quadratic_pyramids_and_wedges(m):
        if et not in _kept_quadratic_types(formats[0]):
            raise ValueError(f"{formats[0]} files written by meshio {meshio.__version__} do not keep {et.name} "
                             f"elements as they are (.vtu and .vtk files do): {where}")


def _wide(values):
    values = numpy.asarray(values)
    if values.dtype.kind in "iu" and values.dtype.itemsize < 8:
        return values.astype(numpy.int64)
    return values


def _format_name(extension):
    return "VTU" if extension == ".vtu" else "Legacy VTK"


def _named_arrays(m):
    for name, values in m.point_data.items():
        yield "node field", name, numpy.asarray(values)
    for name, per_block in m.cell_data.items():
        yield "element field", name, numpy.asarray(per_block[0]) if per_block else None
    for name in m.point_sets:
        yield "node tag", name, None
    for name in m.cell_sets:
        yield "element tag", name, None


def _check_legacy_shape(kind, name, values, where):
    """meshio's legacy VTK files keep one column as a plain list and pad two columns to three."""
    if values.ndim == 2 and values.shape[1] in (1, 2):
        raise ValueError(f"Legacy VTK files do not keep the {values.shape[1]}-column shape of the {kind} "
                         f"{name!r} (write a .vtu file instead): {where}")
