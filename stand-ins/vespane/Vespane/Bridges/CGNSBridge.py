"""Conversions between Vespane meshes and CGNS/Python trees.

A CGNS/Python node is the list ``[name, value, children, label]``, ``value`` a numpy array or None.
`CGNSToMesh` reads base 0, zone 0 of a tree:

- the zone must be unstructured (``ZoneType_t``; a structured zone is a ValueError);
- ``GridCoordinates_t``: ``CoordinateX`` [, ``CoordinateY`` [, ``CoordinateZ``]] give the nodes;
- every ``Elements_t`` section (value ``[type code, 0]``; ``ElementRange`` 1-based ``[start, end]``;
  ``ElementConnectivity`` 1-based and flat) gives elements. Sections must number the elements
  1..N without gaps or overlaps. Mid-edge nodes of HEXA_20 and PENTA_15 are renumbered from the
  CGNS order to the library's (VTK) order; HEXA_27, MIXED and polyhedral sections are refused;
- ``FlowSolution_t`` with ``GridLocation`` ``Vertex`` (the default) give node fields, with
  ``CellCenter`` element fields; a ``DataArray_t`` has one row per node, or per element in CGNS
  element-number order (n or n x k values);
- ``ZoneBC_t``/``BC_t`` with a ``PointList`` (or ``PointRange``) give node tags (``Vertex``, the
  default) or element tags (any other location: the points are element numbers). The tag is named
  after the ``BC_t`` node, or after its ``TagName`` descriptor when it has one.

Character values may be ``S1`` arrays or texts. A malformed tree raises ValueError, TypeError,
KeyError or IndexError.

`MeshToCGNS` writes the inverse tree (used to build datasets).
"""
import numpy

from ..MeshContainers import ElementsDescription as ED
from ..MeshContainers.Mesh import Mesh
from ..Types import VespaneIndex

ET = ED.ElementType

# Position i of a CGNS element holds the library's (VTK-ordered) local node _CGNS_FROM_VTK[et][i].
# CGNS lists the vertical edges before the top ones; VTK lists them last.
_CGNS_FROM_VTK = {
    ET.Hexahedron_20: numpy.array([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 12, 13, 14, 15]),
    ET.Wedge_15: numpy.array([0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 9, 10, 11]),
}
_VTK_FROM_CGNS = {et: numpy.argsort(perm) for et, perm in _CGNS_FROM_VTK.items()}
# Face-centre order of 27-node hexahedra is not settled between the two conventions: refused.
_REFUSED = {ET.Hexahedron_27}


# ---- reading ---------------------------------------------------------------------------------

def _check(node, where):
    if not isinstance(node, (list, tuple)) or len(node) != 4:
        raise ValueError(f"{where}: a CGNS node must be a list [name, value, children, label]")
    if not isinstance(node[2], (list, tuple)):
        raise ValueError(f"{where}: the children of CGNS node {node[0]!r} must be a list")
    return node


def _children(node, label):
    return [child for child in node[2] if _check(child, node[0])[3] == label]


def _child(node, name, required=False):
    for child in node[2]:
        if _check(child, node[0])[0] == name:
            return child
    if required:
        raise ValueError(f"CGNS node {node[0]!r} has no {name} child")
    return None


def _first(node, label):
    found = _children(node, label)
    if not found:
        raise ValueError(f"CGNS node {node[0]!r} has no {label} child")
    return found[0]


def _text(value, where):
    """The text of a character value (an S1 array or a text)."""
    if isinstance(value, str):
        return value
    array = numpy.asarray(value) if value is not None else None
    if array is None or array.dtype.kind != "S":
        raise TypeError(f"{where} must be a character value")
    return array.tobytes().decode("ascii").rstrip("\x00 ")


def _location(node, default="Vertex"):
    grid = _children(node, "GridLocation_t")
    return _text(grid[0][1], f"GridLocation of {node[0]!r}") if grid else default


def _integers(value, where):
    array = numpy.asarray(value)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{where} must hold integers, not {array.dtype}")
    return array.astype(VespaneIndex, copy=False).ravel()


def _coordinates(zone):
    grid = _first(zone, "GridCoordinates_t")
    columns = []
    for axis in "XYZ":
        node = _child(grid, "Coordinate" + axis)
        if node is None:
            break
        columns.append(numpy.asarray(node[1], dtype=numpy.float64).ravel())
    if not columns:
        raise ValueError("CGNS grid coordinates have no CoordinateX")
    if any(c.shape != columns[0].shape for c in columns):
        raise ValueError("CGNS coordinate arrays differ in length")
    nodes = numpy.empty((columns[0].shape[0], len(columns)), dtype=numpy.float64)
    for i, column in enumerate(columns):
        nodes[:, i] = column
    return nodes


