#include "manifest.hpp"

#include <fmt/format.h>

#include "error.hpp"

namespace orvix::manifest {
namespace {

bool nonempty_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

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
