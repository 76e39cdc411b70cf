// Picture decoding (JPEG through libjpeg-turbo, PNG through libpng), the
// 8-bit RGB form every analysis works on, and the two resamplers.
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "error.hpp"
#include "util.hpp"
#include "util/unique_fd.hpp"
#include "visual.hpp"

namespace orvix::visual {
namespace {

// Reads JPEG and PNG files and resamples RGB pictures. `read_picture` picks the decoder by the
// file's leading bytes and can stop at the header, which is all `image_dimensions` needs. The
// decoders keep gray, alpha and 16-bit samples in a `DecodedImage`; `to_rgb8` reduces that to the
// three-channel form the resamplers take. Both resamplers run through `resample` and differ only
// in the function that builds the weights. Failures leave as exceptions: libpng's jumps end in two
// small functions returning false, which `decode_png` turns into an `Error`.
enum class Format { jpeg, png };

using File = util::UniqueFile;

File open_file(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) throw os_error("open " + path, errno);
  return f;
}

Format sniff_format(std::FILE* f, const std::string& path) {
  unsigned char head[8] = {};
  auto n = std::fread(head, 1, sizeof head, f);
  // The PNG decoder reads the signature again through the same handle, so the position must go
  // back to the start.
  std::rewind(f);
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return Format::jpeg;
  if (n == 8 && png_sig_cmp(head, 0, 8) == 0) return Format::png;
  throw Error("unsupported picture format: " + path);
}

void check_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) throw Error("picture has no pixels");
  // Both limits are needed: two sides of 16384 pass the first but make 268 million pixels. At
  // width 16384 the height may reach 6103 (99,991,552 pixels). The product is widened to 64 bits
  // before multiplying.
  if (width > kMaxPictureSide || height > kMaxPictureSide ||
      static_cast<std::uint64_t>(width) * height > kMaxPicturePixels) {
    throw Error("picture too large: " + std::to_string(width) + "x" + std::to_string(height));
  }
}

// ---- JPEG ------------------------------------------------------------------

struct TjCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjCloser>;

std::string read_whole(const std::string& path) {
  int err = 0;
  auto data = util::read_file(path, err);
  if (!data) throw os_error("read " + path, err);
  return *data;
}

struct JpegHeader {
  int width = 0;
  int height = 0;
  int colorspace = 0;
};

JpegHeader jpeg_header(tjhandle handle, const std::string& data) {
  JpegHeader header;
  int subsampling = 0;
  if (tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<unsigned long>(data.size()), &header.width, &header.height, &subsampling,
                          &header.colorspace) != 0) {
    throw Error(std::string("jpeg header: ") + tjGetErrorStr2(handle));
  }
  return header;
}

TjHandle jpeg_decoder() {
  TjHandle handle(tjInitDecompress());
  // There is no handle to ask when creation failed, so the library's error text is read with a
  // null one.
  if (!handle) throw Error(std::string("jpeg decoder: ") + tjGetErrorStr2(nullptr));
  return handle;
}

