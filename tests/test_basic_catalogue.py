"""The catalogue of the basic node modules, checked field by field against the published tables."""

import importlib
import inspect

import pytest

from corvane.adapters import quintar

IN, OUT = "input", "output"


def port(name, direction, type_name, label, required=True, is_param=False):
    return (name, direction, type_name, label, required, is_param)


def param_port(name, type_name, label):
    return port(name, IN, type_name, label, required=False, is_param=True)


def param(name, kind, label, default, placeholder="", options=(), file_patterns=(), port=True):
    return (name, kind, label, default, placeholder, options, file_patterns, port)


def node(module, constant, id, icon, label, description, executor, ports, parameters=(),
         presentation="standard", color=None):
    return pytest.param(module, constant, dict(
        id=id, icon=icon, label=label, description=description, executor=executor, ports=ports,
        parameters=parameters, presentation=presentation, color=color), id=id)


CATALOGUE = [
    node("orvick", "WORKFLOW_INPUT", "workflow-input", "mdi-import", "Workflow Input",
         "Defines a named public input for the workflow.", "_workflow_input",
         [port("value", IN, "ANY", "Value"), port("value", OUT, "ANY", "Value")],
         [param("name", "STRING", "Input name", "input", "Public workflow input name", port=False)],
         color="orange"),
    node("orvick", "WORKFLOW_OUTPUT", "workflow-output", "mdi-export", "Workflow Output",
         "Defines a named public output for the workflow.", "_workflow_output",
         [port("value", IN, "ANY", "Value"), port("value", OUT, "ANY", "Value")],
         [param("name", "STRING", "Output name", "output", "Public workflow output name", port=False)],
         color="orange"),
    node("gorvid", "SET_STRING", "set-string", "mdi-text-box-outline", "String Input",
         "Outputs a configured text value.", "_set_string",
         [port("value", OUT, "STRING", "Value"), param_port("value", "STRING", "Value")],
         [param("value", "STRING", "Value", "", "Enter text")]),
    node("gorvid", "SET_INT", "set-int", "mdi-numeric-1-box-outline", "Integer Input",
         "Outputs a configured integer value.", "_set_int",
         [port("value", OUT, "INTEGER", "Value"), param_port("value", "INTEGER", "Value")],
         [param("value", "INTEGER", "Value", 0, "0")]),
    node("gorvid", "SET_FLOAT", "set-float", "mdi-decimal-comma", "Float Input",
         "Outputs a configured floating-point value.", "_set_float",
         [port("value", OUT, "FLOAT", "Value"), param_port("value", "FLOAT", "Value")],
         [param("value", "FLOAT", "Value", 0.0, "0.0")]),
    node("gorvid", "SET_VEC3D", "set-vec3d", "mdi-axis-arrow", "3D Vector Input",
         "Outputs a configured three-dimensional vector.", "_set_vec3d",
         [port("value", OUT, "VEC3D", "Value"), param_port("x", "FLOAT", "X"),
          param_port("y", "FLOAT", "Y"), param_port("z", "FLOAT", "Z")],
         [param("x", "FLOAT", "X", 0.0, "0.0"), param("y", "FLOAT", "Y", 0.0, "0.0"),
          param("z", "FLOAT", "Z", 0.0, "0.0")]),
    node("gorvid", "SET_LIST_STR", "set-list[str]", "mdi-format-list-bulleted-square", "String List Input",
         "Outputs a configured list of str.", "_set_str_list",
         [port("value", OUT, "LIST_STR", "Value"), param_port("value", "LIST_STR", "Value")],
         [param("value", "LIST_STR", "Value", [], "['a', 'b', 'c']")]),
    node("gorvid", "SET_LIST_INT", "set-list[int]", "mdi-format-list-numbered", "Integer List Input",
         "Outputs a configured list of int.", "_set_int_list",
         [port("value", OUT, "LIST_INT", "Value"), param_port("value", "LIST_INT", "Value")],
         [param("value", "LIST_INT", "Value", [], "[1, 2, 3]")]),
    node("gorvid", "SET_LIST_FLOAT", "set-list[float]", "mdi-format-list-numbered-rtl", "Float List Input",
         "Outputs a configured list of float.", "_set_float_list",
         [port("value", OUT, "LIST_FLOAT", "Value"), param_port("value", "LIST_FLOAT", "Value")],
         [param("value", "LIST_FLOAT", "Value", [], "[1.0, 2.0, 3.0]")]),
    node("gorvid", "SELECT_FILE", "select-file", "mdi-file-find-outline", "Select file",
         "Outputs a selected local file path as text without reading the file.", "_select_file",
         [port("path", OUT, "STRING", "File path"), param_port("path", "FILE", "File path")],
         [param("path", "FILE", "File path", "", "/path/to/file", file_patterns=("*.*",))]),
    node("gorvid", "SELECT_SERVER_FILE", "select-server-file", "mdi-cloud-upload-outline", "Select uploaded file",
         "Outputs a selected server file path as text without reading the file.", "_select_server_file",
         [port("path", OUT, "STRING", "File path")],
         [param("file name", "SELECT_SERVER_FILENAME", "File Name", "", port=False)]),
    node("controls", "FLOAT_SLIDER", "float-slider", "mdi-tune-vertical", "Float Slider",
         "Outputs a floating-point value selected with a slider.", "_float_slider",
         [port("value", OUT, "FLOAT", "Value"), param_port("min", "FLOAT", "Minimum"),
          param_port("max", "FLOAT", "Maximum")],
         [param("min", "FLOAT", "Minimum", 0.0, "0.0"), param("max", "FLOAT", "Maximum", 1.0, "1.0"),
          param("value", "FLOAT", "Value", 0.5, "0.5", port=False)],
         presentation="slider"),
    node("controls", "INT_SLIDER", "int-slider", "mdi-tune-vertical", "Integer Slider",
         "Outputs an integer value selected with a slider.", "_int_slider",
         [port("value", OUT, "INTEGER", "Value"), param_port("min", "INTEGER", "Minimum"),
          param_port("max", "INTEGER", "Maximum")],
         [param("min", "INTEGER", "Minimum", 0, "0"), param("max", "INTEGER", "Maximum", 100, "100"),
          param("value", "INTEGER", "Value", 50, "50", port=False)],
         presentation="slider"),
    node("istrel", "USER_FUNCTION", "user-function", "mdi-code-braces", "User Function",
         "Runs trusted local Python code defining Execute(input1, input2, input3).", "_execute_istrel",
         [port("input1", IN, "ANY", "Input 1", required=False), port("input2", IN, "ANY", "Input 2", required=False),
          port("input3", IN, "ANY", "Input 3", required=False), port("output1", OUT, "ANY", "Output 1"),
          port("output2", OUT, "ANY", "Output 2"), port("output3", OUT, "ANY", "Output 3")],
         [param("code", "STRING", "Execute code",
                "def Execute(input1, input2, input3):\n    return (input1, input2, input3)\n",
                "def Execute(input1, input2, input3): ...", port=False)],
         presentation="code"),
    node("sinks", "TO_3D_VIEW", "mesh-sink", "mdi-cube-scan", "To 3D View",
         "Displays an input mesh document in the 3D view.", "_consume_mesh",
         [port("mesh", IN, "LOMBERD", "Mesh")],
         [param("color_field", "STRING", "Color field", "", "Scalar field name (empty for solid color)",
                options=(("", "Solid color"),), port=False),
          param("show_representation", "BOOLEAN", "Show representation", True, port=False),
          param("show_axis_grid", "BOOLEAN", "Show axis grid", False, port=False)]),
    node("sinks", "SHOW_IMAGE", "local-view", "mdi-image-outline", "Show Image",
         "Displays an image in a viewport within this node.", "_consume_mesh",
         [port("input", IN, "IMAGE", "Image")], presentation="local-view"),
    node("sinks", "DISPLAY_VALUE", "show-value", "mdi-text-box-outline", "Show Value",
         "Displays the string representation of any input value on the workflow.", "_consume_value",
         [port("value", IN, "ANY", "Value")], presentation="value"),
    node("documentation", "DOC_TITLE", "title-doc", "", "Title", "Just a Title", None, [],
         [param("title", "STRING", "Title", "Title", port=False)], presentation="title"),
    node("documentation", "DOC_PARAGRAPH", "paragraph-doc", "", "Paragraph", "Long-form documentation text", None, [],
         [param("text", "STRING", "Text", "Write documentation here.", port=False)], presentation="paragraph"),
]


