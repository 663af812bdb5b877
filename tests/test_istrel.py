"""The user-function node: compiles and runs the user's text, checks Execute and its result."""

import textwrap
import traceback
from types import MappingProxyType

import pytest

from corvane.adapters import istrel

SOURCE_ERROR = (ValueError, "The user function code must be non-empty Python source")
NOT_CALLABLE = (TypeError, "The user function code must define callable Execute(input1, input2, input3)")
SIGNATURE = (ValueError, "Execute must have the signature Execute(input1, input2, input3)")
RESULT = (TypeError, "Execute must return a tuple containing exactly 3 outputs")


def run(code=None, **inputs):
    parameters = {} if code is None else {"code": textwrap.dedent(code) if isinstance(code, str) else code}
    return istrel._execute_istrel(MappingProxyType(inputs), MappingProxyType(parameters))


def expect(expected, code, **inputs):
    error, message = expected
    with pytest.raises(error) as caught:
        run(code, **inputs)
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert caught.value.__cause__ is None


def test_default_code_passes_the_inputs_through():
    assert istrel.DEFAULT_CODE == "def Execute(input1, input2, input3):\n    return (input1, input2, input3)\n"
    assert len(istrel.DEFAULT_CODE) == 73
    value = [1, 2]
    result = run(input1=7, input3=value)
    assert result == {"output1": 7, "output2": None, "output3": value}
    assert list(result) == ["output1", "output2", "output3"] and type(result) is dict
    assert result["output3"] is value


@pytest.mark.parametrize("code", ["", "   \n\t\n", None, 5, b"def Execute(a, b, c): pass"], ids=repr)
def test_code_must_be_non_blank_text(code):
    parameters = {"code": code}
    with pytest.raises(ValueError) as caught:
        istrel._execute_istrel({}, parameters)
    assert str(caught.value) == SOURCE_ERROR[1]


@pytest.mark.parametrize("code", [
    "Execute = 5\n",
    "def execute(input1, input2, input3):\n    return (1, 2, 3)\n",
    "x = 1\n",
    "print = None\n",
])
def test_execute_must_be_bound_to_a_callable(code):
    expect(NOT_CALLABLE, code)


def test_execute_is_not_taken_from_the_builtins():
    import builtins

    builtins.Execute = lambda input1, input2, input3: (1, 2, 3)
    try:
        expect(NOT_CALLABLE, "x = 1\n")
    finally:
        del builtins.Execute


@pytest.mark.parametrize("signature", [
    "a, b, c",
    "input1, input2",
    "input1, input2, input3, input4",
    "input1, input3, input2",
    "input1, input2, *, input3",
    "input1, input2, *input3",
    "input1, input2, **input3",
    "input1, input2, input3, *rest",
])
def test_execute_signature_is_refused(signature):
    expect(SIGNATURE, f"def Execute({signature}):\n    return (1, 2, 3)\n")


@pytest.mark.parametrize("code", [
    "def Execute(input1, input2, input3, /):\n    return (input1, input2, input3)\n",
    "def Execute(input1, input2, input3=9):\n    return (input1, input2, input3)\n",
    "def Execute(input1: int, input2, /, input3=None):\n    return (input1, input2, input3)\n",
    "Execute = lambda input1, input2, input3: (input1, input2, input3)\n",
])
def test_accepted_signatures(code):
    assert run(code, input1="a", input2="b", input3="c") == {"output1": "a", "output2": "b", "output3": "c"}


@pytest.mark.parametrize("returned", ["[1, 2, 3]", "(1, 2)", "(1, 2, 3, 4)", "None", "'abc'"])
def test_result_must_be_a_tuple_of_three(returned):
    expect(RESULT, f"def Execute(input1, input2, input3):\n    return {returned}\n")


def test_named_tuple_result_and_helpers_in_the_same_text():
    code = """
        import collections
        Triple = collections.namedtuple("Triple", "a b c")
        OFFSET = 10

        def helper(x):
            return x + OFFSET

        def Execute(input1, input2, input3):
            return Triple(helper(input1), input2, __name__)
    """
    assert run(code, input1=1) == {"output1": 11, "output2": None, "output3": "builtins"}


def test_each_run_gets_a_fresh_namespace():
    code = """
        try:
            counter += 1
        except NameError:
            counter = 1
        def Execute(input1, input2, input3):
            return (counter, None, None)
    """
    assert run(code)["output1"] == 1
    assert run(code)["output1"] == 1


def test_syntax_error_passes_through_naming_the_pseudo_file():
    with pytest.raises(SyntaxError) as caught:
        run("def Execute(input1, input2, input3)\n    return 1\n")
    assert caught.value.filename == "<corvane user-function>"
    assert caught.value.lineno == 1


def test_indented_first_statement_is_an_indentation_error():
    with pytest.raises(IndentationError) as caught:
        istrel._execute_istrel({}, {"code": "  def Execute(input1, input2, input3):\n    return (1, 2, 3)\n"})
    assert caught.value.filename == "<corvane user-function>"


@pytest.mark.parametrize("code", [
    "raise LookupError('top level')\n",
    "def Execute(input1, input2, input3):\n    raise LookupError('inside')\n",
])
def test_errors_of_the_user_code_pass_through_unchanged(code):
    with pytest.raises(LookupError) as caught:
        run(code)
    assert type(caught.value) is LookupError and caught.value.__cause__ is None
    frames = [frame.filename for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert "<corvane user-function>" in frames


def test_signature_introspection_error_passes_through():
    code = """
        class Weird:
            def __call__(self, *args):
                return (1, 2, 3)
            @property
            def __signature__(self):
                raise LookupError("no signature")
        Execute = Weird()
    """
    with pytest.raises(LookupError, match="^no signature$"):
        run(code)


def test_runaway_recursion_in_user_code_is_a_recursion_error():
    code = """
        def Execute(input1, input2, input3):
            return Execute(input1, input2, input3)
    """
    with pytest.raises(RecursionError):
        run(code)


def test_inputs_and_parameters_are_not_changed():
    inputs, parameters = {"input1": [1]}, {"code": "def Execute(input1, input2, input3):\n    input1.append(2)\n    return (input1, 0, 0)\n"}
    result = istrel._execute_istrel(inputs=inputs, parameters=parameters)
    assert result["output1"] is inputs["input1"] == [1, 2]
    assert set(inputs) == {"input1"} and set(parameters) == {"code"}



@pytest.mark.parametrize("raised", ["KeyboardInterrupt('stop')", "SystemExit(3)", "GeneratorExit()",
                                    "type('Halt', (BaseException,), {})('halt')"])
@pytest.mark.parametrize("template", [
    "raise {}\n",
    "def Execute(input1, input2, input3):\n    raise {}\n",
])
def test_errors_outside_the_ordinary_ones_pass_through_as_raised(raised, template):
    expected = eval(raised)
    with pytest.raises(BaseException) as caught:
        run(template.format(raised))
    assert type(caught.value).__name__ == type(expected).__name__
    assert caught.value.args == expected.args and caught.value.__cause__ is None