DecodedImage decode_jpeg(const std::string& path) {
  auto data = read_whole(path);
  auto handle = jpeg_decoder();
  auto header = jpeg_header(handle.get(), data);
  // Must come before the buffer below, whose size is taken from the file's header.
  check_size(static_cast<std::uint32_t>(header.width), static_cast<std::uint32_t>(header.height));
  DecodedImage image;
  image.width = static_cast<std::uint32_t>(header.width);
  image.height = static_cast<std::uint32_t>(header.height);
  const bool gray = header.colorspace == TJCS_GRAY;
  const bool cmyk = header.colorspace == TJCS_CMYK || header.colorspace == TJCS_YCCK;
  // TurboJPEG does not convert CMYK or YCCK data to RGB, so both are decoded as CMYK and converted
  // by hand below.
  const int format = gray ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
  const int decoded_channels = tjPixelSize[format];
  std::vector<std::uint8_t> decoded(static_cast<std::size_t>(image.width) * image.height * decoded_channels);
  // A nonzero result also covers warnings, such as a file that ends early; the pixels decoded so
  // far are then kept, and only a fatal error throws. The pitch of 0 means rows without padding.
  if (tjDecompress2(handle.get(), reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<unsigned long>(data.size()), decoded.data(), header.width, 0, header.height, format,
                    TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(handle.get()) == TJERR_FATAL) {
    throw Error(std::string("jpeg: ") + tjGetErrorStr2(handle.get()));
  }
  if (!cmyk) {
    image.channels = decoded_channels;
    image.samples8 = std::move(decoded);
    return image;
  }
  // CMYK (as Adobe writes it, inverted) to RGB.
  image.channels = 3;
  image.samples8.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  for (std::size_t i = 0, o = 0; i < decoded.size(); i += 4, o += 3) {
    unsigned k = decoded[i + 3];
    // In inverted CMYK 255 means no ink, so each colour is simply multiplied by the black channel.
    // Adding 127 rounds the division: 200 with black 128 gives (25600 + 127) / 255 = 100.
    for (int c = 0; c < 3; ++c) image.samples8[o + c] = static_cast<std::uint8_t>((decoded[i + c] * k + 127) / 255);
  }
  return image;
}

// ---- PNG -------------------------------------------------------------------

// libpng reports failures by jumping back to `setjmp`; everything that must
// survive the jump lives in this object, outside the jumping function's locals.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[256] = "";

  PngReader() {
    // `this` is handed over as the error pointer, through which `on_error` finds the message
    // buffer. The object must therefore stay at its address, hence no copies and a `unique_ptr` as
    // its holder.
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, &PngReader::on_error, &PngReader::on_warning);
    if (png) info = png_create_info_struct(png);
  }
  // Also runs after a partly failed constructor: libpng accepts a null read struct here, and a
  // missing info struct is passed as null.
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  // libpng requires that its error callback does not return. The text is stored first, then
  // control jumps to the `setjmp` of whichever reading function is active.
  static void on_error(png_structp png, png_const_charp text) {
    auto* self = static_cast<PngReader*>(png_get_error_ptr(png));
    std::snprintf(self->message, sizeof self->message, "%s", text ? text : "error");
    png_longjmp(png, 1);
  }
  // Replaces libpng's default, which prints warnings to stderr.
  static void on_warning(png_structp, png_const_charp) {}
};

// The header of the open file, with the transforms that give 1 to 4 channels
// of 8 or 16 bits set up. False when libpng failed (the reader holds why).
bool png_read_header(PngReader& reader, std::FILE* f, DecodedImage& image) {
  // Each function that calls libpng sets its own jump target, since one set in a function that has
  // returned must not be jumped to.
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_init_io(reader.png, f);
  // Lifts libpng's own default limits on the sides, so that `check_size` decides and its message
  // names the size.
  png_set_user_limits(reader.png, 0x7fffffff, 0x7fffffff);
  png_read_info(reader.png, reader.info);
  image.width = png_get_image_width(reader.png, reader.info);
  image.height = png_get_image_height(reader.png, reader.info);
  const int color_type = png_get_color_type(reader.png, reader.info);
  const int depth = png_get_bit_depth(reader.png, reader.info);
  // Palette pictures become RGB, low-depth gray becomes 8 bits, and a tRNS chunk becomes an alpha
  // channel. A palette picture with transparency thus ends with 4 channels of 8 bits.
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(reader.png);
  if (color_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(reader.png);
  if (png_get_valid(reader.png, reader.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(reader.png);
  // PNG stores 16-bit samples high byte first.
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(reader.png);  // host order
  png_set_interlace_handling(reader.png);
  // Applies the transforms to the info struct, so it must follow all the settings above. The
  // channels and depth read next describe the output rows, not the file.
  png_read_update_info(reader.png, reader.info);
  image.channels = png_get_channels(reader.png, reader.info);
  image.bit_depth = png_get_bit_depth(reader.png, reader.info);
  return true;
}

bool png_read_pixels(PngReader& reader, std::uint8_t* pixels, std::size_t row_bytes, std::uint32_t height,
                     png_bytep* rows) {
  // A jump skips destructors, so this function holds no object that owns memory; the caller
  // allocates the row pointers and passes them in.
  if (setjmp(png_jmpbuf(reader.png))) return false;
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = pixels + y * row_bytes;
  png_read_image(reader.png, rows);
  // Reads the chunks after the pixels, so a failure there rejects the picture too.
  png_read_end(reader.png, nullptr);
  return true;
}

std::unique_ptr<PngReader> png_reader() {
  auto reader = std::make_unique<PngReader>();
  if (!reader->png || !reader->info) throw Error("png: out of memory");
  return reader;
}

DecodedImage decode_png(std::FILE* f, bool header_only) {
  auto reader = png_reader();
  DecodedImage image;
  if (!png_read_header(*reader, f, image)) throw Error(std::string("png: ") + reader->message);
  check_size(image.width, image.height);
  // The size check has already run, so a header-only read refuses an oversized PNG as well.
  if (header_only) return image;
  if (image.channels < 1 || image.channels > 4 || (image.bit_depth != 8 && image.bit_depth != 16)) {
    throw Error("png: unexpected layout");
  }
  const std::size_t samples = static_cast<std::size_t>(image.width) * image.height * image.channels;
  // Counted in bytes, not samples: a row of 100 RGBA pixels at 16 bits takes 100 * 4 * 2 = 800.
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * image.channels * (image.bit_depth / 8);
  std::uint8_t* pixels = nullptr;
  if (image.bit_depth == 8) {
    image.samples8.resize(samples);
    pixels = image.samples8.data();
  } else {
    image.samples16.resize(samples);
    pixels = reinterpret_cast<std::uint8_t*>(image.samples16.data());
  }
  std::vector<png_bytep> rows(image.height);
  if (!png_read_pixels(*reader, pixels, row_bytes, image.height, rows.data())) {
    throw Error(std::string("png: ") + reader->message);
  }
  return image;
}

// Scales with rounding to nearest: 65535 gives 255 and 32768 gives 128. The largest product, 65535
// * 255, fits in 32 bits.
std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) * 255 + 32767) / 65535); }

