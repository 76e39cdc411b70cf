#!/usr/bin/python3
"""Float64 transcription of the speech feature front end with numpy, the reference
the engine's own features are checked against.

    asr_frontend.py golden OUT.json          features of one second of the test signal
    asr_frontend.py bench SAMPLES.f32 OUTDIR features of raw float32 samples, timed;
                                             writes fbank.f32 and parakeet.f32 and
                                             prints {"seconds": ...}

The test signal (also made by the C++ tests): sample i of a chirp whose frequency
climbs from 200 Hz by 6000 Hz each second, 0.5 * sin(2 pi (200 u + 3000 u^2)) with
u the time within its second, plus 0.1 * (s_i / 2^31 - 0.5) where s is the
sequence s_0 = 12345, s_{i+1} = (1103515245 s_i + 12345) mod 2^31; stored as float32.
"""
import json
import sys
import time

import numpy as np


def test_signal(count):
    i = np.arange(count, dtype=np.float64)
    u = np.mod(i, 16000.0) / 16000.0
    chirp = 0.5 * np.sin(2.0 * np.pi * (200.0 * u + 3000.0 * u * u))
    s = 12345
    noise = np.empty(count, dtype=np.float64)
    for k in range(count):
        noise[k] = 0.1 * (s / 2.0**31 - 0.5)
        s = (1103515245 * s + 12345) % 2**31
    return (chirp + noise).astype(np.float32)


def power(frames):
    return np.abs(np.fft.rfft(frames, n=512, axis=1)) ** 2


def triangles(points, edges):
    left, centre, right = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    return np.maximum(0.0, np.minimum((points[None, :] - left) / (centre - left), (right - points[None, :]) / (right - centre)))


def kaldi_mel(hz):
    return 1127.0 * np.log(1.0 + hz / 700.0)


FBANK_FILTERS = triangles(
    kaldi_mel(np.arange(257) * 16000.0 / 512.0),
    kaldi_mel(20.0) + np.arange(82) * (kaldi_mel(8000.0) - kaldi_mel(20.0)) / 81.0,
)


def slaney_mel(hz):
    hz = np.asarray(hz, dtype=np.float64)
    return np.where(hz < 1000.0, hz / (200.0 / 3.0), 15.0 + np.log(np.maximum(hz, 1e-300) / 1000.0) / (np.log(6.4) / 27.0))


def slaney_hz(mel):
    return np.where(mel < 15.0, mel * (200.0 / 3.0), 1000.0 * np.exp(np.log(6.4) / 27.0 * (mel - 15.0)))


_EDGES = slaney_hz(np.arange(130) * slaney_mel(8000.0) / 129.0)
PARAKEET_FILTERS = triangles(np.arange(257) * 31.25, _EDGES) * (2.0 / (_EDGES[2:] - _EDGES[:-2]))[:, None]


def fbank(samples):
    x = samples.astype(np.float64) * 32768.0
    if len(x) < 400:
        x = np.concatenate([x, np.zeros(400 - len(x))])
    count = (len(x) - 400) // 160 + 1
    frames = x[np.arange(count)[:, None] * 160 + np.arange(400)[None, :]]
    frames = frames - frames.mean(axis=1, keepdims=True)
    emphasised = frames.copy()
    emphasised[:, 1:] = frames[:, 1:] - 0.97 * frames[:, :-1]
    emphasised[:, 0] = frames[:, 0] - 0.97 * frames[:, 0]
    window = (0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(400) / 399.0)) ** 0.85
    return np.log(np.maximum(power(emphasised * window) @ FBANK_FILTERS.T, 1.1920929e-7))


def parakeet(samples):
    x = samples.astype(np.float64)
    y = x.copy()
    y[1:] = x[1:] - 0.97 * x[:-1]
    padded = np.concatenate([np.zeros(256), y, np.zeros(256)])
    count = len(x) // 160 + 1
    window = np.zeros(512)
    window[56:456] = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(400) / 399.0)
    frames = padded[np.arange(count)[:, None] * 160 + np.arange(512)[None, :]] * window
    logs = np.log(power(frames) @ PARAKEET_FILTERS.T + 2.0**-24).T  # [128, T]
    mean = logs.mean(axis=1, keepdims=True)
    sigma = np.sqrt(((logs - mean) ** 2).sum(axis=1, keepdims=True) / max(count - 1, 1)) + 1e-5
    return (logs - mean) / sigma


def golden(out_path):
    samples = test_signal(16000)
    fb = fbank(samples)
    pk = parakeet(samples)
    fbank_rows = list(range(0, fb.shape[0], 5))
    parakeet_frames = list(range(0, pk.shape[1], 5))
    frame = samples[:400].astype(np.float64)
    doc = {
        "samples": 16000,
        "fbank_frames": fb.shape[0],
        "fbank_rows": fbank_rows,
        "fbank": [[round(float(v), 7) for v in fb[r]] for r in fbank_rows],
        "parakeet_frames": pk.shape[1],
        "parakeet_columns": parakeet_frames,
        "parakeet": [[round(float(v), 7) for v in pk[:, t]] for t in parakeet_frames],
        "fft_input": "the first 400 samples of the test signal",
        "fft_power": [float(v) for v in power(frame[None, :])[0]],
    }
    with open(out_path, "w") as f:
        json.dump(doc, f, separators=(",", ":"))
        f.write("\n")


def bench(samples_path, out_dir):
    samples = np.fromfile(samples_path, dtype=np.float32)
    start = time.perf_counter()
    fb = fbank(samples)
    pk = parakeet(samples)
    seconds = time.perf_counter() - start
    fb.astype(np.float32).tofile(out_dir + "/fbank.f32")
    pk.astype(np.float32).tofile(out_dir + "/parakeet.f32")
    print(json.dumps({"seconds": seconds}))


if __name__ == "__main__":
    if sys.argv[1] == "golden":
        golden(sys.argv[2])
    else:
        bench(sys.argv[2], sys.argv[3])
