#!/usr/bin/env python3
"""Converts a Whisper speech model the hub serves as safetensors into the model file whisper.cpp
loads, and checks the result by transcribing a sentence spoken by espeak-ng.

  convert --src DIR --out FILE   DIR holds config.json, vocab.json, preprocessor_config.json (with
                                 its mel filters) and model.safetensors (a
                                 WhisperForConditionalGeneration). Matrices become f16; norms,
                                 biases and the position tables stay f32.
  check --model FILE --python BIN Speaks a sentence with espeak-ng, transcribes it with the
                                 whisper.cpp engine of the Python environment BIN runs, and exits
                                 non-zero unless most of the sentence's words come back.

The model file is whisper.cpp's own format: a magic number, the model's sizes, the mel filter bank,
the byte-level vocabulary, then each tensor with its shape (innermost first), name and data.
Needs numpy alone; no torch and no safetensors package.
"""

import json
import re
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from converter_cli import OUT, SRC, required, run_converter
from safetensors_numpy import load_weights

MAGIC = 0x67676D6C  # "ggml"
F32, F16 = 0, 1


def byte_decoder() -> dict:
    """The byte-level vocabulary's printable stand-ins mapped back to the bytes they stand for: the
    printable Latin-1 bytes stand for themselves, every other byte for a character from U+0100 up."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    chars = printable[:]
    extra = 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            chars.append(256 + extra)
            extra += 1
    return {chr(c): b for b, c in zip(printable, chars)}


def hub_to_engine_names(n_enc: int, n_dec: int) -> dict:
    """The engine's tensor names for the hub checkpoint's names."""
    names = {
        "model.encoder.conv1.weight": "encoder.conv1.weight",
        "model.encoder.conv1.bias": "encoder.conv1.bias",
        "model.encoder.conv2.weight": "encoder.conv2.weight",
        "model.encoder.conv2.bias": "encoder.conv2.bias",
        "model.encoder.embed_positions.weight": "encoder.positional_embedding",
        "model.encoder.layer_norm.weight": "encoder.ln_post.weight",
        "model.encoder.layer_norm.bias": "encoder.ln_post.bias",
        "model.decoder.embed_tokens.weight": "decoder.token_embedding.weight",
        "model.decoder.embed_positions.weight": "decoder.positional_embedding",
        "model.decoder.layer_norm.weight": "decoder.ln.weight",
        "model.decoder.layer_norm.bias": "decoder.ln.bias",
    }
    parts = {
        "self_attn.q_proj": "attn.query", "self_attn.k_proj": "attn.key", "self_attn.v_proj": "attn.value",
        "self_attn.out_proj": "attn.out", "self_attn_layer_norm": "attn_ln",
        "encoder_attn.q_proj": "cross_attn.query", "encoder_attn.k_proj": "cross_attn.key",
        "encoder_attn.v_proj": "cross_attn.value", "encoder_attn.out_proj": "cross_attn.out",
        "encoder_attn_layer_norm": "cross_attn_ln",
        "fc1": "mlp.0", "fc2": "mlp.2", "final_layer_norm": "mlp_ln",
    }
    for side, count in (("encoder", n_enc), ("decoder", n_dec)):
        for i in range(count):
            for theirs, ours in parts.items():
                for kind in ("weight", "bias"):
                    names[f"model.{side}.layers.{i}.{theirs}.{kind}"] = f"{side}.blocks.{i}.{ours}.{kind}"
    return names


def convert(src: Path, out: Path) -> None:
    config = json.loads((src / "config.json").read_text())
    if config.get("architectures") != ["WhisperForConditionalGeneration"]:
        sys.exit(f"convert_speech_model: {src} is not a WhisperForConditionalGeneration model")
    pre = json.loads((src / "preprocessor_config.json").read_text())
    filters = np.asarray(pre["mel_filters"], dtype=np.float32)
    if filters.shape[0] != config["num_mel_bins"]:
        filters = filters.T  # stored frequencies first
    vocab = json.loads((src / "vocab.json").read_text())
    decode = byte_decoder()
    weights = load_weights(src)
    names = hub_to_engine_names(config["encoder_layers"], config["decoder_layers"])

    with open(out, "wb") as f:
        f.write(struct.pack("<I", MAGIC))
        f.write(struct.pack("<11i", config["vocab_size"], config["max_source_positions"], config["d_model"],
                            config["encoder_attention_heads"], config["encoder_layers"],
                            config["max_target_positions"], config["d_model"], config["decoder_attention_heads"],
                            config["decoder_layers"], config["num_mel_bins"], F16))
        f.write(struct.pack("<2i", *filters.shape))
        f.write(filters.tobytes())
        # The vocabulary file's tokens as raw bytes in id order; the engine names the special
        # tokens after them itself.
        by_id = sorted(vocab.items(), key=lambda item: item[1])
        if [i for _, i in by_id] != list(range(len(by_id))):
            sys.exit("convert_speech_model: the vocabulary's ids have holes")
        f.write(struct.pack("<i", len(by_id)))
        for token, _ in by_id:
            raw = bytes(decode[c] for c in token)
            f.write(struct.pack("<i", len(raw)))
            f.write(raw)
        for hub_name, array in weights.items():
            if hub_name == "proj_out.weight":
                continue  # the output projection is the token embedding itself
            name = names.get(hub_name)
            if name is None:
                sys.exit(f"convert_speech_model: no engine name for tensor {hub_name}")
            if name.endswith("conv1.bias") or name.endswith("conv2.bias"):
                array = array.reshape(-1, 1)  # the engine adds them as a column
            wide = array.ndim == 1 or name.endswith(".bias") or "positional_embedding" in name
            data = array.astype(np.float32 if wide else np.float16)
            encoded = name.encode()
            f.write(struct.pack("<3i", data.ndim, len(encoded), F32 if wide else F16))
            f.write(struct.pack(f"<{data.ndim}i", *reversed(data.shape)))
            f.write(encoded)
            f.write(np.ascontiguousarray(data).tobytes())


SENTENCE = "The quick brown fox jumps over the lazy dog near the river bank."


def words(text: str) -> list:
    return re.findall(r"[a-z']+", text.lower())


def word_error_rate(reference: list, heard: list) -> float:
    """Edits (substitutions, insertions, deletions) per reference word."""
    row = list(range(len(heard) + 1))
    for i, r in enumerate(reference, 1):
        prev, row[0] = row[0], i
        for j, h in enumerate(heard, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (r != h))
    return row[-1] / max(1, len(reference))


def check(model: Path, python: str) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        wav = Path(tmp) / "spoken.wav"
        subprocess.run(["espeak-ng", "-w", str(wav), SENTENCE], check=True, timeout=60)
        script = ("import sys\nfrom pywhispercpp.model import Model\n"
                  "m = Model(sys.argv[1], n_threads=2, print_progress=False, print_realtime=False)\n"
                  "print(' '.join(s.text for s in m.transcribe(sys.argv[2])))\n")
        # The engine wants 16 kHz mono; espeak-ng speaks at 22 kHz.
        resampled = Path(tmp) / "spoken16.wav"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-i", str(wav), "-ac", "1", "-ar", "16000", str(resampled)],
                       check=True, timeout=60)
        run = subprocess.run([python, "-c", script, str(model), str(resampled)], capture_output=True,
                             timeout=300, text=True)
    if run.returncode != 0:
        sys.exit(f"convert_speech_model: the engine failed: {run.stderr.strip()[-2000:]}")
    heard = run.stdout.strip()
    rate = word_error_rate(words(SENTENCE), words(heard))
    print(f"[check] spoken {SENTENCE!r}")
    print(f"[check] heard  {heard!r} (word error rate {rate:.0%})")
    if rate > 0.3:
        sys.exit("convert_speech_model: the engine did not hear the sentence")
    print("[check] the engine hears the sentence")


def main() -> None:
    run_converter(__doc__, [SRC, OUT], [("--model", {"type": Path, "required": True}), required("--python")],
                  lambda a: convert(a.src, a.out),
                  lambda a: check(a.model, a.python))


if __name__ == "__main__":
    main()
