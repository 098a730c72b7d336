#!/usr/bin/env python3
"""Writes tiny llama-architecture GGUF models with random weights for the lane and memory tests.

The model is nonsense but real: llama-server loads it, reports it in /props and /slots,
and streams tokens from it within a second on any CPU. The vocabulary is copied from one
of the vocabulary-only GGUF files that ship with the engine source, so tokenizing works.
The chat template adds nothing for the generation prompt ("role: content" lines), which
keeps grammar-constrained requests working on a vocabulary without chat special tokens.
With --embed-out it also writes a 384-wide model with mean pooling for sivo-embed, the width the
memory store keeps; its output head is left out (the engine ties it to the token table).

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


# The embedding model: the memory store's vector width, a short window.
EMBED_N_EMBD = 384
EMBED_N_HEAD = 6
EMBED_N_HEAD_KV = 2
EMBED_N_FF = 256
EMBED_N_LAYER = 1
EMBED_N_CTX_TRAIN = 512


def write_model(reader: "gguf.GGUFReader", out: str, name: str, seed: int, n_embd: int, n_head: int,
                n_head_kv: int, n_ff: int, n_layer: int, n_ctx_train: int, embedding: bool) -> None:
    writer = gguf.GGUFWriter(out, "llama")
    writer.add_name(name)
    writer.add_context_length(n_ctx_train)
    writer.add_embedding_length(n_embd)
    writer.add_block_count(n_layer)
    writer.add_feed_forward_length(n_ff)
    writer.add_head_count(n_head)
    writer.add_head_count_kv(n_head_kv)
    writer.add_rope_dimension_count(n_embd // n_head)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
    n_vocab = copy_tokenizer(reader, writer)
    if embedding:
        writer.add_pooling_type(gguf.PoolingType.MEAN)
    else:
        writer.add_chat_template(CHAT_TEMPLATE)

    rng = np.random.default_rng(seed)

    def weight(rows: int, cols: int) -> np.ndarray:
        # numpy shape is (rows, cols); GGUF stores it reversed as ne = [cols, rows].
        return (rng.standard_normal((rows, cols)) * 0.02).astype(np.float16)

    def norm(n: int) -> np.ndarray:
        return np.ones(n, dtype=np.float32)

    head_dim = n_embd // n_head
    writer.add_tensor("token_embd.weight", weight(n_vocab, n_embd))
    for i in range(n_layer):
        writer.add_tensor(f"blk.{i}.attn_norm.weight", norm(n_embd))
        writer.add_tensor(f"blk.{i}.attn_q.weight", weight(n_embd, n_embd))
        writer.add_tensor(f"blk.{i}.attn_k.weight", weight(n_head_kv * head_dim, n_embd))
        writer.add_tensor(f"blk.{i}.attn_v.weight", weight(n_head_kv * head_dim, n_embd))
        writer.add_tensor(f"blk.{i}.attn_output.weight", weight(n_embd, n_embd))
        writer.add_tensor(f"blk.{i}.ffn_norm.weight", norm(n_embd))
        writer.add_tensor(f"blk.{i}.ffn_gate.weight", weight(n_ff, n_embd))
        writer.add_tensor(f"blk.{i}.ffn_up.weight", weight(n_ff, n_embd))
        writer.add_tensor(f"blk.{i}.ffn_down.weight", weight(n_embd, n_ff))
    writer.add_tensor("output_norm.weight", norm(n_embd))
    if not embedding:
        writer.add_tensor("output.weight", weight(n_vocab, n_embd))

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vocab", required=True, help="a vocabulary-only GGUF file")
    parser.add_argument("--out", required=True, help="where to write the chat model")
    parser.add_argument("--embed-out", help="where to write the embedding model")
    parser.add_argument("--seed", type=int, default=1234)
    args = parser.parse_args()

    reader = gguf.GGUFReader(args.vocab)
    write_model(reader, args.out, "tiny-llama", args.seed, N_EMBD, N_HEAD, N_HEAD_KV, N_FF, N_LAYER,
                N_CTX_TRAIN, embedding=False)
    if args.embed_out:
        write_model(reader, args.embed_out, "tiny-embed", args.seed + 1, EMBED_N_EMBD, EMBED_N_HEAD,
                    EMBED_N_HEAD_KV, EMBED_N_FF, EMBED_N_LAYER, EMBED_N_CTX_TRAIN, embedding=True)


if __name__ == "__main__":
    main()
