#include "clip_export.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "error.hpp"
#include "log.hpp"
#include "media/media.hpp"
#include "media/progress.hpp"
#include "process.hpp"
#include "process_lines.hpp"
#include "util.hpp"
#include "util/background.hpp"
#include "util/new_file.hpp"

namespace orvix::clip_export {
namespace {

using json = nlohmann::json;

constexpr std::string_view kLogTarget = "orvix_engine::clip_export";
// Enough of ffmpeg's standard error for its last line; the rest is dropped.
constexpr std::size_t kErrorTail = 64 * 1024;

struct JobTable {
  std::mutex mutex;
  std::map<std::string, Job, std::less<>> jobs;
};

JobTable& job_table() {
  static JobTable table;
  return table;
}

std::atomic<bool> fail_watcher_start{false};

template <typename F>
void update_job(std::string_view job_id, F&& change) {
  auto& table = job_table();
  std::lock_guard lock(table.mutex);
  auto it = table.jobs.find(job_id);
  if (it != table.jobs.end()) change(it->second);
}

void finish_job(std::string_view job_id, std::optional<std::string> error) {
  if (error) log::warn(kLogTarget, "clip export {} failed: {}", job_id, *error);
  update_job(job_id, [&](Job& job) {
    if (error) {
      job.state = "error";
      job.error = std::move(error);
    } else {
      job.state = "done";
      job.progress = 1.0;
    }
  });
}

// The last line of ffmpeg's standard error that holds more than white space.
std::optional<std::string> last_error_line(const std::string& err) {
  auto text = util::lossy_utf8(err);
  std::string_view rest(text);
  while (!rest.empty()) {
    auto cut = rest.find_last_of('\n', rest.size() - 1);
    auto line = util::trim(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
    if (!line.empty()) return std::string(line);
    if (cut == std::string_view::npos) break;
    rest = rest.substr(0, cut);
  }
  return std::nullopt;
}

// Why ffmpeg failed: its last line, with the system's reason behind it when
// an earlier line gave one the last leaves out ("Error initializing output
// stream 0:1 --" after "No space left on device").
std::string failure_text(const std::string& err) {
  std::string last = last_error_line(err).value_or("ffmpeg failed");
  for (const int code : {ENOSPC, EDQUOT, EFBIG, EIO, EROFS, EACCES}) {
    const std::string reason = std::strerror(code);
    if (err.find(reason) != std::string::npos && last.find(reason) == std::string::npos) {
      return last + (last.ends_with(':') || last.ends_with("--") ? " " : ": ") + reason;
    }
  }
  return last;
}

// ffmpeg knows the output only by the engine's descriptor of it: its
// messages name the path the client asked for instead.
std::string as_asked(std::string text, const std::string& written, const std::string& asked) {
  for (std::size_t at = text.find(written); at != std::string::npos; at = text.find(written, at + asked.size())) {
    text.replace(at, written.size(), asked);
  }
  return text;
}

// Follows one ffmpeg run to its end; both pipes are drained together, so a
// chatty standard error never stalls the progress output.
void watch(const std::string& job_id, process::Child child, util::NewFile& output, const std::string& shown,
           std::int64_t total_ms, const std::stop_token& stop) {
  const double total_secs = static_cast<double>(std::max<std::int64_t>(total_ms, 1)) / 1000.0;
  bool reading = true;
  process::Output out;
  try {
    out = process::follow_lines(
        child,
        [&](std::string_view line) {
          // Progress output that is not text is not followed any further.
          if (reading && !util::is_valid_utf8(line)) reading = false;
          if (!reading) return;
          if (auto fraction = media::progress_fraction(line, total_secs)) set_progress(job_id, *fraction);
        },
        kErrorTail, stop);
  } catch (...) {
    output.discard();
    finish_job(job_id, current_error().what());
    return;
  }
  if (out.success()) {
    try {
      output.commit();
    } catch (...) {
      finish_job(job_id, current_error().what());
      return;
    }
    finish_job(job_id, std::nullopt);
  } else {
    output.discard();
    const std::string written = output.descriptor_path();
    finish_job(job_id, as_asked(as_asked(failure_text(out.err), media::file_arg(written), shown), written, shown));
  }
}

void start_watcher(const std::string& job_id, process::Child child, std::shared_ptr<util::NewFile> output,
                   const std::string& shown, std::int64_t total_ms) {
  if (fail_watcher_start) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  // The engine's shutdown kills ffmpeg and ends the watcher with it; the
  // unfinished file goes with the last owner of `output`.
  auto owned = std::make_shared<process::Child>(std::move(child));
  bool started =
      util::background::start("clip-export", [job_id, owned, output, shown, total_ms](const std::stop_token& stop) {
        watch(job_id, std::move(*owned), *output, shown, total_ms, stop);
      });
  if (!started) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
}

// ffmpeg opens its output with "-y" while it reads the source: the same file
// on both ends would destroy the user's original.
void refuse_source_as_output(const std::string& source, const std::string& out_path) {
  struct stat out_st {};
  if (::stat(out_path.c_str(), &out_st) == 0) {
    struct stat src_st {};
    if (::stat(source.c_str(), &src_st) == 0 && src_st.st_dev == out_st.st_dev && src_st.st_ino == out_st.st_ino) {
      throw Error("outPath is the source file");
    }
    return;
  }
  std::error_code src_ec, out_ec;
  auto src = std::filesystem::weakly_canonical(source, src_ec);
  auto out = std::filesystem::weakly_canonical(out_path, out_ec);
  if (!src_ec && !out_ec && src == out) throw Error("outPath is the source file");
}

// libx264 cannot encode 4:2:0 at an odd height, so the height is rounded
// down to even (1 becomes 2).
std::optional<std::uint32_t> even_height(std::optional<std::uint64_t> height) {
  if (!height) return std::nullopt;
  if (*height > std::numeric_limits<std::uint32_t>::max()) throw Error("height out of range");
  auto value = static_cast<std::uint32_t>(*height);
  if (value == 1) return 2;
  return value - value % 2;
}

bool is_attached_picture(const json& stream) {
  auto disposition = stream.find("disposition");
  if (disposition == stream.end() || !disposition->is_object()) return false;
  auto flag = disposition->find("attached_pic");
  if (flag == disposition->end()) return false;
  if (flag->is_number_unsigned()) return flag->get<std::uint64_t>() != 0;
  return flag->is_number_integer() && flag->get<std::int64_t>() != 0;
}

std::string codec_type(const json& stream) {
  auto type = stream.find("codec_type");
  return type != stream.end() && type->is_string() ? type->get<std::string>() : std::string();
}

}  // namespace

std::vector<rpc::ClipRange> merge_ranges(std::vector<rpc::ClipRange> ranges, std::optional<std::int64_t> duration_ms) {
  std::vector<rpc::ClipRange> kept;
  for (auto range : ranges) {
    range.start_ms = std::max<std::int64_t>(range.start_ms, 0);
    if (duration_ms) range.end_ms = std::min(range.end_ms, *duration_ms);
    if (range.start_ms < range.end_ms) kept.push_back(range);
  }
  std::sort(kept.begin(), kept.end(), [](const rpc::ClipRange& a, const rpc::ClipRange& b) {
    return std::pair(a.start_ms, a.end_ms) < std::pair(b.start_ms, b.end_ms);
  });
  std::vector<rpc::ClipRange> merged;
  for (const auto& range : kept) {
    if (!merged.empty() && range.start_ms <= merged.back().end_ms) {
      merged.back().end_ms = std::max(merged.back().end_ms, range.end_ms);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

Streams streams_of(const std::optional<std::string>& probe_json) {
  json doc = probe_json ? json::parse(*probe_json, nullptr, false) : json();
  const json* streams = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("streams");
    if (it != doc.end() && it->is_array()) streams = &*it;
  }
  if (streams == nullptr || streams->empty()) return {false, true};
  Streams found;
  for (const auto& stream : *streams) {
    if (!stream.is_object()) continue;
    auto type = codec_type(stream);
    if (type == "video" && !is_attached_picture(stream)) found.video = true;
    if (type == "audio") found.audio = true;
  }
  return found;
}

std::string filter_graph(const Plan& plan) {
  const bool video = plan.streams.video, audio = plan.streams.audio;
  std::vector<std::string> parts;
  std::string inputs;
  for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
    auto start = media::seconds_arg(plan.ranges[i].start_ms), end = media::seconds_arg(plan.ranges[i].end_ms);
    auto n = std::to_string(i);
    if (video) {
      parts.push_back("[0:v]trim=start=" + start + ":end=" + end + ",setpts=PTS-STARTPTS[v" + n + "]");
      inputs += "[v" + n + "]";
    }
    if (audio) {
      parts.push_back("[0:a]atrim=start=" + start + ":end=" + end + ",asetpts=PTS-STARTPTS[a" + n + "]");
      inputs += "[a" + n + "]";
    }
  }
  std::string outputs = std::string(video ? "[vc]" : "") + (audio ? "[ac]" : "");
  parts.push_back(inputs + "concat=n=" + std::to_string(plan.ranges.size()) + ":v=" + (video ? "1" : "0") +
                  ":a=" + (audio ? "1" : "0") + outputs);
  if (video) {
    std::string tone_map = plan.hdr ? std::string(media::kToneMapChain) : std::string();
    if (plan.height) {
      parts.push_back("[vc]" + (plan.hdr ? tone_map + "," : std::string()) + "scale=-2:" +
                      std::to_string(*plan.height) + "[vo]");
    } else {
      parts.push_back("[vc]" + (plan.hdr ? tone_map : std::string("null")) + "[vo]");
    }
  }
  std::string graph;
  for (const auto& part : parts) graph += (graph.empty() ? "" : ";") + part;
  return graph;
}

std::vector<std::string> ffmpeg_args(const std::string& source, const std::string& output, const Plan& plan) {
  // "-y": the output is the engine's own new file, held open, which ffmpeg
  // opens again through the engine's descriptor of it.
  std::vector<std::string> args = {"-v", "error", "-y", "-i", media::file_arg(source), "-filter_complex",
                                    filter_graph(plan)};
  if (plan.streams.video) {
    args.insert(args.end(), {"-map", "[vo]"});
    if (plan.libx264) {
      args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20"});
    } else {
      args.insert(args.end(), {"-c:v", "libopenh264", "-b:v", "8M", "-maxrate", "12M"});
    }
    args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  }
  if (plan.streams.audio) args.insert(args.end(), {"-map", "[ac]", "-c:a", "aac", "-b:a", "160k"});
  // A descriptor's name has no extension to choose the container by.
  args.insert(args.end(), {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats"});
  if (!plan.muxer.empty()) args.insert(args.end(), {"-f", plan.muxer});
  args.push_back(media::file_arg(output));
  return args;
}

json start(const rpc::ClipSource& source, const rpc::Destination& out, const std::vector<rpc::ClipRange>& requested,
           std::optional<std::uint64_t> height, const std::string& data_dir) {
  const std::string& out_path = out.path;
  Plan plan;
  plan.streams = streams_of(source.probe_json);
  // A document has no probe data, which would otherwise count as sound.
  if (source.kind == "document" || (!plan.streams.video && !plan.streams.audio)) {
    throw Error("the asset has no video or sound track to clip");
  }
  if (source.kind == "image") throw Error("the asset is a picture, with no time to clip");
  plan.muxer = rpc::clip_muxer(out.path, plan.streams.video);
  plan.ranges = merge_ranges(requested, source.duration_ms);
  if (plan.ranges.empty()) throw Error("no clip selected");
  plan.height = even_height(height);
  std::int64_t total_ms = 0;
  for (const auto& range : plan.ranges) total_ms += range.end_ms - range.start_ms;
  refuse_source_as_output(source.path, out_path);

  auto bin = media::ffmpeg_bin();
  if (plan.streams.video) {
    plan.hdr = media::is_hdr(source.path);
    plan.libx264 = media::ffmpeg_has_encoder("libx264");
  }
  // The engine makes the file and holds it; ffmpeg writes it through the
  // engine's descriptor, and it is put at the output when ffmpeg has
  // succeeded.
  auto output = std::make_shared<util::NewFile>(out.place, util::NewFile::Replace::checked, data_dir);
  auto command = media::ffmpeg_command(bin, ffmpeg_args(source.path, output->descriptor_path(), plan));

  auto job_id = util::uuid_v4();
  {
    auto& table = job_table();
    std::lock_guard lock(table.mutex);
    table.jobs[job_id] = Job{out_path, "running", 0.0, std::nullopt};
  }
  std::optional<process::Child> child;
  try {
    child.emplace(process::Child::spawn(command));
  } catch (...) {
    auto& table = job_table();
    std::lock_guard lock(table.mutex);
    table.jobs.erase(job_id);
    throw;
  }
  try {
    start_watcher(job_id, std::move(*child), std::move(output), out_path, total_ms);
  } catch (const std::system_error& e) {
    // ffmpeg went with the watcher that never ran: its handle killed it.
    finish_job(job_id, "failed to spawn thread: " + std::string(e.what()));
  }
  return {{"durationMs", total_ms}, {"jobId", job_id}, {"out", out_path}};
}

json status(std::string_view job_id) {
  std::optional<Job> job;
  {
    auto& table = job_table();
    std::lock_guard lock(table.mutex);
    auto it = table.jobs.find(job_id);
    if (it != table.jobs.end()) job = it->second;
  }
  if (!job) return {{"state", "unknown"}};
  return {{"error", job->error ? json(*job->error) : json(nullptr)},
          {"out", job->out},
          {"progress", job->progress},
          {"state", job->state}};
}

void set_progress(std::string_view job_id, double fraction) {
  update_job(job_id, [&](Job& job) { job.progress = fraction; });
}

void fail_watcher_start_for_tests(bool fail) { fail_watcher_start = fail; }

json handle_export_clips(rpc::Call& call) {
  auto asset_id = call.required_text("assetId");
  // The asset first: an unknown one is the error, whatever the path.
  auto source = rpc::asset_clip_source(call.conn, asset_id);
  auto out = rpc::clip_output(call);
  return start(source, out, rpc::clip_ranges(call.param("ranges")), call.optional_non_negative("height"),
               call.data_dir);
}

json handle_status(rpc::Call& call) { return status(call.required_text("jobId")); }

}  // namespace orvix::clip_export
