// Chat about one asset: the language model answers from the stored summary,
// the transcript excerpts that fit its context and the conversation so far;
// without it (or when it fails) a keyword match quotes the best lines.
#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "deep_summaries.hpp"
#include "error.hpp"
#include "llm_gguf.hpp"
#include "log.hpp"
#include "providers/llama_server.hpp"
#include "summary.hpp"
#include "usage.hpp"
#include "util.hpp"
#include "util/unicode.hpp"
#include "vector.hpp"

namespace orvix::summary {
namespace {

// Counts single history entries, not question and answer pairs.
constexpr std::size_t kKeptHistory = 12;
constexpr std::size_t kModelEvidence = 12;
constexpr std::size_t kLocalEvidence = 4;
// Applies only to the plain completion in ask_model; the chat call there is given no limit.
constexpr std::uint32_t kGenerateTokens = 512;
constexpr int kMaxAttempts = 3;
constexpr std::uint64_t kMinBudget = 400;

// Questions about the recording as a whole: without a stored summary their
// excerpts are spread over the whole transcript.
constexpr std::array<std::string_view, 17> kSummaryIntent = {
    "summar", "overview", "whole meeting", "whole recording", "entire", "main points", "key points",
    "what was discussed", "what is this", "总结", "概括", "摘要", "主要内容", "讲了什么", "说了什么", "整体", "全文",
};

// Ends with a blank because the sentence naming the reply language follows directly. The excerpt
// sentence below starts with one for the same reason.
constexpr std::string_view kSystemPrompt =
    "You answer questions about one recording using only its summary and transcript excerpts. The transcript is "
    "speech-recognition output and may contain homophone errors (e.g. 筒比 for 同比) or mixed languages; read it "
    "sensibly. Be concise. If the excerpts do not contain the answer, say so. ";
constexpr std::string_view kExcerptSentence =
    " The transcript excerpts are the parts most relevant to the question, with [speaker seconds] tags.";

// Token sums stop at the largest value instead of wrapping, as a wrapped sum would look small and
// pass a budget check.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// Formats a line as the prompt shows it, the start cut to whole seconds: a line at 65400 ms begins
// "[Speaker 65s] " when it has no label.
std::string chat_line(const TranscriptLine& line) {
  return "[" + line.label.value_or("Speaker") + " " + std::to_string(line.start_ms / 1000) + "s] " +
         std::string(util::trim(line.text));
}

// The pieces of `text` between the characters `splits` accepts, of two
// characters or more.
template <typename Split>
std::vector<std::string> pieces(std::string_view text, Split splits) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    // Drops single characters, which as substrings would match far too many lines.
    if (util::char_count(current) >= 2) out.push_back(current);
    current.clear();
  };
  for (const auto& c : util::Utf8Chars(text)) {
    if (splits(c.value)) {
      flush();
    } else {
      current += text.substr(c.offset, c.size);
    }
  }
  flush();
  return out;
}

// Counts terms found anywhere in the line, also inside longer words. A term counts once however
// often the line repeats it, but a term repeated in the question counts each time.
std::size_t matched_terms(const std::vector<std::string>& terms, std::string_view lower_line) {
  return static_cast<std::size_t>(std::count_if(terms.begin(), terms.end(), [&](const std::string& term) {
    return lower_line.find(term) != std::string_view::npos;
  }));
}

struct Ranking {
  std::vector<std::size_t> order;
  std::string label;
};

// Everything one request needs to pick its excerpts, the ranking made at
// most once however often the selection runs.
class ExcerptPicker {
 public:
  // Keeps references to the data directory, the lines and the summary, so these must outlive the
  // picker; the asset id and the message are copied.
  ExcerptPicker(const std::string& data_dir, std::string_view asset_id, const std::vector<TranscriptLine>& lines,
                const std::optional<std::string>& summary, std::string_view message)
      : data_dir_(data_dir), asset_id_(asset_id), lines_(lines), summary_(summary), message_(message) {
    costs_.reserve(lines.size());
    for (const auto& line : lines) {
      // Costs are measured on the line as the prompt prints it, tag included. The extra 1 allows
      // for the line feed that joins it to the next.
      costs_.push_back(add_saturating(usage::estimate_tokens(chat_line(line)), 1));
      total_ = add_saturating(total_, costs_.back());
    }
  }

  struct Selection {
    std::vector<std::size_t> positions;
    std::string label;
  };

