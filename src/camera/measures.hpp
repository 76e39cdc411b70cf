// Camera measures of a video's gray frames: motion between consecutive frames
// by FFT phase correlation and sharpness by the variance of the Laplacian,
// measured on frames scaled to 320 pixels wide.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orvix::camera {

// The motion between two consecutive frames, in pixels of the 320-wide
// analysis frame; `peak` is 1 for identical frames and small when the frames
// do not correlate.
struct Shift {
  double dx = 0.0;
  double dy = 0.0;
  double peak = 0.0;
  bool operator==(const Shift&) const = default;
};

// One analysed frame. Both motions are absent for the first frame of a decode.
struct FrameStat {
  std::optional<Shift> motion_1;  // previous and this frame, both windowed once
  std::optional<Shift> motion_2;  // previous frame windowed twice, this one once
  std::int64_t time_ms = 0;
  double sharpness_1 = 0.0;
  double sharpness_2 = 0.0;
  bool operator==(const FrameStat&) const = default;
};

using Spectrum = std::vector<std::complex<double>>;

// The analysis of one decode: created at its first frame, fed every frame in
// order, finished at the end.
class Analyzer {
 public:
  static constexpr std::size_t kWidth = 320;

  Analyzer(Analyzer&&) noexcept;
  Analyzer& operator=(Analyzer&&) noexcept;
  ~Analyzer();

  std::size_t width() const { return kWidth; }
  std::size_t height() const { return height_; }
  std::size_t fft_width() const { return fft_width_; }
  std::size_t fft_height() const { return fft_height_; }
  bool exact_size() const { return fft_height_ == height_; }
  // height × 320 values, rows top to bottom.
  const std::vector<float>& window() const { return window_; }
  const std::vector<FrameStat>& stats() const { return stats_; }

  // The statistics; the rest of the analyser is released.
  std::vector<FrameStat> finish() &&;

  struct Plans;

 private:
  Analyzer() = default;
  friend Analyzer fft_setup(std::uint32_t width, std::uint32_t height);
  friend void measure_frame(Analyzer& analyser, std::int64_t time_ms, std::span<const std::uint8_t> pixels,
                            std::uint32_t width, std::uint32_t height);
  friend Spectrum forward_spectrum(Analyzer& analyser, std::span<const float> image);
  friend Shift phase_correlate(Analyzer& analyser, const Spectrum& previous, const Spectrum& current);

  std::size_t height_ = 0;
  std::size_t fft_width_ = 0;
  std::size_t fft_height_ = 0;
  std::vector<float> window_;
  std::unique_ptr<Plans> plans_;  // with the buffers reused from frame to frame
  bool has_previous_ = false;
  std::vector<FrameStat> stats_;
};

// The smallest number not below `n` with no prime factor above 5 (1 for 0).
std::size_t next_5_smooth(std::size_t n);

// The analyser for frames of `width` × `height`: analysis height
// trunc(height × 320 / width), at least 2; a width of 0 counts as 1.
Analyzer fft_setup(std::uint32_t width, std::uint32_t height);

// Measures one gray frame (one byte a pixel, rows top to bottom).
void measure_frame(Analyzer& analyser, std::int64_t time_ms, std::span<const std::uint8_t> pixels,
                   std::uint32_t width, std::uint32_t height);

// Bilinear scaling with pixel centres at half-integer positions, rounded to
// the nearest value.
std::vector<std::uint8_t> scale_gray(std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height,
                                     std::size_t out_width, std::size_t out_height);

// The unnormalised 2-D spectrum of an analysis-sized image, zero-padded below
// to the FFT height.
Spectrum forward_spectrum(Analyzer& analyser, std::span<const float> image);

// The shift that turns the previous frame into the current one.
Shift phase_correlate(Analyzer& analyser, const Spectrum& previous, const Spectrum& current);

// Variance of the 4-neighbour Laplacian with mirrored borders.
double laplacian_variance(std::span<const float> image, std::size_t width, std::size_t height);

}  // namespace orvix::camera
