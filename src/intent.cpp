/*
 * Sorts a typed query into question, people, speech or scenery by trying several methods in a
 * fixed order and stopping at the first that answers. prototype_label runs the word rules, looks
 * for a known person's name, compares the query's embedding with labelled example sentences, and
 * ends with a list of scene words. The example vectors belong to one embedding model at a time and
 * sit in a process-wide cache behind a mutex, refilled when the model id changes. Failures in
 * reading names or embedding lead on to the next method and do not reach the caller.
 */
#include "intent.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "error.hpp"
#include "log.hpp"
#include "providers/llama_server.hpp"
#include "util.hpp"
#include "util/unicode.hpp"
#include "vector.hpp"

namespace orvix::intent {

using json = nlohmann::json;
namespace ls = providers::llama_server;

namespace {

constexpr std::string_view kTarget = "orvix_engine::intent";

// The label must be spelled exactly as embedding_reply asks for it, since label_score selects
// examples by comparing these texts.
struct Example {
  std::string_view label;
  std::string_view text;
};

// The order is part of every prototype table's hash and layout.
constexpr std::array<Example, 24> kExamples = {{
    {"speech", "what was said about the budget"},
    {"speech", "the part where they discuss pricing"},
    {"speech", "mention of the product launch date"},
    {"speech", "the sentence about shipping the release"},
    {"speech", "关于房地产贷款的讨论"},
    {"speech", "提到销售额增长的那段话"},
    {"speech", "他们说下季度要做什么"},
    {"scenery", "a beach at sunset"},
    {"scenery", "a man in a suit standing in front of a red wall"},
    {"scenery", "a woman with short hair wearing glasses"},
    {"scenery", "a cat sitting on a sofa"},
    {"scenery", "people walking on a busy street at night"},
    {"scenery", "a white car parked outside a building"},
    {"scenery", "mountains and a lake in the background"},
    {"scenery", "海边日落的画面"},
    {"scenery", "穿红色衣服的人站在门口"},
    {"scenery", "戴帽子的女人在微笑"},
    {"scenery", "会议室里有一块白板"},
    {"people", "all clips of Sarah"},
    {"people", "every time John appears"},
    {"people", "moments with our manager Tom"},
    {"people", "scenes featuring the guest speaker"},
    {"people", "张经理出现的片段"},
    {"people", "刘老师的所有镜头"},
}};

// Found anywhere in the lowered query, so "talk" also covers "talking" and "talked".
constexpr std::array<std::string_view, 6> kSpeechVerbs = {"talk", "discuss", "mention", "say", "said", "speak"};
// The closing space makes the pronoun a whole word. Such an opening together with a speech verb
// marks a spoken moment being searched for, not a question.
constexpr std::array<std::string_view, 5> kWhenOpenings = {"when they ", "when he ", "when she ", "when we ",
                                                           "when someone "};
constexpr std::array<std::string_view, 37> kChineseQuestionWords = {
    "什么", "多少", "为什么", "怎么样", "哪个", "哪家", "哪里", "哪儿", "哪些", "哪天",
    "哪年", "哪一", "哪位", "哪种", "哪次", "谁",   "怎么", "如何", "为何", "何时",
    "多久", "多远", "多大", "多长", "多高", "多快", "多重", "多贵", "是否", "有没有",
    "是不是", "能不能", "会不会", "怎样", "什么样", "啥", "几时"};
// One of these straight after 几 makes it ask for a number, as in 几个 (how many); 几乎 (almost) does
// not match because 乎 is not listed.
constexpr std::u32string_view kMeasureChars = U"个次遍年天点号岁位台人种条张件分块月周小场家本名页步层";
// Compared with the start of the lowered query. The closing space keeps "who " from matching
// "whose", while "summarize" has none and also takes "summarized".
constexpr std::array<std::string_view, 12> kEnglishOpenings = {"who ",  "what ", "when ", "where ",    "why ",      "how ",
                                                               "which ", "did ", "does ", "is there", "summarize", "summarise"};
constexpr std::array<std::string_view, 11> kChineseOpenings = {"谁",   "什么", "哪",   "何时", "为什么", "怎么",
                                                               "多少", "是否", "有没有", "总结", "概括"};
// person_cue looks for these in lowered text, so a new entry has to be in lower case to match at
// all.
constexpr std::array<std::string_view, 18> kRoleWords = {
    "host",    "guest", "ceo",  "cto",  "interviewer", "interviewee", "speaker", "presenter", "manager",
    "teacher", "嘉宾",  "主持人", "老板", "老师",        "经理",        "总监",    "主讲",      "采访者"};
constexpr std::array<std::u32string_view, 7> kChineseTitles = {U"总", U"老师", U"经理", U"先生", U"女士", U"医生", U"教授"};
// Used only when no embedding answers. These are matched as parts of the lowered query; the space
// in "red " keeps "redo" from counting as a colour.
constexpr std::array<std::string_view, 24> kSceneWords = {
    "画面",   "场景",  "镜头里", "颜色",  "穿",      "背景",   "日落",    "海边",       "街",   "室内", "室外", "wearing",
    "shirt", "scene", "sunset", "beach", "street", "outdoor", "indoor", "background", "red ", "blue ", "car",  "room"};
// Prefixes with their capitals: "Person 3" is left out as an automatic label, while a name such as
// "Personne" stays because no space follows.
constexpr std::array<std::string_view, 4> kAutomaticNames = {"Person ", "Speaker ", "人物", "Unknown"};

// Compares bytes. This is sound for the Chinese words too, since a valid UTF-8 sequence cannot
// match from the middle of another character.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

template <std::size_t N>
bool starts_with_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.starts_with(w); });
}

