"""Conversions between Vespane meshes and meshio meshes.

meshio's conventions that the bridge follows:

- Node order: meshio numbers the nodes of every cell type as the library does. Its 6-node wedge is
  gmsh's prism, whose base 0, 1, 2 turns counter-clockwise seen from the top face 3, 4, 5: the order in
  which VTK's wedge (its reference cell and its volume) is positive, and the library's. Rows pass
  unchanged both ways, except where a format module of meshio hands wedge rows in VTK's older
  numbering, which turns both triangles the other way: meshio's VTK readers and writers (`.vtu`,
  `.vtk`) turn every wedge row between the file and meshio, and its SU2 reader and writer pass the
  rows of SU2 files, which hold that older numbering (as SU2 and gmsh's SU2 export do), unchanged.
  `FitMeshIOFromFile` and `FitMeshIOToFile` turn such rows back, so the library holds the rows that
  VTK reads from a `.vtu` or `.vtk` file and a positive wedge of an SU2 file stays positive.
- Cell sets: one array of block-local cell indices per cell block. Names that begin with "gmsh:" are
  meshio's gmsh bookkeeping, not sets ("gmsh:bounding_entities" holds signed entity tags); they are
  left out.
- gmsh physical groups: field_data maps each group's name to [tag, dimension] and the cell data
  "gmsh:physical" holds each cell's group tag. meshio's MSH 4.1 reader also gives the named groups as
  cell sets, its MSH 2.2 reader does not: a named group that no cell set carries is rebuilt from
  "gmsh:physical" (cells of the group's dimension with its tag). Either way it becomes an element tag
  of the group's name.
"""
from ._bounded_reading import ReadMeshIOFile
from ._checks_before_reading import CheckMeshIOFile
from ._conversion import MeshIOToMesh, MeshToMeshIO
from ._current_read import MeshIOFileRefused
from ._fitting import FitMeshIOFromFile, FitMeshIOToFile
from ._partner_files import CheckMeshIOCompanions, MeshIOPartnerFiles
from ._read_failure import MeshIOReadFailure
from ._writing import WriteMeshIOFile

__all__ = ["CheckMeshIOCompanions", "CheckMeshIOFile", "FitMeshIOFromFile", "FitMeshIOToFile", "MeshIOFileRefused",
           "MeshIOPartnerFiles", "MeshIOReadFailure", "MeshIOToMesh", "MeshToMeshIO", "ReadMeshIOFile",
           "WriteMeshIOFile"]
