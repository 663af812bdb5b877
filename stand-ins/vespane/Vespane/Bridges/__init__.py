"""Conversions between Vespane meshes and other libraries' data."""
