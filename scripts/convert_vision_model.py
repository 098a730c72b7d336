#!/usr/bin/env python3
"""Converts a SigLIP + llama vision-language model the hub serves as safetensors (an
Idefics3ForConditionalGeneration, the SmolVLM family) into the two files the vision lane loads:
the text model as a llama GGUF and the vision encoder with its connector as the engine's
multimodal projector ("mmproj") GGUF; and checks both against a numpy forward pass.

  convert --src DIR --out TEXT --mmproj PROJ
                                 DIR holds config.json, preprocessor_config.json, tokenizer.json,
                                 tokenizer_config.json and model.safetensors. Matrices become f16;
                                 norms, biases and the patch and position embeddings stay f32.
  check --src DIR --gguf TEXT --mmproj PROJ --server BIN
                                 Starts llama-server on the pair, asks for the next token's top log
                                 probabilities after a prompt that holds a picture drawn here, and
                                 compares them with a numpy pass on the original weights: the
                                 picture through the vision encoder and the connector, its 64
                                 embeddings set into the prompt as the engine places them, and the
                                 text model after them. With --expect WORD, the model's short greedy
                                 answer to "What is in this image?" must also hold WORD.

The engine reads a picture as 512-pixel tiles and an overview, each 64 embeddings. The hub's
preprocessing cuts the picture, scaled to 2048 pixels, into 16 tiles; the projector here names a
longest edge of 512 instead, so the engine reads one tile and the overview (128 embeddings):
seventeen passes of the encoder took a CPU most of a minute for each picture, two take a few
seconds, and a picture of one clear object is told as well.

Needs numpy and PyYAML and the engine source's gguf-py folder on PYTHONPATH for `convert`, numpy
alone for `check`; no torch.
"""

import base64
import json
import os
import struct
import sys
import urllib.request
import zlib
from pathlib import Path

import numpy as np

from convert_chat_model import compare_top_logprobs, llama_logits, post, running_engine, write_llama_gguf
from converter_cli import GGUF, NAME, OUT, SRC, required, run_converter
from safetensors_numpy import load_weights

MMPROJ = ("--mmproj", {"type": Path, "required": True})
TEXT_PREFIX = "model.text_model."
VISION_PREFIX = "model.vision_model."
CONNECTOR = "model.connector.modality_projection.proj.weight"
# The longest edge the engine scales a picture to before it cuts it into tiles (see above).
PREPROCESS_EDGE = 512
# The model's own chat template writes a message's parts in the order they come, and the engine
# hands it a message with pictures as one text holding its markers ("<__media_" + a random name +
# "__>") where the pictures stood. The model was taught with the picture before the words
# ("User:<image>question"): asked with the words first it answers nonsense ("1" to "Describe what
# you see"), and most callers put the question first. This template moves every picture of a
# message to its front and is otherwise the model's own.
CHAT_TEMPLATE = (
    "<|im_start|>{%- for message in messages -%}"
    "{%- set content = message['content'] -%}"
    "{%- if content is string -%}"
    "{%- set pieces = content.split('<__media_') -%}"
    "{%- set ns = namespace(pictures='', words=pieces[0]) -%}"
    "{%- for piece in pieces[1:] -%}"
    "{%- set rest = piece.split('__>', 1) -%}"
    "{%- set ns.pictures = ns.pictures + '<__media_' + rest[0] + '__>' -%}"
    "{%- set ns.words = ns.words + (rest[1] if rest | length > 1 else '') -%}"
    "{%- endfor -%}"
    "{%- else -%}"
    "{%- set ns = namespace(pictures='', words='') -%}"
    "{%- for part in content -%}"
    "{%- if part['type'] == 'text' -%}{%- set ns.words = ns.words + part['text'] -%}"
    "{%- elif part['type'] == 'image' -%}{%- set ns.pictures = ns.pictures + '<image>' -%}{%- endif -%}"
    "{%- endfor -%}"
    "{%- endif -%}"
    "{{- message['role'] | capitalize -}}"
    "{%- if ns.pictures -%}{{- ':' + ns.pictures + (ns.words | trim) -}}"
    "{%- else -%}{{- ': ' + ns.words -}}{%- endif -%}"
    "<end_of_utterance>\n"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{- 'Assistant:' -}}{%- endif -%}"
)


