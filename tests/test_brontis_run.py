"""Command-line assignments, the headless run, and the outputs as text or a JSON file."""

import collections.abc
import errno
import json
import math
import os
import pathlib
import sys

import pytest

from corvane.application import arvelle, brontis
from folder_rules import refuse_new_entries

CliError = brontis.WorkflowCliError
ANY = arvelle.DataType("any", "Any", object)
INTEGER = arvelle.DataType("integer", "Integer", int)
FLOAT = arvelle.DataType("float", "Float", float)
TEXT = arvelle.DataType("string", "Text", str)
INPUT, OUTPUT = arvelle.PortDirection.INPUT, arvelle.PortDirection.OUTPUT


# ----- assignments -----

@pytest.mark.parametrize("text, expected", [
    ("n=5", 5), ("n=2.5", 2.5), ("n=1e3", 1000.0), ("n=true", True), ("n=false", False), ("n=null", None),
    ("n=[1, 2]", [1, 2]), ('n={"a": 1, "a": 2}', {"a": 2}), ('n="quoted"', "quoted"), ("n=word", "word"),
    ("n=", ""), ("n=   ", "   "), ("n= 5 ", 5), ("n=a=b", "a=b"), ("n=Infinity", math.inf),
    ("n=-Infinity", -math.inf), ("n=12345678901234567890", 12345678901234567890),
])
def test_parse_assignment_values(text, expected):
    name, value = brontis.parse_assignment(text, option="--input")
    assert name == "n"
    assert value == expected and type(value) is type(expected)


def test_parse_assignment_keeps_blanks_in_names_and_decodes_nan():
    assert brontis.parse_assignment(" n=1", option="--input") == (" n", 1)
    assert math.isnan(brontis.parse_assignment("n=NaN", option="--input")[1])


@pytest.mark.parametrize("text, message", [
    ("novalue", "--thing expects NAME=VALUE, got 'novalue'"),
    ("=5", "--thing expects NAME=VALUE, got '=5'"),
    ("it's", "--thing expects NAME=VALUE, got \"it's\""),
    ("tab\there", "--thing expects NAME=VALUE, got 'tab\\there'"),
])
def test_parse_assignment_refuses_malformed_texts(text, message):
    with pytest.raises(CliError) as caught:
        brontis.parse_assignment(text, option="--thing")
    assert str(caught.value) == message


def test_parse_assignment_lets_other_decoding_errors_through():
    with pytest.raises(ValueError) as caught:
        brontis.parse_assignment("n=" + "1" * 5000, option="--input")
    assert type(caught.value) is ValueError
    assert str(caught.value).startswith("Exceeds the limit (4300 digits)")


def test_parse_assignment_option_is_keyword_only():
    with pytest.raises(TypeError):
        brontis.parse_assignment("a=1", "--input")


def test_workflow_cli_error_class():
    assert issubclass(CliError, ValueError)
    assert CliError.__doc__ == "Raised when command-line workflow arguments or output cannot be handled."
    assert CliError.__module__ == "corvane.application.brontis"


def test_parse_inputs():
    assert brontis.parse_inputs([]) == {}
    parsed = brontis.parse_inputs(["b=1", "a=x", " b=2"])
    assert list(parsed.items()) == [("b", 1), ("a", "x"), (" b", 2)]


@pytest.mark.parametrize("texts, message", [
    (["a=1", "a=2"], "Workflow input 'a' was provided more than once"),
    (["a=1", "bad", "a=2"], "--input expects NAME=VALUE, got 'bad'"),
])
def test_parse_inputs_errors(texts, message):
    with pytest.raises(CliError) as caught:
        brontis.parse_inputs(texts)
    assert str(caught.value) == message


def test_parse_overrides():
    parsed = brontis.parse_overrides(["n1.p=1", "n2.q=[1]", "n1.r.s=x"])
    assert parsed == {"n1": {"p": 1, "r.s": "x"}, "n2": {"q": [1]}}
    assert list(parsed) == ["n1", "n2"] and list(parsed["n1"]) == ["p", "r.s"]


@pytest.mark.parametrize("texts, message", [
    (["np=1"], "--override expects NODE-ID.PARAMETER=VALUE, got 'np=1'"),
    ([".p=1"], "--override expects NODE-ID.PARAMETER=VALUE, got '.p=1'"),
    (["n.=1"], "--override expects NODE-ID.PARAMETER=VALUE, got 'n.=1'"),
    (["n.p"], "--override expects NAME=VALUE, got 'n.p'"),
    (["n.p=1", "n.p=2"], "Parameter override n.p was provided more than once"),
    (["=1", "n.p=1", "n.p=2"], "--override expects NAME=VALUE, got '=1'"),
])
def test_parse_overrides_errors(texts, message):
    with pytest.raises(CliError) as caught:
        brontis.parse_overrides(texts)
    assert str(caught.value) == message


