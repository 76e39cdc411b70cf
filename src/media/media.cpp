// Tool resolution, the run conventions, probes, failure explanations and the
// cached facts of the local ffmpeg.
#include "media/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "env_paths.hpp"
#include "log.hpp"
#include "util.hpp"
#include "util/number.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace orvix::media {
namespace {

constexpr std::string_view kLogTarget = "orvix_engine::media";

// A set value must name an existing regular file and is never replaced by a
// search (a folder or a missing file is an error); only an unset setting
// looks on the search path.
std::string resolve_tool(std::string_view setting, std::string_view name) {
  if (auto value = config::setting_or_env(setting)) {
    if (env_paths::is_regular_file(*value)) return *value;
    throw Error(std::string(setting) + " not a file: " + *value);
  }
  if (auto found = process::which(name)) return *found;
  throw Error({std::string(name) + " not found — install ffmpeg or set " + std::string(setting),
               "no executable named " + std::string(name) + " on PATH"});
}

process::Command tool_command(bool is_ffmpeg, const std::string& program, std::vector<std::string> args) {
  // A bare name is a file in the working folder here (it was checked as one),
  // never something to look up on PATH.
  std::string exe = program.find('/') == std::string::npos ? "./" + program : program;
  auto command = config::command_with_settings(exe);
  // It goes ahead of the caller's arguments, and only for ffmpeg, because ffprobe has no such
  // option.
  if (is_ffmpeg) command.arg("-nostdin");
  for (auto& a : args) command.arg(std::move(a));
  command.stdin_mode = process::Stream::null;
  command.stdout_mode = process::Stream::pipe;
  command.stderr_mode = process::Stream::pipe;
  return command;
}

process::Output run_tool(bool is_ffmpeg, const std::string& program, std::vector<std::string> args,
                         std::chrono::milliseconds deadline, const process::OutputSink& on_stdout = {}) {
  auto command = tool_command(is_ffmpeg, program, std::move(args));
  auto out = process::run(command, {}, deadline, on_stdout);
  // A timeout is logged but not thrown, so callers that care must look at `timed_out` themselves.
  if (out.timed_out) {
    log::warn(kLogTarget, "{} stopped by its watchdog after {} ms", program, deadline.count());
  }
  return out;
}

// The second white-space-separated word of each line equals `name`.
bool list_has_second_word(std::string_view list, std::string_view name) {
  // In a line such as " V....D libwebp  description" the flags are the first word and the name is
  // the second. Whole words are compared, so "libwebp_anim" does not pass for "libwebp".
  std::size_t start = 0;
  while (start < list.size()) {
    auto end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(start, end - start);
    start = end + 1;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t i = 0;
    int word = 0;
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      std::size_t w = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      // An empty word means that only blanks were left on the line.
      if (w == i) break;
      if (++word == 2) {
        if (line.substr(w, i - w) == name) return true;
        // Leaves this line only; the outer loop goes on with the next one.
        break;
      }
    }
  }
  return false;
}

// A tool that cannot be found or started gives an empty list, in which no name is ever found, so
// the feature tests built on it answer false. The exit status is not looked at.
std::string ffmpeg_list(std::string_view flag) {
  try {
    auto bin = ffmpeg_bin();
    auto out = run_ffmpeg(bin, {"-hide_banner", std::string(flag)}, kProbeDeadline);
    return util::lossy_utf8(out.out);
  } catch (...) {
    log::warn(kLogTarget, "ffmpeg {} list unavailable: {}", flag, current_error().chained());
    return {};
  }
}

