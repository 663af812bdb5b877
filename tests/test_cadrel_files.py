"""Workflow files in their exact text form, and headless execution with parameter overrides."""

import errno
import json
import math
import os
import random
import stat
import sys
import types

import pytest

from corvane.application import cadrel
from corvane.application.arvelle import (
    NodeDefinition,
    NodeExecutionError,
    NodeInstance,
    NodeRegistry,
    ParameterDefinition,
    PortDefinition,
    WorkflowEdge,
    WorkflowGraph,
)
from corvane.application.cadrel import WorkflowPersistenceError
from folder_rules import protect_file, refuse_new_entries
from graph_helpers import ANY, IN, OUT


def _emit(inputs, parameters):
    return {"value": parameters["value"]}


def _scale(inputs, parameters):
    return {"value": [item * parameters["factor"] for item in inputs["value"]]}


def _explode(inputs, parameters):
    raise RuntimeError("boom")


def make_registry():
    registry = NodeRegistry()
    out_port = PortDefinition("value", OUT, ANY)
    in_port = PortDefinition("value", IN, ANY)
    for definition_id, ports, executor, parameters in (
        ("emit", (out_port,), _emit, (ParameterDefinition("value", ANY, "Value", 0, port=False),)),
        ("scale", (in_port, out_port), _scale, (ParameterDefinition("factor", ANY, "Factor", 1),)),
        ("explode", (in_port, out_port), _explode, ()),
        ("run-workflow", (out_port,), lambda inputs, parameters: {"value": None}, ()),
    ):
        registry.register(NodeDefinition(id=definition_id, icon="mdi-circle", label=definition_id,
                                         description="", ports=ports, executor=executor, parameters=parameters))
    return registry


@pytest.fixture
def registry():
    return make_registry()


@pytest.fixture(autouse=True)
def testdata(tmp_path, monkeypatch):
    root = tmp_path / "testdata"
    root.mkdir()
    monkeypatch.setattr(cadrel, "package_resource_path", lambda name: root)
    return root


def chain(registry, value=(1, 2), factor=10):
    graph = WorkflowGraph()
    graph.add_node(NodeInstance("emit", "emit", {"value": list(value)}, 0, 0))
    graph.add_node(NodeInstance("scale", "scale", {"factor": factor}, 200, 0.5))
    graph.add_edge(WorkflowEdge("emit", "value", "scale", "value"), registry)
    return graph


def persistence_error(call, *args, **kwargs):
    with pytest.raises(WorkflowPersistenceError) as info:
        call(*args, **kwargs)
    return info.value


EXPECTED_TEXT = r'''{
  "edges": [],
  "format": "corvane-workflow",
  "inputs": [],
  "nodes": [
    {
      "definition_id": "emit",
      "id": "n",
      "parameters": {
        "value": {
          "big": 1e+16,
          "empty": [],
          "flag": true,
          "inf": -Infinity,
          "nan": NaN,
          "none": null,
          "obj": {},
          "plain": 1000000000000000.0,
          "small": 1e-05,
          "text": "caf\u00e9 \ud83d\ude00 a/b \"q\" \\ \t\u0001"
        }
      },
      "position": {
        "x": 1,
        "y": 2.5
      }
    }
  ],
  "outputs": [],
  "version": 2
}
'''


def test_saved_text_is_exact_and_loads_back(registry, tmp_path):
    value = {"text": "caf\u00e9 \U0001F600 a/b \"q\" \\ \t\x01", "small": 1e-05, "big": 1e16, "plain": 1e15,
             "nan": math.nan, "inf": -math.inf, "none": None, "flag": True, "empty": [], "obj": {}}
    graph = WorkflowGraph()
    graph.add_node(NodeInstance("n", "emit", {"value": value}, 1, 2.5))
    path = tmp_path / "flow.json"
    assert cadrel.save_workflow(graph, path) == path.resolve()
    assert path.read_bytes() == EXPECTED_TEXT.encode("ascii")
    loaded = cadrel.load_workflow(str(path), registry).nodes[0].parameters["value"]
    assert loaded["text"] == value["text"] and math.isnan(loaded["nan"]) and loaded["inf"] == -math.inf


