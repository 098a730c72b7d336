#!/usr/bin/env python3
"""Writes a tiny llama-architecture GGUF model with random weights for the lane tests.

The model is nonsense but real: llama-server loads it, reports it in /props and /slots,
and streams tokens from it within a second on any CPU. The vocabulary is copied from one
of the vocabulary-only GGUF files that ship with the engine source, so tokenizing works.
The chat template adds nothing for the generation prompt ("role: content" lines), which
keeps grammar-constrained requests working on a vocabulary without chat special tokens.

Needs numpy and the engine source's gguf-py folder on PYTHONPATH (scripts/setup does that).
"""

import argparse
import sys

import numpy as np

try:
    import gguf
except ImportError:
    sys.exit("make_tiny_model: put the engine source's gguf-py folder on PYTHONPATH")

CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "{{ message['role'] }}: {{ message['content'] }}\n"
    "{% endfor %}"
)

# Small enough to write in a moment, large enough for a few parallel slots and GQA.
N_EMBD = 64
N_HEAD = 4
N_HEAD_KV = 2
N_FF = 128
N_LAYER = 2
# A trained window like a real chat model's: the engine clamps each slot to it, and the chat's own
# system prompt alone needs a few thousand tokens.
N_CTX_TRAIN = 32768


def copy_tokenizer(reader: "gguf.GGUFReader", writer: "gguf.GGUFWriter") -> int:
    n_vocab = 0
    for name, field in reader.fields.items():
        if not name.startswith("tokenizer."):
            continue
        main_type = field.types[0]
        if main_type == gguf.GGUFValueType.ARRAY:
            sub_type = field.types[-1]
            value = field.contents()
            writer.add_key_value(name, value, main_type, sub_type=sub_type)
            if name == "tokenizer.ggml.tokens":
                n_vocab = len(value)
        else:
            writer.add_key_value(name, field.contents(), main_type)
    if n_vocab == 0:
        sys.exit("make_tiny_model: the vocabulary file has no tokenizer.ggml.tokens")
    return n_vocab


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vocab", required=True, help="a vocabulary-only GGUF file")
    parser.add_argument("--out", required=True, help="where to write the model")
    parser.add_argument("--seed", type=int, default=1234)
    args = parser.parse_args()

    reader = gguf.GGUFReader(args.vocab)
    arch = "llama"
    writer = gguf.GGUFWriter(args.out, arch)
    writer.add_name("tiny-llama")
    writer.add_context_length(N_CTX_TRAIN)
    writer.add_embedding_length(N_EMBD)
    writer.add_block_count(N_LAYER)
    writer.add_feed_forward_length(N_FF)
    writer.add_head_count(N_HEAD)
    writer.add_head_count_kv(N_HEAD_KV)
    writer.add_rope_dimension_count(N_EMBD // N_HEAD)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    n_vocab = copy_tokenizer(reader, writer)
    writer.add_chat_template(CHAT_TEMPLATE)

    rng = np.random.default_rng(args.seed)

    def weight(rows: int, cols: int) -> np.ndarray:
        # numpy shape is (rows, cols); GGUF stores it reversed as ne = [cols, rows].
        return (rng.standard_normal((rows, cols)) * 0.02).astype(np.float16)

    def norm(n: int) -> np.ndarray:
        return np.ones(n, dtype=np.float32)

    head_dim = N_EMBD // N_HEAD
    writer.add_tensor("token_embd.weight", weight(n_vocab, N_EMBD))
    for i in range(N_LAYER):
        writer.add_tensor(f"blk.{i}.attn_norm.weight", norm(N_EMBD))
        writer.add_tensor(f"blk.{i}.attn_q.weight", weight(N_EMBD, N_EMBD))
        writer.add_tensor(f"blk.{i}.attn_k.weight", weight(N_HEAD_KV * head_dim, N_EMBD))
        writer.add_tensor(f"blk.{i}.attn_v.weight", weight(N_HEAD_KV * head_dim, N_EMBD))
        writer.add_tensor(f"blk.{i}.attn_output.weight", weight(N_EMBD, N_EMBD))
        writer.add_tensor(f"blk.{i}.ffn_norm.weight", norm(N_EMBD))
        writer.add_tensor(f"blk.{i}.ffn_gate.weight", weight(N_FF, N_EMBD))
        writer.add_tensor(f"blk.{i}.ffn_up.weight", weight(N_FF, N_EMBD))
        writer.add_tensor(f"blk.{i}.ffn_down.weight", weight(N_EMBD, N_FF))
    writer.add_tensor("output_norm.weight", norm(N_EMBD))
    writer.add_tensor("output.weight", weight(n_vocab, N_EMBD))

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


if __name__ == "__main__":
    main()
