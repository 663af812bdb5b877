"""Mesh creation, inspection and field tools."""
