// The on-device transcription driver: speech regions cut into windows,
// SenseVoice over every window for its language and a first text, the
// language decisions, then per window the recogniser of its language, with
// neighbouring windows decoded together.
#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "asr_onnx.hpp"
#include "env_paths.hpp"
#include "itn_zh.hpp"
#include "job_opts.hpp"
#include "log.hpp"
#include "util.hpp"
#include "util/unicode.hpp"
#include "vad.hpp"

namespace orvix::asr_onnx {
namespace {

// Voice activity gives speech regions in milliseconds, which are merged, padded and cut into
// windows counted in samples. SenseVoice runs over the windows first, because the choice of the
// other recognisers depends on the tags and texts of the whole file. Decoding then walks the
// surviving windows in order and fills a queue of texts whenever a Chinese or English batch
// begins, so that later windows of the batch only take their text from it. The models stay held
// from the first SenseVoice run to the finished transcript.
constexpr std::string_view kDriverLogTarget = "orvix_engine::asr_onnx";
constexpr std::int64_t kMinSamples = 1600;        // 0.1 s
constexpr std::int64_t kPadBefore = 150;          // ms
constexpr std::int64_t kPadAfter = 2400;          // samples (150 ms)
constexpr std::int64_t kCutBlock = 1600;          // 100 ms
constexpr std::int64_t kCutStep = 160;            // 10 ms
constexpr std::int64_t kAloneEnglish = 11200;     // 0.7 s

using Range = std::pair<std::int64_t, std::int64_t>;

// Turns a failed detection into an empty result, which the caller must keep apart from a
// successful one that found no speech.
std::optional<vad::VoiceActivity> voice_activity(const std::string& wav_path) {
  try {
    return vad::speech_segments(wav_path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The job's language as given ("auto" included, which routes every window to
// SenseVoice's own text); an empty one names no language.
std::optional<std::string> job_language() {
  auto language = job_opts::current().language;
  if (language && language->empty()) return std::nullopt;
  return language;
}

// Where to cut a piece starting at `c`: the middle of the quietest 100 ms block
// (the earliest of equals) of the search range, or its start when none fits.
std::int64_t quiet_cut(std::span<const float> samples, std::int64_t from, std::int64_t to) {
  if (from + kCutBlock > to) return from;
  // Sums of 10 ms steps, each block being ten of them.
  std::vector<double> steps;
  for (std::int64_t p = from; p + kCutStep <= to; p += kCutStep) {
    double sum = 0.0;
    for (std::int64_t q = p; q < p + kCutStep; ++q) sum += static_cast<double>(samples[q]) * samples[q];
    steps.push_back(sum);
  }
  // Each block is summed afresh from its steps, so equal blocks (silence) stay
  // exactly equal and the earliest wins.
  const std::size_t per_block = kCutBlock / kCutStep;
  double best = 0.0;
  std::size_t best_at = 0;
  for (std::size_t start = 0; start + per_block <= steps.size(); ++start) {
    double block = 0.0;
    for (std::size_t s = start; s < start + per_block; ++s) block += steps[s];
    // The strict comparison keeps the earliest of equal blocks.
    if (start == 0 || block < best) {
      best = block;
      best_at = start;
    }
  }
  // Half a block is added to reach its middle: with from = 0 and best_at = 3 the cut is 480 + 800
  // = 1280.
  return from + static_cast<std::int64_t>(best_at) * kCutStep + kCutBlock / 2;
}

// A view, not a copy, so the vector must outlive it. It needs 0 <= start <= end <= samples.size(),
// which subspan does not check.
std::span<const float> range_of(const std::vector<float>& samples, std::int64_t start, std::int64_t end) {
  return std::span<const float>(samples).subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// One transcription's decoding state while the recognisers are held.
class Decoding {
 public:
  // Builds parallel vectors with one entry per record, so an index means the same window in each.
  // The two flag vectors say which windows may join a batch. With ORVIX_ASR_ZH_CONTEXT off the
  // Chinese flags are all false, so batch_len returns 1 and Chinese windows are decoded one by
  // one.
  Decoding(ModelUse& use, const std::vector<float>& samples, std::vector<WindowRecord> records,
           const std::optional<std::string>& job_lang, const std::optional<std::string>& dominant,
           const LanguageFlags& flags)
      : use_(use), samples_(samples), records_(std::move(records)) {
    const bool zh_context = !env_paths::setting_is_off("ORVIX_ASR_ZH_CONTEXT");
    for (const auto& record : records_) {
      routes_.push_back(resolve_language(job_lang, dominant, record.sv.language, record.sv.text, flags));
      windows_.emplace_back(record.start, record.end);
      sv_texts_.push_back(record.sv.text);
      en_flags_.push_back(use.installed().parakeet && routes_.back() == "en");
      zh_flags_.push_back(use.installed().paraformer && zh_context && routes_.back() == "zh");
    }
  }

  providers::AsrResult run() {
    const bool itn = !env_paths::setting_is_off("ORVIX_ASR_ITN");
    std::vector<providers::AsrSegment> segments;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const auto& record = records_[i];
      const auto& route = routes_[i];
      std::string text;
      if (route == "zh" && use_.installed().paraformer) {
        // Loads the model before fill_chinese, whose catch would otherwise take a failed load for
        // a failed batch.
        use_.paraformer();
        engines_.insert("paraformer");
        // A batch covers consecutive windows of this same route and queues one text for each, so
        // the queue runs empty exactly when the next batch is due. Queuing more or fewer texts
        // would shift them onto the wrong windows.
        if (zh_queue_.empty()) fill_chinese(i);
        text = take(zh_queue_);
        if (itn) text = itn_zh::normalize_numbers(text);
      } else if (route == "en" && use_.installed().parakeet) {
        use_.parakeet();
        engines_.insert("parakeet");
        if (en_queue_.empty()) fill_english(i);
        text = take(en_queue_);
      } else {
        engines_.insert("sensevoice");
        text = record.sv.text;
      }
      text = std::string(util::trim(text));
      const std::int64_t start_ms = record.start / kSamplesPerMs;
      const std::int64_t end_ms = record.end / kSamplesPerMs;
      log::debug(kDriverLogTarget, "{} start_ms={} end_ms={} lid={} route={} sv={}", text, start_ms, end_ms,
                 record.sv.language, route, record.sv.text);
      // Checked after the text was taken from its queue, so an empty window still uses up its
      // entry.
      if (text.empty()) continue;
      job_opts::emit_asr_partial(start_ms, end_ms, text);
      segments.push_back(providers::AsrSegment{start_ms, end_ms, std::move(text)});
    }
    if (segments.empty()) return std::nullopt;
    return transcript_of(std::move(segments));
  }

 private:
  static std::string take(std::deque<std::string>& queue) {
    std::string text = std::move(queue.front());
    queue.pop_front();
    return text;
  }

  std::span<const float> span(std::size_t first, std::size_t count) const {
    // Runs from the start of the first window to the end of the last, so the audio in the gaps
    // between them is decoded too.
    return range_of(samples_, windows_[first].first, windows_[first + count - 1].second);
  }

  std::string paraformer_alone(std::size_t i) { return models::paraformer_text(use_.paraformer(), span(i, 1)); }

  // Queues one text for each of the k windows starting at i. Windows that the joint run leaves
  // without a result are decoded again alone.
  void fill_chinese(std::size_t i) {
    const std::size_t k = batch_len(windows_, zh_flags_, i);
    if (k == 1) {
      zh_queue_.push_back(paraformer_alone(i));
      return;
    }
    // Entries without a value mean "decode alone". If the joint run throws, all of them stay that
    // way. An empty string is a result and is not retried.
    std::vector<std::optional<std::string>> texts(k);
    try {
      auto words = models::paraformer_run(use_.paraformer(), span(i, k));
      texts = align_words_to_windows(words, {sv_texts_.begin() + static_cast<std::ptrdiff_t>(i),
                                             sv_texts_.begin() + static_cast<std::ptrdiff_t>(i + k)}, k);
    } catch (const Error& e) {
      log::debug(kDriverLogTarget, "paraformer run of {} windows failed, decoding them alone: {}", k, e.what());
    }
    for (std::size_t j = 0; j < k; ++j) zh_queue_.push_back(texts[j] ? *texts[j] : paraformer_alone(i + j));
  }

  // Queues one text for each of the k windows starting at i. Unlike the Chinese path, an Error
  // from the recogniser is not caught here and ends the transcription.
  void fill_english(std::size_t i) {
    const std::size_t k = batch_len(windows_, en_flags_, i);
    const std::vector<Range> batch(windows_.begin() + static_cast<std::ptrdiff_t>(i),
                                   windows_.begin() + static_cast<std::ptrdiff_t>(i + k));
    auto texts = split_words_by_window(models::parakeet_run(use_.parakeet(), span(i, k)), batch);
    if (k > 1) {
      for (std::size_t j = 0; j < k; ++j) {
        // Only an empty window of at least 0.7 s gets a run of its own: one of 12000 samples is
        // retried, one of 9000 stays empty. After a batch of one this is skipped, as the same
        // audio has just been decoded.
        if (!texts[j].empty() || batch[j].second - batch[j].first < kAloneEnglish) continue;
        // With a single window the split puts all words into it, so front() is the whole text.
        texts[j] = split_words_by_window(models::parakeet_run(use_.parakeet(), span(i + j, 1)), {batch[j]}).front();
      }
    }
    for (auto& text : texts) en_queue_.push_back(std::move(text));
  }

  providers::AsrTranscript transcript_of(std::vector<providers::AsrSegment> segments) const {
    providers::AsrTranscript transcript;
    for (const auto& segment : segments) util::append_spaced(transcript.text, segment.text);
    std::string names;
    // The set is sorted, so the name does not depend on which engine ran first, as in
    // "paraformer+sensevoice".
    for (const auto& name : engines_) names += (names.empty() ? "" : "+") + name;
    transcript.engine = "onnx-asr:" + names;
    transcript.segments = std::move(segments);
    return transcript;
  }

  ModelUse& use_;
  // Refers to the caller's vector, which must outlive this object.
  const std::vector<float>& samples_;
  std::vector<WindowRecord> records_;
  std::vector<std::string> routes_;
  std::vector<Range> windows_;
  std::vector<std::string> sv_texts_;
  std::vector<bool> en_flags_;
  std::vector<bool> zh_flags_;
  std::deque<std::string> zh_queue_;
  std::deque<std::string> en_queue_;
  std::set<std::string> engines_;
};

}  // namespace

// Expects regions in order of start and drops empty ones. With gap 300 and longest 5000, (0,1000)
// and (1200,3000) become (0,3000), while (3100,5200) starts a new window because 5200 exceeds
// 5000. A single region longer than longest is kept whole and cut later by sample_windows.
std::vector<Range> merge_regions(const std::vector<Range>& regions, std::int64_t gap, std::int64_t longest) {
  std::vector<Range> windows;
  for (const auto& [s, e] : regions) {
    if (e <= s) continue;
    if (!windows.empty() && s - windows.back().second <= gap && e - windows.back().first <= longest) {
      // The maximum keeps the end from moving back when a region lies inside the window.
      windows.back().second = std::max(windows.back().second, e);
    } else {
      windows.emplace_back(s, e);
    }
  }
  return windows;
}

std::vector<Range> sample_windows(const std::vector<Range>& merged, std::span<const float> samples,
                                  std::int64_t longest) {
  const auto n = static_cast<std::int64_t>(samples.size());
  // Pieces are never shorter than 4000 ms, however low the setting. For 5000 ms a piece is 80000
  // samples and the search for a cut starts at 48000.
  const std::int64_t piece = kSamplesPerMs * std::max<std::int64_t>(longest, 4000);
  const std::int64_t search_from = 3 * piece / 5;
  std::vector<Range> windows;
  for (const auto& [s, e] : merged) {
    const std::int64_t a = kSamplesPerMs * std::max<std::int64_t>(s - kPadBefore, 0);
    // The padding can make neighbouring windows overlap. The end is limited to n so that later
    // views stay inside the samples.
    const std::int64_t b = std::min(kSamplesPerMs * e + kPadAfter, n);
    std::int64_t c = a;
    // The cut lies at least three fifths of a piece beyond c, so the loop advances and ends, and
    // no window exceeds one piece.
    while (b - c > piece) {
      const std::int64_t cut = quiet_cut(samples, c + search_from, std::min(c + piece, b));
      windows.emplace_back(c, cut);
      c = cut;
    }
    // Drops a remainder of 0.1 s or less, and also a region that starts beyond the end of the
    // audio.
    if (b > c + kMinSamples) windows.emplace_back(c, b);
  }
  return windows;
}

providers::AsrResult transcribe(const std::string& data_dir, const std::string& wav_path, bool chunk) {
  const auto first = voice_activity(wav_path);
  const auto samples = read_wav_16k(wav_path);
  const auto n = static_cast<std::int64_t>(samples.size());
  if (n < kMinSamples) return std::nullopt;
  // After a failed detection a second attempt may still report no speech, but its segments are not
  // used: the regions below depend on first alone.
  const auto again = first ? first : voice_activity(wav_path);
  if (again && again->no_speech) return std::nullopt;

  std::vector<Range> regions;
  if (!first) {
    // Without detection the whole file is one region, left to sample_windows to cut.
    regions.emplace_back(0, n / kSamplesPerMs);
  } else {
    if (first->segments.empty()) return std::nullopt;
    for (const auto& segment : first->segments) regions.emplace_back(segment.start_ms, segment.end_ms);
  }
  const std::int64_t gap = chunk ? 800 : setting_int("ORVIX_ASR_WIN_GAP_MS", 300);
  const std::int64_t longest = chunk ? 20000 : setting_int("ORVIX_ASR_WIN_MAX_MS", 5000);
  const auto windows = sample_windows(merge_regions(regions, gap, longest), samples, longest);

  return with_models(data_dir, [&](ModelUse& use) -> providers::AsrResult {
    const auto job_lang = job_language();
    std::vector<WindowRecord> records;
    for (const auto& [start, end] : windows) {
      auto out = use.sensevoice().run(range_of(samples, start, end));
      // Windows without speech leave before the language decisions, so neighbouring records need
      // not be neighbouring windows.
      if (out.language == "nospeech") continue;
      records.push_back(WindowRecord{start, end, std::move(out)});
    }
    // Judged only when the job names no language, and before the slower choice of recognisers per
    // window. An explicit "auto" counts as named and skips it.
    if (!chunk && !job_lang && !env_paths::setting_is_off("ORVIX_ASR_UNKNOWN_LANG")) {
      auto [unsupported, share] = language_unsupported(records);
      if (unsupported) {
        log::warn(kDriverLogTarget, "speech language not supported share={} wav={}", share, wav_path);
        throw UnsupportedLanguage();
      }
    }
    const auto flags = LanguageFlags::read();
    const auto dominant = dominant_language(records);
    // Runs after dominant was computed, so the changed tags do not influence it, and before
    // Decoding, which derives its routes from them.
    if (use.installed().paraformer && !job_lang) retag_stray_english(records, dominant, flags);
    return Decoding(use, samples, std::move(records), job_lang, dominant, flags).run();
  });
}

}  // namespace orvix::asr_onnx
