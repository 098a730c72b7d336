#!/usr/bin/env python3
"""The speech converter on a small random checkpoint of the hub's layout: every tensor reaches the
engine's file under the engine's name, shape and type, with the sizes the config gives; and the
check tells a conversion that hears otherwise than the hub's weights from one that does not."""

import json
import os
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import convert_speech_model as speech  # noqa: E402

# Sizes unlike each other, so that a size read from the wrong config entry shows.
CONFIG = {"architectures": ["WhisperForConditionalGeneration"], "vocab_size": 51865, "num_mel_bins": 80,
          "d_model": 12, "encoder_attention_heads": 3, "decoder_attention_heads": 2, "encoder_layers": 2,
          "decoder_layers": 1, "max_source_positions": 1500, "max_target_positions": 448,
          "encoder_ffn_dim": 20, "decoder_ffn_dim": 16}


def hub_tensors(rng) -> dict:
    c, d = CONFIG, CONFIG["d_model"]
    t = {"model.encoder.conv1.weight": (d, c["num_mel_bins"], 3), "model.encoder.conv1.bias": (d,),
         "model.encoder.conv2.weight": (d, d, 3), "model.encoder.conv2.bias": (d,),
         "model.encoder.embed_positions.weight": (c["max_source_positions"], d),
         "model.encoder.layer_norm.weight": (d,), "model.encoder.layer_norm.bias": (d,),
         "model.decoder.embed_tokens.weight": (c["vocab_size"], d),
         "model.decoder.embed_positions.weight": (c["max_target_positions"], d),
         "model.decoder.layer_norm.weight": (d,), "model.decoder.layer_norm.bias": (d,)}
    for side, layers, ffn, attns in (("encoder", c["encoder_layers"], c["encoder_ffn_dim"], ["self_attn"]),
                                     ("decoder", c["decoder_layers"], c["decoder_ffn_dim"],
                                      ["self_attn", "encoder_attn"])):
        for i in range(layers):
            p = f"model.{side}.layers.{i}."
            for a in attns:
                for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
                    t[p + f"{a}.{proj}.weight"] = (d, d)
                    if proj != "k_proj":  # the key projection has no bias
                        t[p + f"{a}.{proj}.bias"] = (d,)
                t[p + f"{a}_layer_norm.weight"] = (d,)
                t[p + f"{a}_layer_norm.bias"] = (d,)
            t[p + "fc1.weight"], t[p + "fc1.bias"] = (ffn, d), (ffn,)
            t[p + "fc2.weight"], t[p + "fc2.bias"] = (d, ffn), (d,)
            t[p + "final_layer_norm.weight"], t[p + "final_layer_norm.bias"] = (d,), (d,)
    return {name: (rng.standard_normal(shape) * 0.3).astype(np.float32) for name, shape in t.items()}


def write_checkpoint(folder: Path, tensors: dict) -> None:
    header, offset, blobs = {}, 0, []
    for name, array in tensors.items():
        blob = array.tobytes()
        header[name] = {"dtype": "F32", "shape": list(array.shape), "data_offsets": [offset, offset + len(blob)]}
        offset += len(blob)
        blobs.append(blob)
    head = json.dumps(header).encode()
    with open(folder / "model.safetensors", "wb") as f:
        f.write(struct.pack("<Q", len(head)) + head + b"".join(blobs))
    (folder / "config.json").write_text(json.dumps(CONFIG))
    filters = np.abs(np.random.default_rng(1).standard_normal((201, 80))) * 0.01  # frequencies first
    (folder / "preprocessor_config.json").write_text(json.dumps({"mel_filters": filters.tolist()}))
    to_char = {b: c for c, b in speech.byte_decoder().items()}
    vocab = {"".join(to_char[b] for b in f"w{i}".encode()): i for i in range(50257)}
    vocab["<|endoftext|>"] = 50257
    (folder / "vocab.json").write_text(json.dumps(vocab))


def read_engine_file(path: Path) -> tuple:
    """The sizes and the tensors (name: (type, shape innermost first, array)) of an engine file."""
    data = path.read_bytes()
    at = 0

    def take(fmt):
        nonlocal at
        values = struct.unpack_from(fmt, data, at)
        at += struct.calcsize(fmt)
        return values

    assert take("<I")[0] == speech.MAGIC
    sizes = take("<11i")
    mels, freqs = take("<2i")
    at += 4 * mels * freqs
    for _ in range(take("<i")[0]):
        length = take("<i")[0]
        at += length
    tensors = {}
    while at < len(data):
        dims, name_len, kind = take("<3i")
        shape = take(f"<{dims}i")
        name = data[at:at + name_len].decode()
        at += name_len
        count = int(np.prod(shape))
        width = 4 if kind == speech.F32 else 2
        array = np.frombuffer(data, np.float32 if kind == speech.F32 else np.float16, count, at)
        at += count * width
        tensors[name] = (kind, shape, array.reshape(tuple(reversed(shape))))
    return sizes, (mels, freqs), tensors


