// A migrated library on a real file in a fresh folder, with helpers that add
// the asset rows (and their media files) a test needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "support.hpp"

namespace orvix::testing {

struct Library {
  TempDir dir;
  std::string data = dir.file("data");    // the data directory, "library.db" inside
  std::string media = dir.file("media");  // where the media files live
  db::Connection conn = open_migrated();

  db::Connection open_migrated() {
    std::filesystem::create_directories(media);
    auto c = db::open(data + "/library.db");
    db::migrate(c);
    return c;
  }

  // An asset row at media/<name>; with `file` its media file (holding
  // "media of <id>") exists too.
  std::string add_asset(const std::string& id, const std::string& name, bool file = true,
                        const std::string& status = "ready", std::optional<std::int64_t> duration = std::nullopt) {
    auto path = media + "/" + name;
    if (file) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      write_text(path, "media of " + id);
    }
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, duration_ms, imported_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'm4a', 10, 'audio', ?4, ?5, datetime('now'), datetime('now'))",
        id, path, std::filesystem::path(name).filename().string(), status, duration);
    return path;
  }

  // The text of the first column of the first row, "<null>" for none.
  std::string text(const std::string& sql, const std::string& arg) {
    return conn.query_text(sql, arg).value_or("<null>");
  }
  std::string status(const std::string& id) { return text("SELECT status FROM assets WHERE id = ?1", id); }
};

// The answers of a stdio engine on the data directory to the requests, in
// order: each result, or {"error": its message}.
inline std::vector<nlohmann::json> stdio_results(const std::string& data_dir, const std::vector<nlohmann::json>& requests,
                                                 std::vector<std::pair<std::string, std::string>> env) {
  std::vector<nlohmann::json> out;
  for (const auto& line : stdio_reply_lines(data_dir, requests, std::move(env))) {
    auto reply = nlohmann::json::parse(line);
    out.push_back(reply.contains("result") ? reply["result"] : nlohmann::json{{"error", reply["error"]["message"]}});
  }
  return out;
}

}  // namespace orvix::testing
