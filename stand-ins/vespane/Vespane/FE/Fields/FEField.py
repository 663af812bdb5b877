"""Finite-element fields: values over a space and numbering on a mesh."""
from ..DofNumbering import ComputeDofNumbering
from ..Spaces.FESpaces import LagrangeSpaceP1


class FEField:
    """A field `name` on `mesh` in `space` (P1 by default) with its dof `numbering` (the space's
    natural numbering when not given) and optional `data`."""

    def __init__(self, name=None, mesh=None, space=LagrangeSpaceP1, numbering=None, data=None):
        self.name = name
        self.mesh = mesh
        self.space = space
        if numbering is None and mesh is not None:
            numbering = ComputeDofNumbering(mesh, space)
        self.numbering = numbering
        self.data = data

    def __repr__(self):
        return f"FEField(name={self.name!r}, space={self.space!r})"