def read_config(src: Path) -> dict:
    config = json.loads((src / "config.json").read_text())
    if config.get("architectures") != ["Idefics3ForConditionalGeneration"]:
        sys.exit(f"convert_vision_model: {src} is not an Idefics3ForConditionalGeneration model")
    return config


def preprocessor(src: Path) -> dict:
    return json.loads((src / "preprocessor_config.json").read_text())


def write_projector(src: Path, out: Path, name: str, config: dict, weights: dict) -> None:
    import gguf

    vision = config["vision_config"]
    pre = preprocessor(src)
    writer = gguf.GGUFWriter(str(out), "clip")
    writer.add_type(gguf.GGUFType.MMPROJ)
    writer.add_name(name)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    writer.add_clip_has_vision_encoder(True)
    writer.add_clip_projector_type(gguf.VisionProjectorType.IDEFICS3)
    writer.add_vision_projection_dim(config["text_config"]["hidden_size"])
    writer.add_vision_image_size(vision["image_size"])
    writer.add_vision_patch_size(vision["patch_size"])
    writer.add_vision_embedding_length(vision["hidden_size"])
    writer.add_vision_feed_forward_length(vision["intermediate_size"])
    writer.add_vision_block_count(vision["num_hidden_layers"])
    writer.add_vision_head_count(vision["num_attention_heads"])
    writer.add_vision_attention_layernorm_eps(float(vision.get("layer_norm_eps", 1e-6)))
    writer.add_vision_image_mean(pre["image_mean"])
    writer.add_vision_image_std(pre["image_std"])
    writer.add_vision_projector_scale_factor(config.get("scale_factor", 2))
    # gelu_pytorch_tanh: the engine's GELU is the same tanh approximation.
    writer.add_vision_use_gelu(True)
    writer.add_vision_preproc_image_size(PREPROCESS_EDGE)

    def put(gguf_name: str, array: np.ndarray, wide: bool = False) -> None:
        writer.add_tensor(gguf_name, array.astype(np.float32 if wide or array.ndim == 1 else np.float16))

    v = VISION_PREFIX
    put("v.patch_embd.weight", weights[v + "embeddings.patch_embedding.weight"], wide=True)
    put("v.patch_embd.bias", weights[v + "embeddings.patch_embedding.bias"])
    put("v.position_embd.weight", weights[v + "embeddings.position_embedding.weight"], wide=True)
    for i in range(vision["num_hidden_layers"]):
        p = f"{v}encoder.layers.{i}."
        b = f"v.blk.{i}."
        for ours, theirs in (("attn_q", "self_attn.q_proj"), ("attn_k", "self_attn.k_proj"),
                             ("attn_v", "self_attn.v_proj"), ("attn_out", "self_attn.out_proj"),
                             ("ln1", "layer_norm1"), ("ln2", "layer_norm2"),
                             ("ffn_up", "mlp.fc1"), ("ffn_down", "mlp.fc2")):
            put(f"{b}{ours}.weight", weights[f"{p}{theirs}.weight"])
            put(f"{b}{ours}.bias", weights[f"{p}{theirs}.bias"])
    put("v.post_ln.weight", weights[v + "post_layernorm.weight"])
    put("v.post_ln.bias", weights[v + "post_layernorm.bias"])
    put("mm.model.fc.weight", weights[CONNECTOR])

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def convert(src: Path, out: Path, mmproj: Path, name: str) -> None:
    config = read_config(src)
    weights = load_weights(src)
    write_llama_gguf(src, out, name, config["text_config"], weights, TEXT_PREFIX, CHAT_TEMPLATE)
    write_projector(src, mmproj, name, config, weights)


def check_picture(size: int) -> np.ndarray:
    """A red disc filling most of a white square, as RGB bytes (size x size x 3)."""
    y, x = np.mgrid[0:size, 0:size]
    centre = (size - 1) / 2
    inside = (x - centre) ** 2 + (y - centre) ** 2 <= (size * 0.38) ** 2
    picture = np.full((size, size, 3), 255, dtype=np.uint8)
    picture[inside] = (220, 20, 30)
    return picture


def png_bytes(picture: np.ndarray) -> bytes:
    """The RGB picture as a PNG file (8-bit, no filter)."""
    height, width, _ = picture.shape
    rows = b"".join(b"\x00" + picture[r].tobytes() for r in range(height))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def layer_norm(x: np.ndarray, g: np.ndarray, b: np.ndarray, eps: float) -> np.ndarray:
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * g + b


