// Transcript rows from a recogniser's pieces: one row per sentence with its
// share of the piece's time, without the lines recognisers invent on silence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/asr_router.hpp"
#include "tasks/records.hpp"

namespace orvix::tasks {

// Sentences of a text: split after "!", "?", "。", "！", "？", and after a "."
// that is followed by white space, a closing quote or bracket, a CJK ideograph
// or the end, unless the word before it is an abbreviation or a single
// capital. Each sentence is trimmed; a text without any gives itself trimmed.
std::vector<std::string> split_sentences(std::string_view text);

// (start, end) of each sentence when a row from `start` to `end` is shared
// out by the sentences' character counts; the last one ends at `end`.
std::vector<std::pair<std::int64_t, std::int64_t>> share_time(const std::vector<std::string>& sentences,
                                                              std::int64_t start, std::int64_t end);

// One "utterance" row per sentence of the transcript's pieces (or of its
// whole text when it has no timed pieces), without hallucinated lines.
std::vector<SegmentWrite> build_utterances(const providers::AsrTranscript& transcript,
                                           std::optional<std::int64_t> duration_ms);

// The rows without those that `is_subtitle_credit` or `is_short_profanity`
// rejects, in the same order.
std::vector<SegmentWrite> drop_hallucinated_lines(std::vector<SegmentWrite> rows);

// A subtitle or channel credit anywhere in the line, white space and case ignored.
bool is_subtitle_credit(std::string_view text);
// At most 4 ASCII words over at most 3000 ms that are profanity and fillers
// (at least one profanity word), or that hold a slur.
bool is_short_profanity(std::string_view text, std::int64_t length_ms);

}  // namespace orvix::tasks
