"""The array names of VTK's legacy files (`.vtk`) as VTK spells them. VTK's legacy writer writes each
byte of a name below `!` (white space and control characters), above `~`, `"` and `%` as `%` and its
two hex digits (a space as `%20`, `é` as `%C3%A9`), and its reader decodes every `%` of the names it
reads: those of the SCALARS, VECTORS, TENSORS and FIELD arrays of point data, cell data and field data,
in ASCII and binary files. meshio's legacy reader and writer (5.3.5) take a name as the file writes it."""
import copy

from ...IO._blocks import Extension

_PERCENT = ord("%")
_HEX_DIGITS = frozenset(b"0123456789abcdefABCDEF")


def _as_vtk_reads(name):
    """The array name VTK's legacy reader (9.x, `vtkDataReader::DecodeString`) makes of `name` as the
    file writes it, measured on VTK 9.7: a `%` and the two bytes after it become the byte their hex
    digits give (`%c3` and `%C3` alike), or that of the first where only it is a hex digit, or a zero
    byte where neither is; a `%` followed by fewer than two bytes is left out, unless the name is
    shorter than three bytes (a `%` then takes what follows, zero bytes past the end). The name ends
    at its first zero byte, written or decoded. A name whose bytes so decoded are not UTF-8 (which VTK
    gives as bytes) is kept as the file writes it."""
    if not isinstance(name, str) or "%" not in name and "\x00" not in name:
        return name
    written = name.encode("utf-8").split(b"\x00", 1)[0]
    decoded, at = bytearray(), 0
    while at < len(written):
        if written[at] != _PERCENT:
            decoded.append(written[at])
            at += 1
        elif at + 2 < len(written) or len(written) < 3:
            decoded.append(_hex_byte(written[at + 1:at + 3]))
            at += 3
        else:
            at += 1
    try:
        return bytes(decoded).split(b"\x00", 1)[0].decode("utf-8")
    except UnicodeDecodeError:
        return name


def _hex_byte(digits):
    """The byte C's `sscanf("0x" + digits, "%x")` reads of the (up to) two bytes `digits`."""
    digits = (digits + b"\x00\x00")[:2]
    if digits[0] not in _HEX_DIGITS:
        return 0
    return int(digits if digits[1] in _HEX_DIGITS else digits[:1], 16)


def _as_written(name):
    """`name` as "write-meshio" writes it in a legacy file: white space (which would end the name in the
    file, for VTK's reader and for meshio's, which splits lines at Python's white space) and `%` (which
    VTK's reader decodes) written as VTK's writer writes them, as `%` and the two hex digits of each of
    their UTF-8 bytes; the rest as meshio writes it, so that every name meshio's files held as it is
    is written as before. VTK's reader (`_as_vtk_reads`) gives back every name without a zero byte."""
    if not isinstance(name, str):
        return name
    return "".join("".join(f"%{byte:02X}" for byte in character.encode("utf-8"))
                   if character == "%" or character.isspace() else character for character in name)


def _legacy_file(fileName):
    return Extension(fileName) == ".vtk"


def _read_as_vtk_names(m):
    """Renames the point data, cell data and field data of the meshio mesh `m`, read from a legacy VTK
    file, as VTK's reader names them (`_as_vtk_reads`). Arrays VTK reads under one name are one array
    in VTK, the later in the place of the first: so they are here."""
    m.point_data = {_as_vtk_reads(name): values for name, values in m.point_data.items()}
    m.cell_data = {_as_vtk_reads(name): values for name, values in m.cell_data.items()}
    m.field_data = {_as_vtk_reads(name): values for name, values in m.field_data.items()}
    return m


def _with_names_as_read(fileName, m):
    """The meshio mesh read from `fileName` with its arrays named as "load-meshio" names them: a copy of
    `m` named as VTK reads them for a legacy VTK file (`m` itself is left as it is), else `m`."""
    return _read_as_vtk_names(copy.copy(m)) if _legacy_file(fileName) else m


def _with_names_as_written(fileName, m):
    """The meshio mesh to hand meshio's writer for `fileName`: for a legacy VTK file, a copy of `m` whose
    point and cell data are named as they are written there (`_as_written`: meshio's writer writes the
    names it is given), its mappings its own (meshio's writer puts the sets into them); else `m`."""
    if not _legacy_file(fileName):
        return m
    written = copy.copy(m)
    written.point_data = {_as_written(name): values for name, values in m.point_data.items()}
    written.cell_data = {_as_written(name): values for name, values in m.cell_data.items()}
    written.point_sets, written.cell_sets = dict(m.point_sets), dict(m.cell_sets)
    return written
