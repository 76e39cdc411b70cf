#!/usr/bin/python3
"""Writes a tiny GGUF chat model with random weights that the real llama-server loads.

The words it produces are noise; the model exists so tests can drive the real server
protocol (health, chat, streamed chat, embeddings) in a fraction of a second.

Shape: architecture "llama", 2 layers, 64-wide, 4 heads, feed-forward 128, a byte-level
"gpt2" vocabulary (256 byte tokens, a few merges, the control tokens <|endoftext|>,
<|im_start|> and <|im_end|>) and a ChatML chat template.

Random weights would sample control tokens and unprintable bytes. Channel 0 of the
residual stream is therefore held constant: every token embeds the same value there
and no layer writes to it (its rows of the attention output and of the feed-forward
down projection are zero). After the final norm that channel is always positive, so a
large negative output weight on it keeps every unprintable and control token from ever
being chosen: replies are printable ASCII and always run to max_tokens.

No pooling type is written: a server started with --embedding must name one
(--pooling mean or last); without it a chat request crashes that server.

With --yes-no the vocabulary also holds "yes" and "no" as whole tokens (byte pair
merges y+e, ye+s, n+o), and their output rows carry a positive weight on the constant
channel, so both are always among the most probable next tokens while the difference
between them still follows the prompt: a completion asked for the probabilities of
its first token then scores documents, as a yes/no relevance judge is read.

Needs Debian unstable's python3-gguf on PYTHONPATH (scripts/fetch-runtimes.sh puts it in
its cache) and this system's python3-numpy.

Usage: make-tiny-gguf.py [--yes-no] OUTPUT.gguf
"""
import sys

import numpy as np
import gguf

N_EMBD = 64
N_HEAD = 4
N_LAYER = 2
N_FF = 128
N_CTX = 8192
CONST_CHANNEL = 0
CONST_VALUE = 1.0
BLOCKED_WEIGHT = -30.0
ANSWER_WEIGHT = 4.0
SEED = 20240601

CONTROL_TOKENS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
BASE_MERGES = [("t", "h"), ("h", "e"), ("i", "n"), ("e", "r"), ("a", "n"), (" ", "t"), ("th", "e"), (" t", "he")]
ANSWER_MERGES = [("y", "e"), ("ye", "s"), ("n", "o")]
ANSWERS = ["yes", "no"]

CHATML = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"
)


def bytes_to_unicode():
    """The byte-level BPE alphabet: every byte as one printable Unicode character."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def vocabulary(merge_pairs):
    alphabet = bytes_to_unicode()
    tokens = [alphabet[b] for b in range(256)]
    types = [gguf.TokenType.NORMAL] * 256
    printable = [0x20 <= b <= 0x7E for b in range(256)]
    merges = []
    for pair in merge_pairs:
        left = "".join(alphabet[ord(ch)] for ch in pair[0])
        right = "".join(alphabet[ord(ch)] for ch in pair[1])
        merges.append(f"{left} {right}")
        tokens.append(left + right)
        types.append(gguf.TokenType.NORMAL)
        printable.append(True)
    for text in CONTROL_TOKENS:
        tokens.append(text)
        types.append(gguf.TokenType.CONTROL)
        printable.append(False)
    return tokens, types, merges, printable


def main():
    args = sys.argv[1:]
    yes_no = "--yes-no" in args
    args = [a for a in args if a != "--yes-no"]
    if len(args) != 1:
        sys.exit("usage: make-tiny-gguf.py [--yes-no] OUTPUT.gguf")
    out = args[0]
    rng = np.random.default_rng(SEED)
    tokens, types, merges, printable = vocabulary(BASE_MERGES + (ANSWER_MERGES if yes_no else []))
    n_vocab = len(tokens)

    def rand(*shape, scale=0.02):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    w = gguf.GGUFWriter(out, "llama")
    w.add_name("orvix-tiny-random")
    w.add_context_length(N_CTX)
    w.add_embedding_length(N_EMBD)
    w.add_block_count(N_LAYER)
    w.add_feed_forward_length(N_FF)
    w.add_head_count(N_HEAD)
    w.add_head_count_kv(N_HEAD)
    w.add_rope_dimension_count(N_EMBD // N_HEAD)
    w.add_rope_freq_base(10000.0)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    w.add_vocab_size(n_vocab)

    w.add_tokenizer_model("gpt2")
    w.add_tokenizer_pre("gpt-2")
    w.add_token_list(tokens)
    w.add_token_types(types)
    w.add_token_merges(merges)
    w.add_bos_token_id(tokens.index("<|endoftext|>"))
    w.add_eos_token_id(tokens.index("<|im_end|>"))
    w.add_add_bos_token(False)
    w.add_chat_template(CHATML)

    embd = rand(n_vocab, N_EMBD, scale=0.1)
    embd[:, CONST_CHANNEL] = CONST_VALUE
    w.add_tensor("token_embd.weight", embd)
    for i in range(N_LAYER):
        p = f"blk.{i}."
        w.add_tensor(p + "attn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        w.add_tensor(p + "attn_q.weight", rand(N_EMBD, N_EMBD))
        w.add_tensor(p + "attn_k.weight", rand(N_EMBD, N_EMBD))
        w.add_tensor(p + "attn_v.weight", rand(N_EMBD, N_EMBD))
        wo = rand(N_EMBD, N_EMBD)
        wo[CONST_CHANNEL, :] = 0.0
        w.add_tensor(p + "attn_output.weight", wo)
        w.add_tensor(p + "ffn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        w.add_tensor(p + "ffn_gate.weight", rand(N_FF, N_EMBD))
        w.add_tensor(p + "ffn_up.weight", rand(N_FF, N_EMBD))
        down = rand(N_EMBD, N_FF)
        down[CONST_CHANNEL, :] = 0.0
        w.add_tensor(p + "ffn_down.weight", down)
    w.add_tensor("output_norm.weight", np.ones(N_EMBD, dtype=np.float32))
    output = rand(n_vocab, N_EMBD, scale=0.5)
    output[:, CONST_CHANNEL] = 0.0
    output[[i for i, ok in enumerate(printable) if not ok], CONST_CHANNEL] = BLOCKED_WEIGHT
    if yes_no:
        alphabet = bytes_to_unicode()
        for word in ANSWERS:
            output[tokens.index("".join(alphabet[ord(ch)] for ch in word)), CONST_CHANNEL] = ANSWER_WEIGHT
    w.add_tensor("output.weight", output)

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    main()
