// The on-device speech recognisers: the process-wide cache of loaded
// recognisers, the language decisions, the joint decoding of neighbouring
// windows and the transcription driver over them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr_onnx/common.hpp"
#include "asr_onnx/paraformer.hpp"
#include "asr_onnx/parakeet.hpp"
#include "asr_onnx/sensevoice.hpp"
#include "error.hpp"
#include "model_budget.hpp"
#include "providers/asr_transcript.hpp"

namespace orvix::asr_onnx {

// ---- Windows and the model cache ---------------------------------------------

// One decoded window that SenseVoice did not judge silent: its bounds in
// samples and SenseVoice's result (whose language tag the re-tagging of stray
// English windows may rewrite).
struct WindowRecord {
  std::int64_t start = 0;
  std::int64_t end = 0;
  models::SenseVoiceOut sv;

  std::int64_t length() const { return end - start; }
};

// The memory in MB announced to the model budget: 300 plus the MB of the
// model files in use (a file whose size cannot be read counts 0).
std::uint64_t model_memory_mb(const std::string& folder, bool has_paraformer, bool has_parakeet);

// The model budget's eviction action: drops the loaded recognisers and logs
// "onnx asr models unloaded" when a set was held. Waits for a decoding that
// holds the cache; does nothing once the cache is poisoned.
void unload_models();

// The recognisers of one decoding. Opening it admits "asr-onnx" to the model
// budget, then takes the process-wide cache lock (so the lock is never held
// while the budget waits); closing it releases the lock, then the admission.
// Paraformer and Parakeet-TDT are loaded on first use; a failed load leaves
// its slot empty for the next call to try again.
class ModelUse {
 public:
  explicit ModelUse(const std::string& data_dir);
  ModelUse(const ModelUse&) = delete;
  ModelUse& operator=(const ModelUse&) = delete;

  const std::string& folder() const { return folder_; }
  const InstalledModels& installed() const { return installed_; }

  models::SenseVoice& sensevoice();
  models::Paraformer& paraformer();
  models::Parakeet& parakeet();
  // Marks the cache unusable after an abrupt failure of its holder.
  void poison();

 private:
  std::string folder_;
  InstalledModels installed_;
  model_budget::UseGuard admission_;  // declared before the lock: released after it
  std::unique_lock<std::mutex> lock_;
};

// Runs `body` with the recognisers, SenseVoice loaded first ("asr model lock
// poisoned" once an earlier holder failed abruptly). An Error is an ordinary
// outcome; any other exception escaping `body` poisons the cache.
template <typename Body>
decltype(auto) with_models(const std::string& data_dir, Body&& body) {
  ModelUse use(data_dir);
  try {
    use.sensevoice();
    return body(use);
  } catch (const Error&) {
    throw;
  } catch (...) {
    use.poison();
    throw;
  }
}

// Whether a set of recognisers is loaded; for tests.
bool models_loaded();
// An empty, unpoisoned cache; for tests.
void reset_models_for_tests();

// ---- Language decisions --------------------------------------------------------

// The language switches, read once per transcription.
struct LanguageFlags {
  bool mixed_en_sv = true;   // ORVIX_ASR_MIXED_EN unset or exactly "sv"
  bool mixed_zh_sv = false;  // ORVIX_ASR_MIXED_ZH exactly "sv"
  bool reroute = true;       // ORVIX_ASR_REROUTE not off

  static LanguageFlags read();
};

// Whether the speech is in a language no model speaks: among the windows whose
// SenseVoice text holds at least 4 non-blank characters, at least 20 s in all
// and more than 60 % of it with a confidence below 0.7. The share is 0 below
// 20 s.
std::pair<bool, float> language_unsupported(const std::vector<WindowRecord>& records);

// "zh" or "en" when it holds at least 90 % of the zh and en lengths together.
std::optional<std::string> dominant_of(std::int64_t zh, std::int64_t en);
// The dominant language of the windows' tags.
std::optional<std::string> dominant_language(const std::vector<WindowRecord>& records);

// Re-tags as "zh" the short or nearly wordless "en" windows of a file that is
// mostly Chinese (only with rerouting on).
void retag_stray_english(std::vector<WindowRecord>& records, const std::optional<std::string>& dominant,
                         const LanguageFlags& flags);

// The recogniser a window goes to: "zh", "en", "other", or the tag itself.
std::string resolve_language(const std::optional<std::string>& job_language, const std::optional<std::string>& dominant,
                             const std::string& tag, const std::string& text, const LanguageFlags& flags);

// Where the language probe's chunks of 15 s start in a file of `n` samples:
// at most `max_chunks`, spread from the start to the end; none for a file
// under 1 s.
std::vector<std::int64_t> probe_chunk_starts(std::int64_t n, std::size_t max_chunks);

// The dominant language of up to `max_chunks` SenseVoice runs over the file.
std::optional<std::string> language_probe(const std::string& data_dir, const std::string& wav_path,
                                          std::size_t max_chunks);

// ---- Joint decoding of neighbouring windows -------------------------------------

// How many windows from `windows[first]` on to decode in one run: followers
// must be flagged, start at most 0.8 s after the previous end, and end at most
// 20 s after the first start.
std::size_t batch_len(const std::vector<std::pair<std::int64_t, std::int64_t>>& windows,
                      const std::vector<bool>& flags, std::size_t first);

// Hands each of `count` windows its share of one Paraformer run's words by
// aligning their characters with the windows' SenseVoice texts; none for a
// window that got nothing.
std::vector<std::optional<std::string>> align_words_to_windows(const std::vector<std::string>& words,
                                                               const std::vector<std::string>& window_texts,
                                                               std::size_t count);

// Hands Parakeet-TDT's timed words of one run over `windows` (samples; the run
// starts at the first window's start) to the windows, cut at the midpoints.
std::vector<std::string> split_words_by_window(const std::vector<models::TimedWord>& words,
                                               const std::vector<std::pair<std::int64_t, std::int64_t>>& windows);

// ---- Transcription ---------------------------------------------------------------

// Speech regions (milliseconds) merged into windows: across gaps of at most
// `gap` ms while the window stays within `longest` ms.
std::vector<std::pair<std::int64_t, std::int64_t>> merge_regions(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& regions, std::int64_t gap, std::int64_t longest);

// Merged windows (milliseconds) as padded sample ranges of a file of `n`
// samples, long ones cut in the quietest 100 ms block of their last 40 %.
std::vector<std::pair<std::int64_t, std::int64_t>> sample_windows(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& merged, std::span<const float> samples,
    std::int64_t longest);

// Transcribes a 16 kHz mono WAV file with the recognisers in process; none
// when there is no speech. `chunk` marks a live piece.
providers::AsrResult transcribe(const std::string& data_dir, const std::string& wav_path, bool chunk);

}  // namespace orvix::asr_onnx
