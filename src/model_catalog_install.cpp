// Pack installs from the catalog: one thread per install, a queue of installs
// run one after another, and the cancel that stops a running one.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "disk_space.hpp"
#include "error.hpp"
#include "gpu_runtime.hpp"
#include "log.hpp"
#include "model_catalog.hpp"
#include "pack_import.hpp"
#include "path_defaults.hpp"
#include "util.hpp"
#include "util/background.hpp"
#include "zip_archive.hpp"

namespace orvix::model_catalog {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kInstallLogTarget = "orvix_engine::model_catalog";
constexpr std::string_view kNetworkLocked =
    "network is locked (Fully offline mode): import an offline pack instead, or allow the download";

// A file whose path is "llm/a.gguf" belongs at {data}/models/llm/a.gguf; archives instead end up
// under their own extractTo folder.
fs::path target_of(const std::string& data_dir, const PackFile& file) {
  return fs::path(data_dir) / "models" / file.path;
}

// The GPU pack also counts as installed when the runtime reports itself complete, whatever the
// state of the pack's own files. For a pack without files all_of is true, so it reads as installed
// too.
bool pack_installed(const std::string& data_dir, const Pack& pack) {
  if (pack.id == "gpu-cuda-llama" && gpu_runtime::runtime_complete()) return true;
  return std::all_of(pack.files.begin(), pack.files.end(),
                     [&](const PackFile& file) { return file_installed(data_dir, file); });
}

// Takes JOBS.mutex itself, so the caller must not hold it. A job that is gone from the table is
// ignored, since this is progress text only.
void set_current(const std::string& pack_id, const std::string& path) {
  std::lock_guard lock(JOBS.mutex);
  auto it = JOBS.jobs.find(pack_id);
  if (it != JOBS.jobs.end()) it->second.current = path;
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The explicit flush brings a failed write of buffered bytes, such as on a full disk, to light
  // here; the destructor would swallow it.
  if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
    throw os_error("write " + path, errno);
  }
}

// Unpacks a downloaded archive into {data}/{extractTo} and records it by its
// marker. The archive is refused whole when any entry name is unsafe.
void unpack_archive(const std::string& data_dir, const PackFile& file, const std::string& part) {
  // Reads extract_to without a test, so the caller must have checked that it is set.
  const std::string dest = (fs::path(data_dir) / *file.extract_to).string();
  std::uint64_t written = 0;
  try {
    with_context(fmt::format("unpack {}", file.path), [&] {
      {
        // This first pass only reads: every name and the free space are checked before extraction
        // writes anything. The inner scope closes the archive before extract_zip opens the same
        // part file.
        auto archive = zip_archive::Archive::open(part);
        for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
          auto name = archive.name(i);
          if (!name) throw Error(fmt::format("unreadable entry name at {}", i));
          pack_import::safe_entry_name(*name);
          // Names ending in a slash are folders; the count of real files is used for the log line
          // only.
          if (!name->ends_with('/') && !name->ends_with('\\')) ++written;
        }
        const std::uint64_t need = pack_import::zip_unpacked_size(archive) + kInstallMargin;
        if (auto shortfall = disk_space::shortfall_message(need, disk_space::free_bytes(dest), dest)) {
          throw Error(*shortfall);
        }
      }
      fs::create_directories(dest);
      pack_import::extract_zip(part, dest);
    });
  } catch (...) {
    Error error = current_error();
    // Entry 0 of the chain is the "unpack" context added above, so the cause sits at entry 1. A
    // download refused for its entry names is deleted, because reusing it would fail again; after
    // other failures, such as too little space, it is kept for another attempt.
    if (error.chain().size() > 1 && error.chain()[1].starts_with("unsafe zip path")) remove_parts(part);
    throw error;
  }
  std::error_code ec;
  fs::remove(part, ec);
  // The marker holds the archive's hash and is written last, so a failed extraction does not
  // record the archive as unpacked. Failure to delete the part file above is ignored, as the
  // contents are already in place.
  write_file(installed_marker_path(data_dir, file), file.sha256);
  log::info(kInstallLogTarget, "model pack archive unpacked files={} dir={}", written, dest);
}

