#!/usr/bin/env python3
"""Converts a Whisper speech model the hub serves as safetensors into the model file whisper.cpp
loads, and checks the result by transcribing a sentence spoken by espeak-ng.

  convert --src DIR --out FILE   DIR holds config.json, vocab.json, preprocessor_config.json (with
                                 its mel filters) and model.safetensors (a
                                 WhisperForConditionalGeneration). Matrices become f16; norms,
                                 biases and the position tables stay f32.
  check --model FILE --python BIN [--src DIR]
                                 Speaks a few sentences with espeak-ng, transcribes them with the
                                 whisper.cpp engine of the Python environment BIN runs, and exits
                                 non-zero unless most of their words come back. With DIR (the
                                 downloaded checkpoint), a numpy forward pass of the original weights
                                 hears the same clips, and the engine must hear what it hears: a
                                 model that mishears espeak-ng's voice is then told apart from a
                                 faulty conversion.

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
import wave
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


# What the check speaks: everyday requests of a few seconds each, as a person would say them.
SENTENCES = (
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "Please remind me to call my sister tomorrow morning.",
    "What is the weather going to be like in Paris this weekend?",
    "Open the budget spreadsheet and add a column for the travel costs.",
    "I would like a short summary of the meeting notes from yesterday.",
)
# The most edits per spoken word, over all the sentences, that a model is kept with.
MOST_WORD_ERRORS = 0.3
# The most edits per word, over all the sentences, between the engine's transcripts and those a
# forward pass on the hub's own weights hears: f16 matrices may tip a close choice of word (and the
# words after it), a conversion fault changes nearly all of them.
MOST_ENGINE_DRIFT = 0.2

SOT, EOT, ENGLISH, TRANSCRIBE, NO_TIMESTAMPS = 50258, 50257, 50259, 50359, 50363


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


class ReferenceWhisper:
    """A numpy forward pass of the hub checkpoint itself, in f32: the log-mel features of 30 s of
    16 kHz audio, the encoder, and the decoder's greedy English transcript without timestamps. What
    it hears is what the converted file must hear, whatever the model's skill."""

    def __init__(self, src: Path):
        self.config = json.loads((src / "config.json").read_text())
        if self.config.get("vocab_size") != 51865:
            sys.exit("convert_speech_model: the reference pass knows the multilingual vocabulary only")
        pre = json.loads((src / "preprocessor_config.json").read_text())
        filters = np.asarray(pre["mel_filters"], dtype=np.float32)
        self.filters = filters if filters.shape[0] == self.config["num_mel_bins"] else filters.T
        self.w = load_weights(src)
        self.vocab = {i: t for t, i in json.loads((src / "vocab.json").read_text()).items()}

    def features(self, audio: np.ndarray) -> np.ndarray:
        samples = 30 * 16000
        audio = np.pad(audio, (0, max(0, samples - len(audio))))[:samples]
        window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)).astype(np.float32)
        padded = np.pad(audio, (200, 200), mode="reflect")
        frames = np.lib.stride_tricks.sliding_window_view(padded, 400)[::160][:-1]
        power = np.abs(np.fft.rfft(frames * window, axis=1)) ** 2
        mel = np.log10(np.maximum(self.filters @ power.T.astype(np.float32), 1e-10))
        return ((np.maximum(mel, mel.max() - 8) + 4) / 4).astype(np.float32)

    @staticmethod
    def gelu(x):
        # erf by Abramowitz and Stegun 7.1.26 (error under 1.5e-7): numpy has none of its own.
        z = np.abs(x) / np.sqrt(2)
        t = 1 / (1 + 0.3275911 * z)
        erf = 1 - ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t * \
            np.exp(-z * z)
        return 0.5 * x * (1 + np.sign(x) * erf)

    def conv(self, x, name, stride):
        w, b = self.w[name + ".weight"], self.w[name + ".bias"]
        padded = np.pad(x, ((0, 0), (1, 1)))
        steps = (padded.shape[1] - 3) // stride + 1
        taps = np.stack([padded[:, k:k + stride * (steps - 1) + 1:stride] for k in range(3)], axis=-1)
        return np.tensordot(w, taps, axes=([1, 2], [0, 2])) + b[:, None]

    def norm(self, x, name):
        mean, var = x.mean(-1, keepdims=True), x.var(-1, keepdims=True)
        return (x - mean) / np.sqrt(var + 1e-5) * self.w[name + ".weight"] + self.w[name + ".bias"]

    def linear(self, x, name):
        y = x @ self.w[name + ".weight"].T
        return y + self.w[name + ".bias"] if name + ".bias" in self.w else y

    def heads(self, x):
        n = self.config["encoder_attention_heads"]
        return x.reshape(x.shape[0], n, -1).transpose(1, 0, 2)

    def attend(self, q, k, v, name, causal=False):
        q = self.heads(q)
        scores = q @ k.transpose(0, 2, 1) / np.sqrt(q.shape[-1])
        if causal:
            scores = scores + np.triu(np.full(scores.shape[1:], -np.inf, dtype=np.float32), 1)
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        scores /= scores.sum(-1, keepdims=True)
        out = (scores @ v).transpose(1, 0, 2).reshape(q.shape[1], -1)
        return self.linear(out, name + ".out_proj")

    def self_attention(self, x, name, causal=False):
        k, v = self.heads(self.linear(x, name + ".k_proj")), self.heads(self.linear(x, name + ".v_proj"))
        return self.attend(self.linear(x, name + ".q_proj"), k, v, name, causal)

    def mlp(self, x, name):
        return self.linear(self.gelu(self.linear(self.norm(x, name + ".final_layer_norm"), name + ".fc1")),
                           name + ".fc2")

    def transcribe(self, audio: np.ndarray) -> str:
        w, c = self.w, self.config
        x = self.gelu(self.conv(self.features(audio), "model.encoder.conv1", 1))
        x = self.gelu(self.conv(x, "model.encoder.conv2", 2)).T + w["model.encoder.embed_positions.weight"]
        for i in range(c["encoder_layers"]):
            layer = f"model.encoder.layers.{i}"
            x = x + self.self_attention(self.norm(x, layer + ".self_attn_layer_norm"), layer + ".self_attn")
            x = x + self.mlp(x, layer)
        audio_state = self.norm(x, "model.encoder.layer_norm")
        cross = []
        for i in range(c["decoder_layers"]):
            name = f"model.decoder.layers.{i}.encoder_attn"
            cross.append((self.heads(self.linear(audio_state, name + ".k_proj")),
                          self.heads(self.linear(audio_state, name + ".v_proj"))))
        tokens = [SOT, ENGLISH, TRANSCRIBE, NO_TIMESTAMPS]
        embed = w["model.decoder.embed_tokens.weight"]
        while len(tokens) < c["max_target_positions"] // 2:
            x = embed[tokens] + w["model.decoder.embed_positions.weight"][:len(tokens)]
            for i in range(c["decoder_layers"]):
                layer = f"model.decoder.layers.{i}"
                x = x + self.self_attention(self.norm(x, layer + ".self_attn_layer_norm"), layer + ".self_attn",
                                            causal=True)
                q = self.linear(self.norm(x, layer + ".encoder_attn_layer_norm"), layer + ".encoder_attn.q_proj")
                x = x + self.attend(q, *cross[i], layer + ".encoder_attn")
                x = x + self.mlp(x, layer)
            logits = self.norm(x[-1:], "model.decoder.layer_norm") @ embed[:EOT + 1].T
            token = int(logits[0].argmax())  # text tokens or the end; no special token is spoken
            if token == EOT:
                break
            tokens.append(token)
        decode = byte_decoder()
        return bytes(decode[ch] for t in tokens[4:] for ch in self.vocab[t]).decode("utf-8", "replace").strip()