def _type(value):
    """Names a catalogue data type by its constant, so that a changed type fails by name."""
    for name in ("ANY", "STRING", "BOOLEAN", "INTEGER", "FLOAT", "LIST_STR", "LIST_INT", "LIST_FLOAT", "VEC3D",
                 "FILE", "SELECT_SERVER_FILENAME", "LOMBERD", "IMAGE"):
        if value is getattr(quintar, name):
            return name
    return value


@pytest.mark.parametrize(("module_name", "constant", "expected"), CATALOGUE)
def test_definition_matches_catalogue(module_name, constant, expected):
    module = importlib.import_module(f"corvane.adapters.{module_name}")
    definition = getattr(module, constant)
    for field in ("id", "icon", "label", "description", "presentation", "color"):
        assert getattr(definition, field) == expected[field], field
    assert type(definition.ports) is tuple and type(definition.parameters) is tuple
    assert [(p.name, p.direction.value, _type(p.data_type), p.label, p.required, p.is_param)
            for p in definition.ports] == expected["ports"]
    assert [(p.name, _type(p.kind), p.label, p.default, p.placeholder,
             tuple((o.value, o.label) for o in p.options), p.file_patterns, p.port)
            for p in definition.parameters] == list(expected["parameters"])
    defaults = {p[0]: p[3] for p in expected["parameters"]}
    assert dict(definition.default_parameters) == defaults
    assert {k: type(v) for k, v in definition.default_parameters.items()} == {k: type(v) for k, v in defaults.items()}
    for field in ("port_resolver", "instance_port_resolver", "instance_executor", "subworkflow_factory"):
        assert getattr(definition, field) is None
    if expected["executor"] is not None:
        assert definition.executor is getattr(module, expected["executor"])


