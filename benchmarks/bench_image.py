"""Times the image nodes against the Pillow and numpy work they wrap.

In one run, on an RGB image of SIZE x SIZE pixels:
- "read-image", "write-image" (PNG), "resize-image", "crop-image", "rotate-image" and
  "convert-image-mode" beside the one Pillow call each makes (open + copy, save, resize, crop, rotate,
  convert), with the same arguments;
- "image-to-mesh" (node storage) beside numpy building the same two arrays: the x-major node
  coordinates and the x-major colour rows.
Ratios are node time / peer time (best of --repeat alternating runs, garbage collected before each).

    python benchmarks/bench_image.py               # 4096 x 4096
    python benchmarks/bench_image.py --size 1024
"""
import gc
import logging
import os
import tempfile

import numpy as np
from PIL import Image

from corvane.adapters import esquin

from _common import argument_parser, timed


def test_image(size):
    """A smooth colour gradient with a little noise: compresses like a photograph, not like noise."""
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) / size
    pixels = np.stack([x * 255, y * 255, (x + y) * 127], axis=-1) + rng.normal(0, 4, (size, size, 3))
    return Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8), "RGB")


def numpy_mesh_arrays(image):
    """What image-to-mesh builds, with numpy alone: node coordinates and colour rows, both x-major."""
    width, height = image.size
    nodes = np.empty((width * height, 2))
    nodes[:, 0] = np.repeat(np.arange(width, dtype=float), height)
    nodes[:, 1] = np.tile(np.arange(height, dtype=float), width)
    colors = np.ascontiguousarray(np.asarray(image).transpose((1, 0, 2)).reshape(-1, 3))
    return nodes, colors


def compare(repeat, node, peer):
    """Best times of the node and of its peer, run alternately so both meet the same warm state."""
    node_times, peer_times = [], []
    for _ in range(repeat):
        gc.collect()
        peer_times.append(timed(peer))
        gc.collect()
        node_times.append(timed(node))
    return min(node_times), min(peer_times)


def report(label, node_time, peer_label, peer_time, target):
    ratio = node_time / peer_time
    verdict = "ok" if ratio <= target else f"over {target}"
    print(f"{label:<20} {node_time * 1e3:9.1f} ms   {peer_label:<28} {peer_time * 1e3:9.1f} ms   "
          f"ratio {ratio:5.2f}  ({verdict})")


def main():
    parser = argument_parser(__doc__)
    parser.add_argument("--size", type=int, default=4096, help="width and height of the test image, in pixels")
    parser.add_argument("--repeat", type=int, default=5, help="timed runs of each node and peer (the best is kept)")
    args = parser.parse_args()
    logging.getLogger("corvane.adapters.esquin").setLevel(logging.WARNING)

    image = test_image(args.size)
    half = args.size // 2
    box = (args.size // 8, args.size // 8, args.size - args.size // 8, args.size - args.size // 16)
    print(f"image: {args.size} x {args.size} RGB; best of {args.repeat}")

    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "source.png")
        image.save(source)
        node_out, peer_out = os.path.join(folder, "node.png"), os.path.join(folder, "peer.png")

        def pillow_read():
            with Image.open(source) as opened:
                return opened.copy()

        cases = [
            ("read-image", lambda: esquin._read_image({}, {"path": source}), "Image.open + copy", pillow_read),
            ("write-image", lambda: esquin._write_image({"image": image}, {"filename": node_out}),
             "Image.save", lambda: image.save(peer_out)),
            ("resize-image", lambda: esquin._resize_image({"image": image}, {"width": half, "height": half}),
             "Image.resize (Lanczos)", lambda: image.resize((half, half), Image.Resampling.LANCZOS)),
            ("crop-image", lambda: esquin._crop_image({"image": image}, dict(zip(("left", "top", "right", "bottom"), box))),
             "Image.crop", lambda: image.crop(box)),
            ("rotate-image", lambda: esquin._rotate_image({"image": image}, {"angle": 30.0, "expand": True}),
             "Image.rotate (bicubic)",
             lambda: image.rotate(30.0, resample=Image.Resampling.BICUBIC, expand=True)),
            ("convert-image-mode", lambda: esquin._convert_image_mode({"image": image}, {"mode": "L"}),
             "Image.convert", lambda: image.convert("L")),
        ]
        for label, node, peer_label, peer in cases:
            node_time, peer_time = compare(args.repeat, node, peer)
            report(label, node_time, peer_label, peer_time, 1.2)

    node_time, peer_time = compare(args.repeat, lambda: esquin._image_to_mesh({"image": image}, {}),
                                   lambda: numpy_mesh_arrays(image))
    report("image-to-mesh", node_time, "numpy nodes + colour rows", peer_time, 2.0)


if __name__ == "__main__":
    main()