class SpeechConverter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.src = Path(cls.tmp.name) / "hub"
        cls.src.mkdir()
        cls.tensors = hub_tensors(np.random.default_rng(7))
        write_checkpoint(cls.src, cls.tensors)
        cls.out = Path(cls.tmp.name) / "model.bin"
        speech.convert(cls.src, cls.out)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_sizes_are_the_configs(self):
        sizes, filters, _ = read_engine_file(self.out)
        c = CONFIG
        self.assertEqual(sizes, (c["vocab_size"], c["max_source_positions"], c["d_model"],
                                 c["encoder_attention_heads"], c["encoder_layers"], c["max_target_positions"],
                                 c["d_model"], c["decoder_attention_heads"], c["decoder_layers"],
                                 c["num_mel_bins"], speech.F16))
        self.assertEqual(filters, (80, 201), "the filter bank is stored mel bands first")

    def test_each_tensor_has_the_engines_name_shape_and_type(self):
        _, _, written = read_engine_file(self.out)
        names = speech.hub_to_engine_names(CONFIG["encoder_layers"], CONFIG["decoder_layers"])
        self.assertEqual(set(written), {names[n] for n in self.tensors}, "every tensor, no other")
        cases = [  # (engine name, hub name, kind, engine shape innermost first)
            ("encoder.conv1.weight", "model.encoder.conv1.weight", speech.F16, (3, 80, 12)),
            ("encoder.conv1.bias", "model.encoder.conv1.bias", speech.F32, (1, 12)),
            ("encoder.positional_embedding", "model.encoder.embed_positions.weight", speech.F32, (12, 1500)),
            ("encoder.blocks.1.attn.key.weight", "model.encoder.layers.1.self_attn.k_proj.weight", speech.F16,
             (12, 12)),
            ("encoder.blocks.1.mlp.0.weight", "model.encoder.layers.1.fc1.weight", speech.F16, (12, 20)),
            ("decoder.blocks.0.cross_attn.value.bias", "model.decoder.layers.0.encoder_attn.v_proj.bias",
             speech.F32, (12,)),
            ("decoder.blocks.0.cross_attn_ln.weight", "model.decoder.layers.0.encoder_attn_layer_norm.weight",
             speech.F32, (12,)),
            ("decoder.blocks.0.mlp.2.weight", "model.decoder.layers.0.fc2.weight", speech.F16, (16, 12)),
            ("decoder.token_embedding.weight", "model.decoder.embed_tokens.weight", speech.F16, (12, 51865)),
            ("decoder.ln.bias", "model.decoder.layer_norm.bias", speech.F32, (12,)),
        ]
        for engine, hub, kind, shape in cases:
            with self.subTest(engine):
                got_kind, got_shape, array = written[engine]
                self.assertEqual((got_kind, got_shape), (kind, shape))
                expected = self.tensors[hub].reshape(array.shape)
                np.testing.assert_allclose(array.astype(np.float32), expected, rtol=1e-3, atol=1e-3)

    def test_the_check_tells_a_faulty_conversion_from_the_hubs_hearing(self):
        # A stand-in engine that hears every sentence perfectly, which the random weights never do:
        # the engine then hears otherwise than the hub's weights, and the check names the conversion.
        engine = Path(self.tmp.name) / "engine"
        engine.write_text("#!/bin/sh\nexec " + sys.executable + " -c 'import json, sys; sys.path.insert(0, \""
                          + str(HERE) + "\"); import convert_speech_model as s; print(json.dumps(list(s.SENTENCES)))'\n")
        engine.chmod(engine.stat().st_mode | stat.S_IEXEC)
        run = subprocess.run([sys.executable, str(HERE / "convert_speech_model.py"), "check", "--model",
                              str(self.out), "--python", str(engine), "--src", str(self.src)],
                             capture_output=True, text=True, timeout=600, env=dict(os.environ))
        self.assertNotEqual(run.returncode, 0, run.stdout)
        self.assertIn("word error rate over 5 sentences: 0%", run.stdout)
        self.assertIn("the conversion is faulty", run.stderr)
        # Without the checkpoint the same engine passes: only the reference tells the fault.
        run = subprocess.run([sys.executable, str(HERE / "convert_speech_model.py"), "check", "--model",
                              str(self.out), "--python", str(engine)], capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
