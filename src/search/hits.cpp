/*
 * Reads hit fields without throwing on missing or mistyped keys, and builds the shared decisions
 * on top of those reads: the key that identifies a hit, its label, whether it is visual and how it
 * ranks by coverage. Other search code depends on these agreeing, above all on `hit_key`, by which
 * results of different methods are merged. The functions hold no state, and only
 * `rank_by_coverage` and the moving form of `reply_items` change what they are given.
 */
#include "search/hits.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "rpc/call.hpp"
#include "util/unicode.hpp"

namespace orvix::search {
namespace {

bool text_is(const Hit& hit, const char* key, std::string_view value) {
  auto it = hit.find(key);
  return it != hit.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool text_starts(const Hit& hit, const char* key, std::string_view prefix) {
  auto it = hit.find(key);
  return it != hit.end() && it->is_string() && it->get_ref<const std::string&>().starts_with(prefix);
}

// A missing, negative or non-integer count is taken as 1, as if the hit matched a single term; a
// stored 0 stays 0.
std::int64_t covered_count(const Hit& hit) {
  if (!hit.is_object()) return 1;
  auto it = hit.find("termsCovered");
  if (it == hit.end()) return 1;
  auto value = rpc::as_integer(*it);
  return value && *value >= 0 ? *value : 1;
}

}  // namespace

// The pointer refers to the string inside the hit and is valid only while that hit is neither
// changed nor destroyed.
const std::string* text_field(const Hit& hit, const char* key) {
  if (!hit.is_object()) return nullptr;
  auto it = hit.find(key);
  return it != hit.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string text_or_empty(const Hit& hit, const char* key) {
  const auto* text = text_field(hit, key);
  return text ? *text : std::string();
}

std::optional<double> number_field(const Hit& hit, const char* key) {
  if (!hit.is_object()) return std::nullopt;
  auto it = hit.find(key);
  if (it == hit.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::int64_t> integer_field(const Hit& hit, const char* key) {
  if (!hit.is_object()) return std::nullopt;
  auto it = hit.find(key);
  return it == hit.end() ? std::nullopt : rpc::as_integer(*it);
}

bool bool_field_is(const Hit& hit, const char* key, bool value) {
  if (!hit.is_object()) return false;
  auto it = hit.find(key);
  return it != hit.end() && it->is_boolean() && it->get<bool>() == value;
}

// Frames are identified by time rather than by segment, so "vlm-1" and "siglip-kf-9" of asset a1
// at 5000 both give "frame:a1:5000" and merge into one result. The "source" is left out of the
// key, so changing it does not alter a hit's identity.
std::string hit_key(const Hit& hit) {
  const std::string segment = text_or_empty(hit, "segmentId");
  const std::string asset = text_or_empty(hit, "assetId");
  if (segment.starts_with("vlm-") || segment.starts_with("siglip-kf-")) {
    return "frame:" + asset + ":" + std::to_string(integer_field(hit, "startMs").value_or(0));
  }
  return text_or_empty(hit, "kind") + ":" + asset + ":" + segment;
}

// The file-name test comes first and overrides any segment kind. A segment kind that no branch
// names ends up as "Speech".
std::string modality_label(std::string_view kind, std::optional<std::string_view> segment_kind) {
  if (kind == "filename") return "AssetName";
  std::string_view seg = segment_kind.value_or("utterance");
  if (seg == "ocr") return "OCR";
  if (seg == "vlm" || seg == "camera" || seg == "visual") return "Visual";
  if (seg == "keyword" || seg == "keywords") return "Keywords";
  if (seg == "document_body") return "Document";
  if (seg == "document" || seg == "body" || seg == "paragraph") return "Correct";
  return "Speech";
}

// Counts decoded characters so that a cut cannot split a UTF-8 sequence. The ellipsis comes on top
// of the limit, so a shortened text has n + 1 characters.
std::string truncate_chars(std::string_view text, std::size_t n) {
  auto chars = util::to_utf32(text);
  if (chars.size() <= n) return std::string(text);
  return util::to_utf8(std::u32string_view(chars).substr(0, n)) + "…";
}

// Hybrid fusion overwrites "source" with "hybrid", so for its results only "kind" can still mark a
// visual hit.
bool is_visual_hit(const Hit& hit) {
  return hit.is_object() && (text_is(hit, "source", "visual") || text_is(hit, "kind", "visual"));
}

bool is_frame_hit(const Hit& hit) {
  if (!hit.is_object()) return false;
  // A textual "segKind" settles the answer alone: with "ocr" there, a "segmentId" beginning "vlm-"
  // does not make the hit a frame.
  if (auto it = hit.find("segKind"); it != hit.end() && it->is_string()) {
    return text_is(hit, "segKind", "vlm") || text_is(hit, "segKind", "visual");
  }
  return text_starts(hit, "segmentId", "vlm-") || text_starts(hit, "segmentId", "siglip-kf-");
}

void rank_by_coverage(nlohmann::json& hits, std::size_t term_count) {
  if (!hits.is_array()) return;
  if (term_count >= 2) {
    auto m = static_cast<std::int64_t>(term_count);
    for (auto& hit : hits) {
      // Compares covered / m < 2 / 3 in whole numbers, avoiding rounding. With m = 3, covering 2
      // gives 6 < 6 and no mark, while 1 gives 3 < 6 and a mark; with m = 4, 2 gives 6 < 8 and is
      // marked. Capping at m also keeps the multiplication small.
      if (hit.is_object() && 3 * std::min(covered_count(hit), m) < 2 * m) hit["partialMatch"] = true;
    }
  }
  std::vector<nlohmann::json> ordered(std::make_move_iterator(hits.begin()), std::make_move_iterator(hits.end()));
  // Uses the uncapped count, unlike the mark above, and the stable sort leaves equal hits in their
  // incoming relevance order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Hit& a, const Hit& b) { return covered_count(a) > covered_count(b); });
  hits = nlohmann::json(std::move(ordered));
}

nlohmann::json reply_items(const nlohmann::json& reply) {
  if (reply.is_object()) {
    auto it = reply.find("items");
    if (it != reply.end() && it->is_array()) return *it;
  }
  return nlohmann::json::array();
}

nlohmann::json reply_items(nlohmann::json&& reply) {
  if (reply.is_object()) {
    auto it = reply.find("items");
    // Moving avoids copying a whole hit list; the reply must not be read for its items afterwards.
    if (it != reply.end() && it->is_array()) return std::move(*it);
  }
  return nlohmann::json::array();
}

}  // namespace orvix::search
