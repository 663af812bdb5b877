"""Image nodes: module contents, definitions, reading and writing files, the four operations and the
coloured mesh of an image."""
import errno
import logging
import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, UnidentifiedImageError

from corvane.adapters import esquin, quintar
from corvane.application.arvelle import ParameterDefinition, ParameterOption, PortDefinition, PortDirection
from corvane.domain.lomberd import MeshDocument
from folder_rules import OTHER_USER, give, open_folder, run_in_child
from Vespane.MeshContainers import ElementsDescription as ED
from Vespane.MeshTools.ConstantRectilinearMeshTools import CreateConstantRectilinearMesh

LOGGER_NAME = "corvane.adapters.esquin"
IN, OUT = PortDirection.INPUT, PortDirection.OUTPUT
KIND = quintar.ParameterKind
PATTERNS = ("*.bmp", "*.gif", "*.jpeg", "*.jpg", "*.png", "*.tiff", "*.webp")
NOT_AN_IMAGE = "Image input must be a PIL.Image.Image instance"


def rgb_image(width=3, height=2):
    """Pixel (x, y) holds (10 x + y, 100 + y, 7): every pixel differs and says where it came from."""
    y, x = np.mgrid[0:height, 0:width]
    pixels = np.stack([10 * x + y, 100 + y, np.full_like(x, 7)], axis=-1).astype(np.uint8)
    return Image.fromarray(pixels, "RGB")


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    return caplog


def records(caplog):
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == LOGGER_NAME]


# ---- the module ------------------------------------------------------------------------------------

def test_module_contents():
    assert esquin.__doc__ == "Workflow nodes that read, transform, write, and convert Pillow images."
    assert esquin.LOGGER is logging.getLogger(LOGGER_NAME)
    assert esquin.np is np and esquin.Image is Image.Image and esquin.PillowImage is Image
    assert esquin.UnidentifiedImageError is UnidentifiedImageError
    assert esquin.CreateConstantRectilinearMesh is CreateConstantRectilinearMesh
    assert esquin.MeshDocument is MeshDocument
    assert (esquin.IMAGE, esquin.LOMBERD, esquin.ParameterKind) == (quintar.IMAGE, quintar.LOMBERD, KIND)
    errors = [(name, getattr(esquin, name)) for name in vars(esquin) if name.startswith("Image") and name.endswith("Error")]
    assert [(name, cls.__bases__, cls.__module__, cls.__doc__) for name, cls in errors] == [
        ("ImageLoadError", (RuntimeError,), LOGGER_NAME, "Raised when a selected image file cannot be loaded by Pillow."),
        ("ImageWriteError", (RuntimeError,), LOGGER_NAME, "Raised when a Pillow image cannot be written to a destination."),
        ("ImageMeshError", (RuntimeError,), LOGGER_NAME,
         "Raised when a Pillow image cannot be converted into a mesh document."),
        ("ImageOperationError", (RuntimeError,), LOGGER_NAME,
         "Raised when a Pillow image transformation cannot be completed."),
    ]
    names = [name for name in vars(esquin) if not name.startswith("__")]
    assert names == [
        "logging", "Mapping", "Any", "Path", "np", "CreateConstantRectilinearMesh", "PillowImage",
        "UnidentifiedImageError", "Image", "NodeDefinition", "ParameterDefinition", "ParameterOption",
        "PortDefinition", "PortDirection", "MeshDocument", "IMAGE", "LOMBERD", "ParameterKind", "LOGGER",
        "ImageLoadError", "ImageWriteError", "ImageMeshError", "ImageOperationError",
        "_require_image", "_positive_integer", "_nonnegative_integer", "_validate_source", "_validate_destination",
        "_read_image", "_write_image", "_resize_image", "_crop_image", "_rotate_image", "_convert_image_mode",
        "_node_colors", "_image_to_mesh", "_COLOR_MODE_OPTIONS", "READ_IMAGE", "WRITE_IMAGE", "RESIZE_IMAGE",
        "CROP_IMAGE", "ROTATE_IMAGE", "CONVERT_IMAGE_MODE", "IMAGE_TO_MESH", "AVAILABLE_NODES"]
    assert esquin.READ_IMAGE.parameters[0].file_patterns is esquin.WRITE_IMAGE.parameters[0].file_patterns
    assert esquin.AVAILABLE_NODES == (esquin.READ_IMAGE, esquin.WRITE_IMAGE, esquin.RESIZE_IMAGE, esquin.CROP_IMAGE,
                                      esquin.ROTATE_IMAGE, esquin.CONVERT_IMAGE_MODE, esquin.IMAGE_TO_MESH)
    assert list(esquin._COLOR_MODE_OPTIONS.items()) == [
        ("1", "1-bit pixels"), ("L", "Grayscale"), ("LA", "Grayscale with alpha"), ("RGB", "Red, green, blue"),
        ("RGBA", "Red, green, blue, alpha"), ("CMYK", "Cyan, magenta, yellow, black"), ("HSV", "Hue, saturation, value")]