// Accepts the ASCII mark and the full-width one used in Chinese text.
bool ends_with_question_mark(std::string_view t) { return t.ends_with("?") || t.ends_with("？"); }

bool measure_after_ji(std::u32string_view chars) {
  // Adding to i instead of subtracting from the size keeps an empty text from wrapping round to a
  // huge bound.
  for (std::size_t i = 0; i + 1 < chars.size(); ++i) {
    if (chars[i] == U'几' && kMeasureChars.find(chars[i + 1]) != std::u32string_view::npos) return true;
  }
  return false;
}

// Covers the basic block of CJK ideographs; characters from the extension blocks do not count.
bool is_cjk_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
bool is_ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool is_ascii_lower(char32_t c) { return c >= U'a' && c <= U'z'; }

// One ASCII capital followed by two or more ASCII lower-case letters.
bool is_capitalised_word(std::u32string_view word) {
  return word.size() >= 3 && is_ascii_upper(word[0]) &&
         std::all_of(word.begin() + 1, word.end(), [](char32_t c) { return is_ascii_lower(c); });
}

json rule_reply(std::string_view label, std::string_view method) { return {{"label", label}, {"method", method}}; }

// Display names of the library's people that are real names: automatic
// labels and single characters are left out. Unreadable rows are skipped and
// a query that cannot run gives no names.
std::vector<std::string> known_person_names(db::Connection& conn) {
  std::vector<std::string> names;
  try {
    auto stmt = conn.prepare("SELECT display_name FROM people");
    while (true) {
      try {
        if (!stmt.step()) break;
      } catch (const std::exception&) {
        // A failed step ends the list with the names read so far, because trying again could
        // repeat the same failure without end. A failed column read skips just its row.
        break;
      }
      std::string name;
      try {
        name = std::string(util::trim(stmt.column_text(0)));
      } catch (const std::exception&) {
        continue;
      }
      // Names are later searched for inside the query. An empty name would be found in every query
      // and a single character in far too many, so both are dropped here.
      if (starts_with_any(name, kAutomaticNames) || util::char_count(name) < 2) continue;
      names.push_back(std::move(name));
    }
  } catch (const std::exception&) {
    log::debug(kTarget, "people names unreadable: {}", current_error().chained());
  }
  return names;
}

