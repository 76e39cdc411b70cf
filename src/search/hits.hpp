// Search hits: the JSON objects every search method answers with, their
// content-type labels, the shared predicates on them and the coverage
// ranking of lexical results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvix::search {

// A search hit: a JSON object ("kind", "assetId", "segmentId", "startMs",
// "endMs", "snippet", "fileName", "contentType", and the keys each search
// method adds).
using Hit = nlohmann::json;

// Reads of one key of a hit: none (or false) when the hit is not an object,
// lacks the key or holds another type there. Integers count as numbers.
const std::string* text_field(const Hit& hit, const char* key);
std::optional<double> number_field(const Hit& hit, const char* key);
// An integer that fits a signed 64-bit value (a float is none).
std::optional<std::int64_t> integer_field(const Hit& hit, const char* key);
bool bool_field_is(const Hit& hit, const char* key, bool value);
// The text at the key, or an empty one where `text_field` finds none.
std::string text_or_empty(const Hit& hit, const char* key);

// "frame:{assetId}:{startMs}" for a scene description or keyframe (a
// "segmentId" beginning "vlm-" or "siglip-kf-" with more after it), else
// "{kind}:{assetId}:{segmentId}"; missing texts count as empty, a missing
// "startMs" as 0.
std::string hit_key(const Hit& hit);

// The content type shown for a hit: "AssetName" for a file-name hit, else a
// label after the segment's kind (no kind counts as "utterance").
std::string modality_label(std::string_view kind, std::optional<std::string_view> segment_kind);

// The text when it has at most n characters, else its first n and "…".
std::string truncate_chars(std::string_view text, std::size_t n);

// "source" or "kind" is "visual".
bool is_visual_hit(const Hit& hit);
// A hit on a scene description or keyframe: by its "segKind" when that is a
// text, else by the "vlm-" / "siglip-kf-" prefix of its "segmentId".
bool is_frame_hit(const Hit& hit);

// The "items" array of a search method's reply; an empty array when the
// reply is not an object or its "items" is not an array. The second form
// moves the items out of a reply that is not needed after.
nlohmann::json reply_items(const nlohmann::json& reply);
nlohmann::json reply_items(nlohmann::json&& reply);

// With m of 2 or more, marks "partialMatch" on every hit covering fewer than
// two thirds of the m terms; then orders by "termsCovered", largest first,
// keeping the incoming order among equals.
void rank_by_coverage(nlohmann::json& hits, std::size_t term_count);

}  // namespace orvix::search