def test_save_load_save_is_byte_identical(registry, tmp_path, testdata):
    graph = chain(registry)
    inner = chain(registry, value=[str(testdata / "a.csv")])
    graph.add_node(NodeInstance("nested", "run-workflow", {"mapping": {9: 1, 10: 2}, "pair": (1, 2)}, 3, 4, inner))
    first, second = tmp_path / "first.json", tmp_path / "second.json"
    cadrel.save_workflow(graph, first)
    cadrel.save_workflow(cadrel.load_workflow(first, registry), second)
    assert first.read_bytes() == second.read_bytes()
    assert '"{testdata}/a.csv"' in first.read_text()
    assert list(json.loads(first.read_text())["nodes"][2]["parameters"]["mapping"]) == ["10", "9"]


def test_save_expands_home_and_uses_the_working_directory(registry, tmp_path, monkeypatch):
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    assert cadrel.save_workflow(chain(registry), "~/flow.json") == (home / "flow.json").resolve()
    assert cadrel.save_workflow(chain(registry), "bare") == (work / "bare").resolve()
    assert (home / "flow.json").read_bytes() == (work / "bare").read_bytes()


def test_missing_directory_is_reported_before_the_document_is_built(tmp_path):
    graph = WorkflowGraph()
    graph.add_node(NodeInstance("n", "emit", {"value": {1, 2}}, 0, 0))
    (tmp_path / "file").write_text("")
    for parent in (tmp_path / "missing", tmp_path / "file", tmp_path / ("x" * 300), tmp_path / "a\0b"):
        error = persistence_error(cadrel.save_workflow, graph, parent / "flow.json")
        assert str(error) == f"Workflow output directory does not exist: {parent}"
        assert error.__cause__ is None


def test_unbuildable_graph_leaves_the_existing_file(tmp_path):
    path = tmp_path / "flow.json"
    path.write_text("old")
    graph = WorkflowGraph()
    graph.add_node(NodeInstance("n", "emit", {"value": {1, 2}}, 0, 0))
    error = persistence_error(cadrel.save_workflow, graph, path)
    assert str(error).startswith("Workflow contains parameters that cannot be represented as JSON: ")
    assert path.read_text() == "old"
    assert sorted(os.listdir(tmp_path)) == ["flow.json", "testdata"]


@pytest.mark.parametrize("keys, written", [
    ({1: "a", "b": 2, None: 3, False: 4, 2.5: 5}, {"1": "a", "b": 2, "null": 3, "false": 4, "2.5": 5}),
    (({10: 0, 9: 1},), [{"10": 0, "9": 1}]),
])
def test_scalar_keys_are_written_as_text(keys, written, registry, tmp_path):
    graph = WorkflowGraph()
    graph.add_node(NodeInstance("n", "emit", {"value": keys}, 0, 0))
    path = tmp_path / "flow.json"
    cadrel.save_workflow(graph, path)
    stored = json.loads(path.read_text())["nodes"][0]["parameters"]["value"]
    assert stored == written
    assert graph.get_node("n").parameters["value"] is keys


def test_keys_written_alike_are_refused(tmp_path):
    graph = WorkflowGraph()
    graph.add_node(NodeInstance("n", "emit", {"value": {1: "a", "1": "b"}}, 0, 0))
    error = persistence_error(cadrel.save_workflow, graph, tmp_path / "flow.json")
    assert str(error) == (
        "Workflow contains parameters that cannot be represented as JSON: keys 1 and '1' are both written as '1'")
    assert not (tmp_path / "flow.json").exists()


@pytest.mark.parametrize("failing", ["write", "fsync", "replace"])
def test_failed_write_keeps_the_previous_file(failing, registry, tmp_path, monkeypatch):
    path = tmp_path / "flow.json"
    path.write_text("previous")

    def broken(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, failing, broken)
    error = persistence_error(cadrel.save_workflow, chain(registry), path)
    assert str(error) == f"Could not save workflow to '{path}': [Errno 28] No space left on device"
    assert type(error.__cause__) is OSError
    monkeypatch.undo()
    assert path.read_text() == "previous"
    assert sorted(os.listdir(tmp_path)) == ["flow.json", "testdata"]


def test_overwrite_keeps_permissions_and_symbolic_links(registry, tmp_path):
    target = tmp_path / "real.json"
    target.write_text("old")
    target.chmod(0o640)
    link = tmp_path / "link.json"
    link.symlink_to(target)
    assert cadrel.save_workflow(chain(registry), link) == target.resolve()
    assert link.is_symlink() and json.loads(target.read_text())["format"] == "corvane-workflow"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640


