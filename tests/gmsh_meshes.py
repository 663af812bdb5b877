"""gmsh's own second-order meshes for the mesh-file tests: the geometries, and the files gmsh writes of
them in MSH 2.2 and 4.1."""
import shutil
import subprocess

import pytest

GMSH = shutil.which("gmsh")
needs_gmsh = pytest.mark.skipif(GMSH is None, reason="gmsh is not installed")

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

_MIDDLES_ONLY = ["-setnumber", "Mesh.SecondOrderIncomplete", "1"]

#: file: (geometry's name, its text, dimension, gmsh's format, options)
SECOND_ORDER_FILES = {
    "solid22.msh": ("solid", SOLID_GEO, "-3", "msh22", _MIDDLES_ONLY),
    "solid41.msh": ("solid", SOLID_GEO, "-3", "msh41", _MIDDLES_ONLY),
    "plate22.msh": ("plate", PLATE_GEO, "-2", "msh22", _MIDDLES_ONLY),
    "brick41.msh": ("brick", BRICK_GEO, "-3", "msh41", []),
}


def second_order_files(folder, names=tuple(SECOND_ORDER_FILES)):
    """Writes the named second-order meshes into `folder` as gmsh meshes them: with middle nodes only
    (15-node prisms, 13-node pyramids, 20-node hexahedra, 8-node quadrangles; gmsh's usual serendipity
    mesh), or complete (27-node hexahedra). Skips the test when gmsh is not installed."""
    if GMSH is None:
        pytest.skip("gmsh is not installed")
    for name in names:
        geo, text, dimension, fmt, options = SECOND_ORDER_FILES[name]
        (folder / f"{geo}.geo").write_text(text)
        run_gmsh(folder / f"{geo}.geo", dimension, "-order", "2", *options, "-format", fmt, "-o", str(folder / name))
    return folder


def run_gmsh(geometry, *arguments):
    """Runs gmsh on a geometry file: what to mesh, how, and where to write it are its `arguments`."""
    subprocess.run([GMSH, str(geometry), *arguments], check=True, capture_output=True, timeout=120)
