/*
 * Turns ffprobe JSON into short labels by two routes that must agree. media_facts walks an
 * nlohmann document; ProbeLabels reads the text with simdjson and falls back to parse_probe and
 * media_facts when simdjson refuses it. Both routes pick one picture and one sound stream, fill a
 * StreamFacts for each and hand them to labels, where the label texts are put together. A change
 * to how a member is read or a stream is chosen therefore has to be made on both sides.
 * StreamFacts texts borrow from the parsed document, which must outlive the call to labels.
 */
#include "db/media_facts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <simdjson.h>

namespace orvix::db {

namespace {

// Needs an integer attached_pic other than 0. A missing disposition, or a value such as true or
// "1", leaves the stream an ordinary picture.
bool is_cover_art(const nlohmann::json& stream) {
  auto disposition = stream.find("disposition");
  if (disposition == stream.end() || !disposition->is_object()) return false;
  auto attached = int_member(*disposition, "attached_pic");
  return attached && *attached != 0;
}

// The result points into probe, so it is valid only while probe lives unchanged. Malformed entries
// are skipped rather than ending the search.
const nlohmann::json* first_stream(const nlohmann::json& probe, std::string_view type, bool skip_cover_art) {
  if (!probe.is_object()) return nullptr;
  auto streams = probe.find("streams");
  if (streams == probe.end() || !streams->is_array()) return nullptr;
  for (const auto& stream : *streams) {
    if (!stream.is_object()) continue;
    auto codec_type = text_member(stream, "codec_type");
    if (!codec_type || *codec_type != type) continue;
    if (skip_cover_art && is_cover_art(stream)) continue;
    return &stream;
  }
  return nullptr;
}

// Judged by the shorter side, so a rotated picture gets the same class: 1920x1080 and 1080x1920
// both give 1080, above 1079, hence "FHD".
std::string resolution_class(std::int64_t short_side) {
  if (short_side > 2159) return "4K";
  if (short_side > 1439) return "2K";
  if (short_side > 1079) return "FHD";
  if (short_side > 719) return "HD";
  return "SD";
}

// The shortest decimal form of a value, without a trailing ".0".
std::string shortest(double value) {
  // Fixed notation can need over 300 characters for very large or very small doubles; 400 leaves
  // room for them.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", value);
  return std::string(buffer, end);
}

// ---- the labels, from the members of the two streams they read --------------

// What the labels read of a stream; a member of another JSON type is absent.
// The texts point into the parsed document.
struct StreamFacts {
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> channels;
  std::optional<std::string_view> avg_frame_rate;
  std::optional<std::string_view> sample_rate;
  std::optional<std::string_view> codec_name;
};

std::optional<std::string_view> text_member_view(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

StreamFacts facts_of(const nlohmann::json& stream) {
  return StreamFacts{int_member(stream, "width"),
                     int_member(stream, "height"),
                     int_member(stream, "channels"),
                     text_member_view(stream, "avg_frame_rate"),
                     text_member_view(stream, "sample_rate"),
                     text_member_view(stream, "codec_name")};
}

// Tag order is the order of the pushes below. Example: 1920x1080, "30000/1001", h264 with aac
// sound gives FHD, 30FPS, Landscape, H264, AAC.
std::vector<std::string> labels(const std::optional<StreamFacts>& picture, const std::optional<StreamFacts>& sound) {
  std::vector<std::string> tags;
  if (picture) {
    // A missing side counts as 0, which yields "SD" here and suppresses the orientation label
    // further down.
    const auto w = picture->width.value_or(0);
    const auto h = picture->height.value_or(0);
    tags.push_back(resolution_class(std::min(w, h)));
    if (const auto& rate = picture->avg_frame_rate) {
      auto slash = rate->find('/');
      if (slash != std::string::npos) {
        auto num = parse_decimal(rate->substr(0, slash));
        auto den = parse_decimal(rate->substr(slash + 1));
        // Drops "0/0" and other rates without a positive value on both sides, which also rules out
        // division by zero.
        if (num && den && *num > 0 && *den > 0) {
          auto fps = std::round(*num / *den);
          // Two finite numbers can still divide to infinity, for example 1e300 over 1e-300.
          if (std::isfinite(fps)) tags.push_back(shortest(fps) + "FPS");
        }
      }
    }
    // A square picture counts as Landscape.
    if (w > 0 && h > 0) tags.push_back(w >= h ? "Landscape" : "Portrait");
    if (picture->codec_name) tags.push_back(ascii_upper(*picture->codec_name));
  }
  if (sound) {
    // A picture always adds a resolution class, so an empty list here means there is no picture.
    if (tags.empty()) {
      if (sound->sample_rate) {
        if (auto rate = parse_decimal(*sound->sample_rate)) {
          // Rounds to one decimal: 44100 becomes 44.1, then 441, and ends as "44.1kHz"; 48000 ends
          // as "48kHz".
          auto khz = std::round(*rate / 1000.0 * 10.0) / 10.0;
          tags.push_back(shortest(khz) + "kHz");
        }
      }
      if (const auto& channels = sound->channels) {
        if (*channels == 1) {
          tags.emplace_back("Mono");
        } else if (*channels == 2) {
          tags.emplace_back("Stereo");
        } else if (*channels > 2) {
          tags.push_back(fmt::format("{}ch", *channels));
        }
      }
    }
    if (sound->codec_name) tags.push_back(ascii_upper(*sound->codec_name));
  }
  return tags;
}

// ---- the same members read from the fast parser's document ------------------
// Members are taken in document order and a later one replaces an earlier one
// of the same key, as the ordinary parser keeps the last of repeated keys.

using simdjson::dom::element;
using simdjson::dom::element_type;

// Must accept the same values as int_member, or the two routes would label one probe differently.
// The type test comes first because value_unsafe does not check for an error.
std::optional<std::int64_t> int_value(const element& value) {
  // Integers beyond the signed range come as UINT64 and count as absent.
  if (value.type() != element_type::INT64) return std::nullopt;
  return value.get_int64().value_unsafe();
}

std::optional<std::string_view> text_value(const element& value) {
  if (value.type() != element_type::STRING) return std::nullopt;
  return value.get_string().value_unsafe();
}

// One stream object: its type, whether it is cover art, and its facts.
struct ParsedStream {
  std::optional<std::string_view> codec_type;
  bool cover_art = false;
  StreamFacts facts;
};

// The value is overwritten on each match, so with a repeated attached_pic the last one decides,
// even when it is not an integer and resets the result to none.
bool cover_art_of(const element& disposition) {
  simdjson::dom::object object;
  if (disposition.get_object().get(object) != simdjson::SUCCESS) return false;
  std::optional<std::int64_t> attached;
  for (auto field : object) {
    if (field.key == "attached_pic") attached = int_value(field.value);
  }
  return attached && *attached != 0;
}

// Assigns without testing for an earlier value: a later duplicate of the wrong type clears a good
// earlier one, just as the ordinary parser would keep only the later member.
ParsedStream parsed_stream(const simdjson::dom::object& object) {
  ParsedStream stream;
  for (auto field : object) {
    const auto key = field.key;
    if (key == "codec_type") {
      stream.codec_type = text_value(field.value);
    } else if (key == "disposition") {
      stream.cover_art = cover_art_of(field.value);
    } else if (key == "width") {
      stream.facts.width = int_value(field.value);
    } else if (key == "height") {
      stream.facts.height = int_value(field.value);
    } else if (key == "channels") {
      stream.facts.channels = int_value(field.value);
    } else if (key == "avg_frame_rate") {
      stream.facts.avg_frame_rate = text_value(field.value);
    } else if (key == "sample_rate") {
      stream.facts.sample_rate = text_value(field.value);
    } else if (key == "codec_name") {
      stream.facts.codec_name = text_value(field.value);
    }
  }
  return stream;
}

// Counterpart of media_facts for the simdjson document; a root that is not an object or has no
// streams array gives no labels.
std::vector<std::string> labels_of_document(const element& doc) {
  simdjson::dom::object probe;
  if (doc.get_object().get(probe) != simdjson::SUCCESS) return {};
  // The whole object is scanned instead of stopping at the first match, so that the last "streams"
  // key wins.
  std::optional<element> streams_value;
  for (auto field : probe) {
    if (field.key == "streams") streams_value = field.value;
  }
  simdjson::dom::array streams;
  if (!streams_value || streams_value->get_array().get(streams) != simdjson::SUCCESS) return {};
  std::optional<StreamFacts> picture, sound;
  for (auto value : streams) {
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) continue;
    auto stream = parsed_stream(object);
    if (!stream.codec_type) continue;
    if (!picture && *stream.codec_type == "video" && !stream.cover_art) picture = stream.facts;
    if (!sound && *stream.codec_type == "audio") sound = stream.facts;
    // Later streams cannot change the result once both are found.
    if (picture && sound) break;
  }
  return labels(picture, sound);
}

}  // namespace

// Held behind a pointer so that the header needs no simdjson. Each parse reuses this parser's
// buffers and invalidates the previous document, so one ProbeLabels must not be used by two
// threads at once.
struct ProbeLabels::Parser {
  simdjson::dom::parser parser;
};

ProbeLabels::ProbeLabels() : parser_(std::make_unique<Parser>()) {}
// Defined here because unique_ptr needs the complete Parser type to delete it.
ProbeLabels::~ProbeLabels() = default;

std::vector<std::string> ProbeLabels::operator()(const std::optional<std::string>& text) {
  if (!text) return {};
  element doc;
  // The labels are owned strings, so they outlive the document that the next call overwrites.
  if (parser_->parser.parse(*text).get(doc) == simdjson::SUCCESS) return labels_of_document(doc);
  // Refused: not JSON, or JSON this parser does not take (numbers out of its
  // range, very deep nesting, a byte-order mark); the ordinary parser decides.
  auto probe = parse_probe(text);
  return probe ? media_facts(*probe) : std::vector<std::string>{};
}

std::optional<nlohmann::json> parse_probe(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The false argument turns off exceptions; a syntax error yields a discarded value instead.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

const nlohmann::json* picture_stream(const nlohmann::json& probe) { return first_stream(probe, "video", true); }

const nlohmann::json* sound_stream(const nlohmann::json& probe) { return first_stream(probe, "audio", false); }

std::optional<std::int64_t> int_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values. Without the range
  // check, 18446744073709551615 would turn into -1.
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> parse_decimal(std::string_view text) {
  // from_chars takes no leading plus, so one is removed; a second one makes the text invalid.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  // from_chars also reads "inf" and "nan"; only digits, a point and an
  // exponent make a decimal number here.
  for (char c : text) {
    bool allowed = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
    if (!allowed) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The end test refuses partly read texts: "1.5.2" stops after 1.5. Out-of-range input such as
  // "1e999" fails through ec.
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Works on bytes without the locale, so multi-byte UTF-8 characters pass through intact.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> media_facts(const nlohmann::json& probe) {
  std::optional<StreamFacts> picture, sound;
  if (const auto* stream = picture_stream(probe)) picture = facts_of(*stream);
  if (const auto* stream = sound_stream(probe)) sound = facts_of(*stream);
  return labels(picture, sound);
}

}  // namespace orvix::db