// ---- resampling ------------------------------------------------------------

struct Tap {
  // The source index that `weights[0]` belongs to; `weights[k]` applies to pixel `first + k`.
  std::uint32_t first = 0;
  std::vector<double> weights;  // normalised, from `first` on
};

// Area coverage of every source pixel under each of `out` equal spans of `in`.
std::vector<Tap> box_taps(std::uint32_t in, std::uint32_t out) {
  std::vector<Tap> taps(out);
  // Source pixels per output pixel. For 5 to 2 it is 2.5: output 0 spans 0 to 2.5 and weighs
  // pixels 0, 1, 2 with 0.4, 0.4, 0.2; output 1 starts at pixel 2 with 0.2, 0.4, 0.4.
  const double scale = static_cast<double>(in) / out;
  for (std::uint32_t o = 0; o < out; ++o) {
    const double start = o * scale;
    const double end = (o + 1) * scale;
    auto first = static_cast<std::uint32_t>(std::floor(start));
    // A span ending exactly on a pixel border does not touch the next pixel, hence the minus 1.
    // The minimum keeps a rounded-up end from pointing past the source.
    auto last = std::min<std::uint32_t>(in - 1, static_cast<std::uint32_t>(std::ceil(end)) - 1);
    taps[o].first = first;
    for (std::uint32_t i = first; i <= last; ++i) {
      double cover = std::min(end, i + 1.0) - std::max(start, static_cast<double>(i));
      taps[o].weights.push_back(std::max(cover, 0.0) / scale);
    }
  }
  return taps;
}

// A triangle kernel of radius 1, stretched by the shrink factor.
std::vector<Tap> linear_taps(std::uint32_t in, std::uint32_t out) {
  std::vector<Tap> taps(out);
  const double ratio = static_cast<double>(in) / out;
  // At least 1, so enlarging blends neighbouring pixels, while shrinking widens the kernel to take
  // in the pixels that would otherwise be skipped.
  const double stretch = std::max(ratio, 1.0);
  for (std::uint32_t o = 0; o < out; ++o) {
    // Pixel centres lie at half positions. For 4 to 2 the first centre is 1.0 with stretch 2:
    // pixels 0, 1, 2 weigh 0.75, 0.75, 0.25 before division by their sum, 1.75.
    const double centre = (o + 0.5) * ratio;
    auto lo = static_cast<long long>(std::floor(centre - stretch));
    auto hi = static_cast<long long>(std::ceil(centre + stretch));
    lo = std::max(lo, 0LL);
    hi = std::min(hi, static_cast<long long>(in));
    double sum = 0;
    Tap tap;
    tap.first = static_cast<std::uint32_t>(lo);
    for (long long i = lo; i < hi; ++i) {
      double w = std::max(0.0, 1.0 - std::abs((i + 0.5 - centre) / stretch));
      tap.weights.push_back(w);
      sum += w;
    }
    if (sum <= 0) {  // cannot happen for a centre inside the source; keep the nearest pixel
      auto nearest = std::min<std::uint32_t>(static_cast<std::uint32_t>(centre), in - 1);
      tap = Tap{nearest, {1.0}};
      sum = 1.0;
    }
    // At the borders part of the kernel is cut off; dividing by the remaining sum keeps edge
    // pixels from turning darker.
    for (auto& w : tap.weights) w /= sum;
    taps[o] = std::move(tap);
  }
  return taps;
}

