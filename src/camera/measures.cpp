/*
 * Measures, for each gray frame, how far the picture moved since the frame before and how sharp it
 * is. fft_setup fixes the analysis size, the window and the buffers once; measure_frame must then
 * get the frames in order, because each frame's spectra are swapped into the previous_ buffers for
 * the next call. A frame is scaled, windowed, transformed and correlated with those stored
 * spectra, and its FrameStat is appended to the analyser's list. finish hands that list over.
 */
#include "camera/measures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <unsupported/Eigen/FFT>

namespace orvix::camera {

// Double-precision mixed-radix transforms; the plans of each length are
// cached by the FFT object, the inverse left unnormalised.
struct Analyzer::Plans {
  Eigen::FFT<double> fft;
  std::vector<std::complex<double>> line_in;
  std::vector<std::complex<double>> line_out;
  // Buffers of one frame's work, kept so that no frame allocates them anew.
  Spectrum once, twice, previous_once, previous_twice, cross;
  std::vector<double> values, swapped;
  std::vector<float> plain, windowed, windowed_twice;

  // Unscaled leaves out the division by the length on the inverse, so a 2-D inverse comes back
  // multiplied by width × height; correlate divides by that product for its peak.
  Plans() { fft.SetFlag(Eigen::FFT<double>::Unscaled); }

  // Transforms every row, then every column, of a height × width buffer in place.
  void transform_2d(Spectrum& data, std::size_t width, std::size_t height, bool inverse) {
    // Sized for the longer side because rows and columns share it. Each line is transformed into
    // this buffer and copied back, so input and output never overlap.
    line_out.resize(std::max(width, height));
    for (std::size_t y = 0; y < height; ++y) {
      auto* row = data.data() + y * width;
      run(row, line_out.data(), width, inverse);
      std::copy_n(line_out.data(), width, row);
    }
    line_in.resize(height);
    for (std::size_t x = 0; x < width; ++x) {
      for (std::size_t y = 0; y < height; ++y) line_in[y] = data[y * width + x];
      run(line_in.data(), line_out.data(), height, inverse);
      for (std::size_t y = 0; y < height; ++y) data[y * width + x] = line_out[y];
    }
  }

 private:
  void run(const std::complex<double>* in, std::complex<double>* out, std::size_t n, bool inverse) {
    const auto length = static_cast<Eigen::Index>(n);
    if (inverse) fft.inv(out, in, length);
    else fft.fwd(out, in, length);
  }
};

Analyzer::Analyzer(Analyzer&&) noexcept = default;
Analyzer& Analyzer::operator=(Analyzer&&) noexcept = default;
Analyzer::~Analyzer() = default;

std::vector<FrameStat> Analyzer::finish() && {
  // Taken out before the rest is released. Afterwards plans_ is null, so this analyser must not be
  // given another frame; a new one comes from fft_setup.
  auto stats = std::move(stats_);
  plans_.reset();
  has_previous_ = false;
  window_ = {};
  return stats;
}

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();  // 2^-52

std::vector<double> hann(std::size_t n) {
  std::vector<double> weights(n);
  // A length of 1 would otherwise divide by zero. The weights fall to 0 at both ends: n = 5 gives
  // 0, 0.5, 1, 0.5, 0.
  const double span = n > 1 ? static_cast<double>(n - 1) : 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    weights[i] = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / span));
  }
  return weights;
}

void multiply_into(std::span<const float> a, std::span<const float> b, std::vector<float>& out) {
  out.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] * b[i];
}

// The mirrored neighbour of index i ± 1 inside 0..n-1, without repeating the edge.
std::size_t mirrored(std::ptrdiff_t i, std::size_t n) {
  // Tested first, since the cases below would give an index outside a single element. With n = 5,
  // index -1 maps to 1 and index 5 to 3.
  if (n == 1) return 0;
  if (i < 0) return 1;
  if (static_cast<std::size_t>(i) >= n) return n - 2;
  return static_cast<std::size_t>(i);
}

