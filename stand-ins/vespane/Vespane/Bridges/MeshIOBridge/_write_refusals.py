"""What meshio's writers and readers fail on, by format: the limits that name what of a mesh the
format cannot hold once meshio has failed to write it or to read it back."""
import os
import pathlib
import re

import meshio
import numpy

from ...IO._blocks import EncodesAsUTF8
from ...MeshContainers import ElementsDescription as ED
from ._checks_before_reading import _WKT_NUMBER
from ._read_back import _joined
from ._words import _coordinate, _counted, _elements, _listed


def _columns(written):
    return written.points.shape[1] if written.points.ndim == 2 else 0


def _dimension(cell_type):
    return ED.dimensionality.get(ED.typeFromMeshio.get(cell_type), -1)


# Each limit finds, in a mesh meshio failed to write or to read back, what its format cannot hold, and
# says why; None where the mesh does not meet it. Measured on meshio 5.3.5. A limit is looked for only
# once meshio has failed, so a meshio without it writes such meshes.

def _solids_only(written, _fileName):
    """FLAC3D's writer hands every cell block to its conversion of solids, which asserts on the others."""
    others = [name for name in written.cells if _dimension(name) != 3]
    if not others:
        return None
    return f"{_elements(others)}: meshio {meshio.__version__}'s writer takes solid elements only"


def _three_coordinates_only(written, _fileName):
    """The writers of FLAC3D, OBJ, CGNS and TetGen files print, index or demand a third coordinate of each
    node."""
    columns = _columns(written)
    if columns == 3:
        return None
    return f"nodes of {columns} coordinates: meshio {meshio.__version__}'s writer takes nodes of 3 only"


def _three_coordinates_read(written, _fileName):
    """The readers of PLY and WKT files read nodes of three coordinates only."""
    columns = _columns(written)
    return None if columns == 3 else f"nodes of {columns} coordinates: {_failing(True, 'them')}"


def _ply_int16_node_fields(written, _fileName):
    """meshio's PLY writer names the type of int16 values 'int16', a name its readers do not know (they
    know 'short')."""
    names = [repr(name) for name, values in written.point_data.items()
             if values.ndim == 1 and values.dtype == numpy.int16]
    if not names:
        return None
    return (f"the node field{'s' if len(names) > 1 else ''} {_listed(names)} of int16 values: meshio "
            f"{meshio.__version__} writes their type as int16, a name of PLY's types its reader does not know")


def _one_node(written, _fileName):
    """meshio's AVS-UCD and Netgen readers take the table of a single node for a list of numbers."""
    return None if len(written.points) != 1 else f"a mesh of one node: {_failing(True, 'it')}"


def _svg_flat(written, _fileName):
    """meshio's SVG writer draws meshes in the plane z = 0 only."""
    points = written.points
    if points.ndim != 2 or points.shape[1] != 3:
        return None
    off = numpy.flatnonzero(numpy.abs(points[:, 2]) > 1e-14)
    if not off.size:
        return None
    return (f"nodes off the plane z = 0 ({_coordinate(points, 3 * off[0] + 2)}): meshio {meshio.__version__}'s "
            f"writer draws flat meshes only")


def _types_taken(cell_types):
    """A limit of a writer that takes these cell types only: it fails on the others (OBJ), or skips them
    and fails when it finds none it takes (H5M)."""
    def limit(written, _fileName):
        others = [name for name in written.cells if name not in cell_types]
        if not others:
            return None
        return f"{_elements(others)}: meshio {meshio.__version__}'s writer takes {_elements(cell_types)} only"
    return limit


def _h5m_element_fields(written, _fileName):
    """The H5M writer takes element fields in a form meshio's meshes no longer have."""
    if not written.cell_data:
        return None
    names = _listed([repr(name) for name in written.cell_data])
    return f"element fields ({names}): meshio {meshio.__version__}'s writer fails on them"


def _types_failing(cell_types):
    """A limit of a writer that fails on these cell types (UGRID's on triangles and quadrangles)."""
    def limit(written, _fileName):
        failing = [name for name in written.cells if name in cell_types]
        if not failing:
            return None
        return f"{_elements(failing)}: meshio {meshio.__version__}'s writer fails on them"
    return limit


def _su2_boundary(written, _fileName):
    """The SU2 writer fails on the cells it writes as boundary markers: faces beside nodes of three
    coordinates, lines beside nodes of two."""
    columns = _columns(written)
    boundary = [name for name in written.cells if _dimension(name) == columns - 1 and name in _SU2_TYPES]
    if not boundary:
        return None
    return (f"{_elements(boundary)} on nodes of {columns} coordinates: meshio {meshio.__version__}'s writer "
            f"fails on them")


