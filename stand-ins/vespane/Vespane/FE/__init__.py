"""Finite-element spaces, numberings and fields."""
