"""Display sinks and documentation notes: they compute nothing and produce no outputs."""

import pytest

from corvane.adapters import documentation, sinks


@pytest.mark.parametrize("executor", [sinks._consume_mesh, sinks._consume_value])
def test_sinks_return_a_new_empty_mapping(executor):
    first = executor({"mesh": object()}, {"color_field": "x"})
    second = executor(_inputs={}, _parameters={})
    assert first == {} and type(first) is dict
    assert first is not second


def test_mesh_and_image_sinks_share_one_executor():
    assert sinks.TO_3D_VIEW.executor is sinks.SHOW_IMAGE.executor is sinks._consume_mesh
    assert sinks.DISPLAY_VALUE.executor is sinks._consume_value


@pytest.mark.parametrize("definition", [documentation.DOC_TITLE, documentation.DOC_PARAGRAPH])
def test_notes_return_nothing(definition):
    assert definition.executor({}, {"title": 12, "text": "x" * 10_000}) is None
