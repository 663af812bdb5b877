"""Mappings whose items() hands back odd shapes: every walk unpacks items as the host's
`for key, value in mapping.items()` does, so such a mapping works or gets the host's own error.

Each case runs in its own interpreter, in the test's own folder, so a crash fails the case instead of
ending the test run and what a case saves is removed with the folder."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import collections.abc, copy, sys
from corvane.application import brontis, cadrel
from corvane.application.arvelle import NodeInstance, WorkflowGraph
from corvane.application.pellish import create_pellish

class ListItems(dict):
    # items as lists, not tuples: the host's unpacking takes them
    def items(self):
        return [[key, value] for key, value in dict.items(self)]

class Items(collections.abc.Mapping):
    # a mapping whose items() returns whatever it was given
    def __init__(self, data, items):
        self.data, self.given = data, items
    def __getitem__(self, key): return self.data[key]
    def __iter__(self): return iter(self.data)
    def __len__(self): return len(self.data)
    def items(self): return self.given

def graph_with(value):
    return WorkflowGraph(nodes=[NodeInstance("n", "set-int", {"value": value})])

def outcome(call):
    try:
        print("ok", call())
    except Exception as error:
        print(type(error).__name__, error)
"""

SHORT = 'Items({"n": {"value": 2}}, [("n",)])'
LONG = 'Items({"n": {"value": 2}}, [("n", {"value": 2}, 3)])'

CASES = {
    "to dict, list items": (
        'outcome(lambda: cadrel.workflow_to_dict(graph_with(ListItems(a=1)))["nodes"][0]["parameters"])',
        "ok {'value': {'a': 1}}"),
    "save, list items": (
        'cadrel.save_workflow(graph_with(ListItems(a=1)), "w.json")\n'
        'outcome(lambda: cadrel.load_workflow("w.json", create_pellish()).get_node("n").parameters)',
        "ok {'value': {'a': 1}}"),
    "from dict, list items": (
        'document = cadrel.workflow_to_dict(graph_with(1))\n'
        'document["nodes"][0]["parameters"]["value"] = ListItems(a=1)\n'
        'outcome(lambda: cadrel.workflow_from_dict(document, create_pellish()).get_node("n").parameters)',
        "ok {'value': {'a': 1}}"),
    "overrides, one-tuples": (
        f'outcome(lambda: cadrel.execute_workflow(graph_with(1), create_pellish(), {SHORT}))',
        "ValueError not enough values to unpack (expected 2, got 1)"),
    "overrides, three-tuples": (
        f'outcome(lambda: cadrel.execute_workflow(graph_with(1), create_pellish(), {LONG}))',
        "ValueError too many values to unpack (expected 2)"),
    "overrides, items not iterable": (
        'outcome(lambda: cadrel.execute_workflow(graph_with(1), create_pellish(), Items({"n": {}}, 5)))',
        "TypeError 'int' object is not iterable"),
    "overrides, items not pairs": (
        'outcome(lambda: cadrel.execute_workflow(graph_with(1), create_pellish(), Items({"n": {}}, [7])))',
        "TypeError cannot unpack non-iterable int object"),
    "cli overrides, one-tuples": (
        f'outcome(lambda: brontis._apply_overrides(graph_with(1), {SHORT}))',
        "ValueError not enough values to unpack (expected 2, got 1)"),
    "cli outputs, list items": (
        'outcome(lambda: brontis.format_workflow_outputs(ListItems(a=1)))',
        "ok Outputs:\n  a: 1"),
    "json-safe, one-tuples": (
        f'outcome(lambda: brontis._json_safe({SHORT}))',
        "ValueError not enough values to unpack (expected 2, got 1)"),
    "node print, list items": (
        'outcome(lambda: NodeInstance("n", "set-int", ListItems(a=1)).pprint())',
        "n\n  type: set-int\n  a:1\nok None"),
}


@pytest.mark.parametrize("code, expected", list(CASES.values()), ids=list(CASES))
def test_odd_items_work_or_raise_the_host_error(tmp_path, code, expected):
    script = PRELUDE + textwrap.dedent(code)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected


def test_dict_changed_while_copied_raises_as_deepcopy_does():
    # A parameter whose copy adds to the mapping being copied: the host's deepcopy refuses the change.
    script = PRELUDE + textwrap.dedent("""
        class Grows:
            def __init__(self, target): self.target = target
            def __deepcopy__(self, memo):
                self.target["extra"] = 1
                return self
        inner = {}
        inner["grows"] = Grows(inner)
        document = cadrel.workflow_to_dict(graph_with(1))
        document["nodes"][0]["parameters"]["value"] = inner
        outcome(lambda: cadrel.workflow_from_dict(document, create_pellish()))
        inner.pop("extra")
        outcome(lambda: copy.deepcopy(inner))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["RuntimeError dictionary changed size during iteration"] * 2
