"""Extraction of parts of a mesh."""
from .._pending import pending

ExtractElementsByElementFilter = pending("Vespane.MeshTools.MeshInspectionTools", "ExtractElementsByElementFilter")
