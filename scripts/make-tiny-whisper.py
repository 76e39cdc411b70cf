#!/usr/bin/python3
"""Writes a tiny whisper.cpp model with random weights in whisper.cpp's own "ggml" file
format, which the real whisper-cli loads and runs.

The transcript is noise; the model exists so tests can drive the real program (its
arguments, its output files, its timing) in well under a second. The format is the one
whisper.cpp's converter writes: the magic "ggml", eleven 32-bit hyper-parameters, the
mel filter bank, the vocabulary, then every tensor (dimension count, name length, type,
dimensions innermost first, name, raw data). All tensors are 32-bit floats (ftype 0).

The vocabulary size is the multilingual one (51865), because whisper.cpp places its
special tokens (end of text, start of transcript, languages, timestamps) at fixed ids;
only the text tokens are written (the 256 bytes, then made-up ASCII words), and
whisper.cpp names the special ones itself. The audio
context stays at 1500 positions (30 s windows); everything else is as small as it goes:
4 encoder and 4 decoder layers of width 64 with 4 heads.

Needs only this system's python3-numpy. Usage: make-tiny-whisper.py OUTPUT.bin
"""
import struct
import sys

import numpy as np

N_VOCAB = 51865
N_AUDIO_CTX = 1500
N_STATE = 64
N_HEAD = 4
N_LAYER = 4
N_TEXT_CTX = 448
N_MELS = 80
N_FFT = 201
N_TEXT_TOKENS = 50257
SEED = 20240602


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-tiny-whisper.py OUTPUT.bin")
    rng = np.random.default_rng(SEED)
    out = open(sys.argv[1], "wb")

    def i32(*values):
        out.write(struct.pack("<" + "i" * len(values), *values))

    out.write(struct.pack("<I", 0x67676D6C))
    i32(N_VOCAB, N_AUDIO_CTX, N_STATE, N_HEAD, N_LAYER, N_TEXT_CTX, N_STATE, N_HEAD, N_LAYER, N_MELS, 0)

    # Triangular filters spread evenly over the FFT bins.
    filters = np.zeros((N_MELS, N_FFT), dtype=np.float32)
    centres = np.linspace(0, N_FFT - 1, N_MELS + 2)
    bins = np.arange(N_FFT)
    for m in range(N_MELS):
        lo, mid, hi = centres[m], centres[m + 1], centres[m + 2]
        rise = (bins - lo) / max(mid - lo, 1e-6)
        fall = (hi - bins) / max(hi - mid, 1e-6)
        filters[m] = np.clip(np.minimum(rise, fall), 0, None)
    i32(N_MELS, N_FFT)
    out.write(filters.tobytes())

    # The 256 bytes, then plain ASCII words up to the first special token, so a
    # transcript reads as text; whisper.cpp names the special tokens itself.
    words = [bytes([b]) for b in range(256)] + [f" w{i}".encode() for i in range(256, N_TEXT_TOKENS)]
    i32(len(words))
    for w in words:
        i32(len(w))
        out.write(w)

    def tensor(name, array):
        array = np.ascontiguousarray(array, dtype=np.float32)
        encoded = name.encode("utf-8")
        i32(array.ndim, len(encoded), 0)
        i32(*reversed(array.shape))
        out.write(encoded)
        out.write(array.tobytes())

    def rand(*shape, scale=0.05):
        return rng.standard_normal(shape).astype(np.float32) * scale

    def ones(n):
        return np.ones(n, dtype=np.float32)

    def zeros(n):
        return np.zeros(n, dtype=np.float32)

    def attention(prefix):
        tensor(prefix + ".query.weight", rand(N_STATE, N_STATE))
        tensor(prefix + ".query.bias", zeros(N_STATE))
        tensor(prefix + ".key.weight", rand(N_STATE, N_STATE))
        tensor(prefix + ".value.weight", rand(N_STATE, N_STATE))
        tensor(prefix + ".value.bias", zeros(N_STATE))
        tensor(prefix + ".out.weight", rand(N_STATE, N_STATE))
        tensor(prefix + ".out.bias", zeros(N_STATE))

    def block(prefix, cross):
        tensor(prefix + ".mlp_ln.weight", ones(N_STATE))
        tensor(prefix + ".mlp_ln.bias", zeros(N_STATE))
        tensor(prefix + ".mlp.0.weight", rand(4 * N_STATE, N_STATE))
        tensor(prefix + ".mlp.0.bias", zeros(4 * N_STATE))
        tensor(prefix + ".mlp.2.weight", rand(N_STATE, 4 * N_STATE))
        tensor(prefix + ".mlp.2.bias", zeros(N_STATE))
        tensor(prefix + ".attn_ln.weight", ones(N_STATE))
        tensor(prefix + ".attn_ln.bias", zeros(N_STATE))
        attention(prefix + ".attn")
        if cross:
            tensor(prefix + ".cross_attn_ln.weight", ones(N_STATE))
            tensor(prefix + ".cross_attn_ln.bias", zeros(N_STATE))
            attention(prefix + ".cross_attn")

    tensor("encoder.positional_embedding", rand(N_AUDIO_CTX, N_STATE, scale=0.02))
    tensor("encoder.conv1.weight", rand(N_STATE, N_MELS, 3))
    tensor("encoder.conv1.bias", zeros(N_STATE).reshape(N_STATE, 1))
    tensor("encoder.conv2.weight", rand(N_STATE, N_STATE, 3))
    tensor("encoder.conv2.bias", zeros(N_STATE).reshape(N_STATE, 1))
    tensor("encoder.ln_post.weight", ones(N_STATE))
    tensor("encoder.ln_post.bias", zeros(N_STATE))
    for i in range(N_LAYER):
        block(f"encoder.blocks.{i}", cross=False)

    tensor("decoder.positional_embedding", rand(N_TEXT_CTX, N_STATE, scale=0.02))
    tensor("decoder.token_embedding.weight", rand(N_VOCAB, N_STATE, scale=0.02))
    tensor("decoder.ln.weight", ones(N_STATE))
    tensor("decoder.ln.bias", zeros(N_STATE))
    for i in range(N_LAYER):
        block(f"decoder.blocks.{i}", cross=True)
    out.close()


if __name__ == "__main__":
    main()
