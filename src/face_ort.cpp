/*
 * Finds faces in pictures and turns each into a JSON object with its box, landmarks and embedding.
 * faces_for_frames picks the two models, gets their sessions from a shared cache and handles the
 * paths one by one while holding the cache lock. For each picture, a shrunken and padded copy goes
 * through the detector, its raw outputs become boxes, and a score threshold and overlap removal
 * thin these out. The survivors are scaled back to picture pixels, and each large enough face is
 * warped onto a fixed landmark template, so that the embedding model gets faces in a uniform
 * position and size.
 */
#include "face_ort.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "ocr_ort.hpp"
#include "thread_budget.hpp"
#include "util.hpp"
#include "util/number.hpp"

namespace orvix::face_ort {
namespace {

namespace rt = asr_onnx::runtime;
using json = nlohmann::json;

constexpr std::string_view kTarget = "orvix_engine::face_ort";
constexpr int kStrides[] = {8, 16, 32};
constexpr float kDefaultScore = 0.8f;
constexpr std::uint64_t kDefaultMaxFaces = 8;
constexpr std::uint64_t kMaxFacesCap = 32;
constexpr float kDefaultMinPx = 40.0f;
constexpr double kNmsOverlap = 0.3;
constexpr std::size_t kMaxKept = 5000;
constexpr int kFaceSide = 112;
constexpr std::uint64_t kCpuExtraMb = 250;
constexpr std::uint64_t kGpuPerModelCapMb = 120;
constexpr std::string_view kModelId = "auraface-glintr100";

// The ArcFace template for a 112 x 112 face, in landmark order, and its mean.
constexpr float kTemplate[5][2] = {
    {38.2946f, 51.6963f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f}, {41.5493f, 92.3655f}, {70.7299f, 92.2041f}};
constexpr double kTemplateMeanX = 56.02615966796875;
constexpr double kTemplateMeanY = 71.90078125;

// ---- settings ----

float float_setting(std::string_view name, float fallback) {
  auto value = config::setting_or_env(name);
  auto parsed = value ? util::parse_double(*value) : std::nullopt;
  // A missing setting and one that does not parse as a number both give the fallback.
  return parsed ? static_cast<float>(*parsed) : fallback;
}

std::size_t max_faces() {
  auto value = env_paths::setting_unsigned("ORVIX_FACE_MAX").value_or(kDefaultMaxFaces);
  // A setting of 0 becomes 1 and 100 becomes 32, so at least one face is considered.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(value, 1, kMaxFacesCap));
}

// ---- the session cache ----

struct Loaded {
  std::string det_path;
  std::string emb_path;
  bool cpu_only = false;
  Sessions sessions;
};

// Made after the runtime (faces_for_frames loads it first), so it is gone
// before the runtime at exit.
ocr_ort::SessionCache<Loaded>& cache() {
  static ocr_ort::SessionCache<Loaded> slot;
  return slot;
}

Loaded load_sessions(const std::string& det, const std::string& emb, bool cpu_only, unsigned threads) {
  auto det_session = ocr_ort::open_session(cpu_only, "face-det", det, threads);
  auto emb_session = ocr_ort::open_session(cpu_only, "face-emb", emb, threads);
  log::info(kTarget, "face sessions loaded det={} emb={} cpu_only={}", det, emb, cpu_only);
  return Loaded{det, emb, cpu_only, Sessions{std::move(det_session), std::move(emb_session)}};
}

// ---- one picture ----

double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

// Halves away from zero, as an index.
std::int64_t round_index(float v) { return static_cast<std::int64_t>(std::round(v)); }

using NamedOutputs = std::vector<std::pair<std::string, rt::Tensor>>;

// Returns a reference into outputs, so the list must outlive the result.
const rt::Tensor& output_named(const NamedOutputs& outputs, const std::string& name) {
  for (const auto& [n, t] : outputs) {
    if (n == name) return t;
  }
  throw Error(fmt::format("detector output {} missing", name));
}

// Grouped by stride: cls_8, obj_8, bbox_8, kps_8, then the same for 16 and 32. faces_for requests
// the outputs in this order and pairs the results with the names by position.
std::vector<std::string> detector_output_names() {
  std::vector<std::string> names;
  for (int stride : kStrides) {
    for (const char* kind : {"cls", "obj", "bbox", "kps"}) names.push_back(fmt::format("{}_{}", kind, stride));
  }
  return names;
}

std::vector<float> embed(rt::Session& session, const std::vector<float>& face) {
  constexpr std::size_t plane = kFaceSide * kFaceSide;
  std::vector<float> input(plane * 3);
  // The face arrives with its channels interleaved, as aligned_face writes it. The loop splits
  // them into three planes and maps 0 to -1 and 255 to 1.
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c) input[c * plane + i] = (face[i * 3 + c] - 127.5f) / 127.5f;
  }
  const auto& name = session.inputs().at(0).name;
  auto outputs = session.run({{name, rt::Tensor::f32({1, 3, kFaceSide, kFaceSide}, std::move(input))}},
                             {session.outputs().at(0).name});
  auto values = outputs.at(0).floats();
  // Dividing by the Euclidean length makes the embedding a unit vector, so the dot product of two
  // of them is their cosine similarity. Values 3 and 4 have length 5 and become 0.6 and 0.8. The
  // floor of 1e-12 avoids a division by zero when the values are all zero.
  double sum = 0.0;
  for (float v : values) sum += static_cast<double>(v) * v;
  const auto norm = static_cast<float>(std::max(std::sqrt(sum), 1e-12));
  for (float& v : values) v /= norm;
  return values;
}

