/*
 * Turns one line of ffmpeg's progress report into a share done, refusing any time that does not
 * parse whole.
 */
#include "media/progress.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "util.hpp"

namespace orvix::media {
namespace {

constexpr double kMaxRunning = 0.99;

// A decimal floating-point text (an optional leading "+"), finite only.
std::optional<double> parse_number(std::string_view text) {
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // from_chars takes no leading "+", so one is stripped; a second sign, as in "+-5", is refused.
  if (text.empty() || (plus && (text.front() == '+' || text.front() == '-'))) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> progress_fraction(std::string_view line, double duration_secs) {
  if (line.size() < 12) return std::nullopt;
  auto key = line.substr(0, 12);
  if (key != "out_time_us=" && key != "out_time_ms=") return std::nullopt;
  auto micros = parse_number(util::trim(line.substr(12)));
  if (!micros || !(duration_secs > 0)) return std::nullopt;
  // In a 60 s run, 30000000 gives 0.5, and a negative time gives 0.
  return std::clamp(*micros / 1'000'000.0 / duration_secs, 0.0, kMaxRunning);
}

}  // namespace orvix::media