// Brings one file to its place. Content first goes to a part file, from the engine's own resources
// or by download, and then is either unpacked or renamed to the target, so the target name does
// not show a half-written file.
void install_file(const std::string& data_dir, const PackFile& file, const std::string& curl,
                  const Endpoint& endpoint, const std::atomic<bool>& cancel, ChildList& children) {
  const fs::path target = target_of(data_dir, file);
  fs::create_directories(target.parent_path());
  const std::string part = part_path(target.string());
  if (file.repo == "@bundled" && !file.url) {
    auto resource = bundled_resource(file.file);
    if (!resource) throw Error(fmt::format("{}: not bundled", file.file));
    write_file(part, *resource);
  } else {
    // The cancel flag and the child list are the ones cancel_install reaches through the job,
    // which is how it can stop a transfer that is under way.
    with_context(file.path, [&] { download_file(curl, download_sources(file, endpoint), part, cancel, children); });
  }
  if (file.extract_to) {
    unpack_archive(data_dir, file, part);
    return;
  }
  with_context(fmt::format("move {} into place", target.string()), [&] { fs::rename(part, target); });
  // Set after each plain file, so a change is signalled before the whole pack is done. For
  // archives the signal comes from install_thread at the end.
  MODELS_CHANGED.store(true, std::memory_order_release);
}

// Moves a job to its final state. Cancellation is tested before failure because killing the
// download normally makes the install fail as well, and that error should read as "cancelled".
void finish_job(const std::string& pack_id, const std::optional<Error>& failure, bool cancelled) {
  std::lock_guard lock(JOBS.mutex);
  auto it = JOBS.jobs.find(pack_id);
  if (it == JOBS.jobs.end()) return;
  Job& job = it->second;
  job.current.reset();
  if (cancelled) {
    job.state = "cancelled";
    job.message = "cancelled";
  } else if (failure) {
    job.state = "error";
    job.message = failure->chained();
  } else {
    job.state = "done";
    job.message = "installed";
  }
}

void install_thread(const std::string& data_dir, const std::string& pack_id, const std::string& curl,
                    const Endpoint& endpoint, const std::stop_token& stop) {
  // The engine's shutdown cancels the download like a client would; the
  // bytes fetched so far stay for the next install to resume from.
  std::stop_callback cancel_on_stop(stop, [&pack_id] { cancel_install(pack_id); });
  std::optional<Error> failure;
  try {
    // The pack is looked up again by id, inside the try, so that an unknown id ends as a failed
    // job and the exception does not leave the thread.
    const Pack* pack = find_pack(pack_id);
    if (!pack) throw Error(fmt::format("unknown model pack: {}", pack_id));
    run_install_job(data_dir, *pack, curl, endpoint);
  } catch (...) {
    failure = current_error();
  }
  bool cancelled = false;
  {
    std::lock_guard lock(JOBS.mutex);
    auto it = JOBS.jobs.find(pack_id);
    cancelled = it != JOBS.jobs.end() && it->second.cancel->load();
  }
  // The job gets its final state before the settings are updated, so a client can see "done"
  // slightly before the new paths apply. Trouble with the settings is only logged, because the
  // files themselves are installed.
  finish_job(pack_id, failure, cancelled);
  if (!failure && !cancelled) {
    log::info(kInstallLogTarget, "model pack installed pack={}", pack_id);
    try {
      configure_model_paths(data_dir);
    } catch (...) {
      log::warn(kInstallLogTarget, "point the model settings at the installed files: {}", current_error().chained());
    }
    MODELS_CHANGED.store(true, std::memory_order_release);
  }
}

bool job_running(const std::string& pack_id) { return is_install_running(pack_id); }

// Installs the packs in the given order. One that cannot start is logged and skipped, and one that
// fails while running does not hold up those after it.
void queue_thread(const std::string& data_dir, const std::vector<std::string>& ids,
                  const std::optional<std::string>& endpoint, const std::stop_token& stop) {
  for (const auto& id : ids) {
    if (stop.stop_requested()) return;
    const Pack* pack = find_pack(id);
    if (!pack || pack->files.empty() || pack_installed(data_dir, *pack)) continue;
    try {
      // The network permission was already checked by start_install_queue. If the pack is already
      // being installed, this call returns without starting a second job and the loop below waits
      // for the running one.
      start_install(data_dir, id, true, endpoint);
    } catch (...) {
      log::warn(kInstallLogTarget, "queued install did not start: {} pack={}", current_error().chained(), id);
      continue;
    }
    // Polls until the job leaves the running state. A stop request ends the wait and the queue,
    // while the install thread cancels its own job.
    while (job_running(id)) {
      if (!util::background::wait_for(stop, scaled_pause(std::chrono::milliseconds(500)))) return;
    }
  }
}

}  // namespace

std::uint64_t install_space_need(const std::string& data_dir, const Pack& pack) {
  std::uint64_t need = kInstallMargin;
  for (const auto& file : pack.files) {
    if (file_installed(data_dir, file)) continue;
    const std::uint64_t have = downloaded_bytes(target_of(data_dir, file).string());
    // Only the bytes still to be fetched count: with size 1000 and 400 already downloaded this
    // adds 600. The comparison keeps the unsigned subtraction from wrapping when more than size is
    // on disk.
    need += file.size > have ? file.size - have : 0;
    // An archive and its contents exist side by side while unpacking, so its size is added again:
    // 600 + 1000 = 1600 plus the margin in the example above. unpack_archive later checks against
    // the real unpacked size.
    if (file.extract_to) need += file.size;
  }
  return need;
}

