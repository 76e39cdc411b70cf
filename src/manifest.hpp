// Offline model pack manifests.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace orvix::manifest {

// Parses a manifest and checks its version (1), name, tier and modules (each
// with an "id" and a "path"); throws Error with the first fault found.
nlohmann::json validate_pack_manifest(std::string_view text);

}  // namespace orvix::manifest
