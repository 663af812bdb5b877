"""Creation of meshes from geometry and conversion between element kinds.

Structured meshes number their nodes x-major: node (i, j) of a square is i * ny + j, node
(i, j, k) of a cube (i * ny + j) * nz + k; cells follow the same order. Every element made here has
positive measure in its type's own (VTK) node order.

How fields, tags and ids follow a conversion (one policy for all of them):

- nodes kept keep their index; new nodes (edge middles, face and body centres) are appended;
- element fields: each new element takes the row of the element it comes from (so the element id
  field follows its parent); element tags: a new element joins every tag of its parent; the
  containers' original ids are the parents' ones;
- node fields on new nodes: floating and complex fields take the mean of the parent nodes, fields of
  other kinds are dropped (the id field "corvane_node_id" among them, so a document numbers the
  nodes afresh); node tags: a new node joins a tag when all its parent nodes are in it; new nodes get
  original ids after the largest one;
- nodes that a linearisation leaves unused are removed, with their rows of every node field and
  their place in the node tags.

Fields whose row count differs from the node or element count are refused (ValueError) before
anything changes.
"""
import itertools
import math
import numbers

import numpy

from .. import _creation
from .._arrays import as_ids, frozen, node_coordinates as _coordinates
from ..MeshContainers import ElementsDescription as ED
from ..MeshContainers.ElementsContainers import AllElements, ElementsContainer
from ..MeshContainers.Mesh import Mesh
from ..Types import VespaneFloat, VespaneIndex

ET = ED.ElementType

#: The largest count or index the library's 64-bit ids hold.
_LARGEST_ID = 2**63 - 1

#: The most axes a point or a structured grid has.
_MOST_AXES = 3

#: (elements made of one grid cell, nodes of each) of a structured grid, by its axes and whether it is
#: made of simplices.
_GRID_CELLS = {(1, False): (1, 2), (2, False): (1, 4), (2, True): (2, 3), (3, False): (1, 8), (3, True): (6, 4)}

#: Elements one refinement makes of one element of each type that SubDivideMesh refines.
_REFINEMENT = {ET.Point_1: 1, ET.Bar_2: 2, ET.Triangle_3: 4, ET.Quadrangle_4: 4, ET.Tetrahedron_4: 8,
               ET.Hexahedron_8: 8}


# ---- argument checks -------------------------------------------------------------------------------

