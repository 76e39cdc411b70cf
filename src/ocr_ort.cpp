#include "ocr_ort.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "thread_budget.hpp"
#include "util.hpp"
#include "util/number.hpp"
#include "util/unicode.hpp"
#include "visual.hpp"

namespace orvix::ocr_ort {
namespace {

namespace rt = asr_onnx::runtime;

constexpr std::string_view kTarget = "orvix_engine::ocr_ort";

constexpr std::size_t kMinMainKeys = 1000;
constexpr double kDefaultBandFraction = 0.35;
constexpr float kDefaultMinScore = 0.5f;
constexpr float kLatinMargin = 0.1f;
// The detector's input is at most this long: a video frame comes from the
// keyframes at most 640 pixels wide, and bigger frames are scaled to 960; a
// still picture is read once and its print can be small, so up to a full-HD
// one is searched at its own size (scaled to 960, print 12 to 14 pixels high in
// a 1920 x 1080 picture was no longer found).
constexpr double kFrameDetectionLongSide = 960.0;
constexpr double kPictureDetectionLongSide = 1920.0;
constexpr std::size_t kBlock = 32;
constexpr float kBitmapThreshold = 0.3f;
constexpr std::size_t kMaxRegions = 1000;
constexpr double kMinHullArea = 9.0;
constexpr double kMinShortSide = 3.0;
constexpr double kMinBoxScore = 0.6;
constexpr double kUnclipRatio = 1.5;
constexpr std::size_t kMaxBoxes = 64;
constexpr std::size_t kRecHeight = 48;
// Rows put above and below a line crop before it is scaled to the recogniser's
// height, each as this share of the crop's height. Scaled as the detector's box
// cuts it, so that the box fills all 48 rows, a line of English comes out with
// its words run together ("Marketopensatnine"); with the box at 2/3 of the
// height the recogniser keeps more gaps between the words, and Chinese lines
// read as before. A line crop under 24 rows (print of 12 to 16 pixels) gets a
// smaller margin: shrunk further, its letters start to go.
constexpr double kRecMarginShare = 0.25;
constexpr double kSmallRecMarginShare = 0.1;
constexpr std::size_t kSmallLineRows = 24;
// Where a line's words are, from its own ink (see with_word_gaps): the share
// of pixels below which a side's reach is taken, the share of that reach that
// is ink, how close the weaker side must reach to count too, the least reach
// that is ink at all, the share of the fullest row that puts a row in the main
// band, the share of the band left out at its top and bottom, and the share of
// the band's height a blank column may still hold.
constexpr double kInkReachShare = 0.98;
constexpr float kInkCut = 0.5f;
constexpr float kOutlineReach = 0.8f;
constexpr float kMinInkContrast = 24.0f;
constexpr double kBodyRowShare = 0.35;
constexpr double kBodyTrim = 0.2;
constexpr double kBlankTolerance = 0.1;
// A line crop wider than kLongLineRows times its box's height is read in
// pieces up to kPieceRows times as wide, cut at blank runs at least this share
// of its ink band's height (a word's gap; the gaps between letters are a
// fraction of it).
constexpr double kLongLineRows = 20.0;
constexpr double kPieceRows = 12.0;
constexpr double kPieceGapBody = 0.5;
// A cut beside a mark takes a space when its gap is at least this share of
// the line's cuts between words.
constexpr double kMarkJointShare = 0.8;
// Columns put before and after a long line's crop where it ends in blank, as
// this share of its box's height: read up to the crop's edge, the recogniser
// drops the full stop or the comma after the last word ("upper water" for
// "upper water.") when next to no background follows it, as a long line's
// crop is moved on to just past its ink.
constexpr double kRecEndShare = 0.25;
// How far, as a share of the box's height, an end of a line's box that lies
// in ink may be moved on to take in the rest of that ink.
constexpr double kInkEndShare = 0.3;
constexpr std::size_t kRecMinWidth = 8;
constexpr std::size_t kRecMaxWidth = 3200;
constexpr std::uint64_t kCpuExtraMb = 300;
// The sessions keep a run's working memory in their arenas for the next run
// when its input is at most a detector's input of 1.5 million pixels (every
// video frame; a landscape picture, a 4:3 or 3:4 photo or a 4:5 portrait as
// the picture road reads them): handed back after every run, the pages of the
// next run's scratch were faulted in anew, a fifth of a picture's processor
// time. What the detector keeps for such a picture is about the working
// memory the budget admits the sessions with (kCpuExtraMb); a larger picture
// hands its scratch back when its run ends, and the end of the analysis drops
// the sessions with all they kept. A line's run is far under the bound.
constexpr std::size_t kKeptScratchValues = 3 * 1'500'000;
constexpr std::uint64_t kGpuPerModelCapMb = 100;
constexpr double kTiny = 1e-12;

// ---- model files ----

std::optional<std::string> regular_setting(std::string_view name) {
  auto value = config::setting_or_env(name);
  if (value && env_paths::is_regular_file(*value)) return value;
  return std::nullopt;
}

std::optional<std::string> first_in(const std::string& folder, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    auto path = util::join_path(folder, name);
    if (env_paths::is_regular_file(path)) return path;
  }
  return std::nullopt;
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::optional<LatinPair> latin_pair(const std::string& rec) {
  if (auto off = config::setting_or_env("ORVIX_OCR_LATIN"); off && util::trim(*off) == "0") return std::nullopt;
  const auto folder = folder_of(rec);
  auto model = regular_setting("ORVIX_OCR_LATIN_REC").value_or(util::join_path(folder, "latin_rec.onnx"));
  auto keys = regular_setting("ORVIX_OCR_LATIN_KEYS").value_or(util::join_path(folder, "latin_keys.txt"));
  if (!env_paths::is_regular_file(model) || !env_paths::is_regular_file(keys)) return std::nullopt;
  return LatinPair{std::move(model), std::move(keys)};
}

// How many classes the recogniser's first output gives per step, as its file
// declares it; none when the file leaves it open or cannot be read.
std::optional<std::size_t> declared_classes(const std::string& rec) {
  auto shape = rt::declared_output_shape(rec);
  if (!shape || shape->empty() || shape->back() <= 0) return std::nullopt;
  return static_cast<std::size_t>(shape->back());
}

std::optional<std::size_t> session_classes(const rt::Session& rec) {
  const auto& outputs = rec.outputs();
  if (outputs.empty() || outputs[0].shape.empty() || outputs[0].shape.back() <= 0) return std::nullopt;
  return static_cast<std::size_t>(outputs[0].shape.back());
}

// Why a key list cannot be used with a recogniser of `classes` classes (when
// known): the classes are the CTC blank, one per key and the space, so every
// other count reads some keys as others and the space as a letter or nothing
// ("Marketopens09:45"). Without the class count, a main list much shorter than
// the recogniser's thousands of classes (a cut-off download) is refused.
std::optional<std::string> keys_problem(const std::string& path, const std::vector<std::string>& keys,
                                        std::optional<std::size_t> classes, std::size_t least) {
  const bool blank = std::all_of(keys.begin(), keys.end(), [](const std::string& k) { return util::trim(k).empty(); });
  if (blank) return fmt::format("key list blank: {} holds no key", path);
  if (classes && keys.size() + 2 != *classes) {
    return fmt::format("key list {}: {} holds {} keys, the recogniser reads {} ({} classes)",
                       keys.size() + 2 < *classes ? "short" : "mismatched", path, keys.size(), *classes - 2, *classes);
  }
  if (keys.size() < least) {
    return fmt::format("key list short: {} holds {} keys, at least {} needed", path, keys.size(), least);
  }
  return std::nullopt;
}

// ---- the session cache ----

// Whether the sessions failed to load since they last loaded; whether they
// loaded after such a failure since take_ready_again last asked; and whether
// a load was refused for a key list key_list_problem finds unusable (it can
// then tell when the list is mended without another load).
std::atomic<bool> LOAD_FAILED{false};
std::atomic<bool> READY_AGAIN{false};
std::atomic<bool> KEYS_FAILED{false};

struct Loaded {
  std::string rec_path;
  bool cpu_only = false;
  unsigned readers = 1;  // lines of one frame read at once
  rt::Session det;
  rt::Session rec;
  std::vector<std::string> keys;
  std::optional<rt::Session> latin;
  std::vector<std::string> latin_keys;
  // The recognisers on one thread each, for the readers of a frame of several
  // lines; none with one reader.
  std::optional<rt::Session> line_rec;
  std::optional<rt::Session> line_latin;
};

// Made after the runtime (recognize_frames loads it first), so it is gone
// before the runtime at exit and no session outlives its environment.
SessionCache<Loaded>& cache() {
  static SessionCache<Loaded> slot;
  return slot;
}

// A recogniser's run is small (48 rows by a line's width): split over two
// threads, each of its layers spends much of its time handing work from one to
// the other, and a line took half again the processor time it takes on one.
// The lines of a frame of several are read `threads` at once, by recognisers
// on one thread each; the detector's one large run and the line of a frame of
// one keep `threads`.
Loaded load_sessions(const ModelFiles& files, bool cpu_only, unsigned threads) {
  const unsigned readers = std::max(threads, 1U);
  auto keys = read_keys(files.keys);
  if (auto problem = keys_problem(files.keys, keys, declared_classes(files.rec), kMinMainKeys)) {
    KEYS_FAILED.store(true);
    throw Error(*problem);
  }
  std::optional<rt::Session> latin;
  std::vector<std::string> latin_keys;
  if (files.latin) {
    latin.emplace(open_session(cpu_only, "ocr-rec-latin", files.latin->rec, threads, kKeptScratchValues));
    latin_keys = read_keys(files.latin->keys);
    if (auto problem = keys_problem(files.latin->keys, latin_keys, session_classes(*latin), 1)) throw Error(*problem);
  }
  auto det = open_session(cpu_only, "ocr-det", files.det, threads, kKeptScratchValues);
  auto rec = open_session(cpu_only, "ocr-rec", files.rec, threads, kKeptScratchValues);
  // The file's declaration may leave the classes open; the session knows them.
  if (auto problem = keys_problem(files.keys, keys, session_classes(rec), kMinMainKeys)) throw Error(*problem);
  std::optional<rt::Session> line_rec, line_latin;
  if (readers > 1) {
    line_rec.emplace(open_session(cpu_only, "ocr-rec", files.rec, 1, kKeptScratchValues));
    if (files.latin) {
      line_latin.emplace(open_session(cpu_only, "ocr-rec-latin", files.latin->rec, 1, kKeptScratchValues));
    }
  }
  log::info(kTarget, "ocr sessions loaded rec={} latin={} cpu_only={}", files.rec, latin.has_value(), cpu_only);
  return Loaded{files.rec,           cpu_only,        readers,         std::move(det),
                std::move(rec),      std::move(keys), std::move(latin), std::move(latin_keys),
                std::move(line_rec), std::move(line_latin)};
}

// ---- pictures ----

WorkImage work_image(const visual::Rgb8Image& rgb, std::size_t first_row) {
  WorkImage image{rgb.width, rgb.height - first_row, {}};
  image.pixels.resize(image.width * image.height * 3);
  const std::uint8_t* src = rgb.pixels.data() + first_row * rgb.width * 3;
  float* dst = image.pixels.data();
  for (std::size_t i = 0, n = image.width * image.height; i < n; ++i, src += 3, dst += 3) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
  }
  return image;
}

// std::round (halves away from zero) clamped to 0..255, without the library
// call std::round is compiled to: a scaling rounds every value it writes. A
// value from 0 to 2^23 is rounded by adding 2^23 and taking it away again
// (the float's own rounding, halves to even), and a half that went down to an
// even number is put up; any other value takes std::round itself. The result
// is std::round's to the bit for every float.
float clamp_byte(float v) {
  constexpr float kShift = 8388608.0f;
  if (std::signbit(v) || !(v < kShift)) return std::clamp(std::round(v), 0.0f, 255.0f);
  float rounded = (v + kShift) - kShift;
  if (rounded - v == -0.5f) rounded += 1.0f;
  return std::min(rounded, 255.0f);
}

// Nearest integer, halves to even.
double round_even(double v) { return std::nearbyint(v); }

// For each target index along one axis: the two source indices and the
// weight of the second.
struct Tap {
  std::size_t a = 0;
  std::size_t b = 0;
  float f = 0.0f;
};

std::vector<Tap> linear_taps(std::size_t source, std::size_t target) {
  std::vector<Tap> taps(target);
  const float scale = static_cast<float>(source) / static_cast<float>(target);
  for (std::size_t i = 0; i < target; ++i) {
    float s = std::max((static_cast<float>(i) + 0.5f) * scale - 0.5f, 0.0f);
    auto a = std::min(static_cast<std::size_t>(std::floor(s)), source - 1);
    taps[i] = Tap{a, std::min(a + 1, source - 1), std::min(s - static_cast<float>(a), 1.0f)};
  }
  return taps;
}

// Scales `image` to width x height, blending the four nearest pixels, and
// hands put(pixel, channel, value) each value as std::round clamped to
// 0..255, pixel after pixel in row order (an empty image scales to 0s).
template <typename Put>
void scale_bilinear(const WorkImage& image, std::size_t width, std::size_t height, Put&& put) {
  if (image.width == 0 || image.height == 0) {
    for (std::size_t pixel = 0; pixel < width * height; ++pixel) {
      for (std::size_t ch = 0; ch < 3; ++ch) put(pixel, ch, 0.0f);
    }
    return;
  }
  const auto cols = linear_taps(image.width, width);
  const auto rows = linear_taps(image.height, height);
  std::size_t pixel = 0;
  // Scaled to its own width (as the detector's input of most pictures is),
  // every column's first tap is the column itself and the second weighs 0:
  // 1 a + 0 b is a, so only the rows are blended, to the same values (a zero
  // may come out with the other sign).
  if (image.width == width) {
    for (const auto& r : rows) {
      const float* top = image.pixels.data() + r.a * image.width * 3;
      const float* bottom = image.pixels.data() + r.b * image.width * 3;
      for (std::size_t x = 0; x < width; ++x, ++pixel, top += 3, bottom += 3) {
        for (std::size_t ch = 0; ch < 3; ++ch) put(pixel, ch, clamp_byte((1.0f - r.f) * top[ch] + r.f * bottom[ch]));
      }
    }
    return;
  }
  for (const auto& r : rows) {
    const float* top = image.pixels.data() + r.a * image.width * 3;
    const float* bottom = image.pixels.data() + r.b * image.width * 3;
    for (const auto& c : cols) {
      for (std::size_t ch = 0; ch < 3; ++ch) {
        const float a = top[c.a * 3 + ch], b = top[c.b * 3 + ch];
        const float cc = bottom[c.a * 3 + ch], d = bottom[c.b * 3 + ch];
        put(pixel, ch, clamp_byte((1.0f - r.f) * ((1.0f - c.f) * a + c.f * b) + r.f * ((1.0f - c.f) * cc + c.f * d)));
      }
      ++pixel;
    }
  }
}

// A pixel level as the detector takes it, normalised per channel.
float detection_value(float level, std::size_t channel) {
  constexpr float mean[3] = {0.485f, 0.456f, 0.406f};
  constexpr float stdev[3] = {0.229f, 0.224f, 0.225f};
  return (level / 255.0f - mean[channel]) / stdev[channel];
}

// detection_tensor(resize_bilinear(image, width, height)) without the scaled
// picture in between: for a picture read at its own size that is another
// 11 MB written and read again.
rt::Tensor detection_input(const WorkImage& image, std::size_t width, std::size_t height) {
  const std::size_t plane = width * height;
  std::vector<float> values(plane * 3);
  scale_bilinear(image, width, height, [&](std::size_t pixel, std::size_t ch, float level) {
    values[ch * plane + pixel] = detection_value(level, ch);
  });
  return rt::Tensor::f32({1, 3, static_cast<std::int64_t>(height), static_cast<std::int64_t>(width)},
                         std::move(values));
}

// ---- boxes ----

double cross(const Point& o, const Point& a, const Point& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Monotone chain; points that make no strictly convex turn are dropped.
std::vector<Point> convex_hull(std::vector<Point> points) {
  auto before = [](const Point& a, const Point& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; };
  auto same = [](const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; };
  std::sort(points.begin(), points.end(), before);
  points.erase(std::unique(points.begin(), points.end(), same), points.end());
  if (points.size() < 3) return points;
  std::vector<Point> hull(points.size() * 2);
  std::size_t k = 0;
  for (const auto& p : points) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0) --k;
    hull[k++] = p;
  }
  for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  hull.resize(k - 1);
  return hull;
}