// ---- prototypes -----------------------------------------------------------------------

struct Prototype {
  // A view of the text in kExamples, which lives as long as the process, so cached prototypes can
  // keep it.
  std::string_view label;
  std::vector<float> vector;  // unit length
};

// The mutex guards all the other members. The filled flag is separate because an empty model id is
// a possible value when no model is found, and would otherwise look like an unused cache.
struct PrototypeCache {
  std::mutex mutex;
  bool filled = false;
  std::string model_id;
  std::vector<Prototype> prototypes;
};

PrototypeCache& prototype_cache() {
  static PrototypeCache cache;
  return cache;
}

// The built-in tables by model id. None is shipped: the examples are embedded
// on first use and kept in the cache for the rest of the process.
std::span<const std::uint8_t> shipped_table(std::string_view /*model_id*/) { return {}; }

void normalise(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  // A vector of zeros has no direction and is left as it is, which avoids a division by zero.
  if (sum <= 0) return;
  const double scale = 1.0 / std::sqrt(sum);
  for (float& x : v) x = static_cast<float>(x * scale);
}

// Pairs vectors and labels by position, so the vectors must come in the order of kExamples. Too
// few make at() throw, which by_embedding turns into the keyword rule.
std::vector<Prototype> with_labels(std::vector<std::vector<float>> vectors) {
  std::vector<Prototype> out;
  out.reserve(kExamples.size());
  for (std::size_t i = 0; i < kExamples.size(); ++i) out.push_back({kExamples[i].label, std::move(vectors.at(i))});
  return out;
}

// The examples are embedded as queries, like the user's text, so that both sides of the comparison
// are made the same way.
std::vector<Prototype> embed_examples(const std::string& data_dir) {
  std::vector<std::string> texts;
  texts.reserve(kExamples.size());
  for (const auto& e : kExamples) texts.emplace_back(e.text);
  return with_labels(ls::embed_query_batch(data_dir, texts));
}

// A dot product, equal to the cosine only for unit-length vectors; neither vector is scaled here.
// Components beyond the shorter length are ignored.
double similarity(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  double dot = 0;
  for (std::size_t i = 0; i < n; ++i) dot += double(a[i]) * b[i];
  return dot;
}

// The mean of the label's two best similarities (the one when only one).
double label_score(std::string_view label, const std::vector<Prototype>& prototypes, const std::vector<float>& query) {
  std::vector<double> sims;
  for (const auto& p : prototypes) {
    if (p.label == label) sims.push_back(similarity(query, p.vector));
  }
  if (sims.empty()) return 0.0;
  std::sort(sims.begin(), sims.end(), std::greater<>());
  // With similarities 0.62, 0.50 and 0.10 the score is 0.56: weak examples do not pull a label
  // down, and one lucky match does not carry it alone.
  return sims.size() == 1 ? sims[0] : (sims[0] + sims[1]) / 2.0;
}

double round_to_thousandths(double score) { return std::round(score * 1000.0) / 1000.0; }

