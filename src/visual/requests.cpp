// "visual.get", "visual.waveform" and "visual.backfill": visual files made on
// demand under the asset's lock, failures remembered beside them, and the
// face crops of people.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include "db/assets.hpp"
#include "db/sqlite.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "media/media.hpp"
#include "util.hpp"
#include "visual.hpp"

namespace orvix::visual {

namespace {

// Answers requests for derived files with a path, a MIME type and an etag. get_visual sends "face"
// to get_face and other kinds to get_asset_visual; each holds a lock for its person or asset while
// it looks for or builds the file. Failures caused by the media are written to a marker file and
// thrown again on the next request instead of repeating the work. waveform_file and backfill
// compose their own requests and go through get_visual, so the same locks and markers apply to
// them.
constexpr int kFaceSide = 256;

// A missing key and params that are not an object both give null, so callers need only test the
// type. The reference points into params or to the static null, so params must outlive it.
const nlohmann::json& param(const nlohmann::json& params, std::string_view key) {
  static const nlohmann::json null_value;
  if (!params.is_object()) return null_value;
  auto it = params.find(key);
  return it == params.end() ? null_value : *it;
}

// Empty only if the file cannot be opened or read. A file of zero bytes gives an empty string,
// because the failed insertion sets a flag on text and not on in.
std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Failures of the media itself or of ffmpeg's run on it, which stay until the
// media file changes. A missing or unstartable ffmpeg, a busy database and the
// like are not remembered: they pass once the machine is mended.
bool is_media_failure(const Error& failure) {
  // Matched against the start of each text in the error chain, so these must stay in step with the
  // messages thrown, such as "no decodable frame for " in choose_video_frame.
  static constexpr std::string_view kMediaFailures[] = {
      "ffmpeg failed for ",  "no audio for ",      "no decodable frame for ", "no frames for sprite of ",
      "decode ",             "no waveform for kind ", "no sprite for kind ",   "no poster for kind ",
  };
  bool media = false;
  for (const auto& text : failure.chain()) {
    // Overrides a media prefix found earlier in the chain, which is why the loop does not stop at
    // the first match.
    if (text.starts_with("spawn ffmpeg: ")) return false;
    for (auto prefix : kMediaFailures) media = media || text.starts_with(prefix);
  }
  return media;
}

// "wave" and "waveJson" share one marker, so a remembered failure of either answers both.
std::string marker_kind(std::string_view kind) { return kind == "waveJson" ? "wave" : std::string(kind); }

// Failures of other kinds leave no marker and are tried afresh on each request.
bool is_marked_kind(std::string_view kind) { return kind == "wave" || kind == "poster" || kind == "sprite"; }

// Part of the etag variant and of the hash in crop names; another spelling would rename the crops.
std::string poster_time_text(const std::optional<std::int64_t>& time) {
  return time ? "Some(" + std::to_string(*time) + ")" : "None";
}

nlohmann::json file_reply(const std::string& path, std::string_view variant) {
  return {{"path", path}, {"mime", mime_for_path(path)}, {"etag", etag(path, variant)}};
}

nlohmann::json get_asset_visual(db::Connection& conn, std::string_view data_dir, const nlohmann::json& params,
                                const std::string& kind) {
  const auto& id_value = param(params, "assetId");
  if (!id_value.is_string()) throw Error("assetId required");
  const auto asset_id = id_value.get<std::string>();
  const auto lock = asset_lock(asset_id);
  // Held to the end of the function, so a second request for this asset waits and then finds the
  // finished file or the marker.
  std::lock_guard hold(*lock);
  auto context = refresh_source_sig(conn, data_dir, asset_id);
  // One marker for each kind in the asset's folder, for example ".fail-poster".
  const auto marker = util::join_path(context.folder, ".fail-" + marker_kind(kind));
  if (env_paths::is_regular_file(marker)) {
    // Thrown outside the try block, so the marker is not written again. A marker that cannot be
    // read is ignored and the build is attempted.
    if (auto remembered = read_text_file(marker)) throw Error(*remembered);
  }
  try {
    auto [path, info] = make_video_visual(kind, params, conn, context);
    // Put together after the build, so it holds the poster time the row has by then. A new source
    // signature or poster time changes the variant.
    auto reply = file_reply(path, context.row.source_sig + "|" + poster_time_text(context.row.poster_time_ms));
    // Extra fields are added last and would replace a reply field of the same name.
    for (auto& [key, value] : info.items()) reply[key] = value;
    return reply;
  } catch (...) {
    // Turns whatever was thrown into an Error, so that its chain can be checked and callers get
    // one type.
    auto failure = current_error();
    if (is_marked_kind(marker_kind(kind)) && is_media_failure(failure)) {
      std::ofstream out(marker, std::ios::binary | std::ios::trunc);
      out << failure.chained();
    }
    throw failure;
  }
}

// ---- face crops ------------------------------------------------------------

struct Avatar {
  std::optional<std::string> asset_id;
  std::optional<std::int64_t> time_ms;
  // Kept as the stored text, since avatar_text hashes it unparsed.
  std::optional<std::string> box_json;
};

// Position and size are shares of the frame, with x and y at the top left corner; crop_filter
// multiplies them by the input size. frame_path names an image to crop when the avatar's media
// cannot be used.
struct FaceBox {
  double x = 0, y = 0, w = 0, h = 0;
  std::optional<std::string> frame_path;
};

double number_or_zero(const nlohmann::json& box, std::string_view key) {
  const auto& value = param(box, key);
  return value.is_number() ? value.get<double>() : 0.0;
}

Avatar read_avatar(db::Connection& conn, const std::string& person_id) {
  auto stmt = conn.cached("SELECT avatar_asset_id, avatar_time_ms, avatar_box_json FROM people WHERE id = ?1");
  stmt->bind(1, person_id);
  if (!stmt->step()) throw Error("person not found: " + person_id);
  return {db::optional_text_column(*stmt, 0), db::optional_int_column(*stmt, 1), db::optional_text_column(*stmt, 2)};
}

// Broken JSON throws. Valid JSON that is not an object gives a box of zeros, which get_face then
// rejects as empty.
FaceBox parse_box(const std::string& text) {
  nlohmann::json box;
  try {
    box = nlohmann::json::parse(text);
  } catch (const std::exception& failure) {
    throw Error(std::string("face box: ") + failure.what());
  }
  FaceBox face{number_or_zero(box, "x"), number_or_zero(box, "y"), number_or_zero(box, "w"),
               number_or_zero(box, "h"), std::nullopt};
  if (const auto& frame = param(box, "framePath"); frame.is_string()) face.frame_path = frame.get<std::string>();
  return face;
}

// The avatar written as the crop name's hash input: each optional value as
// None or Some(value), the id in double quotes, then the box as stored.
std::string avatar_text(const Avatar& avatar) {
  std::string text = avatar.asset_id ? "Some(" + nlohmann::json(*avatar.asset_id).dump() + ")" : "None";
  text += poster_time_text(avatar.time_ms);
  return text + avatar.box_json.value_or("");
}

// The person's part of a crop name: the safe id, or for an id without a safe
// character the start of its hash, so no two persons share a name.
std::string crop_stem(const std::string& person_id) {
  auto safe = safe_id(person_id);
  return safe.empty() ? sha256_hex(person_id).substr(0, 16) : safe;
}

// Earlier crops of this person only: "{stem}-{8 hex digits}.{webp|jpg}".
void remove_older_crops(const std::string& folder, const std::string& stem, const std::string& keep) {
  // Matched against everything after the stem, so "ann" does not claim "ann-lee-1234abcd.jpg",
  // whose rest is "-lee-1234abcd.jpg".
  static const std::regex kCropTail("-[0-9a-f]{8}\\.(webp|jpg)");
  // Collected first and removed after the loop, because whether a running directory_iterator
  // notices deletions is unspecified.
  std::vector<std::filesystem::path> doomed;
  std::error_code ec;
  // With ec, a folder that does not exist yet gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    auto name = entry.path().filename().string();
    if (name == keep || !name.starts_with(stem)) continue;
    if (std::regex_match(name.substr(stem.size()), kCropTail)) doomed.push_back(entry.path());
  }
  for (const auto& path : doomed) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

// Cuts a square 1.8 times the larger box side, no larger than the frame's shorter side, centred on
// the face and pushed back inside the frame. In a 1920x1080 frame, a box at 0.4, 0.2 sized 0.1 by
// 0.2 is 192x216 pixels, so the side is 216 * 1.8, about 389, with its left edge near 864 - 194 =
// 670 and its top near 324 - 194 = 130.
std::string crop_filter(const FaceBox& box) {
  const auto side = fmt::format("min(min(iw,ih),max({:.5f}*iw,{:.5f}*ih)*1.8)", box.w, box.h);
  // The single quotes keep the commas inside min() and max() from splitting the filter chain.
  return fmt::format("crop=w='{0}':h='{0}':x='max(0,min(iw-ow,{1:.5f}*iw-ow/2))':y='max(0,min(ih-oh,{2:.5f}*ih-oh/2))',"
                     "scale={3}:{3}",
                     side, box.x + box.w / 2, box.y + box.h / 2, kFaceSide);
}

// args must already hold the input and any seek, since ffmpeg applies options to the file that
// follows them; what is added here belongs to the output.
void write_crop(const std::string& target, std::vector<std::string> args, const std::string& filter) {
  for (std::string arg : {"-frames:v", "1", "-vf"}) args.push_back(std::move(arg));
  args.push_back(filter);
  for (auto& arg : encoder_args()) args.push_back(std::move(arg));
  write_with_ffmpeg(target, args);
}

// Every obstacle, from a missing asset to a failed ffmpeg run, returns false rather than throwing,
// so get_face can turn to the box's frame image.
bool crop_from_avatar_media(db::Connection& conn, const Avatar& avatar, const std::string& target,
                            const std::string& filter) {
  if (!avatar.asset_id) return false;
  std::optional<db::AssetRow> asset;
  try {
    asset = db::get_asset(conn, *avatar.asset_id);
  } catch (const Error&) {
    return false;
  }
  if (!asset || !env_paths::is_regular_file(asset->path)) return false;
  if (asset->kind != "video" && asset->kind != "image") return false;
  std::vector<std::string> args;
  if (asset->kind == "video") {
    // Only videos are seeked; a missing or negative time means the start.
    args = {"-ss", media::seconds_arg(std::max<std::int64_t>(avatar.time_ms.value_or(0), 0))};
  }
  args.push_back("-i");
  args.push_back(media::file_arg(asset->path));
  try {
    write_crop(target, std::move(args), filter);
    return true;
  } catch (const Error&) {
    return false;  // the box's frame image is tried next
  }
}

nlohmann::json get_face(db::Connection& conn, std::string_view data_dir, const nlohmann::json& params) {
  // assetId stands in only when personId is absent. A personId that is present but not a string is
  // an error.
  const auto& id_value = params.is_object() && params.contains("personId") ? param(params, "personId")
                                                                            : param(params, "assetId");
  if (!id_value.is_string()) throw Error("personId required");
  const auto person_id = id_value.get<std::string>();
  // The prefix keeps a person's lock apart from that of an asset with the same id.
  const auto lock = asset_lock("face:" + person_id);
  std::lock_guard hold(*lock);

  const auto avatar = read_avatar(conn, person_id);
  if (!avatar.box_json) throw Error("no face for person " + person_id);
  const auto box = parse_box(*avatar.box_json);
  // Written as a negation so that NaN is refused along with zero and negative sizes.
  if (!(box.w > 0) || !(box.h > 0)) throw Error("empty face box for person " + person_id);

  const auto folder = util::join_path(util::join_path(util::join_path(data_dir, "thumbs"), "v2"), "faces");
  const auto stem = crop_stem(person_id);
  // The hash covers the avatar's asset, time and box, so a changed avatar gets a new name, and an
  // existing file under this name can be served without a further check.
  const auto name = stem + "-" + sha256_hex(avatar_text(avatar)).substr(0, 8) + "." + derived_ext();
  const auto target = util::join_path(folder, name);
  if (!env_paths::is_regular_file(target)) {
    // Runs only when a new crop is due, and clears those made for the person's earlier avatars.
    remove_older_crops(folder, stem, name);
    const auto filter = crop_filter(box);
    if (!crop_from_avatar_media(conn, avatar, target, filter)) {
      if (!box.frame_path || !env_paths::is_regular_file(*box.frame_path)) {
        throw Error("no frame for person " + person_id);
      }
      write_crop(target, {"-i", media::file_arg(*box.frame_path)}, filter);
    }
  }
  // A fixed variant is enough here, because a changed avatar already changes the path.
  return file_reply(target, "face");
}

std::int64_t file_size_or_zero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

}  // namespace

// Drops every character outside the list: "a/b.c" becomes "abc". The result can be empty, which
// crop_stem handles. Plain ranges keep the outcome independent of the locale.
std::string safe_id(std::string_view id) {
  std::string safe;
  for (char c : id) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) safe += c;
  }
  return safe;
}

