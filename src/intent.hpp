// Query intent: whether a typed query is a question for the assistant, a
// search for people, for something said or for something seen. Fixed word
// rules first, then the names of known people, then the query's embedding
// compared with 24 example queries, and a list of scene words when no
// embedding model is usable.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "rpc/call.hpp"

namespace orvix::intent {

// {"label", "method"} and, by embedding, "scores" (highest first, three
// decimals) and "lowConfidence". Never fails: every failure of the people
// table or the embedding model leads to the next rule.
nlohmann::json prototype_label(db::Connection& conn, const std::string& data_dir, std::string_view query);

// ---- the pieces, for tests ---------------------------------------------------------

// {"label": "question", "method": "rule"} when a question rule holds (the
// speech shortcut first); none otherwise.
std::optional<nlohmann::json> question_rule(std::string_view query);

// A role word, a CJK name followed by a title, or a capitalised word.
bool person_cue(std::string_view query);

// The FNV-1a-64 hash of the 24 example texts phrased for the model, each
// followed by one zero byte.
std::uint64_t example_texts_hash(std::string_view model_id);

// The 24 unit-length example vectors of a prototype table (hash, dimension,
// 24 x D signed 16-bit values, little-endian), or none when the hash, the
// dimension or the length does not fit the model and the query's length.
std::optional<std::vector<std::vector<float>>> decode_prototype_table(std::span<const std::uint8_t> table,
                                                                      std::string_view model_id,
                                                                      std::size_t query_dim);

// Empties the process-wide prototype cache.
void reset_prototype_cache_for_tests();

nlohmann::json handle_intent(rpc::Call& call);  // "search.intent"

}  // namespace orvix::intent
