"""Builds, validates and runs a small workflow through the Corvane core.

Two tiny node definitions are made here: a number source and a node that scales its input by a
parameter. The workflow publishes the source's value as its input "count" and the scaled result as
its output "result"; the integer output feeds a float input through the core's automatic
integer-to-float conversion.
"""
from corvane.application.arvelle import (
    DataType,
    NodeDefinition,
    NodeRegistry,
    ParameterDefinition,
    PortDefinition,
    PortDirection,
    WorkflowEdge,
    WorkflowExecutor,
    WorkflowGraph,
)

INTEGER = DataType("integer", "Integer", int)
FLOAT = DataType("float", "Float", float)


def increment(inputs, parameters):
    return {"value": inputs["value"] + 1}


def scale(inputs, parameters):
    return {"result": inputs["value"] * parameters["factor"]}


INCREMENT = NodeDefinition(
    id="increment", icon="mdi-plus", label="Increment",
    ports=(PortDefinition("value", PortDirection.INPUT, INTEGER, "Value"),
           PortDefinition("value", PortDirection.OUTPUT, INTEGER, "Value")),
    executor=increment,
)
SCALE = NodeDefinition(
    id="scale", icon="mdi-multiplication", label="Scale",
    ports=(PortDefinition("value", PortDirection.INPUT, FLOAT, "Value"),
           PortDefinition("result", PortDirection.OUTPUT, FLOAT, "Result")),
    parameters=(ParameterDefinition("factor", FLOAT, "Factor", 2.5),),
    executor=scale,
)


def main():
    registry = NodeRegistry()
    registry.register(INCREMENT)
    registry.register(SCALE)

    graph = WorkflowGraph()
    graph.add_node(registry.create_instance("increment", "inc"))
    graph.add_node(registry.create_instance("scale", "scale", parameters={"factor": 1.5}))
    graph.add_edge(WorkflowEdge("inc", "value", "scale", "value"), registry)
    graph.export_input("count", "inc", "value", registry)
    graph.export_output("result", "scale", "result", registry)

    issues = graph.validate(registry, require_complete=False)
    print("Validation issues:", [issue.message for issue in issues] or "none")
    print("Order:", " -> ".join(graph.topological_order()))

    outputs = graph.execute({"count": 3}, registry)
    print("Outputs:")
    for name, value in outputs.items():
        print(f"  {name} = {value!r}")

    result = WorkflowExecutor(registry).run(graph, initial_inputs={"inc": {"value": 9}})
    for node_id in result.execution_order:
        print(f"  {node_id}: inputs {dict(result.node_inputs[node_id])} -> outputs {dict(result.node_outputs[node_id])}")


if __name__ == "__main__":
    main()