@pytest.mark.parametrize("blocked", ["PIL", "Vespane.MeshTools.ConstantRectilinearMeshTools"])
def test_the_module_does_not_load_without_pillow_or_the_mesh_library(blocked):
    code = (f"import sys\nsys.modules[{blocked!r}] = None\n"
            "try:\n    import corvane.adapters.esquin\nexcept ImportError as error:\n    print(error.name)\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert run.stdout == blocked + "\n"


def param_port(name, kind, label):
    return PortDefinition(name, IN, kind, label, required=False, is_param=True)


IMAGE_IN = PortDefinition("image", IN, quintar.IMAGE, "Image")
IMAGE_OUT = PortDefinition("image", OUT, quintar.IMAGE, "Image")
DEFINITIONS = [
    ("READ_IMAGE", "read-image", "mdi-image-arrow-down-outline", "Read Image (Pillow)",
     "Loads an image file into a Pillow image.", "_read_image",
     (IMAGE_OUT, param_port("path", KIND.FILE, "File path")),
     (ParameterDefinition("path", KIND.FILE, "File path", "", "/path/to/image", file_patterns=PATTERNS),)),
    ("WRITE_IMAGE", "write-image", "mdi-image-arrow-up-outline", "Write Image (Pillow)",
     "Writes a Pillow image using the output filename extension.", "_write_image",
     (IMAGE_IN, param_port("filename", KIND.FILE, "Filename")),
     (ParameterDefinition("filename", KIND.FILE, "Filename", "", "/path/to/image.png", file_patterns=PATTERNS),)),
    ("RESIZE_IMAGE", "resize-image", "mdi-arrow-expand-all", "Resize Image",
     "Resizes a Pillow image to a target width and height.", "_resize_image",
     (IMAGE_IN, IMAGE_OUT, param_port("width", KIND.INTEGER, "Width"), param_port("height", KIND.INTEGER, "Height")),
     (ParameterDefinition("width", KIND.INTEGER, "Width", 1), ParameterDefinition("height", KIND.INTEGER, "Height", 1))),
    ("CROP_IMAGE", "crop-image", "mdi-crop", "Crop Image", "Crops a Pillow image to an in-bounds rectangular region.",
     "_crop_image",
     (IMAGE_IN, IMAGE_OUT) + tuple(param_port(n, KIND.INTEGER, n.title()) for n in ("left", "top", "right", "bottom")),
     tuple(ParameterDefinition(n, KIND.INTEGER, n.title(), d) for n, d in
           (("left", 0), ("top", 0), ("right", 1), ("bottom", 1)))),
    ("ROTATE_IMAGE", "rotate-image", "mdi-rotate-right", "Rotate Image",
     "Rotates a Pillow image counter-clockwise by an angle in degrees.", "_rotate_image",
     (IMAGE_IN, IMAGE_OUT, param_port("angle", KIND.FLOAT, "Angle (degrees)"),
      param_port("expand", KIND.BOOLEAN, "Expand output")),
     (ParameterDefinition("angle", KIND.FLOAT, "Angle (degrees)", 0.0),
      ParameterDefinition("expand", KIND.BOOLEAN, "Expand output", True))),
    ("CONVERT_IMAGE_MODE", "convert-image-mode", "mdi-palette-outline", "Convert Image Mode",
     "Converts a Pillow image to a selected color mode.", "_convert_image_mode", (IMAGE_IN, IMAGE_OUT),
     (ParameterDefinition("mode", KIND.STR_SELECT, "Color mode", "RGB", port=False, options=tuple(
         ParameterOption(mode, text) for mode, text in esquin._COLOR_MODE_OPTIONS.items())),)),
    ("IMAGE_TO_MESH", "image-to-mesh", "mdi-image-filter-center-focus-weak", "Image To Mesh",
     "Converts a Pillow image to a structured mesh with a Colors field.", "_image_to_mesh",
     (IMAGE_IN, PortDefinition("mesh", OUT, quintar.LOMBERD, "Mesh")),
     (ParameterDefinition("storeOnNodeFields", KIND.BOOLEAN, "Store colors on node fields", True, port=False),)),
]


@pytest.mark.parametrize("constant, id_, icon, label, description, executor, ports, parameters", DEFINITIONS)
def test_definitions(constant, id_, icon, label, description, executor, ports, parameters):
    definition = getattr(esquin, constant)
    assert (definition.id, definition.icon, definition.label, definition.description) == (id_, icon, label, description)
    assert definition.executor is getattr(esquin, executor)
    assert definition.ports == ports
    assert definition.parameters == parameters
    assert definition.default_parameters == {p.name: p.default for p in parameters}
    assert (definition.presentation, definition.color) == ("standard", None)


# ---- reading ---------------------------------------------------------------------------------------

def test_read_image_gives_an_independent_copy_in_the_file_mode(tmp_path, log):
    path = tmp_path / "small.png"
    Image.new("LA", (4, 3), (9, 200)).save(path)
    image = esquin._read_image({}, {"path": str(path)})["image"]
    path.write_bytes(b"rewritten")
    assert (image.mode, image.size, image.getpixel((3, 2))) == ("LA", (4, 3), (9, 200))
    assert records(log) == [("INFO", "Pillow loaded image %s (%s, %s)", (path, "LA", (4, 3)))]


def test_read_image_expands_the_home_directory(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    rgb_image().save(tmp_path / "home.png")
    assert esquin._read_image({}, {"path": "~/home.png"})["image"].size == (3, 2)
    with pytest.raises(esquin.ImageLoadError) as info:
        esquin._read_image({}, {"path": "~/missing.png"})
    assert str(info.value) == f"Image file does not exist or is not a file: {tmp_path / 'missing.png'}"


@pytest.mark.parametrize("path, shown", [("", "."), ("folder", "folder"), ("missing.png", "missing.png")])
def test_source_must_be_an_existing_file(tmp_path, monkeypatch, log, path, shown):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "folder").mkdir()
    with pytest.raises(esquin.ImageLoadError) as info:
        esquin._read_image({}, {"path": path})
    assert str(info.value) == "Image file does not exist or is not a file: " + shown
    assert info.value.__cause__ is None and records(log) == []


@pytest.mark.parametrize("content, cause_type", [
    (b"not an image at all", UnidentifiedImageError),
    ("truncated", OSError),
])
def test_files_pillow_cannot_load_are_wrapped_and_logged(tmp_path, log, content, cause_type):
    path = tmp_path / "bad.png"
    if content == "truncated":
        rgb_image(40, 30).save(path)
        content = path.read_bytes()[:-40]
    path.write_bytes(content)
    with pytest.raises(esquin.ImageLoadError) as info:
        esquin._read_image({}, {"path": str(path)})
    cause = info.value.__cause__
    assert type(cause) is cause_type
    assert str(info.value) == f"Pillow could not load '{path}': {cause}"
    (record,) = [r for r in log.records if r.name == LOGGER_NAME]
    assert (record.levelname, record.msg, record.args) == ("ERROR", "Pillow failed while loading %s", (path,))
    assert record.exc_info[1] is cause


def test_decompression_bomb_guard_stays_on(tmp_path, monkeypatch):
    path = tmp_path / "large.png"
    rgb_image(40, 30).save(path)
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 100)
    with pytest.raises(Image.DecompressionBombError):  # not an OS error: it passes unchanged
        esquin._read_image({}, {"path": str(path)})


