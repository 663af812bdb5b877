"""Module functions made from C++ keep their module: they work after it has left sys.modules."""
import subprocess
import sys
import textwrap

import pytest


@pytest.mark.parametrize("module, call, expected", [
    ("readers", "fn({'path': 'nowhere.vtk'}, 'meshio')",
     "MeshLoadError: Mesh file does not exist or is not a file: nowhere.vtk"),
    ("writers", "fn({'filename': 'part'}, 'meshio')",
     "MeshWriteError: Mesh filename has no extension; meshio cannot select a writer: part"),
    ("kelmish", "fn({'table': {'x': numpy.array([0.0, 1.0])}, 'value': ['x']}, {})['mesh'].mesh.GetNumberOfNodes()", "2"),
    ("halvent", "fn({'dataset': ({'t': 'DS'}, {'t': Converter()}), 'infos': 1}, {'split': 't'})",
     "{'sample': ('DS', 0)}"),
])
def test_functions_outlive_their_module_entry(module, call, expected):
    name = {"readers": "_validate_source", "writers": "_validate_destination",
            "kelmish": "create_mesh_from_table", "halvent": "_extract_quorlin_sample"}[module]
    code = textwrap.dedent(f"""
        import gc, sys
        import numpy
        import corvane.adapters
        import corvane.adapters.{module} as module
        fn = module.{name}
        errors = {{k: v for k, v in vars(module).items() if isinstance(v, type) and issubclass(v, Exception)}}
        del sys.modules["corvane.adapters.{module}"], corvane.adapters.{module}, module
        gc.collect()
        gc.collect()

        class Converter:
            def to_quorlin(self, dataset, number):
                return (dataset, number)

        try:
            print({call})
        except Exception as error:
            assert type(error) is errors[type(error).__name__]
            print(f"{{type(error).__name__}}: {{error}}")
        print(fn.__module__)
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{expected}\ncorvane.adapters.{module}\n"
