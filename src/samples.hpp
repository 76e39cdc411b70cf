// The demonstration recordings shipped beside the application as a per-asset
// pack per language: finding the pack, telling which library assets came
// from it, installing it and taking it out again.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::samples {

// Unpack folders of the sample packs begin with this.
inline constexpr std::string_view kMarker = "orvix-samples-";

// The sample pack of "en" or "zh" ("orvix-samples-{lang}.orvixpack"): in the
// folder `ORVIX_SAMPLES_DIR` names when that is set, else in a "samples" or
// "apps/desktop/samples" folder of the executable's folder or one of its
// five nearest parents. None for any other language or when not found.
std::optional<std::string> samples_dir(std::string_view lang);

struct SampleAssets {
  std::vector<std::string> ids;      // in query order
  std::vector<std::string> paths;    // the media path of each id
  std::vector<std::string> folders;  // the unpack folders, each once
};

// The assets whose media lie in a folder directly under the data directory's
// "packs" folder whose name begins with the marker.
SampleAssets sample_assets(db::Connection& conn, const std::string& data_dir);

// {"available": languages with a pack ("zh" first), "installed", "assetIds",
// "onlySamples": samples present and nothing else in the library}.
nlohmann::json samples_status(db::Connection& conn, const std::string& data_dir);
// Imports the pack of `lang` unless samples are already in the library
// ("the sample files are not part of this installation" when there is no
// such pack); the status afterwards.
nlohmann::json samples_install(db::Connection& conn, const std::string& data_dir, std::string_view lang);
// Removes every sample asset and its unpack folder; {"removed"}.
nlohmann::json samples_remove(db::Connection& conn, const std::string& data_dir);

nlohmann::json handle_status(rpc::Call& call);   // "samples.status"
nlohmann::json handle_install(rpc::Call& call);  // "samples.install"
nlohmann::json handle_remove(rpc::Call& call);   // "samples.remove"

}  // namespace orvix::samples
