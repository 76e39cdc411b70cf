// BlurHash: the DCT-like components of a picture in linear light, quantised
// and written in base 83. Single-precision arithmetic throughout, the same
// steps as the reference encoder, so the texts agree with it to the last character.
#include <cmath>
#include <numbers>

#include "error.hpp"
#include "visual.hpp"

namespace orvix::visual {
namespace {

// Turns 8-bit RGB pixels into a short base-83 text. `blurhash_encode` converts the samples to
// linear light, then has `basis_factor` project the picture onto one cosine pattern per component
// pair, with the average colour, pair (0, 0), first. The text follows in fixed order: component
// counts, quantised maximum, average colour in four digits, two digits for each further factor.
constexpr std::string_view kBase83 =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~";

// Writes the highest digit first, padded with "0"; a value of 83^length or more would lose its
// upper part. Example: 100 in two digits gives 1 and 17, "1H".
void append_base83(std::string& out, int value, int length) {
  for (int i = 1; i <= length; ++i) {
    int divisor = 1;
    for (int k = 0; k < length - i; ++k) divisor *= 83;
    out += kBase83[static_cast<std::size_t>((value / divisor) % 83)];
  }
}

float srgb_to_linear(int value) {
  float v = static_cast<float>(value) / 255;
  // The constants are doubles, so the arithmetic runs in double and is narrowed at the end; float
  // constants could shift the last bit.
  if (v <= 0.04045) return static_cast<float>(v / 12.92);
  return std::pow(static_cast<float>((v + 0.055) / 1.055), 2.4f);
}

int linear_to_srgb(float value) {
  float v = std::fmax(0.0f, std::fmin(1.0f, value));
  if (v <= 0.0031308) return static_cast<int>(v * 12.92 * 255 + 0.5);
  return static_cast<int>((1.055 * std::pow(v, static_cast<float>(1 / 2.4)) - 0.055) * 255 + 0.5);
}

float sign_pow(float value, float exponent) { return std::copysign(std::pow(std::fabs(value), exponent), value); }

struct Factor {
  float r = 0, g = 0, b = 0;
};

Factor basis_factor(const Rgb8Image& image, int cx, int cy, const std::vector<float>& linear) {
  Factor f;
  const int width = static_cast<int>(image.width);
  const int height = static_cast<int>(image.height);
  // Pattern (0, 0) is 1 everywhere and yields the plain mean; the others count double.
  const float normalisation = (cx == 0 && cy == 0) ? 1.0f : 2.0f;
  for (int y = 0; y < height; ++y) {
    const float basis_y = std::cos(static_cast<float>(std::numbers::pi * cy * y / height));
    for (int x = 0; x < width; ++x) {
      const float basis = std::cos(static_cast<float>(std::numbers::pi * cx * x / width)) * basis_y;
      const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
      f.r += basis * linear[at];
      f.g += basis * linear[at + 1];
      f.b += basis * linear[at + 2];
    }
  }
  const float scale = normalisation / static_cast<float>(width * height);
  return {f.r * scale, f.g * scale, f.b * scale};
}

// Maps -maximum..maximum to 0..18 with zero at 9. The signed square root gives small values finer
// steps: a quarter of the maximum becomes 0.5 * 9 + 9.5 = 14.
int quantise_ac(float value, float maximum) {
  return static_cast<int>(std::fmax(0.0f, std::fmin(18.0f, std::floor(sign_pow(value / maximum, 0.5f) * 9 + 9.5f))));
}

}  // namespace

std::string blurhash_encode(const Rgb8Image& image, int x_components, int y_components) {
  if (x_components < 1 || x_components > 9 || y_components < 1 || y_components > 9) {
    throw Error("blurhash components must lie between 1 and 9");
  }
  if (image.width == 0 || image.height == 0) throw Error("blurhash of an empty picture");
  std::vector<float> linear(image.pixels.size());
  for (std::size_t i = 0; i < linear.size(); ++i) linear[i] = srgb_to_linear(image.pixels[i]);

  std::vector<Factor> factors;
  for (int y = 0; y < y_components; ++y) {
    for (int x = 0; x < x_components; ++x) factors.push_back(basis_factor(image, x, y, linear));
  }

  std::string hash;
  // 4 x 3 components give 3 + 2 * 9 = 21, the digit "L".
  append_base83(hash, (x_components - 1) + (y_components - 1) * 9, 1);
  float maximum = 1;
  if (factors.size() > 1) {
    float actual = 0;
    for (std::size_t i = 1; i < factors.size(); ++i) {
      actual = std::fmax(std::fabs(factors[i].r), actual);
      actual = std::fmax(std::fabs(factors[i].g), actual);
      actual = std::fmax(std::fabs(factors[i].b), actual);
    }
    int quantised = static_cast<int>(std::fmax(0.0f, std::fmin(82.0f, std::floor(actual * 166 - 0.5f))));
    // Scales by the maximum as written to the text, not the measured one, so that a decoder can
    // undo it.
    maximum = (static_cast<float>(quantised) + 1) / 166;
    append_base83(hash, quantised, 1);
  } else {
    append_base83(hash, 0, 1);
  }
  const auto& dc = factors[0];
  append_base83(hash, (linear_to_srgb(dc.r) << 16) + (linear_to_srgb(dc.g) << 8) + linear_to_srgb(dc.b), 4);
  for (std::size_t i = 1; i < factors.size(); ++i) {
    const auto& ac = factors[i];
    // Three values of 0..18 stay below 19^3 = 6859, which fits two digits (83^2 = 6889).
    append_base83(hash, quantise_ac(ac.r, maximum) * 19 * 19 + quantise_ac(ac.g, maximum) * 19 + quantise_ac(ac.b, maximum),
                  2);
  }
  return hash;
}

}  // namespace orvix::visual