  Selection select(std::uint64_t budget) {
    // When the whole transcript fits, no ranking is made, so the question is not embedded either.
    // An empty transcript also ends here, with no positions.
    if (total_ <= budget) {
      Selection all{std::vector<std::size_t>(lines_.size()), "full"};
      for (std::size_t i = 0; i < lines_.size(); ++i) all.positions[i] = i;
      return all;
    }
    // A retry with a smaller budget reuses this ranking, which avoids embedding the question
    // again.
    if (!ranking_) ranking_ = rank();
    return {select_excerpts(ranking_->order, costs_, budget), ranking_->label};
  }

 private:
  Ranking rank() const {
    const std::string lower = util::to_lower_unicode(message_);
    // With a stored summary this step is skipped, as the prompt then already covers the recording
    // as a whole and the excerpts can follow the question.
    if (!summary_ && std::any_of(kSummaryIntent.begin(), kSummaryIntent.end(),
                                 [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; })) {
      return {spread_order(lines_.size()), "spread"};
    }
    std::vector<std::optional<float>> scores(lines_.size());
    std::string label = embedding_scores(scores) ? "embedding" : "keyword";
    // True when there were no usable vectors, and also when the stored ones match no current line
    // by segment id and length.
    if (std::none_of(scores.begin(), scores.end(), [](const auto& s) { return s.has_value(); })) {
      keyword_scores(lower, scores);
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < scores.size(); ++i) {
      // After vector scoring, lines without a vector are left out of the ranking; they can still
      // be chosen as neighbours of a ranked line.
      if (scores[i]) order.push_back(i);
    }
    // A stable sort keeps lines of equal score in transcript order, so the same scores always give
    // the same excerpts.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return *scores[a] > *scores[b]; });
    return {std::move(order), std::move(label)};
  }

  // The question's similarity to each line that has a stored vector of the
  // model that embedded the question; false when either side has none.
  bool embedding_scores(std::vector<std::optional<float>>& scores) const {
    std::vector<float> query;
    std::map<std::string, std::vector<float>> stored;
    try {
      auto [model_id, values] = providers::llama_server::embed_query(data_dir_, message_);
      query = std::move(values);
      // Asks only for vectors of the model that embedded the question, since vectors of different
      // models cannot be compared.
      stored = vector::asset_text_embeddings_of_model(data_dir_, asset_id_, model_id);
    } catch (const std::exception&) {
      log::debug(kLogTarget, "chat ranking without vectors: {}", current_error().chained());
      return false;
    }
    if (query.empty() || stored.empty()) return false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      auto found = stored.find(lines_[i].segment_id);
      if (found == stored.end() || found->second.size() != query.size()) continue;
      float dot = 0;
      for (std::size_t d = 0; d < query.size(); ++d) dot += query[d] * found->second[d];
      scores[i] = dot;
    }
    return true;
  }

  void keyword_scores(const std::string& lower_message, std::vector<std::optional<float>>& scores) const {
    // The message arrives lower-cased and each line is lower-cased below, so words match in either
    // case.
    const auto terms = pieces(lower_message, [](char32_t c) { return !util::is_alphanumeric(c); });
    std::vector<std::string> ideographs;
    for (const auto& c : util::Utf8Chars(message_)) {
      if (c.value >= 0x4E00 && c.value <= 0x9FFF) ideographs.emplace_back(message_.substr(c.offset, c.size));
    }
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const std::string lower_line = util::to_lower_unicode(lines_[i].text);
      float score = static_cast<float>(matched_terms(terms, lower_line));
      // Single ideographs, which the two-character minimum drops, count here at a lower weight:
      // two matched terms and three matched ideographs score 2 + 0.9 = 2.9. Every line gets a
      // score, even 0, so all of them are ranked.
      score += 0.3f * static_cast<float>(matched_terms(ideographs, lines_[i].text));
      scores[i] = score;
    }
  }

  const std::string& data_dir_;
  std::string asset_id_;
  const std::vector<TranscriptLine>& lines_;
  const std::optional<std::string>& summary_;
  std::string message_;
  std::vector<std::uint64_t> costs_;
  std::uint64_t total_ = 0;
  std::optional<Ranking> ranking_;
};

// A missing summary and a failed read both give none, so the chat goes on with the transcript
// alone.
std::optional<std::string> stored_summary(db::Connection& conn, std::string_view asset_id) {
  try {
    if (auto record = deep::load_summary(conn, asset_id, "brief_summary")) return record->content;
  } catch (const std::exception&) {
    log::debug(kLogTarget, "chat without a summary: {}", current_error().chained());
  }
  return std::nullopt;
}

