"""Command-line timings on a 10,000-node workflow, as whole processes, beside the interpreter's own start.

The workflow is a chain of value nodes ("set-float", each feeding the next through its "value" parameter
port) ending in a published output, and a fan-out of one value node into "show-value" nodes. The tree that
`inspect` draws moves three columns right per level of a chain, so its text grows with the square of the
chain's length; the chain is kept to a few hundred nodes and the fan-out carries the rest.

Prints, for each command, the median wall time of whole processes (cold start included) and the ratios the
targets are stated in:
- the whole `inspect` (target under 1 second);
- the work beyond the import of the entry module, against loading the workflow file in process (target
  under 3 times);
- the start-up: importing `corvane.tambrel` and building the default registry, beside the imports of numpy,
  SciPy, Pillow and the mesh library stand-in.

Usage: python benchmarks/bench_cli.py [--nodes 10000] [--chain 300] [--repeat 5]
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from _common import argument_parser


def build_workflow(nodes, chain):
    records, edges = [], []

    def edge(source, source_port, target, target_port):
        edges.append({"source_node": source, "source_port": source_port, "target_node": target,
                      "target_port": target_port})

    for i in range(chain):
        records.append({"id": f"c{i}", "definition_id": "set-float", "parameters": {"value": float(i)}})
        if i:
            edge(f"c{i - 1}", "value", f"c{i}", "value")
    records.append({"id": "result", "definition_id": "workflow-output", "parameters": {"name": "result"}})
    edge(f"c{chain - 1}", "value", "result", "value")
    records.append({"id": "hub", "definition_id": "set-float", "parameters": {"value": 1.0}})
    for i in range(nodes - len(records)):
        records.append({"id": f"f{i}", "definition_id": "show-value", "parameters": {}})
        edge("hub", "value", f"f{i}", "value")
    return {"format": "corvane-workflow", "version": 2, "nodes": records, "edges": edges}


def timed(argv, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def in_process(code, repeat):
    """Median of what `code` prints (seconds), each run in a fresh interpreter."""
    values = [float(subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout)
              for _ in range(repeat)]
    return statistics.median(values)


def main():
    parser = argument_parser(__doc__)
    parser.add_argument("--nodes", type=int, default=10_000, help="nodes of the workflow")
    parser.add_argument("--chain", type=int, default=300, help="of those, the nodes in the chain (the rest fan out)")
    parser.add_argument("--repeat", type=int, default=5, help="processes started for each command (the median is kept)")
    args = parser.parse_args()

    command = shutil.which("corvane", path=os.path.dirname(sys.executable)) or "corvane"
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "big.json")
        with open(path, "w", encoding="utf-8") as stream:
            json.dump(build_workflow(args.nodes, args.chain), stream)
        out = os.path.join(folder, "out.json")

        bare = timed([sys.executable, "-c", "pass"], args.repeat)
        entry = timed([sys.executable, "-c", "import corvane.tambrel"], args.repeat)
        inspect = timed([command, "inspect", path], args.repeat)
        run = timed([command, "run", path, "--json-output", out], args.repeat)
        load = in_process(
            "import time\n"
            "from corvane.application.pellish import create_pellish\n"
            "from corvane.application.cadrel import load_workflow\n"
            "registry = create_pellish()\n"
            f"start = time.perf_counter(); load_workflow({path!r}, registry)\n"
            "print(time.perf_counter() - start)\n", args.repeat)

        breakdown = subprocess.run([sys.executable, "-c", (
            "import time\n"
            "from corvane.application import brontis, cadrel, pellish\n"
            "t0 = time.perf_counter(); registry = pellish.create_pellish()\n"
            f"t1 = time.perf_counter(); workflow = cadrel.load_workflow({path!r}, registry)\n"
            "t2 = time.perf_counter(); brontis.format_workflow_inspection(workflow, registry)\n"
            "t3 = time.perf_counter()\n"
            "print(f'{(t1 - t0) * 1000:.1f} {(t2 - t1) * 1000:.1f} {(t3 - t2) * 1000:.1f}')\n")],
            check=True, capture_output=True, text=True).stdout.split()

    print(f"workflow: {args.nodes} nodes (chain of {args.chain}, fan-out of {args.nodes - args.chain - 2})")
    print(f"python -c pass                  {bare * 1000:8.1f} ms")
    print(f"python -c 'import tambrel'      {entry * 1000:8.1f} ms")
    print(f"corvane inspect                 {inspect * 1000:8.1f} ms   (target < 1000 ms)")
    print(f"corvane run --json-output       {run * 1000:8.1f} ms")
    print(f"load_workflow in process        {load * 1000:8.1f} ms")
    print(f"inspect beyond import / load    {(inspect - entry) / load:8.2f} x   (target < 3)")
    print(f"run beyond import / load        {(run - entry) / load:8.2f} x")
    print(f"inspect in process: registry {breakdown[0]} ms, load_workflow {breakdown[1]} ms, "
          f"report and tree {breakdown[2]} ms")

    startup = {
        "corvane.tambrel + create_pellish()": "import corvane.tambrel\n"
                                               "from corvane.application.pellish import create_pellish\n"
                                               "create_pellish()",
        "numpy": "import numpy",
        "scipy (+ scipy.spatial)": "import scipy, scipy.spatial",
        "PIL.Image": "import PIL.Image",
        "Vespane (mesh stand-in)": "import Vespane.MeshContainers.Mesh",
    }
    print("start-up, in process:")
    for label, code in startup.items():
        timing = ("import time\nstart = time.perf_counter()\n" + code +
                  "\nprint(time.perf_counter() - start)\n")
        try:
            seconds = in_process(timing, args.repeat)
        except subprocess.CalledProcessError:
            print(f"  {label:38s}   (not importable here)")
            continue
        print(f"  {label:38s} {seconds * 1000:8.1f} ms")


if __name__ == "__main__":
    main()
