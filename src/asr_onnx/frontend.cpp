/*
 * Computes log-mel features from samples by two routes: fbank, whose rows lfr_cmvn then stacks and
 * normalises, and parakeet_features, which does its own normalising. Both step through the signal
 * 160 samples at a time, window a frame, take its power spectrum, sum it through triangular mel
 * filters and take the logarithm. They differ in window, mel scale, pre-emphasis, log floor and
 * memory layout. Filter banks, windows and FFT tables are function-local statics, built once on
 * first use under C++'s thread-safe initialisation and only read afterwards.
 */
#include "asr_onnx/frontend.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include <fmt/format.h>

#include "error.hpp"

namespace orvix::asr_onnx::frontend {
namespace {

// The divisor 399 in both windows and the bounds 56 and 455 in centred_hann are written out for
// this length and must change with it.
constexpr std::size_t kFrameLength = 400;
constexpr std::size_t kFrameShift = 160;
constexpr double kPreemphasis = 0.97;
constexpr double kSampleRate = 16000.0;

// A triangle filter kept as the range of FFT bins it touches; bins outside have
// weight 0, so skipping them leaves every sum unchanged.
struct Filter {
  std::size_t first = 0;
  std::vector<double> weights;
};

using Bank = std::vector<Filter>;

// Trims zeros at both ends and keeps any in between. With non-zero weights in bins 3 to 6, first
// is 3 and four weights remain. An all-zero filter ends up with no weights, so its energy is 0 and
// the caller's floor has to keep the logarithm finite.
Filter sparse(const std::array<double, kFftBins>& dense) {
  std::size_t first = 0;
  while (first < kFftBins && dense[first] == 0.0) ++first;
  std::size_t last = kFftBins;
  while (last > first && dense[last - 1] == 0.0) --last;
  return Filter{first, std::vector<double>(dense.begin() + static_cast<std::ptrdiff_t>(first),
                                           dense.begin() + static_cast<std::ptrdiff_t>(last))};
}

double filter_energy(const Filter& filter, const std::array<double, kFftBins>& power) {
  double sum = 0.0;
  for (std::size_t i = 0; i < filter.weights.size(); ++i) sum += filter.weights[i] * power[filter.first + i];
  return sum;
}

// The lower of the rising and the falling line, cut off at 0, with 1 at the centre. For edges 0,
// 10 and 30, both x = 5 and x = 20 give 0.5. The edges must be strictly increasing, or a division
// by zero follows.
double triangle(double x, double left, double centre, double right) {
  return std::max(0.0, std::min((x - left) / (centre - left), (right - x) / (right - centre)));
}

double kaldi_mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

const Bank& fbank_filters() {
  static const Bank bank = [] {
    const double low = kaldi_mel(20.0), high = kaldi_mel(8000.0);
    std::array<double, kFbankBins + 2> edges{};
    // 82 edges make 81 equal mel steps, so 81 is the bin count plus one. Filter m spans edges m to
    // m + 2 and therefore overlaps its neighbour by half.
    for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = low + static_cast<double>(i) * (high - low) / 81.0;
    Bank filters;
    for (std::size_t m = 0; m < kFbankBins; ++m) {
      std::array<double, kFftBins> dense{};
      for (std::size_t k = 0; k < kFftBins; ++k) {
        // The bin's frequency is converted to mel first, so these triangles have straight sides on
        // the mel scale; those of parakeet_filters are straight in Hz.
        double bin = kaldi_mel(static_cast<double>(k) * kSampleRate / static_cast<double>(kFftSize));
        dense[k] = triangle(bin, edges[m], edges[m + 1], edges[m + 2]);
      }
      filters.push_back(sparse(dense));
    }
    return filters;
  }();
  return bank;
}

// The scale is linear below 1000 Hz and logarithmic from there. The two parts meet because 1000 /
// (200 / 3) is 15, and 27 log steps further, mel 42 is 6400 Hz.
constexpr double kSlaneyStep = 200.0 / 3.0;
constexpr double kSlaneyBreakHz = 1000.0;
constexpr double kSlaneyBreakMel = 15.0;
const double kSlaneyLogStep = std::log(6.4) / 27.0;

double slaney_mel(double hz) {
  return hz < kSlaneyBreakHz ? hz / kSlaneyStep : kSlaneyBreakMel + std::log(hz / kSlaneyBreakHz) / kSlaneyLogStep;
}

// The inverse of slaney_mel, used to bring evenly spaced mel edges back to Hz.
double slaney_hz(double mel) {
  return mel < kSlaneyBreakMel ? mel * kSlaneyStep : kSlaneyBreakHz * std::exp(kSlaneyLogStep * (mel - kSlaneyBreakMel));
}

const Bank& parakeet_filters() {
  static const Bank bank = [] {
    const double top = slaney_mel(8000.0);
    std::array<double, kParakeetBins + 2> edges{};
    for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = slaney_hz(static_cast<double>(i) * top / 129.0);
    Bank filters;
    for (std::size_t m = 0; m < kParakeetBins; ++m) {
      std::array<double, kFftBins> dense{};
      // Scales each triangle to unit area over Hz: one that is 100 Hz wide peaks at 0.02. Wide
      // high-frequency filters thus do not outweigh narrow ones.
      const double area = 2.0 / (edges[m + 2] - edges[m]);
      for (std::size_t k = 0; k < kFftBins; ++k) {
        // 31.25 Hz is the bin spacing, 16000 / 512, and has to follow the FFT size.
        dense[k] = triangle(static_cast<double>(k) * 31.25, edges[m], edges[m + 1], edges[m + 2]) * area;
      }
      filters.push_back(sparse(dense));
    }
    return filters;
  }();
  return bank;
}

// A 512-point real transform done as a 256-point complex one over the even and odd
// samples, then split: twiddles e^(-2 pi i k / 512) for k = 0..256, and the 8-bit
// reversed order of the half-size transform.
constexpr std::size_t kHalf = kFftSize / 2;

struct FftTables {
  std::array<std::complex<double>, kHalf + 1> twiddles;
  std::array<std::size_t, kHalf> reversed;
};

const FftTables& fft_tables() {
  static const FftTables tables = [] {
    FftTables t{};
    for (std::size_t k = 0; k <= kHalf; ++k) {
      double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(kFftSize);
      t.twiddles[k] = {std::cos(angle), std::sin(angle)};
    }
    // 256 is 2 to the power 8; this count must change together with kHalf.
    constexpr int kBits = 8;
    for (std::size_t i = 0; i < kHalf; ++i) {
      std::size_t r = 0;
      // Bit b moves to position 7 - b: index 1 goes to 128, and index 6 to 96.
      for (int b = 0; b < kBits; ++b) r |= ((i >> b) & 1U) << (kBits - 1 - b);
      t.reversed[i] = r;
    }
    return t;
  }();
  return tables;
}

// Written out: std::complex's operator* also handles infinities (a library call per
// product), which finite samples never need.
std::complex<double> times(std::complex<double> a, std::complex<double> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Power spectrum of `count` (at most 512) real values, zero-padded to 512.
void power_spectrum(const double* values, std::size_t count, std::array<double, kFftBins>& power) {
  const auto& tables = fft_tables();
  count = std::min(count, kFftSize);
  std::array<std::complex<double>, kHalf> z{};
  for (std::size_t n = 0; n < kHalf; ++n) {
    double even = 2 * n < count ? values[2 * n] : 0.0;
    double odd = 2 * n + 1 < count ? values[2 * n + 1] : 0.0;
    // Even samples become real parts and odd ones imaginary parts. Storing them in bit-reversed
    // order lets the passes below work in place and end in natural order.
    z[tables.reversed[n]] = {even, odd};
  }
  for (std::size_t half = 1; half < kHalf; half *= 2) {
    const std::size_t stride = kFftSize / (2 * half);  // e^(-2 pi i j / (2 half)) is twiddles[j * stride]
    for (std::size_t start = 0; start < kHalf; start += 2 * half) {
      for (std::size_t j = 0; j < half; ++j) {
        // The product is taken before either slot is overwritten, and the difference is stored
        // before the sum, because both need the old z[start + j].
        const std::complex<double> odd = times(tables.twiddles[j * stride], z[start + j + half]);
        z[start + j + half] = z[start + j] - odd;
        z[start + j] += odd;
      }
    }
  }
  for (std::size_t k = 0; k <= kHalf; ++k) {
    // The half-size transform repeats every 256 bins, hence the modulo: k = 0 and k = 256 both
    // pair z[0] with itself, while k = 1 pairs with z[255].
    const std::complex<double> a = z[k % kHalf], b = std::conj(z[(kHalf - k) % kHalf]);
    const std::complex<double> even = (a + b) * 0.5;
    const std::complex<double> diff = (a - b) * 0.5;
    const std::complex<double> odd(diff.imag(), -diff.real());  // diff / i
    // std::norm is the squared magnitude, so this is already power and needs no further squaring.
    power[k] = std::norm(even + times(tables.twiddles[k], odd));
  }
}

// A Hann window raised to the power 0.85. Dividing by 399 rather than 400 makes it symmetric, with
// 0 at both ends.
const std::array<double, kFrameLength>& povey_window() {
  static const std::array<double, kFrameLength> window = [] {
    std::array<double, kFrameLength> w{};
    for (std::size_t k = 0; k < kFrameLength; ++k) {
      w[k] = std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / 399.0), 0.85);
    }
    return w;
  }();
  return window;
}

// A 400-point Hann window in the middle of 512 points, with 56 zeros on either side.
const std::array<double, kFftSize>& centred_hann() {
  static const std::array<double, kFftSize> window = [] {
    std::array<double, kFftSize> w{};
    for (std::size_t j = 56; j <= 455; ++j) {
      w[j] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j - 56) / 399.0);
    }
    return w;
  }();
  return window;
}

}  // namespace