double polygon_area(const std::vector<Point>& poly) {
  double twice = 0.0;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const auto& p = poly[i];
    const auto& q = poly[(i + 1) % poly.size()];
    twice += p.x * q.y - q.x * p.y;
  }
  return std::abs(twice) / 2.0;
}

struct Rect {
  Point centre;
  Point dir;
  double half_length = 0.0;
  double half_width = 0.0;
};

std::optional<Rect> min_area_rect(const std::vector<Point>& hull) {
  std::optional<Rect> best;
  double best_area = 0.0;
  for (std::size_t i = 0; i < hull.size(); ++i) {
    const auto& p = hull[i];
    const auto& q = hull[(i + 1) % hull.size()];
    const double len = std::hypot(q.x - p.x, q.y - p.y);
    if (len == 0.0) continue;
    const Point d{(q.x - p.x) / len, (q.y - p.y) / len};
    const Point n{-d.y, d.x};
    double a_min = INFINITY, a_max = -INFINITY, b_min = INFINITY, b_max = -INFINITY;
    for (const auto& h : hull) {
      const double a = h.x * d.x + h.y * d.y;
      const double b = h.x * n.x + h.y * n.y;
      a_min = std::min(a_min, a);
      a_max = std::max(a_max, a);
      b_min = std::min(b_min, b);
      b_max = std::max(b_max, b);
    }
    const double area = (a_max - a_min) * (b_max - b_min);
    if (best && area >= best_area) continue;
    const double a_mid = (a_min + a_max) / 2.0, b_mid = (b_min + b_max) / 2.0;
    const Point centre{d.x * a_mid + n.x * b_mid, d.y * a_mid + n.y * b_mid};
    best = Rect{centre, d, (a_max - a_min) / 2.0, (b_max - b_min) / 2.0};
    best_area = area;
  }
  return best;
}

// Top-left, top-right, bottom-right, bottom-left; the earlier corner wins ties.
TextBox order_corners(const TextBox& c) {
  auto pick = [&](auto better) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < c.size(); ++i) {
      if (better(c[i], c[best])) best = i;
    }
    return c[best];
  };
  return {pick([](const Point& a, const Point& b) { return a.x + a.y < b.x + b.y; }),
          pick([](const Point& a, const Point& b) { return a.y - a.x < b.y - b.x; }),
          pick([](const Point& a, const Point& b) { return a.x + a.y > b.x + b.y; }),
          pick([](const Point& a, const Point& b) { return a.y - a.x > b.y - b.x; })};
}

struct Region {
  std::vector<Point> points;
  double score_sum = 0.0;
};

// The set pixels 8-connected to `seed`, grown with an explicit stack: a
// single text region can hold hundreds of thousands of pixels.
void grow_region(std::span<const float> map, std::size_t width, std::size_t height, std::size_t seed,
                 std::vector<std::uint8_t>& visited, std::vector<std::size_t>& stack, Region& region) {
  region.points.clear();
  region.score_sum = 0.0;
  stack.assign(1, seed);
  visited[seed] = 1;
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    const std::size_t x = i % width, y = i / width;
    region.points.push_back({static_cast<double>(x), static_cast<double>(y)});
    region.score_sum += map[i];
    for (std::size_t ny = y == 0 ? 0 : y - 1; ny <= std::min(y + 1, height - 1); ++ny) {
      for (std::size_t nx = x == 0 ? 0 : x - 1; nx <= std::min(x + 1, width - 1); ++nx) {
        const std::size_t j = ny * width + nx;
        if (visited[j] == 0 && map[j] > kBitmapThreshold) {
          visited[j] = 1;
          stack.push_back(j);
        }
      }
    }
  }
}

std::optional<TextBox> region_box(const Region& region, double frame_width, double frame_height, double y_ratio,
                                  double x_ratio) {
  auto hull = convex_hull(region.points);
  if (hull.size() < 3 || polygon_area(hull) < kMinHullArea) return std::nullopt;
  auto rect = min_area_rect(hull);
  if (!rect || 2.0 * std::min(rect->half_length, rect->half_width) < kMinShortSide) return std::nullopt;
  if (region.score_sum / static_cast<double>(region.points.size()) < kMinBoxScore) return std::nullopt;

  const double length = 2.0 * rect->half_length, breadth = 2.0 * rect->half_width;
  const double grow = length * breadth * kUnclipRatio / std::max(2.0 * (length + breadth), 1e-6);
  const double hl = rect->half_length + grow, hw = rect->half_width + grow;
  const Point d = rect->dir, n{-d.y, d.x};
  TextBox corners;
  const double signs[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  for (std::size_t k = 0; k < 4; ++k) {
    const double x = rect->centre.x + signs[k][0] * hl * d.x + signs[k][1] * hw * n.x;
    const double y = rect->centre.y + signs[k][0] * hl * d.y + signs[k][1] * hw * n.y;
    corners[k] = {std::clamp(x * x_ratio, 0.0, std::max(frame_width - 1.0, 0.0)),
                  std::clamp(y * y_ratio, 0.0, std::max(frame_height - 1.0, 0.0))};
  }
  return order_corners(corners);
}

// ---- the perspective crop ----

using Matrix3 = std::array<double, 9>;

// The homography taking the four corners to the crop's corners, from the
// 8 x 8 system solved with partial pivoting.
Matrix3 homography(const TextBox& from, double width, double height) {
  const Point to[4] = {{0, 0}, {width, 0}, {width, height}, {0, height}};
  double a[8][9] = {};
  for (int k = 0; k < 4; ++k) {
    const double x = from[k].x, y = from[k].y, u = to[k].x, v = to[k].y;
    double* r0 = a[2 * k];
    double* r1 = a[2 * k + 1];
    r0[0] = x, r0[1] = y, r0[2] = 1, r0[6] = -u * x, r0[7] = -u * y, r0[8] = u;
    r1[3] = x, r1[4] = y, r1[5] = 1, r1[6] = -v * x, r1[7] = -v * y, r1[8] = v;
  }
  for (int col = 0; col < 8; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 8; ++r) {
      if (std::abs(a[r][col]) > std::abs(a[pivot][col])) pivot = r;
    }
    if (std::abs(a[pivot][col]) < kTiny) continue;
    std::swap(a[pivot], a[col]);
    for (int r = 0; r < 8; ++r) {
      if (r == col || a[r][col] == 0.0) continue;
      const double f = a[r][col] / a[col][col];
      for (int c = col; c < 9; ++c) a[r][c] -= f * a[col][c];
    }
  }
  Matrix3 h{};
  for (int i = 0; i < 8; ++i) h[i] = std::abs(a[i][i]) < kTiny ? 0.0 : a[i][8] / a[i][i];
  h[8] = 1.0;
  return h;
}

Matrix3 inverse(const Matrix3& m) {
  const double c00 = m[4] * m[8] - m[5] * m[7], c01 = m[5] * m[6] - m[3] * m[8], c02 = m[3] * m[7] - m[4] * m[6];
  double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
  if (std::abs(det) < kTiny) det = kTiny;
  return {c00 / det,
          (m[2] * m[7] - m[1] * m[8]) / det,
          (m[1] * m[5] - m[2] * m[4]) / det,
          c01 / det,
          (m[0] * m[8] - m[2] * m[6]) / det,
          (m[2] * m[3] - m[0] * m[5]) / det,
          c02 / det,
          (m[1] * m[6] - m[0] * m[7]) / det,
          (m[0] * m[4] - m[1] * m[3]) / det};
}

// Keys' cubic kernel (a = -0.75) at offsets -1, 0, 1, 2 from the sample's
// floor; the last weight makes the four sum to one.
std::array<double, 4> cubic_weights(double t) {
  constexpr double a = -0.75;
  auto near = [](double x) { return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0; };
  auto far = [](double x) { return ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a; };
  const double w0 = far(1.0 + t), w1 = near(t), w2 = near(1.0 - t);
  return {w0, w1, w2, 1.0 - w0 - w1 - w2};
}

WorkImage warp_bicubic(const WorkImage& image, const Matrix3& inv, std::size_t width, std::size_t height) {
  WorkImage out{width, height, std::vector<float>(width * height * 3)};
  const auto max_x = static_cast<std::ptrdiff_t>(image.width) - 1;
  const auto max_y = static_cast<std::ptrdiff_t>(image.height) - 1;
  float* dst = out.pixels.data();
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x, dst += 3) {
      const double fx = static_cast<double>(x), fy = static_cast<double>(y);
      double w = inv[6] * fx + inv[7] * fy + inv[8];
      if (std::abs(w) < kTiny) w = kTiny;
      const double sx = (inv[0] * fx + inv[1] * fy + inv[2]) / w;
      const double sy = (inv[3] * fx + inv[4] * fy + inv[5]) / w;
      const double x0 = std::floor(sx), y0 = std::floor(sy);
      const auto wx = cubic_weights(sx - x0), wy = cubic_weights(sy - y0);
      double acc[3] = {0, 0, 0};
      for (int j = 0; j < 4; ++j) {
        const auto row = std::clamp(static_cast<std::ptrdiff_t>(y0) - 1 + j, std::ptrdiff_t{0}, max_y);
        const float* line = image.pixels.data() + static_cast<std::size_t>(row) * image.width * 3;
        double racc[3] = {0, 0, 0};
        for (int i = 0; i < 4; ++i) {
          const auto col = std::clamp(static_cast<std::ptrdiff_t>(x0) - 1 + i, std::ptrdiff_t{0}, max_x);
          const float* p = line + static_cast<std::size_t>(col) * 3;
          for (int c = 0; c < 3; ++c) racc[c] += wx[i] * p[c];
        }
        for (int c = 0; c < 3; ++c) acc[c] += wy[j] * racc[c];
      }
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<float>(std::clamp(std::round(acc[c]), 0.0, 255.0));
    }
  }
  return out;
}

