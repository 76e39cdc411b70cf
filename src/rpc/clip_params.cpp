/*
 * Checks and reads the parameters of a clip: where it is written, which muxer writes it, which
 * asset it comes from and which time ranges it takes. The output name is judged by its lower-cased
 * extension in two separate steps. clip_output refuses names that would make ffmpeg write several
 * files, and clip_muxer accepts only extensions in a fixed table and gives the muxer's name. Bad
 * output names and unknown assets raise errors, while malformed ranges are skipped.
 */
#include "rpc/clip_params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "db/assets.hpp"
#include "db/sqlite.hpp"
#include "error.hpp"
#include "rpc/call.hpp"
#include "util.hpp"

namespace orvix::rpc {

namespace {

// ffmpeg chooses the container by the output's extension, in any case. These
// containers are several files by their nature.
constexpr std::array<std::string_view, 2> kPlaylists = {"m3u8", "mpd"};
// Kept apart from the playlists because its refusal has a wording of its own.
constexpr std::string_view kChunks = "chk";
// Extensions ffmpeg always writes as an image sequence, one file per frame.
constexpr std::array<std::string_view, 40> kStills = {
    "bmp", "dpx", "exr",  "jls",    "jpeg", "jpg", "jxl",   "ljpg", "pam", "pbm", "pcx", "pfm", "pgm",  "pgmyuv",
    "phm", "png", "ppm",  "sgi",    "tga",  "tif", "tiff",  "jp2",  "j2c", "j2k", "xwd", "sun", "ras",  "rs",
    "im1", "im8", "im24", "sunras", "vbn",  "xbm", "xface", "pix",  "y",   "qoi", "hdr", "wbmp"};
// Picture extensions ffmpeg writes as an image sequence once the name holds
// a frame-number pattern (without one, most name no container at all, and
// ".webp" is an animation in one file).
constexpr std::array<std::string_view, 27> kPatternStills = {
    "jps", "mpo", "pns",  "mng",  "pnm", "cri",  "dds", "mpg1-img", "mpg2-img", "mpg4-img", "raw", "dng", "ptx", "pcd",
    "pic", "pct", "pict", "im32", "svg", "svgz", "jpc", "yuv10",    "webp",     "xpm",      "img", "ximg", "timg"};

// Compares exactly, so the extension must arrive in lower case and without its dot.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view ext) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// Whether ffmpeg reads `name` as a numbered sequence: exactly one "%d" or
// "%<digits>d", every other "%" doubled.
bool has_frame_number(std::string_view name) {
  int numbers = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') continue;
    std::size_t j = i + 1;
    while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j])) != 0) ++j;
    // A doubled "%" is a literal one and must have no digits between: "%5%" falls through to the
    // refusal below. Moving i to the second "%" keeps it from being read as the start of another
    // pattern.
    if (j < name.size() && name[j] == '%' && j == i + 1) {
      i = j;
    } else if (j < name.size() && name[j] == 'd') {
      ++numbers;
      i = j;
    } else {
      return false;
    }
  }
  // "clip_%03d.webp" and "100%%_%d.webp" hold one number and pass; "%d_%d.webp" holds two and does
  // not. A lone "%" at the end of the name has already returned false.
  return numbers == 1;
}

// What makes ffmpeg write `file_name` as several files, or none.
std::optional<std::string_view> several_files(const std::string& file_name) {
  // The last dot decides, even a leading one: ".png" has the extension "png" here, though
  // std::filesystem would see none. A name without a dot passes this check and is refused by
  // clip_muxer.
  const auto dot = file_name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string ext = util::to_lower_ascii(std::string_view(file_name).substr(dot + 1));
  if (listed(kPlaylists, ext)) return "a streaming playlist with its segments in files of their own";
  if (ext == kChunks) return "WebM chunks, each a file of its own";
  // The second list counts only together with a frame number: "a.webp" passes as one file,
  // "a%03d.webp" is refused. "a.png" is refused either way.
  if (listed(kStills, ext) || (listed(kPatternStills, ext) && has_frame_number(file_name))) {
    return "an image sequence, one file per frame";
  }
  return std::nullopt;
}

