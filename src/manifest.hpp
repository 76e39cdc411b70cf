// Offline model pack manifests.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvix::manifest {

// Parses a manifest and checks its version (1), name, tier and modules (each
// with an "id" and a "path"); throws Error with the first fault found.
nlohmann::json validate_pack_manifest(std::string_view text);

// The folder that a manifest's relative module paths start from: the
// manifest's parent folder (empty for a bare file name, so the working
// folder), or "." for a path with no parent at all.
std::filesystem::path base_dir(const std::string& manifest_path);

// Checks each module of a validated manifest on disk, relative to the
// manifest's folder (a file's SHA-256 against its "sha256" when one is
// given). Returns {"baseDir", "ok", "modules"}; never fails.
nlohmann::json verify_manifest_modules(const std::string& manifest_path, const nlohmann::json& manifest);

}  // namespace orvix::manifest
