"""meshio's formats as the bridge meets them: the formats a file name stands for, in the order meshio
tries them, and the element types each keeps in the library's node order."""
import os
import pathlib

import meshio

from ...MeshContainers import ElementsDescription as ED

ET = ED.ElementType

# The meshio formats that carry 13-node pyramids and 15-node wedges in the library's node order, as
# measured on meshio 5.3.5 with gmsh's second-order meshes: the rows read back as written, and VTK reads
# the cells of the VTK and XDMF files as the library holds them. The other formats' writers drop them
# (Medit, SU2, STL and the other surface formats), keep their corners only (FLAC3D), write an order
# their reader does not undo (PERMAS) or fail; of their readers only PERMAS's gives such cells, in
# its file's order. Meshes with them are refused for those formats rather than changed without a word.
_QUADRATIC_PYRAMID_AND_WEDGE = frozenset((ET.Pyramid_13, ET.Wedge_15))
_KEEPS_QUADRATIC_PYRAMIDS_AND_WEDGES = {
    **dict.fromkeys(("gmsh", "vtu", "vtk", "xdmf", "nastran", "netgen", "med", "hmf"), _QUADRATIC_PYRAMID_AND_WEDGE),
    "abaqus": frozenset((ET.Wedge_15,)),  # Abaqus has no 13-node pyramid
}

# Types whose node order in a format's files is not the library's, and which meshio 5.3.5 reads as the
# file has them: its PERMAS writer puts them into PERMAS's order, and Exodus numbers the middle nodes of
# its 20- and 27-node hexahedra otherwise (VTK's Exodus reader converts them; meshio's writer and reader
# do not, so its files hold the library's rows where Exodus readers expect Exodus's).
_FILE_ORDER = {
    "permas": frozenset((ET.Triangle_6, ET.Quadrangle_9, ET.Tetrahedron_10, ET.Wedge_15)),
    "exodus": frozenset((ET.Hexahedron_20, ET.Hexahedron_27)),
}

# The formats meshio reads with h5py (Exodus files with netCDF4, whose files of version 4 are HDF5
# files). XDMF files keep their data in the HDF5 files they name.
_HDF5_READ_FORMATS = frozenset(("med", "h5m", "hmf", "cgns", "exodus"))


def _meshio_formats(fileName):
    """The meshio formats of a file name, in the order meshio tries them: the formats of its last
    suffix, then of its last two, ... (`mesh.vol.gz` is Netgen's); meshio writes the first."""
    return [meshio_format for meshio_format, _ in _meshio_formats_by_extension(fileName)]


def _meshio_formats_by_extension(fileName):
    """(format, the extension meshio knows it by) for each of `_meshio_formats`."""
    formats, extension = [], ""
    for suffix in reversed(pathlib.PurePath(os.fspath(fileName)).suffixes):
        extension = (suffix + extension).lower()
        formats += [(meshio_format, extension) for meshio_format in meshio.extension_to_filetypes.get(extension, [])]
    return formats


def _in_library_order(et, meshio_format):
    """Whether meshio writes and reads the elements of type `et` in `meshio_format` files as they are."""
    if et in _QUADRATIC_PYRAMID_AND_WEDGE and et not in _KEEPS_QUADRATIC_PYRAMIDS_AND_WEDGES.get(meshio_format, ()):
        return False
    return et not in _FILE_ORDER.get(meshio_format, ())


def _element_types(m):
    """The element types of the cell blocks of `m`, in block order (None for a type the library lacks)."""
    return list(dict.fromkeys(ED.typeFromMeshio.get(block.type) for block in m.cells))


def _format_of(fileName):
    """The meshio format meshio writes `fileName` in (the first its extension names) and the text naming
    its files ("meshio's .vol files (netgen)"); (None, None) for a name meshio knows no format of."""
    file_format, extension = next(iter(_meshio_formats_by_extension(fileName)), (None, ""))
    if file_format is None:
        return None, None
    return file_format, f"meshio's {extension} files" + ("" if extension == f".{file_format}" else f" ({file_format})")
