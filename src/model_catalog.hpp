// The model catalog, model installs and registered model packages.
//
// The engine carries its own list of installable model packs (the embedded
// catalog). Installs fetch a pack's missing files with curl from an ordered
// list of sources, verify each file's size and SHA-256 before it is moved
// into place, and record their progress in one process-wide job table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "process.hpp"
#include "rpc/call.hpp"

namespace orvix::model_catalog {

// ---- Catalog records -------------------------------------------------------------

// An alternative file that may be installed in the catalog file's place.
struct Alt {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
};

// A further download source: the URL of a copy of the same file, or an `Alt`.
using Mirror = std::variant<std::string, Alt>;

struct PackFile {
  std::string path;  // below {data}/models
  std::string repo;  // "@bundled": a resource the engine carries
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> url;
  std::optional<std::string> extract_to;  // a zip unpacked below {data}
  std::vector<Mirror> mirrors;
};

struct Pack {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tiers;
  bool required = false;
  std::vector<std::string> licenses;
  std::vector<std::string> platforms;
  std::vector<PackFile> files;
};

struct Catalog {
  std::vector<Pack> packs;
};

// Reads a catalog text strictly: a missing required key, a repeated key or a
// value of the wrong type fails the whole text; unknown keys are ignored.
// Every digest must be 64 lower-case hexadecimal characters.
Catalog parse_catalog(std::string_view text);

// The embedded catalog text.
std::string_view embedded_catalog_text();

// The packs of the embedded catalog for this platform (those whose
// "platforms" is empty or names it), parsed once for the life of the process.
const Catalog& load_catalog();
// Replaces what `load_catalog` answers; none puts the embedded catalog back.
// Test code only, and only while no install runs.
void set_catalog_for_tests(std::optional<Catalog> catalog);

const Pack* find_pack(std::string_view id);

// A carried resource by its catalog "file" name; none when not carried.
std::optional<std::string_view> bundled_resource(std::string_view name);

// ---- Presence --------------------------------------------------------------------

std::string installed_marker_path(const std::string& data_dir, const PackFile& file);
bool file_installed(const std::string& data_dir, const PackFile& file);
// Whether another installed model already serves the pack's role.
bool pack_covered(const std::string& data_dir, std::string_view pack_id);

// ---- Install jobs ----------------------------------------------------------------

// The curl children of a running download pass.
struct ChildList {
  std::mutex mutex;
  std::vector<process::Child> children;
};

struct Job {
  std::string message;                 // empty while running
  std::optional<std::string> current;  // the file being fetched
  std::string state;                   // "running", "done", "error", "cancelled"
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ChildList> children = std::make_shared<ChildList>();
};

struct JobTable {
  std::mutex mutex;
  std::map<std::string, Job, std::less<>> jobs;
};
extern JobTable& JOBS;

// Set (release) when a downloaded file lands and after every successful pack
// install; the task claimer exchanges it for false.
extern std::atomic<bool> MODELS_CHANGED;

// ---- Status ----------------------------------------------------------------------

nlohmann::json pack_status(const std::string& data_dir, const std::map<std::string, Job, std::less<>>& jobs,
                           const Pack& pack);
// {"packs": [...], "endpoint": label}
nlohmann::json catalog_status(const std::string& data_dir);
// The GPU runtime pack ("gpu-cuda-llama") as the engine report shows it.
nlohmann::json gpu_pack_status(const std::string& data_dir);
// True while the pack's job is "running".
bool is_install_running(std::string_view pack_id);

// ---- Endpoint --------------------------------------------------------------------

inline constexpr std::string_view kDefaultEndpoint = "https://hf-mirror.com";

struct Endpoint {
  std::string base;  // no trailing "/"
  bool explicit_choice = false;
};
// The request's endpoint when given (a blank one means the default), else the
// setting ORVIX_HF_ENDPOINT, else HF_ENDPOINT, else the default.
Endpoint download_endpoint(const std::optional<std::string>& requested);
// The text naming the download sources.
std::string sources_label(const std::optional<std::string>& requested);
// Fails "endpoint must be an http:// or https:// address" for any other value.
void check_endpoint(const Endpoint& endpoint);

// ---- Downloads -------------------------------------------------------------------

inline constexpr std::uint64_t kRangeSize = 33'554'432;
inline constexpr std::size_t kMaxParts = 4096;

struct DownloadSource {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

std::vector<DownloadSource> mirror_candidates(const PackFile& file);
// The primary source and the mirrors, ordered by the endpoint.
std::vector<DownloadSource> download_sources(const PackFile& file, const Endpoint& endpoint);

std::string part_path(const std::string& target);
std::string range_part_path(const std::string& part, std::size_t index);
std::uint64_t parts_size(const std::string& part);
std::uint64_t downloaded_bytes(const std::string& target);
void remove_parts(const std::string& part);

// Moves part 0 to `part` and appends parts 1 to count - 1, deleting each;
// returns the SHA-256 of the joined bytes (64 lower-case hex digits).
std::string join_parts(const std::string& part, std::size_t count);

// Fetches the first source that yields the verified file into `part`.
void download_file(const std::string& curl, const std::vector<DownloadSource>& sources, const std::string& part,
                   const std::atomic<bool>& cancel, ChildList& children);

// Scales the download's pauses and the queue's poll (1 = real time). Test code only.
void set_time_scale_for_tests(double scale);
// A pause of the install machinery under that scale.
std::chrono::milliseconds scaled_pause(std::chrono::milliseconds real);

// ---- Installs --------------------------------------------------------------------

inline constexpr std::uint64_t kInstallMargin = 100'663'296;  // 96 MiB

// The free space a pack install needs beyond what is on disk.
std::uint64_t install_space_need(const std::string& data_dir, const Pack& pack);

nlohmann::json start_install(const std::string& data_dir, const std::string& pack_id, bool allow_network,
                             const std::optional<std::string>& endpoint);
nlohmann::json start_install_queue(const std::string& data_dir, const std::vector<std::string>& ids,
                                   bool allow_network, const std::optional<std::string>& endpoint);
nlohmann::json cancel_install(const std::string& pack_id);
void run_install_job(const std::string& data_dir, const Pack& pack, const std::string& curl,
                     const Endpoint& endpoint);

// ---- Method handlers -------------------------------------------------------------

nlohmann::json handle_catalog(rpc::Call& call);          // "models.catalog"
nlohmann::json handle_install_pack(rpc::Call& call);     // "models.installPack"
nlohmann::json handle_install_queue(rpc::Call& call);    // "models.installQueue"
nlohmann::json handle_cancel_install(rpc::Call& call);   // "models.cancelInstall"
nlohmann::json handle_delete_package(rpc::Call& call);   // "models.delete"
nlohmann::json handle_register_offline(rpc::Call& call); // "models.registerOffline"

}  // namespace orvix::model_catalog
