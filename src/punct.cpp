/*
 * Puts punctuation back into transcript rows whose text has none. punctuate picks the rows, sends
 * their texts in one batch to the ONNX model in this process, and turns to a Python script when
 * ONNX Runtime is not found or the batch throws. On the model path a text is cut into tokens, each
 * token gets a class number, and the text is built anew from the tokens and the mark of each
 * class. One loaded model is kept for the process; its mutex covers loading, running and
 * unloading, so batches run one after another.
 */
#include "punct.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "process.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::punct {

namespace {

namespace fs = std::filesystem;
namespace ort = asr_onnx::runtime;
using json = nlohmann::json;

constexpr std::string_view kTarget = "orvix_engine::punct";
constexpr std::string_view kModelId = "ct-transformer-zh-en";
constexpr std::string_view kBudgetKey = "punct-onnx";
constexpr std::uint64_t kBudgetOverheadMb = 150;
constexpr std::uint64_t kSidecarRoomMb = 600;
constexpr unsigned kThreads = 2;
// Tokens per model run. A longer text is cut into runs of this size, and no run sees the tokens of
// another: 450 tokens make runs of 200, 200 and 50.
constexpr std::size_t kChunkTokens = 200;
constexpr std::size_t kFinishWindow = 12;
// These marks lie outside the ranges of is_cjk, so the blank rule in restore_text needs them
// listed. An ASCII comma or full stop is left out and does get a blank before a following English
// word or number.
constexpr std::u32string_view kNoBlankAfter = U"\uff0c\u3002\uff1f\u3001";  // ，。？、
constexpr std::u32string_view kSentenceEnds = U"\u3002\uff1f\uff01.?!";    // 。？！.?!

// Atomic, so that a test can change it while another thread reads it.
std::atomic<std::int64_t> sidecar_limit_ms{120000};

// The loaded model, guarded by its lock (which also serialises loading and runs).
struct Loaded {
  std::mutex mutex;
  std::unique_ptr<Model> model;
};
Loaded& loaded() {
  static Loaded slot;
  return slot;
}

// Kana, Hangul and ideographs beyond U+FFFF are outside both ranges; tokenise puts them among the
// skipped characters.
bool is_cjk(char32_t c) { return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool contains(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

// The tokens of a text: numbers ("3.5%", "1.2.3"), single CJK characters and
// runs of ASCII letters and apostrophes. `skipped_marks` gets every other
// character that is not white space.
std::vector<std::u32string> tokenise(std::u32string_view text, std::u32string* skipped) {
  std::vector<std::u32string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = text[i];
    std::size_t end = i + 1;
    if (is_ascii_digit(c)) {
      while (end < text.size() && is_ascii_digit(text[end])) ++end;
      // A point or comma joins the number only with a digit right after it: "1,234.5" is one
      // token, while the point of "3. " is left over as a skipped mark. The test of end + 1 keeps
      // the look-ahead inside the text.
      while (end + 1 < text.size() && (text[end] == '.' || text[end] == ',') && is_ascii_digit(text[end + 1])) {
        end += 2;
        while (end < text.size() && is_ascii_digit(text[end])) ++end;
      }
      if (end < text.size() && text[end] == '%') ++end;
    } else if (is_ascii_letter(c) || c == '\'') {
      while (end < text.size() && (is_ascii_letter(text[end]) || text[end] == '\'')) ++end;
    } else if (!is_cjk(c)) {
      // White space is dropped without a record; restore_text works out the blanks anew.
      if (skipped && !util::is_white_space(c)) skipped->push_back(c);
      i = end;
      continue;
    }
    tokens.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return tokens;
}

// The vocabulary is searched in lower case, while the token keeps its own case for the output. An
// unlisted number gets number_id, any other unlisted token unk_id. tokenise gives no empty tokens,
// so front() is valid.
std::int32_t token_id(const Model& model, const std::u32string& token) {
  if (auto it = model.vocab.find(util::to_lower_ascii(util::to_utf8(token))); it != model.vocab.end()) {
    return it->second;
  }
  return is_ascii_digit(token.front()) ? model.number_id : model.unk_id;
}

// The class of each row: the largest value (the first on a tie; 0 for a row
// of NaN only).
std::vector<std::size_t> row_classes(const ort::Tensor& logits, std::size_t tokens) {
  // The last dimension is the number of classes. A missing or negative one becomes 0 and throws
  // below, before it could serve as the row width.
  const std::size_t classes = logits.shape.empty() ? 0 : static_cast<std::size_t>(std::max<std::int64_t>(logits.shape.back(), 0));
  if (classes == 0) throw Error("punctuation model gave no classes");
  const auto& values = ort::floats_at_least(logits, "logits", tokens * classes);
  std::vector<std::size_t> out;
  for (std::size_t row = 0; row < tokens; ++row) {
    std::size_t best = 0;
    for (std::size_t k = 0; k < classes; ++k) {
      const float v = values[row * classes + k];
      if (std::isnan(v)) continue;
      const float current = values[row * classes + best];
      // best starts at 0 even when that value is NaN, so a NaN held as current gives way to the
      // first real number: for {NaN, -2, 1} best goes 0, 1, 2.
      if (std::isnan(current) || v > current) best = k;
    }
    out.push_back(best);
  }
  return out;
}

// The mark a label puts after a token: none for "<unk>" and "_", the Chinese
// mark in Chinese context, its ASCII form elsewhere.
std::string mark_of(const std::string& label, bool chinese_context) {
  if (label == "<unk>" || label == "_") return {};
  // The marks converted below take three bytes each in UTF-8, so a label of another length has no
  // ASCII form here and is used as it is.
  if (label.size() != 3 || chinese_context) return label;
  if (label == "\uff0c" || label == "\u3001") return ",";
  if (label == "\u3002") return ".";
  if (label == "\uff1f") return "?";
  return label;
}

// The characters the model's labels can put back, in both their forms.
std::u32string restorable_marks(const Model& model) {
  // The ASCII forms are listed as well because mark_of can turn a Chinese label into one of them.
  std::u32string marks = U",.?";
  for (const auto& label : model.labels) {
    if (label != "<unk>" && label != "_") marks += util::to_utf32(label);
  }
  return marks;
}

// Makes the text end in a sentence mark. Trailing commas go first, so "你好，" becomes "你好" and then
// "你好。". A text that already ends in a sentence mark gets no second one, and a text with nothing
// left comes back empty.
std::string finish(std::u32string out) {
  auto trimmed = util::to_utf32(util::trim(util::to_utf8(out)));
  while (!trimmed.empty() && contains(U",\uff0c\u3001", trimmed.back())) trimmed.pop_back();
  if (trimmed.empty() || contains(kSentenceEnds, trimmed.back())) return util::to_utf8(trimmed);
  // Only the last 12 characters choose the mark; of 30 these are positions 18 to 29. One ideograph
  // among them is enough for the Chinese full stop, while Chinese further back does not count.
  const std::size_t from = trimmed.size() > kFinishWindow ? trimmed.size() - kFinishWindow : 0;
  bool cjk = false;
  for (std::size_t i = from; i < trimmed.size(); ++i) cjk = cjk || is_cjk(trimmed[i]);
  trimmed += cjk ? U'\u3002' : U'.';
  return util::to_utf8(trimmed);
}

// Takes two layouts: an array, where the position is the id, and an object from token to id.
// Broken JSON throws out of json::parse. A token listed twice in the array keeps its later
// position.
std::map<std::string, std::int32_t> read_vocab(const std::string& path) {
  int err = 0;
  auto text = util::read_file(path, err);
  if (!text) throw os_error("read " + path, err);
  json value = json::parse(*text);
  std::map<std::string, std::int32_t> vocab;
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      // An entry that is not a string is passed over but still uses up its position, so the ids
      // after it do not shift.
      if (value[i].is_string()) vocab[value[i].get<std::string>()] = static_cast<std::int32_t>(i);
    }
  } else if (value.is_object()) {
    for (const auto& [key, id] : value.items()) {
      if (id.is_number_integer()) vocab[key] = id.get<std::int32_t>();
    }
  } else {
    throw Error("bad tokens.json");
  }
  return vocab;
}

// The "punc_list:" items of "config.yaml"; the six defaults without a list.
std::vector<std::string> read_labels(const std::string& folder) {
  std::vector<std::string> labels;
  if (auto text = util::read_file(util::join_path(folder, "config.yaml"))) {
    std::string_view rest = *text;
    bool in_list = false;
    while (!rest.empty()) {
      auto newline = rest.find('\n');
      std::string_view line = rest.substr(0, newline);
      rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
      if (!in_list) {
        in_list = line.starts_with("punc_list:");
        continue;
      }
      // Items have to start in the first column: a blank or indented line ends the list, and if
      // nothing was read by then the defaults apply.
      if (!line.starts_with('-')) break;
      std::string_view item = util::trim(line);
      while (item.starts_with('-')) item.remove_prefix(1);
      // The position in the list is the class number, so an empty item is kept too; dropping it
      // would shift the labels after it.
      labels.emplace_back(util::trim(item));
    }
  }
  if (labels.empty()) labels = {"<unk>", "_", "\uff0c", "\u3002", "\uff1f", "\u3001"};
  return labels;
}

// A vocabulary without "<unk>" uses id 0 for unknown tokens, and one without "<NUM>" treats
// unknown numbers like unknown words. Both ids are read before the vocabulary is moved into the
// model.
std::unique_ptr<Model> load_model(const std::string& folder) {
  auto vocab = read_vocab(util::join_path(folder, "tokens.json"));
  const std::int32_t unk = vocab.count("<unk>") ? vocab.at("<unk>") : 0;
  const std::int32_t number = vocab.count("<NUM>") ? vocab.at("<NUM>") : unk;
  auto labels = read_labels(folder);
  auto session = ort::load_session(util::join_path(folder, "model.onnx"), kThreads);
  // The values follow the field order of Model, so a change to either must be made in both.
  return std::make_unique<Model>(Model{folder, std::move(session), std::move(labels), std::move(vocab), unk, number});
}

// Whole MiB of the model file plus the fixed overhead: 280.6 MiB gives 280 + 150 = 430. When stat
// fails, only the 150 is asked for.
std::uint64_t budget_need_mb(const std::string& folder) {
  struct stat st{};
  if (::stat(util::join_path(folder, "model.onnx").c_str(), &st) != 0) return kBudgetOverheadMb;
  return (static_cast<std::uint64_t>(st.st_size) >> 20) + kBudgetOverheadMb;
}

// The sidecar's answers, one per text; none on any failure.
std::optional<std::vector<json>> sidecar_texts(const std::string& folder, const std::vector<std::string>& texts) {
  auto script = env_paths::find_tool("punct_ct.py");
  if (!script) return std::nullopt;
  model_budget::make_room("punct", kSidecarRoomMb);
  auto command = config::command_with_settings(env_paths::python_bin());
  command.arg(*script).arg("punct").arg("--model-dir").arg(folder).arg("--stdin-json");
  command.stdin_mode = process::Stream::pipe;
  command.stderr_mode = process::Stream::null;
  process::Output out;
  // A failure to start or talk to the script ends as none. So does a text with invalid UTF-8, for
  // which dump throws.
  try {
    auto child = process::Child::spawn(command);
    out = child.communicate(json{{"texts", texts}}.dump(), std::chrono::milliseconds(sidecar_limit_ms.load()));
  } catch (const std::exception& e) {
    log::warn(kTarget, "punctuation sidecar failed: {}", e.what());
    return std::nullopt;
  }
  if (out.timed_out) {
    log::warn(kTarget, "punctuation sidecar killed after {} ms", sidecar_limit_ms.load());
    return std::nullopt;
  }
  // With exceptions off, broken JSON gives a discarded value, which is not an object. The reply
  // counts only with one answer per text, since punctuate matches answers to rows by position.
  json reply = json::parse(out.out, nullptr, false);
  if (!reply.is_object() || !reply.contains("texts") || !reply["texts"].is_array() ||
      reply["texts"].size() != texts.size()) {
    return std::nullopt;
  }
  return reply["texts"].get<std::vector<json>>();
}

}  // namespace