nlohmann::json get_visual(db::Connection& conn, std::string_view data_dir, const nlohmann::json& params) {
  const auto& kind_value = param(params, "kind");
  // A missing kind, or one that is not a string, means a poster.
  const std::string kind = kind_value.is_string() ? kind_value.get<std::string>() : "poster";
  if (kind == "face") return get_face(conn, data_dir, params);
  return get_asset_visual(conn, data_dir, params, kind);
}

nlohmann::json waveform_file(db::Connection& conn, std::string_view data_dir, const nlohmann::json& params) {
  nlohmann::json request = {{"kind", "waveJson"}};
  // Only the id is passed on. A missing one arrives as null and fails in get_asset_visual with
  // "assetId required".
  request["assetId"] = param(params, "assetId");
  const auto reply = get_visual(conn, data_dir, request);
  const auto path = reply.at("path").get<std::string>();
  auto text = read_text_file(path);
  if (!text) throw Error("read " + path);
  try {
    return nlohmann::json::parse(*text);
  } catch (const std::exception& failure) {
    throw Error("parse " + path + ": " + failure.what());
  }
}

// Builds the visuals of recent assets one request at a time and reports size or error and duration
// for each. A failed request becomes an entry in the reply and does not stop the rest.
nlohmann::json backfill(db::Connection& conn, std::string_view data_dir, const nlohmann::json& params) {
  const auto limit = rpc::as_integer(param(params, "limit")).value_or(200);
  const auto& all_sizes_value = param(params, "allSizes");
  // Leaving out allSizes means all three poster widths; false leaves just 640.
  const bool all_sizes = all_sizes_value.is_boolean() ? all_sizes_value.get<bool>() : true;
  const auto assets = db::list_recent_assets(conn, limit, false);

  nlohmann::json items = nlohmann::json::array();
  for (const auto& asset : assets) {
    nlohmann::json item = {{"assetId", asset.id}, {"kind", asset.kind}};
    // Run in the order queued. An asset of a kind not handled below queues nothing, and its item
    // holds only the id and kind.
    std::vector<std::pair<std::string, nlohmann::json>> requests;  // (label, params)
    auto poster = [&](int width) {
      requests.emplace_back("poster" + std::to_string(width),
                            nlohmann::json{{"assetId", asset.id}, {"kind", "poster"}, {"w", width}});
    };
    auto plain = [&](const std::string& kind) {
      requests.emplace_back(kind, nlohmann::json{{"assetId", asset.id}, {"kind", kind}, {"w", nullptr}});
    };
    if (asset.kind == "video" || asset.kind == "image") {
      poster(640);
      if (all_sizes) {
        poster(320);
        poster(1280);
      }
    }
    if (asset.kind == "video") plain("sprite");
    if (asset.kind == "video" || asset.kind == "audio") plain("wave");
    for (const auto& [label, request] : requests) {
      // A steady clock, so a change of the system time cannot distort the duration.
      const auto started = std::chrono::steady_clock::now();
      nlohmann::json entry;
      try {
        auto reply = get_visual(conn, data_dir, request);
        entry["bytes"] = file_size_or_zero(reply.at("path").get<std::string>());
      } catch (...) {
        // Such an entry has no bytes, but the time is still recorded below.
        entry["error"] = current_error().chained();
      }
      entry["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                        .count();
      item[label] = std::move(entry);
    }
    items.push_back(std::move(item));
  }
  return {{"format", derived_ext()}, {"items", std::move(items)}};
}

nlohmann::json handle_get(rpc::Call& call) { return get_visual(call.conn, call.data_dir, call.params); }
nlohmann::json handle_waveform(rpc::Call& call) { return waveform_file(call.conn, call.data_dir, call.params); }
nlohmann::json handle_backfill(rpc::Call& call) { return backfill(call.conn, call.data_dir, call.params); }

}  // namespace orvix::visual
