// Offline model pack manifests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::db {
class Connection;
}

namespace orvix::manifest {

// Parses a manifest and checks its version (1), name, tier and modules (each
// with an "id" and a "path"); throws Error with the first fault found.
nlohmann::json validate_pack_manifest(std::string_view text);

// The most a manifest file may hold; a manifest lists a few dozen modules.
inline constexpr std::uint64_t kManifestLimit = std::uint64_t{4} << 20;

// A manifest file's whole content, read only from a regular file of at most
// kManifestLimit bytes (util::read_regular_file); throws "<what>: <reason>"
// (the reason's code kept), the reason "stream did not contain valid UTF-8"
// when it is not UTF-8. `what` is "read <path>" unless given.
std::string read_manifest_text(const std::string& path);
std::string read_manifest_text(const std::string& path, std::string_view what);

// A manifest's text member, else `fallback`.
std::string text_or(const nlohmann::json& manifest, const char* key, std::string_view fallback);

// A verification report as stored: compact JSON, keys in byte order.
std::string report_text(const nlohmann::json& report);

// The folder that a manifest's relative module paths start from: the
// manifest's parent folder (empty for a bare file name, so the working
// folder), or "." for a path with no parent at all.
std::filesystem::path base_dir(const std::string& manifest_path);

// Checks each module of a validated manifest on disk, relative to the
// manifest's folder (a file's SHA-256 against its "sha256" when one is
// given; a "sha256" that is not 64 hex digits counts as none).
// Returns {"baseDir", "ok", "modules"}; never fails.
nlohmann::json verify_manifest_modules(const std::string& manifest_path, const nlohmann::json& manifest);

// Every registered package, newest installation first, each with its
// manifest checked again now ("validation") and the check stored at
// registration ("validationAtRegister", when it reads as JSON).
std::vector<nlohmann::json> list_model_packages(db::Connection& conn);

}  // namespace orvix::manifest