// The length is counted in code points after trimming, not in bytes. A mark inside a number counts
// as well, so "3.5 percent" is taken as punctuated already.
bool needs_punct(std::string_view text) {
  const std::u32string chars = util::to_utf32(util::trim(text));
  if (chars.size() < 4) return false;
  constexpr std::u32string_view kMarks = U"!,.;?\uff01\uff0c\uff1f\uff1b\u3001\u3002";
  return std::none_of(chars.begin(), chars.end(), [&](char32_t c) { return contains(kMarks, c); });
}

std::optional<std::string> punct_model_dir(const std::string& data_dir) {
  if (env_paths::setting_is_off("ORVIX_PUNCT")) return std::nullopt;
  std::string folder = config::setting_or_env("ORVIX_PUNCT_MODEL_DIR")
                           .value_or(util::join_path(data_dir, "models/punct/ct-transformer-zh-en"));
  if (env_paths::is_complete_file(util::join_path(folder, "model.onnx")) &&
      env_paths::is_regular_file(util::join_path(folder, "tokens.json")))
    return folder;
  return std::nullopt;
}

std::string restore_text(Model& model, std::string_view text) {
  const std::u32string chars = util::to_utf32(text);
  std::u32string skipped;
  const auto tokens = tokenise(chars, &skipped);
  if (tokens.empty()) return std::string(text);
  // Characters the tokens cannot carry would be lost from the output.
  const std::u32string marks = restorable_marks(model);
  if (std::any_of(skipped.begin(), skipped.end(), [&](char32_t c) { return !contains(marks, c); })) {
    return std::string(text);
  }
  std::vector<std::size_t> classes;
  for (std::size_t from = 0; from < tokens.size(); from += kChunkTokens) {
    const std::size_t n = std::min(kChunkTokens, tokens.size() - from);
    std::vector<std::int32_t> ids;
    for (std::size_t i = from; i < from + n; ++i) ids.push_back(token_id(model, tokens[i]));
    const auto length = static_cast<std::int64_t>(n);
    // Each run is a batch of one text, with inputs shaped {1, n}. The classes are appended in
    // token order, so classes[i] belongs to tokens[i] across all chunks.
    auto outputs = model.session.run({{"inputs", ort::Tensor::i32({1, length}, std::move(ids))},
                                      {"text_lengths", ort::Tensor::i32({1}, {static_cast<std::int32_t>(n)})}},
                                     {"logits"});
    auto chunk = row_classes(outputs.at(0), n);
    classes.insert(classes.end(), chunk.begin(), chunk.end());
  }
  std::u32string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const bool starts_cjk = is_cjk(tokens[i].front());
    // One blank goes between two words or numbers, none next to an ideograph or after a Chinese
    // mark: "hello world" keeps its blank, while "用 iPhone 拍" becomes "用iPhone拍".
    if (!out.empty() && !starts_cjk && !is_cjk(out.back()) && !contains(kNoBlankAfter, out.back())) out += U' ';
    out += tokens[i];
    // A class number past the end of the labels counts as no mark instead of reading outside the
    // list.
    const std::string& label = classes[i] < model.labels.size() ? model.labels[classes[i]] : std::string("_");
    // An ideograph on either side is enough: a comma label between "ok" and "好" gives "，", between
    // two English words it gives ",".
    const bool chinese_context = starts_cjk || (i + 1 < tokens.size() && is_cjk(tokens[i + 1].front()));
    out += util::to_utf32(mark_of(label, chinese_context));
  }
  return finish(std::move(out));
}