double distance(const Point& a, const Point& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The crop with `above` copies of its first row above it and `below` copies
// of its last row below it: a margin of the line's own background that brings
// in nothing of the picture beyond the box, such as a neighbouring line.
WorkImage with_edge_rows(const WorkImage& crop, std::size_t above, std::size_t below) {
  WorkImage out{crop.width, crop.height + above + below, {}};
  out.pixels.reserve(out.width * out.height * 3);
  const std::size_t stride = crop.width * 3;
  auto row = [&](std::size_t y) { return crop.pixels.begin() + static_cast<std::ptrdiff_t>(y * stride); };
  for (std::size_t k = 0; k < above; ++k) out.pixels.insert(out.pixels.end(), row(0), row(1));
  out.pixels.insert(out.pixels.end(), crop.pixels.begin(), crop.pixels.end());
  for (std::size_t k = 0; k < below; ++k) out.pixels.insert(out.pixels.end(), row(crop.height - 1), row(crop.height));
  return out;
}

// ---- word gaps ----

// A character and the value the recogniser rated it at.
struct Guess {
  std::string text;
  float value = 0.0f;
};

// One character the recogniser emitted, the output step it was read at, the
// largest value the space class reached since the character before it and the
// character it rated next to a space it heard there (see guess_beside_space).
struct ReadChar {
  std::string text;
  std::size_t step = 0;
  float space_before = 0.0f;
  Guess beside_space;
};

// Where a line crop has ink: the height of its main band of ink rows (the
// x-height of lower-case text, the cap height of capitals and digits), per
// column whether the middle of that band is blank there and whether the whole
// height is, per row how many of its pixels are ink, and the ink of each row
// under the band (the line's foot, where descenders and underscores lie).
struct InkColumns {
  double body = 0.0;
  std::vector<bool> blank;
  std::vector<bool> clear;
  std::vector<std::size_t> rows;
  std::vector<std::vector<bool>> foot;
  // Whether the middle third of the band is blank: all a full stop's, a
  // comma's or a colon's ink keeps out of it, where a letter's stem or bowl
  // crosses it.
  std::vector<bool> low;
};

// Pixel levels 0..255 counted in whole steps, and the level at `share` of the
// way up.
struct Levels {
  std::array<std::size_t, 256> count{};
  std::size_t total = 0;
  void add(float level) {
    ++count[static_cast<std::size_t>(std::clamp(level, 0.0f, 255.0f))];
    ++total;
  }
  void remove(float level) {
    --count[static_cast<std::size_t>(std::clamp(level, 0.0f, 255.0f))];
    --total;
  }
  float at(double share) const {
    const auto wanted = static_cast<std::size_t>(share * static_cast<double>(total > 0 ? total - 1 : 0));
    std::size_t seen = 0;
    for (std::size_t k = 0; k < count.size(); ++k) {
      seen += count[k];
      if (seen > wanted) return static_cast<float>(k);
    }
    return 255.0f;
  }
};

constexpr std::uint8_t kLight = 1;
constexpr std::uint8_t kDark = 2;
// How far past the end of a run of one side's ink the other side's is looked
// for: the blend of fill and outline between them is of neither side.
constexpr std::size_t kOutlineBlend = 2;

// Which side, kLight or kDark, is the fill of outlined letters: the outline
// runs from the fill out to the background, so along a row the fill's runs
// are closed by the outline at both ends and the outline's runs by the fill at
// one end only (and a patch of background as dark or light as the outline by
// none). 0 when neither side is closed more often: no outline shows, and both
// sides stay ink.
std::uint8_t fill_side(const std::vector<std::uint8_t>& ink, std::size_t w, std::size_t h) {
  std::array<std::size_t, 3> runs{}, closed{};
  auto other_within = [&](std::size_t y, std::size_t x, std::uint8_t other, bool leftwards) {
    for (std::size_t k = 1; k <= kOutlineBlend + 1; ++k) {
      if (leftwards ? x < k : x + k >= w) return false;
      const std::uint8_t v = ink[y * w + (leftwards ? x - k : x + k)];
      if (v != 0) return v == other;
    }
    return false;
  };
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w;) {
      const std::uint8_t side = ink[y * w + x];
      std::size_t end = x;
      while (end + 1 < w && ink[y * w + end + 1] == side) ++end;
      if (side != 0) {
        const std::uint8_t other = side == kLight ? kDark : kLight;
        ++runs[side];
        closed[side] += other_within(y, x, other, true) && other_within(y, end, other, false) ? 1 : 0;
      }
      x = end + 1;
    }
  }
  auto share = [&](std::uint8_t side) {
    return runs[side] == 0 ? 0.0 : static_cast<double>(closed[side]) / static_cast<double>(runs[side]);
  };
  if (share(kDark) == share(kLight)) return 0;
  return share(kDark) > share(kLight) ? kDark : kLight;
}

InkColumns ink_columns(const WorkImage& crop, bool local_background = false) {
  const std::size_t w = crop.width, h = crop.height;
  InkColumns out;
  if (w == 0 || h == 0) return out;
  std::vector<float> gray(w * h);
  for (std::size_t i = 0; i < w * h; ++i) {
    const float* p = crop.pixels.data() + i * 3;
    gray[i] = (p[0] + p[1] + p[2]) / 3.0f;
  }
  // The box's edge is background: its median is the background's level.
  Levels edge;
  for (std::size_t x = 0; x < w; ++x) {
    edge.add(gray[x]);
    edge.add(gray[(h - 1) * w + x]);
  }
  for (std::size_t y = 0; y < h; ++y) {
    edge.add(gray[y * w]);
    edge.add(gray[y * w + w - 1]);
  }
  const float whole = edge.at(0.5);
  // Behind a subtitle a filmed scene can change along the line (a patch
  // lighter or darker than the rest behind some of its words): measured
  // against the one level, such a patch stands out as ink and closes the
  // gaps it lies behind. Where the background within the crop's height
  // either side is as far from that level as ink must stand out, it is the
  // background's level there: the median of the top and bottom rows where
  // the two agree, and where they do not (one edge runs past the box a
  // subtitle is drawn on) the median of all pixels there, most of which are
  // background.
  std::vector<float> background(w, whole);
  if (local_background) {
    Levels top, bottom, all;
    auto column = [&](std::size_t x, bool in) {
      auto put = [in](Levels& levels, float g) { in ? levels.add(g) : levels.remove(g); };
      put(top, gray[x]);
      put(bottom, gray[(h - 1) * w + x]);
      for (std::size_t y = 0; y < h; ++y) put(all, gray[y * w + x]);
    };
    for (std::size_t x = 0; x < std::min(w, h); ++x) column(x, true);
    for (std::size_t x = 0; x < w; ++x) {
      if (x + h < w) column(x + h, true);
      if (x > h) column(x - h - 1, false);
      const float above = top.at(0.5), below = bottom.at(0.5);
      const float near = std::abs(above - below) < kMinInkContrast ? 0.5f * (above + below) : all.at(0.5);
      if (std::abs(near - whole) >= kMinInkContrast) background[x] = near;
    }
  }
  // Ink lies on the side of the background that reaches further from it
  // (light on dark or dark on light) or, when both reach about as far (a fill
  // and its outline), on the fill's side; it is what stands out by half that
  // reach, so the soft shades of a filmed background and of compression are
  // not ink.
  Levels lighter, darker;
  for (std::size_t i = 0; i < w * h; ++i) {
    lighter.add(gray[i] - background[i % w]);
    darker.add(background[i % w] - gray[i]);
  }
  const float up = lighter.at(kInkReachShare), down = darker.at(kInkReachShare);
  const float strongest = std::max(up, down);
  if (strongest < kMinInkContrast) return out;
  const bool both = std::min(up, down) >= kOutlineReach * strongest;
  // Measured against the background beside it, ink is what lies nearer the
  // letters' own level than the background's there: the letters are drawn in
  // one level, a scene behind them is not (over a light patch behind outlined
  // white letters their fill is still ink).
  Levels levels;
  if (local_background) {
    for (float g : gray) levels.add(g);
  }
  const float lightest = levels.at(kInkReachShare), darkest = levels.at(1.0 - kInkReachShare);
  const float least_reach = kOutlineReach * kMinInkContrast;
  const bool light = up >= down || both, dark = down > up || both;
  std::vector<std::uint8_t> ink(w * h);
  for (std::size_t x = 0; x < w; ++x) {
    const float b = background[x];
    float light_cut = INFINITY, dark_cut = -INFINITY;
    if (light && !local_background) light_cut = b + kInkCut * up;
    if (light && local_background && lightest - b >= least_reach) light_cut = b + kInkCut * (lightest - b);
    if (dark && !local_background) dark_cut = b - kInkCut * down;
    if (dark && local_background && b - darkest >= least_reach) dark_cut = b - kInkCut * (b - darkest);
    for (std::size_t y = 0; y < h; ++y) {
      const float g = gray[y * w + x];
      ink[y * w + x] = g > light_cut ? kLight : g < dark_cut ? kDark : 0;
    }
  }
  if (both) {
    // The outline's side also holds whatever of the background is as light
    // or as dark as the outline (a dark patch of a filmed scene behind white
    // letters outlined in black), which would close the gaps it lies behind.
    const std::uint8_t fill = fill_side(ink, w, h);
    for (auto& v : ink) v = v != 0 && (fill == 0 || v == fill) ? 1 : 0;
  } else {
    for (auto& v : ink) v = v != 0 ? 1 : 0;
  }

  std::vector<std::size_t> rows(h, 0);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) rows[y] += ink[y * w + x];
  }
  out.rows = rows;
  // The line's ink is the run of inked rows that holds the most of it; a run
  // cut off from it by a blank row at the crop's top or bottom is the edge of
  // the box a subtitle is set on, or the scene past it, where the crop takes
  // in a little of either. Kept, it left no column blank over the whole
  // height and put the band's bottom at the box's edge.
  {
    std::size_t best_from = 0, best_to = 0, best_sum = 0;
    for (std::size_t y = 0; y < h;) {
      if (rows[y] == 0) {
        ++y;
        continue;
      }
      std::size_t end = y, sum = 0;
      for (; end < h && rows[end] > 0; ++end) sum += rows[end];
      if (sum > best_sum) best_from = y, best_to = end, best_sum = sum;
      y = end;
    }
    auto drop = [&](std::size_t y) {
      std::fill_n(ink.begin() + static_cast<std::ptrdiff_t>(y * w), w, std::uint8_t{0});
      rows[y] = 0;
    };
    if (best_from > 0) {
      for (std::size_t y = 0; rows[y] > 0; ++y) drop(y);
    }
    if (best_to < h) {
      for (std::size_t y = h; rows[y - 1] > 0; --y) drop(y - 1);
    }
  }
  const auto peak = static_cast<double>(*std::max_element(rows.begin(), rows.end()));
  std::size_t top = h, bottom = 0;
  for (std::size_t y = 0; y < h; ++y) {
    if (peak > 0.0 && static_cast<double>(rows[y]) >= kBodyRowShare * peak) {
      top = std::min(top, y);
      bottom = y;
    }
  }
  if (top > bottom) return out;
  out.body = static_cast<double>(bottom - top + 1);
  // The middle of the band: bars, serifs and the slant of italics close up at
  // its top and bottom gaps that are open in between; a speck of noise or
  // ringing leaves a column blank.
  const auto trim = static_cast<std::size_t>(kBodyTrim * out.body);
  const auto tolerance = static_cast<std::size_t>(kBlankTolerance * out.body);
  out.blank.assign(w, false);
  for (std::size_t x = 0; x < w; ++x) {
    std::size_t count = 0;
    for (std::size_t y = top + trim; y + trim <= bottom; ++y) count += ink[y * w + x];
    out.blank[x] = count <= tolerance;
  }
  const auto third = static_cast<std::size_t>(out.body / 3.0);
  out.low.assign(w, false);
  for (std::size_t x = 0; x < w; ++x) {
    std::size_t count = 0;
    for (std::size_t y = top + third; y + third <= bottom; ++y) count += ink[y * w + x];
    out.low[x] = count == 0;
  }
  out.clear.assign(w, false);
  for (std::size_t x = 0; x < w; ++x) {
    std::size_t count = 0;
    for (std::size_t y = 0; y < h; ++y) count += ink[y * w + x];
    out.clear[x] = count <= tolerance;
  }
  for (std::size_t y = bottom + 1; y < h; ++y) {
    out.foot.emplace_back(w, false);
    for (std::size_t x = 0; x < w; ++x) out.foot.back()[x] = ink[y * w + x] != 0;
  }
  return out;
}

// The columns [first, last] of the ink at column x where it is a mark's: all
// of it keeps out of the band's middle third and it stands alone between
// blank columns (a full stop, a comma, a colon), not a letter's.
std::optional<std::pair<std::size_t, std::size_t>> mark_ink_at(const InkColumns& ink, std::size_t x) {
  const std::size_t w = ink.clear.size();
  if (x >= w || ink.clear[x]) return std::nullopt;
  std::size_t left = x, right = x;
  while (left > 0 && !ink.clear[left - 1]) --left;
  while (right + 1 < w && !ink.clear[right + 1]) ++right;
  if (left == 0 || right + 1 == w) return std::nullopt;
  for (std::size_t k = left; k <= right; ++k) {
    if (!ink.low[k]) return std::nullopt;
  }
  return std::pair{left, right};
}

// How many blank columns lie right before column x.
std::size_t blank_before(const InkColumns& ink, std::size_t x) {
  std::size_t n = 0;
  for (; x > 0 && ink.clear[x - 1]; --x) ++n;
  return n;
}

// How many blank columns lie right after column x.
std::size_t blank_after(const InkColumns& ink, std::size_t x) {
  std::size_t n = 0;
  for (++x; x < ink.clear.size() && ink.clear[x]; ++x) ++n;
  return n;
}

// The widest run of blank columns in [from, to); with `closed` only a run
// that ink ends within the range (a gap between two characters, not the
// blank past the last one).
std::size_t widest_blank(const std::vector<bool>& blank, std::size_t from, std::size_t to, bool closed = false) {
  std::size_t best = 0, run = 0;
  for (std::size_t x = from; x < to && x < blank.size(); ++x) {
    if (blank[x]) {
      ++run;
      if (!closed) best = std::max(best, run);
    } else {
      if (closed) best = std::max(best, run);
      run = 0;
    }
  }
  return best;
}

// Where the widest run of blank columns in [from, to) begins, as far back as
// it reaches past `from` (the first of two as wide); 0 wide when none.
struct BlankRun {
  std::size_t begins = 0;
  std::size_t width = 0;
};

BlankRun widest_run(const std::vector<bool>& blank, std::size_t from, std::size_t to) {
  BlankRun best;
  std::size_t run = 0;
  for (std::size_t x = from; x < to && x < blank.size(); ++x) {
    run = blank[x] ? run + 1 : 0;
    if (run > best.width) {
      std::size_t begins = x + 1 - run;
      while (begins > 0 && blank[begins - 1]) --begins;
      best = {begins, run};
    }
  }
  return best;
}

// When a gap between two characters is a word's gap: the more the recogniser
// leaned towards a space there, the narrower the gap may be, against the
// line's ink height and against its median gap between letters. A gap the
// recogniser saw no space in at all must be wide on both counts.
struct GapRule {
  float space_value;
  double height_share;
  double spacing_times;
};
// Between two Latin letters or digits, measured in the middle of the ink band
// (bars, serifs and the slant of italics close gaps at its top and bottom).
constexpr GapRule kGapRules[] = {{0.0f, 0.75, 4.0}, {0.01f, 0.4, 1.75}, {0.1f, 0.2, 1.2}};
// After , : ; . ) ] ! ? and before ( [ or beside a dash, measured over the
// whole height (a full stop or a comma lies below the band's middle); a mark
// between two digits ("48.65", "09:45", "2024-05-01") takes only a gap that
// is plainly a word's.
constexpr GapRule kMarkRules[] = {{0.0f, 0.4, 2.0}, {0.1f, 0.3, 1.5}};
constexpr GapRule kFigureMarkRules[] = {{0.0f, 0.75, 4.0}};
// A full stop or a comma stands between bearings of about one width, so the
// gap after its ink is about the gap before it (ink to ink, over the whole
// height) unless a space follows, which widens it by about half the ink
// band's height (a space is a half to three fifths of the x-height): a gap
// after wider than the gap before by this share of the band is a space's,
// however narrow against the line's spacing between letters.
constexpr double kMarkSpaceShare = 0.3;

