"""The finite-element spaces the library offers."""


class FESpace:
    """A Lagrange space of one degree: P0 holds one value per element, P1 one value per node."""

    def __init__(self, name, degree):
        self.name = name
        self.degree = degree

    def __repr__(self):
        return f"FESpace({self.name!r})"


LagrangeSpaceP0 = FESpace("LagrangeP0", 0)
LagrangeSpaceP1 = FESpace("LagrangeP1", 1)
