"""Element types and their static description.

Local node numbering of every type follows VTK's cells as the installed VTK computes them: each type's
reference cell (`GetParametricCoords()`) has positive measure in this order (a wedge's base 0, 1, 2
turns counter-clockwise seen from its top face 3, 4, 5, gmsh's prism order; a 15-node wedge adds the
middles of the edges 01, 12, 20, 34, 45, 53, 03, 14, 25). Bridges to libraries and files that number a
type differently (CGNS's quadratic hexahedra and wedges, the wedges of meshio's VTK and SU2 files)
convert their rows.
"""
import enum


class ElementType(enum.Enum):
    """The element types, in the library's fixed order (also the global element order)."""

    Element_NA = 0
    Point_1 = 1
    Bar_2 = 2
    Bar_3 = 3
    Triangle_3 = 4
    Triangle_6 = 5
    Quadrangle_4 = 6
    Quadrangle_8 = 7
    Quadrangle_9 = 8
    Tetrahedron_4 = 9
    Tetrahedron_10 = 10
    Pyramid_5 = 11
    Pyramid_13 = 12
    Wedge_6 = 13
    Wedge_15 = 14
    Hexahedron_8 = 15
    Hexahedron_20 = 16
    Hexahedron_27 = 17


ET = ElementType

# name: (dimension, nodes, linear/quadratic partner, VTK cell id, meshio name, CGNS code, Dravix name)
_TABLE = {
    ET.Element_NA: (-1, 0, None, None, None, None, None),
    ET.Point_1: (0, 1, None, 1, "vertex", 2, "point1"),
    ET.Bar_2: (1, 2, ET.Bar_3, 3, "line", 3, "bar2"),
    ET.Bar_3: (1, 3, ET.Bar_2, 21, "line3", 4, "bar3"),
    ET.Triangle_3: (2, 3, ET.Triangle_6, 5, "triangle", 5, "tri3"),
    ET.Triangle_6: (2, 6, ET.Triangle_3, 22, "triangle6", 6, "tri6"),
    ET.Quadrangle_4: (2, 4, ET.Quadrangle_8, 9, "quad", 7, "quad4"),
    ET.Quadrangle_8: (2, 8, ET.Quadrangle_4, 23, "quad8", 8, "quad8"),
    ET.Quadrangle_9: (2, 9, ET.Quadrangle_4, 28, "quad9", 9, "quad9"),
    ET.Tetrahedron_4: (3, 4, ET.Tetrahedron_10, 10, "tetra", 10, "tet4"),
    ET.Tetrahedron_10: (3, 10, ET.Tetrahedron_4, 24, "tetra10", 11, "tet10"),
    ET.Pyramid_5: (3, 5, ET.Pyramid_13, 14, "pyramid", 12, "pyr5"),
    ET.Pyramid_13: (3, 13, ET.Pyramid_5, 27, "pyramid13", 21, "pyr13"),
    ET.Wedge_6: (3, 6, ET.Wedge_15, 13, "wedge", 14, "wedge6"),
    ET.Wedge_15: (3, 15, ET.Wedge_6, 26, "wedge15", 15, "wedge15"),
    ET.Hexahedron_8: (3, 8, ET.Hexahedron_20, 12, "hexahedron", 17, "hex8"),
    ET.Hexahedron_20: (3, 20, ET.Hexahedron_8, 25, "hexahedron20", 18, "hex20"),
    ET.Hexahedron_27: (3, 27, ET.Hexahedron_8, 29, "hexahedron27", 19, "hex27"),
}

#: Topological dimension of each type (-1 for Element_NA).
dimensionality = {et: row[0] for et, row in _TABLE.items()}
#: Number of nodes of one element of each type.
numberOfNodes = {et: row[1] for et, row in _TABLE.items()}
#: The linear type of a quadratic one and the quadratic type of a linear one.
partner = {et: row[2] for et, row in _TABLE.items() if row[2] is not None}
#: VTK cell type ids.
vtkNumber = {et: row[3] for et, row in _TABLE.items() if row[3] is not None}
#: meshio cell block names.
meshioName = {et: row[4] for et, row in _TABLE.items() if row[4] is not None}
#: CGNS element type codes.
cgnsCode = {et: row[5] for et, row in _TABLE.items() if row[5] is not None}
#: Dravix cell type names.
dravixName = {et: row[6] for et, row in _TABLE.items() if row[6] is not None}

#: Reverse lookups.
typeFromMeshio = {name: et for et, name in meshioName.items()}
typeFromVtk = {code: et for et, code in vtkNumber.items()}
typeFromCgns = {code: et for et, code in cgnsCode.items()}
typeFromDravix = {name: et for et, name in dravixName.items()}


def GetDimensionality(elementType):
    """Topological dimension of an element type."""
    return dimensionality[elementType]


def GetNumberOfNodes(elementType):
    """Number of nodes of one element of the type."""
    return numberOfNodes[elementType]