// The circular quadrant swap over the even part of the buffer; the last row
// or column of an odd size keeps its value.
void swap_quadrants(std::vector<double>& values, std::vector<double>& old, std::size_t width, std::size_t height) {
  const std::size_t half_h = height / 2;
  const std::size_t half_w = width / 2;
  if (half_h == 0 || half_w == 0) return;
  const std::size_t even_h = height & ~std::size_t{1};
  const std::size_t even_w = width & ~std::size_t{1};
  // The swap reads from a copy because it writes over its own source. Index 0, which stands for no
  // displacement, lands in the middle: at width 320, column 160 takes the value of column 0.
  old.assign(values.begin(), values.end());
  for (std::size_t y = 0; y < even_h; ++y) {
    const std::size_t from_y = (y + half_h) % even_h;
    for (std::size_t x = 0; x < even_w; ++x) {
      values[y * width + x] = old[from_y * width + (x + half_w) % even_w];
    }
  }
}

}  // namespace

std::size_t next_5_smooth(std::size_t n) {
  // Starts at 1 at the least, because 0 would divide by 2 without end in the loop below. 180 is
  // returned as it is; 181 leads to 192, the next number built from 2, 3 and 5 alone.
  for (std::size_t candidate = std::max<std::size_t>(n, 1);; ++candidate) {
    std::size_t rest = candidate;
    for (std::size_t factor : {2, 3, 5}) {
      while (rest % factor == 0) rest /= factor;
    }
    if (rest == 1) return candidate;
  }
}

Analyzer fft_setup(std::uint32_t width, std::uint32_t height) {
  Analyzer analyser;
  const double source_width = width == 0 ? 1.0 : static_cast<double>(width);
  // A 1920 × 1080 source gives 180 rows and an FFT height of 180, so exact_size holds; 1920 × 800
  // gives 133.3, cut to 133, and an FFT height of 135, so it does not.
  const double scaled = static_cast<double>(height) * static_cast<double>(Analyzer::kWidth) / source_width;
  analyser.height_ = std::max<std::size_t>(static_cast<std::size_t>(scaled), 2);
  analyser.fft_width_ = next_5_smooth(Analyzer::kWidth);
  analyser.fft_height_ = next_5_smooth(analyser.height_);

  const auto columns = hann(Analyzer::kWidth);
  const auto rows = hann(analyser.height_);
  analyser.window_.resize(analyser.height_ * Analyzer::kWidth);
  for (std::size_t y = 0; y < analyser.height_; ++y) {
    for (std::size_t x = 0; x < Analyzer::kWidth; ++x) {
      // The square root of the Hann product: applied once it weights by the root, applied twice by
      // the full product. The once and twice images of measure_frame rest on this.
      analyser.window_[y * Analyzer::kWidth + x] = std::sqrt(static_cast<float>(rows[y] * columns[x]));
    }
  }
  analyser.plans_ = std::make_unique<Analyzer::Plans>();
  return analyser;
}

std::vector<std::uint8_t> scale_gray(std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height,
                                     std::size_t out_width, std::size_t out_height) {
  struct Tap {
    std::size_t low, high;
    double fraction;
  };
  auto taps = [](std::size_t in, std::size_t out) {
    std::vector<Tap> result(out);
    for (std::size_t i = 0; i < out; ++i) {
      // Scaling 4 pixels to 2 puts output 0 at 0.5, halfway between inputs 0 and 1. Scaling 2 to 4
      // puts it at -0.25, before the first centre, so low is clamped to 0 and the fraction set to
      // 0, which repeats the edge pixel.
      const double position =
          (static_cast<double>(i) + 0.5) * static_cast<double>(in) / static_cast<double>(out) - 0.5;
      const double floor = std::floor(position);
      const auto low = static_cast<std::size_t>(std::clamp(floor, 0.0, static_cast<double>(in - 1)));
      const auto high = std::min(low + 1, in - 1);
      const double fraction = (floor < 0.0 || low == in - 1) ? 0.0 : position - floor;
      result[i] = {low, high, fraction};
    }
    return result;
  };
  std::vector<std::uint8_t> out(out_width * out_height);
  // Must come before taps, where in - 1 would wrap round for a size of 0. Too few pixels give an
  // all-zero image.
  if (width == 0 || height == 0 || pixels.size() < width * height) return out;
  const auto across = taps(width, out_width);
  const auto down = taps(height, out_height);
  for (std::size_t y = 0; y < out_height; ++y) {
    const auto* top = pixels.data() + down[y].low * width;
    const auto* bottom = pixels.data() + down[y].high * width;
    const double fy = down[y].fraction;
    for (std::size_t x = 0; x < out_width; ++x) {
      const auto& t = across[x];
      const double upper = top[t.low] * (1.0 - t.fraction) + top[t.high] * t.fraction;
      const double lower = bottom[t.low] * (1.0 - t.fraction) + bottom[t.high] * t.fraction;
      const double value = std::round(upper * (1.0 - fy) + lower * fy);
      out[y * out_width + x] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
    }
  }
  return out;
}