def _su2_inner(written, _fileName):
    """The SU2 writer writes the cells of the nodes' dimension as the mesh's elements (drops the others
    but the boundary); its reader cannot read a file with none."""
    columns = _columns(written)
    inner = [name for name in _SU2_TYPES if _dimension(name) == columns]
    if any(name in written.cells for name in inner):
        return None
    return (f"a mesh on nodes of {columns} coordinates without {_elements(inner, 'or')}: meshio "
            f"{meshio.__version__} cannot read such a file back")


def _xdmf_mixed_types(written, _fileName):
    """meshio writes the cells of several types as one mixed topology, read back for a few types only."""
    others = [name for name in written.cells if name not in _XDMF_MIXED_TYPES]
    if len(written.cells) < 2 or not others:
        return None
    return (f"{_elements(others)} beside other element types: meshio {meshio.__version__} cannot read such a "
            f"file back")


def _xdmf_name_not_utf8(_written, fileName):
    """meshio writes the name of the .h5 file beside it into the XML, where a name that is not UTF-8
    becomes a character reference XML cannot read."""
    name = os.path.basename(os.fspath(fileName))
    if EncodesAsUTF8(name):
        return None
    return (f"a file name that is not UTF-8 ({name!r}): meshio {meshio.__version__} writes it into the file, "
            f"which then cannot be read back")


def _fields_beside_several_types(kept_field):
    """The AVS-UCD and HMF readers split element fields wrongly among more than one cell type (AVS-UCD
    keeps the first integer field as the cells' material apart)."""
    def limit(written, _fileName):
        fields = [name for name in written.cell_data if name != kept_field(written)]
        if len(written.cells) < 2 or not fields:
            return None
        names = _listed([repr(name) for name in fields])
        return (f"element fields ({names}) beside more than one element type: meshio {meshio.__version__} "
                f"cannot read such a file back")
    return limit


def _first_integer_field(written):
    """The element field meshio's writers take as their integer one: the first whose first block holds
    integers (AVS-UCD's material, Netgen's index, Medit's references)."""
    for name, per_type in written.cell_data.items():
        if per_type and next(iter(per_type.values())).dtype.kind in "iu":
            return name
    return None


def _first_integer_node_field(written):
    return next((name for name, values in written.point_data.items() if values.dtype.kind in "iu"), None)


def _field_values(written, kind, name):
    """A field of the written mesh in its element order (None for an element field that lacks values
    for some cell type)."""
    if kind == "node field":
        return written.point_data[name]
    return _joined(written.cell_data[name], written.cells)


def _one_integer_each(kind, role, pick):
    """A limit of a writer that writes a field as one integer per node or per element (Medit's
    references, Netgen's index, AVS-UCD's material), the field `pick` finds, where it has another form
    (two dimensions, even of one column; values that are not integers)."""
    def limit(written, _fileName):
        name = pick(written)
        values = None if name is None else _field_values(written, kind, name)
        if values is None or (values.ndim == 1 and values.dtype.kind in "iu"):
            return None
        entity = kind.split()[0]
        return (f"the {kind} {name!r} of {values.dtype.name} values and shape {values.shape}: meshio "
                f"{meshio.__version__}'s writer writes it as {role}, one integer per {entity}")
    return limit


def _netgen_index_field(written):
    """The element field meshio's Netgen writer writes as its index (as `_netgen_index`)."""
    return "netgen:index" if "netgen:index" in written.cell_data else _first_integer_field(written)


def _no_nodes(reading):
    """A limit of a writer (Medit's) that fails on, or a reader (MED's) that cannot read back, a mesh
    without nodes."""
    def limit(written, _fileName):
        if len(written.points):
            return None
        return f"a mesh without nodes: {_failing(reading, 'it')}"
    return limit


def _no_elements(reading):
    """A limit of a writer (Tecplot's, DOLFIN's) that fails on, or a reader (CGNS's, TetGen's) that
    cannot read back, a mesh without elements."""
    def limit(written, _fileName):
        return None if written.cells else f"a mesh without elements: {_failing(reading, 'it')}"
    return limit


def _failing(reading, what):
    """How meshio fails on what a limit finds: its reader or its writer."""
    if reading:
        return f"meshio {meshio.__version__} cannot read such a file back"
    return f"meshio {meshio.__version__}'s writer fails on {what}"


def _tecplot_lines_beside_others(written, _fileName):
    """Tecplot's writer makes one zone of quadrangles or hexahedra of several element types, which lines
    cannot join."""
    others = [name for name in written.cells if name != "line"]
    if "line" not in written.cells or not others:
        return None
    return (f"Bar_2 elements beside {_elements(others)}: meshio {meshio.__version__}'s writer writes several "
            f"element types as one zone of quadrangles or hexahedra, which lines cannot join")


