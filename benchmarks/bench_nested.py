"""Times loading, saving and inspecting a deeply nested workflow against a flat one of the same content.

The nested document holds one list node per level, each level the sub-workflow of the node above, as
deep as nesting is allowed; the flat document holds the same nodes with the same parameters side by
side. Both are written as compact JSON files once (a saved file is indented, and its indentation
grows with the nesting: the nested file would be many times larger than the flat one for the same
content), then in one process the script measures `load_workflow`, `save_workflow` and
`inspect_workflow` (what `corvane inspect` runs: load, then draw) of each and prints the nested/flat
ratios. Each value is meant to be walked once, wherever it sits: the aim is a ratio of at most 2 for
all three (the document alone, `workflow_to_dict`, is timed apart from the file). As a peer, the host's own `json.dumps` of the two documents in the saved text form
(indent 2, sorted keys) is timed too: the indentation alone makes saving a nested document dearer.

Usage: python benchmarks/bench_nested.py [--depth 100] [--numbers 2000] [--repeat 3]
"""
import json
import tempfile
from pathlib import Path

from corvane.application.brontis import inspect_workflow
from corvane.application.cadrel import load_workflow, save_workflow, workflow_to_dict
from corvane.application.pellish import create_pellish

from _common import argument_parser, best_collected

DEFINITION = "set-list[float]"


def list_node(level, numbers):
    values = [level + i / numbers for i in range(numbers)]
    return {"id": f"n{level}", "definition_id": DEFINITION, "parameters": {"value": values},
            "position": {"x": level, "y": 0}}


def document(nodes):
    return {"format": "corvane-workflow", "version": 2, "nodes": nodes, "inputs": [], "outputs": [], "edges": []}


def nested_document(depth, numbers):
    """Levels 0 (the top) to `depth`, each one list node; every node but the last holds the next level."""
    inner = None
    for level in reversed(range(depth + 1)):
        node = list_node(level, numbers)
        if inner is not None:
            node["subworkflow"] = inner
        inner = document([node])
    return inner


def flat_document(depth, numbers):
    return document([list_node(level, numbers) for level in range(depth + 1)])


def measure(path, registry, saved, repeat):
    graph = load_workflow(path, registry)
    document = json.loads(path.read_text())
    return {
        "load": best_collected(lambda: load_workflow(path, registry), repeat),
        "save": best_collected(lambda: save_workflow(graph, saved), repeat),
        "  workflow_to_dict": best_collected(lambda: workflow_to_dict(graph), repeat),
        "inspect": best_collected(lambda: inspect_workflow(path), repeat),
        "json.dumps (saved form)": best_collected(lambda: json.dumps(document, indent=2, sort_keys=True), repeat),
    }


def main():
    parser = argument_parser(__doc__)
    parser.add_argument("--depth", type=int, default=100, help="nesting depth of the nested workflow")
    parser.add_argument("--numbers", type=int, default=2000, help="numbers in each node's list parameter")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs of each measurement (the best is kept)")
    args = parser.parse_args()
    registry = create_pellish()
    with tempfile.TemporaryDirectory() as folder:
        times = {}
        for shape, build in (("nested", nested_document), ("flat", flat_document)):
            path = Path(folder) / f"{shape}.json"
            path.write_text(json.dumps(build(args.depth, args.numbers)))
            times[shape] = measure(path, registry, Path(folder) / f"{shape}-saved.json", args.repeat)
    print(f"{args.depth + 1} nodes, nesting depth {args.depth}, {args.numbers} numbers per node")
    print(f"{'operation':24} {'nested ms':>10} {'flat ms':>10} {'nested/flat':>12}")
    for operation in times["flat"]:
        nested, flat = times["nested"][operation], times["flat"][operation]
        print(f"{operation:24} {1e3 * nested:10.1f} {1e3 * flat:10.1f} {nested / flat:12.2f}")


if __name__ == "__main__":
    main()
