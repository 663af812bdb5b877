"""Node instances, edges, validation issues, the core's errors and run results."""
import dataclasses
import gc
import weakref

import pytest

from corvane.application.arvelle import (
    NodeExecutionError,
    NodeInstance,
    ValidationCode,
    ValidationIssue,
    WorkflowEdge,
    WorkflowError,
    WorkflowRunResult,
    WorkflowValidationError,
)


def test_node_instance_defaults_and_mutability():
    first, second = NodeInstance("a", "def"), NodeInstance("a", "def")
    assert (first.parameters, first.x, first.y, first.subworkflow) == ({}, 0, 0, None)
    assert type(first.x) is int and type(first.y) is int
    assert first.parameters is not second.parameters
    assert first == second
    given = {"k": [1]}
    instance = NodeInstance("n", "def", given, 1.5, 2.5, None)
    assert instance.parameters is given
    instance.id = "renamed"
    assert instance.id == "renamed"
    assert NodeInstance.__hash__ is None
    with pytest.raises(TypeError, match="unhashable type: 'NodeInstance'"):
        hash(instance)
    assert [f.name for f in dataclasses.fields(NodeInstance)] == [
        "id", "definition_id", "parameters", "x", "y", "subworkflow",
    ]
    assert NodeInstance.__doc__ == "A configured and positioned occurrence of a registered node definition."


def test_pprint(capsys):
    NodeInstance("n1", "def-a", {"name": "text", "size": 3, "items": [1, "a"], "none": None}).pprint()
    NodeInstance("n2", "def-b").pprint()
    assert capsys.readouterr().out == (
        "n1\n  type: def-a\n  name:text\n  size:3\n  items:[1, 'a']\n  none:None\n"
        "n2\n  type: def-b\n"
    )


def test_edge_id_equality_and_hash():
    edge = WorkflowEdge("a", "out", "b", "in")
    same = WorkflowEdge(source_node="a", source_port="out", target_node="b", target_port="in")
    assert edge.id == "a(out)->b(in)"
    assert edge == same and hash(edge) == hash(same) and same.id == edge.id
    assert len({edge, same}) == 1
    assert [f.name for f in dataclasses.fields(WorkflowEdge)] == [
        "source_node", "source_port", "target_node", "target_port",
    ]
    assert "id" not in repr(edge).split("(", 1)[1]
    with pytest.raises(dataclasses.FrozenInstanceError):
        edge.source_node = "x"
    assert WorkflowEdge.__doc__ == "A directed connection between one named output and one named input."


def test_validation_codes():
    names = [
        "UNKNOWN_DEFINITION", "UNKNOWN_NODE", "UNKNOWN_SOURCE_PORT", "UNKNOWN_TARGET_PORT", "TYPE_MISMATCH",
        "DUPLICATE_EDGE", "INPUT_ALREADY_CONNECTED", "MISSING_REQUIRED_INPUT", "CYCLE",
        "EXPORTED_INPUT_CONNECTED", "INVALID_EXPORTED_PORT",
    ]
    assert [member.name for member in ValidationCode] == names
    for member in ValidationCode:
        assert member == member.name.lower() and member.value == member.name.lower()
        assert isinstance(member, str)
    assert ValidationCode("cycle") is ValidationCode.CYCLE


def test_validation_issue():
    issue = ValidationIssue(ValidationCode.CYCLE, "msg")
    assert (issue.node_id, issue.edge_id) == (None, None)
    assert issue == ValidationIssue(code=ValidationCode.CYCLE, message="msg", node_id=None, edge_id=None)
    assert hash(issue) == hash(ValidationIssue(ValidationCode.CYCLE, "msg"))
    assert issue != ValidationIssue(ValidationCode.CYCLE, "msg", "n")


@pytest.mark.parametrize(
    ("messages", "text"),
    [((), ""), (("only",), "only"), (("one", "two", "three"), "one; two; three")],
)
def test_workflow_validation_error(messages, text):
    issues = tuple(ValidationIssue(ValidationCode.CYCLE, m) for m in messages)
    err = WorkflowValidationError(issues)
    assert err.issues is issues
    assert str(err) == text and err.args == (text,)
    assert isinstance(err, WorkflowError) and isinstance(err, Exception)


def test_node_execution_error():
    err = NodeExecutionError("n1", "def-a", "went wrong")
    assert str(err) == "Node 'n1' ('def-a') failed: went wrong"
    assert err.args == ("Node 'n1' ('def-a') failed: went wrong",)
    assert (err.node_id, err.definition_id, err.partial_result) == ("n1", "def-a", None)
    assert not hasattr(err, "message")
    assert list(vars(err)) == ["node_id", "definition_id", "partial_result"]
    result = WorkflowRunResult((), {})
    err.partial_result = result
    assert err.partial_result is result
    assert err.__cause__ is None and err.__context__ is None
    assert str(NodeExecutionError("n", "d", "", partial_result=result)) == "Node 'n' ('d') failed: "
    assert str(NodeExecutionError(node_id="it's", definition_id="d", message="m")) == (
        "Node \"it's\" ('d') failed: m"
    )


def test_error_hierarchy_and_doc():
    assert WorkflowError.__bases__ == (Exception,)
    assert WorkflowError.__doc__ == "Base error for invalid graphs and failed workflow runs."
    assert issubclass(WorkflowValidationError, WorkflowError)
    assert issubclass(NodeExecutionError, WorkflowError)
    with pytest.raises(WorkflowError, match="^Node 'a' \\('b'\\) failed: c$"):
        raise NodeExecutionError("a", "b", "c")


def test_run_result():
    first = WorkflowRunResult(("a",), {"a": {}})
    second = WorkflowRunResult(("a",), {"a": {}})
    assert first.node_inputs == {} and first.node_inputs is not second.node_inputs
    assert first == second
    with pytest.raises(dataclasses.FrozenInstanceError):
        first.execution_order = ()
    with pytest.raises(TypeError, match="unhashable type: 'dict'"):
        hash(first)


def test_instance_referring_to_itself_is_collected():
    instance = NodeInstance("n", "def")
    instance.subworkflow = instance
    instance.parameters["self"] = instance
    ref = weakref.ref(instance)
    del instance
    gc.collect()
    assert ref() is None
