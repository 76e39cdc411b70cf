// Faces in pictures with ONNX Runtime in process: a YuNet detector gives
// boxes, scores and five landmarks; each face is aligned to the 5-point
// ArcFace template at 112 x 112 and embedded by the AuraFace model.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "asr_onnx/runtime.hpp"
#include "visual.hpp"

namespace orvix::face_ort {

// One detection in pixels of the picture it was found in.
struct Det {
  float x = 0.0f;
  float y = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  float score = 0.0f;
  std::array<std::array<float, 2>, 5> landmarks{};
};

struct Sessions {
  asr_onnx::runtime::Session det;
  asr_onnx::runtime::Session emb;
};

// ORVIX_FACE_EMBED_MODEL when it names a regular file, else
// "models/face/auraface/glintr100.onnx" under ORVIX_DATA_DIR when complete.
std::optional<std::string> embed_model_path();

// The faces of each picture (one list per path, in order). One picture's
// failure is logged and gives an empty list; a missing model or a session
// that cannot be made fails the call.
std::vector<std::vector<nlohmann::json>> faces_for_frames(const std::vector<std::string>& paths);

// The face objects of one picture: "x", "y", "w", "h" (fractions of the
// picture), "score", "landmarks", "dim", "embedding" (unit length), "modelId".
std::vector<nlohmann::json> faces_for(Sessions& sessions, const std::string& path);

// ---- the steps, open to tests ----

inline constexpr std::int64_t kInputSide = 640;

// The detector's input [1, 3, 640, 640]: the picture shrunk by `scale` (at
// most 1) into the top-left corner, planes blue, green, red, raw 0..255.
struct DetectorInput {
  asr_onnx::runtime::Tensor tensor;
  float scale = 1.0f;
};
DetectorInput detector_input(const visual::Rgb8Image& image);

// Every anchor of the twelve outputs "cls_8" ... "kps_32" (`outputs` holds
// them by name), in stride order then anchor order.
std::vector<Det> decode_anchors(const std::vector<std::pair<std::string, asr_onnx::runtime::Tensor>>& outputs);

// Greedy suppression over candidates sorted by score: a box overlapping a
// kept one by more than 0.3 of their union (in whole pixels) is dropped.
std::vector<Det> nms(const std::vector<Det>& candidates);

// The least-squares similarity (no reflection) taking the landmarks to the
// template: a point (x, y) maps to (a x - b y + tx, b x + a y + ty).
struct Similarity {
  double a = 1.0;
  double b = 0.0;
  double tx = 0.0;
  double ty = 0.0;
};
Similarity similarity_to_template(const std::array<std::array<float, 2>, 5>& landmarks);

// The 112 x 112 aligned face (RGB floats, rows top first, not rounded).
std::vector<float> aligned_face(const visual::Rgb8Image& image, const Similarity& transform);

}  // namespace orvix::face_ort
