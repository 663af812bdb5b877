"""Corvane: a typed, UI-independent workflow engine."""