def test_only_boundary_nodes_are_coloured_and_list_defaults_are_not_shared():
    from corvane.adapters import gorvid

    defaults = [d.parameters[0].default for d in (gorvid.SET_LIST_STR, gorvid.SET_LIST_INT, gorvid.SET_LIST_FLOAT)]
    assert len({id(d) for d in defaults}) == 3
    coloured = [p.values[1] for p in CATALOGUE if p.values[2]["color"] is not None]
    assert coloured == ["WORKFLOW_INPUT", "WORKFLOW_OUTPUT"]


@pytest.mark.parametrize(("module_name", "doc", "available", "exported"), [
    ("orvick", "Workflow boundary nodes that define public inputs and outputs.",
     ["WORKFLOW_INPUT", "WORKFLOW_OUTPUT"], ["AVAILABLE_NODES", "WORKFLOW_INPUT", "WORKFLOW_OUTPUT"]),
    ("gorvid", "Simple workflow sources that produce values without reading external data.",
     ["SET_STRING", "SET_INT", "SET_FLOAT", "SET_VEC3D", "SET_LIST_STR", "SET_LIST_INT", "SET_LIST_FLOAT",
      "SELECT_FILE", "SELECT_SERVER_FILE"], None),
    ("controls", None, ["FLOAT_SLIDER", "INT_SLIDER"], None),
    ("istrel", None, ["USER_FUNCTION"], ["AVAILABLE_NODES", "DEFAULT_CODE", "USER_FUNCTION"]),
    ("sinks", None, ["TO_3D_VIEW", "SHOW_IMAGE", "DISPLAY_VALUE"], None),
    ("documentation", "Nodes for documentation and grouping .", ["DOC_TITLE", "DOC_PARAGRAPH"], None),
])
def test_module_frame(module_name, doc, available, exported):
    module = importlib.import_module(f"corvane.adapters.{module_name}")
    assert module.__doc__ == doc
    assert type(module.AVAILABLE_NODES) is tuple
    assert module.AVAILABLE_NODES == tuple(getattr(module, name) for name in available)
    assert getattr(module, "__all__", None) == exported


def test_gorvid_passes_on_the_catalogue_types_it_imports():
    from corvane.adapters import gorvid

    for name in ("FLOAT", "INTEGER", "LIST_FLOAT", "LIST_INT", "LIST_STR", "STRING", "VEC3D", "ParameterKind"):
        assert getattr(gorvid, name) is getattr(quintar, name)


@pytest.mark.parametrize(("module_name", "function", "params", "doc"), [
    ("orvick", "_workflow_input", "(inputs, _parameters)", "Pass a supplied workflow input through to downstream nodes."),
    ("orvick", "_workflow_output", "(_inputs, _parameters)", "Pass a value through to the public workflow output."),
    ("gorvid", "_set_string", "(_inputs, parameters)", None),
    ("gorvid", "_set_vec3d", "(_inputs, parameters)", None),
    ("gorvid", "_parse_list_parameter", "(parameters)", None),
    ("gorvid", "_select_server_file", "(_inputs, parameters)", None),
    ("controls", "_slider_bounds", "(parameters, *, integer)", None),
    ("controls", "_int_slider", "(_inputs, parameters)", None),
    ("istrel", "_execute_istrel", "(inputs, parameters)", None),
    ("sinks", "_consume_mesh", "(_inputs, _parameters)",
     "Terminate a mesh branch; the application renders this resolved input."),
    ("sinks", "_consume_value", "(_inputs, _parameters)",
     "Terminate a value branch; the application renders the resolved input."),
])
def test_module_functions_look_like_the_hosts(module_name, function, params, doc):
    module = importlib.import_module(f"corvane.adapters.{module_name}")
    fn = getattr(module, function)
    assert (fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__) == (function, function, module.__name__, doc)
    assert str(inspect.signature(fn)) == params