def _sections(zone, n_nodes):
    """[(first element number, element type, (k, m) 0-based connectivity)] sorted by number."""
    sections = []
    for node in _children(zone, "Elements_t"):
        header = _integers(node[1], f"value of {node[0]!r}")
        code = int(header[0])
        et = ED.typeFromCgns.get(code)
        if et is None or et in _REFUSED:
            raise ValueError(f"CGNS element type {code} of section {node[0]!r} is not supported")
        bounds = _integers(_child(node, "ElementRange", True)[1], f"ElementRange of {node[0]!r}")
        flat = _integers(_child(node, "ElementConnectivity", True)[1], f"ElementConnectivity of {node[0]!r}")
        width = ED.numberOfNodes[et]
        count = int(bounds[1] - bounds[0] + 1)
        if count < 0 or flat.shape[0] != count * width:
            raise ValueError(f"section {node[0]!r}: {flat.shape[0]} connectivity entries for "
                             f"{count} {et.name} elements")
        conn = flat.reshape(count, width) - 1
        # One pass for both bounds: seen unsigned, a negative index is larger than any node count.
        if conn.size and conn.view(numpy.uint64).max() >= n_nodes:
            raise IndexError(f"section {node[0]!r} refers to nodes outside 1..{n_nodes}")
        if et in _VTK_FROM_CGNS:
            conn = conn[:, _VTK_FROM_CGNS[et]]
        sections.append((int(bounds[0]), et, conn))
    sections.sort(key=lambda s: s[0])
    expected = 1
    for start, et, conn in sections:
        if start != expected:
            raise ValueError(f"CGNS element sections must number elements 1..N without gaps; "
                             f"a section starts at {start}, expected {expected}")
        expected += conn.shape[0]
    return sections


def _field(node, rows, what):
    values = numpy.asarray(node[1])
    if values.ndim == 0 or values.shape[0] != rows:
        raise ValueError(f"{what} field {node[0]!r} has {values.shape[0] if values.ndim else 0} rows "
                         f"for {rows} {what}s")
    return values


class _ElementOrder:
    """CGNS element numbers (minus one) to global element ids: containers in type order, rows
    within a container. When the sections already come in type order the two orders agree and
    nothing is built or copied."""

    def __init__(self, mesh, placement):
        values = [et.value for et, _, _ in placement]
        self._map = None
        if values != sorted(values):
            starts = {et: start for et, _, start in mesh.elements.GetOffsets()}
            self._map = numpy.concatenate([numpy.arange(starts[et] + first, starts[et] + first + k,
                                                        dtype=VespaneIndex) for et, first, k in placement])

    def to_global_ids(self, numbers):
        return numbers if self._map is None else self._map[numbers]

    def to_global_rows(self, values):
        if self._map is None:
            return values
        rows = numpy.empty_like(values)
        rows[self._map] = values
        return rows


def CGNSToMesh(tree):
    """A Vespane mesh of base 0, zone 0 of a CGNS/Python tree."""
    _check(tree, "CGNS tree")
    base = _first(tree, "CGNSBase_t")
    zone = _first(base, "Zone_t")
    zone_type = _children(zone, "ZoneType_t")
    if zone_type and _text(zone_type[0][1], "ZoneType") != "Unstructured":
        raise ValueError(f"CGNS zone {zone[0]!r} is {_text(zone_type[0][1], 'ZoneType')}; "
                         f"only unstructured zones are supported")

    nodes = _coordinates(zone)
    n = nodes.shape[0]
    size = numpy.asarray(zone[1]) if zone[1] is not None else None
    if size is not None and size.size and int(size.ravel()[0]) != n:
        raise ValueError(f"CGNS zone {zone[0]!r} declares {int(size.ravel()[0])} vertices, "
                         f"its coordinates give {n}")
    mesh = Mesh()
    # What SetNodes(nodes, generateOriginalIDs=True) does, without copying the fresh array again.
    mesh.nodes = nodes
    mesh.originalIDNodes = numpy.arange(n, dtype=VespaneIndex)

    sections = _sections(zone, n)
    placement = []
    for _, et, conn in sections:
        container = mesh.elements.GetElementsOfType(et)
        placement.append((et, container.GetNumberOfElements(), conn.shape[0]))
        container.AddNewElements(conn)
    m = sum(k for _, _, k in placement)
    order = _ElementOrder(mesh, placement)

    for solution in _children(zone, "FlowSolution_t"):
        location = _location(solution)
        for node in _children(solution, "DataArray_t"):
            if location == "Vertex":
                mesh.nodeFields[node[0]] = _field(node, n, "node")
            elif location == "CellCenter":
                mesh.elemFields[node[0]] = order.to_global_rows(_field(node, m, "element"))
            else:
                raise ValueError(f"CGNS solution {solution[0]!r} at {location} is not supported")

    for zone_bc in _children(zone, "ZoneBC_t"):
        for bc in _children(zone_bc, "BC_t"):
            descriptor = _child(bc, "TagName")
            name = _text(descriptor[1], "TagName") if descriptor is not None else bc[0]
            point_list = _child(bc, "PointList")
            if point_list is not None:
                points = _integers(point_list[1], f"PointList of {bc[0]!r}") - 1
            else:
                bounds = _integers(_child(bc, "PointRange", True)[1], f"PointRange of {bc[0]!r}")
                points = numpy.arange(bounds[0] - 1, bounds[-1], dtype=VespaneIndex)
            location = _location(bc)
            limit = n if location == "Vertex" else m
            if points.size and (points.min() < 0 or points.max() >= limit):
                raise IndexError(f"BC {bc[0]!r} refers to points outside 1..{limit}")
            if location == "Vertex":
                mesh.nodesTags.CreateTag(name).AddToTag(points)
            else:
                mesh.AddElementsToTag(order.to_global_ids(points), name)
    return mesh


