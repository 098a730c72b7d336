#!/usr/bin/env python3
"""Converts a BERT-style sentence-embedding model the hub serves as safetensors into a GGUF that
sivo-embed loads, and checks the result against a reference computed from the safetensors.

  convert --src DIR --out FILE   DIR holds config.json, tokenizer.json and model.safetensors (a
                                 BertModel with an uncased WordPiece vocabulary, mean pooling).
                                 Matrices become f16, norms, biases and the position and type
                                 tables stay f32.
  check --src DIR --gguf FILE --embed BIN
                                 Embeds a few sentences with BIN (sivo-embed) and compares each
                                 vector with a forward pass written here in numpy on the original
                                 weights, with a WordPiece tokenizer of its own. Exits non-zero
                                 when a cosine falls under 0.999, or when the model does not rank
                                 a paraphrase above an unrelated sentence.

Needs numpy and PyYAML (what gguf-py imports) and the engine source's gguf-py folder on PYTHONPATH
for convert; check needs numpy alone. No torch and no safetensors package.
"""

import json
import subprocess
import sys
import unicodedata
from pathlib import Path

import numpy as np

from converter_cli import GGUF, NAME, OUT, SRC, required, run_converter
from safetensors_numpy import load_weights


def read_config(src: Path) -> dict:
    config = json.loads((src / "config.json").read_text())
    if config.get("architectures") != ["BertModel"]:
        sys.exit(f"convert_embed_model: {src} is not a BertModel")
    return config


def wordpiece_vocabulary(src: Path) -> list:
    """The vocabulary in id order. The engine marks the start of a word with U+2581 and writes a
    continuation piece bare, where the hub's WordPiece marks continuations with "##"; special
    tokens ("[CLS]" and the like) stay as they are."""
    tok = json.loads((src / "tokenizer.json").read_text())
    model = tok["model"]
    if model.get("type") != "WordPiece":
        sys.exit("convert_embed_model: the vocabulary is not a WordPiece model")
    normalizer = tok.get("normalizer") or {}
    if not normalizer.get("lowercase", False):
        sys.exit("convert_embed_model: only uncased vocabularies are converted")
    by_id = {i: t for t, i in model["vocab"].items()}
    if sorted(by_id) != list(range(len(by_id))):
        sys.exit("convert_embed_model: the vocabulary's ids have holes")
    prefix = model.get("continuing_subword_prefix", "##")

    def engine_piece(token: str) -> str:
        if token.startswith("[") and token.endswith("]"):
            return token
        if token.startswith(prefix):
            return token[len(prefix):]
        return "\u2581" + token

    return [engine_piece(by_id[i]) for i in range(len(by_id))]


def convert(src: Path, out: Path, name: str) -> None:
    import gguf

    config = read_config(src)
    n_layer = config["num_hidden_layers"]
    weights = load_weights(src)
    tok = json.loads((src / "tokenizer.json").read_text())
    vocab = tok["model"]["vocab"]

    writer = gguf.GGUFWriter(str(out), "bert")
    writer.add_name(name)
    writer.add_context_length(config["max_position_embeddings"])
    writer.add_embedding_length(config["hidden_size"])
    writer.add_block_count(n_layer)
    writer.add_feed_forward_length(config["intermediate_size"])
    writer.add_head_count(config["num_attention_heads"])
    writer.add_layer_norm_eps(float(config["layer_norm_eps"]))
    writer.add_causal_attention(False)
    writer.add_pooling_type(gguf.PoolingType.MEAN)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)

    tokens = wordpiece_vocabulary(src)
    types = [gguf.TokenType.CONTROL if t.startswith("[") and t.endswith("]") else gguf.TokenType.NORMAL
             for t in tokens]
    writer.add_tokenizer_model("bert")
    writer.add_token_list(tokens)
    writer.add_token_types(types)
    writer.add_token_type_count(config.get("type_vocab_size", 2))
    writer.add_normalizer_lowercase(True)
    writer.add_normalizer_strip_accents(True)
    writer.add_bos_token_id(vocab["[CLS]"])
    writer.add_sep_token_id(vocab["[SEP]"])
    writer.add_unk_token_id(vocab["[UNK]"])
    writer.add_pad_token_id(vocab["[PAD]"])
    writer.add_mask_token_id(vocab["[MASK]"])
    writer.add_add_bos_token(True)
    writer.add_add_sep_token(True)

    def put(gguf_name: str, hub_name: str, wide: bool = False) -> None:
        array = weights[hub_name]
        writer.add_tensor(gguf_name, array.astype(np.float32 if wide or array.ndim == 1 else np.float16))

    put("token_embd.weight", "embeddings.word_embeddings.weight")
    put("token_types.weight", "embeddings.token_type_embeddings.weight", wide=True)
    put("position_embd.weight", "embeddings.position_embeddings.weight", wide=True)
    put("token_embd_norm.weight", "embeddings.LayerNorm.weight")
    put("token_embd_norm.bias", "embeddings.LayerNorm.bias")
    for i in range(n_layer):
        p = f"encoder.layer.{i}."
        b = f"blk.{i}."
        for ours, theirs in (("attn_q", "attention.self.query"), ("attn_k", "attention.self.key"),
                             ("attn_v", "attention.self.value"), ("attn_output", "attention.output.dense"),
                             ("attn_output_norm", "attention.output.LayerNorm"),
                             ("ffn_up", "intermediate.dense"), ("ffn_down", "output.dense"),
                             ("layer_output_norm", "output.LayerNorm")):
            put(f"{b}{ours}.weight", f"{p}{theirs}.weight")
            put(f"{b}{ours}.bias", f"{p}{theirs}.bias")

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def wordpiece_ids(src: Path, text: str) -> list:
    """The ids BERT's uncased tokenizer gives `text`, with [CLS] and [SEP] around them: lower case,
    accents dropped, punctuation split off, then the longest pieces of each word left to right."""
    tok = json.loads((src / "tokenizer.json").read_text())
    vocab = tok["model"]["vocab"]
    text = "".join(c for c in unicodedata.normalize("NFD", text.lower()) if unicodedata.category(c) != "Mn")
    words, word = [], ""
    for c in text:
        if c.isspace():
            if word:
                words.append(word)
            word = ""
        elif unicodedata.category(c).startswith("P") or (c.isascii() and not c.isalnum()):
            if word:
                words.append(word)
            words.append(c)
            word = ""
        else:
            word += c
    if word:
        words.append(word)
    ids = [vocab["[CLS]"]]
    for w in words:
        pieces, start = [], 0
        while start < len(w):
            end = len(w)
            while end > start and (w[start:end] if start == 0 else "##" + w[start:end]) not in vocab:
                end -= 1
            if end == start:
                pieces = [vocab["[UNK]"]]
                break
            pieces.append(vocab[w[start:end] if start == 0 else "##" + w[start:end]])
            start = end
        ids.extend(pieces)
    ids.append(vocab["[SEP]"])
    return ids