def _tetgen_float_element_fields(written, _fileName):
    """meshio's TetGen reader reads a file's element attributes as integers."""
    fields = [name for name, per_type in written.cell_data.items()
              if per_type and any(values.dtype.kind == "f" for values in per_type.values())]
    if not fields:
        return None
    return (f"float element fields ({_listed([repr(name) for name in fields])}): meshio {meshio.__version__} "
            f"cannot read such a file back")


def _every_field(written):
    """(kind, name, values in the mesh's element order) of each node and element field of the written
    mesh that has values for every element type."""
    for kind in ("node field", "element field"):
        for name in (written.point_data if kind == "node field" else written.cell_data):
            values = _field_values(written, kind, name)
            if values is not None:
                yield kind, name, values


def _flat_fields(written, _fileName):
    """meshio's TetGen writer prints each row of a field of two dimensions, even of one column, as
    numpy's text of the row (which its reader cannot read), or fails to where it prints numbers."""
    for kind, name, values in _every_field(written):
        if values.ndim != 1:
            return (f"the {kind} {name!r} of shape {values.shape}: meshio {meshio.__version__}'s writer "
                    f"writes each of its rows as numpy's text of an array, which its reader cannot read")
    return None


# The columns of the fields meshio's XDMF writer (5.3.5) names an attribute type for: Scalar, Vector,
# Tensor6 and Tensor.
_XDMF_COLUMNS = (1, 2, 3, 6, 9)


def _xdmf_columns(written, _fileName):
    """meshio's XDMF writer names the attribute type of each field by its columns, and fails (an empty
    ReadError) on a field of other columns."""
    for kind, name, values in _every_field(written):
        if values.ndim == 2 and values.shape[1] not in _XDMF_COLUMNS:
            return (f"the {kind} {name!r} of {_counted(values.shape[1], 'column')}: meshio {meshio.__version__}'s "
                    f"writer gives XDMF attributes of {_listed([str(n) for n in _XDMF_COLUMNS], 'or')} columns only")
    return None


def _no_columns(reading):
    """A limit of a writer (H5M's, whose HDF5 datasets take no zero-sized dimension) that fails on, or a
    reader (VTU's, which cannot join the values of an array of no components) that cannot read back, a
    field of no columns."""
    def limit(written, _fileName):
        for kind, name, values in _every_field(written):
            if values.ndim == 2 and values.shape[1] == 0:
                return f"the {kind} {name!r} of no columns (shape {values.shape}): {_failing(reading, 'it')}"
        return None
    return limit


def _tags_without_elements(written, _fileName):
    """meshio's FLAC3D reader reads the ids of a group of no zones as floats, which it then cannot index
    with."""
    names = [repr(name) for name, count in written.cell_set_sizes.items() if count == 0]
    if not names:
        return None
    return (f"the element tag{'s' if len(names) > 1 else ''} {_listed(names)}, without elements: "
            f"{_failing(True, 'it')}")


def _names_not_text(written, _fileName):
    """meshio's writers of most formats take a field's name for text (they join, encode or look into
    it), and fail on another."""
    for kind, name, _ in _every_field(written):
        if not isinstance(name, str):
            return f"the {kind} name {name!r}, which is not text: meshio {meshio.__version__}'s writer takes text only"
    return None


def _wkt_coordinates(written, _fileName):
    """meshio's WKT writer prints the coordinates of the triangles' nodes as Python prints them: with
    an exponent below 1e-4 and from 1e16 on, and 'inf' and 'nan'."""
    rows = written.cells.get("triangle")
    points = written.points
    if rows is None or points.ndim != 2:
        return None
    used = numpy.zeros(len(points), dtype=bool)
    used[rows.reshape(-1)] = True
    with numpy.errstate(invalid="ignore"):
        plain = (points == 0) | ((numpy.abs(points) >= 1e-4) & (numpy.abs(points) < 1e16))
    for index in numpy.flatnonzero(~plain & used[:, None]):
        text = str(float(points.reshape(-1)[index]))
        if not re.fullmatch(_WKT_NUMBER, text):
            return (f"{_coordinate(points, index)}: meshio {meshio.__version__} writes it as {text!r}, and its "
                    f"reader reads plain decimals only, without an exponent")
    return None


def _xdmf_name_with_colon(_written, fileName):
    """meshio names the data of an XDMF file '<name of the .h5 file>:<path>' and splits that at ':'."""
    name = pathlib.PurePath(os.fspath(fileName)).with_suffix(".h5").name
    if ":" not in name:
        return None
    return (f"a file name holding ':' ({os.path.basename(os.fspath(fileName))!r}): meshio "
            f"{meshio.__version__} writes the name of its .h5 file into it, followed by ':' and a path, and then "
            f"cannot read it back")


