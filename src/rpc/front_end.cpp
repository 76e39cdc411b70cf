/*
 * Answers calls about the engine itself: its identity, its tier and worker settings, the signal
 * that the UI is ready, and the task hold. The two settings handlers store their values through
 * config before they build a reply, while the last two act on process-wide state and store nothing
 * here.
 */
#include "rpc/front_end.hpp"

#include "config.hpp"
#include "env_paths.hpp"
#include "providers/whisper_cpp.hpp"
#include "runtime/worker.hpp"
#include "tasks.hpp"
#include "version.hpp"

namespace orvix::rpc {

using json = nlohmann::json;

json ping_result(const std::string& data_dir) {
  // Member by member: a braced list would build each member as a pair list
  // first, several allocations a member for the cheapest call there is.
  json result(json::value_t::object);
  result["ok"] = true;
  result["engine"] = "orvix-engine";
  result["version"] = kEngineVersion;
  result["dataDir"] = data_dir;
  return result;
}

json handle_ping(Call& call) { return ping_result(call.data_dir); }

json handle_set_tier(Call& call) {
  std::string tier = call.text_or("tier", "lite");
  if (tier != "lite" && tier != "standard" && tier != "pro") throw Error("tier must be lite|standard|pro");
  config::save_setting("ORVIX_TIER", tier);
  json model = nullptr;
  // A failed model search must not fail the call, since the tier is already saved; "whisperModel"
  // then stays null.
  try {
    model = providers::whisper_cpp::find_model(call.data_dir);
  } catch (const Error&) {
  }
  return json{{"tier", env_paths::tier()}, {"whisperModel", std::move(model)}};
}

json handle_set_concurrency(Call& call) {
  std::uint64_t workers = call.non_negative("workers", 1);
  // Leaving out "powerSave" saves "0", so a call that names only "workers" also turns power saving
  // off.
  bool power_save = call.boolean("powerSave", false);
  config::save_setting("ORVIX_WORKERS", std::to_string(workers));
  config::save_setting("ORVIX_POWER_SAVE", power_save ? "1" : "0");
  return runtime::worker::apply_concurrency(workers, power_save);
}

json handle_ui_ready(Call&) {
  runtime::worker::mark_ui_ready();
  return json{{"ok", true}};
}

json handle_set_hold(Call& call) {
  // A call without "hold" lifts the hold.
  tasks::HOLD.store(call.boolean("hold", false), std::memory_order_release);
  return json{{"held", tasks::HOLD.load(std::memory_order_acquire)}};
}

}  // namespace orvix::rpc
