"""The program's entry: parser, dispatch, error reporting and exit status, in process and as a command."""

import argparse
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tomllib

import pytest

from corvane import tambrel
from corvane.application import arvelle, brontis


def test_module_face():
    assert tambrel.build_parser.__doc__ == "Build the command-line parser for headless workflow execution."
    assert tambrel.main.__doc__ == "Validate arguments and run a headless Corvane workflow command."
    assert tambrel.inspect_workflow is brontis.inspect_workflow
    assert tambrel.WorkflowError is arvelle.WorkflowError


def test_parser():
    parser = tambrel.build_parser()
    assert type(parser) is argparse.ArgumentParser
    assert parser.description == "Inspect or execute Corvane workflows."
    first = parser.parse_args(["run", "w.json"])
    second = tambrel.build_parser().parse_args(["run", "w.json"])
    assert vars(first) == {"command": "run", "workflow": "w.json", "input": [], "override": [], "json_output": None}
    assert first.input is not first.override and first.input is not second.input
    args = parser.parse_args(["run", "~/w.json", "--in", "a=1", "--input", "b=2", "--override", "n.p=3",
                              "--json-out", "o.json"])
    assert (args.workflow, args.input, args.override, args.json_output) == ("~/w.json", ["a=1", "b=2"], ["n.p=3"],
                                                                           "o.json")
    text = parser.format_help()
    assert "print workflow inputs, outputs, and its directed ASCII graph" in text
    assert "execute a workflow without opening the UI" in text


def declared_parser():
    """The command line as declared, built here with the host's parser for comparison."""
    parser = argparse.ArgumentParser(description="Inspect or execute Corvane workflows.")
    commands = parser.add_subparsers(dest="command", required=True)
    inspect = commands.add_parser("inspect", help="print workflow inputs, outputs, and its directed ASCII graph")
    inspect.add_argument("workflow", help="workflow JSON file")
    run = commands.add_parser("run", help="execute a workflow without opening the UI")
    run.add_argument("workflow", help="workflow JSON file")
    run.add_argument("--input", action="append", default=[], metavar="NAME=VALUE",
                     help="set a published workflow input; JSON values are decoded when possible")
    run.add_argument("--override", action="append", default=[], metavar="NODE-ID.PARAMETER=VALUE",
                     help="override a node parameter for this run")
    run.add_argument("--json-output", metavar="FILE", default=None,
                     help="write public workflow outputs as JSON to FILE")
    return parser


@pytest.mark.parametrize("argv", [["--help"], ["inspect", "--help"], ["run", "--help"], [], ["run", "w", "--x"]])
def test_help_and_usage_texts_are_the_declared_ones(capsys, argv):
    texts = []
    for parser in (tambrel.build_parser(), declared_parser()):
        with pytest.raises(SystemExit) as caught:
            parser.parse_args(argv)
        texts.append((caught.value.code, capsys.readouterr()))
    assert texts[0] == texts[1]


@pytest.mark.parametrize("argv, status, where, text", [
    ([], 2, "err", "the following arguments are required: command"),
    (["run"], 2, "err", "the following arguments are required: workflow"),
    (["run", "w.json", "--input"], 2, "err", "argument --input: expected one argument"),
    (["inspect", "w.json", "--bogus"], 2, "err", "unrecognized arguments: --bogus"),
    (["--help"], 0, "out", "Inspect or execute Corvane workflows."),
])
def test_malformed_command_lines_end_through_the_parser(capsys, argv, status, where, text):
    with pytest.raises(SystemExit) as caught:
        tambrel.main(argv)
    assert caught.value.code == status
    captured = capsys.readouterr()
    assert text in (captured.err if where == "err" else captured.out)


@pytest.fixture
def recorded(monkeypatch):
    """tambrel's imported names replaced by recorders; `outputs` is what the run produces."""
    calls = []
    state = {"outputs": {"b": 1, "a": "x"}}

    def record(name, result):
        def fake(*args, **kwargs):
            calls.append((name, args, kwargs))
            return result() if callable(result) else result
        monkeypatch.setattr(tambrel, name, fake)

    record("inspect_workflow", "REPORT")
    record("execute_cli_workflow", ("WF", "RESULT"))
    record("workflow_outputs", lambda: state["outputs"])
    return calls, state


def test_inspect(capsys, recorded):
    calls, _ = recorded
    assert tambrel.main(["inspect", "~/w.json"]) == 0
    assert capsys.readouterr() == ("REPORT\n", "")
    assert calls == [("inspect_workflow", ("~/w.json",), {})]


def test_run_prints_outputs(capsys, recorded):
    calls, _ = recorded
    assert tambrel.main(argv=["run", "w.json", "--input", "n=2", "--override", "a.p=[1]", "--json-output", ""]) == 0
    assert capsys.readouterr() == ("Outputs:\n  b: 1\n  a: 'x'\n", "")
    assert calls == [("execute_cli_workflow", ("w.json",), {"inputs": {"n": 2}, "overrides": {"a": {"p": [1]}}}),
                     ("workflow_outputs", ("WF", "RESULT"), {})]