def test_source_parameter_errors_pass_unchanged():
    with pytest.raises(KeyError):
        esquin._read_image({}, {})
    with pytest.raises(TypeError):
        esquin._read_image({}, {"path": 3})


# ---- writing ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("filename, text", [
    ("", "Image filename must not be empty"),
    ("/", "Image filename must not be empty"),
    ("out", "Image filename has no extension; Pillow cannot select an output format: out"),
    (".png", "Image filename has no extension; Pillow cannot select an output format: .png"),
    ("..png", "Image filename has no extension; Pillow cannot select an output format: ..png"),
    ("missing/out.png", "Image output directory does not exist or is not a directory: missing"),
    ("plain.txt/out.png", "Image output directory does not exist or is not a directory: plain.txt"),
])
def test_destination_refusals_come_before_the_image_check(tmp_path, monkeypatch, log, filename, text):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "plain.txt").write_text("x")
    with pytest.raises(esquin.ImageWriteError) as info:
        esquin._write_image({"image": "not an image"}, {"filename": filename})
    assert str(info.value) == text
    assert info.value.__cause__ is None and records(log) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["plain.txt"]


def test_writer_refuses_a_value_that_is_not_an_image(tmp_path):
    with pytest.raises(esquin.ImageWriteError) as info:
        esquin._write_image({"image": np.zeros((2, 2))}, {"filename": str(tmp_path / "out.png")})
    assert str(info.value) == NOT_AN_IMAGE
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name, format_", [("out.png", "PNG"), ("out.BMP", "BMP"), ("out.tiff", "TIFF"),
                                           ("a.b.gif", "GIF")])