// Whether the blank run `after` a mark's ink is wider than the one `before`
// it by a space.
bool spaced_after_mark(const InkColumns& ink, double before, double after) {
  return after >= before + kMarkSpaceShare * ink.body;
}
// Between Chinese and Latin, over the whole height: a share of the crop's
// height and wider than the line's usual gap between two Chinese characters.
constexpr double kScriptGapHeight = 0.18;
constexpr double kScriptGapTimes = 1.2;
constexpr double kMinGapColumns = 2.0;
// Where the space class came this close to being read, it is read, whatever
// the ink says (but for a stroke along the foot, see joined_at_foot): a box
// cut tight through tall capitals leaves no background to tell ink from, while
// inside a word the class stays far below this.
constexpr float kNearlyReadSpace = 0.25f;

// Whether one row of the line's foot holds a stroke joining the characters
// either side of a blank run of the band, such as an underscore, which small
// or blurred print leaves too faint for the recogniser, that reads a space
// there. The stroke runs unbroken along half the run or more, and along
// kFootStroke of the band's height at least, as wide as a letter is: a word's
// gap is blank at the foot but for the round foot of a letter or the stem of
// a descender beside it, a column or three. And it ends within a letter's
// width of the run each side, where an underline runs on under the words.
constexpr double kFootStroke = 0.4;

bool joined_at_foot(const InkColumns& ink, const BlankRun& run) {
  const auto least = static_cast<std::size_t>(std::max(
      {kMinGapColumns, std::ceil(0.5 * static_cast<double>(run.width)), std::ceil(kFootStroke * ink.body)}));
  const std::size_t end = run.begins + run.width;
  const auto longest = run.width + 2 * static_cast<std::size_t>(std::ceil(ink.body));
  for (const auto& row : ink.foot) {
    for (std::size_t x = run.begins; x < end && x < row.size(); ++x) {
      if (!row[x]) continue;
      std::size_t from = x;
      while (from > 0 && row[from - 1]) --from;
      std::size_t to = x;
      while (to < row.size() && row[to]) ++to;
      if (std::min(to, end) - x >= least && to - from <= longest) return true;
      x = to;
    }
  }
  return false;
}

// What a character is to the gap rule.
enum class Kind { word, chinese, closing, opening, dash, underscore, space, other };

Kind kind_of(const std::string& text) {
  if (text == " ") return Kind::space;
  if (text.size() == 1) {
    const char c = text[0];
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) return Kind::word;
    if (std::string_view(",:;.)]!?").find(c) != std::string_view::npos) return Kind::closing;
    if (c == '(' || c == '[') return Kind::opening;
    if (c == '-') return Kind::dash;
    if (c == '_') return Kind::underscore;
    return Kind::other;
  }
  const auto chars = util::to_utf32(text);
  if (chars.size() != 1) return Kind::other;
  const char32_t c = chars[0];
  // The recogniser's full-width marks, which a Latin line reads as ASCII.
  if (std::u32string_view(U"，：；．）！？").find(c) != std::u32string_view::npos) return Kind::closing;
  if (c == U'（') return Kind::opening;
  if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF)) {
    return Kind::chinese;
  }
  return Kind::other;
}

bool digit(const std::string& text) {
  return text.size() == 1 && std::isdigit(static_cast<unsigned char>(text[0])) != 0;
}

// Which measure and rules a gap between two characters read next to each
// other is judged by; none where no space may go (two Chinese characters,
// inside "a_b", "x@y", "a/b", "$5").
enum class Judged { none, letters, marks, figure_marks, scripts };

Judged judged_by(const std::vector<ReadChar>& read, std::size_t i, bool chinese_line) {
  const Kind a = kind_of(read[i].text), b = kind_of(read[i + 1].text);
  if (a == Kind::word && b == Kind::word) return Judged::letters;
  // In a line with Chinese a full-width mark's own width is its spacing.
  if (chinese_line && ((a == Kind::closing && read[i].text.size() > 1) ||
                       (b == Kind::opening && read[i + 1].text.size() > 1))) {
    return Judged::none;
  }
  if ((a == Kind::chinese) != (b == Kind::chinese)) {
    // An ASCII mark takes a space on its Chinese side.
    const bool mark = a == Kind::closing || b == Kind::opening;
    return a == Kind::word || b == Kind::word || mark ? Judged::scripts : Judged::none;
  }
  const bool after = a == Kind::closing && (b == Kind::word || b == Kind::opening || read[i + 1].text == "$");
  const bool before = b == Kind::opening && (a == Kind::word || a == Kind::closing);
  const bool dash = (a == Kind::dash && (b == Kind::word || b == Kind::opening)) ||
                    (b == Kind::dash && (a == Kind::word || a == Kind::closing));
  if (!after && !before && !dash) return Judged::none;
  const bool between_digits = (a != Kind::word && i > 0 && digit(read[i - 1].text) && digit(read[i + 1].text)) ||
                              (b == Kind::dash && i + 2 < read.size() && digit(read[i].text) &&
                               digit(read[i + 2].text));
  return between_digits ? Judged::figure_marks : Judged::marks;
}

double median_of(std::vector<std::size_t> values) {
  if (values.empty()) return 0.0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return static_cast<double>(*mid);
}

// The characters as one text, with a space wherever two characters read next
// to each other stand apart by a word's gap in the crop (whatever the
// recogniser emitted there), as judged_by says for the characters on either
// side. The spaces the recogniser emitted stay, except beside an underscore
// that the ink shows running on unbroken ("load_all" read "load _all"), and
// between two letters or digits that a stroke along the foot joins: there
// the recogniser took the stroke for a gap, and the character it rated next
// to the space is read (a blurred "load_total" read "load total").
std::string with_word_gaps(const std::vector<ReadChar>& read, std::size_t steps, const WorkImage& crop,
                           std::size_t box_rows) {
  const bool chinese_line =
      std::any_of(read.begin(), read.end(), [](const ReadChar& c) { return kind_of(c.text) == Kind::chinese; });
  std::vector<Judged> judged(read.size(), Judged::none);
  bool any = false;
  for (std::size_t i = 0; i + 1 < read.size(); ++i) {
    judged[i] = judged_by(read, i, chinese_line);
    any = any || judged[i] != Judged::none || kind_of(read[i].text) == Kind::underscore ||
          kind_of(read[i].text) == Kind::space;
  }
  std::vector<bool> gap_after(read.size(), false);
  std::vector<bool> dropped(read.size(), false);
  // A space read where a stroke joins the characters either side, and the
  // letters met at such a stroke with a space nearly read between them.
  std::vector<bool> stroke(read.size(), false);
  std::vector<bool> stroke_after(read.size(), false);
  for (std::size_t i = 0; i + 1 < read.size(); ++i) {
    gap_after[i] = judged[i] == Judged::letters && read[i + 1].space_before >= kNearlyReadSpace;
  }
  const auto ink = !any || steps == 0 ? InkColumns{} : ink_columns(crop, true);
  if (ink.body > 0.0) {
    const double step_width = static_cast<double>(crop.width) / static_cast<double>(steps);
    auto column = [&](std::size_t step) {
      return static_cast<std::size_t>((static_cast<double>(step) + 0.5) * step_width);
    };
    // A character's step can fall anywhere on it, the next one's even in the
    // gap before it: the search runs from the one step to half a step past the
    // other.
    const auto half = static_cast<std::size_t>(0.5 * step_width);
    // The recogniser must put a blank step between the two of a doubled
    // letter ("ll", "00"), and reads them apart: the first can come before
    // its ink, the second past it, in the gap after it. The gap after the
    // second is searched from halfway between the two.
    auto start = [&](std::size_t i) {
      const bool doubled = i > 0 && kind_of(read[i].text) == Kind::word && read[i - 1].text == read[i].text;
      return doubled ? (column(read[i - 1].step) + column(read[i].step)) / 2 : column(read[i].step);
    };
    auto band_gap = [&](std::size_t i) {
      return static_cast<double>(widest_blank(ink.blank, start(i), column(read[i + 1].step) + half + 1));
    };
    auto joined = [&](std::size_t from, std::size_t to) {
      return joined_at_foot(ink, widest_run(ink.blank, start(from), column(read[to].step) + half + 1));
    };
    // A full stop or a comma is narrower than a step and can be read past its
    // ink, in the gap after it, or just before it: measured from its step,
    // the gap after it comes out short. It is measured from the mark's own
    // ink: the first ink back from the step, or else on from it within half a
    // step (further on lies the next letter's), where that ink keeps
    // out of the band's middle and stands alone between blank columns (where
    // a letter's ink is found first, or none, the mark's ink is too faint to
    // tell from the gap, as the full stop of a small address can be, and the
    // gap is measured from the step).
    struct MarkGaps {
      double after = 0.0;
      // When the mark's own ink was found: the blank runs right before and
      // right after it.
      std::optional<std::pair<double, double>> beside;
    };
    auto mark_gaps = [&](std::size_t i) {
      const std::size_t w = ink.clear.size();
      const std::size_t at = std::min(column(read[i].step), w - 1);
      const std::size_t least = i > 0 ? column(read[i - 1].step) : 0;
      const std::size_t most = std::min(column(read[i + 1].step), w - 1);
      std::size_t back = at, on = at;
      while (back > least && ink.clear[back]) --back;
      while (on < most && ink.clear[on]) ++on;
      auto found = mark_ink_at(ink, back);
      if (!found && ink.clear[at] && on <= at + half) found = mark_ink_at(ink, on);
      const std::size_t to = column(read[i + 1].step) + half + 1;
      if (!found) return MarkGaps{static_cast<double>(widest_blank(ink.clear, start(i), to)), std::nullopt};
      return MarkGaps{static_cast<double>(widest_blank(ink.clear, found->second, to)),
                      std::pair{static_cast<double>(blank_before(ink, found->first)),
                                static_cast<double>(blank_after(ink, found->second))}};
    };
    // One blank run is one gap: a character's step can lie in the gap past
    // its ink (the second of a doubled letter is read there), and then the
    // pairs either side of it find the same run. It is the gap of the pair
    // the recogniser leaned further towards a space in.
    std::vector<bool> taken_by_next(read.size(), false), taken_by_previous(read.size(), false);
    for (std::size_t i = 0; i + 2 < read.size(); ++i) {
      if (judged[i] != Judged::letters || judged[i + 1] != Judged::letters) continue;
      auto run = [&](std::size_t k) { return widest_run(ink.blank, start(k), column(read[k + 1].step) + half + 1); };
      const auto a = run(i), b = run(i + 1);
      if (a.width == 0 || a.begins != b.begins) continue;
      const float here = read[i + 1].space_before, next = read[i + 2].space_before;
      taken_by_next[i] = here < next;
      taken_by_previous[i + 1] = next < here;
    }
    auto full_gap = [&](std::size_t from, std::size_t to) {
      return static_cast<double>(widest_blank(ink.clear, start(from), column(read[to].step) + half + 1));
    };
    // Between the scripts the gap must end in the next character's ink: a
    // Chinese character's step can fall well before its right edge, and the
    // blank past a line's last character is no gap.
    auto closed_gap = [&](std::size_t i) {
      return static_cast<double>(widest_blank(ink.clear, start(i), column(read[i + 1].step) + half + 1, true));
    };
    std::vector<std::size_t> letter_gaps, chinese_gaps;
    for (std::size_t i = 0; i + 1 < read.size(); ++i) {
      if (judged[i] == Judged::letters) letter_gaps.push_back(static_cast<std::size_t>(band_gap(i)));
      if (kind_of(read[i].text) == Kind::chinese && kind_of(read[i + 1].text) == Kind::chinese) {
        chinese_gaps.push_back(static_cast<std::size_t>(closed_gap(i)));
      }
    }
    const double spacing = std::max(1.0, median_of(letter_gaps));
    const double chinese_spacing = median_of(chinese_gaps);
    auto holds = [&](std::span<const GapRule> rules, double g, float heard) {
      auto wide_enough = [&](double height_share, double spacing_times) {
        return g >= height_share * ink.body && g >= spacing_times * spacing;
      };
      if (g < kMinGapColumns) return false;
      for (std::size_t k = 0; k < rules.size(); ++k) {
        const GapRule& r = rules[k];
        if (heard < r.space_value) continue;
        if (wide_enough(r.height_share, r.spacing_times)) return true;
        // Between two rules the recogniser heard a space at, the gap a space
        // takes narrows with the value heard, not at the next rule's value
        // only: heard at 0.095 a gap 1.7 times the spacing is as plainly a
        // word's as one 1.2 times it heard at 0.1.
        if (k + 1 < rules.size() && r.space_value > 0.0f && heard < rules[k + 1].space_value) {
          const GapRule& next = rules[k + 1];
          const double t = std::log(static_cast<double>(heard / r.space_value)) /
                           std::log(static_cast<double>(next.space_value / r.space_value));
          if (wide_enough(std::lerp(r.height_share, next.height_share, t),
                          std::lerp(r.spacing_times, next.spacing_times, t))) {
            return true;
          }
        }
      }
      return false;
    };
    for (std::size_t i = 0; i + 1 < read.size(); ++i) {
      const float heard = read[i + 1].space_before;
      switch (judged[i]) {
        case Judged::none:
          break;
        case Judged::letters:
          if (joined(i, i + 1)) {
            stroke_after[i] = heard >= kNearlyReadSpace;
            gap_after[i] = false;
            break;
          }
          gap_after[i] = gap_after[i] || (!taken_by_next[i] && !taken_by_previous[i] &&
                                          holds(kGapRules, band_gap(i), heard));
          break;
        case Judged::marks:
          if (kind_of(read[i].text) == Kind::closing) {
            const auto gaps = mark_gaps(i);
            gap_after[i] = holds(kMarkRules, gaps.after, heard) ||
                           (gaps.beside && gaps.beside->second >= kMinGapColumns &&
                            spaced_after_mark(ink, gaps.beside->first, gaps.beside->second));
          } else {
            gap_after[i] = holds(kMarkRules, full_gap(i, i + 1), heard);
          }
          break;
        case Judged::figure_marks:
          gap_after[i] = holds(kFigureMarkRules, full_gap(i, i + 1), heard);
          break;
        case Judged::scripts: {
          const double g = closed_gap(i);
          gap_after[i] = g >= kMinGapColumns && g >= kScriptGapHeight * static_cast<double>(box_rows) &&
                         g >= kScriptGapTimes * chinese_spacing;
          break;
        }
      }
    }
    for (std::size_t i = 1; i + 1 < read.size(); ++i) {
      const bool underscore = kind_of(read[i - 1].text) == Kind::underscore ||
                              kind_of(read[i + 1].text) == Kind::underscore;
      dropped[i] = kind_of(read[i].text) == Kind::space && underscore &&
                   (full_gap(i - 1, i + 1) < kMinGapColumns || joined(i - 1, i + 1));
      stroke[i] = kind_of(read[i].text) == Kind::space && kind_of(read[i - 1].text) == Kind::word &&
                  kind_of(read[i + 1].text) == Kind::word && joined(i - 1, i + 1);
    }
  }
  std::string text;
  // What the recogniser rated next to the space it heard between two
  // characters; neither of theirs, which is only the tail of its reading.
  // Where it rated nothing else there, the space stays: the words either side
  // are still found apart.
  auto guessed = [&](std::size_t from, std::size_t to) {
    const Guess* g = &read[to].beside_space;
    for (std::size_t k = from + 1; k < to; ++k) {
      if (read[k].beside_space.value > g->value) g = &read[k].beside_space;
    }
    return g->text.empty() || g->text == read[from].text || g->text == read[to].text ? std::string(" ") : g->text;
  };
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!dropped[i]) text += stroke[i] ? guessed(i - 1, i + 1) : read[i].text;
    if (gap_after[i]) text += ' ';
    if (stroke_after[i]) text += guessed(i, i + 1);
  }
  return text;
}