class ListPartition(str):
    def partition(self, separator):
        return list(str.partition(self, separator))


class RefusingIter:
    def __iter__(self):
        raise TypeError("refused by __iter__")


@pytest.mark.parametrize("parsed, function, result", [
    (["a", 1], "parse_inputs", {"a": 1}),
    (["n.p", 1], "parse_overrides", {"n": {"p": 1}}),
    ((ListPartition("n.p"), 1), "parse_overrides", {"n": {"p": 1}}),
    (("a",), "parse_inputs", ValueError("not enough values to unpack (expected 2, got 1)")),
    (iter(("n.p", 1, 2)), "parse_overrides", ValueError("too many values to unpack (expected 2)")),
    (None, "parse_inputs", TypeError("cannot unpack non-iterable NoneType object")),
    (RefusingIter(), "parse_inputs", TypeError("refused by __iter__")),
])
def test_replaced_parse_assignment_results_are_unpacked_like_any_pair(monkeypatch, parsed, function, result):
    monkeypatch.setattr(brontis, "parse_assignment", lambda value, option: parsed)
    if isinstance(result, Exception):
        with pytest.raises(type(result)) as caught:
            getattr(brontis, function)(["x"])
        assert caught.value.args == result.args
    else:
        assert getattr(brontis, function)(["x"]) == result


def test_a_text_whose_partition_gives_a_list_is_split_all_the_same():
    assert brontis.parse_assignment(ListPartition("a=[1]"), option="--input") == ("a", [1])


# ----- the run -----

def _add(inputs, parameters):
    return {"sum": inputs["a"] + inputs["b"] + parameters.get("offset", 0)}


ADD = arvelle.NodeDefinition(
    id="add", icon="", label="Add", description="",
    ports=(arvelle.PortDefinition("a", INPUT, INTEGER), arvelle.PortDefinition("b", INPUT, INTEGER),
           arvelle.PortDefinition("sum", OUTPUT, INTEGER)),
    executor=_add, parameters=(arvelle.ParameterDefinition("offset", ANY, "Offset", 0, port=False),),
)
ECHO = arvelle.NodeDefinition(
    id="echo", icon="", label="Echo", description="",
    ports=(arvelle.PortDefinition("value", INPUT, ANY), arvelle.PortDefinition("value", OUTPUT, ANY)),
    executor=lambda inputs, parameters: {"value": (inputs["value"], parameters["tag"])},
    parameters=(arvelle.ParameterDefinition("tag", TEXT, "Tag", ""),
                arvelle.ParameterDefinition("rate", FLOAT, "Rate", 1.0, port=False)),
)


def make_registry():
    registry = arvelle.NodeRegistry()
    registry.register(ADD)
    registry.register(ECHO)
    return registry


def make_workflow(registry):
    """add (published a, b) -> echo (published output 'result'); 'add' also published as 'total'."""
    graph = arvelle.WorkflowGraph(nodes=[ADD.create_instance("add"), ECHO.create_instance("echo")])
    graph.add_edge(arvelle.WorkflowEdge("add", "sum", "echo", "value"), registry)
    graph.export_input("b", "add", "b", registry, label=None)
    graph.export_input("a", "add", "a", registry, label=None)
    graph.export_output("result", "echo", "value", registry, label=None)
    graph.export_output("total", "add", "sum", registry, label=None)
    return graph


@pytest.fixture
def patched(monkeypatch):
    """The module's own names replaced: registries counted, workflows served from memory."""
    calls = {"registries": 0, "loaded": []}

    def create_pellish():
        calls["registries"] += 1
        return make_registry()

    def load_workflow(path, registry):
        calls["loaded"].append(path)
        return make_workflow(registry)

    monkeypatch.setattr(brontis, "create_pellish", create_pellish)
    monkeypatch.setattr(brontis, "load_workflow", load_workflow)
    return calls


def test_execute_cli_workflow(patched):
    workflow, result = brontis.execute_cli_workflow("flow.json", inputs={"a": 2, "b": 3},
                                                    overrides={"add": {"offset": 10}, "echo": {"tag": "t"}})
    assert patched == {"registries": 2, "loaded": ["flow.json"]}
    assert workflow.require_node("add").parameters["offset"] == 10
    assert brontis.workflow_outputs(workflow, result) == {"result": (15, "t"), "total": 15}
    assert list(brontis.workflow_outputs(workflow, result)) == ["result", "total"]