def test_write_image_chooses_the_format_by_extension(tmp_path, log, name, format_):
    destination = tmp_path / name
    assert esquin._write_image({"image": rgb_image()}, {"filename": str(destination)}) == {}
    with Image.open(destination) as written:
        assert written.format == format_ and written.size == (3, 2)
    assert [p.name for p in tmp_path.iterdir()] == [name]
    assert records(log) == [("INFO", "Pillow wrote image to %s", (destination.resolve(),))]


def test_write_image_expands_home_and_logs_the_resolved_path(tmp_path, monkeypatch, log):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    esquin._write_image({"image": rgb_image()}, {"filename": "~/link/out.png"})
    assert (tmp_path / "real" / "out.png").is_file()
    assert records(log)[-1][2] == (tmp_path / "real" / "out.png",)


@pytest.mark.parametrize("name, mode, size, error_text", [
    ("out.xyz", "RGB", (2, 2), "unknown file extension: .xyz"),
    ("out.", "RGB", (2, 2), "unknown file extension: ."),       # "." counts as an extension, Pillow knows none such
    ("out.jpg", "RGBA", (2, 2), "cannot write mode RGBA as JPEG"),
    # Formats Pillow reads but cannot write: Pillow itself says only KeyError('FITS').
    ("out.fits", "RGB", (2, 2), "Pillow reads FITS files but cannot write them"),
    ("out.PSD", "L", (2, 2), "Pillow reads PSD files but cannot write them"),
    # Images without pixels: refused alike whatever Pillow's writer would do (WebP's fails with a bare
    # MemoryError, SGI's writes a header no reader opens, ICNS's an icon of pixels the image never had).
    ("out.webp", "RGB", (0, 3), "cannot write empty image (0 x 3 pixels)"),
    ("out.sgi", "L", (3, 0), "cannot write empty image (3 x 0 pixels)"),
    ("out.icns", "RGBA", (0, 0), "cannot write empty image (0 x 0 pixels)"),
    ("out.png", "RGB", (0, 3), "cannot write empty image (0 x 3 pixels)"),
])
def test_pillow_write_failures_are_wrapped_and_keep_the_old_file(tmp_path, log, name, mode, size, error_text):
    destination = tmp_path / name
    destination.write_bytes(b"previous content")
    with pytest.raises(esquin.ImageWriteError) as info:
        esquin._write_image({"image": Image.new(mode, size)}, {"filename": str(destination)})
    cause = info.value.__cause__
    assert isinstance(cause, (OSError, ValueError)) and str(cause) == error_text
    assert str(info.value) == f"Pillow could not write '{destination}': {error_text}"
    (record,) = [r for r in log.records if r.name == LOGGER_NAME]
    assert (record.levelname, record.msg, record.args) == ("ERROR", "Pillow failed while writing %s", (destination,))
    assert record.exc_info[1] is cause
    # Nothing half-written: the previous file is whole and no temporary file is left behind.
    assert destination.read_bytes() == b"previous content"
    assert [p.name for p in tmp_path.iterdir()] == [name]


@pytest.mark.parametrize("name, cause_type", [("a\0b.png", ValueError), ("x" * 300 + ".png", OSError)])
def test_names_the_folder_cannot_hold_are_reported_for_the_destination(tmp_path, name, cause_type):
    destination = str(tmp_path / name)
    with pytest.raises(cause_type) as direct:
        rgb_image().save(destination)
    with pytest.raises(esquin.ImageWriteError) as info:
        esquin._write_image({"image": rgb_image()}, {"filename": destination})
    assert type(info.value.__cause__) is type(direct.value)
    assert str(info.value.__cause__) == str(direct.value)
    assert list(tmp_path.iterdir()) == []


