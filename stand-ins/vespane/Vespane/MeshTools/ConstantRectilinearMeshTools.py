"""Structured meshes of constant spacing."""
from .._pending import pending

CreateConstantRectilinearMesh = pending("Vespane.MeshTools.ConstantRectilinearMeshTools", "CreateConstantRectilinearMesh")
