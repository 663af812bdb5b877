"""Transfer of fields between meshes: interpolation operators from a source mesh to target points."""
import numpy

from .. import _meshops
from ..FE.Fields.FEField import FEField
from ..FE.Spaces.FESpaces import LagrangeSpaceP0, LagrangeSpaceP1
from ..MeshContainers import ElementsDescription as ED
from ..MeshContainers.Filters.FilterBase import SelectorBase, selected_ids
from ..MeshContainers.Filters.FilterObjects import ElementFilter
from ..Types import VespaneFloat

ET = ED.ElementType

# The core's code of every element type (the order of its `Shape` enumeration): each type is located
# and interpolated with its own shape functions, in VTK's node numbering.
_SHAPE = {et: code for code, et in enumerate([
    ET.Point_1, ET.Bar_2, ET.Bar_3, ET.Triangle_3, ET.Triangle_6, ET.Quadrangle_4, ET.Quadrangle_8,
    ET.Quadrangle_9, ET.Tetrahedron_4, ET.Tetrahedron_10, ET.Pyramid_5, ET.Pyramid_13, ET.Wedge_6, ET.Wedge_15,
    ET.Hexahedron_8, ET.Hexahedron_20, ET.Hexahedron_27])}

#: status values of the second result of GetFieldTransferOp
INSIDE, NEAREST = 0, 1


def _three_columns(values, what):
    """A C-contiguous float64 (n, 3) copy of points of one to three columns, padded with zeros."""
    array = numpy.asarray(values)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{what} must be numbers, not {array.dtype}")
    if array.ndim != 2:
        raise ValueError(f"{what} must be a 2-D array of points, got shape {array.shape}")
    if array.shape[1] > 3:
        raise ValueError(f"{what} have {array.shape[1]} columns; at most three are supported")
    padded = numpy.zeros((array.shape[0], 3), dtype=VespaneFloat)
    padded[:, :array.shape[1]] = array
    return padded


def _checked_field(inputField):
    if not isinstance(inputField, FEField):
        raise TypeError(f"GetFieldTransferOp needs an FEField, not {type(inputField).__name__}")
    if inputField.mesh is None:
        raise ValueError("GetFieldTransferOp needs a field on a mesh")
    if inputField.space is not LagrangeSpaceP0 and inputField.space is not LagrangeSpaceP1:
        raise ValueError(f"GetFieldTransferOp supports the spaces P0 and P1, not {inputField.space!r}")
    mesh = inputField.mesh
    size = mesh.GetNumberOfElements() if inputField.space is LagrangeSpaceP0 else mesh.GetNumberOfNodes()
    numbering = inputField.numbering
    if numbering is None or getattr(numbering, "size", None) != size:
        raise ValueError(f"the field's dof numbering does not fit its mesh ({size} dofs expected)")
    return mesh, size


def _source_blocks(mesh, elementFilter):
    """(shape, connectivity, selected rows, first global id) of every container the filter selects in."""
    blocks = []
    for et, container, start in mesh.elements.GetOffsets():
        ids = selected_ids(elementFilter, mesh, et)
        if ids.shape[0]:
            blocks.append((_SHAPE[et], container.connectivity, ids, start))
    return blocks


def GetFieldTransferOp(inputField, targetPoints, method=None, verbose=False, elementFilter=None):
    """The operator that transfers `inputField`'s values to `targetPoints`, and how each point was met.

    Returns `(op, status, entityIds)`:

    - `op`: a `scipy.sparse.csr_matrix` of shape (points, dofs), every row summing to 1. For a P1
      field a point inside a source element gets the element type's own shape functions at the point
      (all its nodes, quadratic types included; its map inverted by Newton's method), and a point on
      a node of that element weight 1 on the node; linear types give non-negative rows, quadratic
      shape functions are negative in parts of the element. A P0 field gives weight 1 to the element
      holding the point.
    - `status`: per point, `INSIDE` (0) or `NEAREST` (1) when no element holds it; then the nearest
      node used by the candidate elements (P1, every node for a mesh without elements) or the element
      of the nearest centre (P0) takes weight 1.
    - `entityIds`: per point the element holding it (global id), else the node or element taken.

    Candidate elements are those `elementFilter` selects (every element by default), of the highest
    dimension among them; elements of a lower dimension than the points are met by projection within
    a small distance. Coordinates of fewer than three columns are padded with zeros.
    """
    from scipy.sparse import csr_matrix

    mesh, size = _checked_field(inputField)
    if method is not None:
        raise ValueError(f"GetFieldTransferOp offers its one interpolation method only, not {method!r}")
    if elementFilter is None:
        elementFilter = ElementFilter()
    elif not isinstance(elementFilter, SelectorBase):
        raise TypeError(f"elementFilter must be an element filter, not {type(elementFilter).__name__}")
    nodes = _three_columns(mesh.nodes, "source nodes")
    targets = _three_columns(targetPoints, "target points")
    blocks = _source_blocks(mesh, elementFilter)
    per_element = inputField.space is LagrangeSpaceP0
    indptr, indices, weights, status, entity = _meshops.transfer_operator(nodes, blocks, targets, per_element)
    op = csr_matrix((weights, indices, indptr), shape=(targets.shape[0], size))
    op.has_sorted_indices = True
    return op, status, entity