// Positions become fractions of the picture size, so det must already be in the pixels of the full
// picture. Landmarks and score are rounded to four decimals, 0.123456 giving 0.1235; the box
// values are not rounded.
json face_object(const Det& det, const std::vector<float>& embedding, double width, double height) {
  json landmarks = json::array();
  for (const auto& [x, y] : det.landmarks) landmarks.push_back({round4(x / width), round4(y / height)});
  return json{{"x", std::max(det.x / width, 0.0)},
              {"y", std::max(det.y / height, 0.0)},
              {"w", std::min(det.w / width, 1.0)},
              {"h", std::min(det.h / height, 1.0)},
              {"score", round4(det.score)},
              {"landmarks", std::move(landmarks)},
              {"dim", embedding.size()},
              {"embedding", embedding},
              {"modelId", kModelId}};
}

}  // namespace

std::optional<std::string> embed_model_path() {
  // A configured path that is not a regular file is passed over without an error, and the copy in
  // the data directory is tried next.
  if (auto path = config::setting_or_env("ORVIX_FACE_EMBED_MODEL"); path && env_paths::is_regular_file(*path)) {
    return path;
  }
  if (auto data = config::setting_or_env("ORVIX_DATA_DIR")) {
    auto path = util::join_path(*data, "models/face/auraface/glintr100.onnx");
    if (env_paths::is_complete_file(path)) return path;
  }
  return std::nullopt;
}

std::vector<std::vector<json>> faces_for_frames(const std::vector<std::string>& paths) {
  auto det = config::setting_or_env("ORVIX_YUNET_MODEL");
  if (!det) throw Error("no ORVIX_YUNET_MODEL");
  auto emb = embed_model_path();
  if (!emb) throw Error("no AuraFace model");
  rt::init_ort();
  // Admission comes before the cache lookup because its cpu_only answer is part of what the loaded
  // sessions are compared against.
  auto admission = ocr_ort::admit_sessions(ocr_ort::AdmissionRequest{
      "face-onnx", {"face-det", "face-emb"}, {*det, *emb}, kGpuPerModelCapMb, kCpuExtraMb, [] { cache().evict(); }});
  const unsigned threads = thread_budget::session_threads("ORVIX_FACE_THREADS");

  auto& slot = cache();
  // Held until the last path is done, since the sessions are used in place inside the slot and a
  // concurrent call could otherwise replace them midway.
  std::lock_guard lock(slot.mutex);
  ocr_ort::EmptyOnFailure empty_on_failure(slot.loaded);
  if (!slot.loaded || slot.loaded->det_path != *det || slot.loaded->emb_path != *emb ||
      slot.loaded->cpu_only != admission.cpu_only) {
    // Destroys the old sessions before the new ones open, so both pairs are not in memory
    // together.
    slot.loaded.reset();
    slot.loaded.emplace(load_sessions(*det, *emb, admission.cpu_only, threads));
  }
  std::vector<std::vector<json>> faces;
  faces.reserve(paths.size());
  for (const auto& path : paths) {
    try {
      faces.push_back(faces_for(slot.loaded->sessions, path));
    } catch (...) {
      log::warn(kTarget, "face: {}: {}", path, current_error().chained());
      // A picture that fails costs only its own result. The empty entry keeps faces[i] matched to
      // paths[i] and looks the same as a picture without faces.
      faces.emplace_back();
    }
  }
  return faces;
}