namespace {

void forward_spectrum_into(Analyzer::Plans& plans, std::size_t width, std::size_t fft_width, std::size_t fft_height,
                           std::size_t height, std::span<const float> image, Spectrum& spectrum) {
  // Clears the reused buffer as well as sizing it, or the padding below the image would keep
  // values of an earlier frame.
  spectrum.assign(fft_width * fft_height, {});
  const std::size_t rows = std::min(height, image.size() / width);
  for (std::size_t y = 0; y < rows; ++y) {
    for (std::size_t x = 0; x < width; ++x) spectrum[y * fft_width + x] = image[y * width + x];
  }
  plans.transform_2d(spectrum, fft_width, fft_height, false);
}

Shift correlate(Analyzer::Plans& plans, std::size_t w, std::size_t h, const Spectrum& previous,
                const Spectrum& current) {
  auto& cross = plans.cross;
  cross.assign(w * h, {});
  const std::size_t common = std::min({previous.size(), current.size(), cross.size()});
  for (std::size_t i = 0; i < common; ++i) {
    const auto product = previous[i] * std::conj(current[i]);
    // Dividing by the magnitude keeps just the phase, so strong and weak frequencies count alike;
    // the epsilon turns an empty bin into 0 instead of 0/0.
    cross[i] = product / (std::abs(product) + kEpsilon);
  }
  plans.transform_2d(cross, w, h, true);

  auto& values = plans.values;
  values.resize(cross.size());
  for (std::size_t i = 0; i < cross.size(); ++i) values[i] = cross[i].real();
  swap_quadrants(values, plans.swapped, w, h);

  const auto peak_at = static_cast<std::size_t>(std::max_element(values.begin(), values.end()) - values.begin());
  const std::size_t peak_y = peak_at / w;
  const std::size_t peak_x = peak_at % w;
  // The peak's position is refined as the value-weighted mean of up to 5 × 5 cells around it, cut
  // off at the borders. The lower bounds are compared before subtracting because the indices are
  // unsigned.
  double sum = 0.0, sum_x = 0.0, sum_y = 0.0;
  for (std::size_t y = peak_y >= 2 ? peak_y - 2 : 0; y <= std::min(peak_y + 2, h - 1); ++y) {
    for (std::size_t x = peak_x >= 2 ? peak_x - 2 : 0; x <= std::min(peak_x + 2, w - 1); ++x) {
      const double v = values[y * w + x];
      sum += v;
      sum_x += v * static_cast<double>(x);
      sum_y += v * static_cast<double>(y);
    }
  }
  Shift shift;
  // With w = 320, content that moved 3 pixels right peaks at column 157 and gives dx = 160 - 157 =
  // 3. For an all-black frame the sums are 0, so dx comes out as 160 but peak as 0; callers must
  // look at peak before they use the shift.
  shift.dx = static_cast<double>(w) / 2.0 - sum_x / (sum + kEpsilon);
  shift.dy = static_cast<double>(h) / 2.0 - sum_y / (sum + kEpsilon);
  shift.peak = sum / static_cast<double>(w * h);
  return shift;
}

}  // namespace

