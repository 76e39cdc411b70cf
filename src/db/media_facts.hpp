// Reading a stored media probe (ffprobe's JSON description of a file) and the
// short labels that list items show for it ("FHD", "30FPS", "44.1kHz", ...).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::db {

// The stored probe text parsed; none for a missing text or text that is not JSON.
std::optional<nlohmann::json> parse_probe(const std::optional<std::string>& text);

// The first "video" stream that is not cover art, and the first "audio"
// stream; null when the probe has none (or no "streams" array).
const nlohmann::json* picture_stream(const nlohmann::json& probe);
const nlohmann::json* sound_stream(const nlohmann::json& probe);

// A member that is a JSON integer fitting a signed 64-bit number; floats and
// everything else count as absent.
std::optional<std::int64_t> int_member(const nlohmann::json& object, std::string_view key);
// A member that is a JSON text.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key);

// A whole text read as a finite decimal number ("30000", "44100", "1.5",
// "1e3"); none for anything else, white space included.
std::optional<double> parse_decimal(std::string_view text);

// a-z to A-Z; every other byte unchanged.
std::string ascii_upper(std::string_view text);

// Resolution class, frame rate, orientation and codec of the picture; sample
// rate and channels of the sound when there is no picture; the sound's codec.
std::vector<std::string> media_facts(const nlohmann::json& probe);

// The media facts of stored probe texts, one text after another: the labels
// of `media_facts(*parse_probe(text))`, an empty list for a missing or invalid
// text. Reads each text with a fast validating parser that reuses its buffers
// and keeps only the members the labels look at; a text that parser refuses
// is read again the ordinary way, so the labels never differ.
class ProbeLabels {
 public:
  ProbeLabels();
  ~ProbeLabels();
  ProbeLabels(const ProbeLabels&) = delete;
  ProbeLabels& operator=(const ProbeLabels&) = delete;

  std::vector<std::string> operator()(const std::optional<std::string>& text);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace orvix::db