def test_an_image_whose_save_writes_nothing_leaves_the_file_as_it_was(tmp_path):
    class Silent(Image.Image):
        size = (2, 2)

        def save(self, fp, *args, **kwargs):
            pass

    destination = tmp_path / "kept.png"
    destination.write_bytes(b"previous content")
    assert esquin._write_image({"image": Silent()}, {"filename": str(destination)}) == {}
    assert destination.read_bytes() == b"previous content"
    assert [p.name for p in tmp_path.iterdir()] == ["kept.png"]


def test_replacing_a_file_keeps_its_permissions_and_links(tmp_path):
    target = tmp_path / "target.png"
    target.write_bytes(b"old")
    target.chmod(0o640)
    link = tmp_path / "link.png"
    link.symlink_to(target)
    esquin._write_image({"image": rgb_image()}, {"filename": str(link)})
    assert link.is_symlink()
    with Image.open(target) as written:
        assert written.size == (3, 2)
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.png", "target.png"]


@pytest.mark.parametrize("links", [{"out.png": "out.png"}, {"out.png": "other.png", "other.png": "out.png"}])
def test_a_symbolic_link_loop_is_reported_and_kept(tmp_path, links):
    for name, target in links.items():
        (tmp_path / name).symlink_to(target)
    with pytest.raises(esquin.ImageWriteError) as info:
        esquin._write_image({"image": rgb_image()}, {"filename": str(tmp_path / "out.png")})
    assert isinstance(info.value.__cause__, OSError) and info.value.__cause__.errno == errno.ELOOP
    assert {p.name: os.readlink(p) for p in tmp_path.iterdir()} == links


def test_new_files_get_the_usual_permissions(tmp_path):
    umask = os.umask(0o022)
    try:
        esquin._write_image({"image": rgb_image()}, {"filename": str(tmp_path / "new.png")})
    finally:
        os.umask(umask)
    assert stat.S_IMODE((tmp_path / "new.png").stat().st_mode) == 0o644


@pytest.fixture
def ordinary_user(tmp_path):
    """(folder, user): a folder of an ordinary user and that user to write there as, the test's own
    user and folder where the test does not run as the superuser (who may write any file)."""
    if os.geteuid() != 0:
        yield tmp_path, None
        return
    folder = open_folder()
    give(folder)
    yield folder, OTHER_USER
    shutil.rmtree(folder)


def test_a_read_only_destination_is_refused_as_pillow_refuses_it(ordinary_user):
    folder, user = ordinary_user
    destination = folder / "locked.png"
    destination.write_bytes(b"keep")
    if user is None:
        destination.chmod(0o444)
    else:
        give(destination, user, mode=0o444)

    def write():
        try:
            esquin._write_image({"image": rgb_image()}, {"filename": str(destination)})
        except esquin.ImageWriteError as error:
            return type(error.__cause__).__name__

    assert run_in_child(write, user) == ("returned", "'PermissionError'")
    assert destination.read_bytes() == b"keep" and [p.name for p in folder.iterdir()] == ["locked.png"]


def test_a_folder_named_like_an_image_is_reported_by_pillow(tmp_path):
    (tmp_path / "folder.png").mkdir()
    with pytest.raises(esquin.ImageWriteError) as info:
        esquin._write_image({"image": rgb_image()}, {"filename": str(tmp_path / "folder.png")})
    assert isinstance(info.value.__cause__, IsADirectoryError)
    assert [p.name for p in tmp_path.iterdir()] == ["folder.png"]


# ---- operations ------------------------------------------------------------------------------------

def test_resize_uses_lanczos_and_logs(log):
    image = rgb_image(4, 3)
    resized = esquin._resize_image({"image": image}, {"width": 8, "height": 5})["image"]
    assert resized.size == (8, 5)
    assert resized.tobytes() == image.resize((8, 5), Image.Resampling.LANCZOS).tobytes()
    assert records(log) == [("INFO", "Resized Pillow image from %s to %s", ((4, 3), (8, 5)))]
    assert esquin._resize_image({"image": image}, {"width": 1, "height": 1})["image"].size == (1, 1)


@pytest.mark.parametrize("parameters, text", [
    ({"width": 0, "height": 2}, "Width must be a positive integer"),
    ({"width": True, "height": 2}, "Width must be a positive integer"),
    ({"width": 2.0, "height": 2}, "Width must be a positive integer"),
    ({"width": "2", "height": 2}, "Width must be a positive integer"),
    ({"width": 2, "height": -1}, "Height must be a positive integer"),
])
def test_resize_refusals(parameters, text):
    with pytest.raises(esquin.ImageOperationError) as info:
        esquin._resize_image({"image": rgb_image()}, parameters)
    assert str(info.value) == text and info.value.__cause__ is None


