// Text reading in pictures with ONNX Runtime in process: a text detector
// giving a probability map, a CTC line recogniser, and an optional Latin
// recogniser that re-reads lines that look Latin.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "asr_onnx/runtime.hpp"
#include "model_budget.hpp"
#include "ocr_line.hpp"

namespace orvix::ocr_ort {

struct LatinPair {
  std::string rec;
  std::string keys;
};

struct ModelFiles {
  std::string det;
  std::string rec;
  std::string keys;
  std::optional<LatinPair> latin;
};

// The model files from ORVIX_OCR_ONNX (else ORVIX_OCR_MODEL) and the explicit
// ORVIX_OCR_DET / _REC / _KEYS; none without a folder or a main file.
std::optional<ModelFiles> model_paths();

// Why the main key list cannot be used with the recogniser that model_paths
// finds, named first: "absent" (no key file), "blank" (no key in it), "short"
// or "mismatched" (not one key for each class the recogniser's file declares
// between the blank and the space; short of 1000 when it declares none); none
// when it can, or when no recogniser is found.
std::optional<std::string> key_list_problem();

// Whether in-process reading can run now: not switched off, the three main
// files found and the ONNX Runtime library found. Reads no model.
bool available();

// True once after the sessions load following a failed load, or once the key
// list that made a load fail is mended: the pictures read while reading failed
// can be read again. Reads the key list only after such a failure.
bool take_ready_again();

// The lines of text of one picture, in reading order. Throws on failure.
std::vector<ocr::OcrLine> recognize_frames(const std::string& path,
                                           ocr::FrameArea area = ocr::FrameArea::caption_band);

// ---- the steps, open to tests and the benchmark ----

// 32-bit float pixels 0..255, interleaved blue, green, red, rows top first.
struct WorkImage {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<float> pixels;
};

struct Point {
  double x = 0.0;
  double y = 0.0;
};
// Corners top-left, top-right, bottom-right, bottom-left.
using TextBox = std::array<Point, 4>;

// The key list of a recogniser: the file's lines, empty ones kept, a final
// line break adding none; empty when the file cannot be read.
std::vector<std::string> read_keys(const std::string& path);

// The first row of the bottom band read of a frame `height` rows high
// (ORVIX_OCR_ROI, ORVIX_OCR_ROI_FRAC); 0 when the whole frame is read.
std::size_t band_start(std::size_t height);

// The detector's input size (width, height) for a picture of that size: at
// most 960 on the long side for a video frame's band, 1920 for a whole still
// picture, each side whole blocks of 32.
std::pair<std::size_t, std::size_t> detection_size(std::size_t width, std::size_t height,
                                                   ocr::FrameArea area = ocr::FrameArea::caption_band);

WorkImage resize_bilinear(const WorkImage& image, std::size_t width, std::size_t height);

// The detector's input tensor [1, 3, h, w] of the (already resized) image.
asr_onnx::runtime::Tensor detection_tensor(const WorkImage& image);

// The text boxes of a probability map of `map_width` x `map_height`, scaled by
// the ratios into a frame of `frame_width` x `frame_height`, in reading order.
std::vector<TextBox> det_boxes(std::span<const float> map, std::size_t map_width, std::size_t map_height,
                               double frame_width, double frame_height, double y_ratio, double x_ratio);

// The boxes with the upright ones of one line (side by side, within a few
// degrees of level, alike in height, closer than a line's height; in any
// order) joined into one box, in reading order.
std::vector<TextBox> join_line_boxes(const std::vector<TextBox>& boxes);
// The same with the picture the boxes lie in: two boxes of one row farther
// apart are joined too when the picture between them holds the rest of a
// line's ink (no blank there as wide as a line's height), and two that
// overlap along the row, the one's rows within the other's, whatever their
// heights.
std::vector<TextBox> join_line_boxes(const std::vector<TextBox>& boxes, const WorkImage& image);

// The box cut out of the image and made upright; none when it is below 2
// pixels on a side.
std::optional<WorkImage> crop_box(const WorkImage& image, const TextBox& box);
// Turns a crop standing on its side (height / width >= 1.5) a quarter turn
// counter-clockwise; others are returned unchanged.
WorkImage turn_if_tall(WorkImage crop);

// A line's crop for the recogniser: the box cut out of the image with up to
// the margin the recogniser's input puts below a line taken from the picture
// under the box (`rows_below` rows at its bottom), where the detector's box
// can cut off an underscore or a descender; none when the box is below 2
// pixels on a side. A crop that will be turned takes no rows. The box's end,
// and on a long line (one read in pieces) its start, when it lies in ink (the
// box can cut the line's last full stop or letter in two) is moved on along
// the line to just past that ink, by at most 0.3 of the box's height.
struct LineCrop {
  WorkImage image;
  std::size_t rows_below = 0;
};
std::optional<LineCrop> line_crop(const WorkImage& image, const TextBox& box);

// Rows of background the recogniser's input puts above and below a line crop
// of `rows` rows.
std::size_t rec_margin_rows(std::size_t rows);

// The recogniser's input tensor [1, 3, 48, w] of a line crop whose last
// `rows_below` rows lie below the detector's box: they stand in for as many
// rows of the margin below it. `widen` stretches the line along its length.
asr_onnx::runtime::Tensor recognition_tensor(const WorkImage& crop, std::size_t rows_below = 0, double widen = 1.0);

// Reads one line crop: (text, mean of the emitted steps' values). Two Latin
// letters or digits read next to each other get a space between them when the
// crop's own ink shows a word's gap there (see the word gaps in ocr_ort.cpp).
// A letter the recogniser all but read beside others is put in when a wider
// read of its stretch confirms it.
std::pair<std::string, float> ctc_decode(asr_onnx::runtime::Session& session, const std::vector<std::string>& keys,
                                         const WorkImage& crop, std::size_t rows_below = 0);

// Whether the Latin recogniser should re-read a line: an ASCII letter and no
// kana, CJK ideograph or Hangul syllable.
bool looks_latin(std::string_view text);

// ---- shared with the in-process faces ----

// An in-process model family's admission into the model budget: on the GPU
// when its sessions would run there and the GPU has room (the first such job
// registers the shared "ort-cuda-context"), else in RAM at the files' size plus
// `cpu_extra_mb`. `cpu_only` tells the sessions to stay on the CPU although the
// configured providers would use the GPU.
struct AdmissionRequest {
  std::string key;
  std::vector<std::string> device_labels;
  std::vector<std::string> model_files;
  std::uint64_t gpu_cap_per_model_mb = 0;
  std::uint64_t cpu_extra_mb = 0;
  model_budget::EvictAction evict;
};
struct Admission {
  model_budget::UseGuard guard;
  bool cpu_only = false;
};
Admission admit_sessions(const AdmissionRequest& request);

// A model family's process-wide session cache: one slot behind its own mutex,
// held for a whole frame or batch; `evict` (the budget's eviction action)
// waits for that and empties the slot.
template <typename T>
struct SessionCache {
  SessionCache() { asr_onnx::runtime::load_before_holding_sessions(); }
  std::mutex mutex;
  std::optional<T> loaded;
  void evict() {
    std::lock_guard lock(mutex);
    loaded.reset();
  }
};

// A CPU session when `cpu_only`, else one on the configured execution
// providers recorded under `label`. A run whose inputs hold more than
// `kept_scratch_values` values hands its working memory back when it ends;
// smaller ones leave it in the session's arena for the next run.
asr_onnx::runtime::Session open_session(bool cpu_only, const char* label, const std::string& path, unsigned threads,
                                        std::size_t kept_scratch_values = 0);

// Empties a session cache's slot when the frame or batch holding it ends by
// an exception, so a session left in an unknown state is never reused and the
// next call loads afresh; the lock itself is released by its own guard.
template <typename T>
class EmptyOnFailure {
 public:
  explicit EmptyOnFailure(std::optional<T>& slot) : slot_(slot), exceptions_(std::uncaught_exceptions()) {}
  ~EmptyOnFailure() {
    if (std::uncaught_exceptions() > exceptions_) slot_.reset();
  }
  EmptyOnFailure(const EmptyOnFailure&) = delete;
  EmptyOnFailure& operator=(const EmptyOnFailure&) = delete;

 private:
  std::optional<T>& slot_;
  int exceptions_;
};

// Registers the budget's "ort-cuda-context" resident once per process; true
// for the one caller that did.
bool register_cuda_context();
bool cuda_context_registered();

}  // namespace orvix::ocr_ort