std::vector<json> faces_for(Sessions& sessions, const std::string& path) {
  const auto image = visual::decode_rgb8(path);
  auto input = detector_input(image);
  const float s = input.scale;
  const auto names = detector_output_names();
  // Checked before the run, so a model with different outputs fails with the name of the one it
  // lacks.
  for (const auto& wanted : names) {
    const auto& outs = sessions.det.outputs();
    if (std::none_of(outs.begin(), outs.end(), [&](const rt::TensorInfo& o) { return o.name == wanted; })) {
      throw Error(fmt::format("detector output {} missing", wanted));
    }
  }
  auto outputs = sessions.det.run({{"input", std::move(input.tensor)}}, names);
  NamedOutputs named;
  for (std::size_t i = 0; i < names.size(); ++i) named.emplace_back(names[i], std::move(outputs.at(i)));
  auto anchors = decode_anchors(named);

  const float threshold = float_setting("ORVIX_FACE_SCORE", kDefaultScore);
  std::vector<Det> candidates;
  // A score equal to the threshold is dropped. The sort that follows must come before nms, which
  // keeps the first box of an overlapping group and so relies on the best score being first.
  std::copy_if(anchors.begin(), anchors.end(), std::back_inserter(candidates),
               [&](const Det& d) { return d.score > threshold; });
  std::stable_sort(candidates.begin(), candidates.end(), [](const Det& a, const Det& b) { return a.score > b.score; });
  auto kept = nms(candidates);
  if (kept.size() > kMaxKept) kept.resize(kMaxKept);
  // Detection ran on the shrunken copy: with s = 0.5, a box 60 wide there is 120 wide in the
  // picture. This has to precede the minimum size test and the alignment, which both work in
  // picture pixels.
  if (s < 1.0f) {
    for (auto& d : kept) {
      d.x /= s, d.y /= s, d.w /= s, d.h /= s;
      for (auto& [x, y] : d.landmarks) x /= s, y /= s;
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Det& a, const Det& b) { return a.score > b.score; });

  // With a maximum of 8 and ten boxes kept, the last two are not looked at, even if some of the
  // first eight turn out too small.
  const std::size_t considered = std::min(kept.size(), max_faces());
  const float min_px = float_setting("ORVIX_FACE_MIN_PX", kDefaultMinPx);
  const auto width = static_cast<double>(image.width), height = static_cast<double>(image.height);
  std::vector<json> faces;
  for (std::size_t i = 0; i < considered; ++i) {
    const auto& d = kept[i];
    if (std::min(d.w, d.h) < min_px) continue;  // still counted against the maximum
    auto face = aligned_face(image, similarity_to_template(d.landmarks));
    faces.push_back(face_object(d, embed(sessions.emb, face), width, height));
  }
  return faces;
}

DetectorInput detector_input(const visual::Rgb8Image& image) {
  const auto w = static_cast<float>(image.width), h = static_cast<float>(image.height);
  // The longer side is fitted to kInputSide with one factor for both axes, so proportions hold;
  // the limit of 1 means small pictures are not enlarged. The picture sits at the top left and the
  // rest of the square stays zero.
  const float s = std::min(static_cast<float>(kInputSide) / std::max(w, h), 1.0f);
  constexpr std::size_t side = kInputSide, plane = side * side;
  std::vector<float> values(plane * 3, 0.0f);
  const auto rows = static_cast<std::size_t>(std::min<std::int64_t>(round_index(h * s), kInputSide));
  const auto cols = static_cast<std::size_t>(std::min<std::int64_t>(round_index(w * s), kInputSide));
  const auto last_row = static_cast<std::int64_t>(image.height) - 1;
  const auto last_col = static_cast<std::int64_t>(image.width) - 1;
  std::vector<std::size_t> source_cols(cols);
  for (std::size_t j = 0; j < cols; ++j) {
    // Nearest-neighbour sampling between pixel centres. With s = 0.5, column 0 maps to 0.5 / 0.5 -
    // 0.5 = 0.5, rounded to source column 1, and column 1 maps to 2.5, rounded to 3. The clamp
    // keeps the index inside the picture.
    source_cols[j] = static_cast<std::size_t>(
        std::clamp<std::int64_t>(round_index((static_cast<float>(j) + 0.5f) / s - 0.5f), 0, last_col));
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const auto src_row = static_cast<std::size_t>(
        std::clamp<std::int64_t>(round_index((static_cast<float>(i) + 0.5f) / s - 0.5f), 0, last_row));
    const std::uint8_t* line = image.pixels.data() + src_row * image.width * 3;
    for (std::size_t j = 0; j < cols; ++j) {
      const std::uint8_t* p = line + source_cols[j] * 3;
      const std::size_t at = i * side + j;
      // The planes take the channels in reverse, third byte first, and keep the range 0 to 255.
      // This differs from embed, which keeps the channel order and rescales.
      values[at] = p[2];
      values[plane + at] = p[1];
      values[2 * plane + at] = p[0];
    }
  }
  return DetectorInput{rt::Tensor::f32({1, 3, kInputSide, kInputSide}, std::move(values)), s};
}

