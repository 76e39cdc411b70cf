// Shared fixtures of the picture-model tests: small generated ONNX models of
// the picture models run in process, and generated pictures of text.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "error.hpp"
#include "process.hpp"
#include "support.hpp"

namespace orvix::testing {

// The chained text of the Error `body` throws, or "no error".
inline std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.chained();
  }
  return "no error";
}

// How often `part` occurs in `text`.
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Unsets the named settings while alive and restores them afterwards.
class ClearedSettings {
 public:
  explicit ClearedSettings(std::initializer_list<const char*> names) {
    for (const char* name : names) guards_.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
  }

 private:
  std::vector<std::unique_ptr<EnvGuard>> guards_;
};

// A face the generated detector places: at anchor (col, row) of a stride,
// `score` = sqrt(cls x obj) with cls 2 (clamped to 1 in a bright cell), a `size`-pixel square box centred on
// the anchor's corner plus (dx, dy) cells, and landmarks at fixed spots of
// the box.
struct Placed {
  int stride, col, row;
  float score;
  float size;
  float dx = 0.5f, dy = 0.5f;
};

inline nlohmann::json face_spec(const Placed& p) {
  const float half = p.size / static_cast<float>(p.stride) / 2.0f;
  nlohmann::json kps = nlohmann::json::array();
  for (auto [fx, fy] : {std::pair{-0.3f, -0.2f}, {0.3f, -0.2f}, {0.0f, 0.05f}, {-0.25f, 0.3f}, {0.25f, 0.3f}}) {
    kps.push_back(p.dx + fx * 2 * half);
    kps.push_back(p.dy + fy * 2 * half);
  }
  const float log_side = std::log(p.size / static_cast<float>(p.stride));
  return {{"stride", p.stride}, {"col", p.col},  {"row", p.row},
          {"cls", 2.0},         {"obj", p.score * p.score},
          {"bbox", {p.dx, p.dy, log_side, log_side}}, {"kps", kps}};
}

// Writes a small picture model described by `model_json` (scripts/make-vision-onnx.py
// says how: text detectors, face detectors and embedders) and returns its path.
inline std::string make_vision_onnx(const std::string& out_path, const nlohmann::json& model_json) {
  process::Command script("/usr/bin/python3");
  script.arg(std::string(ORVIX_SOURCE_DIR) + "/scripts/make-vision-onnx.py").arg(out_path).arg(model_json.dump());
  auto out = process::run(script, {}, std::chrono::seconds(120));
  if (!out.success()) throw std::runtime_error("make-vision-onnx.py failed: " + out.err);
  return out_path;
}

// A line of text drawn on a generated picture: its text, the height of its
// centre as a fraction of the picture's height, and its font size in pixels.
struct DrawnText {
  std::string text;
  double centre_y = 0.5;
  int font_px = 64;
};

// A `width` x `height` picture (its format from the file's extension) with the
// lines drawn white in DejaVu Sans Bold, centred across, on `background`.
inline void make_text_picture(const std::string& out, int width, int height, const std::vector<DrawnText>& lines,
                              const std::string& background = "black") {
  std::string filters = "null";
  std::vector<std::string> text_files;
  for (const auto& line : lines) {
    // The text goes through a file so that no character of it needs escaping.
    text_files.push_back(out + "." + std::to_string(text_files.size()) + ".txt");
    write_text(text_files.back(), line.text);
    filters += ",drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf:textfile=" + text_files.back() +
               ":fontsize=" + std::to_string(line.font_px) + ":fontcolor=white:x=(w-text_w)/2:y=h*" +
               std::to_string(line.centre_y) + "-text_h/2";
  }
  const auto size = std::to_string(width) + "x" + std::to_string(height);
  make_media({"-f", "lavfi", "-i", "color=c=" + background + ":s=" + size, "-vf", filters, "-frames:v", "1"}, out);
  for (const auto& file : text_files) std::remove(file.c_str());
}

}  // namespace orvix::testing