void run_install_job(const std::string& data_dir, const Pack& pack, const std::string& curl,
                     const Endpoint& endpoint) {
  // Copies of the shared pointers, taken under the lock, stay valid without it, even if the table
  // entry is replaced. The mutex must not be held through the downloads, as cancel_install needs
  // it.
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<ChildList> children;
  {
    std::lock_guard lock(JOBS.mutex);
    auto it = JOBS.jobs.find(pack.id);
    if (it == JOBS.jobs.end()) throw Error("job missing");
    cancel = it->second.cancel;
    children = it->second.children;
  }
  for (const auto& file : pack.files) {
    // Stops between files; files already in place stay, and a later install skips them.
    if (cancel->load()) throw Error("cancelled");
    if (file_installed(data_dir, file)) continue;
    set_current(pack.id, file.path);
    install_file(data_dir, file, curl, endpoint, *cancel, *children);
  }
}

json start_install(const std::string& data_dir, const std::string& pack_id, bool allow_network,
                   const std::optional<std::string>& requested_endpoint) {
  const Pack* pack = find_pack(pack_id);
  if (!pack) throw Error(fmt::format("unknown model pack: {}", pack_id));
  // Answered before the network test, so an installed pack is reported as such even in offline
  // mode.
  if (pack_installed(data_dir, *pack)) return json{{"started", false}, {"installed", true}};
  if (!allow_network) throw Error(std::string(kNetworkLocked));
  Endpoint endpoint = download_endpoint(requested_endpoint);
  check_endpoint(endpoint);

  const std::string models = (fs::path(data_dir) / "models").string();
  if (auto shortfall = disk_space::shortfall_message(install_space_need(data_dir, *pack),
                                                     disk_space::free_bytes(models), models)) {
    throw Error(*shortfall);
  }
  auto curl = process::which("curl");
  if (!curl) throw Error("curl not found");

  {
    // The test for a running job and the insertion share one lock, so two simultaneous calls
    // cannot both start the same pack. A finished job's record is replaced by a fresh one.
    std::lock_guard lock(JOBS.mutex);
    auto it = JOBS.jobs.find(pack_id);
    if (it != JOBS.jobs.end() && it->second.state == "running") return json{{"started", false}, {"running", true}};
    Job job;
    job.state = "running";
    JOBS.jobs.insert_or_assign(pack_id, std::move(job));
  }
  try {
    bool started = util::background::start(
        "model-install-" + pack_id, [data_dir, pack_id, curl = *curl, endpoint](const std::stop_token& stop) {
          install_thread(data_dir, pack_id, curl, endpoint, stop);
        });
    // Thrown into the handler below, which marks the job as failed. Left as "running", it would
    // make later calls believe an install was still active.
    if (!started) throw Error("the engine is ending");
  } catch (...) {
    Error error = current_error().context("start the install thread");
    finish_job(pack_id, error, false);
    throw error;
  }
  return json{{"started", true}, {"endpoint", sources_label(requested_endpoint)}};
}

json start_install_queue(const std::string& data_dir, const std::vector<std::string>& ids, bool allow_network,
                         const std::optional<std::string>& endpoint) {
  // Ids, network permission and endpoint are all checked here, where the caller still gets the
  // error; once the queue thread runs, failures are only logged.
  for (const auto& id : ids) {
    if (!find_pack(id)) throw Error(fmt::format("unknown model pack: {}", id));
  }
  if (!allow_network) throw Error(std::string(kNetworkLocked));
  check_endpoint(download_endpoint(endpoint));
  try {
    bool started = util::background::start("model-install-queue", [data_dir, ids, endpoint](const std::stop_token& stop) {
      queue_thread(data_dir, ids, endpoint, stop);
    });
    if (!started) throw Error("the engine is ending");
  } catch (...) {
    throw current_error().context("start the install queue");
  }
  return json{{"started", true}, {"order", ids}};
}

json cancel_install(const std::string& pack_id) {
  bool cancelled = false;
  std::lock_guard lock(JOBS.mutex);
  auto it = JOBS.jobs.find(pack_id);
  if (it != JOBS.jobs.end() && it->second.state == "running") {
    // The flag is set before the children are killed, so the failure that follows is recorded as a
    // cancellation. The state stays "running" until the install thread calls finish_job.
    it->second.cancel->store(true);
    // Taken while JOBS.mutex is held; code that needs both locks must take them in this order.
    std::lock_guard children_lock(it->second.children->mutex);
    for (auto& child : it->second.children->children) child.kill();
    cancelled = true;
  }
  return json{{"cancelled", cancelled}};
}

}  // namespace orvix::model_catalog