// ---- long lines ----

// Where a long line is cut into pieces read one by one: the columns the
// pieces meet at, each in the middle of the widest run of columns blank over
// the whole height in the second half of a piece's reach, and that run wide
// enough to be plainly a word's gap (`gap_body` of the ink band's height); a
// piece with no such gap in reach is read to the line's end.
struct Cut {
  std::size_t at = 0;
  std::size_t gap = 0;  // the blank run's width
  // Whether the run follows a mark's ink and is wider than the gap before
  // that ink by a space (see kMarkSpaceShare).
  bool after_spaced_mark = false;
};

std::vector<Cut> piece_cuts(const WorkImage& crop, std::size_t most, double gap_body) {
  std::vector<Cut> cuts;
  if (most == 0 || crop.width <= most) return cuts;
  const auto ink = ink_columns(crop);
  if (ink.body <= 0.0) return cuts;
  const double least = std::max(kMinGapColumns, gap_body * ink.body);
  for (std::size_t start = 0; crop.width - start > most;) {
    std::size_t best = 0, best_from = 0;
    for (std::size_t x = start + most / 2; x < start + most;) {
      if (!ink.clear[x]) {
        ++x;
        continue;
      }
      const std::size_t from = x;
      while (x < crop.width && ink.clear[x]) ++x;
      // The blank past the line's last character is no gap.
      if (x < crop.width && x - from > best) {
        best = x - from;
        best_from = from;
      }
    }
    if (static_cast<double>(best) < least) break;
    start = best_from + best / 2;
    const auto mark = best_from > 0 ? mark_ink_at(ink, best_from - 1) : std::nullopt;
    const bool spaced = mark && spaced_after_mark(ink, static_cast<double>(blank_before(ink, mark->first)),
                                                  static_cast<double>(best));
    cuts.push_back({start, best, spaced});
  }
  return cuts;
}

// Columns [from, to) of a crop.
WorkImage columns_of(const WorkImage& crop, std::size_t from, std::size_t to) {
  WorkImage out{to - from, crop.height, {}};
  out.pixels.reserve(out.width * out.height * 3);
  for (std::size_t y = 0; y < crop.height; ++y) {
    const auto row = crop.pixels.begin() + static_cast<std::ptrdiff_t>((y * crop.width + from) * 3);
    out.pixels.insert(out.pixels.end(), row, row + static_cast<std::ptrdiff_t>(out.width * 3));
  }
  return out;
}

// The crop with `columns` copies of its first column before it and of its
// last one after it, each only where that column is blank over the whole
// height: ink that ends at the crop's edge is read as cut off there.
WorkImage with_edge_columns(const WorkImage& crop, std::size_t columns) {
  if (columns == 0 || crop.width == 0) return crop;
  const auto ink = ink_columns(crop);
  const std::size_t before = ink.body > 0.0 && ink.clear.front() ? columns : 0;
  const std::size_t after = ink.body > 0.0 && ink.clear.back() ? columns : 0;
  if (before == 0 && after == 0) return crop;
  WorkImage out{crop.width + before + after, crop.height, {}};
  out.pixels.reserve(out.width * out.height * 3);
  for (std::size_t y = 0; y < crop.height; ++y) {
    const auto row = crop.pixels.begin() + static_cast<std::ptrdiff_t>(y * crop.width * 3);
    const auto end = row + static_cast<std::ptrdiff_t>(crop.width * 3);
    for (std::size_t k = 0; k < before; ++k) out.pixels.insert(out.pixels.end(), row, row + 3);
    out.pixels.insert(out.pixels.end(), row, end);
    for (std::size_t k = 0; k < after; ++k) out.pixels.insert(out.pixels.end(), end - 3, end);
  }
  return out;
}

// ---- boxes of one line ----

// Upright boxes (within a few degrees of level) side by side on one line, as
// the detector can give the words of a large title, are read as one line:
// read apart, the line's words would come out as lines of their own. Two boxes
// are of one line when they overlap by most of the lower one's height, their
// heights are alike and the gap between them is under a line's height. The
// box of a word with a descender at one end ("stop") leans by up to about five
// degrees; left apart, its raised corner put it before the words on its left.
// The detector's map can also fade over a few words in the middle of a line
// (a subtitle in a keyframe's band), leaving a box on either side with the
// words between them in none, and a thin box over part of the rest: two boxes
// farther apart are of one line when the picture between them holds ink with
// no blank in it as wide as a line's height (the blank between two texts'
// ink is wider than the gap between their boxes, so only ink outside every
// box can join boxes that far apart), and two boxes that overlap along the
// line, the one's rows within the other's, are of one line whatever their
// heights.
constexpr double kLevelSlope = 0.1;
constexpr double kLineOverlap = 0.7;
constexpr double kLineHeightRatio = 1.5;
constexpr double kLineGapHeights = 1.0;

struct Span {
  double left, right, top, bottom;
};

std::optional<Span> upright_span(const TextBox& box) {
  const double dx = box[1].x - box[0].x;
  if (dx <= 0.0 || std::abs(box[1].y - box[0].y) > kLevelSlope * dx) return std::nullopt;
  Span span{INFINITY, -INFINITY, INFINITY, -INFINITY};
  for (const auto& p : box) {
    span.left = std::min(span.left, p.x);
    span.right = std::max(span.right, p.x);
    span.top = std::min(span.top, p.y);
    span.bottom = std::max(span.bottom, p.y);
  }
  return span;
}

TextBox span_box(const Span& s) {
  return TextBox{Point{s.left, s.top}, Point{s.right, s.top}, Point{s.right, s.bottom}, Point{s.left, s.bottom}};
}

// Whether the picture between two boxes of one row, `first` the one on the
// left, holds a line's ink with no blank in it `widest` columns wide or wider,
// looked at over both boxes' rows from `widest` inside the first box to
// `widest` inside the second: each box's own ink ends within that reach of its
// edge. As over the boxes, the top and bottom rows are the line's background
// (of either, no larger share ink than a blank column of the band may hold):
// the page between two buttons, or a patch of the scene, fills them too.
bool ink_between(const WorkImage& image, const Span& first, const Span& second, double widest) {
  const Span cut{std::max({first.right - widest, first.left, 0.0}),
                 std::min({second.left + widest, second.right, static_cast<double>(image.width) - 1.0}),
                 std::max(std::min(first.top, second.top), 0.0),
                 std::min(std::max(first.bottom, second.bottom), static_cast<double>(image.height) - 1.0)};
  const auto crop = crop_box(image, span_box(cut));
  if (!crop) return false;
  const auto ink = ink_columns(*crop);
  if (ink.body <= 0.0) return false;
  const double edge_ink = kBlankTolerance * static_cast<double>(crop->width);
  if (static_cast<double>(std::max(ink.rows.front(), ink.rows.back())) > edge_ink) return false;
  return static_cast<double>(widest_blank(ink.blank, 0, crop->width)) < widest;
}

// Two boxes of one line, whichever stands first: they overlap by most of the
// lower one's height, and either their heights are alike and the gap between
// them, either way, is under a line's height or (with `image`) holds the rest
// of the line's ink, or they overlap along the line.
bool same_line(const Span& a, const Span& b, const WorkImage* image = nullptr) {
  const double ha = a.bottom - a.top, hb = b.bottom - b.top;
  if (ha <= 0.0 || hb <= 0.0) return false;
  const double overlap = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  if (overlap < kLineOverlap * std::min(ha, hb)) return false;
  const double gap = std::max(b.left - a.right, a.left - b.right);
  if (image != nullptr && gap < 0.0) return true;
  if (std::max(ha, hb) > kLineHeightRatio * std::min(ha, hb)) return false;
  const double widest = kLineGapHeights * std::max(ha, hb);
  if (gap < widest) return true;
  return image != nullptr && (a.left < b.left ? ink_between(*image, a, b, widest) : ink_between(*image, b, a, widest));
}

// Reading order: bands of ten rows from the top, then left to right, as the
// detector's boxes come.
void sort_reading_order(std::vector<TextBox>& boxes) {
  auto key = [](const TextBox& box) {
    double top = INFINITY, left = INFINITY;
    for (const auto& p : box) {
      top = std::min(top, p.y);
      left = std::min(left, p.x);
    }
    return std::pair{round_even(top / 10.0), left};
  };
  std::stable_sort(boxes.begin(), boxes.end(), [&](const TextBox& a, const TextBox& b) { return key(a) < key(b); });
}

std::vector<TextBox> joined_lines(const std::vector<TextBox>& boxes, const WorkImage* image) {
  std::vector<TextBox> out;
  std::vector<std::optional<Span>> spans;
  for (const auto& box : boxes) {
    out.push_back(box);
    spans.push_back(upright_span(box));
  }
  // Joins until no two boxes are of one line: a box joined in can bring the
  // line within reach of another. Two boxes already looked at are looked at
  // again only once one of them has grown (the ink between them is cut out of
  // the picture and measured).
  bool joined = false;
  std::vector<bool> grown_before(out.size(), true);
  for (bool again = true; again;) {
    again = false;
    std::vector<bool> grown(out.size(), false);
    for (std::size_t i = 0; i < out.size(); ++i) {
      for (std::size_t k = i + 1; spans[i] && k < out.size(); ++k) {
        if (!spans[k] || !(grown_before[i] || grown_before[k] || grown[i])) continue;
        if (!same_line(*spans[i], *spans[k], image)) continue;
        auto& j = *spans[i];
        const auto& o = *spans[k];
        j = {std::min(j.left, o.left), std::max(j.right, o.right), std::min(j.top, o.top),
             std::max(j.bottom, o.bottom)};
        out[i] = span_box(j);
        grown[i] = true;
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(k));
        spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(k));
        grown.erase(grown.begin() + static_cast<std::ptrdiff_t>(k));
        grown_before.erase(grown_before.begin() + static_cast<std::ptrdiff_t>(k));
        again = joined = true;
        --k;
      }
    }
    grown_before = std::move(grown);
  }
  if (joined) sort_reading_order(out);
  return out;
}

}  // namespace

std::vector<TextBox> join_line_boxes(const std::vector<TextBox>& boxes) { return joined_lines(boxes, nullptr); }

std::vector<TextBox> join_line_boxes(const std::vector<TextBox>& boxes, const WorkImage& image) {
  return joined_lines(boxes, &image);
}

