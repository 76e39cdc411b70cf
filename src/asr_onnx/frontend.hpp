// Speech features from mono 16 kHz samples: the 80-bin log-mel filterbank of the
// low-frame-rate recognisers, its stacking and normalisation, and the per-bin
// normalised 128-bin log-mel spectrogram of the transducer. Double precision inside,
// 32-bit floats out. Nothing here fails on input.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace orvix::asr_onnx::frontend {

inline constexpr std::size_t kFftSize = 512;
inline constexpr std::size_t kFftBins = kFftSize / 2 + 1;  // 257
inline constexpr std::size_t kFbankBins = 80;
inline constexpr std::size_t kParakeetBins = 128;

// T frames of `width` values each, row after row.
struct Frames {
  std::size_t rows = 0;
  std::size_t width = 0;
  std::vector<float> values;
};

// Natural-log mel energies of 25 ms frames every 10 ms (T x 80). Fewer than 400
// samples are padded with zeros, so there is always at least one frame.
Frames fbank(std::span<const float> samples);

// For each frame (at most 512 values, zero-padded) the 257 powers |X_k|^2 of its
// 512-point forward FFT.
std::vector<std::array<double, kFftBins>> fft_power(std::span<const std::vector<double>> frames);

// Rows of m stacked frames every n frames (edge frames repeated), each value v at
// position d turned into (v + neg_mean[d]) * inv_stddev[d]. Throws Error when n is 0
// or a list holds fewer than 80 * m values.
Frames lfr_cmvn(const Frames& fbank_frames, std::size_t m, std::size_t n, std::span<const float> neg_mean,
                std::span<const float> inv_stddev);

// 128 x T values stored bin after bin (bin b of frame t at b * T + t), each bin
// normalised over the frames; T = samples / 160 + 1. `rows` is 128, `width` is T.
Frames parakeet_features(std::span<const float> samples);

}  // namespace orvix::asr_onnx::frontend