def test_run_writes_json_and_prints_nothing(capsys, recorded, tmp_path):
    assert tambrel.main(["run", "w.json", "--json-output", str(tmp_path / "o.json")]) == 0
    assert capsys.readouterr() == ("", "")
    assert json.loads((tmp_path / "o.json").read_text()) == {"a": "x", "b": 1}


class Odd(Exception):
    pass


@pytest.mark.parametrize("error, line", [
    (FileNotFoundError(2, "No such file or directory", "w.json"),
     "corvane: [Errno 2] No such file or directory: 'w.json'"),
    (KeyError("Unknown node definition 'x'"), "corvane: \"Unknown node definition 'x'\""),
    (arvelle.WorkflowError("broken"), "corvane: broken"),
    (brontis.WorkflowCliError("bad"), "corvane: bad"),
    (ValueError("v"), "corvane: v"),
])
def test_handled_errors(capsys, monkeypatch, error, line):
    def fail(path):
        raise error
    monkeypatch.setattr(tambrel, "inspect_workflow", fail)
    assert tambrel.main(["inspect", "w.json"]) == 2
    assert capsys.readouterr() == ("", line + "\n")


def test_other_errors_pass_out(monkeypatch):
    def fail(path):
        raise Odd("odd")
    monkeypatch.setattr(tambrel, "inspect_workflow", fail)
    with pytest.raises(Odd):
        tambrel.main(["inspect", "w.json"])


@pytest.mark.parametrize("argv, line", [
    (["--input", "bad", "--override", "bad"], "corvane: --input expects NAME=VALUE, got 'bad'"),
    (["--override", "bad=1"], "corvane: --override expects NODE-ID.PARAMETER=VALUE, got 'bad=1'"),
])
def test_assignments_are_checked_before_the_workflow_is_read(capsys, recorded, argv, line):
    calls, _ = recorded
    assert tambrel.main(["run", "w.json", *argv]) == 2
    assert capsys.readouterr() == ("", line + "\n")
    assert calls == []


def host_unpacking_error(result):
    try:
        workflow, run_result = result
    except (TypeError, ValueError) as error:
        return error


@pytest.mark.parametrize("make", [
    lambda: ("WF",), lambda: ("WF", "R", "X"), lambda: ["WF", "R", "X"], lambda: {"a": 1, "b": 2, "c": 3},
    lambda: iter(("WF", "R", "X")),
])
def test_run_result_must_be_a_pair(capsys, monkeypatch, make):
    # The host's own unpacking texts, which name the count for an exact list, tuple or mapping on newer hosts.
    expected = host_unpacking_error(make())
    monkeypatch.setattr(tambrel, "execute_cli_workflow", lambda *a, **k: make())
    assert tambrel.main(["run", "w.json"]) == 2
    assert capsys.readouterr().err == f"corvane: {expected}\n"


def test_a_run_result_that_is_no_pair_at_all_passes_out(monkeypatch):
    monkeypatch.setattr(tambrel, "execute_cli_workflow", lambda *a, **k: 5)
    with pytest.raises(TypeError) as caught:
        tambrel.main(["run", "w.json"])
    assert caught.value.args == (str(host_unpacking_error(5)),)


def test_encoding_errors_while_printing_are_reported(monkeypatch, recorded):
    _, state = recorded
    state["outputs"] = {"x": "\u00e9"}
    out, err = io.BytesIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(out, encoding="ascii"))
    monkeypatch.setattr(sys, "stderr", err)
    assert tambrel.main(["run", "w.json"]) == 2
    assert err.getvalue().startswith("corvane: 'ascii' codec can't encode character '\\xe9'")


# ----- end to end, through the real registry and workflow files -----

def write_workflow(path, nodes, edges):
    document = {"format": "corvane-workflow", "version": 2, "nodes": nodes, "edges": edges}
    path.write_text(json.dumps(document))
    return path


def node(id, definition_id, **parameters):
    return {"id": id, "definition_id": definition_id, "parameters": parameters}


def edge(source, target):
    return dict(zip(("source_node", "source_port"), source.split("."))) | dict(
        zip(("target_node", "target_port"), target.split(".")))


@pytest.fixture
def flow(tmp_path):
    return write_workflow(tmp_path / "flow.json", [
        node("x", "workflow-input", name="x"), node("y", "workflow-output", name="y"),
        node("n", "set-int", value=5), node("total", "workflow-output", name="total"),
    ], [edge("x.value", "y.value"), edge("n.value", "total.value")])


def corvane_command():
    found = shutil.which("corvane", path=os.path.dirname(sys.executable))
    assert found, "the corvane console command is installed beside the interpreter"
    return [found]