def test_file_that_may_not_be_written_is_refused(registry, tmp_path, monkeypatch):
    path = tmp_path / "flow.json"
    path.write_text("previous")
    protect_file(monkeypatch, path)
    error = persistence_error(cadrel.save_workflow, chain(registry), path)
    assert str(error) == f"Could not save workflow to '{path}': [Errno 13] Permission denied: '{path}'"
    assert isinstance(error.__cause__, PermissionError)
    assert path.read_text() == "previous" and sorted(os.listdir(tmp_path)) == ["flow.json", "testdata"]


def test_folder_without_room_for_new_files_is_written_in_place(registry, tmp_path, monkeypatch):
    path = tmp_path / "flow.json"
    path.write_text("previous " * 1000)
    inode = path.stat().st_ino
    refuse_new_entries(monkeypatch, tmp_path)
    cadrel.save_workflow(chain(registry), path)
    assert path.read_text() == json.dumps(cadrel.workflow_to_dict(chain(registry)), indent=2, sort_keys=True) + "\n"
    assert path.stat().st_ino == inode
    assert sorted(os.listdir(tmp_path)) == ["flow.json", "testdata"]
    error = persistence_error(cadrel.save_workflow, chain(registry), tmp_path / "new.json")
    assert isinstance(error.__cause__, PermissionError)


def test_longest_file_name_can_be_saved(registry, tmp_path):
    path = tmp_path / ("n" * 255)
    path.write_text("previous")
    assert cadrel.save_workflow(chain(registry), path) == path.resolve()
    assert json.loads(path.read_text())["format"] == "corvane-workflow"
    assert sorted(os.listdir(tmp_path)) == ["n" * 255, "testdata"]


def test_symbolic_link_loop_is_reported_and_kept(registry, tmp_path):
    (tmp_path / "a.json").symlink_to(tmp_path / "b.json")
    (tmp_path / "b.json").symlink_to(tmp_path / "a.json")
    error = persistence_error(cadrel.save_workflow, chain(registry), tmp_path / "a.json")
    assert isinstance(error.__cause__, OSError) and error.__cause__.errno == errno.ELOOP
    assert str(error) == f"Could not save workflow to '{tmp_path / 'a.json'}': {error.__cause__}"
    assert (tmp_path / "a.json").is_symlink() and (tmp_path / "b.json").is_symlink()
    assert sorted(os.listdir(tmp_path)) == ["a.json", "b.json", "testdata"]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_pipes_are_written_in_place(registry, tmp_path):
    import threading

    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    cadrel.save_workflow(chain(registry), fifo)
    reader.join(10)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert json.loads(received[0])["nodes"][0]["id"] == "emit"


def test_saving_onto_a_directory_names_the_destination(registry, tmp_path):
    folder = tmp_path / "taken"
    folder.mkdir()
    error = persistence_error(cadrel.save_workflow, chain(registry), folder)
    assert str(error) == f"Could not save workflow to '{folder}': [Errno 21] Is a directory: '{folder}'"
    assert isinstance(error.__cause__, IsADirectoryError)


@pytest.mark.parametrize("name", ["missing.json", "folder"])
def test_unreadable_files_are_wrapped(name, registry, tmp_path):
    (tmp_path / "folder").mkdir()
    path = tmp_path / name
    error = persistence_error(cadrel.load_workflow, path, registry)
    assert isinstance(error.__cause__, OSError)
    assert str(error) == f"Could not read workflow from '{path}': {error.__cause__}"


@pytest.mark.parametrize("data", [b"", b" \n ", b"\xef\xbb\xbf{}", b"{\"format\""])
def test_files_that_are_not_json_name_their_path(data, registry, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "flow.json").write_bytes(data)
    error = persistence_error(cadrel.load_workflow, "~/flow.json", registry)
    assert isinstance(error.__cause__, json.JSONDecodeError)
    assert str(error) == f"Workflow file '{tmp_path / 'flow.json'}' is not valid JSON: {error.__cause__}"