namespace {

// ---- settings ----

float min_score() {
  auto value = config::setting_or_env("ORVIX_OCR_MIN_SCORE");
  auto parsed = value ? util::parse_double(*value) : std::nullopt;
  return parsed ? static_cast<float>(*parsed) : kDefaultMinScore;
}

// ---- one frame ----

// The main recogniser reads the punctuation of Latin lines as often in its
// full-width forms ("？", "，") as in ASCII; a Latin line gets the ASCII ones
// (a Chinese line keeps its own).
std::string with_ascii_punctuation(std::string_view text) {
  std::string out;
  for (char32_t c : util::to_utf32(text)) {
    const bool punctuation = c == U'！' || c == U'，' || c == U'．' || c == U'：' || c == U'；' || c == U'？' ||
                             c == U'（' || c == U'）';
    util::append_utf8(out, punctuation ? c - 0xFEE0 : c);
  }
  return out;
}

// The characters of one line crop as the recogniser read them, with its
// number of steps and the mean of the emitted steps' values.
struct LineRead {
  std::vector<ReadChar> read;
  std::size_t steps = 0;
  float score = 0.0f;
};
LineRead read_chars(rt::Session& session, const std::vector<std::string>& keys, const WorkImage& crop,
                    std::size_t rows_below);
std::pair<std::string, float> spaced_text(const LineRead& r, const WorkImage& crop, std::size_t rows_below);
void with_end_mark(rt::Session& session, const std::vector<std::string>& keys, const WorkImage& crop,
                   std::size_t rows_below, LineRead& first);

// Reads a line crop. A line longer than kLongLineRows times its box's height
// is read in pieces cut at its word gaps (see piece_cuts): read in one run the
// recogniser hears next to no space along a long line, and its words run
// together. Where a letter or digit ends one piece and begins the next, a
// space joins them. Beside a mark the gap a piece was cut at may be the
// mark's own (the blank around the full stop of "example.com" in a
// monospaced face): a space joins them only where that gap is as wide as the
// line's cuts between words. Pieces that meet at Chinese, or at a mark on a
// line with no cut between words, are read again as one. The score is the
// mean of the pieces' steps' values, weighted by their characters. A shorter
// line is read in one run, and its end again where that read may have lost
// its last mark (see with_end_mark).
std::pair<std::string, float> read_line(rt::Session& session, const std::vector<std::string>& keys,
                                        const WorkImage& line, std::size_t rows_below) {
  const std::size_t box_rows = line.height - std::min(rows_below, line.height);
  if (static_cast<double>(line.width) <= kLongLineRows * static_cast<double>(box_rows)) {
    auto first = read_chars(session, keys, line, rows_below);
    with_end_mark(session, keys, line, rows_below, first);
    return spaced_text(first, line, rows_below);
  }
  const auto crop = with_edge_columns(line, static_cast<std::size_t>(kRecEndShare * static_cast<double>(box_rows)));
  const auto cuts =
      piece_cuts(crop, static_cast<std::size_t>(kPieceRows * static_cast<double>(box_rows)), kPieceGapBody);
  if (cuts.empty()) return ctc_decode(session, keys, crop, rows_below);
  struct Piece {
    std::size_t from = 0, to = 0;
    std::string text;
    float score = 0.0f;
    Cut after;
  };
  auto read_piece = [&](std::size_t from, std::size_t to, const Cut& after) {
    auto [text, score] = ctc_decode(session, keys, columns_of(crop, from, to), rows_below);
    return Piece{from, to, std::move(text), score, after};
  };
  std::vector<Piece> pieces;
  for (std::size_t k = 0, from = 0; k <= cuts.size(); ++k) {
    const std::size_t to = k < cuts.size() ? cuts[k].at : crop.width;
    pieces.push_back(read_piece(from, to, k < cuts.size() ? cuts[k] : Cut{}));
    from = to;
  }
  auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  // What stands either side of where piece k meets the next.
  enum class Meeting { blank, chinese, words, mark };
  auto meet = [&](std::size_t k) {
    const auto &left = pieces[k].text, &right = pieces[k + 1].text;
    if (left.empty() || right.empty()) return Meeting::blank;
    if (!ascii(left.back()) || !ascii(right.front())) return Meeting::chinese;
    return word(left.back()) && word(right.front()) ? Meeting::words : Meeting::mark;
  };
  // Reads again as one every two pieces that meet at `meeting`.
  auto join_where = [&](Meeting meeting) {
    for (std::size_t k = 0; k + 1 < pieces.size();) {
      if (meet(k) != meeting) {
        ++k;
        continue;
      }
      pieces[k] = read_piece(pieces[k].from, pieces[k + 1].to, pieces[k + 1].after);
      pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    }
  };
  join_where(Meeting::chinese);
  std::vector<std::size_t> word_gaps;
  for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
    if (meet(k) == Meeting::words) word_gaps.push_back(pieces[k].after.gap);
  }
  const double word_gap = median_of(word_gaps);
  if (word_gaps.empty()) join_where(Meeting::mark);
  std::string text;
  double sum = 0.0;
  std::size_t count = 0;
  bool spaced = false;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const auto& piece = pieces[k];
    if (piece.text.empty()) continue;
    if (spaced) text += ' ';
    text += piece.text;
    // No space after a cut beside a mark narrower than the line's word gaps,
    // unless the mark's own gaps show one.
    spaced = !(k + 1 < pieces.size() && meet(k) == Meeting::mark &&
               static_cast<double>(piece.after.gap) < kMarkJointShare * word_gap) ||
             piece.after.after_spaced_mark;
    const auto chars = static_cast<double>(util::to_utf32(piece.text).size());
    sum += static_cast<double>(piece.score) * chars;
    count += static_cast<std::size_t>(chars);
  }
  return {text, count == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(count))};
}

// Calls `work` with each index below `count`, on up to `workers` threads (the
// caller's one of them), each taking the next index not yet taken; the first
// failure is thrown once all have stopped, and no index is taken after it.
template <typename Work>
void each_index(std::size_t count, unsigned workers, Work&& work) {
  const std::size_t helpers = count == 0 ? 0 : std::min<std::size_t>(std::max(workers, 1U), count) - 1;
  if (helpers == 0) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto run = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
    } catch (...) {
      next.store(count);
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t k = 0; k < helpers; ++k) threads.emplace_back(run);
    run();
  }
  if (failure) std::rethrow_exception(failure);
}

std::vector<ocr::OcrLine> read_frame(Loaded& sessions, const std::string& path, ocr::FrameArea area) {
  const auto rgb = visual::decode_rgb8(path);
  auto image = work_image(rgb, area == ocr::FrameArea::whole ? 0 : band_start(rgb.height));
  if (image.width == 0 || image.height == 0) return {};

  const auto [det_w, det_h] = detection_size(image.width, image.height, area);
  auto input = detection_input(image, det_w, det_h);
  const auto& det_input = sessions.det.inputs().at(0).name;
  const auto& det_output = sessions.det.outputs().at(0).name;
  auto outputs = sessions.det.run({{det_input, std::move(input)}}, {det_output});
  const auto& map = rt::floats_at_least(outputs.at(0), det_output, det_w * det_h);
  const auto boxes = det_boxes(std::span(map.data(), det_w * det_h), det_w, det_h, static_cast<double>(image.width),
                               static_cast<double>(image.height),
                               static_cast<double>(image.height) / static_cast<double>(det_h),
                               static_cast<double>(image.width) / static_cast<double>(det_w));

  const float floor_score = min_score();
  const auto line_boxes = join_line_boxes(boxes, image);
  std::vector<std::optional<ocr::OcrLine>> read(line_boxes.size());
  const bool side_by_side = sessions.line_rec && line_boxes.size() > 1;
  rt::Session& rec = side_by_side ? *sessions.line_rec : sessions.rec;
  rt::Session* latin = side_by_side && sessions.line_latin ? &*sessions.line_latin
                                                           : sessions.latin ? &*sessions.latin : nullptr;
  auto read_box = [&](std::size_t i) {
    auto cut = line_crop(image, line_boxes[i]);
    if (!cut) return;
    auto upright = turn_if_tall(std::move(cut->image));
    auto [text, score] = read_line(rec, sessions.keys, upright, cut->rows_below);
    if (text.empty() || score < floor_score) return;
    if (latin && looks_latin(text)) {
      auto [latin_text, latin_score] = read_line(*latin, sessions.latin_keys, upright, cut->rows_below);
      if (!latin_text.empty() && latin_score >= score - kLatinMargin) {
        text = std::move(latin_text);
        score = latin_score;
      }
    }
    if (looks_latin(text)) text = with_ascii_punctuation(text);
    read[i] = ocr::OcrLine{std::move(text), score};
  };
  each_index(line_boxes.size(), side_by_side ? sessions.readers : 1, read_box);
  std::vector<ocr::OcrLine> lines;
  for (auto& line : read) {
    if (line) lines.push_back(std::move(*line));
  }
  return lines;
}


// ---- the shared CUDA context ----

std::atomic<bool> CUDA_CONTEXT{false};

std::uint64_t file_mb_total(const std::vector<std::string>& files) {
  std::uint64_t bytes = 0;
  for (const auto& file : files) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (!ec) bytes += size;
  }
  return bytes / 1048576;
}

}  // namespace

// ---- shared with the in-process faces ----

rt::Session open_session(bool cpu_only, const char* label, const std::string& path, unsigned threads,
                         std::size_t kept_scratch_values) {
  // Between two runs the reading does work of its own (a picture's lines are
  // cut out and judged one by one between the recogniser's runs, and the next
  // picture is decoded and scaled); threads spinning through it would take
  // processor time from it and give back nothing.
  constexpr auto spinning = rt::Spinning::stopped_after_run;
  auto session =
      cpu_only ? rt::load_session(path, threads, spinning) : rt::build_session(label, path, threads, spinning);
  // Each picture or frame sizes the working memory of a run; kept in the
  // session's arena it would stay at the largest one seen until the session
  // is dropped.
  session.release_scratch_after_runs(kept_scratch_values);
  return session;
}

Admission admit_sessions(const AdmissionRequest& request) {
  const std::uint64_t mb = file_mb_total(request.model_files);
  const bool device = model_budget::note_session_device(request.device_labels);
  const std::uint64_t per_model = std::min<std::uint64_t>(rt::gpu_mem_limit_mb(), request.gpu_cap_per_model_mb);
  const std::uint64_t gpu_need = mb + request.model_files.size() * per_model;
  const bool gpu = device && model_budget::gpu_allowed(request.key, gpu_need + (cuda_context_registered() ? 0 : 500));
  const auto idle = model_budget::idle_timeout_secs("asr");
  if (gpu) {
    register_cuda_context();
    return Admission{model_budget::acquire(true, request.key, gpu_need, idle, request.evict, true), false};
  }
  return Admission{model_budget::acquire(false, request.key, mb + request.cpu_extra_mb, idle, request.evict, false),
                   device};
}

bool cuda_context_registered() { return CUDA_CONTEXT.load(); }

bool register_cuda_context() {
  if (CUDA_CONTEXT.exchange(true)) return false;
  // The resident stays in use for the rest of the process: the guard is kept here.
  static std::optional<model_budget::UseGuard> held;
  held.emplace(model_budget::acquire(true, "ort-cuda-context", 500, model_budget::kPinned, [] {}, true));
  return true;
}

// ---- model files ----

namespace {

// The main files where the settings put them, each none when it is not found.
struct FoundFiles {
  std::string folder;
  std::optional<std::string> det, rec, keys;
};

std::optional<FoundFiles> found_files() {
  auto folder = config::setting_or_env("ORVIX_OCR_ONNX");
  if (!folder) folder = config::setting_or_env("ORVIX_OCR_MODEL");
  if (!folder) return std::nullopt;
  FoundFiles found{*folder, regular_setting("ORVIX_OCR_DET"), regular_setting("ORVIX_OCR_REC"),
                   regular_setting("ORVIX_OCR_KEYS")};
  if (!found.det) found.det = first_in(*folder, {"det.onnx", "ch_PP-OCRv4_det_infer.onnx", "det_model.onnx"});
  if (!found.rec) found.rec = first_in(*folder, {"rec.onnx", "ch_PP-OCRv4_rec_infer.onnx", "rec_model.onnx"});
  if (!found.keys) found.keys = first_in(*folder, {"ppocr_keys_v1.txt", "keys.txt", "charset.txt"});
  return found;
}

}  // namespace

std::optional<ModelFiles> model_paths() {
  auto found = found_files();
  if (!found || !found->det || !found->rec || !found->keys) return std::nullopt;
  auto latin = latin_pair(*found->rec);
  return ModelFiles{std::move(*found->det), std::move(*found->rec), std::move(*found->keys), std::move(latin)};
}

std::optional<std::string> key_list_problem() {
  auto found = found_files();
  if (!found || !found->rec) return std::nullopt;
  if (!found->keys) {
    return fmt::format("key list absent: none of ppocr_keys_v1.txt, keys.txt, charset.txt in {}", found->folder);
  }
  return keys_problem(*found->keys, read_keys(*found->keys), declared_classes(*found->rec), kMinMainKeys);
}

bool take_ready_again() {
  if (READY_AGAIN.exchange(false)) return true;
  if (!KEYS_FAILED.load() || key_list_problem() || !KEYS_FAILED.exchange(false)) return false;
  LOAD_FAILED.store(false);  // the next load is no news
  return true;
}

bool available() {
  if (env_paths::setting_is_off("ORVIX_OCR_ORT") || config::setting_or_env("ORVIX_OCR_DEMO") == "1" ||
      env_paths::setting_is_off("ORVIX_OCR_DECODE")) {
    return false;
  }
  return model_paths().has_value() && rt::find_ort_dylib().has_value();
}

std::vector<ocr::OcrLine> recognize_frames(const std::string& path, ocr::FrameArea area) {
  auto files = model_paths();
  if (!files) throw Error("ocr models not configured");
  rt::init_ort();
  const unsigned threads = thread_budget::session_threads("ORVIX_OCR_THREADS");
  // With more than one reader each recogniser is loaded twice (see load_sessions).
  std::vector<std::string> models = {files->det, files->rec};
  if (files->latin) models.push_back(files->latin->rec);
  if (threads > 1) {
    const std::vector<std::string> recognisers(models.begin() + 1, models.end());
    models.insert(models.end(), recognisers.begin(), recognisers.end());
  }
  auto admission = admit_sessions(AdmissionRequest{"ocr-onnx", {"ocr-det", "ocr-rec"}, models, kGpuPerModelCapMb,
                                                   kCpuExtraMb, [] { cache().evict(); }});

  auto& slot = cache();
  std::lock_guard lock(slot.mutex);
  EmptyOnFailure empty_on_failure(slot.loaded);  // a frame failing part way never leaves sessions behind
  if (!slot.loaded || slot.loaded->rec_path != files->rec || slot.loaded->cpu_only != admission.cpu_only) {
    slot.loaded.reset();
    try {
      slot.loaded.emplace(load_sessions(*files, admission.cpu_only, threads));
    } catch (...) {
      LOAD_FAILED.store(true);
      throw;
    }
    KEYS_FAILED.store(false);
    if (LOAD_FAILED.exchange(false)) READY_AGAIN.store(true);
  }
  return read_frame(*slot.loaded, path, area);
}

// ---- the steps ----

std::vector<std::string> read_keys(const std::string& path) {
  auto text = util::read_file(path);
  std::vector<std::string> keys;
  if (!text) return keys;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    keys.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return keys;
}

std::size_t band_start(std::size_t height) {
  if (auto roi = config::setting_or_env("ORVIX_OCR_ROI"); roi && util::to_lower_ascii(util::trim(*roi)) == "full") {
    return 0;
  }
  auto value = config::setting_or_env("ORVIX_OCR_ROI_FRAC");
  auto parsed = value ? util::parse_double(*value) : std::nullopt;
  double frac = parsed && !std::isnan(*parsed) ? *parsed : kDefaultBandFraction;
  frac = std::clamp(frac, 0.1, 0.9);
  return static_cast<std::size_t>(std::trunc((1.0 - frac) * static_cast<double>(height)));
}

std::pair<std::size_t, std::size_t> detection_size(std::size_t width, std::size_t height, ocr::FrameArea area) {
  const double long_side = area == ocr::FrameArea::whole ? kPictureDetectionLongSide : kFrameDetectionLongSide;
  const double s = std::min(long_side / static_cast<double>(std::max(width, height)), 1.0);
  auto side = [&](std::size_t n) {
    const double blocks = round_even(static_cast<double>(n) * s / static_cast<double>(kBlock));
    return std::max(kBlock, kBlock * static_cast<std::size_t>(std::max(blocks, 0.0)));
  };
  return {side(width), side(height)};
}

