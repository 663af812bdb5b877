"""Times a write of a pair of files while other processes read that pair in a loop, against the same
write alone.

"write-meshio" moves the two files of a TetGen mesh (.node and .ele) into place under a lock of their
folder that each "load-meshio" read of the pair shares. In one run, on a mesh of --tetrahedra tetrahedra:
- the writes alone;
- the writes while --readers processes read the pair in a loop ("load-meshio" of its .ele file);
- the writes while as many processes read a copy of it in another folder (the load on the machine,
  without the lock).
Each line gives the mean time of a write, the reads the readers made meanwhile, and the ratio to the
writes alone. A phase ends after --writes writes or --seconds seconds, whichever comes first: then the
readers stop, and a write that waits for them ends too (a phase cut short gives the writes it made).

    python benchmarks/bench_pair_lock.py                 # 8 readers, 20 writes
    python benchmarks/bench_pair_lock.py --readers 4 --writes 50
"""
import logging
import multiprocessing
import os
import shutil
import tempfile
import threading
import time

import numpy as np

from corvane.adapters import readers, writers
from corvane.domain.lomberd import MeshDocument
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshContainers.Mesh import Mesh

from _common import argument_parser


def tetrahedra(count):
    """`count` tetrahedra side by side, each with four nodes of its own."""
    corners = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
    mesh = Mesh()
    mesh.SetNodes(np.concatenate([corners + [2.0 * index, 0.0, 0.0] for index in range(count)]))
    mesh.elements.GetElementsOfType(ED.ElementType.Tetrahedron_4).AddNewElements(
        np.arange(4 * count).reshape(count, 4))
    return MeshDocument(mesh=mesh)


def write(path, document):
    writers._write_meshio({"filename": path, "mesh": document}, {})


def read_in_a_loop(path, started, stop, reads):
    """A reader process: reads `path` until `stop` is set, telling `started` after its first read."""
    readers._load_meshio({"path": path}, {})
    started.release()
    done = 1
    while not stop.is_set():
        readers._load_meshio({"path": path}, {})
        done += 1
    reads.put(done)


def timed_writes(path, documents, writes, seconds):
    """The seconds each of up to `writes` writes to `path` took, alternating `documents`, within `seconds`."""
    times, deadline = [], time.monotonic() + seconds
    while len(times) < writes and time.monotonic() < deadline:
        start = time.perf_counter()
        write(path, documents[len(times) % 2])
        times.append(time.perf_counter() - start)
    return times


def with_readers(context, count, read_path, write_path, documents, writes, seconds):
    """The write times of `timed_writes` to `write_path` while `count` processes read `read_path`, and the
    reads they made meanwhile."""
    started, stop, reads = context.Semaphore(0), context.Event(), context.Queue()
    processes = [context.Process(target=read_in_a_loop, args=(read_path, started, stop, reads))
                 for _ in range(count)]
    for process in processes:
        process.start()
    deadline = threading.Timer(seconds, stop.set)
    try:
        for _ in processes:
            started.acquire()
        deadline.start()
        times = timed_writes(write_path, documents, writes, seconds)
    finally:
        deadline.cancel()
        stop.set()
        done = sum(reads.get() for _ in processes)
        for process in processes:
            process.join()
    return times, done


def report(label, times, reads, alone):
    mean = sum(times) / len(times)
    reads_text = f"{reads:7,d} reads" if reads is not None else " " * 13
    ratio = f"ratio {mean / alone:7.2f}" if alone else ""
    print(f"{label:<44} {len(times):4d} writes  {mean:8.4f} s a write  {reads_text}  {ratio}")


def main():
    parser = argument_parser(__doc__)
    parser.add_argument("--tetrahedra", type=int, default=200, help="tetrahedra of the mesh written and read")
    parser.add_argument("--readers", type=int, default=8, help="reader processes")
    parser.add_argument("--writes", type=int, default=20, help="writes timed in each phase")
    parser.add_argument("--seconds", type=float, default=60.0, help="longest time a phase may take")
    args = parser.parse_args()
    logging.disable(logging.WARNING)  # what TetGen files do not keep (the ids), the same every write

    context = multiprocessing.get_context("spawn")
    documents = [tetrahedra(args.tetrahedra), tetrahedra(args.tetrahedra + 1)]
    processors = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"mesh: {args.tetrahedra} tetrahedra as a TetGen pair; {args.readers} readers; {processors} processors")
    top = tempfile.mkdtemp()
    try:
        shared, other = os.path.join(top, "shared"), os.path.join(top, "other")
        os.mkdir(shared)
        os.mkdir(other)
        target = os.path.join(shared, "mesh.node")
        write(target, documents[0])
        write(os.path.join(other, "mesh.node"), documents[0])
        alone = timed_writes(target, documents, args.writes, args.seconds)
        report("writes alone", alone, None, None)
        mean_alone = sum(alone) / len(alone)
        times, reads = with_readers(context, args.readers, os.path.join(other, "mesh.ele"), target, documents,
                                    args.writes, args.seconds)
        report(f"{args.readers} readers in another folder", times, reads, mean_alone)
        times, reads = with_readers(context, args.readers, os.path.join(shared, "mesh.ele"), target, documents,
                                    args.writes, args.seconds)
        report(f"{args.readers} readers of the pair written", times, reads, mean_alone)
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    main()