// Tells from a file's first bytes whether it may be media. It is a coarse filter for
// explain_failure, and every test must stay within the n bytes that were really read.
bool is_media_signature(const unsigned char* b, std::size_t n) {
  if (n == 0) return false;
  // This test needs one byte only, so it stands before the length guard that the later ones rely
  // on.
  if (b[0] == 0x47) return true;
  if (n < 4) return false;
  auto starts = [&](std::string_view sig) {
    return n >= sig.size() && std::equal(sig.begin(), sig.end(), b,
                                         [](char s, unsigned char c) { return static_cast<unsigned char>(s) == c; });
  };
  if (n >= 8) {
    // In MP4-style files a box begins with a four-byte size, so its type is found at offset 4.
    std::string_view box(reinterpret_cast<const char*>(b + 4), 4);
    for (std::string_view tag : {"ftyp", "moov", "mdat", "free", "wide", "skip"}) {
      if (box == tag) return true;
    }
  }
  if (starts("\x1A\x45\xDF\xA3")) return true;
  if (starts("RIFF")) return true;
  // The length is given because the literal begins with a zero byte. Without it the view would be
  // empty and would match every file.
  if (starts(std::string_view("\x00\x00\x01\xBA", 4))) return true;
  if (starts(std::string_view("\x00\x00\x01\xB3", 4))) return true;
  if (starts("FLV")) return true;
  if (starts("\x30\x26\xB2\x75")) return true;
  if (starts("OggS")) return true;
  if (starts("fLaC")) return true;
  if (starts("ID3")) return true;
  // The second byte must have its top three bits set: 0xFF 0xFB passes, while 0xFF 0xD8 does not.
  if (b[0] == 0xFF && b[1] >= 0xE0) return true;
  if (n >= 5 && starts("#!AMR")) return true;
  if (starts("caff")) return true;
  if (starts("FORM")) return true;
  return false;
}

// Reads the first bytes with one read; nullopt when the file cannot be read.
std::optional<bool> header_is_media(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // Twelve bytes cover every signature, as the furthest test reads up to offset 7. An empty file
  // reads as zero bytes and gives false, not nullopt.
  unsigned char buf[12];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return is_media_signature(buf, static_cast<std::size_t>(n));
}