WorkImage resize_bilinear(const WorkImage& image, std::size_t width, std::size_t height) {
  WorkImage out{width, height, std::vector<float>(width * height * 3)};
  float* dst = out.pixels.data();
  scale_bilinear(image, width, height, [dst](std::size_t pixel, std::size_t ch, float level) {
    dst[pixel * 3 + ch] = level;
  });
  return out;
}

rt::Tensor detection_tensor(const WorkImage& image) {
  const std::size_t plane = image.width * image.height;
  std::vector<float> values(plane * 3);
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c) values[c * plane + i] = detection_value(image.pixels[i * 3 + c], c);
  }
  return rt::Tensor::f32(
      {1, 3, static_cast<std::int64_t>(image.height), static_cast<std::int64_t>(image.width)}, std::move(values));
}

std::vector<TextBox> det_boxes(std::span<const float> map, std::size_t map_width, std::size_t map_height,
                               double frame_width, double frame_height, double y_ratio, double x_ratio) {
  const std::size_t count = map_width * map_height;
  if (map.size() < count) {
    throw Error(fmt::format("detection map holds {} values, {} x {} needed", map.size(), map_width, map_height));
  }
  std::vector<TextBox> boxes;
  std::vector<std::uint8_t> visited(count, 0);
  std::vector<std::size_t> stack;
  Region region;
  std::size_t regions = 0;
  for (std::size_t i = 0; i < count && regions < kMaxRegions; ++i) {
    if (visited[i] != 0 || !(map[i] > kBitmapThreshold)) continue;
    ++regions;
    grow_region(map, map_width, map_height, i, visited, stack, region);
    if (auto box = region_box(region, frame_width, frame_height, y_ratio, x_ratio)) boxes.push_back(*box);
  }
  sort_reading_order(boxes);
  if (boxes.size() > kMaxBoxes) boxes.resize(kMaxBoxes);
  return boxes;
}

std::optional<WorkImage> crop_box(const WorkImage& image, const TextBox& box) {
  const double width = std::trunc(std::max(distance(box[0], box[1]), distance(box[2], box[3])));
  const double height = std::trunc(std::max(distance(box[0], box[3]), distance(box[1], box[2])));
  if (width < 2.0 || height < 2.0) return std::nullopt;
  const auto inv = inverse(homography(box, width, height));
  return warp_bicubic(image, inv, static_cast<std::size_t>(width), static_cast<std::size_t>(height));
}

WorkImage turn_if_tall(WorkImage crop) {
  if (static_cast<double>(crop.height) / static_cast<double>(crop.width) < 1.5) return crop;
  WorkImage turned{crop.height, crop.width, std::vector<float>(crop.pixels.size())};
  for (std::size_t y = 0; y < crop.height; ++y) {
    for (std::size_t x = 0; x < crop.width; ++x) {
      const float* src = crop.pixels.data() + (y * crop.width + x) * 3;
      float* dst = turned.pixels.data() + ((crop.width - 1 - x) * turned.width + y) * 3;
      std::copy_n(src, 3, dst);
    }
  }
  return turned;
}

std::size_t rec_margin_rows(std::size_t rows) {
  const double share = rows >= kSmallLineRows ? kRecMarginShare : kSmallRecMarginShare;
  return static_cast<std::size_t>(std::lround(share * static_cast<double>(rows)));
}

namespace {

// The box of a line can end inside its ink, cutting the full stop after its
// last word in two or its last letter ("specia" for "special"), or just short
// of that full stop or comma, which stands apart from the word: an end of
// `cut` (the crop of `grown`, the line's box with its margin) that lies in ink
// is moved on along the line by up to a share of the box's height, within the
// picture, to just past that ink, and the line's last end past a mark that
// begins and ends within that reach and keeps out of the middle of the line's
// ink band (a full stop or a comma below it; a letter fills it). The start
// is moved only `with_start` (a long line's): a short line read from a start
// moved back over a cut bracket came out with its words' spaces doubled
// ("[Album]  menu").
WorkImage past_ink_ends(const WorkImage& image, const TextBox& box, const TextBox& grown, double height,
                        bool with_start, WorkImage cut) {
  const double along_length = distance(box[0], box[1]);
  if (along_length <= 0.0) return cut;
  const auto ink = ink_columns(cut);
  if (ink.body <= 0.0) return cut;
  const bool first = with_start && !ink.clear.front(), last = !ink.clear.back();
  const Point along{(box[1].x - box[0].x) / along_length, (box[1].y - box[0].y) / along_length};
  const double last_column = static_cast<double>(image.width) - 1.0;
  const double reach = std::floor(kInkEndShare * height);
  double back = first ? reach : 0.0, on = reach;
  if (along.x > kTiny) {
    back = std::min({back, grown[0].x / along.x, grown[3].x / along.x});
    on = std::min({on, (last_column - grown[1].x) / along.x, (last_column - grown[2].x) / along.x});
  }
  back = std::floor(std::max(back, 0.0));
  on = std::floor(std::max(on, 0.0));
  if (back <= 0.0 && on <= 0.0) return cut;
  TextBox wide_box = grown;
  wide_box[0] = {grown[0].x - back * along.x, grown[0].y - back * along.y};
  wide_box[3] = {grown[3].x - back * along.x, grown[3].y - back * along.y};
  wide_box[1] = {grown[1].x + on * along.x, grown[1].y + on * along.y};
  wide_box[2] = {grown[2].x + on * along.x, grown[2].y + on * along.y};
  auto wide = crop_box(image, wide_box);
  if (!wide) return cut;
  // Kept only as far as the first blank column past the ink (and one more),
  // so that the crop takes in no more of the picture than the cut-off ink.
  const auto wide_ink = ink_columns(*wide);
  const auto b = std::min(static_cast<std::size_t>(back), wide->width);
  const auto o = std::min(static_cast<std::size_t>(on), wide->width - b);
  std::size_t keep_back = b, keep_on = last ? o : 0;
  if (wide_ink.body > 0.0) {
    std::size_t need_back = 0, need_on = 0;
    while (need_back < b && !wide_ink.clear[b - need_back]) ++need_back;
    const std::size_t end = wide->width - 1 - o;  // the cut's last column
    auto clear_on = [&](std::size_t k) { return wide_ink.clear[end + k]; };
    if (last) {
      while (need_on < o && !clear_on(need_on)) ++need_on;
      keep_on = std::min(o, need_on + 1);
    } else {
      std::size_t from = 1;
      while (from <= o && clear_on(from)) ++from;
      std::size_t to = from;
      bool mark = true;
      for (; to <= o && !clear_on(to); ++to) mark = mark && wide_ink.blank[end + to];
      keep_on = from <= o && to <= o && mark ? to : 0;
    }
    keep_back = std::min(b, need_back + 1);
  }
  if (keep_back == 0 && keep_on == 0) return cut;
  return columns_of(*wide, b - keep_back, wide->width - (o - keep_on));
}

}  // namespace

std::optional<LineCrop> line_crop(const WorkImage& image, const TextBox& box) {
  const double left = distance(box[0], box[3]), right = distance(box[1], box[2]);
  const double width = std::trunc(std::max(distance(box[0], box[1]), distance(box[2], box[3])));
  const double height = std::trunc(std::max(left, right));
  if (width < 2.0 || height < 2.0) return std::nullopt;
  const auto rows = static_cast<std::size_t>(height);
  const std::size_t margin = rec_margin_rows(rows);
  // Each bottom corner moved on down its own side, no further than the
  // picture's last row. A box standing on its side is read turned: it keeps
  // its own rows.
  TextBox grown = box;
  if (height < 1.5 * width && left > 0.0 && right > 0.0) {
    const Point down_left{(box[3].x - box[0].x) / left, (box[3].y - box[0].y) / left};
    const Point down_right{(box[2].x - box[1].x) / right, (box[2].y - box[1].y) / right};
    const double last_row = static_cast<double>(image.height) - 1.0;
    double reach = static_cast<double>(margin);
    for (const auto& [corner, down] : {std::pair{box[3], down_left}, std::pair{box[2], down_right}}) {
      if (down.y > kTiny) reach = std::min(reach, (last_row - corner.y) / down.y);
    }
    reach = std::floor(std::max(reach, 0.0));
    grown[3] = {box[3].x + reach * down_left.x, box[3].y + reach * down_left.y};
    grown[2] = {box[2].x + reach * down_right.x, box[2].y + reach * down_right.y};
  }
  auto cut = crop_box(image, grown);
  if (!cut) return std::nullopt;
  // A box no wider than it is high holds a character or two at most (or a
  // patch of a picture), not a line with an end to reach.
  if (width > height) {
    cut = past_ink_ends(image, box, grown, height, width > kLongLineRows * height, std::move(*cut));
  }
  const std::size_t below = std::min(cut->height - std::min(cut->height, rows), margin);
  return LineCrop{std::move(*cut), below};
}

rt::Tensor recognition_tensor(const WorkImage& cut, std::size_t rows_below, double widen) {
  rows_below = std::min(rows_below, cut.height);
  const std::size_t margin = rec_margin_rows(cut.height - rows_below);
  const WorkImage crop =
      cut.height == 0 ? cut : with_edge_rows(cut, margin, margin - std::min(margin, rows_below));
  const double wanted = std::ceil(widen * static_cast<double>(crop.width) * static_cast<double>(kRecHeight) /
                                  static_cast<double>(crop.height));
  const auto width = std::min(std::max(static_cast<std::size_t>(std::max(wanted, 0.0)), kRecMinWidth), kRecMaxWidth);
  const std::size_t plane = width * kRecHeight;
  std::vector<float> values(plane * 3);
  scale_bilinear(crop, width, kRecHeight, [&](std::size_t pixel, std::size_t ch, float level) {
    values[ch * plane + pixel] = (level / 255.0f - 0.5f) * 2.0f;
  });
  return rt::Tensor::f32({1, 3, static_cast<std::int64_t>(kRecHeight), static_cast<std::int64_t>(width)},
                         std::move(values));
}

