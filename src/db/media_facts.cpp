#include "db/media_facts.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace orvix::db {

namespace {

bool is_cover_art(const nlohmann::json& stream) {
  auto disposition = stream.find("disposition");
  if (disposition == stream.end() || !disposition->is_object()) return false;
  auto attached = int_member(*disposition, "attached_pic");
  return attached && *attached != 0;
}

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

std::string resolution_class(std::int64_t short_side) {
  if (short_side > 2159) return "4K";
  if (short_side > 1439) return "2K";
  if (short_side > 1079) return "FHD";
  if (short_side > 719) return "HD";
  return "SD";
}

// The shortest decimal form of a value, without a trailing ".0".
std::string shortest(double value) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", value);
  return std::string(buffer, end);
}

}  // namespace

std::optional<nlohmann::json> parse_probe(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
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
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> media_facts(const nlohmann::json& probe) {
  std::vector<std::string> tags;
  if (const auto* picture = picture_stream(probe)) {
    const auto w = int_member(*picture, "width").value_or(0);
    const auto h = int_member(*picture, "height").value_or(0);
    tags.push_back(resolution_class(std::min(w, h)));
    if (auto rate = text_member(*picture, "avg_frame_rate")) {
      auto slash = rate->find('/');
      if (slash != std::string::npos) {
        auto num = parse_decimal(std::string_view(*rate).substr(0, slash));
        auto den = parse_decimal(std::string_view(*rate).substr(slash + 1));
        if (num && den && *num > 0 && *den > 0) {
          auto fps = std::round(*num / *den);
          if (std::isfinite(fps)) tags.push_back(shortest(fps) + "FPS");
        }
      }
    }
    if (w > 0 && h > 0) tags.push_back(w >= h ? "Landscape" : "Portrait");
    if (auto codec = text_member(*picture, "codec_name")) tags.push_back(ascii_upper(*codec));
  }
  if (const auto* sound = sound_stream(probe)) {
    if (tags.empty()) {
      if (auto rate_text = text_member(*sound, "sample_rate")) {
        if (auto rate = parse_decimal(*rate_text)) {
          auto khz = std::round(*rate / 1000.0 * 10.0) / 10.0;
          tags.push_back(shortest(khz) + "kHz");
        }
      }
      if (auto channels = int_member(*sound, "channels")) {
        if (*channels == 1) {
          tags.emplace_back("Mono");
        } else if (*channels == 2) {
          tags.emplace_back("Stereo");
        } else if (*channels > 2) {
          tags.push_back(fmt::format("{}ch", *channels));
        }
      }
    }
    if (auto codec = text_member(*sound, "codec_name")) tags.push_back(ascii_upper(*codec));
  }
  return tags;
}

}  // namespace orvix::db
