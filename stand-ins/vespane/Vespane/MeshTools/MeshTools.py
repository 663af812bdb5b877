"""Geometric queries on meshes."""
from .._pending import pending

GetElementsCenters = pending("Vespane.MeshTools.MeshTools", "GetElementsCenters")
