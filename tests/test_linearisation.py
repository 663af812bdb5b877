""""quad-to-lin" and "quad-to-lin-creation" on gmsh's second-order meshes of every element kind (read
by "load-meshio"), judged by VTK on the files our writer writes: positive elements, the domain's
size and boundary kept, no face held by more than two elements."""
import shutil
import subprocess

import meshio._mesh
import pytest

from corvane.adapters import delvora, fennrik, readers
from vtk_judge import boundary_size, facet_uses, read_back, signed_sizes, total_size

GMSH = shutil.which("gmsh")

# Two unit squares side by side in z = 0, the right one (surface 2) to be recombined into quadrangles.
SQUARES = """
Point(1) = {{0, 0, 0, {size}}}; Point(2) = {{1, 0, 0, {size}}}; Point(3) = {{1, 1, 0, {size}}};
Point(4) = {{0, 1, 0, {size}}}; Point(5) = {{2, 0, 0, {size}}}; Point(6) = {{2, 1, 0, {size}}};
Line(1) = {{1, 2}}; Line(2) = {{2, 3}}; Line(3) = {{3, 4}}; Line(4) = {{4, 1}};
Line(5) = {{2, 5}}; Line(6) = {{5, 6}}; Line(7) = {{6, 3}};
Curve Loop(1) = {{1, 2, 3, 4}}; Plane Surface(1) = {{1}};
Curve Loop(2) = {{5, 6, 7, -2}}; Plane Surface(2) = {{2}};
"""

# The box [0, 2] x [0, 1] x [0, 1]: its lower half prisms (the triangulated square extruded) beside
# hexahedra (the recombined square extruded), its upper half tetrahedra, which gmsh joins to the
# hexahedra's quadrangles with pyramids.
SOLID_GEO = SQUARES.format(size=0.5) + """
Transfinite Curve{5, 6, 7, 2} = 3; Transfinite Surface{2}; Recombine Surface{2};
prisms[] = Extrude {0, 0, 0.5} { Surface{1}; Layers{2}; Recombine; };
bricks[] = Extrude {0, 0, 0.5} { Surface{2}; Layers{2}; Recombine; };
upper[] = Extrude {0, 0, 0.5} { Surface{prisms[0], bricks[0]}; };
Physical Volume("solid") = {prisms[1], bricks[1], upper[1], upper[7]};
"""

# The box [0, 2] x [0, 1] x [0, 1] of hexahedra only.
BRICK_GEO = """
Point(1) = {0, 0, 0, 1}; Point(2) = {2, 0, 0, 1}; Point(3) = {2, 1, 0, 1}; Point(4) = {0, 1, 0, 1};
Line(1) = {1, 2}; Line(2) = {2, 3}; Line(3) = {3, 4}; Line(4) = {4, 1};
Curve Loop(1) = {1, 2, 3, 4}; Plane Surface(1) = {1};
Transfinite Curve{1, 3} = 4; Transfinite Curve{2, 4} = 3; Transfinite Surface{1}; Recombine Surface{1};
bricks[] = Extrude {0, 0, 1} { Surface{1}; Layers{2}; Recombine; };
Physical Volume("solid") = {bricks[1]};
"""

# The rectangle [0, 2] x [0, 1]: triangles on its left half, quadrangles on its right half.
PLATE_GEO = SQUARES.format(size=0.4) + """
Recombine Surface{2};
Physical Surface("plate") = {1, 2};
"""


@pytest.fixture(scope="module")
def gmsh_files(tmp_path_factory):
    """Second-order meshes as gmsh writes them in MSH 2.2 and 4.1: with middle nodes only (15-node
    prisms, 13-node pyramids, 20-node hexahedra, 8-node quadrangles), and complete (27-node hexahedra)."""
    if GMSH is None:
        pytest.skip("gmsh is not installed")
    folder = tmp_path_factory.mktemp("gmsh")
    middles_only = ["-setnumber", "Mesh.SecondOrderIncomplete", "1"]
    for geo, text, dimension, fmt, name, options in [
            ("solid", SOLID_GEO, "-3", "msh22", "solid22.msh", middles_only),
            ("solid", SOLID_GEO, "-3", "msh41", "solid41.msh", middles_only),
            ("plate", PLATE_GEO, "-2", "msh22", "plate22.msh", middles_only),
            ("brick", BRICK_GEO, "-3", "msh41", "brick41.msh", [])]:
        (folder / f"{geo}.geo").write_text(text)
        subprocess.run([GMSH, str(folder / f"{geo}.geo"), dimension, "-order", "2", *options, "-format", fmt, "-o",
                        str(folder / name)], check=True, capture_output=True, timeout=60)
    return folder


@pytest.fixture
def meshio_knows_quadratic_wedges(monkeypatch):
    # meshio 5.3.5 reads gmsh's 15-node prisms and 13-node pyramids but lacks their dimension in its
    # table, so reading such a file fails with KeyError 'wedge15'.
    monkeypatch.setitem(meshio._mesh.topological_dimension, "wedge15", 3)
    monkeypatch.setitem(meshio._mesh.topological_dimension, "pyramid13", 3)


QUAD_TO_LIN = {"quad-to-lin": delvora._quad_to_lin, "quad-to-lin-creation": fennrik._quad_to_lin_creation}

#: file: (element kinds gmsh made, size of the domain, size of its boundary)
MESHES = {
    "solid22.msh": ({"Tetrahedron_10", "Pyramid_13", "Wedge_15", "Hexahedron_20"}, 2.0, 10.0),
    "solid41.msh": ({"Tetrahedron_10", "Pyramid_13", "Wedge_15", "Hexahedron_20"}, 2.0, 10.0),
    "plate22.msh": ({"Triangle_6", "Quadrangle_8"}, 2.0, 6.0),
    "brick41.msh": ({"Hexahedron_27"}, 2.0, 10.0),
}


@pytest.mark.usefixtures("meshio_knows_quadratic_wedges")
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