std::vector<std::array<double, kFftBins>> fft_power(std::span<const std::vector<double>> frames) {
  std::vector<std::array<double, kFftBins>> powers(frames.size());
  // Frames are independent of each other; values past the 512th are ignored by power_spectrum.
  for (std::size_t i = 0; i < frames.size(); ++i) power_spectrum(frames[i].data(), frames[i].size(), powers[i]);
  return powers;
}

Frames fbank(std::span<const float> samples) {
  std::vector<double> scaled(std::max(samples.size(), kFrameLength), 0.0);
  // Brings samples from the -1 to 1 range up to 16-bit scale: 0.5 becomes 16384.
  for (std::size_t i = 0; i < samples.size(); ++i) scaled[i] = static_cast<double>(samples[i]) * 32768.0;
  // Only whole frames count: 16000 samples give 15600 / 160 + 1 = 98. The minimum size set above
  // keeps the unsigned subtraction from wrapping.
  const std::size_t rows = (scaled.size() - kFrameLength) / kFrameShift + 1;
  const auto& window = povey_window();
  const auto& filters = fbank_filters();
  Frames out{rows, kFbankBins, std::vector<float>(rows * kFbankBins)};
  std::array<double, kFrameLength> frame{};
  std::array<double, kFftBins> power{};
  for (std::size_t t = 0; t < rows; ++t) {
    const double* from = scaled.data() + t * kFrameShift;
    double mean = 0.0;
    for (std::size_t k = 0; k < kFrameLength; ++k) mean += from[k];
    mean /= static_cast<double>(kFrameLength);
    for (std::size_t k = 0; k < kFrameLength; ++k) frame[k] = from[k] - mean;
    // Runs from the end so that frame[k - 1] still holds its unfiltered value. The first sample
    // has no predecessor in the frame and uses itself, which leaves 0.03 of it.
    for (std::size_t k = kFrameLength - 1; k > 0; --k) frame[k] -= kPreemphasis * frame[k - 1];
    frame[0] -= kPreemphasis * frame[0];
    for (std::size_t k = 0; k < kFrameLength; ++k) frame[k] *= window[k];
    power_spectrum(frame.data(), frame.size(), power);
    for (std::size_t m = 0; m < kFbankBins; ++m) {
      // The lower limit keeps silence finite, at about -15.94.
      out.values[t * kFbankBins + m] = static_cast<float>(std::log(std::max(filter_energy(filters[m], power), 1.1920929e-7)));
    }
  }
  return out;
}