@pytest.mark.parametrize("launcher", [corvane_command, lambda: [sys.executable, "-m", "corvane"]])
def test_command_runs_a_workflow(flow, tmp_path, launcher):
    run = subprocess.run([*launcher(), "run", str(flow), "--input", "x=[1, 2]", "--override", "n.value=7"],
                         capture_output=True, text=True)
    assert (run.returncode, run.stdout, run.stderr) == (0, "Outputs:\n  y: <list: [1, 2]>\n  total: 7\n", "")
    out = tmp_path / "out.json"
    run = subprocess.run([*launcher(), "run", str(flow), "--input", "x=\"s\"", "--json-output", str(out)],
                         capture_output=True, text=True)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    assert json.loads(out.read_text()) == {"total": 5, "y": "s"}


def test_command_inspects_a_workflow(flow):
    run = subprocess.run([*corvane_command(), "inspect", str(flow)], capture_output=True, text=True)
    assert run.returncode == 0 and run.stderr == ""
    assert run.stdout.startswith("Inputs:\n  x: Any (x.value)\nOutputs:\n  y: Any (y.value)\n  total: Integer "
                                 "(total.value)\nWorkflow:\n")


@pytest.mark.parametrize("argv, status, stderr_start", [
    (["run", "{missing}"], 2, "corvane: Could not read workflow from '"),
    (["run", "{flow}"], 2, "corvane: Missing required workflow inputs: x\n"),
    (["run", "{flow}", "--input", "x=1", "--override", "ghost.value=1"], 2,
     "corvane: Parameter override references unknown node 'ghost'\n"),
    (["inspect", "{invalid}"], 2, "corvane: "),
    (["run", "{rectangle}", "--input", "width=\"a\"", "--input", "height=\"b\""], 2,
     "corvane: Node 'area' ('user-function') failed: can't multiply sequence by non-int of type 'str'\n"),
    (["frobnicate"], 2, "usage: corvane"),
])
def test_command_failures(flow, tmp_path, argv, status, stderr_start):
    (tmp_path / "invalid.json").write_text("{not json")
    argv = [a.format(flow=flow, missing=tmp_path / "missing.json", invalid=tmp_path / "invalid.json",
                     rectangle=EXAMPLES / "rectangle.json") for a in argv]
    run = subprocess.run([*corvane_command(), *argv], capture_output=True, text=True)
    assert (run.returncode, run.stdout) == (status, "")
    assert run.stderr.startswith(stderr_start)
    assert run.stderr.count("\n") == 1 or stderr_start.startswith("usage")


EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def test_readme_main_job():
    run = subprocess.run([*corvane_command(), "run", str(EXAMPLES / "rectangle.json"), "--input", "width=3",
                          "--input", "height=4.5"], capture_output=True, text=True)
    assert (run.returncode, run.stdout, run.stderr) == (0, "Outputs:\n  area: 13.5\n  label: '3 x 4.5'\n", "")
    assert "corvane run examples/rectangle.json --input width=3 --input height=4.5" in (
        EXAMPLES.parent / "README.md").read_text()


def set_up_commands():
    """The lines of the code blocks of the README's section "Set up and run", in order."""
    section = (EXAMPLES.parent / "README.md").read_text().split("\n## Set up and run\n")[1].split("\n## ")[0]
    return [line for block in re.findall(r"^```\n(.*?)^```$", section, re.S | re.M) for line in block.splitlines()]


def test_readme_set_up_names_its_python_and_compiles_once():
    """The first command names the oldest Python the package takes (with an older `python3`, pip would stop
    only after its downloads), and one command installs the package, with its test dependencies: each install
    compiles the modules again."""
    required = tomllib.loads((EXAMPLES.parent / "pyproject.toml").read_text())["project"]["requires-python"]
    oldest = re.fullmatch(r">=\s*(3\.\d+)", required).group(1)
    commands = set_up_commands()
    assert commands[0] == f"python{oldest} -m venv .venv && . .venv/bin/activate"
    installs = [command for command in commands if "pip install" in command]
    assert len(installs) == 1 and installs[0].startswith('python3 -m pip install ".[test]" && ')
    assert "python3 -m pytest" in commands


@pytest.mark.parametrize("name", sorted(p.name for p in EXAMPLES.glob("*.json")))
def test_examples_inspect_and_run(name):
    assert f"`{name}`" in (EXAMPLES.parent / "README.md").read_text(), "the README's list of examples leaves it out"
    report = tambrel_output(["inspect", str(EXAMPLES / name)])
    assert report.startswith("Inputs:\n") and "\nWorkflow:\n  (" in report
    if "  (none)\nOutputs:" in report:  # no published inputs: it runs as it is
        assert tambrel_output(["run", str(EXAMPLES / name)]).startswith("Outputs:\n  ")


def tambrel_output(argv):
    run = subprocess.run([*corvane_command(), *argv], capture_output=True, text=True)
    assert (run.returncode, run.stderr) == (0, "")
    return run.stdout


def test_a_missing_dependency_fails_the_import_with_its_own_error():
    code = ("import sys\nsys.modules['corvane.application.cadrel'] = None\n"
            "try:\n    import corvane.tambrel\nexcept ImportError as error:\n"
            "    print(type(error).__name__, error.name, error)\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert run.stdout == ("ModuleNotFoundError corvane.application.cadrel import of corvane.application.cadrel "
                          "halted; None in sys.modules\n")
