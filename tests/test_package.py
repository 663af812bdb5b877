import importlib


def test_core_module_loads():
    arvelle = importlib.import_module("corvane.application.arvelle")
    assert arvelle.__doc__ == "Typed, UI-independent workflow graph validation and execution."