def test_execute_cli_workflow_builds_a_second_registry_even_without_overrides(patched):
    with pytest.raises(CliError) as caught:
        brontis.execute_cli_workflow("flow.json")
    assert str(caught.value) == "Missing required workflow inputs: b, a"
    assert patched["registries"] == 2


@pytest.mark.parametrize("overrides, inputs, message", [
    ({"ghost": {"x": 1}}, {"zzz": 1}, "Parameter override references unknown node 'ghost'"),
    ({"add": {"zeta": 1, "offset": 1, "alpha": 2}}, {}, "Unknown parameters for node 'add': ['alpha', 'zeta']"),
    ({}, {"zzz": 1, "b": 1, "aaa": 2}, "Unknown workflow inputs: ['aaa', 'zzz']"),
    ({}, {"a": 1}, "Missing required workflow inputs: b"),
    ({}, {"a": 1, "b": "3"}, "Workflow input 'b' expected Integer, got str"),
    ({}, {"a": 1.0, "b": 3}, "Workflow input 'a' expected Integer, got float"),
])
def test_execute_cli_workflow_refusals(patched, overrides, inputs, message):
    with pytest.raises(CliError) as caught:
        brontis.execute_cli_workflow("flow.json", inputs=inputs, overrides=overrides)
    assert str(caught.value) == message


def test_apply_overrides_updates_in_place_and_keeps_earlier_nodes(patched):
    registry = make_registry()
    workflow = make_workflow(registry)
    value = ["not", "a", "float"]
    sub = arvelle.WorkflowGraph(nodes=[ECHO.create_instance("inner")])
    workflow.require_node("echo").subworkflow = sub
    with pytest.raises(CliError) as caught:
        brontis._apply_overrides(workflow, {"echo": {"rate": value}, "inner": {"tag": "x"}})
    assert str(caught.value) == "Parameter override references unknown node 'inner'"
    assert workflow.require_node("echo").parameters["rate"] is value
    assert workflow.require_node("echo").parameters["tag"] == ""


def test_resolve_inputs_groups_by_node_and_keeps_the_objects():
    registry = make_registry()
    workflow = make_workflow(registry)
    a, b = 1, 2**70
    resolved = brontis._resolve_inputs(workflow, {"a": a, "b": b})
    assert resolved == {"add": {"b": b, "a": a}}
    assert list(resolved["add"]) == ["b", "a"] and resolved["add"]["b"] is b


def test_a_type_label_enters_the_mismatch_message_as_its_text_form():
    coded = arvelle.DataType("coded", 42, int)
    node = arvelle.NodeDefinition(id="coded", icon="", label="Coded", description="",
                                  ports=(arvelle.PortDefinition("v", INPUT, coded),), executor=lambda i, p: {})
    registry = arvelle.NodeRegistry()
    registry.register(node)
    workflow = arvelle.WorkflowGraph(nodes=[node.create_instance("c")])
    workflow.export_input("v", "c", "v", registry, label=None)
    with pytest.raises(CliError) as caught:
        brontis._resolve_inputs(workflow, {"v": "x"})
    assert str(caught.value) == "Workflow input 'v' expected 42, got str"


def test_workflow_outputs_missing_node_is_a_key_error():
    registry = make_registry()
    workflow = make_workflow(registry)
    result = arvelle.WorkflowRunResult(execution_order=("echo",), node_outputs={"echo": {"value": 1}})
    with pytest.raises(KeyError) as caught:
        brontis.workflow_outputs(workflow, result)
    assert caught.value.args == ("add",)


def test_run_functions_look_each_other_up_now(patched, monkeypatch):
    monkeypatch.setattr(brontis, "_resolve_inputs", lambda workflow, values: {"add": {"a": 40, "b": 2}})
    workflow, result = brontis.execute_cli_workflow("flow.json")
    assert brontis.workflow_outputs(workflow, result)["total"] == 42


# ----- outputs as text -----

class Thing:
    def __format__(self, spec):
        return "thing" + spec


@pytest.mark.parametrize("value, shown", [
    ("text", "'text'"), (3, "3"), (True, "True"), (None, "None"), (2.5, "2.5"),
    ([1, 2], "<list: [1, 2]>"), ({"k": 1}, "<dict: {'k': 1}>"), (Thing(), "<Thing: thing>"),
])
def test_display_value(value, shown):
    assert brontis._display_value(value) == shown


def test_format_workflow_outputs():
    assert brontis.format_workflow_outputs({}) == "Outputs:\n  (none)"
    assert brontis.format_workflow_outputs({"b": "x", "a": [1]}) == "Outputs:\n  b: 'x'\n  a: <list: [1]>"


