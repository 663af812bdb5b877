"""The checks of a meshio mesh before meshio writes it (`FitMeshIOToFile` runs them): what a format's
files would not keep as it is (element types, tags beside fields, Tecplot's variables, legacy VTK's
shapes, Nastran's coordinates, Netgen's index), the files beside it the file system cannot name and names
of compression the file would not have."""
import os
import pathlib

import meshio
import numpy

from ._formats import _element_types, _in_library_order
from ._legacy_names import _as_vtk_reads
from ._name_rules import _check_names, _named_arrays
from ._partner_files import _tetgen_pair
from ._words import _coordinate, _listed

# The width of a coordinate's field in meshio's Nastran files (large fixed fields).
_NASTRAN_FIELD = 16

# meshio's Netgen writer gives every number up to the largest of Netgen's index (its first integer element
# field) a line of the file: the index may reach the larger of this and the mesh's count of nodes and
# elements, so that the file grows with the mesh, not with a field's values.
_NETGEN_INDEX_FLOOR = 2**16


def _check_types_kept(m, file_format, files):
    """Refuses the element types a format's meshio writer would drop, keep the corners of only or write
    in another order than the library's: 13-node pyramids and 15-node wedges of most formats, the types
    of `_FILE_ORDER`."""
    for et in _element_types(m):
        if et is not None and not _in_library_order(et, file_format):
            raise ValueError(f"{files} do not keep {et.name} elements as they are (.vtu and .vtk files do)")


def _check_tags_beside_fields(m, file_format, files):
    """meshio's VTK writers (5.3.5) write the node tags as one integer node field, and the element tags
    as one element field, named after the tags as meshio joins their names (in a legacy file, as VTK
    reads that name): a field of that name would come back with the tags' numbers."""
    if file_format not in ("vtu", "vtk"):
        return
    for kind, sets, fields in (("node", m.point_sets, m.point_data), ("element", m.cell_sets, m.cell_data)):
        name = _field_of_sets(kind, list(sets))
        if file_format == "vtk":
            name = _as_vtk_reads(name)
        if name is not None and name in fields:
            tags = f"{kind} tag{'' if len(sets) == 1 else 's'} {_listed([repr(tag) for tag in sets])}"
            raise ValueError(f"{files} cannot hold the {tags} beside the {kind} field {name!r}: meshio "
                             f"{meshio.__version__} writes the {kind} tags as one integer {kind} field named "
                             f"{name!r}, in place of that field")


def _field_of_sets(kind, names):
    """The name of the field meshio's VTK writers make of the node or element sets `names` (None for
    none, or where meshio finds no character to join them by and fails)."""
    from meshio._common import join_strings, replace_space

    if not names:
        return None
    try:
        key = replace_space(join_strings(names)[0])[0]
    except AssertionError:
        return None
    # Its node sets are joined once more, by that text.
    return key.join(names) if kind == "node" else key


# meshio's Tecplot writer names the coordinates so, and leaves out fields of these names.
_TECPLOT_COORDINATES = frozenset(("X", "Y", "Z", "x", "y", "z"))


def _check_tecplot_variables(m, file_format, files):
    """meshio's Tecplot writer writes the node fields and then the element fields as one list of
    variables, each named after its field (a field of two dimensions as one variable per column,
    '<name>_0', '<name>_1', ...), and its reader tells them apart by their names only, taking the last
    of one name: refuses the first two fields written as one variable."""
    if file_format != "tecplot":
        return
    seen = {}
    for field in _tecplot_fields(m):
        kind, name, columns = field
        for variable in [f"{name}"] if columns is None else [f"{name}_{column}" for column in range(columns)]:
            if variable not in seen:
                seen[variable] = field
                continue
            first_kind, first_name, first_columns = seen[variable]
            how = "" if columns is None and first_columns is None else (
                " (a field of two dimensions as one variable per column, '<name>_0', '<name>_1', ...)")
            raise ValueError(f"{files} cannot hold the {first_kind} {first_name!r} beside the {kind} {name!r}: "
                             f"meshio {meshio.__version__} writes both as the variable {variable!r}{how}, and its "
                             f"reader tells variables apart by their names only")


