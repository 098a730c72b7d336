#!/usr/bin/env python3
"""Converts a llama-style chat model the hub serves as safetensors into a GGUF the lanes load, and
checks the result against a reference computed from the safetensors.

  convert --src DIR --out FILE   DIR holds config.json, tokenizer.json, tokenizer_config.json and
                                 model.safetensors, or the files model.safetensors.index.json
                                 names (a LlamaForCausalLM, or a SmolLM3ForCausalLM: the same
                                 layers, with rotary positions left out of every fourth one; a
                                 byte-level BPE vocabulary). Matrices become f16, norms stay f32: the file's
                                 logits stay within a hundredth of the original's, where Q8_0
                                 moves them by a quarter over thirty layers.
  check --src DIR --gguf FILE --server BIN
                                 Starts llama-server on the GGUF, asks for the next token's top log
                                 probabilities after a prompt and compares them with a forward pass
                                 written here in numpy on the original weights. Exits non-zero when
                                 the top token differs or a log probability is off by more than
                                 --tolerance (0.05, what f16 weights allow; a 4-bit file needs
                                 more). With --expect WORD, the model's short greedy answer to a
                                 chat question must also hold WORD.

Needs numpy and PyYAML (what gguf-py imports) and the engine source's gguf-py folder on PYTHONPATH;
no torch and no safetensors package (safetensors_numpy.py reads the file in place). scripts/setup runs it in a virtual environment of the cache.
"""

import contextlib
import json
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import numpy as np

from converter_cli import GGUF, NAME, OUT, SRC, required, run_converter
from safetensors_numpy import load_weights

# The checkpoints' architectures this converter writes: the engine's name for each and the
# pre-tokenizer its vocabulary splits text with (SmolLM2's own; SmolLM3 has the Llama 3 vocabulary).
ARCHITECTURES = {"LlamaForCausalLM": ("llama", "smollm"), "SmolLM3ForCausalLM": ("smollm3", "llama-bpe")}


def read_config(src: Path) -> dict:
    config = json.loads((src / "config.json").read_text())
    kinds = config.get("architectures") or []
    if len(kinds) != 1 or kinds[0] not in ARCHITECTURES:
        sys.exit(f"convert_chat_model: {src} is none of {', '.join(ARCHITECTURES)}")
    return config


def rotary_layers(config: dict) -> list:
    """For each layer, whether its attention rotates positions: all of them in a llama, all but the
    ones `no_rope_layers` marks 0 in a SmolLM3."""
    n_layer = config["num_hidden_layers"]
    return [bool(v) for v in config.get("no_rope_layers", [1] * n_layer)]