namespace {

// The recogniser's values of one line crop, [steps x classes].
struct StepValues {
  rt::Tensor output;
  std::size_t steps = 0;
  std::size_t classes = 0;
  const float* at(std::size_t t) const { return output.floats().data() + t * classes; }
};

StepValues recognised(rt::Session& session, const WorkImage& crop, std::size_t rows_below, double widen) {
  const auto& input = session.inputs().at(0).name;
  const auto& output_name = session.outputs().at(0).name;
  auto outputs = session.run({{input, recognition_tensor(crop, rows_below, widen)}}, {output_name});
  auto& out = outputs.at(0);
  if (out.shape.size() != 3) {
    throw Error(
        fmt::format("recogniser output {} has {} dimensions, [1, T, C] expected", output_name, out.shape.size()));
  }
  const auto steps = static_cast<std::size_t>(std::max<std::int64_t>(out.shape[1], 0));
  const auto classes = static_cast<std::size_t>(std::max<std::int64_t>(out.shape[2], 0));
  rt::floats_at_least(out, output_name, steps * classes);
  return StepValues{std::move(out), steps, classes};
}

std::size_t best_class(const StepValues& v, std::size_t t) {
  const float* row = v.at(t);
  return static_cast<std::size_t>(std::max_element(row, row + v.classes) - row);
}

bool plain_key(const std::string& key) {
  return key.size() == 1 && static_cast<unsigned char>(key[0]) > 0x20 && static_cast<unsigned char>(key[0]) < 0x7f;
}

// The character the recogniser rated next to a space it heard: at the steps
// since the character before where the blank or the space leads and the
// space comes first or second, the printable ASCII character rated highest,
// at kRatedAtAll or more.
constexpr float kRatedAtAll = 0.01f;

void guess_beside_space(const StepValues& v, const std::vector<std::string>& keys, std::size_t t, Guess& guess) {
  const std::size_t space = keys.size() + 1;
  if (space >= v.classes) return;
  const float* row = v.at(t);
  float other = 0.0f;
  std::size_t nearest = 0;
  for (std::size_t c = 1; c < v.classes; ++c) {
    if (c == space) continue;
    other = std::max(other, row[c]);
    if (c <= keys.size() && plain_key(keys[c - 1]) && (nearest == 0 || row[c] > row[nearest])) nearest = c;
  }
  if (row[space] < other || nearest == 0 || row[nearest] < kRatedAtAll || row[nearest] <= guess.value) return;
  guess = {keys[nearest - 1], row[nearest]};
}

// Greedy CTC: each step's most likely class, repeats and blanks dropped; with
// the sum of the emitted steps' values.
std::vector<ReadChar> greedy_read(const StepValues& v, const std::vector<std::string>& keys, double& sum) {
  const std::size_t space = keys.size() + 1;
  std::vector<ReadChar> read;
  std::size_t previous = 0;
  float space_seen = 0.0f;
  Guess guess;
  for (std::size_t t = 0; t < v.steps && v.classes > 0; ++t) {
    const float* row = v.at(t);
    const auto best = best_class(v, t);
    if (space < v.classes) space_seen = std::max(space_seen, row[space]);
    if (best == 0 || best == space) guess_beside_space(v, keys, t, guess);
    if (best != 0 && best != previous && best <= space) {
      read.push_back({best == space ? std::string(" ") : keys[best - 1], t, space_seen, std::move(guess)});
      sum += row[best];
      space_seen = 0.0f;
      guess = {};
    }
    previous = best;
  }
  return read;
}

// At one step per 8 columns of the recogniser's input, a narrow letter beside
// others ("i" of "file", "w" of "power") or the second of a doubled one
// ("mill", "account") can fall into a step of its neighbour and go unread.
// The recogniser shows it: a step it gives to the blank holds that letter at
// kNearlyReadLetter or more, or one letter's run of steps runs on for
// kLongRun steps (a letter is one or two steps wide). Such a stretch is
// read again kWiderRead times as wide, from the character before its
// neighbours to the one after them, and the letter is put in when that read
// holds the same neighbours with it, and only it, between them.
constexpr float kNearlyReadLetter = 0.15f;
constexpr std::size_t kLongRun = 3;
constexpr double kWiderRead = 1.5;

// A letter that may be missing: `text` between the read's characters `left`
// and `right` (indices into the read, non-space; none past an end).
struct Missing {
  std::string text;
  std::optional<std::size_t> left, right;
};

std::vector<Missing> missing_letters(const StepValues& v, const std::vector<std::string>& keys,
                                     const std::vector<ReadChar>& read) {
  const std::size_t space = keys.size() + 1;
  auto key_of = [&](std::size_t c) -> const std::string* {
    return c >= 1 && c <= keys.size() && plain_key(keys[c - 1]) ? &keys[c - 1] : nullptr;
  };
  // The non-space characters before and after step t.
  auto around = [&](std::size_t t, bool inclusive) {
    Missing m;
    for (std::size_t i = 0; i < read.size(); ++i) {
      if (read[i].text == " ") continue;
      if (read[i].step < t || (inclusive && read[i].step == t)) m.left = i;
      if (read[i].step > t && !m.right) m.right = i;
    }
    return m;
  };
  std::vector<Missing> out;
  // A letter nearly read at two steps in a row is one place.
  auto add = [&](Missing m) {
    if (out.empty() || out.back().text != m.text || out.back().left != m.left || out.back().right != m.right) {
      out.push_back(std::move(m));
    }
  };
  for (std::size_t t = 0; t < v.steps;) {
    const float* row = v.at(t);
    const auto best = best_class(v, t);
    if (best == 0) {
      std::size_t nearest = 0;
      for (std::size_t c = 1; c < v.classes && c < space; ++c) {
        if (key_of(c) && (nearest == 0 || row[c] > row[nearest])) nearest = c;
      }
      if (nearest != 0 && row[nearest] >= kNearlyReadLetter) {
        auto m = around(t, false);
        m.text = *key_of(nearest);
        add(std::move(m));
      }
      ++t;
      continue;
    }
    std::size_t end = t + 1;
    while (end < v.steps && best_class(v, end) == best) ++end;
    const auto* key = key_of(best);
    if (key && end - t >= kLongRun) {
      auto m = around(t, true);
      m.text = *key;
      add(std::move(m));
    }
    t = end;
  }
  return out;
}

// The blank runs of the columns [from, to] with ink on either side of them.
std::size_t ink_gaps(const InkColumns& ink, std::size_t from, std::size_t to) {
  std::size_t gaps = 0;
  bool inked = false;
  for (std::size_t x = from; x <= to && x < ink.blank.size(); ++x) {
    if (!ink.blank[x] && inked && x > from && ink.blank[x - 1]) ++gaps;
    inked = inked || !ink.blank[x];
  }
  return gaps;
}

// The read with the missing letters a wider read of their stretch confirms.
// The stretch runs from the middle of the second character before the place
// to the middle of the second after it (a crop's end where there is none), so
// that the wider read holds the characters on either side whole; it confirms
// the letter when it reads them as the first read did with that letter, and
// only it, put in. A piece of the character cut at either end may be read too.
std::vector<ReadChar> with_missing_letters(rt::Session& session, const std::vector<std::string>& keys,
                                           const WorkImage& crop, std::size_t rows_below, const StepValues& v,
                                           std::vector<ReadChar> read) {
  const auto missing = missing_letters(v, keys, read);
  if (missing.empty() || v.steps == 0) return read;
  const double step_width = static_cast<double>(crop.width) / static_cast<double>(v.steps);
  auto column = [&](std::size_t step) {
    return static_cast<std::size_t>((static_cast<double>(step) + 0.5) * step_width);
  };
  std::vector<std::size_t> letters;  // the read's non-space characters
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i].text != " ") letters.push_back(i);
  }
  auto rank = [&](std::size_t i) {
    return static_cast<std::size_t>(std::find(letters.begin(), letters.end(), i) - letters.begin());
  };
  struct Insert {
    std::size_t before;  // index into read
    ReadChar c;
  };
  std::vector<Insert> inserts;
  // A place lies between the letters of ranks `gap` - 1 and `gap`; its
  // stretch holds the letters of [first, last) in the columns [from, to).
  struct Place {
    const Missing* m;
    std::size_t gap, first, last, from, to;
  };
  std::vector<Place> places;
  std::optional<InkColumns> ink;
  for (const auto& m : missing) {
    if (m.left && m.right && (read[*m.left].text == m.text || read[*m.right].text == m.text)) {
      // The letter beside the place again: a second of it needs its own ink
      // between the two letters' steps, two gaps where one letter leaves one.
      if (!ink) ink = ink_columns(crop);
      if (ink->body > 0.0 && ink_gaps(*ink, column(read[*m.left].step), column(read[*m.right].step)) < 2) continue;
    }
    const std::size_t gap = m.left ? rank(*m.left) + 1 : 0;
    const std::size_t first = gap >= 2 ? gap - 2 : 0, last = std::min(gap + 2, letters.size());
    const std::size_t from = gap >= 3 ? column(read[letters[gap - 3]].step) : 0;
    const std::size_t to = gap + 2 < letters.size() ? std::min(crop.width, column(read[letters[gap + 2]].step) + 1)
                                                    : crop.width;
    if (to > from + 1) places.push_back({&m, gap, first, last, from, to});
  }
  // Places whose stretches overlap are read in one run over them all; the
  // places come in the order of their steps.
  for (std::size_t g = 0; g < places.size();) {
    std::size_t g_end = g + 1;
    std::size_t from = places[g].from, to = places[g].to, first = places[g].first, last = places[g].last;
    while (g_end < places.size() && places[g_end].from < to) {
      to = std::max(to, places[g_end].to);
      last = std::max(last, places[g_end].last);
      ++g_end;
    }
    const std::span<const Place> group(places.data() + g, g_end - g);
    g = g_end;
    const auto wide = recognised(session, columns_of(crop, from, to), rows_below, kWiderRead);
    double unused = 0.0;
    std::vector<ReadChar> again;
    for (auto& c : greedy_read(wide, keys, unused)) {
      if (c.text != " ") again.push_back(std::move(c));
    }
    // The wider read must hold the letters of [first, last) with one or more
    // of the missing ones put in at their places, one at most per place, and
    // nothing else but a piece of a character at either end. `at` holds the
    // index into `again` of each place's letter found.
    std::vector<std::optional<std::size_t>> at(group.size());
    std::size_t stop = 0;
    auto match = [&](auto& self, std::size_t a, std::size_t r, std::size_t p, bool put) -> bool {
      if (p < group.size() && group[p].gap == r) {
        if (!put && a < stop && again[a].text == group[p].m->text) {
          at[p] = a;
          if (self(self, a + 1, r, p + 1, true)) return true;
          at[p].reset();
        }
        return self(self, a, r, p + 1, put);
      }
      if (r == last) return a == stop && std::any_of(at.begin(), at.end(), [](const auto& x) { return x.has_value(); });
      return a < stop && again[a].text == read[letters[r]].text && self(self, a + 1, r + 1, p, false);
    };
    bool found = false;
    for (std::size_t cut : {0, 1, 2, 3}) {
      const std::size_t front = cut & 1, back = cut >> 1;
      if (again.size() < front + back) continue;
      stop = again.size() - back;
      std::fill(at.begin(), at.end(), std::nullopt);
      if (match(match, front, first, 0, false)) {
        found = true;
        break;
      }
    }
    if (!found) continue;
    for (std::size_t p = 0; p < group.size(); ++p) {
      if (!at[p]) continue;
      const Missing& m = *group[p].m;
      // Where the letter stands, in the steps of the first read.
      const double col = static_cast<double>(from) + (static_cast<double>(again[*at[p]].step) + 0.5) *
                                                         static_cast<double>(to - from) /
                                                         static_cast<double>(std::max<std::size_t>(wide.steps, 1));
      auto step = static_cast<std::size_t>(col / step_width);
      if (m.left) step = std::max(step, read[*m.left].step);
      if (m.right) step = std::min(step, read[*m.right].step);
      std::size_t before = m.right ? *m.right : read.size();
      while (before > (m.left ? *m.left + 1 : 0) && read[before - 1].text == " " && read[before - 1].step > step) {
        --before;
      }
      inserts.push_back({before, ReadChar{m.text, step, 0.0f, {}}});
    }
  }
  // One letter at most per place, put in from the last place back.
  std::stable_sort(inserts.begin(), inserts.end(),
                   [](const Insert& a, const Insert& b) { return a.before > b.before; });
  inserts.erase(std::unique(inserts.begin(), inserts.end(),
                            [](const Insert& a, const Insert& b) { return a.before == b.before; }),
                inserts.end());
  // The space values seen since the character before go to the one of the
  // two after it whose steps they lie before.
  const std::size_t space = keys.size() + 1;
  auto space_over = [&](std::size_t after, std::size_t to) {
    float most = 0.0f;
    for (std::size_t t = after + 1; t <= to && t < v.steps && space < v.classes; ++t) {
      most = std::max(most, v.at(t)[space]);
    }
    return most;
  };
  for (auto& ins : inserts) {
    const std::size_t after = ins.before > 0 ? read[ins.before - 1].step : 0;
    ins.c.space_before = space_over(ins.before > 0 ? after : 0, ins.c.step);
    if (ins.before < read.size()) {
      read[ins.before].space_before = space_over(ins.c.step, read[ins.before].step);
      read[ins.before].beside_space = {};
    }
    read.insert(read.begin() + static_cast<std::ptrdiff_t>(ins.before), std::move(ins.c));
  }
  return read;
}

LineRead read_chars(rt::Session& session, const std::vector<std::string>& keys, const WorkImage& crop,
                    std::size_t rows_below) {
  const auto values = recognised(session, crop, rows_below, 1.0);
  double sum = 0.0;
  auto read = greedy_read(values, keys, sum);
  const float score = read.empty() ? 0.0f : static_cast<float>(sum / static_cast<double>(read.size()));
  read = with_missing_letters(session, keys, crop, rows_below, values, std::move(read));
  return {std::move(read), values.steps, score};
}

std::pair<std::string, float> spaced_text(const LineRead& r, const WorkImage& crop, std::size_t rows_below) {
  const std::size_t box_rows = crop.height - std::min(rows_below, crop.height);
  return {std::string(util::trim(with_word_gaps(r.read, r.steps, crop, box_rows))), r.score};
}

// Read up to just past its ink, as a line's crop is taken, the recogniser
// drops the full stop or the comma after the line's last word, or reads the
// comma as a full stop, for want of background after it ("olive" or "olive."
// for "olive,"). Where the crop's ink goes on, after a blank column, past the
// line's last letter, or where the line ends in a mark with less blank after
// its ink than end columns of kRecEndShare of the box's height, the tail from
// the step of the kTailLetters-th letter from the end is read again with those
// end columns (with fewer letters before it, the recogniser read a comma there
// as a full stop and "ll" as "11"). The marks that read puts after the line's
// last letter, and only marks, are the line's end: put after it, or in place
// of its marks when as many. The rest of the line keeps its first read: given
// the end columns whole, a short line's reading moves inside it ("Hil l").
constexpr std::size_t kTailLetters = 4;

void with_end_mark(rt::Session& session, const std::vector<std::string>& keys, const WorkImage& crop,
                   std::size_t rows_below, LineRead& first) {
  auto& read = first.read;
  auto mark = [](const ReadChar& c) { return kind_of(c.text) == Kind::closing; };
  std::size_t marks = 0;  // the marks the read ends in
  while (marks < read.size() && mark(read[read.size() - 1 - marks])) ++marks;
  std::vector<std::size_t> letters;
  for (std::size_t i = 0; i + marks < read.size(); ++i) {
    if (read[i].text != " ") letters.push_back(i);
  }
  if (letters.empty() || first.steps == 0 || kind_of(read[letters.back()].text) != Kind::word) return;
  const auto ink = ink_columns(crop);
  if (ink.body <= 0.0) return;
  const std::size_t box_rows = crop.height - std::min(rows_below, crop.height);
  const auto end_columns = static_cast<std::size_t>(kRecEndShare * static_cast<double>(box_rows));
  const double step_width = static_cast<double>(crop.width) / static_cast<double>(first.steps);
  auto column = [&](std::size_t step) {
    return std::min(crop.width - 1, static_cast<std::size_t>((static_cast<double>(step) + 0.5) * step_width));
  };
  if (marks > 0) {
    std::size_t blank = 0;
    while (blank < crop.width && ink.clear[crop.width - 1 - blank]) ++blank;
    if (blank >= end_columns) return;
  } else {
    // Past the last letter's ink, the first column with ink again.
    std::size_t x = column(read[letters.back()].step);
    while (x < crop.width && !ink.clear[x]) ++x;
    while (x < crop.width && ink.clear[x]) ++x;
    if (x >= crop.width) return;
  }
  const std::size_t from =
      letters.size() < kTailLetters ? 0 : column(read[letters[letters.size() - kTailLetters]].step);
  const auto values = recognised(session, with_edge_columns(columns_of(crop, from, crop.width), end_columns),
                                 rows_below, 1.0);
  double unused = 0.0;
  std::vector<ReadChar> again;
  for (auto& c : greedy_read(values, keys, unused)) {
    if (c.text != " ") again.push_back(std::move(c));
  }
  std::size_t tail_marks = 0;
  while (tail_marks < again.size() && mark(again[again.size() - 1 - tail_marks])) ++tail_marks;
  if (tail_marks == 0 || tail_marks == again.size() || (marks > 0 && tail_marks != marks) ||
      again[again.size() - 1 - tail_marks].text != read[letters.back()].text) {
    return;
  }
  read.resize(read.size() - marks);
  for (std::size_t k = again.size() - tail_marks; k < again.size(); ++k) {
    read.push_back({again[k].text, first.steps - 1, 0.0f});
  }
}

}  // namespace

std::pair<std::string, float> ctc_decode(rt::Session& session, const std::vector<std::string>& keys,
                                         const WorkImage& crop, std::size_t rows_below) {
  return spaced_text(read_chars(session, keys, crop, rows_below), crop, rows_below);
}

bool looks_latin(std::string_view text) {
  bool letter = false;
  for (char32_t c : util::to_utf32(text)) {
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF)) return false;
    letter = letter || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  }
  return letter;
}

}  // namespace orvix::ocr_ort
