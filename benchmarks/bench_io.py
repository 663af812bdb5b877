"""Times the mesh and table import and export nodes against the library calls they wrap.

In one run, on a hexahedral mesh of about N nodes and a CSV table of R rows:
- "load-meshio" beside meshio's own read of the same file (legacy binary .vtk, and .vtu as meshio writes
  it by default: binary, zlib-compressed), "write-meshio" (which reads back what it wrote and flushes it
  to the disk before it replaces the destination) beside meshio's write and read of it, then beside the
  same with the flush;
- Vespane's reader and writer ("load-vespane" / "write-vespane", ASCII .vtu) beside meshio's ASCII .vtu;
- "load-vespane" of the .vtu files VTK's own writer makes of that mesh, in appended raw and in appended
  base64 zlib-compressed form (VTK's default), beside VTK's own reader (vtkXMLUnstructuredGridReader);
- "load-csv" and "load-csv" + "csv-to-mesh" beside pandas.read_csv;
- "load-meshio" beside meshio's own read of .vtu files that meshio reads as many cell blocks: one VTK's
  writer makes of --interleaved cells whose type alternates vertex, line, vertex, ... (a block per cell),
  and one of --pieces pieces of a triangle each (a block per piece);
- "load-meshio" beside meshio's own read of files of --appended-pieces such pieces, their arrays' data
  appended (six arrays a piece) in base64 and raw: meshio's reader decodes the appended data from each
  array's offset to their end, a time growing with the square of the arrays, and takes one raw array for
  another in this file, so the peer of the raw file is meshio's read of the base64 one.
Ratios are node time / peer time (best of --repeat alternating runs; meshio's slow ASCII .vtu once, and
its slow reads of appended data too).

    python benchmarks/bench_io.py                  # 1,000,000 nodes and rows
    python benchmarks/bench_io.py --nodes 125000 --rows 200000 --interleaved 4000 --pieces 5000 --appended-pieces 2000
"""
import base64
import os
import tempfile

import meshio
import numpy as np
import pandas

from corvane.adapters import kelmish, readers, writers
from corvane.domain.lomberd import MeshDocument
from Vespane.Bridges.MeshIOBridge import MeshToMeshIO

from _common import argument_parser, best_of, cube_side, hex_grid, timed


def hex_mesh(nodes):
    mesh = hex_grid(cube_side(nodes))
    mesh.nodeFields["temperature"] = mesh.nodes.sum(axis=1)
    return MeshDocument(mesh=mesh)


def compare(repeat, node, peer):
    """Best times of the node and of its peer, run alternately so both meet the same warm state."""
    node_times, peer_times = [], []
    for _ in range(repeat):
        peer_times.append(timed(peer))
        node_times.append(timed(node))
    return min(node_times), min(peer_times)


def report(label, node_time, peer_label, peer_time):
    print(f"{label:<36} {node_time:8.3f} s   {peer_label:<30} {peer_time:8.3f} s   ratio {node_time / peer_time:5.2f}")


def write_flush_read(path, converted):
    """meshio's write of a file, flushed to the disk, and meshio's read of it."""
    meshio.write(path, converted)
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
    meshio.read(path)


def vtk_copies(ascii_vtu, folder):
    """The mesh of an ASCII .vtu file as VTK's own writer stores it in appended raw and in appended base64
    zlib-compressed form, and a call that reads a file with VTK's own reader."""
    from vtkmodules.vtkIOXML import vtkXMLUnstructuredGridReader, vtkXMLUnstructuredGridWriter

    def vtk_read(path):
        reader = vtkXMLUnstructuredGridReader()
        reader.SetFileName(path)
        reader.Update()
        return reader.GetOutput()

    grid = vtk_read(ascii_vtu)
    forms = {}
    for label, encode, compressor in (("appended raw", False, "None"), ("appended base64 zlib", True, "ZLib")):
        path = os.path.join(folder, label.replace(" ", "_") + ".vtu")
        writer = vtkXMLUnstructuredGridWriter()
        writer.SetInputData(grid)
        writer.SetFileName(path)
        writer.SetDataModeToAppended()
        writer.SetEncodeAppendedData(encode)
        getattr(writer, "SetCompressorTypeTo" + compressor)()
        writer.Write()
        forms[label] = path
    return forms, vtk_read


