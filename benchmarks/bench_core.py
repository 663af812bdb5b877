"""Times the workflow core on chain, fan-out and lattice graphs of trivial nodes.

For 1,000, 10,000 and 100,000 nodes it measures, in one process: validation, the topological order
and a full run; and two peers on the same graphs and values: a bare Python loop calling the same node
executors in a precomputed order (the floor), and dask's synchronous scheduler when dask is installed.
For reference it also times the same loop handing out the read-only views that every run must create
(inputs, parameters and outputs of each node, and the result's two mappings): the cost of those host
objects, and of the garbage collector walking them, is part of any run that keeps every node's values.
It prints microseconds per node and the ratios the core aims at:

- a full run at most 3 times the bare loop, and at least 10 times faster than dask's scheduler;
- validate plus order under 2 microseconds per node;
- the per-node cost at 100,000 nodes within 1.5 times that at 1,000.

Usage: python benchmarks/bench_core.py [--sizes 1000,10000,100000] [--repeat 3]
"""
from types import MappingProxyType

from corvane.application.arvelle import (
    DataType,
    NodeDefinition,
    NodeInstance,
    NodeRegistry,
    PortDefinition,
    PortDirection,
    WorkflowEdge,
    WorkflowExecutor,
    WorkflowGraph,
)

try:
    import dask
except ImportError:  # the peer is optional
    dask = None

from _common import argument_parser, best_collected

INTEGER = DataType("integer", "Integer", int)
IN, OUT = PortDirection.INPUT, PortDirection.OUTPUT


def source(inputs, parameters):
    return {"out": 0}


def inc(inputs, parameters):
    return {"out": inputs["x"] + 1}


REGISTRY = NodeRegistry()
REGISTRY.register(NodeDefinition("source", "mdi-numeric", "Source", (PortDefinition("out", OUT, INTEGER),), source))
REGISTRY.register(NodeDefinition("inc", "mdi-plus", "Increment",
                                 (PortDefinition("x", IN, INTEGER), PortDefinition("y", IN, INTEGER, required=False),
                                  PortDefinition("out", OUT, INTEGER)), inc))


def chain(n):
    return [(f"n{i}", [(f"n{i - 1}", "x")] if i else []) for i in range(n)]


def fan_out(n):
    return [(f"n{i}", [("n0", "x")] if i else []) for i in range(n)]


def lattice(n, width=10):
    # Layers of `width` nodes; each node takes x and y from two nodes of the layer before.
    nodes = []
    for i in range(n):
        layer, pos = divmod(i, width)
        if layer == 0:
            nodes.append((f"n{i}", []))
        else:
            below = (layer - 1) * width
            nodes.append((f"n{i}", [(f"n{below + pos}", "x"), (f"n{below + (pos + 1) % width}", "y")]))
    return nodes


def build_graph(shape):
    nodes = [NodeInstance(nid, "inc" if feeds else "source") for nid, feeds in shape]
    edges = [WorkflowEdge(src, "out", nid, port) for nid, feeds in shape for src, port in feeds]
    return WorkflowGraph(nodes, edges)


def bare_loop(shape):
    """The floor: the same executors, called in a precomputed order with plain input mappings."""
    index = {nid: i for i, (nid, _) in enumerate(shape)}
    plan = [(inc if feeds else source, [(port, index[src]) for src, port in feeds]) for nid, feeds in shape]

    def run():
        outputs = [None] * len(plan)
        params = {}
        for i, (fn, feeds) in enumerate(plan):
            outputs[i] = fn({port: outputs[src]["out"] for port, src in feeds}, params)
        return outputs

    return run


def bare_views(shape):
    """The floor plus the views a run hands out and keeps: no validation, no checks, no conversions."""
    index = {nid: i for i, (nid, _) in enumerate(shape)}
    plan = [(nid, inc if feeds else source, [(port, index[src]) for src, port in feeds]) for nid, feeds in shape]
    parameters = [{} for _ in plan]

    def run():
        plain = [None] * len(plan)
        outputs, inputs = {}, {}
        for i, (nid, fn, feeds) in enumerate(plan):
            view = MappingProxyType({port: plain[src]["out"] for port, src in feeds})
            inputs[nid] = view
            plain[i] = dict(fn(view, MappingProxyType(parameters[i])))
            outputs[nid] = MappingProxyType(plain[i])
        return MappingProxyType(outputs), MappingProxyType(inputs)

    return run


def dask_graph(shape):
    def call(fn, ports, *upstream):
        return fn({port: value["out"] for port, value in zip(ports, upstream)}, {})

    dsk = {nid: (call, inc if feeds else source, [p for _, p in feeds], *[src for src, _ in feeds])
           for nid, feeds in shape}
    keys = [nid for nid, _ in shape]
    return lambda: dask.get(dsk, keys)


def main():
    parser = argument_parser(__doc__)
    parser.add_argument("--sizes", default="1000,10000,100000", help="node counts of the graphs, comma-separated")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs of each measurement (the best is kept)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    executor = WorkflowExecutor(REGISTRY)
    print(f"{'graph':<8}{'nodes':>8}{'validate':>10}{'order':>8}{'run':>8}{'bare':>8}{'views':>8}{'dask':>9}"
          f"{'run/bare':>10}{'run/views':>10}{'dask/run':>10}{'v+o':>7}   (microseconds per node)")
    per_node_run = {}
    for name, make in (("chain", chain), ("fan-out", fan_out), ("lattice", lattice)):
        for n in sizes:
            shape = make(n)
            graph = build_graph(shape)
            repeat = args.repeat if n <= 10_000 else max(1, args.repeat - 1)
            t_validate = best_collected(lambda: graph.validate(REGISTRY), repeat) / n * 1e6
            t_order = best_collected(graph.topological_order, repeat) / n * 1e6
            t_run = best_collected(lambda: executor.run(graph), repeat) / n * 1e6
            t_bare = best_collected(bare_loop(shape), repeat) / n * 1e6
            t_views = best_collected(bare_views(shape), repeat) / n * 1e6
            t_dask = best_collected(dask_graph(shape), repeat) / n * 1e6 if dask is not None else None
            per_node_run[name, n] = t_run
            dask_text = f"{t_dask:9.2f}" if t_dask is not None else f"{'-':>9}"
            ratio_text = f"{t_dask / t_run:10.1f}" if t_dask is not None else f"{'-':>10}"
            print(f"{name:<8}{n:>8}{t_validate:10.3f}{t_order:8.3f}{t_run:8.3f}{t_bare:8.3f}{t_views:8.3f}{dask_text}"
                  f"{t_run / t_bare:10.2f}{t_run / t_views:10.2f}{ratio_text}{t_validate + t_order:7.2f}")
    if len(sizes) > 1:
        low, high = min(sizes), max(sizes)
        for name in ("chain", "fan-out", "lattice"):
            print(f"{name}: run cost per node at {high} / at {low} = "
                  f"{per_node_run[name, high] / per_node_run[name, low]:.2f}")
    if dask is None:
        print("dask is not installed: its peer was skipped")


if __name__ == "__main__":
    main()
