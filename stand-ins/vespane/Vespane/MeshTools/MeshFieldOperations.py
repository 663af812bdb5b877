"""Transfer of fields between meshes."""
from .._pending import pending

GetFieldTransferOp = pending("Vespane.MeshTools.MeshFieldOperations", "GetFieldTransferOp")