def reference_embedding(src: Path, ids: list) -> np.ndarray:
    """The model's sentence embedding of `ids` by its own definition (post-norm BERT, mean of the
    last states), in f32 numpy on the original weights, at unit length."""
    config = read_config(src)
    w = load_weights(src)
    n_head = config["num_attention_heads"]
    n_embd = config["hidden_size"]
    head = n_embd // n_head
    eps = float(config["layer_norm_eps"])
    n = len(ids)

    def norm(x, p):
        mean = x.mean(axis=-1, keepdims=True)
        var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
        return (x - mean) / np.sqrt(var + eps) * w[p + ".weight"] + w[p + ".bias"]

    def dense(x, p):
        return x @ w[p + ".weight"].T + w[p + ".bias"]

    def gelu(x):
        return 0.5 * x * (1 + np.tanh(np.sqrt(2 / np.pi) * (x + 0.044715 * x ** 3)))

    x = (w["embeddings.word_embeddings.weight"][ids] + w["embeddings.position_embeddings.weight"][:n]
         + w["embeddings.token_type_embeddings.weight"][0])
    x = norm(x, "embeddings.LayerNorm")
    for i in range(config["num_hidden_layers"]):
        p = f"encoder.layer.{i}."
        q = dense(x, p + "attention.self.query").reshape(n, n_head, head).transpose(1, 0, 2)
        k = dense(x, p + "attention.self.key").reshape(n, n_head, head).transpose(1, 0, 2)
        v = dense(x, p + "attention.self.value").reshape(n, n_head, head).transpose(1, 0, 2)
        scores = q @ k.transpose(0, 2, 1) / np.sqrt(head)
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        attn = (scores @ v).transpose(1, 0, 2).reshape(n, n_embd)
        x = norm(x + dense(attn, p + "attention.output.dense"), p + "attention.output.LayerNorm")
        x = norm(x + dense(gelu(dense(x, p + "intermediate.dense")), p + "output.dense"), p + "output.LayerNorm")
    pooled = x.mean(axis=0).astype(np.float64)
    return pooled / np.linalg.norm(pooled)


def engine_embedding(binary: str, gguf_path: Path, text: str) -> np.ndarray:
    run = subprocess.run([binary, "-e", "cpu", "--model", str(gguf_path), "--vocab", str(gguf_path),
                          "--seq-len", "256", "--batch", "1", "--text", "-"],
                         input=text.encode(), capture_output=True, timeout=120)
    if run.returncode != 0:
        sys.exit(f"convert_embed_model: {binary} failed: {run.stderr.decode().strip()}")
    return np.array(json.loads(run.stdout)["embedding"], dtype=np.float64)


def check(src: Path, gguf_path: Path, binary: str) -> None:
    sentences = ["My cat is called Tom.", "What is the name of my pet?", "The train to Lyon leaves at noon.",
                 "Café au lait, s'il vous plaît!"]
    vectors = []
    for text in sentences:
        ours = engine_embedding(binary, gguf_path, text)
        reference = reference_embedding(src, wordpiece_ids(src, text))
        cosine = float(ours @ reference)
        print(f"[check] {text!r}: cosine with the reference {cosine:.5f}")
        # f16 matrices and the engine's GELU move the vector by a few ten-thousandths; a wrong
        # tokenizer or tensor layout leaves it far below.
        if cosine < 0.999:
            sys.exit(f"convert_embed_model: the engine's embedding of {text!r} is off the reference ({cosine:.4f})")
        vectors.append(ours)
    related, unrelated = float(vectors[0] @ vectors[1]), float(vectors[2] @ vectors[1])
    print(f"[check] pet question: cat sentence {related:.3f}, train sentence {unrelated:.3f}")
    if related <= unrelated:
        sys.exit("convert_embed_model: the model does not rank the related sentence first")
    print("[check] the engine agrees with the reference")


def main() -> None:
    run_converter(__doc__, [SRC, OUT, NAME], [SRC, GGUF, required("--embed")],
                  lambda a: convert(a.src, a.out, a.name or a.src.name),
                  lambda a: check(a.src, a.gguf, a.embed))


if __name__ == "__main__":
    main()
