"""Mesh, element and tag containers."""
