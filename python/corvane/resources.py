"""Locations of the data files installed inside the corvane package."""

from __future__ import annotations

from pathlib import Path, PurePath

_PACKAGE_ROOT = Path(__file__).resolve().parent


def package_resource_path(name: str) -> Path:
    """Return the path of the packaged resource *name*, such as "testdata".

    The name is a relative path inside the installed package; names that would lead out of it are
    refused, so the locator never points outside the package.
    """
    if not isinstance(name, str) or not name:
        raise ValueError(f"Package resource names must be non-empty strings, not {name!r}")
    relative = PurePath(name)
    if relative.is_absolute() or relative.drive or ".." in relative.parts:
        raise ValueError(f"Package resource {name!r} lies outside the package")
    return _PACKAGE_ROOT / relative