def _numpy_value_texts():
    """numpy's text of one of its numbers, where it is not the number's plain text (numpy 2 writes
    'np.float64(0.5)'), else None."""
    text = repr(numpy.float64(0.5))
    return None if text == "0.5" else text


def _element_field_value_texts(written, _fileName):
    """meshio's DOLFIN writer writes element fields with `repr` of each value."""
    text = _numpy_value_texts()
    if text is None or not written.cell_data:
        return None
    return (f"element fields ({_listed([repr(name) for name in written.cell_data])}): meshio "
            f"{meshio.__version__} writes their values as numpy 2's value texts ({text}), which its reader "
            f"cannot read")


def _ugrid_value_texts(_written, fileName):
    """meshio's UGRID writer writes the numbers of its text files with `repr` of each; its binary files,
    named as '<name>.b8.ugrid' and the like, hold numbers."""
    text = _numpy_value_texts()
    file_type = getattr(getattr(getattr(meshio, "ugrid", None), "_ugrid", None), "determine_file_type", None)
    if text is None or (file_type is not None and file_type(os.fspath(fileName)).get("type") != "ascii"):
        return None
    return (f"nodes and elements in a text file: meshio {meshio.__version__} writes their numbers as numpy 2's "
            f"value texts ({text}), which its reader cannot read")


_SU2_TYPES = ("line", "triangle", "quad", "tetra", "pyramid", "wedge", "hexahedron")
# The types meshio's XDMF reader finds in a mixed topology as its writer puts them there: its writer gives
# points a count the reader does not skip, and second-order types numbers the reader does not know.
_XDMF_MIXED_TYPES = frozenset(("line", "triangle", "quad", "tetra", "pyramid", "wedge", "hexahedron"))
# The cell types meshio's writers of these formats have a name for (5.3.5).
_TECPLOT_TYPES = ("line", "triangle", "quad", "tetra", "pyramid", "wedge", "hexahedron")
_ANSYS_TYPES = ("triangle", "quad", "tetra", "pyramid", "wedge", "hexahedron")

# The limits of each format's writer and of its reader.
_WRITER_LIMITS = {
    "flac3d": (_solids_only, _three_coordinates_only),
    "obj": (_types_taken(("triangle", "quad")), _three_coordinates_only),
    "cgns": (_three_coordinates_only,),
    "tetgen": (_three_coordinates_only, _flat_fields),
    "xdmf": (_xdmf_columns,),
    "h5m": (_types_taken(("line", "triangle", "tetra")), _h5m_element_fields, _no_columns(False)),
    "ugrid": (_types_failing(("triangle", "quad")),),
    "su2": (_su2_boundary,),
    "tecplot": (_no_elements(False), _tecplot_lines_beside_others, _types_taken(_TECPLOT_TYPES)),
    "dolfin-xml": (_no_elements(False), _types_taken(("triangle", "tetra"))),
    "ansys": (_types_taken(_ANSYS_TYPES),),
    "medit": (_no_nodes(False), _one_integer_each("node field", "Medit's references", _first_integer_node_field),
              _one_integer_each("element field", "Medit's references", _first_integer_field)),
    "netgen": (_one_integer_each("element field", "Netgen's index", _netgen_index_field),),
    "svg": (_svg_flat,),
}
_READER_LIMITS = {
    "su2": (_su2_inner,),
    "xdmf": (_xdmf_name_not_utf8, _xdmf_name_with_colon, _xdmf_mixed_types),
    "avsucd": (_fields_beside_several_types(_first_integer_field),
               _one_integer_each("element field", "AVS-UCD's material", _first_integer_field), _one_node),
    "netgen": (_one_node,),
    "ply": (_three_coordinates_read, _ply_int16_node_fields),
    "hmf": (_fields_beside_several_types(lambda written: None),),
    "med": (_no_nodes(True),),
    "cgns": (_no_elements(True),),
    "tetgen": (_no_elements(True), _tetgen_float_element_fields, _flat_fields),
    "wkt": (_three_coordinates_read, _wkt_coordinates),
    "dolfin-xml": (_element_field_value_texts,),
    "ugrid": (_ugrid_value_texts,),
    "vtu": (_no_columns(True),),
    "flac3d": (_tags_without_elements,),
}
# The limits of every format's writer, looked for after those of its own.
_EVERY_WRITER_LIMITS = (_names_not_text,)


def _limits_met(limits, written, fileName):
    """What of the mesh each of `limits` finds, as one text ('...; nor ...'), or None."""
    found = [text for limit in limits if (text := limit(written, fileName))]
    return "; nor ".join(found) or None
