""""quad-to-lin" and "quad-to-lin-creation" on gmsh's second-order meshes of every element kind (read
by "load-meshio"), judged by VTK on the files our writer writes: positive elements, the domain's
size and boundary kept, no face held by more than two elements."""
import pytest

from corvane.adapters import delvora, fennrik, readers
from gmsh_meshes import second_order_files
from vtk_judge import boundary_size, facet_uses, read_back, signed_sizes, total_size


@pytest.fixture(scope="module")
def gmsh_files(tmp_path_factory):
    return second_order_files(tmp_path_factory.mktemp("gmsh"))


QUAD_TO_LIN = {"quad-to-lin": delvora._quad_to_lin, "quad-to-lin-creation": fennrik._quad_to_lin_creation}

#: file: (element kinds gmsh made, size of the domain, size of its boundary)
MESHES = {
    "solid22.msh": ({"Tetrahedron_10", "Pyramid_13", "Wedge_15", "Hexahedron_20"}, 2.0, 10.0),
    "solid41.msh": ({"Tetrahedron_10", "Pyramid_13", "Wedge_15", "Hexahedron_20"}, 2.0, 10.0),
    "plate22.msh": ({"Triangle_6", "Quadrangle_8"}, 2.0, 6.0),
    "brick41.msh": ({"Hexahedron_27"}, 2.0, 10.0),
}


@pytest.mark.parametrize("divide", [True, False], ids=["divided", "corners"])
@pytest.mark.parametrize("node", QUAD_TO_LIN)
@pytest.mark.parametrize("name", MESHES)
def test_gmsh_second_order_meshes_linearise_into_conforming_positive_meshes(gmsh_files, name, node, divide, tmp_path):
    kinds, size, boundary = MESHES[name]
    document = readers._load_meshio({"path": gmsh_files / name}, {})["mesh"]
    quadratic = document.mesh
    assert {et.name for et in quadratic.elements.keys()} == kinds
    out = QUAD_TO_LIN[node]({"inputMesh": document}, {"divideQuadElements": divide})["outputMesh"]
    grid = read_back(out.mesh, tmp_path)
    assert (signed_sizes(grid) > 1e-12).all()
    assert total_size(grid) == pytest.approx(size, rel=1e-12)
    assert boundary_size(grid) == pytest.approx(boundary, rel=1e-12)
    assert max(facet_uses(grid).values()) == 2
    # each linear element carries the stable id of the quadratic element it comes from
    ids = out.mesh.elemFields["corvane_element_id"]
    assert sorted(set(ids.tolist())) == list(range(quadratic.GetNumberOfElements()))
    if not divide:
        assert out.mesh.GetNumberOfElements() == quadratic.GetNumberOfElements()
