#include "people.hpp"

#include <atomic>

#include "config.hpp"
#include "env_paths.hpp"
#include "log.hpp"
#include "path_defaults.hpp"

namespace orvix::people {
namespace {

constexpr std::string_view kTarget = "orvix_engine::people";

std::atomic<bool> hash_interim_on{false};

}  // namespace

// Face clustering is not part of this build yet, so there are no automatic
// face people to renumber.
std::uint64_t compact_auto_face_names(db::Connection&) { return 0; }

nlohmann::json search_people(db::Connection&, std::string_view query, std::int64_t) {
  return nlohmann::json{{"query", query}, {"items", nlohmann::json::array()}};
}

void enable_face_hash_interim() {
  if (env_paths::setting_is_off("ORVIX_FACE")) return;
  if (!setting_missing_or_blank("ORVIX_FACE_HASH_EMBED") || !setting_missing_or_blank("ORVIX_YUNET_MODEL") ||
      !setting_missing_or_blank("ORVIX_SFACE_MODEL")) {
    return;
  }
  if (config::setting_or_env("ORVIX_FACE_DEMO") == "1") return;
  config::set_setting_override("ORVIX_FACE_HASH_EMBED", "1");
  hash_interim_on.store(true);
}

void end_face_hash_interim() {
  if (setting_missing_or_blank("ORVIX_YUNET_MODEL") && setting_missing_or_blank("ORVIX_SFACE_MODEL")) return;
  if (!hash_interim_on.exchange(false)) return;
  config::unset_setting_override("ORVIX_FACE_HASH_EMBED");
  log::info(kTarget, "face models installed: hash embed interim off");
}

}  // namespace orvix::people
