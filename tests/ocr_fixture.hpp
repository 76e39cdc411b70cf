// Shared fixtures of the text-reading tests: model folders of generated text
// detectors and scripted recognisers, key lists, and pictures to read.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "media/media.hpp"
#include "ocr_ort.hpp"
#include "support.hpp"
#include "vision_fixture.hpp"

namespace orvix::testing::ocr {

// Every setting the text readers look at, unset by the tests before they start.
inline constexpr std::initializer_list<const char*> kSettings = {
    "ORVIX_OCR",           "ORVIX_OCR_ORT",        "ORVIX_OCR_DEMO",       "ORVIX_OCR_DECODE",
    "ORVIX_OCR_ONNX",      "ORVIX_OCR_MODEL",      "ORVIX_OCR_DET",        "ORVIX_OCR_REC",
    "ORVIX_OCR_KEYS",      "ORVIX_OCR_LATIN",      "ORVIX_OCR_LATIN_REC",  "ORVIX_OCR_LATIN_KEYS",
    "ORVIX_OCR_ROI",       "ORVIX_OCR_ROI_FRAC",   "ORVIX_OCR_MIN_SCORE",  "ORVIX_OCR_THREADS",
    "ORVIX_OCR_BIN",       "ORVIX_OCR_MAX_FRAMES", "ORVIX_OCR_TIMEOUT_MS", "ORVIX_REPO_ROOT",
    "ORVIX_DEV_SOURCE_DIR", "ORVIX_MODEL_BUDGET_MB", "ORVIX_ORT_EP",       "ORVIX_VRAM_BUDGET_MB"};

// The main key list of the scripted recognisers: "a", "b", "中", then fillers
// up to 1000 keys (the least a main list may hold).
inline std::vector<std::string> main_keys(std::size_t count = 1000) {
  std::vector<std::string> keys = {"a", "b", "\u4e2d"};
  for (std::size_t i = keys.size(); i < count; ++i) keys.push_back("k" + std::to_string(i));
  return keys;
}

inline void write_keys(const std::string& path, const std::vector<std::string>& keys) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& key : keys) out << key << '\n';
}

// One recogniser step: the class with the largest value and that value, and
// a class the step leans towards short of reading it (none when -1).
struct Step {
  int cls = 0;
  float value = 1.0f;
  int second = -1;
  float second_value = 0.0f;
};

// A recogniser whose output [1, T, classes] is the same for every crop: one
// row per step, the step's class holding its value, its second class its
// second value, and every other class 0.
inline std::string scripted_recogniser(const std::string& path, const std::vector<Step>& steps, int classes,
                                       bool flat = false) {
  nlohmann::json values = nlohmann::json::array();
  for (const auto& step : steps) {
    for (int c = 0; c < classes; ++c) {
      values.push_back(c == step.cls ? step.value : c == step.second ? step.second_value : 0.0f);
    }
  }
  const auto t = static_cast<int>(steps.size());
  nlohmann::json shape = flat ? nlohmann::json{t, classes} : nlohmann::json{1, t, classes};
  nlohmann::json model_json = {
      {"inputs", {{{"name", "x"}, {"type", "float"}, {"shape", {1, 3, 48, "w"}}}}},
      {"outputs", {{{"name", "y"}, {"type", "float"}, {"shape", shape}, {"value", values}}}}};
  return make_tiny_onnx(path, model_json);
}

// A 320 x 240 black PNG with one white bar (rows 100..139, columns 60..259).
inline std::string bar_picture(const std::string& path) {
  make_media({"-f", "lavfi", "-i", "color=c=black:s=320x240", "-vf",
              "drawbox=x=60:y=100:w=200:h=40:color=white:t=fill", "-frames:v", "1"},
             path);
  return path;
}

// A folder holding a generated text detector ("det.onnx"), the scripted main
// recogniser ("rec.onnx") and its keys ("ppocr_keys_v1.txt").
inline std::string model_folder(const std::string& folder, const std::vector<Step>& steps,
                                std::size_t key_count = 1000, bool half_map = false) {
  std::filesystem::create_directories(folder);
  make_vision_onnx(folder + "/det.onnx", {{"kind", "text-detector"}, {"half", half_map}});
  scripted_recogniser(folder + "/rec.onnx", steps, static_cast<int>(key_count) + 2);
  write_keys(folder + "/ppocr_keys_v1.txt", main_keys(key_count));
  return folder;
}

// Adds a Latin pair with the keys "x", "y" that reads `steps`.
inline void add_latin(const std::string& folder, const std::vector<Step>& steps) {
  scripted_recogniser(folder + "/latin_rec.onnx", steps, 4);
  write_keys(folder + "/latin_keys.txt", {"x", "y"});
}