Spectrum forward_spectrum(Analyzer& analyser, std::span<const float> image) {
  Spectrum spectrum;
  forward_spectrum_into(*analyser.plans_, Analyzer::kWidth, analyser.fft_width_, analyser.fft_height_,
                        analyser.height_, image, spectrum);
  return spectrum;
}

Shift phase_correlate(Analyzer& analyser, const Spectrum& previous, const Spectrum& current) {
  return correlate(*analyser.plans_, analyser.fft_width_, analyser.fft_height_, previous, current);
}

double laplacian_variance(std::span<const float> image, std::size_t width, std::size_t height) {
  if (width == 0 || height == 0 || image.size() < width * height) return 0.0;
  double sum = 0.0;
  double sum_squares = 0.0;
  for (std::size_t y = 0; y < height; ++y) {
    const auto sy = static_cast<std::ptrdiff_t>(y);
    const float* up = image.data() + mirrored(sy - 1, height) * width;
    const float* row = image.data() + y * width;
    const float* down = image.data() + mirrored(sy + 1, height) * width;
    for (std::size_t x = 0; x < width; ++x) {
      const auto sx = static_cast<std::ptrdiff_t>(x);
      const float l = up[x] + down[x] + row[mirrored(sx - 1, width)] + row[mirrored(sx + 1, width)] - 4.0f * row[x];
      sum += l;
      sum_squares += static_cast<double>(l) * l;
    }
  }
  // Mean square minus squared mean, so one pass is enough. A flat image has a Laplacian of 0
  // everywhere and a variance of 0.
  const double n = static_cast<double>(width * height);
  const double mean = sum / n;
  return sum_squares / n - mean * mean;
}

void measure_frame(Analyzer& analyser, std::int64_t time_ms, std::span<const std::uint8_t> pixels,
                   std::uint32_t width, std::uint32_t height) {
  const std::size_t w = Analyzer::kWidth;
  const std::size_t h = analyser.height_;
  auto& plans = *analyser.plans_;
  // Declared outside the branch because pixels is pointed at it and read later.
  std::vector<std::uint8_t> scaled;
  if (width != w || height != h) {
    scaled = scale_gray(pixels, width, height, w, h);
    pixels = scaled;
  }
  plans.plain.assign(w * h, 0.0f);
  for (std::size_t i = 0; i < plans.plain.size() && i < pixels.size(); ++i) plans.plain[i] = pixels[i];
  multiply_into(plans.plain, analyser.window_, plans.windowed);

  FrameStat stat;
  stat.time_ms = time_ms;
  const auto spectrum_of = [&](std::span<const float> image, Spectrum& out) {
    forward_spectrum_into(plans, w, analyser.fft_width_, analyser.fft_height_, h, image, out);
  };
  spectrum_of(plans.windowed, plans.once);
  // The two versions differ only when the FFT needs no padding rows. Otherwise twice is a copy of
  // once, which makes motion_1 and motion_2 equal, and sharpness is taken from the unwindowed
  // image.
  if (analyser.exact_size()) {
    multiply_into(plans.windowed, analyser.window_, plans.windowed_twice);
    spectrum_of(plans.windowed_twice, plans.twice);
    stat.sharpness_1 = laplacian_variance(plans.windowed, w, h);
    stat.sharpness_2 = laplacian_variance(plans.windowed_twice, w, h);
  } else {
    plans.twice.assign(plans.once.begin(), plans.once.end());
    stat.sharpness_1 = stat.sharpness_2 = laplacian_variance(plans.plain, w, h);
  }
  if (analyser.has_previous_) {
    const auto fw = analyser.fft_width_, fh = analyser.fft_height_;
    stat.motion_1 = correlate(plans, fw, fh, plans.previous_once, plans.once);
    stat.motion_2 = correlate(plans, fw, fh, plans.previous_twice, plans.once);
  }
  analyser.stats_.push_back(stat);
  // Comes after the correlations, which still need the old spectra. Swapping passes this frame's
  // spectra on and gives the old buffers back for reuse without copying.
  std::swap(plans.previous_once, plans.once);
  std::swap(plans.previous_twice, plans.twice);
  analyser.has_previous_ = true;
}

}  // namespace orvix::camera