def rotary_rows_for_engine(w: np.ndarray, n_head: int) -> np.ndarray:
    """The hub's checkpoints rotate the two halves of each head; the engine rotates neighbouring
    pairs. Reordering each head's rows (half i, pair j -> row 2j + i) makes the two the same."""
    rows, cols = w.shape
    return w.reshape(n_head, 2, rows // n_head // 2, cols).swapaxes(1, 2).reshape(rows, cols)


def vocabulary(src: Path):
    """Tokens in id order with their types, from tokenizer.json (a byte-level BPE model)."""
    import gguf

    tok = json.loads((src / "tokenizer.json").read_text())
    model = tok["model"]
    if model.get("type") != "BPE":
        sys.exit("convert_chat_model: the vocabulary is not a BPE model")
    by_id = {i: t for t, i in model["vocab"].items()}
    kinds = {}
    for added in tok.get("added_tokens", []):
        by_id[added["id"]] = added["content"]
        kinds[added["id"]] = gguf.TokenType.CONTROL if added.get("special") else gguf.TokenType.USER_DEFINED
    n = max(by_id) + 1
    tokens, types = [], []
    for i in range(n):
        if i in by_id:
            tokens.append(by_id[i])
            types.append(kinds.get(i, gguf.TokenType.NORMAL))
        else:  # a hole in the ids: a placeholder the engine never produces
            tokens.append(f"[PAD{i}]")
            types.append(gguf.TokenType.UNUSED)
    return tokens, types


def convert(src: Path, out: Path, name: str) -> None:
    config = read_config(src)
    arch, pre = ARCHITECTURES[config["architectures"][0]]
    write_llama_gguf(src, out, name, config, load_weights(src), "model.", arch=arch, tokenizer_pre=pre)


def write_llama_gguf(src: Path, out: Path, name: str, config: dict, weights, prefix: str,
                     chat_template: str = "", arch: str = "llama", tokenizer_pre: str = "smollm") -> None:
    """Writes the llama-style model whose tensors are named `prefix` + "layers.N..." (the hub's
    names; a vision-language model keeps its text model under another prefix) with `config` its
    hyperparameters and the vocabulary of `src`, as the engine's architecture `arch`;
    `chat_template`, when given, in place of the model's own."""
    import gguf

    n_head = config["num_attention_heads"]
    n_head_kv = config.get("num_key_value_heads", n_head)
    n_embd = config["hidden_size"]
    n_layer = config["num_hidden_layers"]

    writer = gguf.GGUFWriter(str(out), arch)
    writer.add_name(name)
    writer.add_context_length(config["max_position_embeddings"])
    writer.add_embedding_length(n_embd)
    writer.add_block_count(n_layer)
    writer.add_feed_forward_length(config["intermediate_size"])
    writer.add_head_count(n_head)
    writer.add_head_count_kv(n_head_kv)
    writer.add_rope_dimension_count(n_embd // n_head)
    writer.add_rope_freq_base(float(config.get("rope_theta", 10000.0)))
    writer.add_layer_norm_rms_eps(float(config["rms_norm_eps"]))
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)

    tokens, types = vocabulary(src)
    writer.add_vocab_size(len(tokens))
    writer.add_tokenizer_model("gpt2")
    writer.add_tokenizer_pre(tokenizer_pre)
    writer.add_token_list(tokens)
    writer.add_token_types(types)
    # Merges, the special token ids and the chat template, read by the engine's own helper.
    special = gguf.SpecialVocab(src, load_merges=True, n_vocab=len(tokens))
    if chat_template:
        special.chat_template = chat_template
    # A vocabulary whose configuration names no beginning token starts a text with none (the
    # engine would otherwise put its default one first, which the model never saw in training).
    tokenizer_config = json.loads((src / "tokenizer_config.json").read_text())
    if "bos_token" in tokenizer_config and tokenizer_config["bos_token"] is None:
        special.add_special_token["bos"] = False
    special.add_to_gguf(writer, quiet=True)

    def put(gguf_name: str, array: np.ndarray) -> None:
        if array.ndim == 1:
            writer.add_tensor(gguf_name, array.astype(np.float32))
        else:
            writer.add_tensor(gguf_name, array.astype(np.float16))

    put("token_embd.weight", weights[prefix + "embed_tokens.weight"])
    put("output_norm.weight", weights[prefix + "norm.weight"])
    if "lm_head.weight" in weights and not config.get("tie_word_embeddings", False):
        put("output.weight", weights["lm_head.weight"])
    for i in range(n_layer):
        p = f"{prefix}layers.{i}."
        b = f"blk.{i}."
        put(b + "attn_norm.weight", weights[p + "input_layernorm.weight"])
        put(b + "attn_q.weight", rotary_rows_for_engine(weights[p + "self_attn.q_proj.weight"], n_head))
        put(b + "attn_k.weight", rotary_rows_for_engine(weights[p + "self_attn.k_proj.weight"], n_head_kv))
        put(b + "attn_v.weight", weights[p + "self_attn.v_proj.weight"])
        put(b + "attn_output.weight", weights[p + "self_attn.o_proj.weight"])
        put(b + "ffn_norm.weight", weights[p + "post_attention_layernorm.weight"])
        put(b + "ffn_gate.weight", weights[p + "mlp.gate_proj.weight"])
        put(b + "ffn_up.weight", weights[p + "mlp.up_proj.weight"])
        put(b + "ffn_down.weight", weights[p + "mlp.down_proj.weight"])

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def reference_logits(src: Path, ids: list) -> np.ndarray:
    """The next-token logits after `ids`, by the model's own definition (the hub layout's rotation
    of halves), in f32 numpy on the original weights."""
    w = load_weights(src)
    return llama_logits(read_config(src), w, w["model.embed_tokens.weight"][ids], "model.")


def llama_logits(config: dict, w: dict, x: np.ndarray, prefix: str) -> np.ndarray:
    """The next-token logits after the input embeddings `x` (one row per position) of the llama-style
    model whose tensors are named `prefix` + "layers.N...", in f32 numpy."""
    n_head = config["num_attention_heads"]
    n_head_kv = config.get("num_key_value_heads", n_head)
    n_embd = config["hidden_size"]
    head = n_embd // n_head
    eps = float(config["rms_norm_eps"])
    theta = float(config.get("rope_theta", 10000.0))
    n = len(x)

    def rms(x, g):
        return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * g

    inv = theta ** (-np.arange(0, head, 2, dtype=np.float64) / head)
    ang = np.outer(np.arange(n), inv)
    cos = np.concatenate([np.cos(ang)] * 2, axis=-1).astype(np.float32)
    sin = np.concatenate([np.sin(ang)] * 2, axis=-1).astype(np.float32)

    def rope(x):  # x: (heads, n, head)
        half = head // 2
        rotated = np.concatenate([-x[..., half:], x[..., :half]], axis=-1)
        return x * cos + rotated * sin

    mask = np.triu(np.full((n, n), -np.inf, dtype=np.float32), 1)
    rotary = rotary_layers(config)
    for i in range(config["num_hidden_layers"]):
        p = f"{prefix}layers.{i}."
        h = rms(x, w[p + "input_layernorm.weight"])
        q = (h @ w[p + "self_attn.q_proj.weight"].T).reshape(n, n_head, head).transpose(1, 0, 2)
        k = (h @ w[p + "self_attn.k_proj.weight"].T).reshape(n, n_head_kv, head).transpose(1, 0, 2)
        v = (h @ w[p + "self_attn.v_proj.weight"].T).reshape(n, n_head_kv, head).transpose(1, 0, 2)
        if rotary[i]:
            q, k = rope(q), rope(k)
        group = n_head // n_head_kv
        k = np.repeat(k, group, axis=0)
        v = np.repeat(v, group, axis=0)
        scores = q @ k.transpose(0, 2, 1) / np.sqrt(head) + mask
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        attn = (scores @ v).transpose(1, 0, 2).reshape(n, n_embd)
        x = x + attn @ w[p + "self_attn.o_proj.weight"].T
        h = rms(x, w[p + "post_attention_layernorm.weight"])
        gate = h @ w[p + "mlp.gate_proj.weight"].T
        up = h @ w[p + "mlp.up_proj.weight"].T
        x = x + ((gate / (1 + np.exp(-gate))) * up) @ w[p + "mlp.down_proj.weight"].T
    x = rms(x[-1], w[prefix + "norm.weight"])
    out = w.get("lm_head.weight", w[prefix + "embed_tokens.weight"])
    return (out @ x).astype(np.float64)


def post(port: int, path: str, body: dict) -> dict:
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=120) as reply:
        return json.loads(reply.read())