// The fetched PP-OCRv4 detection and recognition models and their keys,
// linked into `folder`, with the recogniser and keys also linked as the Latin
// pair when `latin`.
inline std::string real_model_folder(const std::string& folder, bool latin) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  fs::create_symlink(runtime_path("ocr-det"), folder + "/ch_PP-OCRv4_det_infer.onnx");
  fs::create_symlink(runtime_path("ocr-rec"), folder + "/ch_PP-OCRv4_rec_infer.onnx");
  fs::create_symlink(runtime_path("ocr-keys"), folder + "/ppocr_keys_v1.txt");
  if (latin) {
    fs::create_symlink(runtime_path("ocr-rec"), folder + "/latin_rec.onnx");
    fs::create_symlink(runtime_path("ocr-keys"), folder + "/latin_keys.txt");
  }
  return folder;
}

// A line of text as titles and subtitles are drawn: its face (a file under
// /usr/share/fonts/truetype), its size, the height of its centre as a share of
// the picture's height, and its colours (ffmpeg colour names or 0xRRGGBB);
// with `outline` a border of that colour a sixteenth of the size wide, and
// with `under` an ffmpeg filter drawn on the frame before the text (a patch of
// the scene behind it).
struct Caption {
  std::string text;
  std::string font;
  int font_px = 40;
  double centre_y = 0.5;
  std::string ink = "white";
  std::string background = "black";
  std::string outline = "";
  std::string under = "";
};

// A `width` x `height` picture (its format from the file's extension) with the
// caption centred across it.
// The caption drawn on a plain frame: one picture, or with `video_bitrate` two
// seconds of H.264 at that bitrate.
inline std::string draw_caption(const std::string& path, int width, int height, const Caption& caption,
                                const std::string& video_bitrate) {
  // The text goes through a file so that no character of it needs escaping.
  const auto text_file = path + ".txt";
  write_text(text_file, caption.text);
  const auto size = std::to_string(width) + "x" + std::to_string(height);
  std::vector<std::string> args = {
      "-f", "lavfi", "-i", "color=c=" + caption.background + ":s=" + size + (video_bitrate.empty() ? "" : ":d=2"),
      "-vf",
      (caption.under.empty() ? "" : caption.under + ",") + "drawtext=fontfile=/usr/share/fonts/truetype/" +
          caption.font + ":textfile=" + text_file + ":fontsize=" + std::to_string(caption.font_px) +
          ":fontcolor=" + caption.ink +
          (caption.outline.empty()
               ? ""
               : ":borderw=" + std::to_string(std::max(1, caption.font_px / 16)) + ":bordercolor=" + caption.outline) +
          ":x=(w-text_w)/2:y=h*" + std::to_string(caption.centre_y) + "-text_h/2"};
  if (video_bitrate.empty()) {
    args.insert(args.end(), {"-frames:v", "1"});
  } else {
    // One encoder thread: with more, what the encoder makes depends on the
    // machine's number of cores, and so would the keyframe read.
    args.insert(args.end(), {"-c:v", "libx264", "-threads", "1", "-b:v", video_bitrate, "-pix_fmt", "yuv420p"});
  }
  make_media(args, path);
  std::filesystem::remove(text_file);
  return path;
}

inline std::string caption_picture(const std::string& path, int width, int height, const Caption& caption) {
  return draw_caption(path, width, height, caption, "");
}

inline std::string caption_video(const std::string& path, int width, int height, const Caption& caption,
                                 const std::string& bitrate) {
  return draw_caption(path, width, height, caption, bitrate);
}

// The first keyframe the engine samples from two seconds of H.264 of the
// caption at `video_bitrate`, written at `path`; empty if none came out.
inline std::string caption_keyframe(const std::string& path, int width, int height, const Caption& caption,
                                    const std::string& video_bitrate) {
  caption_video(path, width, height, caption, video_bitrate);
  const auto keyframes = ::orvix::media::sample_video_keyframes(path, path + ".kf", 2000);
  return keyframes.empty() ? std::string() : keyframes.front().path;
}

// The texts of the lines read in `frame`, in their order.
inline std::vector<std::string> texts_read(const std::string& frame, ::orvix::ocr::FrameArea area) {
  std::vector<std::string> texts;
  for (const auto& line : ::orvix::ocr_ort::recognize_frames(frame, area)) texts.push_back(line.text);
  return texts;
}

}  // namespace orvix::testing::ocr