# ---- writing ---------------------------------------------------------------------------------

def _chars(text):
    return numpy.frombuffer(text.encode("ascii"), dtype="S1").copy()


def _data_array(name, values):
    array = numpy.asarray(values)
    if array.dtype.kind not in "biuf":
        raise ValueError(f"field {name!r} of dtype {array.dtype} cannot be stored in CGNS")
    return [str(name), array, [], "DataArray_t"]


def MeshToCGNS(mesh):
    """A CGNS/Python tree of one base and one unstructured zone holding the mesh: coordinates, one
    section per element container (global element order), node and element fields, node and
    element tags as boundary conditions."""
    nodes = numpy.asarray(mesh.nodes, dtype=numpy.float64)
    n, dim = nodes.shape
    if not 1 <= dim <= 3:
        raise ValueError(f"CGNS coordinates have 1 to 3 components, the mesh has {dim}")
    coordinates = [[f"Coordinate{axis}", numpy.ascontiguousarray(nodes[:, i]), [], "DataArray_t"]
                   for i, axis in enumerate("XYZ"[:dim])]

    sections, number = [], 1
    cell_dim = 0
    for et, container in mesh.elements.items():
        k = container.GetNumberOfElements()
        if not k:
            continue
        if et in _REFUSED:
            raise ValueError(f"{et.name} elements cannot be stored in CGNS")
        conn = numpy.asarray(container.connectivity)
        if et in _CGNS_FROM_VTK:
            conn = conn[:, _CGNS_FROM_VTK[et]]
        sections.append([f"Elements_{et.name}", numpy.array([ED.cgnsCode[et], 0], dtype=numpy.int32), [
            ["ElementRange", numpy.array([number, number + k - 1], dtype=numpy.int64), [], "IndexRange_t"],
            ["ElementConnectivity", (conn.astype(numpy.int64) + 1).ravel(), [], "DataArray_t"],
        ], "Elements_t"])
        number += k
        cell_dim = max(cell_dim, ED.dimensionality[et])
    n_cells = sum(c.GetNumberOfElements() for et, c in mesh.elements.items()
                  if ED.dimensionality[et] == cell_dim)

    zone_children = [
        ["ZoneType", _chars("Unstructured"), [], "ZoneType_t"],
        ["GridCoordinates", None, coordinates, "GridCoordinates_t"],
        *sections,
    ]
    for name, location, fields in (("PointData", "Vertex", mesh.nodeFields),
                                   ("CellData", "CellCenter", mesh.elemFields)):
        if fields:
            zone_children.append([name, None, [["GridLocation", _chars(location), [], "GridLocation_t"]]
                                  + [_data_array(k, v) for k, v in fields.items()], "FlowSolution_t"])

    bcs, used = [], set()

    def add_bc(tag_name, points, location):
        bc_name, suffix = tag_name, 1
        while bc_name in used:
            bc_name, suffix = f"{tag_name}.{suffix}", suffix + 1
        used.add(bc_name)
        children = [["PointList", (numpy.asarray(points, dtype=numpy.int64) + 1).reshape(1, -1), [], "IndexArray_t"],
                    ["GridLocation", _chars(location), [], "GridLocation_t"]]
        if bc_name != tag_name:
            children.append(["TagName", _chars(tag_name), [], "Descriptor_t"])
        bcs.append([bc_name, _chars("BCTypeUserDefined"), children, "BC_t"])

    for tag in mesh.nodesTags:
        add_bc(tag.name, tag.GetIds(), "Vertex")
    for name in mesh.elements.GetTagsNames():
        add_bc(name, mesh.GetElementsInTag(name), "CellCenter")
    if bcs:
        zone_children.append(["ZoneBC", None, bcs, "ZoneBC_t"])

    zone = ["Zone", numpy.array([[n, n_cells, 0]], dtype=numpy.int64), zone_children, "Zone_t"]
    base = ["Base", numpy.array([cell_dim, dim], dtype=numpy.int32), [zone], "CGNSBase_t"]
    return ["CGNSTree", None, [["CGNSLibraryVersion", numpy.array([4.2], dtype=numpy.float32), [],
                                "CGNSLibraryVersion_t"], base], "CGNSTree_t"]
