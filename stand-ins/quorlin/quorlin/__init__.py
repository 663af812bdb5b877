"""Quorlin: datasets of simulation samples stored on disk, one CGNS tree per sample time step."""

__version__ = "0.1.0"
