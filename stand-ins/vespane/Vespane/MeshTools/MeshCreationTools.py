"""Creation of meshes from geometry and conversion between element kinds."""
from .._pending import pending

Create0DElementContainerForEveryPoint = pending("Vespane.MeshTools.MeshCreationTools", "Create0DElementContainerForEveryPoint")
CreateCube = pending("Vespane.MeshTools.MeshCreationTools", "CreateCube")
CreateDisk = pending("Vespane.MeshTools.MeshCreationTools", "CreateDisk")
CreateMeshFromCellsDict = pending("Vespane.MeshTools.MeshCreationTools", "CreateMeshFromCellsDict")
CreateMeshOf = pending("Vespane.MeshTools.MeshCreationTools", "CreateMeshOf")
CreateMeshOfTriangles = pending("Vespane.MeshTools.MeshCreationTools", "CreateMeshOfTriangles")
CreateSquare = pending("Vespane.MeshTools.MeshCreationTools", "CreateSquare")
CreateUniformMeshOfBars = pending("Vespane.MeshTools.MeshCreationTools", "CreateUniformMeshOfBars")
MeshToSimplex = pending("Vespane.MeshTools.MeshCreationTools", "MeshToSimplex")
MirrorMesh = pending("Vespane.MeshTools.MeshCreationTools", "MirrorMesh")
QuadToLin = pending("Vespane.MeshTools.MeshCreationTools", "QuadToLin")
SubDivideMesh = pending("Vespane.MeshTools.MeshCreationTools", "SubDivideMesh")
ToQuadraticMesh = pending("Vespane.MeshTools.MeshCreationTools", "ToQuadraticMesh")
