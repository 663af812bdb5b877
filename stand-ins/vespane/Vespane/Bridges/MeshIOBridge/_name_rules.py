"""The field and tag names each format's files hold as they are, and the check of a mesh's names
against them before meshio writes it."""
import numpy

from ...IO._blocks import NOT_IN_XML, EncodesAsUTF8


def _check_names(m, file_format, files):
    """Refuses the first field or tag name the format's files cannot hold as it is (`_NAME_RULES`):
    every name a format writes must be text UTF-8 encodes."""
    rules = _NAME_RULES.get(file_format, {})
    for kind, name, _ in _named_arrays(m):
        if kind not in rules:
            continue
        # A name that is not text meets the check of being text only.
        checks = (_encodable, *rules[kind]) if isinstance(name, str) else [r for r in rules[kind] if r is _text]
        for rule in checks:
            if fault := rule(kind, name):
                raise ValueError(f"{files} cannot hold {fault}")


def _named_arrays(m):
    """(kind, name, shape) of each field ("node field", "element field"; an element field's shape counts
    the rows of every block) and of each tag ("node tag", "element tag"; shape None)."""
    for name, values in m.point_data.items():
        yield "node field", name, numpy.shape(values)
    for name, per_block in m.cell_data.items():
        shapes = [numpy.shape(values) for values in per_block]
        yield "element field", name, (sum(shape[0] for shape in shapes), *shapes[0][1:]) if shapes else None
    for name in m.point_sets:
        yield "node tag", name, None
    for name in m.cell_sets:
        yield "element tag", name, None


# Each rule finds what of a field or tag name the format's files cannot hold, as a text, or None: measured
# on meshio 5.3.5, whose writers put these names in their files as they are, where these characters break
# the file, or change the name or what follows it.

# How a refusal says a character that shows as nothing.
_CHARACTER_WORDS = {" ": "spaces", "\t": "tabs", "\n": "line breaks", "\r": "line breaks"}


def _encodable(kind, name):
    return None if EncodesAsUTF8(name) else f"the {kind} name {name!r}, which UTF-8 cannot encode"


def _text(kind, name):
    return None if isinstance(name, str) else f"the {kind} name {name!r}, which is not text"


def _empty(kind, name):
    return f"an empty {kind} name" if name == "" else None


def _dot(kind, name):
    """HDF5 takes a group named '.' for the group it is in."""
    return f"the {kind} name '.'" if name == "." else None


def _characters(characters):
    """A rule refusing names that hold any of `characters`, naming the first found."""
    def rule(kind, name):
        found = next((character for character in name if character in characters), None)
        if found is None:
            return None
        return f"{_CHARACTER_WORDS.get(found, repr(found))} in the {kind} name {name!r}"
    return rule


def _white_space(kind, name):
    return f"white space in the {kind} name {name!r}" if any(ch.isspace() for ch in name) else None


def _xml_characters(kind, name):
    found = NOT_IN_XML.search(name)
    return None if found is None else f"the character U+{ord(found.group()):04X} in the {kind} name {name!r}"


def _ascii(kind, name):
    found = next((character for character in name if not character.isascii()), None)
    return None if found is None else f"characters other than ASCII ({found!r}) in the {kind} name {name!r}"


def _at_most(count):
    def rule(kind, name):
        return f"the {kind} name {name!r} of {len(name)} characters (at most {count})" if len(name) > count else None
    return rule


_FIELDS = ("node field", "element field")
_EVERY_NAME = (*_FIELDS, "node tag", "element tag")
_LINE_BREAKS = "\n\r"
# Exodus keeps names of ASCII characters, each in one byte of a 33-byte text.
_EXODUS_NAMES = (_ascii, _at_most(33))

# The names each format's writer puts in its files, by kind, and the rules they must meet: meshio writes
# XML attribute values without escaping them, and XML turns the other white space of an attribute into
# plain spaces; the legacy VTK format separates names by white space, which "write-meshio" writes in
# field names as VTK's writer does (`_as_written`) but meshio writes as it is in the one field it makes of
# the tags, and VTK's reader ends a name at a zero byte; HDF5 takes '/' as a path; Exodus,
# PLY, AVS-UCD, TetGen, Tecplot, Abaqus and FLAC3D files put names in lines of their own syntax; DOLFIN
# names a file after each element field.
_NAME_RULES = {
    "vtu": dict.fromkeys(_EVERY_NAME, (_text, _empty, _characters('"&<\t' + _LINE_BREAKS), _xml_characters)),
    "vtk": {**dict.fromkeys(_FIELDS, (_text, _empty, _characters("\x00"))),
            **dict.fromkeys(("node tag", "element tag"), (_text, _empty, _white_space))},
    "xdmf": dict.fromkeys(_FIELDS, (_xml_characters,)),
    **dict.fromkeys(("med", "hmf", "h5m"), dict.fromkeys(_FIELDS, (_empty, _dot, _characters("/")))),
    "exodus": {"node field": (_empty, *_EXODUS_NAMES), "node tag": _EXODUS_NAMES},
    "ply": {"node field": (_empty, _characters(" \n"))},
    **dict.fromkeys(("avsucd", "tetgen"), dict.fromkeys(_FIELDS, (_characters(_LINE_BREAKS),))),
    "tecplot": dict.fromkeys(_FIELDS, (_characters("=" + _LINE_BREAKS),)),
    "mdpa": dict.fromkeys(_FIELDS, ()),
    "abaqus": dict.fromkeys(("node tag", "element tag"), (_characters("="),)),
    "flac3d": {"element tag": (_characters(_LINE_BREAKS),)},
    "dolfin-xml": {"element field": (_characters("/\x00"),)},
}