ENGINE_SCRIPT = """import json, sys
from pywhispercpp.model import Model
m = Model(sys.argv[1], n_threads=2, print_progress=False, print_realtime=False, language='en',
          no_timestamps=True)
print(json.dumps([' '.join(s.text for s in m.transcribe(clip)).strip() for clip in sys.argv[2:]]))
"""


def spoken_clips(folder: Path) -> list:
    """Each sentence spoken by espeak-ng, as 16 kHz mono (what the engine wants; espeak-ng speaks at
    22 kHz)."""
    clips = []
    for i, sentence in enumerate(SENTENCES):
        wav, clip = folder / f"spoken{i}.wav", folder / f"spoken{i}-16k.wav"
        subprocess.run(["espeak-ng", "-w", str(wav), sentence], check=True, timeout=60)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-i", str(wav), "-ac", "1", "-ar", "16000", str(clip)],
                       check=True, timeout=60)
        clips.append(clip)
    return clips


def read_clip(clip: Path) -> np.ndarray:
    with wave.open(str(clip)) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float32) / 32768


def check(model: Path, python: str, src) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        clips = spoken_clips(Path(tmp))
        run = subprocess.run([python, "-c", ENGINE_SCRIPT, str(model), *map(str, clips)], capture_output=True,
                             timeout=600, text=True)
        if run.returncode != 0:
            sys.exit(f"convert_speech_model: the engine failed: {run.stderr.strip()[-2000:]}")
        heard = json.loads(run.stdout.strip().splitlines()[-1])
        reference = ReferenceWhisper(src) if src else None
        edits = spoken = drift_edits = drift_words = 0
        for sentence, clip, text in zip(SENTENCES, clips, heard):
            rate = word_error_rate(words(sentence), words(text))
            edits, spoken = edits + rate * len(words(sentence)), spoken + len(words(sentence))
            print(f"[check] spoken {sentence!r}")
            print(f"[check] heard  {text!r} (word error rate {rate:.0%})")
            if reference:
                expected = reference.transcribe(read_clip(clip))
                drift = word_error_rate(words(expected), words(text))
                drift_edits, drift_words = drift_edits + drift * len(words(expected)), drift_words + len(words(expected))
                print(f"[check] the hub's weights hear {expected!r} ({drift:.0%} apart)")
    rate = edits / spoken
    print(f"[check] word error rate over {len(SENTENCES)} sentences: {rate:.0%}")
    if reference:
        drift = drift_edits / max(1, drift_words)
        print(f"[check] the engine and the hub's weights are {drift:.0%} apart")
        if drift > MOST_ENGINE_DRIFT:
            sys.exit("convert_speech_model: the converted model hears otherwise than the hub's own weights do: "
                     "the conversion is faulty")
    if rate > MOST_WORD_ERRORS:
        sys.exit("convert_speech_model: the engine did not hear the sentences")
    print("[check] the engine hears the sentences")


def main() -> None:
    run_converter(__doc__, [SRC, OUT], [("--model", {"type": Path, "required": True}), required("--python"),
                                   ("--src", {"type": Path, "default": None})],
                  lambda a: convert(a.src, a.out),
                  lambda a: check(a.model, a.python, a.src))


if __name__ == "__main__":
    main()