# ----- outputs as JSON -----

class Image:
    mode = "RGB"
    size = (4, 3)


class MeshDocument:
    def __str__(self):
        return "Mesh of 3 nodes"


class Frozen(collections.abc.Mapping):
    def __init__(self, data):
        self._data = data

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class Virtual:
    def __init__(self, data):
        self._data = data

    def items(self):
        return self._data.items() if isinstance(self._data, dict) else self._data


collections.abc.Mapping.register(Virtual)


@pytest.mark.parametrize("value, safe", [
    (None, None), ("t", "t"), (3, 3), (1.5, 1.5), (True, True),
    (pathlib.Path("a/b"), "a/b"),
    ({1: (1, 2), "2": "b"}, {"1": [1, 2], "2": "b"}),
    (Frozen({"x": {2}}), {"x": [2]}),
    (Virtual({"v": 1}), {"v": 1}),
    ((1, [2, (3,)]), [1, [2, [3]]]),
    (Image(), {"type": "Image", "mode": "RGB", "size": [4, 3]}),
    (MeshDocument(), {"type": "MeshDocument", "description": "Mesh of 3 nodes"}),
    (frozenset(), "frozenset()"), (b"x", "b'x'"),
])
def test_json_safe(value, safe):
    assert brontis._json_safe(value) == safe


@pytest.mark.parametrize("outputs, clash", [
    ({"x": {1: "a", "1": "b"}}, "keys 1 and '1' are both written as '1'"),
    ({"x": [{}, Frozen({True: 1, "True": 2})]}, "keys True and 'True' are both written as 'True'"),
    ({"x": Virtual([("a", 1), ("a", 2)])}, "keys 'a' and 'a' are both written as 'a'"),
])
def test_keys_written_alike_are_refused_and_the_previous_file_kept(tmp_path, outputs, clash):
    destination = tmp_path / "out.json"
    destination.write_text('{"kept": true}\n')
    with pytest.raises(CliError) as caught:
        brontis.write_json_output(outputs, destination)
    assert str(caught.value) == f"Could not write JSON output to '{destination}': {clash}"
    assert type(caught.value.__cause__) is ValueError
    assert destination.read_text() == '{"kept": true}\n'


def test_write_json_output_exact_text(tmp_path):
    destination = tmp_path / "out.json"
    returned = brontis.write_json_output(
        {"b": "\u00e9\U0001F600\t", "a": [1, 2.5, float("nan")], "c": {}}, str(destination))
    assert returned == destination.resolve() and isinstance(returned, pathlib.Path)
    assert destination.read_bytes() == (
        b'{\n  "a": [\n    1,\n    2.5,\n    NaN\n  ],\n  "b": "\\u00e9\\ud83d\\ude00\\t",\n  "c": {}\n}\n')


def test_write_json_output_replaces_and_expands_home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "out.json").write_text("old")
    returned = brontis.write_json_output({"x": 1}, "~/out.json")
    assert returned == tmp_path / "out.json"
    assert json.loads((tmp_path / "out.json").read_text()) == {"x": 1}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.json"]


def test_write_json_output_missing_directory(tmp_path):
    with pytest.raises(CliError) as caught:
        brontis.write_json_output({}, tmp_path / "no" / "out.json")
    assert str(caught.value) == f"Output directory does not exist: {tmp_path / 'no'}"
    assert not (tmp_path / "no").exists()


def test_write_json_output_to_a_directory(tmp_path):
    with pytest.raises(CliError) as caught:
        brontis.write_json_output({}, tmp_path)
    assert str(caught.value) == f"Could not write JSON output to '{tmp_path}': [Errno 21] Is a directory: '{tmp_path}'"
    assert isinstance(caught.value.__cause__, IsADirectoryError)


class BadRepr:
    def __repr__(self):
        raise ValueError("no text form")


class BadKey:
    def __str__(self):
        raise ValueError("no key text")


def test_a_mapping_key_is_made_text_before_its_value(tmp_path):
    with pytest.raises(ValueError) as caught:
        brontis._json_safe({BadKey(): BadRepr()})
    assert caught.value.args == ("no key text",)


def test_failed_write_leaves_the_previous_file_intact(tmp_path):
    destination = tmp_path / "out.json"
    destination.write_text('{"kept": true}\n')
    with pytest.raises(CliError) as caught:
        brontis.write_json_output({"x": BadRepr()}, destination)
    assert str(caught.value) == f"Could not write JSON output to '{destination}': no text form"
    assert destination.read_text() == '{"kept": true}\n'
    with pytest.raises(CliError) as caught:
        brontis.write_json_output({"x": type("Img", (), {"mode": object(), "size": ()})()}, destination)
    assert type(caught.value.__cause__) is TypeError
    assert destination.read_text() == '{"kept": true}\n'
    assert [p.name for p in tmp_path.iterdir()] == ["out.json"]


