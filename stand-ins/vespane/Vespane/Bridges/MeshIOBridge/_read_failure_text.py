"""What of a text file meshio's reader could not read: the section and the line, found from where the
reader stood in the file."""
import ast
import os
import re
from xml.etree import ElementTree

from ._reader_frames import _frame_locals

# The errors of Python's and numpy's conversions of text that meshio's text readers meet, with what the
# reader reads where it meets them; the token a text names (a Python literal) is the text it met.
_TEXT_ERRORS = (
    (ValueError, r"invalid literal for int\(\) with base \d+: (?P<token>.*)", "a whole number"),
    (ValueError, r"could not convert string to float: (?P<token>.*)", "a number"),
    (ValueError, r"string or file could not be read to its end due to unmatched data", "numbers"),
    (OverflowError, r"Python integer (?P<token>-?\d+) out of bounds for (?P<type>\w+)", None),
)

# The lines that begin a section of a text format, by meshio's reader of it.
_SECTION_LINES = {"gmsh": rb"\$\w+", "permas": rb"\$\w+", "vtk": rb"[A-Z][A-Z_]+(?=\s)"}


def _text_failure(fileName, error, module):
    """What meshio's reader of a text format could not read, where `error` is a conversion of text
    (`_TEXT_ERRORS`) and names the place the reader stood in the file (`_note_stop`): the section and
    the line of the text it could not convert."""
    stop = getattr(error, "stopped_at", None)
    for kind, pattern, reads in _TEXT_ERRORS:
        found = re.fullmatch(pattern, str(error), re.DOTALL) if isinstance(error, kind) else None
        token = found and found.groupdict().get("token")
        place = found and _text_place(stop, token and _literal_text(token), module, fileName)
        if place:
            what = f"{place.file}'s {place.section} section" if place.section else place.file
            return f"could not read {what}: {place.why(reads, found.groupdict().get('type'))}"
    return None


def _literal_text(literal):
    """The text of the Python literal `literal` (a str or bytes repr, as a conversion's error names it)."""
    try:
        value = ast.literal_eval(literal)
    except (ValueError, SyntaxError):
        return literal
    return value.decode("latin-1") if isinstance(value, bytes) else str(value)


# How much of a line of a text file is read at once and kept to find a text in.
_LINE_PIECE = 1 << 16


class _TextPlace:
    """Where in a text file a reader stopped (`stop`: the file's name and the position it took the file
    up to) on `token` (None: on the first text at that position, which numpy met there): the section
    (by `sections`, the pattern of its first line), the line last read, the line holding the token in
    that section, and whether the file ends there. The file is "the file" where it is `fileName`."""

    def __init__(self, stop, token, sections, fileName):
        name, position = stop
        self.file = "the file" if _same_file(name, fileName) else f"the file {os.fsdecode(name)!r}"
        self.section, self.read, self.head, self.holding, self.ends = None, 0, b"", None, True
        self.token = token.strip() if token else token
        for number, start, end, head in _numbered_lines(name):
            if token is None and end > position and head[max(position - start, 0):].strip():
                self.holding, self.ends, self.token = number, False, _field_at(head, position - start)
                return
            if token is not None and start >= position:
                self.ends = False
                return
            begins = re.match(sections, head) if sections else None
            if begins:
                self.section, self.holding = begins[0].decode("latin-1"), None
            self.read, self.head = number, head
            if self.token and _holds(head, self.token):
                self.holding = number

    def why(self, reads, value_type):
        """What the reader met where it reads `reads` (or values of `value_type`, for one out of their
        bounds)."""
        if self.token is None or not self.token.strip():
            if self.ends:
                return f"the file ends after line {self.read}, where it reads {reads}"
            return f"line {self.read} is blank where it reads {reads}"
        met = (f"{self.token}, beyond the {value_type} values it reads" if value_type is not None
               else f"{self.token!r} where it reads {reads}")
        return f"line {self.holding} holds {met}" if self.holding is not None else f"it finds {met}"

    def where(self):
        """The line last read and its section, as a refusal names them: the line only where it is text
        (a binary file's data make no lines); None where neither is known."""
        section = f"{self.file}'s {self.section} section" if self.section else None
        if not self.read or not _is_text_line(self.head):
            return section
        return f"line {self.read} of {section or self.file}"


def _field_at(head, offset):
    """The text of the field (white space apart) of the line `head` at `offset`, or the next one."""
    start = max(offset, 0)
    while 0 < start <= len(head) and not head[start - 1:start].isspace():
        start -= 1
    return head[start:].split()[0].decode("latin-1")


def _holds(head, token):
    """Whether the line `head` holds `token`: as one of its fields, or as the whole line (a token of
    several fields, a line a reader converted whole)."""
    text = token.encode("latin-1")
    return text in head.split() if len(text.split()) == 1 else head.strip() == text


def _is_text_line(head):
    """Whether the line `head` reads as text: no control characters but tabs and line ends."""
    return not re.search(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]", head)


def _file_place(fileName, error, module):
    """Where in the file meshio's reader of `module` stood when `error` stopped it reading `fileName`:
    the line and section of a text file (`_note_stop`, as `_TextPlace.where` names them), the element of
    a `.vtu` file's piece meshio's reader was reading; None where it is not known."""
    if module == "vtu":
        element = _frame_locals(error, "VtuReader.__init__").get("child")
        return f"the file's {element.tag}" if isinstance(element, ElementTree.Element) else None
    place = _text_place(getattr(error, "stopped_at", None), "", module, fileName)
    return place.where() if place else None


def _text_place(stop, token, module, fileName):
    """The `_TextPlace` of `stop` (None where the reader's error noted none), with the sections of the
    format of meshio's reader `module`; None where the file is no longer there to read."""
    if stop is None or not os.path.isfile(stop[0]):
        return None
    try:
        return _TextPlace(stop, token, _SECTION_LINES.get(module), fileName)
    except OSError:
        return None


def _same_file(name, other):
    """Whether the paths `name` and `other` name the same file."""
    try:
        return os.path.samefile(name, other)
    except OSError:
        return os.path.abspath(os.fsdecode(name)) == os.path.abspath(os.fsdecode(other))


def _numbered_lines(name):
    """(number, offset, offset of its end, up to `_LINE_PIECE` bytes from its start) of each line of the
    file `name`."""
    with open(name, "rb") as handle:
        number, offset = 0, 0
        while head := handle.readline(_LINE_PIECE):
            number, start, piece = number + 1, offset, head
            offset += len(piece)
            while not piece.endswith(b"\n") and (piece := handle.readline(_LINE_PIECE)):
                offset += len(piece)
            yield number, start, offset, head
