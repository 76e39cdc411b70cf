/*
 * Brings the engine up in a fixed order: environment, library database, migrations, repairs, model
 * set-up, workers, document re-read and extensions. boot() passes the default BootSteps, while
 * boot_with() runs whatever steps it is handed, so each one can be replaced. The BootState it
 * returns carries the shared write connection, the stop hooks and the re-read thread, and must be
 * kept for as long as the engine runs. Stopping child processes is separate: the destructor of
 * StopChildProcesses does that.
 */
#include "boot.hpp"

#include <cstdlib>
#include <thread>

#include "asr_guard.hpp"
#include "asset_pack.hpp"
#include "chapters.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/repairs.hpp"
#include "deep.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "gpu_probe.hpp"
#include "library.hpp"
#include "log.hpp"
#include "model_runtime.hpp"
#include "path_defaults.hpp"
#include "people.hpp"
#include "priority.hpp"
#include "providers/llama_server.hpp"
#include "proxy.hpp"
#include "providers/whisper_cpp.hpp"
#include "runtime/worker.hpp"
#include "scan.hpp"
#include "tasks.hpp"
#include "util.hpp"
#include "util/background.hpp"
#include "util/new_file.hpp"
#include "vector.hpp"

namespace orvix {
namespace {

constexpr std::string_view kTarget = "orvix_engine::boot";

// Runs one repair that may fail without stopping start-up: a failure is
// logged with its whole chain, and the count only when it is not zero.
template <typename Step, typename OnCount>
void repair(std::string_view failure, Step&& step, OnCount&& on_count) {
  try {
    // The callback runs inside the same try, so a throw while reporting is also just logged. It
    // receives the step's result as it is, which lets steps return a number, a pair or a list;
    // leaving out empty results is the callback's job.
    on_count(step());
  } catch (...) {
    log::warn(kTarget, "{}: {}", failure, current_error().chained());
  }
}

// The format type names std::uint64_t& because count is passed on as an lvalue, and fmt checks the
// message against that type at compile time. A count of 3 fills the {} with 3; a count of 0 logs
// nothing.
void log_count(std::uint64_t count, fmt::format_string<std::uint64_t&> message) {
  if (count != 0) log::info(kTarget, message, count);
}

}  // namespace

BootSteps::BootSteps()
    : set_data_dir_env([](Dir dir) { ::setenv("ORVIX_DATA_DIR", dir.c_str(), 1); }),
      gpu_probe_start(gpu_probe::start),
      open_library(db::open),
      migrate_library(db::migrate),
      migrate_extensions([](Conn& conn) { extension::migrate(conn); }),
      recover_interrupted_tasks(db::recover_interrupted_tasks),
      reconcile_failed_assets(library::reconcile_failed_assets),
      migrate_vector_store(vector::migrate_store),
      repair_failed_audio_extracts(tasks::repair_failed_audio_extracts),
      rebuild_fallback_chapters(chapters::rebuild_fallback_chapters),
      compact_auto_face_names(people::compact_auto_face_names),
      repair_segment_time_units(db::repair_segment_time_units),
      repair_split_numbers(db::repair_split_numbers),
      drop_stray_english_lines(asr_guard::drop_stray_english_lines),
      remove_export_leftovers([](Dir dir) {
        // Both clean-ups report as one number, so 2 and 3 are logged as 5. C++ does not fix which
        // operand of + runs first, so neither may depend on the other.
        return asset_pack::remove_export_leftovers(dir) + util::remove_unfinished_writes(dir);
      }),
      sync_pack_env([](Conn& conn, Dir dir) { model_runtime::sync_pack_env(conn, dir); }),
      configure_model_paths(orvix::configure_model_paths),
      configure_dev_tools(orvix::configure_dev_tools),
      configure_sidecar_scripts(orvix::configure_sidecar_scripts),
      whisper_autodetect_gpu([](Dir) { providers::whisper_cpp::autodetect_gpu(); }),
      enable_face_hash_interim(people::enable_face_hash_interim),
      spawn_embedding_upgrader(vector::spawn_embedding_upgrader),
      prewarm_vector_index(vector::prewarm_index),
      queue_pending_analysis(tasks::queue_pending_analysis),
      requeue_images_for_ocr(tasks::requeue_images_for_ocr),
      start_workers([](const SharedWriteConnection& write, Dir dir) {
        priority::init();
        runtime::worker::start_workers(write, dir);
      }),
      stop_workers([] {
        // Reverse of the start order: the workers stop first, so none started here is still
        // running when the priority code shuts down.
        runtime::worker::stop_workers();
        priority::shutdown();
      }),
      stop_background(util::background::stop_all),
      spawn_document_reread([](Dir db_path, Dir dir) { return std::jthread(boot_reread_documents, db_path, dir); }),
      start_extensions([](extension::Context& context) { extension::start(context); }),
      env(util::system_env()) {}

BootState boot(const std::string& data_dir) { return boot_with(data_dir, BootSteps()); }

BootState boot_with(const std::string& data_dir, const BootSteps& steps) {
  BootState state;
  state.env = util::SystemEnvScope(steps.env);
  // Stored before the first step runs, so a throw from a later step unwinds a state that already
  // holds this hook.
  state.stop_background = OnExit(steps.stop_background);
  state.data_dir = data_dir;
  state.db_path = util::join_path(data_dir, "library.db");

  // Comes before steps that may start threads, because setenv must not run while another thread
  // reads the environment. It replaces a value that is already set.
  steps.set_data_dir_env(data_dir);
  steps.gpu_probe_start(data_dir);
  state.write = std::make_shared<WriteConnection>(steps.open_library(state.db_path));

  {
    // The lock lasts to the end of this block, so migrations and repairs finish before the
    // workers, started later, can use this connection. A throw from the migrations or the task
    // recovery is not caught here and ends start-up.
    auto conn = state.write->lock();
    steps.migrate_library(*conn);
    steps.migrate_extensions(*conn);
    steps.recover_interrupted_tasks(*conn);

    // One non-zero half is enough for a log line: (0, 2) reports 0 skipped files and 2 missing
    // sources, while (0, 0) stays silent.
    repair(
        "start-up tidy failed", [&] { return steps.reconcile_failed_assets(*conn, data_dir); },
        [](std::pair<std::uint64_t, std::uint64_t> counts) {
          if (counts.first != 0 || counts.second != 0) {
            log::info(kTarget, "start-up tidy: removed {} file(s) the import rules skip, {} missing source(s)",
                      counts.first, counts.second);
          }
        });
    repair(
        "camera-tag vector purge failed", [&] { return steps.migrate_vector_store(*conn, data_dir); },
        [](std::uint64_t n) { log_count(n, "start-up: removed {} camera-tag vector(s) from the search index"); });
    repair(
        "silent-video requeue failed", [&] { return steps.repair_failed_audio_extracts(*conn); },
        [](std::uint64_t n) { log_count(n, "start-up: requeued {} video(s) without audio that an older version failed"); });
    repair(
        "chapter refresh failed", [&] { return steps.rebuild_fallback_chapters(*conn, data_dir); },
        [](std::uint64_t n) { log_count(n, "start-up: rebuilt fallback chapters of {} recording(s)"); });
    repair(
        "face name compaction failed", [&] { return steps.compact_auto_face_names(*conn); },
        [](std::uint64_t n) { log_count(n, "start-up: renumbered {} unnamed face cluster(s)"); });
    repair(
        "timestamp repair failed", [&] { return steps.repair_segment_time_units(*conn); },
        [](const std::vector<std::string>& assets) {
          // An empty list ends here, so this repair asks for a new deep analysis only when it
          // changed an asset.
          if (assets.empty()) return;
          log::info(kTarget, "repaired x1000 timestamps on {} asset(s); chapters will be recomputed", assets.size());
          runtime::worker::DEEP_BACKFILL_PENDING.store(true);
        });
    repair(
        "split-number repair failed", [&] { return steps.repair_split_numbers(*conn); },
        [](std::uint64_t n) { log_count(n, "repaired {} transcript line(s) split inside a number"); });
    repair(
        "stray-English repair failed", [&] { return steps.drop_stray_english_lines(*conn, data_dir); },
        [](std::uint64_t n) { log_count(n, "removed {} made-up English transcript line(s) from Chinese recordings"); });
    repair(
        "pack export clean-up failed", [&] { return steps.remove_export_leftovers(data_dir); },
        [](std::uint64_t n) { log_count(n, "start-up: removed {} file(s) that interrupted pack exports left"); });

    // The pack bindings are best effort and silent: a pack whose manifest
    // cannot be read stays unbound and the engine still starts.
    try {
      steps.sync_pack_env(*conn, data_dir);
    } catch (...) {
    }

    // Unlike the repairs above, these calls have no guard: a throw from one of them ends start-up.
    steps.configure_model_paths(data_dir);
    steps.configure_dev_tools(data_dir);
    steps.configure_sidecar_scripts();
    steps.whisper_autodetect_gpu(data_dir);
    steps.enable_face_hash_interim();

    steps.spawn_embedding_upgrader(data_dir);
    steps.prewarm_vector_index(data_dir);

    // Runs before the workers start, so the backlog is queued when they begin. A failure here ends
    // start-up, while one in the picture requeue below is just logged.
    log_count(steps.queue_pending_analysis(*conn, data_dir), "requeued {} vad_ready asset(s) for ASR backlog drain");
    repair(
        "picture OCR requeue failed", [&] { return steps.requeue_images_for_ocr(*conn); },
        [](std::uint64_t n) {
          log_count(n, "start-up: {} picture(s) analysed before OCR was installed queued to read their text");
        });
  }
  state.stop_backfill = OnExit(deep::stop_backfill);
  // Idle workers look once for assets whose deep analysis waits.
  runtime::worker::DEEP_BACKFILL_PENDING.store(true);

  if (!env_paths::setting_is_off("ORVIX_PIPELINE_WORKER")) {
    // The hook is stored before the start call, so it is in place even if starting throws halfway;
    // stop_workers must therefore cope with a partial start. With the setting off, both are
    // skipped and the rest of start-up goes on.
    state.stop_workers = OnExit(steps.stop_workers);
    steps.start_workers(state.write, data_dir);
  }

  state.document_reread = steps.spawn_document_reread(state.db_path, data_dir);

  {
    // Takes the lock again, now in competition with running workers. The context and the lock end
    // with this block, so an extension must not keep either after start returns.
    auto conn = state.write->lock();
    extension::Context context{*conn, data_dir};
    steps.start_extensions(context);
  }
  return state;
}

// Runs on its own thread with its own connection, so it does not hold the shared write lock.
// Everything is caught because an exception leaving a thread's function would terminate the
// process. It takes no stop token, so joining the thread waits for the whole re-read.
void boot_reread_documents(const std::string& db_path, const std::string& data_dir) {
  try {
    auto conn = db::open(db_path);
    auto count = scan::upgrade_document_text(conn, data_dir);
    if (count != 0) log::info(kTarget, "re-read the text of {} document(s)", count);
  } catch (...) {
    log::warn(kTarget, "document re-read failed: {}", current_error().chained());
  }
}

// Each stop has its own try, so a failure with the transcodes does not keep the model servers from
// being stopped. Nothing may escape, since a throw out of a destructor terminates the process.
StopChildProcesses::~StopChildProcesses() {
  try {
    proxy::stop_all();
  } catch (...) {
    log::warn(kTarget, "stopping the proxy transcodes failed: {}", current_error().chained());
  }
  try {
    providers::llama_server::stop_all(data_dir_);
  } catch (...) {
    log::warn(kTarget, "stopping the model servers failed: {}", current_error().chained());
  }
}

}  // namespace orvix
