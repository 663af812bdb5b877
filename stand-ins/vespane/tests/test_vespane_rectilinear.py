"""Structured meshes of constant spacing: x-major numbering, coordinates, cells and refusals."""
import numpy as np
import pytest

from Vespane import _creation
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshTools.ConstantRectilinearMeshTools import CreateConstantRectilinearMesh

ET = ED.ElementType


def cells_of(mesh):
    (container,) = mesh.elements.values()
    return container


def test_two_dimensional_grid_is_numbered_x_major_with_counter_clockwise_quadrangles():
    mesh = CreateConstantRectilinearMesh(dimensions=[3, 2], origin=[0.0, 0.0], spacing=[1.0, 1.0])
    # node (i, j) is number i * ny + j
    assert mesh.nodes.tolist() == [[0, 0], [0, 1], [1, 0], [1, 1], [2, 0], [2, 1]]
    assert mesh.nodes.dtype == np.float64 and mesh.nodes.flags.c_contiguous
    cells = cells_of(mesh)
    assert cells.elementType is ET.Quadrangle_4
    assert cells.connectivity.tolist() == [[0, 2, 3, 1], [2, 4, 5, 3]]
    assert mesh.originalIDNodes.tolist() == list(range(6))
    assert cells.originalIds.tolist() == [0, 1]
    assert mesh.nodeFields == {} and mesh.elemFields == {}


def test_origin_and_spacing_place_the_nodes():
    mesh = CreateConstantRectilinearMesh(dimensions=[2, 3], origin=[1.0, -2.0], spacing=[0.5, 2.0])
    assert mesh.nodes.tolist() == [[1, -2], [1, 0], [1, 2], [1.5, -2], [1.5, 0], [1.5, 2]]


def test_one_and_three_dimensional_grids():
    bars = CreateConstantRectilinearMesh([3], [1.0], [2.0])
    assert bars.nodes.tolist() == [[1], [3], [5]]
    assert cells_of(bars).elementType is ET.Bar_2
    assert cells_of(bars).connectivity.tolist() == [[0, 1], [1, 2]]

    cube = CreateConstantRectilinearMesh([2, 2, 3])
    assert cube.GetNumberOfNodes() == 12 and cube.GetNumberOfElements() == 2
    assert cube.nodes[:3].tolist() == [[0, 0, 0], [0, 0, 1], [0, 0, 2]]
    hexahedra = cells_of(cube)
    assert hexahedra.elementType is ET.Hexahedron_8
    # VTK order: the bottom face counter-clockwise, then the face above it
    assert hexahedra.connectivity[0].tolist() == [0, 6, 9, 3, 1, 7, 10, 4]
    assert hexahedra.connectivity[1].tolist() == [1, 7, 10, 4, 2, 8, 11, 5]


def test_cells_have_positive_orientation():
    mesh = CreateConstantRectilinearMesh([4, 5])
    corners = mesh.nodes[cells_of(mesh).connectivity]
    edge_a = corners[:, 1] - corners[:, 0]
    edge_b = corners[:, 3] - corners[:, 0]
    assert (edge_a[:, 0] * edge_b[:, 1] - edge_a[:, 1] * edge_b[:, 0] > 0).all()


@pytest.mark.parametrize("dimensions, nodes, cells", [
    ([1, 1], 1, 0),       # one pixel stored on nodes: a single node and no cell
    ([2, 2], 4, 1),
    ([1, 4], 4, 0),       # flat along an axis: nodes only
    ([5, 1, 3], 15, 0),
    ([1], 1, 0),
])
def test_node_and_cell_counts(dimensions, nodes, cells):
    mesh = CreateConstantRectilinearMesh(dimensions)
    assert mesh.GetNumberOfNodes() == nodes
    assert mesh.GetNumberOfElements() == cells
    assert len(mesh.elements) == (1 if cells else 0)


def test_fields_take_one_row_per_node_or_cell():
    mesh = CreateConstantRectilinearMesh(dimensions=[3, 2], origin=[0.0, 0.0], spacing=[1.0, 1.0])
    mesh.nodeFields["Colors"] = np.zeros((6, 3), dtype=np.uint8)
    mesh.elemFields["Colors"] = np.zeros((2, 3), dtype=np.uint8)
    assert list(mesh.nodeFields) == ["Colors"] and list(mesh.elemFields) == ["Colors"]


def test_numpy_integers_are_accepted_as_dimensions():
    mesh = CreateConstantRectilinearMesh(np.array([2, 3]))
    assert mesh.GetNumberOfNodes() == 6


@pytest.mark.parametrize("arguments, error, text", [
    (([],), ValueError, "dimensions must hold 1, 2 or 3 node counts, got 0"),
    (([2, 2, 2, 2],), ValueError, "dimensions must hold 1, 2 or 3 node counts, got more"),
    (([0, 3],), ValueError, "dimensions must be at least 1, got [0, 3]"),
    (([2, -1],), ValueError, "dimensions must be at least 1, got [2, -1]"),
    (([True, 2],), TypeError, "dimensions must be integers, not bool"),
    (([2.0, 2],), TypeError, "'float' object cannot be interpreted as an integer"),
    (([2**63, 2],), ValueError, "dimensions must lie within the 64-bit id range, got [9223372036854775808, 2]"),
    (([2, 2], [0.0]), ValueError, "origin must hold 2 numbers, one per dimension, got 1"),
    (([2, 2], None, [1.0, 1.0, 1.0]), ValueError, "spacing must hold 2 numbers, one per dimension, got more"),
    ((5,), TypeError, "dimensions must be a sequence of node counts, not int"),
    (([2, 2], None, [1.0, float("nan")]), ValueError, "spacing must hold finite numbers"),
])
def test_refusals(arguments, error, text):
    with pytest.raises(error) as info:
        CreateConstantRectilinearMesh(*arguments)
    assert str(info.value) == text


def test_the_grid_kernel_takes_single_node_axes_that_squares_refuse():
    nodes, code, connectivity = _creation.rectilinear_grid([1, 3], np.zeros(2), np.ones(2))
    assert nodes.tolist() == [[0, 0], [0, 1], [0, 2]] and connectivity.shape == (0, 4)
    with pytest.raises(ValueError) as info:
        _creation.rectilinear_grid([3, 0], np.zeros(2), np.ones(2))
    assert str(info.value) == "every grid dimension must be at least 1"
    with pytest.raises(ValueError) as info:
        _creation.grid([1, 3], np.zeros(2), np.ones(2), False)
    assert str(info.value) == "every grid dimension must be at least 2"


def test_dimensions_are_read_by_iterating_not_by_the_length_they_report():
    class Lying(list):
        def __len__(self):
            return 2**62

    assert CreateConstantRectilinearMesh(Lying([2, 3])).GetNumberOfNodes() == 6