def test_note_executors_are_two_anonymous_functions():
    from corvane.adapters import documentation

    title, paragraph = documentation.DOC_TITLE.executor, documentation.DOC_PARAGRAPH.executor
    assert title is not paragraph
    for fn in (title, paragraph):
        assert fn.__name__ == fn.__qualname__ == "<lambda>"
        assert str(inspect.signature(fn)) == "(x, y)"
        assert fn({}, {"title": 5}) is None
        assert fn(x=1, y=2) is None


@pytest.mark.parametrize(("call", "message"), [
    (lambda f: f(), "_workflow_input() missing 2 required positional arguments: 'inputs' and '_parameters'"),
    (lambda f: f({}), "_workflow_input() missing 1 required positional argument: '_parameters'"),
    (lambda f: f({}, {}, {}), "_workflow_input() takes 2 positional arguments but 3 were given"),
    (lambda f: f({}, {}, value=1), "_workflow_input() got an unexpected keyword argument 'value'"),
    (lambda f: f({}, inputs={}), "_workflow_input() got multiple values for argument 'inputs'"),
])
def test_module_functions_bind_arguments_like_the_hosts(call, message):
    from corvane.adapters import orvick

    with pytest.raises(TypeError) as caught:
        call(orvick._workflow_input)
    assert str(caught.value) == message


def test_keyword_only_argument_is_required():
    from corvane.adapters import controls

    with pytest.raises(TypeError) as caught:
        controls._slider_bounds({"min": 0, "max": 1, "value": 0})
    assert str(caught.value) == "_slider_bounds() missing 1 required keyword-only argument: 'integer'"
    with pytest.raises(TypeError) as caught:
        controls._slider_bounds({}, True)
    assert str(caught.value) == "_slider_bounds() takes 1 positional argument but 2 were given"


def _host_twin(name, params):
    """A do-nothing host function with this name and parameter list, for comparing refusals."""
    scope = {}
    exec(f"def twin{params}:\n    pass\n", scope)
    twin = scope["twin"]
    twin.__name__ = twin.__qualname__ = name
    return twin


@pytest.mark.parametrize("call", [
    lambda f: f({}, {}, {}, value=1),
    lambda f: f({}, {}, {}, inputs=1),
    lambda f: f({}, {}, **{"a'b": 1}),
    lambda f: f({}, {}, **{"x\ny": 1}),
    lambda f: f({}, _parameterz={}),
    lambda f: f({}, True, integer=1),
    lambda f: f({}, True, integer=1, x=3),
    lambda f: f(parameters={}, integer=1, intger=2),
    lambda f: f(),
])
@pytest.mark.parametrize(("module_name", "function", "params"), [
    ("orvick", "_workflow_input", "(inputs, _parameters)"),
    ("controls", "_slider_bounds", "(parameters, *, integer)"),
])
def test_refused_calls_read_exactly_as_the_hosts(call, module_name, function, params):
    fn = getattr(importlib.import_module(f"corvane.adapters.{module_name}"), function)
    with pytest.raises(TypeError) as expected:
        call(_host_twin(function, params))
    with pytest.raises(TypeError) as caught:
        call(fn)
    assert str(caught.value) == str(expected.value)


def test_anonymous_note_executors_refuse_calls_as_the_hosts():
    from corvane.adapters import documentation

    with pytest.raises(TypeError) as caught:
        documentation.DOC_TITLE.executor(1, 2, z=3)
    assert str(caught.value) == "<lambda>() got an unexpected keyword argument 'z'"


def test_gorvid_defines_each_executor_next_to_its_node():
    from corvane.adapters import gorvid

    names = list(vars(gorvid))
    assert names[names.index("ParameterKind") + 1:] == [
        "_set_string", "SET_STRING", "_set_int", "SET_INT", "_set_float", "SET_FLOAT", "_set_vec3d", "SET_VEC3D",
        "_parse_list_parameter", "_set_str_list", "SET_LIST_STR", "_set_int_list", "SET_LIST_INT",
        "_set_float_list", "SET_LIST_FLOAT", "_select_file", "SELECT_FILE", "_select_server_file",
        "SELECT_SERVER_FILE", "AVAILABLE_NODES",
    ]