// The clamp must precede the cast, because converting an out-of-range double to an 8-bit integer
// is undefined.
std::uint8_t clamp_round(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

// Separable resampling: rows first into floats, then columns.
Rgb8Image resample(const Rgb8Image& image, std::uint32_t width, std::uint32_t height,
                   std::vector<Tap> (*taps_for)(std::uint32_t, std::uint32_t)) {
  // Also protects the weight builders, which divide by the output size and subtract 1 from the
  // input size.
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) throw Error("resize of an empty picture");
  // Weights depend on the column or the row alone, so each set is built once and reused across the
  // whole picture.
  const auto across = taps_for(image.width, width);
  const auto down = taps_for(image.height, height);
  // Already at the target width but still at the source height. Keeping doubles means the values
  // are rounded only once, after the second pass.
  std::vector<double> rows(static_cast<std::size_t>(width) * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 3;
    double* dst = rows.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[3] = {0, 0, 0};
      const auto& tap = across[x];
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        const std::uint8_t* p = src + (tap.first + k) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += tap.weights[k] * p[c];
      }
      for (int c = 0; c < 3; ++c) dst[x * 3 + c] = acc[c];
    }
  }
  Rgb8Image out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto& tap = down[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[3] = {0, 0, 0};
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        // The stride is the target width, since the first pass has already resized the rows.
        const double* p = rows.data() + ((tap.first + k) * width + x) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += tap.weights[k] * p[c];
      }
      for (int c = 0; c < 3; ++c) out.pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] = clamp_round(acc[c]);
    }
  }
  return out;
}

DecodedImage read_picture(const std::string& path, bool header_only) {
  auto f = open_file(path);
  if (sniff_format(f.get(), path) == Format::png) return decode_png(f.get(), header_only);
  // The JPEG path reads the file anew by its path, so this handle is no longer needed.
  f.reset();
  if (!header_only) return decode_jpeg(path);
  auto data = read_whole(path);
  auto handle = jpeg_decoder();
  auto header = jpeg_header(handle.get(), data);
  DecodedImage image;
  image.width = static_cast<std::uint32_t>(header.width);
  image.height = static_cast<std::uint32_t>(header.height);
  return image;
}

}  // namespace

DecodedImage decode_image_file(const std::string& path) { return read_picture(path, false); }

std::pair<std::uint32_t, std::uint32_t> image_dimensions(const std::string& path) {
  auto image = read_picture(path, true);
  return {image.width, image.height};
}

Rgb8Image to_rgb8(const DecodedImage& image) {
  Rgb8Image out{image.width, image.height, {}};
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  out.pixels.resize(count * 3);
  const bool color = image.channels >= 3;
  for (std::size_t i = 0; i < count; ++i) {
    for (int c = 0; c < 3; ++c) {
      // The channel count is the stride, which steps over alpha. Pixel 3 of an RGBA picture reads
      // samples 12, 13, 14; of a gray and alpha picture it reads sample 6 three times.
      const std::size_t at = i * image.channels + (color ? c : 0);
      out.pixels[i * 3 + c] = image.bit_depth == 16 ? to8(image.samples16[at]) : image.samples8[at];
    }
  }
  return out;
}

Rgb8Image decode_rgb8(const std::string& path) {
  return with_context("decode " + path, [&] { return to_rgb8(decode_image_file(path)); });
}

Rgb8Image resize_box(const Rgb8Image& image, std::uint32_t width, std::uint32_t height) {
  return resample(image, width, height, &box_taps);
}

Rgb8Image resize_linear(const Rgb8Image& image, std::uint32_t width, std::uint32_t height) {
  return resample(image, width, height, &linear_taps);
}

}  // namespace orvix::visual
