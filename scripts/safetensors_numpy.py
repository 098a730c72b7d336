"""Reads a safetensors file's tensors as f32 numpy arrays without torch or the safetensors package:
the file's header is plain JSON and its tensors are read in place. Shared by the model converters."""

import json
import sys
from collections.abc import Mapping
from pathlib import Path

import numpy as np


class Weights(Mapping):
    """The file's tensors by name, each widened to f32 when it is asked for. Nothing is held but
    the file's mapping, so a converter's peak memory is what it keeps (its f16 copies), not twice
    the model in f32: a 1.7B model converts on a machine with 8 GB."""

    def __init__(self, path: Path):
        self._path = path
        with open(path, "rb") as f:
            header_len = int.from_bytes(f.read(8), "little")
            header = json.loads(f.read(header_len))
        self._data = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + header_len)
        self._info = {}
        for name, info in header.items():
            if name == "__metadata__":
                continue
            if info["dtype"] in ("I64", "I32"):  # index tables (e.g. position ids) no converter needs
                continue
            if info["dtype"] not in ("BF16", "F16", "F32"):
                sys.exit(f"{path}: tensor {name} has type {info['dtype']}, which this reader does not read")
            self._info[name] = info

    def __getitem__(self, name: str) -> np.ndarray:
        info = self._info[name]
        start, end = info["data_offsets"]
        raw = self._data[start:end]
        dtype = info["dtype"]
        if dtype == "BF16":  # numpy has no bf16: the bytes are widened by hand
            array = (raw.view(np.uint16).astype(np.uint32) << 16).view(np.float32)
        elif dtype == "F16":
            array = raw.view(np.float16).astype(np.float32)
        else:
            array = np.array(raw.view(np.float32))
        return array.reshape(info["shape"])

    def __iter__(self):
        return iter(self._info)

    def __len__(self) -> int:
        return len(self._info)


class ShardedWeights(Mapping):
    """The tensors of a checkpoint split over several files, by name, as one mapping: the index file
    (model.safetensors.index.json) names the file that holds each tensor."""

    def __init__(self, src: Path, index: dict):
        files = {name: src / file for name, file in index["weight_map"].items()}
        shards = {path: Weights(path) for path in sorted(set(files.values()))}
        self._by_name = {name: shards[path] for name, path in files.items() if name in shards[path]}

    def __getitem__(self, name: str) -> np.ndarray:
        return self._by_name[name][name]

    def __iter__(self):
        return iter(self._by_name)

    def __len__(self) -> int:
        return len(self._by_name)


def load_weights(src: Path) -> Mapping:
    """The tensors of `src`/model.safetensors, or of the files its model.safetensors.index.json
    names when the checkpoint is split, as f32 numpy arrays read when each is asked for."""
    index = src / "model.safetensors.index.json"
    if index.is_file():
        return ShardedWeights(src, json.loads(index.read_text()))
    return Weights(src / "model.safetensors")