def interleaved_vtu(path, cells):
    """A .vtu file VTK's writer makes (its defaults: appended raw data) of `cells` cells on `cells` + 1
    points, their types alternating vertex, line, vertex, ..., with a cell field."""
    from vtkmodules.util.numpy_support import numpy_to_vtk
    from vtkmodules.vtkCommonCore import vtkPoints
    from vtkmodules.vtkCommonDataModel import VTK_LINE, VTK_VERTEX, vtkUnstructuredGrid
    from vtkmodules.vtkIOXML import vtkXMLUnstructuredGridWriter

    grid = vtkUnstructuredGrid()
    points = vtkPoints()
    points.SetData(numpy_to_vtk(np.random.default_rng(0).random((cells + 1, 3)), deep=True))
    grid.SetPoints(points)
    for k in range(cells):
        grid.InsertNextCell(*((VTK_VERTEX, 1, [k]) if k % 2 == 0 else (VTK_LINE, 2, [k, k + 1])))
    field = numpy_to_vtk(np.arange(cells, dtype=float), deep=True)
    field.SetName("c")
    grid.GetCellData().AddArray(field)
    writer = vtkXMLUnstructuredGridWriter()
    writer.SetInputData(grid)
    writer.SetFileName(path)
    writer.Write()


# The arrays of each piece of `pieces_vtu`: (section, DataArray attributes, values of piece k).
_PIECE_ARRAYS = (
    ("PointData", 'type="Float64" Name="p"', lambda k: np.full(3, float(k))),
    ("CellData", 'type="Float64" Name="c"', lambda k: np.full(1, float(k))),
    ("Points", 'type="Float64" NumberOfComponents="3"', lambda k: np.array([k, 0, 0, k, 1, 0, k, 0, 1], float)),
    ("Cells", 'type="Int64" Name="connectivity"', lambda k: np.arange(3, dtype=np.int64)),
    ("Cells", 'type="Int64" Name="offsets"', lambda k: np.full(1, 3, dtype=np.int64)),
    ("Cells", 'type="UInt8" Name="types"', lambda k: np.full(1, 5, dtype=np.uint8)),
)


def pieces_vtu(path, pieces, form):
    """A .vtu file of `pieces` pieces, each a triangle on three points of its own with a point and a cell
    field (VTK's writer splits a grid into pieces only where its source makes them), its arrays' data in
    `form`: "ascii", or appended as VTK's writer appends them, "raw" or "base64" (each array's size and its
    values encoded apart)."""
    data, elements = [], []
    offset = 0
    for k in range(pieces):
        sections = {}
        for section, attributes, values in _PIECE_ARRAYS:
            if form == "ascii":
                text = " ".join(map(str, values(k).tolist()))
                sections.setdefault(section, []).append(f'<DataArray {attributes} format="ascii">{text}</DataArray>')
                continue
            block = values(k).tobytes()
            size = np.uint32(len(block)).tobytes()
            block = size + block if form == "raw" else base64.b64encode(size) + base64.b64encode(block)
            sections.setdefault(section, []).append(f'<DataArray {attributes} format="appended" offset="{offset}"/>')
            data.append(block)
            offset += len(block)
        elements.append('<Piece NumberOfPoints="3" NumberOfCells="1">'
                        + "".join(f"<{tag}>{''.join(arrays)}</{tag}>" for tag, arrays in sections.items()) + "</Piece>\n")
    with open(path, "wb") as out:
        out.write(b'<?xml version="1.0"?>\n<VTKFile type="UnstructuredGrid" version="0.1" byte_order="LittleEndian" '
                  b'header_type="UInt32">\n<UnstructuredGrid>\n')
        out.write("".join(elements).encode())
        out.write(b"</UnstructuredGrid>\n")
        if data:
            out.write(f'<AppendedData encoding="{form}">\n_'.encode())
            out.write(b"".join(data))
            out.write(b"\n</AppendedData>\n")
        out.write(b"</VTKFile>\n")


