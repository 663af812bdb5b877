"""Loading a Quorlin dataset from disk: its information, and its splits with their converters."""

from __future__ import annotations

from pathlib import Path

from ..containers import Converter, Dataset, DatasetInfo
from .layout import INFOS_FILE, SAMPLE_DIR_PATTERN, SPLITS_DIR, read_json

__all__ = ["init_from_disk", "load_infos_from_disk"]


def load_infos_from_disk(path):
    """The :class:`DatasetInfo` of the dataset at ``path``.

    A folder without an information file raises FileNotFoundError; unreadable information ValueError.
    """
    root = Path(path)
    infos = root / INFOS_FILE
    if not infos.is_file():
        raise FileNotFoundError(f"Not a Quorlin dataset (no {INFOS_FILE}): {root}")
    return DatasetInfo.from_mapping(read_json(infos))


def init_from_disk(path):
    """``(datasets, converters)``: the :class:`Dataset` and the :class:`Converter` of every split, by name.

    Splits and their samples are taken in sorted name order.
    """
    root = Path(path)
    splits = root / SPLITS_DIR
    if not splits.is_dir():
        raise FileNotFoundError(f"Not a Quorlin dataset (no {SPLITS_DIR} folder): {root}")
    datasets = {}
    converters = {}
    for split in sorted(p for p in splits.iterdir() if p.is_dir()):
        samples = sorted(p for p in split.iterdir() if p.is_dir() and SAMPLE_DIR_PATTERN.fullmatch(p.name))
        datasets[split.name] = Dataset(split.name, samples)
        converters[split.name] = Converter(split.name)
    return datasets, converters