@pytest.mark.parametrize("check, value, text", [
    (esquin._positive_integer, 0, "Max side length must be a positive integer"),
    (esquin._nonnegative_integer, -1, "Max side length must be a non-negative integer"),
    (esquin._nonnegative_integer, False, "Max side length must be a non-negative integer"),
])
def test_integer_messages_are_derived_from_the_name(check, value, text):
    with pytest.raises(esquin.ImageOperationError) as info:
        check({"max_SIDE_length": value}, "max_SIDE_length")
    assert str(info.value) == text
    assert esquin._nonnegative_integer({"n": 0}, "n") == 0 and esquin._positive_integer({"n": 5}, "n") == 5


def test_crop_defaults_give_the_top_left_pixel_and_log(log):
    image = rgb_image(4, 3)
    cropped = esquin._crop_image({"image": image}, {"left": 0, "top": 0, "right": 1, "bottom": 1})["image"]
    assert (cropped.size, cropped.getpixel((0, 0))) == ((1, 1), image.getpixel((0, 0)))
    edge = esquin._crop_image({"image": image}, {"left": 1, "top": 1, "right": 4, "bottom": 3})["image"]
    assert (edge.size, edge.getpixel((0, 0))) == ((3, 2), image.getpixel((1, 1)))
    assert records(log)[-1] == ("INFO", "Cropped Pillow image %s to box (%s, %s, %s, %s)", ((4, 3), 1, 1, 4, 3))


@pytest.mark.parametrize("box, text", [
    ((-1, "x", "x", "x"), "Left must be a non-negative integer"),   # later values are not looked at
    ((0, 0, 0, 1), "Right must be a positive integer"),
    ((2, 0, 2, 1), "Crop right and bottom coordinates must exceed left and top coordinates"),
    ((0, 2, 1, 1), "Crop right and bottom coordinates must exceed left and top coordinates"),
    ((9, 0, 5, 1), "Crop right and bottom coordinates must exceed left and top coordinates"),  # order first
    ((0, 0, 5, 1), "Crop box (0, 0, 5, 1) exceeds image bounds (4, 3)"),
    ((0, 0, 4, 4), "Crop box (0, 0, 4, 4) exceeds image bounds (4, 3)"),
])
def test_crop_refusals(box, text):
    parameters = dict(zip(("left", "top", "right", "bottom"), box))
    with pytest.raises(esquin.ImageOperationError) as info:
        esquin._crop_image({"image": rgb_image(4, 3)}, parameters)
    assert str(info.value) == text


def test_rotate_passes_the_angle_and_expand_to_pillow(log):
    image = rgb_image(4, 2)
    rotated = esquin._rotate_image({"image": image}, {"angle": 90, "expand": True})["image"]
    assert rotated.size == (2, 4)
    assert rotated.tobytes() == image.rotate(90, resample=Image.Resampling.BICUBIC, expand=True).tobytes()
    kept = esquin._rotate_image({"image": image}, {"angle": 45.5, "expand": False})["image"]
    assert kept.size == (4, 2)
    assert records(log) == [
        ("INFO", "Rotated Pillow image %s by %s degrees (expand=%s)", ((4, 2), 90, True)),
        ("INFO", "Rotated Pillow image %s by %s degrees (expand=%s)", ((4, 2), 45.5, False)),
    ]


@pytest.mark.parametrize("parameters, text", [
    ({"angle": True, "expand": True}, "Angle must be a number of degrees"),
    ({"angle": "90", "expand": True}, "Angle must be a number of degrees"),
    ({"angle": None, "expand": True}, "Angle must be a number of degrees"),
    ({"angle": 90, "expand": 1}, "Expand output must be a Boolean value"),
    ({"angle": 90, "expand": np.bool_(True)}, "Expand output must be a Boolean value"),
])
def test_rotate_refusals(parameters, text):
    with pytest.raises(esquin.ImageOperationError) as info:
        esquin._rotate_image({"image": rgb_image()}, parameters)
    assert str(info.value) == text


def test_convert_mode(log):
    image = rgb_image()
    grey = esquin._convert_image_mode({"image": image}, {"mode": "L"})["image"]
    assert (grey.mode, np.asarray(grey).shape) == ("L", (2, 3))
    assert records(log) == [("INFO", "Converted Pillow image from %s to %s", ("RGB", "L"))]