std::vector<Det> decode_anchors(const std::vector<std::pair<std::string, rt::Tensor>>& outputs) {
  std::vector<Det> dets;
  for (int stride : kStrides) {
    const auto name = [&](const char* kind) { return fmt::format("{}_{}", kind, stride); };
    const auto& cls_out = output_named(outputs, name("cls"));
    // The cls output sets the number of anchors for this stride; the other outputs are read with
    // 1, 4 and 10 values per anchor.
    const std::size_t anchors = cls_out.element_count();
    const auto& cls = rt::floats_at_least(cls_out, name("cls"), anchors);
    const auto& obj = rt::floats_at_least(output_named(outputs, name("obj")), name("obj"), anchors);
    const auto& bbox = rt::floats_at_least(output_named(outputs, name("bbox")), name("bbox"), anchors * 4);
    const auto& kps = rt::floats_at_least(output_named(outputs, name("kps")), name("kps"), anchors * 10);
    const auto columns = static_cast<std::size_t>(kInputSide / stride);
    const auto S = static_cast<float>(stride);
    for (std::size_t j = 0; j < anchors; ++j) {
      // Anchors run row by row over a grid with one cell per stride pixels, so the index splits
      // into column and row.
      const auto c = static_cast<float>(j % columns), r = static_cast<float>(j / columns);
      Det d;
      d.score = std::sqrt(std::clamp(cls[j], 0.0f, 1.0f) * std::clamp(obj[j], 0.0f, 1.0f));
      // Offsets are in cells from the grid position and sizes are logarithms of cells. At stride
      // 16 and column 3, an x offset of 0.5 puts the centre at 3.5 * 16 = 56; a width value of 0
      // gives exp(0) * 16 = 16, so the left edge is 56 - 8 = 48.
      d.w = std::exp(bbox[4 * j + 2]) * S;
      d.h = std::exp(bbox[4 * j + 3]) * S;
      d.x = (bbox[4 * j] + c) * S - d.w / 2.0f;
      d.y = (bbox[4 * j + 1] + r) * S - d.h / 2.0f;
      for (std::size_t k = 0; k < 5; ++k) {
        d.landmarks[k] = {(kps[10 * j + 2 * k] + c) * S, (kps[10 * j + 2 * k + 1] + r) * S};
      }
      dets.push_back(d);
    }
  }
  return dets;
}

// Greedy overlap removal: a candidate is kept unless it overlaps a box already kept, so the input
// must be sorted by falling score. Whole-number boxes serve only for the comparison; the kept Det
// values stay unrounded.
std::vector<Det> nms(const std::vector<Det>& candidates) {
  struct Box {
    std::int64_t x, y, w, h;
  };
  // Toward zero; a value beyond any picture is held at a bound that keeps the products in range.
  auto trunc = [](float v) { return static_cast<std::int64_t>(std::clamp(std::isnan(v) ? 0.0f : v, -1e9f, 1e9f)); };
  auto whole = [&](const Det& d) { return Box{trunc(d.x), trunc(d.y), trunc(d.w), trunc(d.h)}; };
  std::vector<Det> kept;
  std::vector<Box> kept_boxes;
  for (const auto& candidate : candidates) {
    const Box b = whole(candidate);
    const bool overlapped = std::any_of(kept_boxes.begin(), kept_boxes.end(), [&](const Box& k) {
      const auto iw = std::max<std::int64_t>(0, std::min(b.x + b.w, k.x + k.w) - std::max(b.x, k.x));
      const auto ih = std::max<std::int64_t>(0, std::min(b.y + b.h, k.y + k.h) - std::max(b.y, k.y));
      const auto inter = iw * ih;
      const auto area_union = b.w * b.h + k.w * k.h - inter;
      // Intersection over union. Two 10 by 10 boxes shifted by 5 share 50 of 150, about 0.33, and
      // the later one is dropped; shifted by 6 they share 40 of 160, 0.25, and both stay. The
      // first test avoids dividing by zero for boxes without area.
      return area_union > 0 && static_cast<double>(inter) / static_cast<double>(area_union) > kNmsOverlap;
    });
    if (overlapped) continue;
    kept.push_back(candidate);
    kept_boxes.push_back(b);
  }
  return kept;
}

