"""Writing a Quorlin dataset to disk.

The dataset is written into a temporary folder beside the destination and moved into place only once
every file is written, so a failed write leaves no half-written dataset behind.
"""

from __future__ import annotations

import os
import shutil
import uuid
from pathlib import Path

from ..containers import DatasetInfo, Sample
from .layout import INFOS_FILE, SAMPLE_FILE, SPLITS_DIR, sample_dir_name, write_json, write_tree

__all__ = ["save_to_disk"]


def _check_split_name(name):
    if not isinstance(name, str) or name in ("", ".", "..") or "/" in name or os.sep in name or "\0" in name:
        raise ValueError(f"Quorlin split names must be plain folder names, got {name!r}")
    return name


def _write_sample(directory: Path, sample) -> None:
    if not isinstance(sample, Sample):
        sample = Sample(sample)
    directory.mkdir()
    for index, time in enumerate(sample.times):
        write_tree(directory, index, sample.get_tree(time))
    write_json(directory / SAMPLE_FILE, {"times": list(sample.times)})


def _fresh_folder(parent: Path, name: str, kind: str) -> Path:
    # A plain mkdir, so the folder gets the usual permissions (the dataset folder becomes it).
    folder = parent / f".{name}.{uuid.uuid4().hex}.{kind}"
    folder.mkdir()
    return folder


def save_to_disk(path, infos, splits, *, overwrite=False):
    """Write a dataset: ``infos`` (a :class:`DatasetInfo` or a mapping) and ``splits``, a mapping of
    split name to a sequence of samples (each a :class:`Sample` or a mapping of time step to CGNS tree).

    When the information gives no ``num_samples`` the counts per split are stored. An existing
    destination is replaced only with ``overwrite``; otherwise FileExistsError.
    """
    destination = Path(path)
    if destination.exists() and not overwrite:
        raise FileExistsError(f"Quorlin dataset destination already exists: {destination}")
    info = infos if isinstance(infos, DatasetInfo) else DatasetInfo.from_mapping(dict(infos))
    splits = {_check_split_name(name): list(samples) for name, samples in splits.items()}
    document = info.to_mapping()
    if document.get("num_samples") is None:
        document["num_samples"] = {name: len(samples) for name, samples in splits.items()}

    parent = destination.parent
    if not parent.is_dir():
        raise FileNotFoundError(f"Quorlin dataset destination folder does not exist: {parent}")
    staging = _fresh_folder(parent, destination.name, "tmp")
    try:
        write_json(staging / INFOS_FILE, document)
        (staging / SPLITS_DIR).mkdir()
        for name, samples in splits.items():
            split_dir = staging / SPLITS_DIR / name
            split_dir.mkdir()
            for index, sample in enumerate(samples):
                _write_sample(split_dir / sample_dir_name(index), sample)
        if destination.exists():
            retired = _fresh_folder(parent, destination.name, "old")
            os.replace(destination, retired / "dataset")
            os.replace(staging, destination)
            shutil.rmtree(retired)
        else:
            os.replace(staging, destination)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return destination