@contextlib.contextmanager
def running_engine(server: str, args: list, who: str):
    """llama-server with `args` on a free loopback port, once it answers its health check: yields the
    port and ends the engine afterwards. Exits with the engine's log when it never answers."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    log = tempfile.TemporaryFile()
    engine = subprocess.Popen([server, *args, "--host", "127.0.0.1", "--port", str(port), "--no-webui"],
                              stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.time() + 120
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=5) as r:
                    if r.status == 200:
                        break
            except OSError:
                pass
            if engine.poll() is not None or time.time() > deadline:
                log.seek(0)
                sys.exit(f"{who}: llama-server did not load the model:\n" + log.read().decode()[-3000:])
            time.sleep(0.25)
        yield port
    finally:
        engine.terminate()
        engine.wait(30)


def compare_top_logprobs(top: list, logits: np.ndarray, tolerance: float, who: str) -> None:
    """Compares the engine's top log probabilities (`top_logprobs` of a completion) with the
    reference's logits: the same top token, and no log probability further off than `tolerance`."""
    logprobs = logits - (logits.max() + np.log(np.exp(logits - logits.max()).sum()))
    expected = np.argsort(-logprobs)[:5]
    worst = 0.0
    for entry in top:
        diff = abs(entry["logprob"] - logprobs[entry["id"]])
        worst = max(worst, diff)
        print(f"[check]   token {entry['id']:6d} {entry['token']!r:>12}: engine {entry['logprob']:8.4f}"
              f"  numpy {logprobs[entry['id']]:8.4f}")
    if top[0]["id"] != int(expected[0]):
        sys.exit(f"{who}: the engine's top token {top[0]['id']} is not the reference's {expected[0]}")
    if worst > tolerance:
        sys.exit(f"{who}: a log probability differs from the reference by {worst:.3f}")
    print(f"[check] the engine agrees with the reference (largest difference {worst:.4f})")


def check(src: Path, gguf_path: Path, server: str, expect: str, tolerance: float = 0.05) -> None:
    with running_engine(server, ["-m", str(gguf_path), "-c", "512", "-t", "2"], "convert_chat_model") as port:
        prompt = "The capital of France is"
        ids = post(port, "/tokenize", {"content": prompt})["tokens"]
        reply = post(port, "/completion", {"prompt": ids, "n_predict": 1, "n_probs": 5, "temperature": 0,
                                           "post_sampling_probs": False, "cache_prompt": False})
        top = reply["completion_probabilities"][0]["top_logprobs"]
        answer = ""
        if expect:
            chat = post(port, "/v1/chat/completions",
                        {"messages": [{"role": "user", "content": "What is the capital of France?"}],
                         "max_tokens": 24, "temperature": 0, "seed": 42,
                         # A model that thinks first by default (SmolLM3) answers at once, as the
                         # node asks it to whenever it does not want the thinking.
                         "chat_template_kwargs": {"enable_thinking": False}})
            answer = chat["choices"][0]["message"]["content"]

    print(f"[check] prompt {prompt!r} as {len(ids)} tokens")
    # f16 weights move a log probability by a few thousandths, 4-bit ones by tenths; a wrong rotary
    # layout moves it by more than one (the top token can stay the same, so both are checked).
    compare_top_logprobs(top, reference_logits(src, ids), tolerance, "convert_chat_model")
    if expect:
        print(f"[check] greedy answer: {answer!r}")
        if expect not in answer:
            sys.exit(f"convert_chat_model: the model's answer does not say {expect!r}: {answer!r}")


def main() -> None:
    run_converter(__doc__, [SRC, OUT, NAME], [SRC, GGUF, required("--server"), ("--expect", {"default": ""}),
                                           ("--tolerance", {"type": float, "default": 0.05})],
                  lambda a: convert(a.src, a.out, a.name or a.src.name),
                  lambda a: check(a.src, a.gguf, a.server, a.expect, a.tolerance))


if __name__ == "__main__":
    main()