// Least-squares fit of rotation, uniform scale and shift from the landmarks to the template,
// mapping x to a * x - b * y + tx and y to b * x + a * y + ty. Both point sets are centred first,
// which leaves a and b independent of the shift. Landmarks at exactly twice the template
// coordinates give a = 0.5, b = 0 and a shift of about zero. The landmark order must match the
// template's.
Similarity similarity_to_template(const std::array<std::array<float, 2>, 5>& landmarks) {
  double mx = 0.0, my = 0.0;
  for (const auto& [x, y] : landmarks) mx += x, my += y;
  mx /= 5.0, my /= 5.0;
  double d = 0.0, a_num = 0.0, b_num = 0.0;
  for (std::size_t i = 0; i < 5; ++i) {
    const double x = landmarks[i][0] - mx, y = landmarks[i][1] - my;
    const double u = kTemplate[i][0] - kTemplateMeanX, v = kTemplate[i][1] - kTemplateMeanY;
    d += x * x + y * y;
    a_num += x * u + y * v;
    b_num += x * v - y * u;
  }
  d = std::max(d, 1e-12);
  const double a = a_num / d, b = b_num / d;
  return Similarity{a, b, kTemplateMeanX - (a * mx - b * my), kTemplateMeanY - (b * mx + a * my)};
}

std::vector<float> aligned_face(const visual::Rgb8Image& image, const Similarity& transform) {
  const auto a = static_cast<float>(transform.a), b = static_cast<float>(transform.b);
  const auto tx = static_cast<float>(transform.tx), ty = static_cast<float>(transform.ty);
  // The squared scale of the transform, which is also the determinant of its rotation and scale
  // part and so the divisor in the inverse below.
  const float scale = a * a + b * b;
  const auto width = static_cast<std::int64_t>(image.width), height = static_cast<std::int64_t>(image.height);
  // Positions outside the picture read as black, so a face cut off by the border still gives a
  // full-size result.
  auto pixel = [&](std::int64_t x, std::int64_t y, int c) -> float {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0.0f;
    return image.pixels[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 3 + c];
  };
  std::vector<float> face(static_cast<std::size_t>(kFaceSide * kFaceSide * 3));
  float* out = face.data();
  for (int v = 0; v < kFaceSide; ++v) {
    for (int u = 0; u < kFaceSide; ++u, out += 3) {
      const float du = static_cast<float>(u) - tx, dv = static_cast<float>(v) - ty;
      // Works backwards from each output pixel to its source point, which leaves no holes in the
      // result. This undoes the shift, then applies the inverse of the rotation and scale.
      const float x = (a * du + b * dv) / scale, y = (a * dv - b * du) / scale;
      // Points far outside the picture read only zeros; clamping keeps the casts defined.
      const float x0f = std::floor(std::clamp(x, -2.0f, static_cast<float>(width) + 1.0f));
      const float y0f = std::floor(std::clamp(y, -2.0f, static_cast<float>(height) + 1.0f));
      const float fx = x - x0f, fy = y - y0f;
      const auto x0 = static_cast<std::int64_t>(x0f), y0 = static_cast<std::int64_t>(y0f);
      for (int c = 0; c < 3; ++c) {
        // Bilinear blend of the four surrounding pixels. With fx = 0.25 and fy = 0 the result is
        // 0.75 of the left pixel plus 0.25 of the right one.
        out[c] = (1 - fx) * (1 - fy) * pixel(x0, y0, c) + fx * (1 - fy) * pixel(x0 + 1, y0, c) +
                 (1 - fx) * fy * pixel(x0, y0 + 1, c) + fx * fy * pixel(x0 + 1, y0 + 1, c);
      }
    }
  }
  return face;
}

}  // namespace orvix::face_ort