Frames lfr_cmvn(const Frames& fbank_frames, std::size_t m, std::size_t n, std::span<const float> neg_mean,
                std::span<const float> inv_stddev) {
  const std::size_t width = fbank_frames.width * m;
  if (n == 0) throw Error("low frame rate window shift is 0");
  // Longer lists are accepted; entries past width are not read.
  if (neg_mean.size() < width || inv_stddev.size() < width) {
    throw Error(fmt::format("low frame rate normalisation needs {} values, neg_mean has {} and inv_stddev {}", width,
                            neg_mean.size(), inv_stddev.size()));
  }
  const std::size_t total = fbank_frames.rows;
  if (total == 0) return Frames{0, width, {}};
  // Rounds up so that the last frames get a row too: 98 frames with n = 6 make 17 rows.
  const std::size_t rows = (total + n - 1) / n;
  Frames out{rows, width, std::vector<float>(rows * width)};
  // The window reaches (m - 1) / 2 frames back, which is 3 for m = 7. The conditional keeps m = 0
  // from wrapping below zero.
  const auto back = static_cast<std::ptrdiff_t>((m - (m > 0 ? 1 : 0)) / 2);
  for (std::size_t i = 0; i < rows; ++i) {
    float* row = out.values.data() + i * width;
    for (std::size_t q = 0; q < m; ++q) {
      std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i * n) - back + static_cast<std::ptrdiff_t>(q);
      // j is signed because it starts before the first frame: for m = 7, row 0 takes frames 0, 0,
      // 0, 0, 1, 2, 3. The end is held at the last frame in the same way.
      auto source = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(j, 0, static_cast<std::ptrdiff_t>(total) - 1));
      const float* frame = fbank_frames.values.data() + source * fbank_frames.width;
      for (std::size_t k = 0; k < fbank_frames.width; ++k) {
        std::size_t d = q * fbank_frames.width + k;
        // Statistics belong to the position in the stacked row, not to the mel bin, so a frame is
        // scaled differently in each slot it fills.
        row[d] = static_cast<float>((static_cast<double>(frame[k]) + neg_mean[d]) * inv_stddev[d]);
      }
    }
  }
  return out;
}