std::vector<std::string> punctuate_texts(const std::string& folder, const std::vector<std::string>& texts) {
  // Acquired before the lock is taken: unload_model, handed over here as the evict action, locks
  // the same mutex, which a thread must not lock twice.
  auto admission = model_budget::acquire(false, std::string(kBudgetKey), budget_need_mb(folder),
                                         model_budget::idle_timeout_secs("asr"), unload_model, false);
  auto& slot = loaded();
  std::lock_guard lock(slot.mutex);
  if (!slot.model || fs::path(slot.model->folder).compare(fs::path(folder)) != 0) {
    // The old model is freed before the new one loads, so the two are not held together. If
    // loading throws, the slot stays empty and the next call loads again.
    slot.model.reset();
    slot.model = load_model(folder);
  }
  std::vector<std::string> out;
  for (const auto& text : texts) out.push_back(restore_text(*slot.model, text));
  return out;
}

// Waits for a running batch, since punctuate_texts holds the lock throughout, so the model is not
// freed while in use.
void unload_model() {
  auto& slot = loaded();
  std::lock_guard lock(slot.mutex);
  slot.model.reset();
}

void set_sidecar_limit_for_tests(std::chrono::milliseconds limit) { sidecar_limit_ms = limit.count(); }

std::optional<std::string> punctuate(const std::string& data_dir, std::vector<tasks::SegmentWrite>& rows) {
  auto folder = punct_model_dir(data_dir);
  if (!folder) return std::nullopt;
  // picked[k] is the row that texts[k] came from; both result loops rely on this pairing.
  std::vector<std::size_t> picked;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].text && needs_punct(*rows[i].text)) {
      picked.push_back(i);
      texts.push_back(*rows[i].text);
    }
  }
  if (picked.empty()) return std::nullopt;
  if (ort::find_ort_dylib()) {
    try {
      // Rows are written only after the whole batch has come back, so a throw in it leaves them
      // untouched and the sidecar gets the same texts.
      auto results = punctuate_texts(*folder, texts);
      for (std::size_t k = 0; k < picked.size(); ++k) {
        // A blank result keeps the row's old text, yet the model id is still returned.
        if (!util::trim(results[k]).empty()) rows[picked[k]].text = results[k];
      }
      return std::string(kModelId);
    } catch (const std::exception&) {
      log::warn(kTarget, "in-process punctuation failed, trying sidecar: {}", current_error().chained());
    }
  }
  auto answers = sidecar_texts(*folder, texts);
  if (!answers) return std::nullopt;
  for (std::size_t k = 0; k < picked.size(); ++k) {
    // An answer that is not a string, such as null, leaves just its own row as it was; the others
    // are still written.
    const json& answer = (*answers)[k];
    if (answer.is_string() && !util::trim(answer.get_ref<const std::string&>()).empty()) {
      rows[picked[k]].text = answer.get<std::string>();
    }
  }
  return std::string(kModelId);
}

}  // namespace orvix::punct