// dump throws on invalid UTF-8. The text only serves to estimate the prompt's size, so an empty
// string is accepted in its place.
std::string compact_or_empty(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

nlohmann::json speaker_of(const TranscriptLine& line) {
  return line.label ? nlohmann::json(*line.label) : nlohmann::json(nullptr);
}

// Needs no model: scores each line by how many of the question's terms it contains and quotes the
// best four, highest score first. Lines of equal score stay in transcript order.
nlohmann::json local_reply(std::string_view asset_id, const std::string& message,
                           const std::vector<TranscriptLine>& lines) {
  const auto terms = pieces(message, [](char32_t c) {
    return util::is_white_space(c) || c == U',' || c == U'.' || c == U'?' || c == U'!' || c == U';' || c == U':';
  });
  std::vector<std::string> lower_terms;
  for (const auto& term : terms) lower_terms.push_back(util::to_lower_unicode(term));
  std::vector<std::pair<std::size_t, std::size_t>> matched;  // (score, line)
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto score = matched_terms(lower_terms, util::to_lower_unicode(lines[i].text));
    // Lines without a match are left out, so an empty list means nothing was found and selects the
    // other reply text.
    if (score > 0) matched.emplace_back(score, i);
  }
  std::stable_sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (matched.size() > kLocalEvidence) matched.resize(kLocalEvidence);
  nlohmann::json evidence = nlohmann::json::array();
  std::string quoted;
  for (const auto& [score, i] : matched) {
    evidence.push_back({{"startMs", lines[i].start_ms}, {"score", score}, {"text", lines[i].text}});
    if (!quoted.empty()) quoted += " / ";
    quoted += lines[i].text;
  }
  std::string reply = matched.empty() ? "No transcript lines matched “" + message +
                                            "”. Try keywords from the speech, or run ASR first."
                                      : "Based on this file’s transcript: " + quoted;
  return {{"assetId", asset_id}, {"message", message},    {"reply", std::move(reply)},
          {"evidence", std::move(evidence)}, {"engine", "local-chat-retrieval-v1"}, {"gguf", false}};
}

std::string ask_model(const std::string& data_dir, const std::string& system, const std::vector<nlohmann::json>& history,
                      const std::string& user) {
  // Only the chat call carries the conversation so far; the plain completion below sends the
  // system prompt and the current question alone.
  if (providers::llama_server::find_llama_server(data_dir) && providers::llama_server::llm_gguf_path(data_dir)) {
    return providers::llama_server::chat(data_dir, system, history, user);
  }
  return llm_gguf::generate(data_dir, system, user, kGenerateTokens);
}

}  // namespace

std::uint64_t chat_budget(std::uint64_t context, std::uint64_t fixed) {
  const std::uint64_t reserved = add_saturating(mul_saturating(fixed, 135) / 100, 912);
  // The fixed text is raised by 35 % and 912 tokens are set aside. For a context of 4096 and 300
  // fixed tokens, 405 + 912 = 1317 are reserved, 2779 are left, and the division by 1.35 gives a
  // budget of 2058.
  const std::uint64_t left = reserved > context ? 0 : context - reserved;
  // The subtraction above is guarded because an unsigned result below zero would become a huge
  // budget. With nothing left, the minimum of 400 applies.
  const std::uint64_t budget = mul_saturating(left, 100) / 135;
  return budget > kMinBudget ? budget : kMinBudget;
}

std::vector<std::size_t> spread_order(std::size_t n) {
  std::vector<std::size_t> order;
  if (n == 0) return order;
  unsigned bits = 0;
  // Counts the bits of the largest index. For n = 1 that is 0, so the loop below runs once and
  // gives just position 0.
  for (std::size_t rest = n - 1; rest != 0; rest >>= 1) ++bits;
  const unsigned width = std::max(bits, 1u);
  order.reserve(n);
  for (std::size_t i = 0; i < (std::size_t{1} << bits); ++i) {
    std::size_t reversed = 0;
    for (unsigned b = 0; b < width; ++b) reversed |= ((i >> b) & 1u) << (width - 1 - b);
    // The loop covers the next power of two, so reversed values past the end are dropped. For n =
    // 5 it visits 0, 4, 2, 6, 1, 5, 3, 7 and keeps 0, 4, 2, 1, 3.
    if (reversed < n) order.push_back(reversed);
  }
  return order;
}

std::vector<std::size_t> select_excerpts(const std::vector<std::size_t>& ranking,
                                         const std::vector<std::uint64_t>& costs, std::uint64_t budget) {
  const std::size_t n = costs.size();
  std::vector<bool> taken(n, false);
  std::uint64_t used = 0;
  const std::uint64_t stop = mul_saturating(budget, 9) / 10;
  for (std::size_t g : ranking) {
    // Ignores positions without a cost. With no costs at all it also skips every entry before n -
    // 1 could wrap.
    if (g >= n) continue;
    const std::size_t last = std::min(g + 1, n - 1);
    for (std::size_t h = g == 0 ? 0 : g - 1; h <= last; ++h) {
      if (taken[h] || add_saturating(used, costs[h]) > budget) continue;
      taken[h] = true;
      used += costs[h];
    }
    if (used >= stop) break;
  }
  std::vector<std::size_t> positions;
  // Returns transcript order instead of rank order, so the excerpts read in the order they were
  // spoken.
  for (std::size_t i = 0; i < n; ++i) {
    if (taken[i]) positions.push_back(i);
  }
  return positions;
}

