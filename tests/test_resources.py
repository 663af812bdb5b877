"""The package resource locator and the test data installed with the package."""

import csv

import pytest
from PIL import Image

from corvane.resources import package_resource_path


def test_testdata_folder_is_installed_with_the_package():
    import corvane

    root = package_resource_path("testdata")
    assert root.is_dir() and root.is_absolute()
    assert root.parent.resolve() == type(root)(corvane.__file__).resolve().parent
    with (root / "points.csv").open(newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert list(rows[0]) == ["x", "y", "z", "temperature"] and len(rows) == 5
    with Image.open(root / "image.png") as image:
        assert (image.mode, image.size) == ("RGB", (8, 6))


@pytest.mark.parametrize("name", ["", "/etc", "../outside", "testdata/../../x", None])
def test_names_outside_the_package_are_refused(name):
    with pytest.raises(ValueError):
        package_resource_path(name)