Frames parakeet_features(std::span<const float> samples) {
  constexpr std::size_t kPad = kFftSize / 2;
  // With 256 zeros on both sides, frame t is centred on sample 160 * t, and the last frame still
  // ends inside the buffer.
  std::vector<double> padded(samples.size() + 2 * kPad, 0.0);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Pre-emphasis runs once over the whole signal here, not per frame as in fbank, and the first
    // sample keeps its value.
    double previous = i == 0 ? 0.0 : static_cast<double>(samples[i - 1]);
    padded[kPad + i] = static_cast<double>(samples[i]) - kPreemphasis * previous;
  }
  const std::size_t frames = samples.size() / kFrameShift + 1;
  const auto& window = centred_hann();
  const auto& filters = parakeet_filters();
  std::vector<double> logs(kParakeetBins * frames);
  std::array<double, kFftSize> frame{};
  std::array<double, kFftBins> power{};
  const double floor = std::ldexp(1.0, -24);
  for (std::size_t t = 0; t < frames; ++t) {
    const double* from = padded.data() + t * kFrameShift;
    for (std::size_t j = 0; j < kFftSize; ++j) frame[j] = from[j] * window[j];
    power_spectrum(frame.data(), frame.size(), power);
    // The floor is added rather than used as a lower limit, so it shifts every energy slightly;
    // zero energy gives about -16.64.
    for (std::size_t b = 0; b < kParakeetBins; ++b) logs[b * frames + t] = std::log(filter_energy(filters[b], power) + floor);
  }
  Frames out{kParakeetBins, frames, std::vector<float>(kParakeetBins * frames)};
  // The variance divides by T - 1. With a single frame the divisor is held at 1 and each output is
  // 0.
  const double divisor = static_cast<double>(std::max<std::size_t>(frames - 1, 1));
  for (std::size_t b = 0; b < kParakeetBins; ++b) {
    const double* bin = logs.data() + b * frames;
    double mean = 0.0;
    for (std::size_t t = 0; t < frames; ++t) mean += bin[t];
    mean /= static_cast<double>(frames);
    double squares = 0.0;
    for (std::size_t t = 0; t < frames; ++t) squares += (bin[t] - mean) * (bin[t] - mean);
    // The small constant keeps a bin that does not vary over time from dividing by zero.
    const double sigma = std::sqrt(squares / divisor) + 1e-5;
    for (std::size_t t = 0; t < frames; ++t) out.values[b * frames + t] = static_cast<float>((bin[t] - mean) / sigma);
  }
  return out;
}

}  // namespace orvix::asr_onnx::frontend
