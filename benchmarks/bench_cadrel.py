"""Times loading and saving workflow files against the host's own JSON reader and writer.

For chain and fan-out graphs (and, to show the reader's own share apart from the core's edge
insertion, the same nodes without edges) of 1,000, 10,000 and 100,000 nodes it writes one workflow file and, in one
process, measures `load_workflow` (read, parse, validate, rebuild) beside `json.loads` of the same text,
and `save_workflow` beside `json.dumps` of the same document in the file's text form (indent 2, sorted
keys). It prints microseconds per node and the ratios the persistence module aims at:

- load plus validation within 5 times `json.loads` of the same file;
- save within 3 times `json.dumps`;
- the per-node cost at 100,000 nodes within 1.5 times that at 1,000.

Usage: python benchmarks/bench_cadrel.py [--sizes 1000,10000,100000] [--repeat 3]
"""
import json
import tempfile
from pathlib import Path

from corvane.application.arvelle import (
    DataType,
    NodeDefinition,
    NodeRegistry,
    ParameterDefinition,
    PortDefinition,
    PortDirection,
)
from corvane.application.cadrel import load_workflow, save_workflow

from _common import argument_parser, best_collected

NUMBER = DataType("float", "Float", float)
TEXT = DataType("string", "Text", str)


def _nothing(inputs, parameters):
    return {}


def make_registry():
    registry = NodeRegistry()
    registry.register(NodeDefinition(
        id="step", icon="mdi-circle", label="Step", description="",
        ports=(PortDefinition("value", PortDirection.INPUT, NUMBER, required=False),
               PortDefinition("value", PortDirection.OUTPUT, NUMBER)),
        executor=_nothing,
        parameters=(ParameterDefinition("gain", NUMBER, "Gain", 1.0),
                    ParameterDefinition("title", TEXT, "Title", "", port=False))))
    return registry


def make_document(shape, size):
    nodes = [{"id": f"n{i}", "definition_id": "step",
              "parameters": {"gain": 1.0 + i / size, "title": f"step {i}"},
              "position": {"x": i * 10, "y": (i % 7) * 2.5}} for i in range(size)]
    if shape == "chain":
        edges = [(f"n{i}", f"n{i + 1}") for i in range(size - 1)]
    elif shape == "fan-out":
        edges = [("n0", f"n{i}") for i in range(1, size)]
    else:
        edges = []
    return {"format": "corvane-workflow", "version": 2, "nodes": nodes, "inputs": [], "outputs": [],
            "edges": [{"source_node": s, "source_port": "value", "target_node": t, "target_port": "value"}
                      for s, t in edges]}


def main():
    parser = argument_parser(__doc__)
    parser.add_argument("--sizes", default="1000,10000,100000", help="node counts of the workflows, comma-separated")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs of each measurement (the best is kept)")
    parser.add_argument("--shapes", default="chain,fan-out,no-edges",
                        help="graph shapes, comma-separated: chain, fan-out, no-edges")
    args = parser.parse_args()
    sizes = [int(size) for size in args.sizes.split(",")]
    shapes = args.shapes.split(",")
    registry = make_registry()
    per_node = {}
    print(f"{'shape':8} {'nodes':>7} {'load us/n':>10} {'loads us/n':>11} {'load/loads':>11} "
          f"{'save us/n':>10} {'dumps us/n':>11} {'save/dumps':>11}")
    with tempfile.TemporaryDirectory() as folder:
        for shape in shapes:
            for size in sizes:
                document = make_document(shape, size)
                path = Path(folder) / f"{shape}-{size}.json"
                path.write_text(json.dumps(document, indent=2, sort_keys=True) + "\n")
                text = path.read_text()
                load = best_collected(lambda: load_workflow(path, registry), args.repeat)
                loads = best_collected(lambda: json.loads(text), args.repeat)
                graph = load_workflow(path, registry)
                out = Path(folder) / "saved.json"
                save = best_collected(lambda: save_workflow(graph, out), args.repeat)
                dumps = best_collected(lambda: json.dumps(document, indent=2, sort_keys=True), args.repeat)
                assert out.read_text() == text
                per_node[shape, size] = load / size
                print(f"{shape:8} {size:7d} {1e6 * load / size:10.2f} {1e6 * loads / size:11.2f} "
                      f"{load / loads:11.2f} {1e6 * save / size:10.2f} {1e6 * dumps / size:11.2f} "
                      f"{save / dumps:11.2f}")
    for shape in shapes:
        print(f"{shape}: load per-node cost at {sizes[-1]} / at {sizes[0]}: "
              f"{per_node[shape, sizes[-1]] / per_node[shape, sizes[0]]:.2f}")


if __name__ == "__main__":
    main()