// One row of the table: a lower-case extension without its dot, the muxer name returned for it,
// and whether a clip with video may use it. Rows need distinct extensions, since the first match
// settles the answer.
struct Container {
  std::string_view ext;
  std::string_view muxer;
  bool video;  // takes H.264 video as well as AAC sound
};
// The containers a clip is written in: those that take H.264 and AAC, by
// the extension ffmpeg would choose them by.
constexpr std::array<Container, 17> kContainers = {{{"mp4", "mp4", true},
                                                    {"m4v", "ipod", true},
                                                    {"m4a", "ipod", true},
                                                    {"m4b", "ipod", true},
                                                    {"mov", "mov", true},
                                                    {"mkv", "matroska", true},
                                                    {"mka", "matroska", false},
                                                    {"ts", "mpegts", true},
                                                    {"m2t", "mpegts", true},
                                                    {"m2ts", "mpegts", true},
                                                    {"mts", "mpegts", true},
                                                    {"3gp", "3gp", true},
                                                    {"3g2", "3g2", true},
                                                    {"flv", "flv", true},
                                                    {"f4v", "f4v", true},
                                                    {"avi", "avi", true},
                                                    {"aac", "adts", false}}};

}  // namespace

// Picks the muxer from the file name: "Out.MKV" gives "matroska" and "a.m4v" gives "ipod". `video`
// says whether the clip has a picture; without one, each container in the table is accepted.
std::string clip_muxer(const std::string& out_path, bool video) {
  const std::string name = std::filesystem::path(out_path).filename().string();
  const auto dot = name.rfind('.');
  // A name without a dot gives an empty extension, which matches no row and so reaches the last
  // error, where it has its own wording.
  const std::string ext = dot == std::string::npos ? std::string() : util::to_lower_ascii(name.substr(dot + 1));
  for (const auto& c : kContainers) {
    if (c.ext != ext) continue;
    if (!video || c.video) return std::string(c.muxer);
    // Reached only when the extension is known but holds sound alone, as "a.mka" or "a.aac" for a
    // clip with video. It is told apart from an unknown extension so that the message can name the
    // real obstacle.
    throw Error(fmt::format("outPath \"{}\": \".{}\" holds sound alone, and the clip has video; a clip is written as "
                            ".mp4, .mov, .mkv or .m4a",
                            util::lossy_utf8(out_path), ext));
  }
  throw Error(fmt::format("outPath \"{}\": the clip's H.264 video and AAC sound do not go into {}; a clip is written "
                          "as .mp4, .mov, .mkv or .m4a",
                          util::lossy_utf8(out_path), ext.empty() ? std::string("a file without an extension")
                                                                  : "\"." + util::lossy_utf8(ext) + "\""));
}

// Loads what a clip needs to know about its asset, failing when no row has the id. The column
// numbers follow the SELECT list and the values fill ClipSource in its field order, so a change to
// one must be made in the others. An absent kind becomes an empty string.
ClipSource asset_clip_source(db::Connection& conn, std::string_view asset_id) {
  auto stmt = conn.prepare("SELECT path, probe_json, duration_ms, kind FROM assets WHERE id = ?1");
  stmt.bind(1, asset_id);
  if (!stmt.step()) throw Error("asset not found");
  return {db::text_column(stmt, 0), db::optional_text_column(stmt, 1), db::optional_int_column(stmt, 2),
          db::optional_text_column(stmt, 3).value_or("")};
}

// The place is checked first, so its errors (inside the data directory, an asset's own file) come
// before any complaint about the extension. Only the file name is judged for several files, not
// the folders above it.
Destination clip_output(const Call& call) {
  auto out = call.destination("outPath", Call::Target::file);
  const std::string name = std::filesystem::path(out.path).filename().string();
  if (auto what = several_files(name)) {
    throw Error(fmt::format("outPath \"{}\" would make ffmpeg write {}; a clip is written as one file, such as "
                            ".mp4, .mov, .mkv or .m4a",
                            util::lossy_utf8(name), *what));
  }
  return out;
}

// Reads the ranges in array order. An item that is no object, lacks an end or holds a value
// as_integer rejects is skipped without an error: [{"startMs": 0, "endMs": 1500}, {"startMs":
// 2000}] gives one range, 0 to 1500. Anything but an array gives an empty list.
std::vector<ClipRange> clip_ranges(const nlohmann::json& ranges) {
  std::vector<ClipRange> out;
  if (!ranges.is_array()) return out;
  for (const auto& item : ranges) {
    if (!item.is_object()) continue;
    auto start = item.find("startMs"), end = item.find("endMs");
    if (start == item.end() || end == item.end()) continue;
    auto start_ms = as_integer(*start), end_ms = as_integer(*end);
    // Both numbers are passed on as given; neither their order nor their sign is looked at here.
    if (start_ms && end_ms) out.push_back({*start_ms, *end_ms});
  }
  return out;
}

}  // namespace orvix::rpc