def test_other_file_contents(registry, tmp_path):
    (tmp_path / "array.json").write_text("[]")
    assert str(persistence_error(cadrel.load_workflow, tmp_path / "array.json", registry)) == (
        "Workflow JSON root must be an object")
    (tmp_path / "latin.json").write_bytes(b'{"format": "caf\xe9"}')
    with pytest.raises(UnicodeDecodeError):
        cadrel.load_workflow(tmp_path / "latin.json", registry)


# ---------------------------------------------------------------- headless execution


@pytest.fixture
def saved(registry, tmp_path):
    path = tmp_path / "chain.json"
    cadrel.save_workflow(chain(registry), path)
    return path


@pytest.mark.parametrize("overrides", [None, {}, [], 0, ""])
def test_falsy_overrides_change_nothing(overrides, saved, registry):
    result = cadrel.execute_workflow_file(saved, overrides, registry=registry)
    assert result.node_outputs["scale"]["value"] == [10, 20]


def test_overrides_are_copied_and_may_add_parameters(registry):
    graph = chain(registry)
    values = [3]
    result = cadrel.execute_workflow(graph, registry, {"emit": {"value": values, "extra": "x"}})
    assert result.node_outputs["scale"]["value"] == [30]
    values.append(4)
    assert graph.get_node("emit").parameters == {"value": [3], "extra": "x"}
    result = cadrel.execute_workflow(graph, registry, parameter_overrides={"scale": {"factor": "ab"}})
    assert result.node_outputs["scale"]["value"] == ["ab" * 3]


@pytest.mark.parametrize("overrides, message", [
    ([("emit", {})], "Parameter overrides must be a mapping by node ID"),
    ("emit", "Parameter overrides must be a mapping by node ID"),
    ({1: {"value": 1}}, "Parameter override node IDs must be strings"),
    ({"inner": {"value": 1}}, "Parameter overrides reference unknown node 'inner'"),
    ({"emit": [("value", 1)]}, "Parameter overrides for node 'emit' must be a mapping with string keys"),
    ({"emit": {1: 2}}, "Parameter overrides for node 'emit' must be a mapping with string keys"),
    ({"scale": {"factor": 5}, "ghost": {}}, "Parameter overrides reference unknown node 'ghost'"),
])
def test_refused_overrides(overrides, message, registry):
    graph = chain(registry)
    graph.add_node(NodeInstance("1", "emit", {"value": []}, 0, 0))
    graph.add_node(NodeInstance("outer", "run-workflow", {}, 0, 0, chain(registry)))
    graph.get_node("outer").subworkflow.add_node(NodeInstance("inner", "emit", {"value": []}, 0, 0))
    error = persistence_error(cadrel.execute_workflow, graph, registry, overrides)
    assert str(error) == message and error.__cause__ is None
    # Entries before the failing one stay applied; nothing ran.
    assert graph.get_node("scale").parameters["factor"] == (5 if "ghost" in message else 10)


def test_node_failures_pass_through(registry, tmp_path):
    graph = chain(registry)
    graph.add_node(NodeInstance("boom", "explode", {}, 0, 0))
    graph.add_edge(WorkflowEdge("emit", "value", "boom", "value"), registry)
    path = tmp_path / "boom.json"
    cadrel.save_workflow(graph, path)
    with pytest.raises(NodeExecutionError):
        cadrel.execute_workflow_file(path, registry=registry)


def test_default_registry_is_built_per_call(saved, monkeypatch):
    built = []

    def create_pellish():
        built.append(make_registry())
        return built[-1]

    monkeypatch.setitem(sys.modules, "corvane.application.pellish",
                        types.SimpleNamespace(create_pellish=create_pellish))
    for _ in range(2):
        assert cadrel.execute_workflow_file(saved, {"emit": {"value": [5]}}).node_outputs["scale"]["value"] == [50]
    assert len(built) == 2 and built[0] is not built[1]


def test_default_registry_is_the_assembled_one(tmp_path):
    from corvane.application.pellish import create_pellish

    registry = create_pellish()
    graph = WorkflowGraph()
    graph.add_node(registry.create_instance("set-int", "count", parameters={"value": 3}))
    graph.add_node(registry.create_instance("workflow-output", "out", parameters={"name": "count"}))
    graph.add_edge(WorkflowEdge("count", "value", "out", "value"), registry)
    graph.sync_boundary_nodes(registry)
    path = cadrel.save_workflow(graph, tmp_path / "count.json")
    result = cadrel.execute_workflow_file(path, {"count": {"value": 7}})
    assert result.node_outputs["out"]["value"] == 7
    assert "corvane.application.pellish" in sys.modules


