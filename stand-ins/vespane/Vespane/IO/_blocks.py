"""Assembly of meshes from element blocks and export of mesh fields, shared by the file formats
and the Dravix bridge."""
import os
import re
import tempfile

import numpy

from ..MeshContainers.ElementsContainers import ElementsContainer
from ..MeshContainers.Mesh import Mesh
from ..Types import VespaneIndex


def MeshFromBlocks(points, blocks):
    """A mesh with the given node coordinates and element blocks.

    `blocks` is a list of (ElementType, (k, m) connectivity); blocks of one type join one container
    in block order. Returns the mesh, the placement of each block (type, first local row, rows) and
    the global element id of every block row, blocks concatenated. [O(nodes + elements)]
    """
    mesh = Mesh()
    mesh.SetNodes(points, generateOriginalIDs=True)
    rows_of_type = {}
    placement = []
    for elementType, connectivity in blocks:
        rows = rows_of_type.setdefault(elementType, [])
        first = sum(len(r) for r in rows)
        rows.append(connectivity)
        placement.append((elementType, first, len(connectivity)))
    for elementType, rows in rows_of_type.items():
        container = ElementsContainer(elementType)
        container.connectivity = rows[0] if len(rows) == 1 else numpy.concatenate(rows)
        mesh.elements.AddContainer(container)
    starts = {elementType: start for elementType, _, start in mesh.elements.GetOffsets()}
    positions = [numpy.arange(starts[et] + first, starts[et] + first + k, dtype=VespaneIndex)
                 for et, first, k in placement]
    positions = numpy.concatenate(positions) if positions else numpy.zeros(0, dtype=VespaneIndex)
    return mesh, placement, positions


def ToGlobalOrder(stacked, positions):
    """Rows given block by block (blocks concatenated) moved to the global element order."""
    if numpy.array_equal(positions, numpy.arange(len(positions))):
        return stacked
    field = numpy.empty_like(stacked)
    field[positions] = stacked
    return field


def NonEmptyContainers(mesh):
    """(ElementType, container, first global id) of the containers holding elements, in global order."""
    return [(et, c, start) for et, c, start in mesh.elements.GetOffsets() if c.GetNumberOfElements()]


def NumericField(values):
    """The field as a C-contiguous numeric array of the machine's byte order that files can store
    (truth values as 0/1 bytes, more than two dimensions folded into columns), or None for text,
    object, complex, date and time (datetime64, timedelta64) fields and 0-d fields, which the file
    formats do not hold as they are. Fields of the other byte order (meshio reads binary legacy VTK
    files as big-endian arrays) are converted, not refused."""
    array = numpy.asarray(values)
    if array.ndim == 0:
        return None
    if array.dtype.kind == "b":
        array = array.astype(numpy.uint8)
    elif array.dtype.kind not in "iuf":
        return None
    elif array.dtype.kind == "f" and array.dtype.itemsize < 4:
        array = array.astype(numpy.float32)
    if array.ndim > 2:
        array = array.reshape(array.shape[0], -1)
    return numpy.ascontiguousarray(array, dtype=array.dtype.newbyteorder("="))


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def ReplaceFile(fileName, data):
    """Writes `data` (bytes) to a temporary file next to `fileName`, then puts it in place, so a
    failed write leaves no half-written file and an existing file untouched."""
    path = os.fspath(fileName)
    fd, temporary = tempfile.mkstemp(prefix=".vespane-", suffix=".tmp",
                                     dir=os.path.dirname(os.path.abspath(path)))
    try:
        os.chmod(temporary, 0o666 & ~_umask())
        with os.fdopen(fd, "wb") as handle:
            handle.write(data)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


def Extension(fileName):
    """The extension of a file name, dot included and in lower case: the text from the last dot of
    its final component, where dots that begin the component never start one ("" when none)."""
    name = os.path.basename(os.path.normpath(os.fspath(fileName))).lstrip(".")
    dot = name.rfind(".")
    return name[dot:].lower() if dot >= 0 else ""


# Characters XML 1.0 has no form for, raw or as references (tabs and line breaks it has). Lone
# surrogates, which no UTF-8 text holds, are refused before this is asked.
NOT_IN_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")


def EncodesAsUTF8(text):
    """Whether UTF-8 can encode `text`, which a lone surrogate (a name read from a file system) prevents:
    a file's names are UTF-8 text."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True
