"""Finite-element fields."""