def test_load_failures_pass_through_execution(registry, tmp_path):
    error = persistence_error(cadrel.execute_workflow_file, tmp_path / "none.json", {"x": 1}, registry=registry)
    assert str(error).startswith("Could not read workflow from ")


# ---------------------------------------------------------------- malformed documents


def _mutations(document, rng):
    """Yields one randomly damaged copy of the document's text or structure per call."""
    def containers(value):
        found = [value]
        for child in (value.values() if isinstance(value, dict) else value if isinstance(value, list) else ()):
            found.extend(containers(child))
        return found

    replacements = [None, True, 0, -1.5, "", " ", "x", [], {}, [1], {"a": 1}, "emit", "run-workflow",
                    "{testdata}/../x", 2, 1]
    damaged = json.loads(json.dumps(document))
    for _ in range(rng.randint(1, 3)):
        target = rng.choice([c for c in containers(damaged) if isinstance(c, (dict, list)) and c])
        key = rng.choice(list(target)) if isinstance(target, dict) else rng.randrange(len(target))
        action = rng.randrange(3)
        if action == 0:
            del target[key]
        elif action == 1:
            target[key] = rng.choice(replacements)
        elif isinstance(target, list):
            target.append(json.loads(json.dumps(target[key])))
        else:
            target[key + "_"] = target[key]
            target[key] = json.loads(json.dumps(target[key]))
    return damaged


def test_damaged_documents_give_only_documented_errors(registry):
    graph = chain(registry)
    nested = chain(registry)
    graph.add_node(NodeInstance("nested", "run-workflow", {}, 0, 0, nested))
    graph.export_input("factor", "scale", "factor", registry)
    document = cadrel.workflow_to_dict(graph)
    legacy = json.loads(json.dumps(document))
    legacy["version"] = 1
    legacy["nodes"][2]["parameters"]["workflow"] = json.dumps(legacy["nodes"][2].pop("subworkflow"))
    text = json.dumps(document, indent=2, sort_keys=True)
    rng = random.Random(20261217)
    outcomes = set()
    for attempt in range(3000):
        try:
            if attempt % 3 == 0:
                cadrel.workflow_from_json(text[: rng.randrange(len(text))], registry)
            else:
                cadrel.workflow_from_dict(_mutations(document if attempt % 3 == 1 else legacy, rng), registry)
            outcomes.add("ok")
        except WorkflowPersistenceError:
            outcomes.add("persistence")
        except KeyError as error:
            assert str(error).startswith("\"Unknown workflow node ") or str(error).startswith("'Unknown workflow")
            outcomes.add("unknown node")
    assert {"ok", "persistence"} <= outcomes


def test_basic_nodes_run_from_a_file_with_packaged_test_data(tmp_path, monkeypatch):
    from corvane import resources
    from corvane.adapters import gorvid, orvick, sinks

    monkeypatch.setattr(cadrel, "package_resource_path", resources.package_resource_path)
    registry = NodeRegistry()
    for definition in (*gorvid.AVAILABLE_NODES, *orvick.AVAILABLE_NODES, *sinks.AVAILABLE_NODES):
        registry.register(definition)
    table = resources.package_resource_path("testdata") / "points.csv"
    graph = WorkflowGraph()
    graph.add_node(registry.create_instance("select-file", "file", parameters={"path": str(table)}))
    graph.add_node(registry.create_instance("set-int", "count", parameters={"value": 3}))
    graph.add_node(registry.create_instance("workflow-output", "out", parameters={"name": "count"}))
    graph.add_node(registry.create_instance("show-value", "show"))
    graph.add_edge(WorkflowEdge("count", "value", "out", "value"), registry)
    graph.add_edge(WorkflowEdge("file", "path", "show", "value"), registry)
    graph.sync_boundary_nodes(registry)
    path = tmp_path / "basic.json"
    cadrel.save_workflow(graph, path)
    assert json.loads(path.read_text())["nodes"][0]["parameters"] == {"path": "{testdata}/points.csv"}
    result = cadrel.execute_workflow_file(path, {"count": {"value": 7}}, registry=registry)
    assert result.node_inputs["show"]["value"] == str(table)
    assert result.node_outputs["out"]["value"] == 7
