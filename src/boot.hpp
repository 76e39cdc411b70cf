// Start-up shared by both modes: opens and repairs the library, fills the
// model and tool settings, starts the background threads and the pipeline
// workers, and starts the extensions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "db/write_connection.hpp"
#include "extension.hpp"
#include "util/system_env.hpp"

namespace orvix {

// Runs its action once when it goes away; a moved-from one runs nothing.
class OnExit {
 public:
  OnExit() = default;
  explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
  OnExit(OnExit&& other) noexcept : action_(std::exchange(other.action_, nullptr)) {}
  OnExit& operator=(OnExit&& other) noexcept {
    if (this != &other) {
      run();
      action_ = std::exchange(other.action_, nullptr);
    }
    return *this;
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { run(); }

  // Runs the action now (once).
  void run() {
    if (auto action = std::exchange(action_, nullptr)) action();
  }

 private:
  std::function<void()> action_;
};

struct BootState {
  // Installed while the state lives, so everything started from here reaches
  // it; declared first, so it goes last.
  util::SystemEnvScope env;
  std::string data_dir;
  std::string db_path;  // data_dir + "/library.db"
  SharedWriteConnection write;
  // The document re-read thread runs on its own; it is joined when the state
  // goes away at the end of the process, so it never outlives what it uses.
  std::jthread document_reread;
  // Waits for a running deep-analysis backfill (its thread runs detached)
  // once the workers, which may start one, have stopped.
  OnExit stop_backfill;
  // Stops and joins the pipeline workers, so that they stop before anything
  // else of the state goes away.
  OnExit stop_workers;
  // Stops and joins the background threads (the budget janitor, VRAM
  // measurements, the embedding upgrade, downloads, exports); declared last,
  // so that they end first, while the workers and every process-wide state
  // they read still exist. Set before the first step, so a failed start-up
  // stops the ones it started too.
  OnExit stop_background;
};

// The steps of start-up, in the order `boot` calls them. A default-built
// value runs the real steps; tests replace single steps with fakes.
struct BootSteps {
  using Conn = db::Connection;
  using Dir = const std::string&;

  std::function<void(Dir)> set_data_dir_env;
  std::function<void(Dir)> gpu_probe_start;
  std::function<Conn(Dir)> open_library;
  std::function<void(Conn&)> migrate_library;
  std::function<void(Conn&)> migrate_extensions;
  std::function<std::uint64_t(Conn&)> recover_interrupted_tasks;
  std::function<std::pair<std::uint64_t, std::uint64_t>(Conn&, Dir)> reconcile_failed_assets;
  std::function<std::uint64_t(Conn&, Dir)> migrate_vector_store;
  std::function<std::uint64_t(Conn&)> repair_failed_audio_extracts;
  std::function<std::uint64_t(Conn&, Dir)> rebuild_fallback_chapters;
  std::function<std::uint64_t(Conn&)> compact_auto_face_names;
  std::function<std::vector<std::string>(Conn&)> repair_segment_time_units;
  std::function<std::uint64_t(Conn&)> repair_split_numbers;
  std::function<std::uint64_t(Conn&, Dir)> drop_stray_english_lines;
  std::function<std::uint64_t(Dir)> remove_export_leftovers;
  std::function<void(Conn&, Dir)> sync_pack_env;
  std::function<void(Dir)> configure_model_paths;
  std::function<void(Dir)> configure_dev_tools;
  std::function<void()> configure_sidecar_scripts;
  std::function<void(Dir)> whisper_autodetect_gpu;
  std::function<void()> enable_face_hash_interim;
  std::function<void(Dir)> spawn_embedding_upgrader;
  std::function<void(Dir)> prewarm_vector_index;
  std::function<std::uint64_t(Conn&, Dir)> queue_pending_analysis;
  std::function<std::uint64_t(Conn&)> requeue_images_for_ocr;
  // Starts the priority spawner and the pipeline workers.
  std::function<void(const SharedWriteConnection&, Dir)> start_workers;
  // Stops what `start_workers` started; run when the state goes away.
  std::function<void()> stop_workers;
  // Stops and joins the background threads; run first when the state goes away.
  std::function<void()> stop_background;
  // Starts the document re-read thread with the database path and the data
  // directory.
  std::function<std::jthread(Dir, Dir)> spawn_document_reread;
  std::function<void(extension::Context&)> start_extensions;
  // The operating system for the engine: the one in use when the steps are made.
  std::shared_ptr<util::SystemEnv> env;

  BootSteps();
};

// Opens the library and brings the engine to the point where it can serve
// requests. Throws the error of a fatal step as that step produced it.
BootState boot(const std::string& data_dir);
BootState boot_with(const std::string& data_dir, const BootSteps& steps);

// Body of the document re-read thread: a private connection re-reads the
// documents whose text extraction has changed. Never throws.
void boot_reread_documents(const std::string& db_path, const std::string& data_dir);

// Whichever way a mode ends (its loop returns or a step throws), the proxy
// transcodes and the model servers started for it are stopped when this
// goes out of scope. Failures are logged.
class StopChildProcesses {
 public:
  explicit StopChildProcesses(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  ~StopChildProcesses();
  StopChildProcesses(const StopChildProcesses&) = delete;
  StopChildProcesses& operator=(const StopChildProcesses&) = delete;

 private:
  std::string data_dir_;
};

}  // namespace orvix