nlohmann::json chat_asset_turns(db::Connection& conn, const std::string& data_dir, std::string_view asset_id,
                                std::string_view message_in, const nlohmann::json& history) {
  const std::string message(util::trim(message_in));
  if (message.empty()) throw Error("message required");
  const auto lines = transcript_lines(conn, asset_id);
  const auto summary = stored_summary(conn, asset_id);
  std::vector<nlohmann::json> kept;
  if (history.is_array()) {
    // Keeps the newest entries: of 15, the first three are skipped.
    const std::size_t skip = history.size() > kKeptHistory ? history.size() - kKeptHistory : 0;
    kept.assign(history.begin() + static_cast<std::ptrdiff_t>(skip), history.end());
  }
  const std::string history_text = compact_or_empty(nlohmann::json(kept));

  ExcerptPicker picker(data_dir, asset_id, lines, summary, message);
  // Summary, question and history are sent with every attempt, so they count as fixed text and the
  // excerpts share what remains.
  std::uint64_t budget = chat_budget(providers::llama_server::ctx_size(),
                                     usage::estimate_tokens(summary.value_or("") + message + history_text));
  auto selection = picker.select(budget);
  // Without lines or a model the keyword reply answers, so a missing model is not an error for the
  // caller.
  if (selection.positions.empty() || !llm_gguf::llm_available(data_dir)) return local_reply(asset_id, message, lines);

  const std::string language = output_language_name(message);
  for (int attempt = 1;; ++attempt) {
    // Built anew for each attempt, because a smaller budget can turn the full transcript into
    // excerpts and the wording must follow.
    const std::string system =
        std::string(kSystemPrompt) + language + (selection.label == "full" ? "" : std::string(kExcerptSentence));
    std::string excerpt;
    for (std::size_t i : selection.positions) {
      if (!excerpt.empty()) excerpt += '\n';
      excerpt += chat_line(lines[i]);
    }
    const std::string user = (summary ? "Summary: " + *summary + "\n\n" : std::string()) + "Transcript" +
                             (selection.label == "full" ? "" : " excerpts") + ":\n" + excerpt +
                             "\n\nQuestion: " + message;
    try {
      std::string reply(util::trim(ask_model(data_dir, system, kept, user)));
      nlohmann::json evidence = nlohmann::json::array();
      // Lists the first 12 excerpts in transcript order, not the 12 best ranked; "contextLines"
      // below counts all that were sent.
      for (std::size_t k = 0; k < selection.positions.size() && k < kModelEvidence; ++k) {
        const auto& line = lines[selection.positions[k]];
        evidence.push_back({{"startMs", line.start_ms}, {"speaker", speaker_of(line)}, {"text", line.text}});
      }
      return {{"assetId", asset_id},
              {"message", message},
              {"reply", std::move(reply)},
              {"evidence", std::move(evidence)},
              {"retrieval", selection.label},
              {"contextLines", selection.positions.size()},
              {"historyTurns", kept.size() / 2},
              {"engine", "gguf-chat-v2"},
              {"gguf", true}};
    } catch (const std::exception&) {
      const std::string why = current_error().chained();
      log::warn(kLogTarget, "chat about {} failed (attempt {}): {}", asset_id, attempt, why);
      // A prompt too long for the model's context: again with half the excerpts.
      if (why.find("HTTP 400") == std::string::npos || attempt == kMaxAttempts) break;
    }
    // Only the excerpts shrink; summary and history stay as they are. The minimum of 400 is not
    // applied again, so a budget of 400 goes to 200 and then 100.
    budget /= 2;
    selection = picker.select(budget);
  }
  return local_reply(asset_id, message, lines);
}

nlohmann::json handle_chat(rpc::Call& call) {
  const auto asset_id = call.required_text("assetId");
  const auto message = call.text("message");
  // Catches only a missing message; a blank one is rejected after trimming in chat_asset_turns.
  if (!message) throw Error("message required");
  const auto& history = call.param("history");
  return chat_asset_turns(call.conn, call.data_dir, asset_id, *message,
                          history.is_array() ? history : nlohmann::json::array());
}

}  // namespace orvix::summary