def _tecplot_fields(m):
    """(kind, name, columns: None for one dimension) of each field meshio's Tecplot writer writes, in its
    order (it passes over fields of more dimensions)."""
    for kind, name, shape in _named_arrays(m):
        # (tags, and element fields of a mesh without elements, have no shape)
        if shape is not None and name not in _TECPLOT_COORDINATES and len(shape) in (1, 2):
            yield kind, name, shape[1] if len(shape) == 2 else None


def _check_names_beside(m, file_format, files, fileName):
    """meshio's writers name the files they write beside the one named after it: DOLFIN's one per
    element field, '<its name without .xml>_<field name>.xml', TetGen's the other file of its pair (the
    `.node` file of an `.ele` file). Refuses the first whose name would pass the file system's limit on
    a name, on which meshio's writer would fail. (XDMF's `.h5` file is named no longer than the one
    named.)"""
    path = os.fsdecode(fileName)
    beside = _names_beside(m, file_format, path)
    limit = _name_limit(os.path.dirname(os.path.abspath(path))) if beside else None
    for name, what, how in beside:
        size = len(os.fsencode(name))
        if limit is not None and size > limit:
            raise ValueError(f"{files} {what}: meshio {meshio.__version__} {how}, whose name would take {size} "
                             f"bytes, more than the {limit} bytes the file system allows a file name")


def _names_beside(m, file_format, path):
    """(name, what of the mesh or file it is named after, how meshio names it) of each file meshio's
    writer of `file_format` writes beside `path`."""
    base = os.path.basename(path)
    if file_format == "dolfin-xml":
        stem = os.path.splitext(base)[0]
        how = f"writes each element field to a file of its own named after it, '{stem}_<field name>.xml'"
        return [(f"{stem}_{name}.xml", f"cannot hold the element field {name!r}", how) for name in m.cell_data]
    if file_format == "tetgen":
        return [(part.name, "cannot be written under this name",
                 f"writes the {part.suffix} file of the TetGen pair beside it, named after it")
                for part in _tetgen_pair(pathlib.Path(path)) if part.name != base]
    return []


def _check_compression_named(file_format, files, fileName):
    """meshio's PERMAS writer (5.3.5) writes a `.post.gz` or `.dato.gz` file as plain text, and its reader
    reads one so: a file the name says is compressed with gzip that is not."""
    if file_format == "permas" and os.fsdecode(fileName).lower().endswith(".gz"):
        raise ValueError(f"{files} cannot be written under this name: meshio {meshio.__version__} writes them as "
                         f"plain text, not compressed with gzip as the name says (write a .post or .dato file)")


def _name_limit(folder):
    """The most bytes the file system of `folder` allows a file name (NAME_MAX); None where the system
    does not tell."""
    try:
        limit = os.pathconf(folder, "PC_NAME_MAX")
    except (AttributeError, OSError, ValueError):
        return None
    return limit if limit > 0 else None


def _check_legacy_shapes(m, file_format, files):
    """meshio's legacy VTK files keep one column as a plain list and pad two columns to three."""
    if file_format != "vtk":
        return
    for kind, name, shape in _named_arrays(m):
        if shape is not None and len(shape) == 2 and shape[1] in (1, 2):
            raise ValueError(f"{files} do not keep fields of one or two columns (meshio flattens the first and "
                             f"pads the second to three): the {kind} {name!r} of shape {shape} (write a .vtu "
                             f"file instead)")