// Scores the query against the cached prototypes of the current model,
// filling the cache first when it holds another model's. Throws when the
// examples cannot be embedded.
json embedding_reply(const std::string& data_dir, std::string_view query,
                     const std::vector<float>& query_vector) {
  auto& cache = prototype_cache();
  // Held through embedding and scoring, so queries arriving together on an empty cache wait for
  // one fill instead of each embedding the examples.
  std::lock_guard lock(cache.mutex);
  const auto model = ls::embed_model(data_dir);
  const std::string model_id = model ? model->id : std::string();
  if (!cache.filled || cache.model_id != model_id) {
    std::vector<Prototype> prototypes;
    // A table is accepted only if it fits the model, the example texts and the query's dimension;
    // with the empty table from shipped_table this fails and the examples are embedded.
    if (auto decoded = decode_prototype_table(shipped_table(model_id), model_id, query_vector.size())) {
      prototypes = with_labels(std::move(*decoded));
    } else {
      prototypes = embed_examples(data_dir);
    }
    // The cache changes only after the vectors are complete. If embedding throws, its old content
    // and model id stay, and the next query tries again.
    cache.prototypes = std::move(prototypes);
    cache.model_id = model_id;
    cache.filled = true;
  }

  std::vector<std::pair<std::string_view, double>> scores;
  for (std::string_view label : {std::string_view("speech"), std::string_view("scenery")})
    scores.emplace_back(label, label_score(label, cache.prototypes, query_vector));
  // People compete only when the wording hints at a person; otherwise the label is missing from
  // the scores altogether.
  if (person_cue(query)) scores.emplace_back("people", label_score("people", cache.prototypes, query_vector));
  // A stable sort settles ties by the order of insertion: speech, then scenery, then people.
  std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  const double threshold = model_id == ls::kSmallEmbedId ? 0.3 : 0.4;
  std::string_view label = scores.front().first;
  bool low_confidence = false;
  // A weak winner is replaced by scenery: at a threshold of 0.4, speech 0.35 and scenery 0.31 give
  // scenery with lowConfidence true, while the scores still list speech first. If scenery itself
  // leads with a low score, the flag stays false.
  if (scores.front().second < threshold && label != "scenery") {
    label = "scenery";
    low_confidence = true;
  }
  json listed = json::array();
  for (const auto& [name, score] : scores) listed.push_back({{"label", name}, {"score", round_to_thousandths(score)}});
  return {{"label", label}, {"method", "embedding-prototypes"}, {"scores", std::move(listed)}, {"lowConfidence", low_confidence}};
}

// None means that the caller should use the keyword rule, either because no embedding is available
// or because a step failed; only a failure is logged.
std::optional<json> by_embedding(const std::string& data_dir, std::string_view query) {
  if (!vector::unified_embed_available(data_dir)) return std::nullopt;
  try {
    auto [model_id, query_vector] = ls::embed_query(data_dir, std::string(query));
    // An empty vector compares with nothing; it counts as a failed embedding.
    if (query_vector.empty()) throw Error("empty query embedding from " + model_id);
    return embedding_reply(data_dir, query, query_vector);
  } catch (const std::exception&) {
    log::warn(kTarget, "intent embedding failed ({}); using the keyword rule", current_error().chained());
    return std::nullopt;
  }
}

}  // namespace

std::optional<json> question_rule(std::string_view query) {
  const std::string_view t = util::trim(query);
  const std::string a = util::to_lower_ascii(t);
  // "when they talk about pricing" would match the "when " opening below, so it is let go first as
  // a search for speech. With a question mark at the end it goes through the question tests.
  const bool speech_sentence =
      starts_with_any(a, kWhenOpenings) && contains_any(a, kSpeechVerbs) && !ends_with_question_mark(t);
  if (speech_sentence) return std::nullopt;
  const auto chars = util::to_utf32(t);
  // The particle 吗 counts only in a query of more than three characters: 你去过吗 has four and is a
  // question, 好吗 has two and is not one by this test.
  const bool question = contains_any(t, kChineseQuestionWords) || measure_after_ji(chars) ||
                        (!t.empty() && ends_with_question_mark(t)) || starts_with_any(a, kEnglishOpenings) ||
                        starts_with_any(t, kChineseOpenings) ||
                        (t.find("吗") != std::string_view::npos && chars.size() > 3);
  if (!question) return std::nullopt;
  return rule_reply("question", "rule");
}

