"""meshio's writers of HDF5 formats with their HDF5 file made in memory, then written to the disk as
plain bytes."""
import contextlib
import os
import pathlib
from xml.etree import ElementTree

import meshio
from meshio.xdmf.main import XdmfWriter

# The formats whose meshio writers write an HDF5 file through h5py (XDMF's its `.h5` file beside the XML
# file). HDF5 (2.0, as h5py 3.16 brings it) frees a dataset whose closing fails to write (a full disk, a
# file size limit) but keeps its id, and the next closing or flushing of a file walks that id: the
# process dies (SIGSEGV) after the failed write, which h5py reports only as an ignored error of an
# object's deallocation, at the latest when the interpreter exits. So their HDF5 files are made in
# memory, where writing cannot fail, and then written to the disk as plain bytes, whose failure is an
# ordinary error naming its cause.
_HDF5_FORMATS = frozenset(("xdmf", "med", "hmf", "h5m", "cgns"))


def _write_hdf5(fileName, m, file_format):
    """meshio's writer of an HDF5 format, with the HDF5 file made in memory and then written to the disk.
    (meshio's `write` checks the width of each cell block against its cell type before it calls a
    writer; the bridge's blocks have the widths of their element types.)"""
    if file_format == "xdmf":
        with _hdf5_file_in_memory(pathlib.Path(os.fspath(fileName)).with_suffix(".h5")) as h5_file:
            _XdmfWriterInMemory(fileName, m, h5_file)
        return
    with _hdf5_file_in_memory(fileName) as h5_file:
        # The other writers open the file they are given with `h5py.File`, which opens an open file's id
        # as it opens a name. The writer gets an id of its own, which it may close (HMF's does).
        getattr(meshio, file_format).write(h5_file.id.reopen(), m)


@contextlib.contextmanager
def _hdf5_file_in_memory(path):
    """A new HDF5 file of HDF5's in-memory driver (which lays the file out byte for byte as on the disk)
    for the block to fill, written to `path` once the block has returned. Without a backing store the
    driver never opens `path` itself."""
    import h5py

    h5_file = h5py.File(path, "w", driver="core", backing_store=False)
    try:
        yield h5_file
        h5_file.flush()
        image = h5_file.id.get_file_image()
    finally:
        h5_file.close()
    with open(path, "wb") as stream:
        stream.write(image)


class _XdmfWriterInMemory(XdmfWriter):
    """meshio 5.3.5's `XdmfWriter` with the HDF5 file it is given: its constructor opens the `.h5` file
    on the disk itself, so the steps of that constructor are taken here, with meshio's defaults (HDF
    data, gzip at level 4), calling meshio's own methods for each part of the mesh."""

    def __init__(self, filename, mesh, h5_file):
        self.filename = pathlib.Path(os.fspath(filename))
        self.data_format = "HDF"
        self.data_counter = 0
        self.compression, self.compression_opts = "gzip", 4
        self.h5_filename = self.filename.with_suffix(".h5")
        self.h5_file = h5_file
        root = ElementTree.Element("Xdmf", Version="3.0")
        grid = ElementTree.SubElement(ElementTree.SubElement(root, "Domain"), "Grid", Name="Grid")
        self.write_points(grid, mesh.points)
        self.write_cells(mesh.cells, grid)
        self.write_point_data(mesh.point_data, grid)
        self.write_cell_data(mesh.cell_data, grid)
        ElementTree.register_namespace("xi", "https://www.w3.org/2001/XInclude/")
        ElementTree.ElementTree(root).write(filename)