def main():
    parser = argument_parser(__doc__)
    parser.add_argument("--nodes", type=int, default=1_000_000, help="about how many nodes the mesh has")
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of the CSV table")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs of each node and peer (the best is kept)")
    parser.add_argument("--interleaved", type=int, default=16_000,
                        help="cells of the .vtu file whose cell types alternate (a cell block each)")
    parser.add_argument("--pieces", type=int, default=20_000, help="one-triangle pieces of the .vtu file of pieces")
    parser.add_argument("--appended-pieces", type=int, default=8_000,
                        help="one-triangle pieces of the .vtu files of appended data")
    args = parser.parse_args()

    document = hex_mesh(args.nodes)
    mesh = document.mesh
    print(f"mesh: {mesh.GetNumberOfNodes():,} nodes, {mesh.GetNumberOfElements():,} hexahedra; "
          f"table: {args.rows:,} rows; best of {args.repeat}")
    converted = MeshToMeshIO(mesh)

    with tempfile.TemporaryDirectory() as folder:
        vtk = os.path.join(folder, "mesh.vtk")
        peer_vtk = os.path.join(folder, "peer.vtk")
        # "write-meshio" reads back what it wrote: its peer is meshio's write and read of the same file. It
        # also flushes the new file to the disk before it replaces the destination, which the second peer
        # does too (on a file system in memory the flush costs nothing).
        node, peer = compare(args.repeat, lambda: writers._write_meshio({"filename": vtk, "mesh": document}, {}),
                             lambda: (meshio.write(peer_vtk, converted), meshio.read(peer_vtk)))
        report("write-meshio (.vtk)", node, "meshio.write + meshio.read", peer)
        node, peer = compare(args.repeat, lambda: writers._write_meshio({"filename": vtk, "mesh": document}, {}),
                             lambda: write_flush_read(peer_vtk, converted))
        report("write-meshio (.vtk)", node, "  the same + flush to disk", peer)
        node, peer = compare(args.repeat, lambda: readers._load_meshio({"path": vtk}, {}), lambda: meshio.read(vtk))
        report("load-meshio (.vtk)", node, "meshio.read (.vtk)", peer)
        meshio_vtu = os.path.join(folder, "meshio.vtu")
        meshio.write(meshio_vtu, converted)
        node, peer = compare(args.repeat, lambda: readers._load_meshio({"path": meshio_vtu}, {}),
                             lambda: meshio.read(meshio_vtu))
        report("load-meshio (.vtu)", node, "meshio.read (.vtu)", peer)

        # meshio's ASCII .vtu is slow; it is timed once.
        vtu = os.path.join(folder, "mesh.vtu")
        peer_vtu = os.path.join(folder, "peer.vtu")
        node, _ = compare(args.repeat, lambda: writers._write_vespane({"filename": vtu, "mesh": document}, {}),
                          lambda: None)
        report("write-vespane (ASCII .vtu)", node, "meshio.write (ASCII .vtu)",
               timed(lambda: meshio.write(peer_vtu, converted, binary=False)))
        node, _ = compare(args.repeat, lambda: readers._load_vespane({"path": vtu}, {}), lambda: None)
        report("load-vespane (ASCII .vtu)", node, "meshio.read (ASCII .vtu)", timed(lambda: meshio.read(peer_vtu)))

        forms, vtk_read = vtk_copies(vtu, folder)
        for label, path in forms.items():
            size = os.path.getsize(path) / 1e6
            node, peer = compare(args.repeat, lambda: readers._load_vespane({"path": path}, {}), lambda: vtk_read(path))
            report(f"load-vespane ({label})", node, f"VTK reader ({size:.0f} MB)", peer)

        csv = os.path.join(folder, "points.csv")
        rng = np.random.default_rng(0)
        pandas.DataFrame(rng.random((args.rows, 4)), columns=["x", "y", "z", "temperature"]).to_csv(csv, index=False)
        node, peer = compare(args.repeat, lambda: readers.load_csv({"path": csv}, {}), lambda: pandas.read_csv(csv))
        report("load-csv", node, "pandas.read_csv", peer)

        def load_and_build():
            table = readers.load_csv({"path": csv}, {})["table"]
            kelmish.create_mesh_from_table({"table": table, "value": ["x", "y", "z"]}, {})

        node, peer = compare(args.repeat, load_and_build, lambda: pandas.read_csv(csv))
        report("load-csv + csv-to-mesh", node, "pandas.read_csv", peer)

        interleaved = os.path.join(folder, "interleaved.vtu")
        interleaved_vtu(interleaved, args.interleaved)
        pieces = os.path.join(folder, "pieces.vtu")
        pieces_vtu(pieces, args.pieces, "ascii")
        for label, path in (("interleaved", interleaved), ("pieces", pieces)):
            node, peer = compare(args.repeat, lambda: readers._load_meshio({"path": path}, {}), lambda: meshio.read(path))
            report(f"load-meshio (.vtu, {label})", node, "meshio.read (.vtu)", peer)

        appended = {}
        for encoding in ("base64", "raw"):
            appended[encoding] = os.path.join(folder, f"pieces-{encoding}.vtu")
            pieces_vtu(appended[encoding], args.appended_pieces, encoding)
        peer = timed(lambda: meshio.read(appended["base64"]))
        for encoding, path in appended.items():
            node = best_of(lambda: readers._load_meshio({"path": path}, {}), args.repeat)
            report(f"load-meshio (.vtu, pieces, {encoding})", node, "meshio.read (.vtu, base64)", peer)


if __name__ == "__main__":
    main()