// Role words are sought in the lowered text, while the other tests use the query as typed, because
// the capital is what marks a name.
bool person_cue(std::string_view query) {
  const std::string q = util::to_lower_unicode(query);
  if (contains_any(q, kRoleWords)) return true;
  const auto chars = util::to_utf32(query);
  for (std::size_t i = 0; i + 1 < chars.size(); ++i) {
    if (!is_cjk_ideograph(chars[i])) continue;
    // Two characters are enough for the longest title. In 王总 the ideograph 王 is followed by 总 and
    // counts; a title at the very start has no name before it and does not.
    const auto next = std::u32string_view(chars).substr(i + 1, 2);
    if (std::any_of(kChineseTitles.begin(), kChineseTitles.end(), [&](std::u32string_view title) { return next.starts_with(title); }))
      return true;
  }
  // The whole word must fit, so "Sarah" counts but "NASA", "Al" and "Tom's" do not. An ordinary
  // word such as "Beach" passes too, which only lets the people label be scored.
  for (const auto& word : util::split_white_space(query)) {
    if (is_capitalised_word(util::to_utf32(word))) return true;
  }
  return false;
}

std::uint64_t example_texts_hash(std::string_view model_id) {
  std::uint64_t hash = 14695981039346656037ULL;
  auto feed = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  };
  for (const auto& e : kExamples) {
    // The model's query phrasing is part of the hash, so a change in it, in a text or in the order
    // of the examples makes an older table unusable.
    for (unsigned char c : ls::query_prefix(model_id, e.text)) feed(c);
    // The zero byte marks where a text ends, so that moving letters from one example to the next
    // changes the hash.
    feed(0);
  }
  return hash;
}

std::optional<std::vector<std::vector<float>>> decode_prototype_table(std::span<const std::uint8_t> table,
                                                                      std::string_view model_id,
                                                                      std::size_t query_dim) {
  // The header takes 12 bytes, 8 for the hash and 4 for the dimension; a shorter table must not
  // reach the reads below.
  if (table.size() < 12) return std::nullopt;
  auto little_endian = [&table](std::size_t at, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t(table[at + i]) << (8 * i);
    return value;
  };
  const std::uint64_t hash = little_endian(0, 8);
  const std::uint64_t dim = little_endian(8, 4);
  if (hash != example_texts_hash(model_id) || dim == 0 || dim != query_dim) return std::nullopt;
  // An exact length keeps all later reads inside the table: for a dimension of 384 it is 12 + 2 x
  // 24 x 384 = 18444 bytes.
  if (table.size() != 12 + 2 * kExamples.size() * dim) return std::nullopt;
  std::vector<std::vector<float>> vectors(kExamples.size(), std::vector<float>(dim));
  std::size_t at = 12;
  for (auto& v : vectors) {
    for (auto& x : v) {
      // The cast to a signed 16-bit value restores the sign: the bytes FF FF read as 65535 and
      // become -1. The scale of the stored numbers does not matter, since normalise brings each
      // vector to unit length.
      x = static_cast<float>(static_cast<std::int16_t>(little_endian(at, 2)));
      at += 2;
    }
    normalise(v);
  }
  return vectors;
}

void reset_prototype_cache_for_tests() {
  auto& cache = prototype_cache();
  std::lock_guard lock(cache.mutex);
  cache.filled = false;
  cache.model_id.clear();
  cache.prototypes.clear();
}

json prototype_label(db::Connection& conn, const std::string& data_dir, std::string_view query) {
  // Runs first, so a question that names a known person is still a question.
  if (auto rule = question_rule(query)) return *rule;
  const std::string q = util::to_lower_unicode(query);
  // Names are read anew for each query, so a renamed person counts at once. Both sides are
  // lowered, and the name may stand anywhere in the query.
  for (const auto& name : known_person_names(conn)) {
    if (q.find(util::to_lower_unicode(name)) != std::string::npos) return rule_reply("people", "known-person");
  }
  if (auto scored = by_embedding(data_dir, query)) return *scored;
  // The last step always answers: scenery when a scene word occurs, otherwise speech.
  return rule_reply(contains_any(q, kSceneWords) ? "scenery" : "speech", "keywords");
}

json handle_intent(rpc::Call& call) {
  const auto query = call.required_text("query");
  return prototype_label(call.conn, call.data_dir, query);
}

}  // namespace orvix::intent