void remove_all_of(std::string& text, std::string_view what) {
  // find with an empty needle matches at once without moving on, so the loop would never end.
  if (what.empty()) return;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find(what, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    // The search resumes after the hit in the old text, so a match formed by joining the remains
    // is kept: taking "ab" out of "aabb" leaves "ab".
    pos = hit + what.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Drops leading ffmpeg context tags such as "[mov,mp4 @ 0x7f9]".
std::string drop_context_tags(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto open = text.find('[', pos);
    if (open == std::string::npos) break;
    auto close = text.find(']', open);
    if (close == std::string::npos) break;
    // Stops at the first bracket that is not a tag and keeps everything from there on. "[mov @
    // 0x7f9] bad [x]" becomes " bad [x]".
    if (std::string_view(text).substr(open, close - open + 1).find(" @ 0x") == std::string_view::npos) break;
    out.append(text, pos, open - pos);
    pos = close + 1;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Returns a view into `text`, so the string behind it must outlive the result.
std::string_view trim_chars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// Reduces an error chain to the short detail shown in brackets: its last non-blank line, without
// the file's path, our own prefixes and ffmpeg's context tags. "ffprobe failed: file:/m/a.mp4:
// Invalid data found" ends as "Invalid data found". The result may be empty.
std::string failure_detail(const std::string& full, const std::string& path) {
  std::string last;
  std::size_t start = 0;
  while (start <= full.size()) {
    auto end = full.find('\n', start);
    if (end == std::string::npos) end = full.size();
    auto line = util::trim(std::string_view(full).substr(start, end - start));
    if (!line.empty()) last = std::string(line);
    start = end + 1;
  }
  // The tools see the path in its "file:" form; remove that before the plain path.
  std::string path_text = util::lossy_utf8(path);
  // The longest form goes first. Removing a plain "a.mp4" earlier would leave "file:/m/" behind,
  // which the later removals no longer match.
  remove_all_of(last, util::lossy_utf8(file_arg(path)));
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec).string();
  if (!ec && absolute != path) remove_all_of(last, util::lossy_utf8(absolute));
  remove_all_of(last, path_text);
  remove_all_of(last, "ffprobe failed:");
  remove_all_of(last, "file not found:");
  remove_all_of(last, "ffmpeg extract failed for");
  last = drop_context_tags(last);
  // Removing the path and prefixes leaves stray colons and blanks at the ends, hence a trim on
  // both sides of the punctuation strip.
  auto trimmed = util::trim(trim_chars(util::trim(last), ":,"));
  return std::string(util::first_chars(trimmed, 120));
}

}  // namespace

std::string ffmpeg_bin() { return resolve_tool("ORVIX_FFMPEG", "ffmpeg"); }
std::string ffprobe_bin() { return resolve_tool("ORVIX_FFPROBE", "ffprobe"); }

std::string file_arg(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  // When the absolute form cannot be worked out, the path is used as given, still behind the
  // prefix.
  return "file:" + (ec ? path : absolute.string());
}

process::Command ffmpeg_command(const std::string& program, std::vector<std::string> args) {
  return tool_command(true, program, std::move(args));
}

process::Output run_ffmpeg(const std::string& program, std::vector<std::string> args,
                           std::chrono::milliseconds deadline, const process::OutputSink& on_stdout) {
  return run_tool(true, program, std::move(args), deadline, on_stdout);
}

process::Output run_ffprobe(const std::string& program, std::vector<std::string> args,
                            std::chrono::milliseconds deadline) {
  return run_tool(false, program, std::move(args), deadline);
}

std::chrono::milliseconds decode_deadline(std::optional<std::int64_t> media_ms) {
  if (!media_ms) return std::chrono::hours(3);
  // The clamp treats a negative length as zero and keeps the doubling from overflowing. One minute
  // of media allows 120000 + 2 * 60000 = 240000 ms, and anything over 24 hours gets the deadline
  // of 24 hours.
  auto span = std::clamp<std::int64_t>(*media_ms, 0, std::int64_t{24} * 3600 * 1000);
  return std::chrono::milliseconds(120'000 + 2 * span);
}

ProbeResult probe(const std::string& path) {
  // Checked before the tool is looked up, so a missing file is reported as such even without
  // ffprobe. explain_failure searches for this wording.
  if (!env_paths::is_regular_file(path)) throw Error("file not found: " + path);
  auto bin = ffprobe_bin();
  process::Output out;
  try {
    out = run_ffprobe(bin, {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", file_arg(path)},
                      kProbeDeadline);
  } catch (...) {
    rethrow_with_context("spawn ffprobe: " + bin);
  }
  // Tested ahead of the exit status, so that a run killed by the watchdog is reported as a
  // timeout. The seconds are rounded up.
  if (out.timed_out) {
    auto seconds = (kProbeDeadline.count() + 999) / 1000;
    throw Error("ffprobe failed: timed out after " + std::to_string(seconds) + " s");
  }
  if (!out.success()) throw Error("ffprobe failed: " + util::lossy_utf8(out.err));
  if (!util::is_valid_utf8(out.out)) throw Error({"ffprobe stdout utf8", "invalid UTF-8 in ffprobe output"});
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(out.out);
  } catch (...) {
    rethrow_with_context("parse ffprobe json");
  }
  ProbeResult result;
  if (doc.is_object()) {
    auto format = doc.find("format");
    if (format != doc.end() && format->is_object()) {
      auto duration = format->find("duration");
      if (duration != format->end() && duration->is_string()) {
        auto seconds = util::parse_double(duration->get_ref<const std::string&>());
        // ffprobe writes the duration as a string of seconds: "12.3456" becomes 12346 ms. A
        // missing or unreadable duration is no failure; it leaves duration_ms unset.
        if (seconds && std::isfinite(*seconds)) {
          double ms = std::round(*seconds * 1000.0);
          // The bound lies just below the largest int64, because casting a double outside the
          // range is undefined.
          if (std::fabs(ms) < 9.2e18) result.duration_ms = static_cast<std::int64_t>(ms);
        }
      }
    }
  }
  // Keeps ffprobe's own text, not a new dump of `doc`. The move must come after parsing.
  result.json = std::move(out.out);
  return result;
}

// A timeout is not reported either: the caller gets whatever had been written by then, possibly
// nothing.
std::string first_video_entry(const std::string& path, std::string_view entry, std::string_view output_format) {
  auto bin = ffprobe_bin();
  return run_ffprobe(bin,
                     {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=" + std::string(entry), "-of",
                      std::string(output_format), file_arg(path)},
                     kProbeDeadline)
      .out;
}

double probe_fps(const std::string& path) {
  constexpr double fallback = 25.0;
  std::string text;
  try {
    text = first_video_entry(path, "avg_frame_rate", "default=nw=1:nk=1");
  } catch (...) {
    return fallback;
  }
  // The rate comes as a fraction: "30000/1001" gives about 29.97, and "0/0" falls back to 25.
  // Empty output has no slash and falls back as well.
  std::string_view rate = util::trim(text);
  auto slash = rate.find('/');
  if (slash == std::string_view::npos) return fallback;
  auto rest = rate.substr(slash + 1);
  auto numerator = util::parse_double(rate.substr(0, slash));
  auto denominator = util::parse_double(rest.substr(0, rest.find('/')));
  // Written as a negated comparison so that a NaN denominator is refused along with zero and
  // negatives.
  if (!numerator || !denominator || !(*denominator > 0)) return fallback;
  double fps = *numerator / *denominator;
  return fps > 0 ? fps : fallback;
}

// Picks the first matching cause from the lower-cased error chain and the file itself. The order
// of the branches is part of the result, since one failure can match several of them.
std::string explain_failure(const Error& failure, const std::string& path) {
  std::string full = failure.chained();
  std::string lower = util::to_lower_ascii(full);
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  constexpr std::string_view kMissing = "The file is no longer there (moved or deleted).";
  constexpr std::string_view kUnsupported = "This is not a media file Orvix can read, or it is damaged.";

  std::string_view code, text;
  struct stat st {};
  bool have_meta = ::stat(path.c_str(), &st) == 0;
  // Must come first, because the size test further down needs `st` to have been filled in.
  if (has("file not found") || !have_meta) {
    code = "missing", text = kMissing;
  } else if (has("permission denied")) {
    code = "no-permission", text = "Orvix is not allowed to read this file.";
  } else if (st.st_size == 0) {
    code = "empty", text = "The file is empty (0 bytes).";
  } else if (auto media = header_is_media(path); !media || !*media) {
    code = "unsupported", text = kUnsupported;
  } else if (has("moov atom not found") || has("truncat") || has("end of file")) {
    code = "damaged", text = "The file is incomplete or damaged, e.g. an unfinished download or recording.";
  } else if (has("invalid data found") || has("unknown format") || has("not supported")) {
    code = "unsupported", text = kUnsupported;
  } else if (has("extract") || has("no audio") || has("does not contain any stream")) {
    code = "no-audio", text = "No readable audio could be taken from this file.";
  } else {
    code = "unknown", text = "The file could not be read.";
  }

  std::string answer = std::string(code) + ": " + std::string(text);
  auto detail = failure_detail(full, path);
  if (!detail.empty()) answer += " (" + detail + ")";
  return answer;
}

const std::string& ffmpeg_encoder_list() {
  // Built on first use and kept, even when empty. A later change of ORVIX_FFMPEG therefore does
  // not alter these answers, although ffmpeg_bin resolves anew on each call.
  static const std::string list = ffmpeg_list("-encoders");
  return list;
}

bool ffmpeg_has_encoder(std::string_view name) { return list_has_second_word(ffmpeg_encoder_list(), name); }

bool ffmpeg_can_tonemap() {
  static const bool can = [] {
    auto filters = ffmpeg_list("-filters");
    // kToneMapChain uses both filters, so one without the other is not enough.
    return list_has_second_word(filters, "zscale") && list_has_second_word(filters, "tonemap");
  }();
  return can;
}

bool thumbnail_format_webp() {
  static const bool webp = [] {
    auto choice = config::setting_or_env("ORVIX_THUMB_FORMAT");
    // Only "jpeg", in any letter case, overrides the choice. Any other value leaves it to whether
    // ffmpeg has the WebP encoder.
    if (choice && util::to_lower_ascii(*choice) == "jpeg") return false;
    return ffmpeg_has_encoder("libwebp");
  }();
  return webp;
}

std::string seconds_arg(std::int64_t ms) {
  // Integer arithmetic keeps every millisecond exact.
  bool negative = ms < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, where -ms would overflow.
  auto magnitude = negative ? 0 - static_cast<std::uint64_t>(ms) : static_cast<std::uint64_t>(ms);
  auto frac = std::to_string(magnitude % 1000);
  // The fraction is padded to three digits: 5 ms has "5" left over and gives "0.005", and -1500
  // gives "-1.500".
  return (negative ? "-" : "") + std::to_string(magnitude / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
}

std::string keyframe_file_name(std::int64_t k) {
  auto digits = std::to_string(k);
  // The test keeps 4 - size from wrapping around. Longer numbers stay whole: 12345 gives
  // "kf_12345.jpg".
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return "kf_" + digits + ".jpg";
}

}  // namespace orvix::media
