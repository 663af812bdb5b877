"""Times the mesh and table import and export nodes against the library calls they wrap.

In one run, on a hexahedral mesh of about N nodes and a CSV table of R rows:
- "load-meshio" beside meshio's own read of the same file (legacy binary .vtk, and .vtu as meshio writes
  it by default: binary, zlib-compressed), "write-meshio" (which reads back what it wrote and flushes it
  to the disk before it replaces the destination) beside meshio's write and read of it, then beside the
  same with the flush;
- Vespane's reader and writer ("load-vespane" / "write-vespane", ASCII .vtu) beside meshio's ASCII .vtu;
- "load-vespane" of the .vtu files VTK's own writer makes of that mesh, in appended raw and in appended
  base64 zlib-compressed form (VTK's default), beside VTK's own reader (vtkXMLUnstructuredGridReader);
- "load-csv" and "load-csv" + "csv-to-mesh" beside pandas.read_csv.
Ratios are node time / peer time (best of --repeat alternating runs; meshio's slow ASCII .vtu once).

    python benchmarks/bench_io.py                  # 1,000,000 nodes and rows
    python benchmarks/bench_io.py --nodes 125000 --rows 200000
"""
import os
import tempfile

import meshio
import numpy as np
import pandas

from corvane.adapters import kelmish, readers, writers
from corvane.domain.lomberd import MeshDocument
from Vespane.Bridges.MeshIOBridge import MeshToMeshIO

from _common import argument_parser, cube_side, hex_grid, timed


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


def main():
    parser = argument_parser(__doc__)
    parser.add_argument("--nodes", type=int, default=1_000_000, help="about how many nodes the mesh has")
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of the CSV table")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs of each node and peer (the best is kept)")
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


if __name__ == "__main__":
    main()