def gelu_tanh(x: np.ndarray) -> np.ndarray:
    return 0.5 * x * (1 + np.tanh(np.float32(np.sqrt(2 / np.pi)) * (x + np.float32(0.044715) * x * x * x)))


def image_embeddings(config: dict, w: dict, picture: np.ndarray, mean, std) -> np.ndarray:
    """The text-model embeddings of one tile (image_size square), by the model's definition: SigLIP
    patches with learned positions, pre-norm encoder layers, the last norm, the pixel shuffle that
    folds each scale x scale block of patches into one, and the connector's projection."""
    vision = config["vision_config"]
    size, patch = vision["image_size"], vision["patch_size"]
    d = vision["hidden_size"]
    n_head = vision["num_attention_heads"]
    head = d // n_head
    eps = float(vision.get("layer_norm_eps", 1e-6))
    v = VISION_PREFIX
    pixels = (picture.astype(np.float32) / 255.0 - np.asarray(mean, np.float32)) / np.asarray(std, np.float32)
    side = size // patch
    # (side, patch, side, patch, 3) -> one row per patch, its values ordered as the conv kernel's.
    patches = pixels.reshape(side, patch, side, patch, 3).transpose(0, 2, 4, 1, 3).reshape(side * side, -1)
    kernel = w[v + "embeddings.patch_embedding.weight"].reshape(d, -1)
    x = patches @ kernel.T + w[v + "embeddings.patch_embedding.bias"]
    x = x + w[v + "embeddings.position_embedding.weight"][: side * side]
    n = len(x)
    for i in range(vision["num_hidden_layers"]):
        p = f"{v}encoder.layers.{i}."
        h = layer_norm(x, w[p + "layer_norm1.weight"], w[p + "layer_norm1.bias"], eps)

        def proj(name, h=h, p=p):
            return h @ w[p + name + ".weight"].T + w[p + name + ".bias"]

        q, k, val = proj("self_attn.q_proj"), proj("self_attn.k_proj"), proj("self_attn.v_proj")
        attn = np.empty_like(q)
        for j in range(n_head):  # head by head: plain matrix products, which numpy hands to BLAS
            cols = slice(j * head, (j + 1) * head)
            scores = np.ascontiguousarray(q[:, cols]) @ np.ascontiguousarray(k[:, cols]).T / np.float32(np.sqrt(head))
            scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
            scores /= scores.sum(axis=-1, keepdims=True)
            attn[:, cols] = scores @ val[:, cols]
        x = x + attn @ w[p + "self_attn.out_proj.weight"].T + w[p + "self_attn.out_proj.bias"]
        h = layer_norm(x, w[p + "layer_norm2.weight"], w[p + "layer_norm2.bias"], eps)
        h = gelu_tanh(h @ w[p + "mlp.fc1.weight"].T + w[p + "mlp.fc1.bias"])
        x = x + h @ w[p + "mlp.fc2.weight"].T + w[p + "mlp.fc2.bias"]
    x = layer_norm(x, w[v + "post_layernorm.weight"], w[v + "post_layernorm.bias"], eps)
    # The pixel shuffle: rows of `scale` patches join first, then `scale` such rows.
    scale = config.get("scale_factor", 2)
    x = x.reshape(side, side // scale, d * scale).transpose(1, 0, 2)
    x = x.reshape(side // scale, side // scale, d * scale * scale).transpose(1, 0, 2)
    x = x.reshape((side // scale) ** 2, d * scale * scale)
    return x @ w[CONNECTOR].T


def log_softmax(logits: np.ndarray) -> np.ndarray:
    return logits - (logits.max() + np.log(np.exp(logits - logits.max()).sum()))


def token_ids(port: int, text: str, first: bool) -> list:
    return post(port, "/tokenize", {"content": text, "add_special": first, "parse_special": True})["tokens"]


def check(src: Path, gguf_path: Path, mmproj: Path, server: str, expect: str) -> None:
    config = read_config(src)
    size = config["vision_config"]["image_size"]
    picture = check_picture(size)
    data = base64.b64encode(png_bytes(picture)).decode()
    before = "<|im_start|>User:"
    after = "What is in this image?<end_of_utterance>\nAssistant:"
    threads = str(min(4, len(os.sched_getaffinity(0))))
    args = ["-m", str(gguf_path), "--mmproj", str(mmproj), "-c", "2048", "-t", threads]
    with running_engine(server, args, "convert_vision_model") as port:
        # The pieces of the prompt as the engine lays them out: the text before the picture, the
        # tile (its row and column marker, then its embeddings), the overview (a paragraph break,
        # its markers, its embeddings, the closing marker), the text after.
        ids_before = token_ids(port, before, True)
        ids_tile = token_ids(port, "<fake_token_around_image><row_1_col_1>", False)
        ids_overview = [token_ids(port, piece, False)[0] for piece in ("\n\n", "<fake_token_around_image>",
                                                                       "<global-img>")]
        ids_close = token_ids(port, "<fake_token_around_image>", False)
        ids_after = token_ids(port, after, False)
        # The engine names a marker of its own for where a picture stands in a prompt.
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/props", timeout=30) as answer:
            marker = json.loads(answer.read())["media_marker"]
        reply = post(port, "/completion", {
            "prompt": {"prompt_string": before + marker + after, "multimodal_data": [data]},
            "n_predict": 1, "n_probs": 5, "temperature": 0, "post_sampling_probs": False, "cache_prompt": False})
        top = reply["completion_probabilities"][0]["top_logprobs"]
        read = reply["tokens_evaluated"]
        answer = ""
        if expect:
            # The question first, as the node's callers ask it: the template puts the picture first.
            chat = post(port, "/v1/chat/completions", {
                "messages": [{"role": "user", "content": [
                    {"type": "text", "text": "What is in this image?"},
                    {"type": "image_url", "image_url": {"url": "data:image/png;base64," + data}}]}],
                "max_tokens": 32, "temperature": 0, "seed": 42})
            answer = chat["choices"][0]["message"]["content"]

    w = load_weights(src)
    pre = preprocessor(src)
    tile = image_embeddings(config, w, picture, pre["image_mean"], pre["image_std"])
    embed = w[TEXT_PREFIX + "embed_tokens.weight"]
    # A picture of one tile's size is its own only tile and its own overview.
    x = np.concatenate([embed[ids_before], embed[ids_tile], tile, embed[ids_overview], tile, embed[ids_close],
                        embed[ids_after]])
    print(f"[check] a {size}-pixel picture in a prompt of {len(x)} positions")
    if read != len(x):
        sys.exit(f"convert_vision_model: the engine read {read} positions, the reference lays out {len(x)}")
    # The vision encoder's twelve layers and the connector in f16 move the log probabilities a
    # little more than the text model alone; a wrong patch order, pixel shuffle or projector moves
    # them by more than one.
    tolerance = 0.15
    logits = llama_logits(config["text_config"], w, x, TEXT_PREFIX)
    compare_top_logprobs(top, logits, tolerance, "convert_vision_model")
    # The agreement says something of the projector only when the picture's embeddings move the
    # answer: the same prompt with empty embeddings in their places must differ by far more.
    blind = x.copy()
    at = len(ids_before) + len(ids_tile)
    blind[at:at + len(tile)] = 0
    at += len(tile) + len(ids_overview)
    blind[at:at + len(tile)] = 0
    moved = np.abs(log_softmax(logits) - log_softmax(llama_logits(config["text_config"], w, blind, TEXT_PREFIX)))
    moved = float(moved[[entry["id"] for entry in top]].max())
    print(f"[check] without the picture the same log probabilities move by up to {moved:.3f}")
    if moved < 4 * tolerance:
        sys.exit("convert_vision_model: the picture hardly moves the reference's answer; the check proves nothing")
    if expect:
        print(f"[check] greedy answer: {answer!r}")
        if expect.lower() not in answer.lower():
            sys.exit(f"convert_vision_model: the model's answer does not say {expect!r}: {answer!r}")


def main() -> None:
    run_converter(__doc__, [SRC, OUT, MMPROJ, NAME],
                  [SRC, GGUF, MMPROJ, required("--server"), ("--expect", {"default": ""})],
                  lambda a: convert(a.src, a.out, a.mmproj, a.name or a.src.name),
                  lambda a: check(a.src, a.gguf, a.mmproj, a.server, a.expect))


if __name__ == "__main__":
    main()
