/*
 * Turns the options of a transcription job into a value, stores them per asset, and holds those of
 * the running job in thread-local state. A job sets its options and asset on its own thread, and
 * code further down reads them there without having them passed in. emit_asr_partial depends on
 * that state: it takes the asset id from the thread that calls it. Guard resets both values at the
 * end of a job.
 */
#include "job_opts.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <utility>

#include "db/sqlite.hpp"
#include "runtime/notify.hpp"
#include "util.hpp"

namespace orvix::job_opts {
namespace {

thread_local JobOpts thread_opts;
thread_local std::optional<std::string> thread_asset;

std::optional<std::string> language_param(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  auto trimmed = util::trim(it->get_ref<const std::string&>());
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  // Blank text and "auto" both count as no choice, so " AUTO " gives none.
  if (lower.empty() || lower == "auto") return std::nullopt;
  return lower;
}

}  // namespace

JobOpts from_params(const nlohmann::json& value) {
  JobOpts opts;
  opts.language = language_param(value, "language");
  opts.translate_to = language_param(value, "translateTo");
  if (value.is_object()) {
    auto it = value.find("speakers");
    // Any value but a boolean leaves the default, speakers told apart.
    if (it != value.end() && it->is_boolean()) opts.speakers = it->get<bool>();
  }
  return opts;
}

void save(db::Connection& conn, std::string_view asset_id, const JobOpts& opts) {
  conn.execute(
      "INSERT INTO asset_transcribe_opts (asset_id, language, translate_to, speakers) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(asset_id) DO UPDATE SET language = ?2, translate_to = ?3, speakers = ?4",
      asset_id, opts.language, opts.translate_to, std::int64_t{opts.speakers ? 1 : 0});
}

JobOpts load(db::Connection& conn, std::string_view asset_id) {
  try {
    auto stmt = conn.cached("SELECT language, translate_to, speakers FROM asset_transcribe_opts WHERE asset_id = ?1");
    stmt->bind(1, asset_id);
    if (!stmt->step()) return {};
    // The fields are filled by position, so the columns of the query must keep the order of the
    // members of JobOpts.
    return JobOpts{stmt->column_optional_text(0), stmt->column_optional_text(1), stmt->column_int64(2) != 0};
  } catch (const Error&) {
    return {};
  }
}

void set(JobOpts opts) { thread_opts = std::move(opts); }

JobOpts current() { return thread_opts; }

// Puts back the defaults, so `speakers` is true again.
void clear() { thread_opts = JobOpts{}; }

void set_current_asset(std::optional<std::string> asset_id) { thread_asset = std::move(asset_id); }

std::optional<std::string> enter_asset(std::string_view asset_id) {
  return std::exchange(thread_asset, std::string(asset_id));
}

void restore_asset(std::optional<std::string> previous) { thread_asset = std::move(previous); }

// The reference is to the thread's own variable and shows later changes; copy the value to keep it
// past a change of asset.
const std::optional<std::string>& current_asset_key() { return thread_asset; }

// Resets to the defaults instead of restoring earlier values, unlike AssetScope, so an inner Guard
// would also clear what an outer job had set.
Guard::~Guard() {
  clear();
  set_current_asset(std::nullopt);
}

nlohmann::json AsrPartialEvent::to_json() const {
  return nlohmann::json{{"assetId", asset_id}, {"startMs", start_ms}, {"endMs", end_ms}, {"text", text}};
}

void emit_asr_partial(std::int64_t start_ms, std::int64_t end_ms, std::string_view text) {
  auto trimmed = util::trim(text);
  if (trimmed.empty() || !thread_asset) return;
  runtime::notify::publish("asrPartial", AsrPartialEvent{*thread_asset, start_ms, end_ms, std::string(trimmed)}.to_json());
}

}  // namespace orvix::job_opts
