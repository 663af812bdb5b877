"""Vespane: mesh containers, element types, filters, transforms and bridges (stand-in build)."""
