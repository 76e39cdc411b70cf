#include "job_opts.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "db.hpp"
#include "util.hpp"

namespace orvix::job_opts {
namespace {

std::optional<std::string> language_param(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  auto trimmed = util::trim(it->get_ref<const std::string&>());
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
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
    return JobOpts{stmt->column_optional_text(0), stmt->column_optional_text(1), stmt->column_int64(2) != 0};
  } catch (const Error&) {
    return {};
  }
}

}  // namespace orvix::job_opts
