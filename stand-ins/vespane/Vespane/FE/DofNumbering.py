"""Numbering of the degrees of freedom of a space on a mesh."""
from .Spaces.FESpaces import LagrangeSpaceP0, LagrangeSpaceP1


class DofNumbering:
    """`size` dofs of `space`: P0 one per element in global element order, P1 one per node."""

    def __init__(self, size, space):
        self.size = size
        self.space = space

    def __repr__(self):
        return f"DofNumbering(size={self.size}, space={self.space!r})"


def ComputeDofNumbering(mesh, space):
    """The natural numbering of `space` on `mesh`."""
    if space is LagrangeSpaceP0:
        return DofNumbering(mesh.GetNumberOfElements(), space)
    if space is LagrangeSpaceP1:
        return DofNumbering(mesh.GetNumberOfNodes(), space)
    raise ValueError(f"no dof numbering for the space {space!r}")