def _check_nastran_coordinates(m, file_format, files):
    """meshio's Nastran writer (its default, large fixed fields) prints each coordinate as
    `numpy.format_float_scientific(x, exp_digits=1, precision=11)` and asserts that the text fits the
    field's 16 characters, which a negative coordinate of 12 significant digits, or one of a
    two-digit exponent, overflows. Refuses the first coordinate that would not fit, in node order."""
    if file_format != "nastran":
        return
    points = numpy.asarray(m.points)
    values = points.reshape(-1)
    # Positive coordinates of a one-digit exponent (and zero) always fit: 2 + 11 digits + "E+d".
    with numpy.errstate(invalid="ignore"):
        fits = (values == 0) | ((values >= 1e-9) & (values < 1e10))
    for index in numpy.flatnonzero(~fits):
        text = _nastran_text(values[index])
        if len(text) > _NASTRAN_FIELD:
            raise ValueError(f"{files} cannot hold a coordinate that does not fit Nastran's {_NASTRAN_FIELD}-character "
                             f"field with meshio's 12 significant digits: {_coordinate(points, index)}, would take "
                             f"{len(text)} characters ({text})")


def _nastran_text(value):
    return numpy.format_float_scientific(value, exp_digits=1, precision=11).replace("e", "E")


def _check_netgen_index(m, file_format, files):
    """meshio's Netgen writer names every number of Netgen's index, one line each, up to the largest: a
    one-dimensional integer index whose largest value passes `_NETGEN_INDEX_FLOOR` and the mesh's count
    of nodes and elements is refused (another form of index fails in the writer, which the writer's
    limits name)."""
    if file_format != "netgen":
        return
    name, per_block = _netgen_index(m)
    blocks = [numpy.asarray(values) for values in per_block or ()]
    if not blocks or any(values.ndim != 1 or values.dtype.kind not in "iu" for values in blocks):
        return
    largest = max((int(values.max()) for values in blocks if values.size), default=0)
    count = len(m.points) + sum(len(block.data) for block in m.cells)
    if largest > max(_NETGEN_INDEX_FLOOR, count):
        raise ValueError(f"{files} cannot hold the element field {name!r} with values up to {largest}: meshio "
                         f"{meshio.__version__} writes it as Netgen's index, with a line of the file for every "
                         f"number up to its largest value, which may reach {_NETGEN_INDEX_FLOOR} or the mesh's "
                         f"count of nodes and elements ({count}), not more")


def _widen_netgen_index(m):
    """Gives `m` Netgen's index (`_netgen_index`) as 64-bit integers where its type is narrower. meshio's
    Netgen writer (5.3.5) names the numbers of the index up to its largest value plus one, computed in the
    field's own type: the largest value of an 8- or 16-bit type (127 of int8, 65535 of uint16) wraps, and
    the file declares names it does not hold, which its reader then reads on past the end for. A 64-bit
    index never reaches its type's largest value (`_check_netgen_index`). The mesh's own arrays are left
    as they are: the field is given new ones."""
    name, per_block = _netgen_index(m)
    if name is None:
        return
    blocks = [numpy.asarray(values) for values in per_block]
    if any(values.dtype.kind in "iu" and values.dtype.itemsize < 8 for values in blocks):
        widened = [values.astype(numpy.int64) if values.dtype.kind in "iu" else values for values in blocks]
        m.cell_data = {key: widened if key == name else values for key, values in m.cell_data.items()}


def _netgen_index(m):
    """(name, per-block values) of the element field meshio's Netgen writer (5.3.5) writes as Netgen's
    index: "netgen:index" where the mesh has one, else the first field whose first block holds integers;
    (None, None) for none."""
    if "netgen:index" in m.cell_data:
        return "netgen:index", m.cell_data["netgen:index"]
    for name, per_block in m.cell_data.items():
        if len(per_block) and numpy.issubdtype(numpy.asarray(per_block[0]).dtype, numpy.integer):
            return name, per_block
    return None, None


_CHECKS_BEFORE_WRITING = (_check_types_kept, _check_names, _check_tags_beside_fields, _check_tecplot_variables,
                          _check_legacy_shapes, _check_nastran_coordinates, _check_netgen_index)
