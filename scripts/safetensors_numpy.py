"""Reads a safetensors file's tensors as f32 numpy arrays without torch or the safetensors package:
the file's header is plain JSON and its tensors are read in place. Shared by the model converters."""

import json
import sys
from pathlib import Path

import numpy as np


def load_weights(src: Path) -> dict:
    """The safetensors tensors as f32 numpy arrays. The numpy loader cannot read bf16 (numpy has no
    such type), so each tensor's bytes are found through the file's own header and widened by hand."""
    path = src / "model.safetensors"
    with open(path, "rb") as f:
        header_len = int.from_bytes(f.read(8), "little")
        header = json.loads(f.read(header_len))
    data = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + header_len)
    weights = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        start, end = info["data_offsets"]
        raw = data[start:end]
        dtype = info["dtype"]
        if dtype in ("I64", "I32"):  # index tables (e.g. position ids) that no converter needs
            continue
        if dtype == "BF16":
            wide = raw.view(np.uint16).astype(np.uint32) << 16
            array = wide.view(np.float32)
        elif dtype == "F16":
            array = raw.view(np.float16).astype(np.float32)
        elif dtype == "F32":
            array = np.array(raw.view(np.float32))
        else:
            sys.exit(f"{path}: tensor {name} has type {dtype}, which this reader does not read")
        weights[name] = array.reshape(info["shape"])
    return weights