def test_convert_refuses_modes_not_offered():
    with pytest.raises(esquin.ImageOperationError) as info:
        esquin._convert_image_mode({"image": rgb_image()}, {"mode": "P"})
    assert str(info.value) == "Unsupported target color mode: 'P'"
    with pytest.raises(TypeError):
        esquin._convert_image_mode({"image": rgb_image()}, {"mode": ["L"]})


def test_convert_looks_the_mode_table_up_when_it_runs(monkeypatch):
    monkeypatch.setattr(esquin, "_COLOR_MODE_OPTIONS", {"P": "Palette"})
    assert esquin._convert_image_mode({"image": rgb_image()}, {"mode": "P"})["image"].mode == "P"


def test_executors_look_the_module_names_up_when_they_run(monkeypatch, tmp_path):
    monkeypatch.setattr(esquin, "_node_colors", lambda image: np.zeros((6, 1), dtype=np.uint8))
    mesh = esquin._image_to_mesh({"image": rgb_image()}, {})["mesh"].mesh
    assert mesh.nodeFields["Colors"].shape == (6, 1)
    monkeypatch.setattr(esquin, "_validate_source", lambda parameters: "replaced")
    with pytest.raises(esquin.ImageLoadError) as info:
        esquin._read_image({}, {"path": str(tmp_path)})
    assert str(info.value).startswith("Pillow could not load 'replaced': ")


OPERATIONS = [
    (esquin._resize_image, {"width": 2, "height": 5}),
    (esquin._crop_image, {"left": 0, "top": 0, "right": 2, "bottom": 1}),
    (esquin._rotate_image, {"angle": 30.0, "expand": True}),
    (esquin._convert_image_mode, {"mode": "RGBA"}),
]


@pytest.mark.parametrize("operation, parameters", OPERATIONS)
def test_operations_leave_their_input_unchanged(operation, parameters):
    image = rgb_image()
    before = image.tobytes()
    out = operation({"image": image}, parameters)["image"]
    assert out is not image and (image.size, image.mode, image.tobytes()) == ((3, 2), "RGB", before)


@pytest.mark.parametrize("operation, parameters", OPERATIONS)
def test_a_bad_image_input_hides_bad_parameters(operation, parameters):
    with pytest.raises(esquin.ImageOperationError) as info:
        operation({"image": "picture.png"}, {name: "bad" for name in parameters})
    assert str(info.value) == NOT_AN_IMAGE


@pytest.mark.parametrize("operation, parameters", OPERATIONS)
def test_parameters_are_read_by_key(operation, parameters):
    missing = next(iter(parameters))
    with pytest.raises(KeyError) as info:
        operation({"image": rgb_image()}, {k: v for k, v in parameters.items() if k != missing})
    assert info.value.args == (missing,)


# ---- image to mesh ---------------------------------------------------------------------------------

PIXEL_ORDER = [(0, 0), (0, 1), (1, 0), (1, 1), (2, 0), (2, 1)]  # x-major, rows from the top


def test_image_to_mesh_on_nodes(log):
    image = rgb_image(3, 2)
    document = esquin._image_to_mesh({"image": image}, {"storeOnNodeFields": True})["mesh"]
    mesh = document.mesh
    assert isinstance(document, MeshDocument)
    assert mesh.GetNumberOfNodes() == 6 and mesh.GetNumberOfElements() == 2
    colors = mesh.nodeFields["Colors"]
    assert colors.dtype == np.uint8 and colors.flags.c_contiguous
    assert colors.tolist() == [list(image.getpixel(xy)) for xy in PIXEL_ORDER]
    # row k sits on node k: the node's coordinates are the pixel's column and row
    assert mesh.nodes.tolist() == [list(xy) for xy in PIXEL_ORDER]
    assert list(mesh.nodeFields) == ["Colors", "corvane_node_id"]
    assert "corvane_element_id" in mesh.elemFields and "Colors" not in mesh.elemFields
    assert records(log) == [
        ("INFO", "Converted Pillow image (%s, %s) to a mesh with Colors on %s fields", ("RGB", (3, 2), "node"))]


def test_image_to_mesh_on_cells(log):
    image = rgb_image(3, 2)
    mesh = esquin._image_to_mesh({"image": image}, {"storeOnNodeFields": 0})["mesh"].mesh
    assert mesh.GetNumberOfNodes() == 12 and mesh.GetNumberOfElements() == 6
    assert mesh.elemFields["Colors"].tolist() == [list(image.getpixel(xy)) for xy in PIXEL_ORDER]
    assert "Colors" not in mesh.nodeFields
    # cell k covers pixel k: its lowest corner is the pixel's top-left corner
    (cells,) = mesh.elements.values()
    assert mesh.nodes[cells.connectivity[:, 0]].tolist() == [list(xy) for xy in PIXEL_ORDER]
    assert records(log)[-1][2] == ("RGB", (3, 2), "element")


