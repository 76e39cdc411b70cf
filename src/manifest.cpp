/*
 * Reads a model pack manifest, checks its fields and compares the modules it lists with what is on
 * disk. Manifest text goes through validate_pack_manifest, which throws at the first fault; the
 * parsed object then goes to verify_manifest_modules, which records a bad module in its report and
 * carries on with the next. Relative module paths start at base_dir of the manifest's path. No
 * state is kept between calls, so a report tells only how the disk looked while it was made.
 */
#include "manifest.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "error.hpp"
#include "util.hpp"
#include "util/regular_file.hpp"
#include "util/sha256.hpp"

namespace orvix::manifest {
namespace {

// The order of the tests matters: the iterator must not be read at end(), and get_ref throws on a
// value that is not a string. A blank such as " " still counts as non-empty.
bool nonempty_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

using json = nlohmann::json;

// A missing key and a value of another type both give the empty string, so verify_module needs one
// test for either.
std::string string_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The manifest's digest for a module: 64 hex digits once white space is
// removed, lower-cased. Anything else (missing, null, blank, another type, a
// wrong length or a non-hex digit) means no digest, and the file is only
// checked for presence.
std::optional<std::string> expected_digest(const json& module) {
  auto it = module.find("sha256");
  if (it == module.end() || !it->is_string()) return std::nullopt;
  std::string digest = util::remove_whitespace(it->get_ref<const std::string&>());
  // White space is gone before the length is tested, so a digest written in groups still passes.
  // The cast is needed because isxdigit is undefined for a negative char.
  bool hex = digest.size() == 64 &&
             std::all_of(digest.begin(), digest.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!hex) return std::nullopt;
  return util::to_lower_ascii(digest);
}

// The lower-case SHA-256 of a file read in 64 KiB blocks, or the error text.
bool file_digest(const std::string& path, std::string& digest, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  util::Sha256 sha;
  std::vector<char> block(65536);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // Reaching the end sets eof and fail but not bad, so a short last block is still hashed below
    // before the loop ends. A file of 100000 bytes gives blocks of 65536 and 34464.
    if (in.bad()) {
      error = std::strerror(errno);
      return false;
    }
    sha.update(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  digest = sha.hex();
  return true;
}

// Builds the report entry of one module. Each outcome becomes a "status" with a "detail", and only
// "ok" keeps the whole report good. The index serves the message for a module that has no usable
// id or path.
json verify_module(const std::filesystem::path& base, const json& module, std::size_t index) {
  std::string id = module.is_object() ? string_member(module, "id") : std::string();
  std::string path = module.is_object() ? string_member(module, "path") : std::string();
  json entry{{"id", id}, {"path", path}};
  if (id.empty() || path.empty()) {
    entry["status"] = "invalid";
    entry["detail"] = fmt::format("modules[{}] missing id or path", index);
    return entry;
  }
  const std::optional<std::string> expected = expected_digest(module);
  // A relative path is joined to base, while an absolute one replaces it, as operator/ does for
  // paths.
  std::string resolved = (base / path).string();
  entry["resolvedPath"] = resolved;
  struct stat st{};
  // stat follows symbolic links, so a link is judged by its target. Any failure of the call lands
  // here as "missing", and the detail carries the system's reason.
  if (::stat(resolved.c_str(), &st) != 0) {
    entry["status"] = "missing";
    entry["detail"] = std::strerror(errno);
  } else if (S_ISREG(st.st_mode)) {
    if (!expected) {
      entry["status"] = "ok";
      entry["detail"] = "file present (no sha256 in manifest)";
    } else if (std::string digest, error; !file_digest(resolved, digest, error)) {
      entry["status"] = "error";
      entry["detail"] = error;
    } else if (digest == *expected) {
      // Both sides are lower-case hex by now, so plain string equality is enough.
      entry["status"] = "ok";
      entry["detail"] = "sha256 match";
      entry["sha256"] = digest;
    } else {
      entry["status"] = "mismatch";
      entry["detail"] = "sha256 mismatch";
      entry["expectedSha256"] = *expected;
      entry["actualSha256"] = digest;
    }
  } else if (S_ISDIR(st.st_mode)) {
    entry["status"] = "ok";
    entry["detail"] = expected ? "directory present (sha256 not verified for dirs)" : "directory present";
  } else {
    entry["status"] = "unsupported";
    entry["detail"] = "not a file or directory";
  }
  return entry;
}

}  // namespace

// Expects a manifest that validate_pack_manifest has accepted: a "modules" that is absent or not
// an array is passed over, which leaves an empty list and "ok" true.
json verify_manifest_modules(const std::string& manifest_path, const json& manifest) {
  const std::filesystem::path base = base_dir(manifest_path);
  json modules = json::array();
  bool ok = true;
  if (manifest.is_object()) {
    if (auto it = manifest.find("modules"); it != manifest.end() && it->is_array()) {
      for (std::size_t i = 0; i < it->size(); ++i) {
        json entry = verify_module(base, (*it)[i], i);
        // The status is read before the entry is moved into the list. One bad module clears the
        // flag, but the loop goes on so that the report covers them all.
        if (entry["status"] != "ok") ok = false;
        modules.push_back(std::move(entry));
      }
    }
  }
  return json{{"baseDir", base.string()}, {"ok", ok}, {"modules", std::move(modules)}};
}

std::string read_manifest_text(const std::string& path) { return read_manifest_text(path, "read " + path); }

std::string read_manifest_text(const std::string& path, std::string_view what) {
  auto text = util::read_regular_file(path, kManifestLimit, what);
  // Checked here so that the failure carries the caller's `what` rather than surfacing later as a
  // JSON parse error.
  if (!util::is_valid_utf8(text)) throw Error(fmt::format("{}: stream did not contain valid UTF-8", what));
  return text;
}

std::string text_or(const json& manifest, const char* key, std::string_view fallback) {
  auto it = manifest.is_object() ? manifest.find(key) : manifest.end();
  return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// The replace handler puts U+FFFD where a string is not valid UTF-8. The default handler would
// throw, and paths or system messages in a report need not be UTF-8.
std::string report_text(const json& report) { return report.dump(-1, ' ', false, json::error_handler_t::replace); }

std::filesystem::path base_dir(const std::string& manifest_path) {
  const std::filesystem::path file(manifest_path);
  // A bare file name resolves against the working folder; a path with no
  // parent at all (empty, or a root) against ".".
  if (manifest_path.empty() || file == file.root_path()) return ".";
  // "packs/a/manifest.json" gives "packs/a", and "manifest.json" gives an empty path.
  return file.parent_path();
}

nlohmann::json validate_pack_manifest(std::string_view text) {
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw Error(fmt::format("invalid JSON: {}", e.what()));
  }
  if (!manifest.is_object()) throw Error("manifestVersion required");

  // Only an integer in the signed 64-bit range counts; 1.0, 1e0 and "1" do not.
  auto version = manifest.find("manifestVersion");
  if (version == manifest.end()) throw Error("manifestVersion required");
  // The parser stores a non-negative integer as unsigned, and is_number_integer is true for both
  // kinds, so the unsigned case must come first. 2 is reported as unsupported here and -1 in the
  // branch below, while 9223372036854775808 exceeds the signed range and counts as no version.
  if (version->is_number_integer() && version->is_number_unsigned()) {
    auto value = version->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) throw Error("manifestVersion required");
    if (value != 1) throw Error(fmt::format("unsupported manifestVersion: {}", value));
  } else if (version->is_number_integer()) {
    auto value = version->get<std::int64_t>();
    if (value != 1) throw Error(fmt::format("unsupported manifestVersion: {}", value));
  } else {
    throw Error("manifestVersion required");
  }

  if (!nonempty_string(manifest, "name")) throw Error("name required");

  auto tier = manifest.find("tier");
  // The comparison is case-sensitive, so "Pro" is refused.
  if (tier == manifest.end() || !tier->is_string() ||
      (*tier != "lite" && *tier != "standard" && *tier != "pro")) {
    throw Error("tier must be lite|standard|pro");
  }

  auto modules = manifest.find("modules");
  if (modules == manifest.end() || !modules->is_array()) throw Error("modules array required");
  if (modules->empty()) throw Error("modules must not be empty");
  for (std::size_t i = 0; i < modules->size(); ++i) {
    const auto& module = (*modules)[i];
    if (!module.is_object() || !nonempty_string(module, "id") || !nonempty_string(module, "path")) {
      throw Error(fmt::format("modules[{}] needs id and path", i));
    }
  }
  return manifest;
}

}  // namespace orvix::manifest