def _integer(value, name, minimum):
    """`value` as an int, refusing bools and non-integers (TypeError) and values below `minimum`."""
    if isinstance(value, (bool, numpy.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    value = int(value)
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    if value > _LARGEST_ID:
        raise ValueError(f"{name} must lie within the 64-bit id range, got {value}")
    return value


def _real(value, name):
    """`value` as a finite float, refusing bools and non-numbers (TypeError)."""
    if isinstance(value, (bool, numpy.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{name} must be finite, got {value}")
    return value


def _flag(value, name):
    if not isinstance(value, (bool, numpy.bool_)):
        raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
    return bool(value)


def _entries(values, limit=None):
    """The entries of a sequence as a list, read by iterating: a length the object reports is not
    trusted (it may differ from what it holds, or be too large to allocate). With `limit`, at most
    limit + 1 entries are read. None when `values` is no sequence: a text, a mapping or an object
    without a length (an iterator or generator, which may never end, is none here)."""
    if isinstance(values, (str, bytes, dict)) or not hasattr(values, "__len__"):
        return None
    try:
        iterator = iter(values)
    except TypeError:
        return None
    if limit is None:
        return [value for value in iterator]  # a comprehension asks for no length hint
    return list(itertools.islice(iterator, limit + 1))


def _sequence(values, name, length):
    """The entries of a sequence of `length` values."""
    entries = _entries(values, length)
    if entries is None:
        raise TypeError(f"{name} must be a sequence of {length} values, not {type(values).__name__}")
    if len(entries) != length:
        got = "more" if len(entries) > length else len(entries)
        raise ValueError(f"{name} must have {length} values, got {got}")
    return entries


def _dimensions(values, length):
    return [_integer(v, "every dimension", 2) for v in _sequence(values, "dimensions", length)]


def _vector(values, name, length, positive=False):
    out = numpy.array([_real(v, name + " entries") for v in _sequence(values, name, length)], dtype=VespaneFloat)
    if positive and not (out > 0).all():
        raise ValueError(f"{name} must be positive, got {out.tolist()}")
    return out


def _point(value, name):
    """A bar end point: a number (one coordinate) or a sequence of one to three numbers."""
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, numpy.bool_)):
        return numpy.array([_real(value, name)], dtype=VespaneFloat)
    entries = _entries(value, _MOST_AXES)
    if not entries:
        raise TypeError(f"{name} must be a number or a sequence of numbers, not {type(value).__name__}")
    if len(entries) > _MOST_AXES:
        raise ValueError(f"{name} must have 1 to {_MOST_AXES} coordinates, got more")
    return _vector(entries, name, len(entries))


def _element_type(key, what):
    """An ElementType member from a member or its name; Element_NA and other values are refused."""
    if isinstance(key, ET):
        member = key
    elif isinstance(key, str):
        member = ET.__members__.get(key)
        if member is None:
            raise ValueError(f"unknown element type {key!r} in {what}")
    else:
        raise TypeError(f"{what} must name element types by ElementType member or name, not {type(key).__name__}")
    if member is ET.Element_NA:
        raise ValueError(f"Element_NA is no element type to create elements of ({what})")
    return member


def _mapping_items(value, name):
    if not hasattr(value, "items"):
        raise TypeError(f"{name} must be a mapping, not {type(value).__name__}")
    return list(value.items())


def _require_memory(byte_count, what):
    """Refuses (MemoryError) a result larger than the memory available now, before making it."""
    _creation.require_memory(float(byte_count), what)


def _require_grid(dims, simplices):
    """Refuses a structured grid whose ids would pass the 64-bit range (ValueError) or whose arrays
    together (coordinates, connectivity, original ids, an element tag) would not fit in the memory
    available now (MemoryError), before any of them is made: each array alone may fit where all of them
    do not."""
    nodes = math.prod(dims)
    split, width = _GRID_CELLS[len(dims), simplices]
    elements = split * math.prod(d - 1 for d in dims)
    what = f"a grid of {' x '.join(str(d) for d in dims)} nodes"
    if max(nodes, elements * width) > _LARGEST_ID:
        raise ValueError(f"{what} would pass the 64-bit id range")
    _require_memory(8 * nodes * (len(dims) + 1) + 8 * elements * (width + 2), what)


# ---- building meshes -------------------------------------------------------------------------------

def _container(elementType, connectivity, originalIds=None):
    """A container over rows the library made (kept as they are, not copied again)."""
    container = ElementsContainer(elementType)
    rows = connectivity.shape[0]
    container._connectivity = frozen(connectivity)
    container._originalIds = frozen(numpy.arange(rows, dtype=VespaneIndex) if originalIds is None
                                    else numpy.ascontiguousarray(originalIds, dtype=VespaneIndex))
    return container


def _mesh_over(nodes, blocks):
    """A new mesh over the library's own node array and (type code, connectivity) blocks; blocks of
    one type are joined in the order given."""
    mesh = Mesh()
    mesh.nodes = nodes
    mesh.originalIDNodes = numpy.arange(nodes.shape[0], dtype=VespaneIndex)
    groups = {}
    for code, connectivity in blocks:
        groups.setdefault(ET(code), []).append(connectivity)
    for elementType, parts in groups.items():
        joined = parts[0] if len(parts) == 1 else numpy.concatenate(parts)
        mesh.elements.AddContainer(_container(elementType, joined))
    return mesh


def _tag_grid(mesh, dims):
    """Boundary node tags (x0, x1, y0, y1, z0, z1) and one element tag per container naming the
    dimension ("1D", "2D", "3D")."""
    ids = numpy.arange(mesh.GetNumberOfNodes(), dtype=VespaneIndex).reshape(dims)
    every = slice(None)
    for axis, letter in enumerate("xyz"[:len(dims)]):
        for end, side in (("0", 0), ("1", -1)):
            # A C-ordered slice of the x-major numbering, raveled, is ascending: no sort needed.
            face = ids[(every,) * axis + (side,)]
            mesh.nodesTags.CreateTag(letter + end)._ids = frozen(numpy.ascontiguousarray(face).ravel())
    _tag_dimension(mesh)


def _tag_dimension(mesh):
    for elementType, container in mesh.elements.items():
        name = f"{ED.dimensionality[elementType]}D"
        container.tags.CreateTag(name)._ids = frozen(numpy.arange(container.GetNumberOfElements(), dtype=VespaneIndex))


def _grid(dimensions, origin, spacing, simplices, axes):
    dims = _dimensions(dimensions, axes)
    origin = _vector(origin, "origin", axes)
    spacing = _vector(spacing, "spacing", axes, positive=True)
    simplices = _flag(simplices, "ofTetras" if axes == 3 else "ofTriangles")
    _require_grid(dims, simplices)
    nodes, code, connectivity = _creation.grid(dims, origin, spacing, simplices)
    mesh = _mesh_over(nodes, [(code, connectivity)])
    _tag_grid(mesh, dims)
    return mesh


def CreateSquare(dimensions=(2, 2), origin=(-1.0, -1.0), spacing=(1.0, 1.0), ofTriangles=False):
    """A structured square of nx x ny nodes at origin + (i, j) * spacing, numbered x-major, with
    counter-clockwise Quadrangle_4 cells or two Triangle_3 per cell. Every dimension must be at
    least 2 and the spacing positive."""
    return _grid(dimensions, origin, spacing, ofTriangles, 2)


def CreateCube(dimensions=(2, 2, 2), origin=(-1.0, -1.0, -1.0), spacing=(1.0, 1.0, 1.0), ofTetras=False):
    """A structured cube of nx x ny x nz nodes, numbered x-major, with Hexahedron_8 cells or six
    Tetrahedron_4 per cell (cut around each cell's diagonal from its first to its opposite node, so
    neighbouring cells agree on their shared faces)."""
    return _grid(dimensions, origin, spacing, ofTetras, 3)


def CreateDisk(nr=10, nTheta=10, r0=0.5, r1=1.0, theta0=0.0, theta1=math.pi / 2, ofTriangles=False):
    """A structured disk sector: node (i, j) at r_i (cos t_j, sin t_j), radii and angles evenly
    spaced, numbered i * nTheta + j, with quadrangles or two triangles per cell.

    A zero inner radius gives one centre node (node 0) surrounded by triangles; an angular range
    of a whole turn closes the ring (the last angle is the first one). Needs 0 <= r0 < r1,
    theta0 != theta1, a range of at most a whole turn (then at least 4 angular points) and an
    angular step below half a turn (a cell spanning pi or more has no positive area).
    """
    nr = _integer(nr, "nr", 2)
    nTheta = _integer(nTheta, "nTheta", 2)
    r0, r1 = _real(r0, "r0"), _real(r1, "r1")
    theta0, theta1 = _real(theta0, "theta0"), _real(theta1, "theta1")
    triangles = _flag(ofTriangles, "ofTriangles")
    if r0 < 0 or r1 <= r0:
        raise ValueError(f"a disk needs 0 <= r0 < r1, got r0={r0} and r1={r1}")
    span = abs(theta1 - theta0)
    if span == 0 or span > 2 * math.pi * (1 + 1e-9):
        raise ValueError(f"a disk needs an angular range above 0 and at most a whole turn, got {theta0} to {theta1}")
    if abs(span - 2 * math.pi) <= 2e-9 * math.pi and nTheta < 4:
        raise ValueError("a whole-turn disk needs at least 4 angular points")
    step = span / (nTheta - 1)
    if step >= math.pi * (1 - 1e-9):
        raise ValueError(f"a disk needs an angular step below half a turn (pi), got {step} with {nTheta} angular "
                         f"points from {theta0} to {theta1}: cells that wide have zero or negative area; give more "
                         f"angular points")
    nodes, blocks = _creation.disk(nr, nTheta, r0, r1, theta0, theta1, triangles)
    mesh = _mesh_over(nodes, blocks)
    _tag_dimension(mesh)
    return mesh


def CreateUniformMeshOfBars(startPoint, stopPoint, nbPoints=50, secondOrder=False):
    """nbPoints evenly spaced element end points from startPoint to stopPoint, joined by Bar_2
    elements (or Bar_3 with a middle node each when secondOrder). The points are numbers (one
    coordinate) or sequences of one common length, 1 to 3."""
    start, stop = _point(startPoint, "startPoint"), _point(stopPoint, "stopPoint")
    if start.shape != stop.shape:
        raise ValueError(f"startPoint and stopPoint need the same number of coordinates, got "
                         f"{start.shape[0]} and {stop.shape[0]}")
    if (start == stop).all():
        raise ValueError("startPoint and stopPoint must differ")
    count = _integer(nbPoints, "nbPoints", 2)
    nodes, code, connectivity = _creation.bars(start, stop, count, _flag(secondOrder, "secondOrder"))
    mesh = _mesh_over(nodes, [(code, connectivity)])
    ends = [0, nodes.shape[0] - 1]
    mesh.nodesTags.CreateTag("x0").SetIds(ends[:1])
    mesh.nodesTags.CreateTag("x1").SetIds(ends[1:])
    _tag_dimension(mesh)
    return mesh


def _new_container(elementType, connectivity, node_count):
    """A container of the given rows, each checked to name nodes among the first `node_count`."""
    container = ElementsContainer(elementType)
    container.AddNewElements(connectivity)
    _creation.check_nodes([(elementType.value, container.connectivity, 0)], node_count)
    return container


def CreateMeshOf(points, connectivity, elementType):
    """A mesh of one element type: one node per row of points, one element per row of connectivity
    (each row the type's node count of indices into the points)."""
    elementType = _element_type(elementType, "CreateMeshOf")
    mesh = Mesh()
    mesh.SetNodes(points, generateOriginalIDs=True)
    mesh.elements.AddContainer(_new_container(elementType, connectivity, mesh.GetNumberOfNodes()))
    return mesh


def CreateMeshOfTriangles(points, triangles):
    """A mesh of Triangle_3 elements (see CreateMeshOf)."""
    return CreateMeshOf(points, triangles, ET.Triangle_3)


def _rows_of(values, count, what):
    array = numpy.asarray(values)
    if array.ndim == 0 or array.shape[0] != count:
        rows = "a scalar" if array.ndim == 0 else f"{array.shape[0]} rows"
        raise ValueError(f"{what} has {rows} for {count} entries")
    return array


def CreateMeshFromCellsDict(points, cellsDict, pointFields=None, cellFields=None, cellFieldInDictOrder=True,
                            originalIds=None, cellsOriginalIds=None):
    """A mesh from points and a mapping {element type or its name: connectivity}.

    pointFields {name: one row per point} become node fields; cellFields {name: one row per cell}
    element fields, their rows given block after block in the mapping's order when
    cellFieldInDictOrder (reordered to the mesh's element order, containers in type order), else
    already in that order. originalIds gives the node original ids, cellsOriginalIds
    {type or name: ids} the containers' ones.
    """
    mesh = Mesh()
    mesh.SetNodes(points, generateOriginalIDs=True)
    n_nodes = mesh.GetNumberOfNodes()
    in_dict_order = _flag(cellFieldInDictOrder, "cellFieldInDictOrder")
    dict_order = []
    for key, connectivity in _mapping_items(cellsDict, "cellsDict"):
        elementType = _element_type(key, "cellsDict")
        if elementType in mesh.elements:
            raise ValueError(f"cellsDict names {elementType.name} twice")
        mesh.elements.AddContainer(_new_container(elementType, connectivity, n_nodes))
        dict_order.append(elementType)
    if originalIds is not None:
        mesh.originalIDNodes = _rows_of(as_ids(originalIds, "originalIds"), n_nodes, "originalIds")
    for key, ids in _mapping_items({} if cellsOriginalIds is None else cellsOriginalIds, "cellsOriginalIds"):
        elementType = _element_type(key, "cellsOriginalIds")
        if elementType not in mesh.elements:
            raise ValueError(f"cellsOriginalIds names {elementType.name}, which cellsDict does not hold")
        mesh.elements[elementType].originalIds = ids
    node_fields = {name: _rows_of(values, n_nodes, f"point field {name!r}")
                   for name, values in _mapping_items({} if pointFields is None else pointFields, "pointFields")}
    n_elements = mesh.GetNumberOfElements()
    order = _dict_to_global_order(mesh, dict_order) if in_dict_order else None
    elem_fields = {}
    for name, values in _mapping_items({} if cellFields is None else cellFields, "cellFields"):
        array = _rows_of(values, n_elements, f"cell field {name!r}")
        elem_fields[name] = array if order is None else array[order]
    mesh.nodeFields = node_fields
    mesh.elemFields = elem_fields
    return mesh


def _dict_to_global_order(mesh, dict_order):
    """Positions, in the mapping's block order, of the rows of the mesh's global element order."""
    start, starts = 0, {}
    for elementType in dict_order:
        starts[elementType] = start
        start += mesh.elements[elementType].GetNumberOfElements()
    parts = [numpy.arange(starts[et], starts[et] + c.GetNumberOfElements(), dtype=VespaneIndex)
             for et, c in mesh.elements.items()]
    return numpy.concatenate(parts) if parts else numpy.zeros(0, dtype=VespaneIndex)


def Create0DElementContainerForEveryPoint(mesh):
    """A Point_1 container with one element per node of the mesh (rows and original ids 0..n-1);
    the mesh is not changed."""
    n = mesh.GetNumberOfNodes()
    ids = numpy.arange(n, dtype=VespaneIndex)
    return _container(ET.Point_1, ids.reshape(n, 1), ids.copy())


# ---- conversions: what follows the elements and the nodes ------------------------------------------

def _blocks(mesh):
    """(type code, connectivity, first global id) of every container, in global order."""
    return [(et.value, numpy.ascontiguousarray(c.connectivity, dtype=VespaneIndex), start)
            for et, c, start in mesh.elements.GetOffsets()]


def _checked_fields(fields, count, what):
    return {name: _rows_of(values, count, f"{what} field {name!r}") for name, values in list(fields.items())}


class _Source:
    """What the elements of a mesh hand on to the elements made from them."""

    def __init__(self, mesh):
        offsets = mesh.elements.GetOffsets()
        self.count = mesh.GetNumberOfElements()
        self.starts = numpy.array([start for _, _, start in offsets], dtype=VespaneIndex)
        self.tag_names = [c.tags.keys() for _, c, _ in offsets]
        # Tags holding every element of their container (the usual "3D"-like tags) pass on without a mask.
        self.full_tags = [{t.name for t in c.tags if len(t) == c.GetNumberOfElements()} for _, c, _ in offsets]
        ids = [c.originalIds for _, c, _ in offsets]
        self.original_ids = numpy.concatenate(ids) if ids else numpy.zeros(0, dtype=VespaneIndex)
        self.fields = _checked_fields(mesh.elemFields, self.count, "element")
        self.members = {name: mesh.GetElementsInTag(name) for name in mesh.elements.GetTagsNames()}

    def elements(self, blocks):
        """(AllElements, element fields) of the new (type code, connectivity, sources) blocks."""
        groups = {}
        for code, connectivity, source in blocks:
            groups.setdefault(ET(code), []).append((connectivity, source))
        elements, sources = AllElements(), []
        masks = {}
        for elementType in sorted(groups, key=lambda et: et.value):
            parts = groups[elementType]
            connectivity = parts[0][0] if len(parts) == 1 else numpy.concatenate([p[0] for p in parts])
            source = parts[0][1] if len(parts) == 1 else numpy.concatenate([p[1] for p in parts])
            container = _container(elementType, connectivity, self.original_ids[source])
            # Each part comes from one container: its first row tells which.
            feeding = {int(numpy.searchsorted(self.starts, p[1][0], side="right")) - 1 for p in parts if len(p[1])}
            self._tag(container, source, sorted(feeding), masks)
            elements.AddContainer(container)
            sources.append(source)
        source = numpy.concatenate(sources) if sources else numpy.zeros(0, dtype=VespaneIndex)
        return elements, {name: values[source] for name, values in self.fields.items()}

    def _tag(self, container, source, feeding, masks):
        """Gives the new container every tag of the containers (indices `feeding`) its elements come from."""
        names = dict.fromkeys(name for index in feeding for name in self.tag_names[index])
        for name in names:
            if all(name in self.full_tags[index] for index in feeding):
                container.tags.CreateTag(name)._ids = frozen(numpy.arange(len(source), dtype=VespaneIndex))
                continue
            if name not in masks:
                masks[name] = numpy.zeros(self.count, dtype=bool)
                masks[name][self.members[name]] = True
            # Ascending and distinct by construction: stored without another sort.
            container.tags.CreateTag(name)._ids = frozen(numpy.flatnonzero(masks[name][source]).astype(VespaneIndex))


def _node_ids(tag, n):
    """The ids of a node tag that name nodes of a mesh of `n` nodes (ids past the end, which a direct
    SetIds may leave, name none)."""
    ids = tag.GetIds()
    return ids[:numpy.searchsorted(ids, n)]


def _node_side(mesh, parents, weights=None):
    """(node fields, node tags, original ids) of the mesh's nodes followed by new nodes, each new
    node made from the rows of one parents table: at their mean, or weighted by that table's entry of
    `weights` (None: the mean)."""
    n = mesh.GetNumberOfNodes()
    weights = weights if weights is not None else [None] * len(parents)
    new_count = sum(p.shape[0] for p in parents)
    fields = {}
    for name, values in _checked_fields(mesh.nodeFields, n, "node").items():
        if new_count == 0:
            fields[name] = numpy.array(values, copy=True)  # no new node to give a value to: nothing dropped
        elif values.dtype.kind in "fc":
            fields[name] = numpy.concatenate([values] + [_combined(values, p, w) for p, w in zip(parents, weights)])
    tags = mesh.nodesTags._copy()
    for tag in tags:
        ids = _node_ids(tag, n)
        inside = numpy.zeros(n, dtype=bool)
        inside[ids] = True
        added, offset = [ids], n
        for p in parents:
            # A new node joins when every parent is in the tag (column by column: no (k, m) temporary).
            joins = numpy.ones(p.shape[0], dtype=bool)
            for column in p.T:
                joins &= inside[column]
            added.append(offset + numpy.flatnonzero(joins))
            offset += p.shape[0]
        tag.SetIds(numpy.concatenate(added))
    original = numpy.asarray(mesh.originalIDNodes)
    if original.shape[0] == n:
        first = int(original.max()) + 1 if n else 0
        original = numpy.concatenate([original, numpy.arange(first, first + new_count, dtype=VespaneIndex)])
    else:
        original = numpy.zeros(0, dtype=VespaneIndex)
    return fields, tags, original


def _combined(values, parents, weights):
    """The rows of `values` at new nodes made from `parents` rows: their mean, or their weighted sum."""
    if weights is None:
        return values[parents].mean(axis=1, dtype=values.dtype)
    return numpy.tensordot(weights, values[parents], axes=([0], [1])).astype(values.dtype, copy=False)


def _assemble(nodes, original, node_fields, node_tags, elements, elem_fields):
    mesh = Mesh()
    mesh.nodes = nodes
    mesh.originalIDNodes = original
    mesh._nodesTags = node_tags
    mesh.elements = elements
    mesh.nodeFields = node_fields
    mesh.elemFields = elem_fields
    return mesh


def _copy(mesh):
    """An independent copy: new arrays for the nodes and fields, new tags and containers."""
    n = mesh.GetNumberOfNodes()
    node_fields = {name: numpy.array(v, copy=True) for name, v in _checked_fields(mesh.nodeFields, n, "node").items()}
    elem_fields = {name: numpy.array(v, copy=True)
                   for name, v in _checked_fields(mesh.elemFields, mesh.GetNumberOfElements(), "element").items()}
    return _assemble(numpy.array(mesh.nodes, copy=True), numpy.array(mesh.originalIDNodes, copy=True), node_fields,
                     mesh.nodesTags._copy(), mesh.elements._view(), elem_fields)


def _with_nodes(mesh, nodes, parents, blocks, weights=None):
    """A new mesh of the converted blocks over the nodes (old ones first, then one per parents row)."""
    source = _Source(mesh)
    node_fields, node_tags, original = _node_side(mesh, parents, weights)
    elements, elem_fields = source.elements(blocks)
    return _assemble(nodes, original, node_fields, node_tags, elements, elem_fields)


# ---- conversions ----------------------------------------------------------------------------------

def MeshToSimplex(mesh, inPlace=True):
    """Splits Quadrangle_4 into 2 Triangle_3, Hexahedron_8 into 6, Wedge_6 into 3 and Pyramid_5 into
    2 Tetrahedron_4 (orientation kept; shared faces cut alike, so a conforming mesh stays
    conforming); points, bars, triangles and tetrahedra, linear or quadratic, are kept. Other
    quadratic types are refused.

    inPlace: the mesh itself is converted and returned (its element containers replaced and its
    element field entries set); otherwise a converted copy is returned and the mesh is left as it is.
    """
    in_place = _flag(inPlace, "inPlace")
    source = _Source(mesh)
    blocks = _creation.to_simplices(_blocks(mesh))
    elements, elem_fields = source.elements(blocks)
    if not in_place:
        result = _copy(mesh)
        result.elements = elements
        result.elemFields = elem_fields
        return result
    _replace_entries(mesh.elemFields, elem_fields)
    mesh.elements = elements
    return mesh


def _replace_entries(fields, new_entries):
    """Sets every new entry in the mapping itself (its identity is kept); when the mapping refuses
    one, the entries already set are put back, so a failed conversion leaves the fields as they were."""
    replaced = []
    try:
        for name, values in new_entries.items():
            old = fields[name]
            fields[name] = values
            replaced.append((name, old))
    except BaseException:
        for name, old in reversed(replaced):
            fields[name] = old
        raise


def ToQuadraticMesh(mesh):
    """A new mesh of quadratic elements (Bar_3, Triangle_6, Quadrangle_8, Tetrahedron_10, Pyramid_13,
    Wedge_15, Hexahedron_20): one new node amid every edge, shared by the elements around it (and
    the middle nodes of quadratic elements already present are used for their edges). Points and
    quadratic elements are kept. The mesh given is not changed."""
    nodes, blocks, parents, weights = _creation.to_quadratic(_blocks(mesh), _coordinates(mesh))
    return _with_nodes(mesh, nodes, parents, blocks, weights)


def QuadToLin(mesh, divideQuadElements=True, linearizedMiddlePoints=False):
    """A new mesh of linear elements.

    divideQuadElements: every quadratic element is split over its nodes, each edge halved and each
    face divided alike in every type, so a conforming mesh stays conforming: Bar_3 gives 2 Bar_2,
    Triangle_6 4 Triangle_3, Quadrangle_8 and Quadrangle_9 4 Quadrangle_4, Tetrahedron_10 8
    Tetrahedron_4, Pyramid_13 6 Pyramid_5 and 4 Tetrahedron_4, Wedge_15 8 Wedge_6, Hexahedron_20 and
    Hexahedron_27 8 Hexahedron_8. Quadrangle faces without a centre node get one (shared by the
    elements on the face), and a Hexahedron_20 a body centre, where the quadratic map puts them; they
    are new nodes under the conversions' rule, their node fields the same map of the parents' values.
    Otherwise every quadratic element keeps its corners only, and nodes then used by no element are
    removed. linearizedMiddlePoints: the middle nodes are first moved amid their corners. Linear
    elements are kept; a mesh without quadratic elements gives a copy. The mesh given is not changed.
    """
    divide = _flag(divideQuadElements, "divideQuadElements")
    linearize = _flag(linearizedMiddlePoints, "linearizedMiddlePoints")
    if all(ED.partner.get(et) is None or ED.numberOfNodes[et] <= ED.numberOfNodes[ED.partner[et]]
           for et in mesh.elements.keys()):
        return _copy(mesh)
    coordinates = _coordinates(mesh)
    blocks = _blocks(mesh)
    _creation.check_nodes(blocks, coordinates.shape[0])
    if linearize:
        coordinates = _creation.linearized(blocks, coordinates)
    nodes, linear, parents, weights = _creation.quadratic_to_linear(blocks, coordinates, divide)
    result = _with_nodes(mesh, nodes, parents, linear, weights)
    _drop_nodes_left_unused(result, _used(blocks, mesh.GetNumberOfNodes()))
    return result


def _used(blocks, n):
    used = numpy.zeros(n, dtype=bool)
    for _, connectivity, _ in blocks:
        used[connectivity.ravel()] = True
    return used


def _drop_nodes_left_unused(mesh, used_before):
    """Removes from a new mesh the nodes among the first len(used_before) that an element used before
    the conversion and none uses now (the middles whose elements kept their corners only); nodes no
    element used before stay."""
    used_after = _used(_blocks(mesh), mesh.GetNumberOfNodes())
    keep = numpy.ones(mesh.GetNumberOfNodes(), dtype=bool)
    keep[:len(used_before)] = ~(used_before & ~used_after[:len(used_before)])
    if keep.all():
        return
    index = numpy.cumsum(keep, dtype=VespaneIndex) - 1
    for container in mesh.elements.values():
        container._connectivity = frozen(index[container.connectivity])
    mesh.nodes = numpy.asarray(mesh.nodes)[keep]
    mesh.nodeFields = {name: values[keep] for name, values in mesh.nodeFields.items()}
    for tag in mesh.nodesTags:
        ids = _node_ids(tag, len(keep))
        tag.SetIds(index[ids[keep[ids]]])
    if numpy.asarray(mesh.originalIDNodes).shape[0] == len(keep):
        mesh.originalIDNodes = numpy.asarray(mesh.originalIDNodes)[keep]


def MirrorMesh(mesh, x=None, y=None, z=None, propagateToNodeFields=False):
    """A new mesh: the mesh and its mirror images across the planes given (x = value, then y, then
    z), each plane reflecting everything made so far. Nodes on a plane (within 1e-10 of the mesh's
    extent) are shared, not doubled, and an element whose nodes all lie on it is its own image, kept
    once; mirrored elements have their node order turned so they keep a positive orientation. Node
    and element tags and element fields extend to the images; node fields are copied to the mirrored
    nodes with propagateToNodeFields, else the result has none. Without a plane the result is an
    unchanged copy (node fields included)."""
    planes = [(axis, _real(value, name)) for axis, (name, value) in enumerate((("x", x), ("y", y), ("z", z)))
              if value is not None]
    propagate = _flag(propagateToNodeFields, "propagateToNodeFields")
    coordinates = _coordinates(mesh)
    for axis, value in planes:
        if axis >= coordinates.shape[1]:
            raise ValueError(f"cannot mirror across {'xyz'[axis]} = {value}: the mesh's nodes have "
                             f"{coordinates.shape[1]} coordinates")
    if not planes:
        return _copy(mesh)
    blocks = _blocks(mesh)
    _creation.check_nodes(blocks, coordinates.shape[0])
    source = _Source(mesh)
    node_fields = _checked_fields(mesh.nodeFields, mesh.GetNumberOfNodes(), "node") if propagate else {}
    node_tags = mesh.nodesTags._copy()
    original = numpy.asarray(mesh.originalIDNodes)
    has_original = original.shape[0] == coordinates.shape[0]
    # Every element of the result, as (type code, connectivity, source global id) blocks.
    current = [(code, conn, numpy.arange(first, first + conn.shape[0], dtype=VespaneIndex))
               for code, conn, first in blocks]
    for axis, value in planes:
        extent = float(numpy.ptp(coordinates, axis=0).max()) if coordinates.size else 0.0
        tolerance = 1e-10 * max(extent, abs(value), 1e-300)
        images, copied = _creation.mirror_images(coordinates, axis, value, tolerance)
        reflected = coordinates[copied]
        reflected[:, axis] = 2 * value - reflected[:, axis]
        coordinates = numpy.concatenate([coordinates, reflected])
        mirrored = _creation.mirrored([(code, conn, 0) for code, conn, _ in current], images)
        # Elements lying in the plane are their own images: the kernel leaves them out of the copy.
        current = [(code, numpy.concatenate([conn, image]), numpy.concatenate([src, src[kept]]))
                   for (code, conn, src), (image, kept) in zip(current, mirrored)]
        node_fields = {name: numpy.concatenate([v, v[copied]]) for name, v in node_fields.items()}
        for tag in node_tags:
            ids = _node_ids(tag, len(images))
            tag.SetIds(numpy.concatenate([ids, images[ids]]))
        if has_original:
            original = numpy.concatenate([original, original[copied]])
    elements, elem_fields = source.elements(current)
    if not has_original:
        original = numpy.zeros(0, dtype=VespaneIndex)
    return _assemble(coordinates, original, node_fields, node_tags, elements, elem_fields)


def SubDivideMesh(mesh, level=1):
    """A new mesh refined `level` times: each refinement splits Bar_2 in 2, Triangle_3 and
    Quadrangle_4 in 4, Tetrahedron_4 and Hexahedron_8 in 8 (new nodes amid edges, quadrangle faces and
    hexahedra, shared between neighbours; points are kept). Other types are refused; level 0 gives a
    copy."""
    level = _integer(level, "level", 0)
    unsupported = [et.name for et in mesh.elements.keys() if et not in _REFINEMENT]
    if unsupported:
        raise ValueError(f"SubDivideMesh cannot refine {', '.join(unsupported)} elements (it refines Point_1, "
                         f"Bar_2, Triangle_3, Quadrangle_4, Tetrahedron_4 and Hexahedron_8)")
    if all(et is ET.Point_1 for et in mesh.elements.keys()):
        level = 0  # points are kept as they are: nothing to refine
    _require_refinable(mesh, level)
    result = _copy(mesh)
    for _ in range(level):
        nodes, blocks, parents, weights = _creation.subdivide(_blocks(result), _coordinates(result))
        result = _with_nodes(result, nodes, parents, blocks, weights)
    return result


def _require_refinable(mesh, level):
    """Refuses a level whose result would pass the 64-bit id range or the machine's memory."""
    # Every refining type at least doubles its elements, so 64 levels pass the range of any mesh.
    entries = sum(c.GetNumberOfElements() * _REFINEMENT[et] ** min(level, 64) * ED.numberOfNodes[et]
                  for et, c in mesh.elements.items())
    # Nodes grow at most like the elements' node entries (plus the nodes there are).
    nodes = mesh.GetNumberOfNodes() + entries
    if max(entries, nodes) >= 2**63:
        raise ValueError(f"SubDivideMesh level {level} would pass the 64-bit id range")
    _require_memory(8 * entries + 8 * nodes * max(1, _coordinates_width(mesh)), f"SubDivideMesh level {level}")


def _coordinates_width(mesh):
    nodes = numpy.asarray(mesh.nodes)
    return nodes.shape[1] if nodes.ndim == 2 else 1