def test_store_on_nodes_is_read_for_the_size_the_field_and_the_log_apart(log):
    class Answers(dict):
        def __init__(self, *answers):
            super().__init__()
            self.answers = list(answers)

        def get(self, key, default=None):
            assert (key, default) == ("storeOnNodeFields", True)
            return self.answers.pop(0)

    parameters = Answers(False, False, "yes")
    mesh = esquin._image_to_mesh({"image": rgb_image(3, 2)}, parameters)["mesh"].mesh
    assert parameters.answers == []
    assert mesh.GetNumberOfNodes() == 12 and "Colors" in mesh.elemFields
    assert records(log)[-1][2] == ("RGB", (3, 2), "node")


def test_store_on_nodes_is_the_default():
    mesh = esquin._image_to_mesh({"image": rgb_image()}, {})["mesh"].mesh
    assert "Colors" in mesh.nodeFields


@pytest.mark.parametrize("image, columns", [
    (Image.new("L", (2, 3), 5), [[5]]),
    (Image.new("LA", (2, 3), (5, 6)), [[5, 6]]),
    (Image.new("RGBA", (2, 3), (1, 2, 3, 4)), [[1, 2, 3, 4]]),
    (Image.new("P", (2, 3), 0), [[0, 0, 0, 255]]),
    (Image.new("1", (2, 3), 1), [[255, 255, 255, 255]]),
    (Image.new("I;16", (2, 3), 3), [[3, 3, 3, 255]]),
])
def test_colour_columns_by_mode(image, columns):
    mode = image.mode
    colors = esquin._node_colors(image)
    assert colors.dtype == np.uint8 and colors.shape == (6, len(columns[0]))
    assert colors.tolist() == columns * 6
    assert image.mode == mode


@pytest.mark.parametrize("store, nodes, cells", [(True, 1, 0), (False, 4, 1)])
def test_one_pixel_image(store, nodes, cells):
    mesh = esquin._image_to_mesh({"image": Image.new("RGB", (1, 1), (1, 2, 3))},
                                 {"storeOnNodeFields": store})["mesh"].mesh
    assert (mesh.GetNumberOfNodes(), mesh.GetNumberOfElements()) == (nodes, cells)
    assert (mesh.nodeFields if store else mesh.elemFields)["Colors"].tolist() == [[1, 2, 3]]


@pytest.mark.parametrize("value, text", [
    (Image.new("RGB", (0, 3)), "Image dimensions must both be at least one pixel"),
    (Image.new("RGB", (3, 0)), "Image dimensions must both be at least one pixel"),
    ("image.png", NOT_AN_IMAGE),
])
def test_image_to_mesh_refusals(value, text):
    with pytest.raises(esquin.ImageMeshError) as info:
        esquin._image_to_mesh({"image": value}, {})
    assert str(info.value) == text and info.value.__cause__ is None


# ---- in a workflow ---------------------------------------------------------------------------------

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "image_to_mesh.json"


def test_example_workflow_runs_from_the_command_line(tmp_path):
    from Vespane.IO.IOFactory import CreateReader, InitAllReaders

    corvane = shutil.which("corvane", path=os.path.dirname(sys.executable))
    run = subprocess.run([corvane, "run", str(EXAMPLE), "--input", "image_file=small.png",
                          "--input", "mesh_file=image.vtu"], cwd=tmp_path, capture_output=True, text=True)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.startswith("Outputs:\n  mesh: <MeshDocument: Mesh: 96 nodes (dim 2), 77 elements")
    with Image.open(Path(esquin.__file__).parent.parent / "testdata" / "image.png") as packaged:
        expected = packaged.resize((16, 12), Image.Resampling.LANCZOS).crop((2, 2, 14, 10))
    with Image.open(tmp_path / "small.png") as written:
        assert written.size == (12, 8) and written.tobytes() == expected.tobytes()
    InitAllReaders()
    reader = CreateReader(".vtu")
    reader.SetFileName(str(tmp_path / "image.vtu"))
    mesh = reader.Read()
    assert mesh.GetNumberOfNodes() == 96
    assert mesh.nodeFields["Colors"].tolist() == esquin._node_colors(expected).tolist()
    assert mesh.elements[ED.ElementType.Quadrangle_4].GetNumberOfElements() == 77