def test_new_file_gets_the_ordinary_permissions(tmp_path):
    destination = tmp_path / "out.json"
    brontis.write_json_output({}, destination)
    umask = os.umask(0)
    os.umask(umask)
    assert destination.stat().st_mode & 0o777 == 0o666 & ~umask


@pytest.mark.parametrize("make", [
    lambda: (lambda x: (x.append(x), x)[1])([]),
    lambda: __import__("functools").reduce(lambda inner, _: {"k": inner}, range(200000), {}),
])
def test_deep_or_cyclic_values_raise_recursion_error(tmp_path, make):
    with pytest.raises(RecursionError):
        brontis.write_json_output({"x": make()}, tmp_path / "out.json")
    assert not (tmp_path / "out.json").exists()


def test_a_folder_that_takes_no_new_file_is_reported_against_the_destination(tmp_path, monkeypatch):
    refuse_new_entries(monkeypatch, tmp_path)
    with pytest.raises(CliError) as caught:
        brontis.write_json_output({}, tmp_path / "out.json")
    destination = tmp_path / "out.json"
    assert str(caught.value) == (f"Could not write JSON output to '{destination}': "
                                 f"[Errno 13] Permission denied: '{destination}'")
    assert type(caught.value.__cause__) is PermissionError
    assert list(tmp_path.iterdir()) == []


def test_a_pipe_or_device_is_written_to_not_replaced(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = __import__("threading").Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    brontis.write_json_output({"x": 1}, fifo)
    reader.join(10)
    assert received == [b'{\n  "x": 1\n}\n']
    assert fifo.is_fifo()
    # Standard output on a pipe, as /dev/stdout names it: a link to a descriptor of a pipe.
    read_end, write_end = os.pipe()
    (tmp_path / "stdout").symlink_to(f"/proc/self/fd/{write_end}")
    try:
        brontis.write_json_output({"y": 2}, tmp_path / "stdout")
    finally:
        os.close(write_end)
    with open(read_end, "rb") as stream:
        assert stream.read() == b'{\n  "y": 2\n}\n'


@pytest.mark.parametrize("links", [{"out.json": "out.json"}, {"out.json": "other.json", "other.json": "out.json"}])
def test_a_symbolic_link_loop_is_reported_and_kept(tmp_path, links):
    for name, target in links.items():
        (tmp_path / name).symlink_to(target)
    destination = tmp_path / "out.json"
    with pytest.raises(CliError) as caught:
        brontis.write_json_output({"x": 1}, destination)
    assert str(caught.value) == f"Could not write JSON output to '{destination}': {caught.value.__cause__}"
    assert isinstance(caught.value.__cause__, OSError) and caught.value.__cause__.errno == errno.ELOOP
    assert {p.name: os.readlink(p) for p in tmp_path.iterdir()} == links


@pytest.mark.parametrize("patch", [
    lambda monkeypatch, path: monkeypatch.setattr(os, "access", lambda name, mode, **kwargs: False),  # protected
    lambda monkeypatch, path: monkeypatch.setattr(os, "geteuid", lambda: os.stat(".").st_uid + 1),  # someone else's
    lambda monkeypatch, path: refuse_new_entries(monkeypatch, path.parent),  # a folder that takes no new file
])
def test_a_file_that_cannot_be_replaced_is_written_in_place(tmp_path, monkeypatch, patch):
    # The plain write: the system decides, and the file is never swapped for a new one behind its
    # owner's back.
    destination = tmp_path / "out.json"
    destination.write_text("old")
    inode = destination.stat().st_ino
    patch(monkeypatch, destination)
    brontis.write_json_output({"x": 1}, destination)
    assert (destination.read_text(), destination.stat().st_ino) == ('{\n  "x": 1\n}\n', inode)


def test_walks_in_two_threads_count_their_depths_apart():
    threading = __import__("threading")
    barrier = threading.Barrier(2, timeout=10)

    class Meeting:
        def __repr__(self):
            barrier.wait()  # both walks are deep at the same time here
            return "met"

    depth = sys.getrecursionlimit() * 2 // 3
    results = []

    def walk():
        value = Meeting()
        for _ in range(depth):
            value = [value]
        try:
            results.append(brontis._json_safe(value) is not None)
        except RecursionError as error:
            results.append(error)

    threads = [threading.Thread(target=walk) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [True, True]
