// Package export: a chosen set of analysed assets copied into a new folder that
// can be handed to somebody else, with each asset's transcript as text and as
// JSON, a footage-log workbook and a manifest. The request freezes the file
// list while it holds the library connection; the copy runs on a thread of its
// own that never touches the database. Jobs live in a process-wide table until
// the engine exits.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/call.hpp"
#include "util/new_file.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::package_export {

struct Moment {
  std::int64_t start_ms = 0;
  std::string title;
};

// One asset as frozen for the export.
struct PkgAsset {
  std::string id;
  std::string path;  // the source file
  std::string file_name;
  std::string kind;
  std::optional<std::int64_t> duration_ms;
  std::int64_t size_bytes = 0;  // 0 when the library has none
  std::optional<std::string> title;
  std::vector<std::string> tags;  // topic tags, then user tags, without repeats
  std::string summary;            // empty when there is none
  std::vector<Moment> moments;    // from the asset's chapters
  std::string transcript;         // "[hh:mm:ss] text" lines joined by line feeds
};

struct Flags {
  bool media = true;        // copy the source files
  bool transcripts = true;  // write the transcript files
  bool inventory = true;    // write the footage-log workbook
};

inline constexpr std::string_view kDefaultTitle = "Orvix package";

// "hh:mm:ss" of a time in milliseconds, negative times as 0; hours have no
// upper bound.
std::string clock_text(std::int64_t ms);

// The analysed assets among `ids`, in the given order (repeats kept); ids that
// name no readable, analysed asset are left out. Never fails.
std::vector<PkgAsset> collect_assets(db::Connection& conn, const std::vector<std::string>& ids);

// What the footage-log workbook's name adds to the package's title.
inline constexpr std::string_view kFootageLogSuffix = " Footage Log.xlsx";

// A package folder held open, and its text for the job's "out" and for
// messages. Every file and folder of the package is made relative to it.
struct PackagePath;
class PackageDir {
 public:
  PackageDir(util::HeldFolder folder, std::filesystem::path text)
      : folder_(std::move(folder)), text_(std::move(text)) {}
  // A folder that is there, held by its name (for callers that name their
  // own folders).
  explicit PackageDir(const std::filesystem::path& existing);
  PackagePath operator/(const std::filesystem::path& relative) const;
  const util::HeldFolder& folder() const { return folder_; }
  const std::filesystem::path& path() const { return text_; }
  std::string string() const { return text_.string(); }

 private:
  util::HeldFolder folder_;
  std::filesystem::path text_;
};
// A place in a package: a name relative to its held folder.
struct PackagePath {
  const PackageDir* root;
  std::filesystem::path relative;
  PackagePath operator/(const std::filesystem::path& more) const { return {root, relative / more}; }
  PackagePath parent_path() const { return {root, relative.parent_path()}; }
  std::filesystem::path filename() const { return relative.filename(); }
  std::string string() const { return (root->path() / relative).string(); }
};
inline PackagePath PackageDir::operator/(const std::filesystem::path& relative) const { return {this, relative}; }

// Creates the package folder in the destination, registers the job and
// starts its thread; answers {"jobId", "out"}. Files being written are noted
// under `data_dir` (when given) until they are in place.
nlohmann::json start(std::vector<PkgAsset> assets, const rpc::Destination& dest, const std::string& title, Flags flags,
                     const std::string& data_dir);
// The same in a folder the caller names itself, made with its parents.
nlohmann::json start(std::vector<PkgAsset> assets, const std::string& dest_dir, const std::string& title, Flags flags,
                     const std::string& data_dir = {});

// The export itself, on the job's thread; throws the first failure.
void write_package(const std::string& job_id, const std::vector<PkgAsset>& assets, const PackageDir& out_dir,
                   const std::string& title, Flags flags, const std::shared_ptr<std::atomic<bool>>& cancel,
                   const std::string& data_dir = {});

// Every file of a package is new: written under a short temporary name in
// its folder and put in place when complete, never over anything that is
// there. A killed export leaves no short file under a final name, and the
// manifest, written last, is there only when whole.
util::NewFile new_file_in_package(const PackagePath& path, const std::string& data_dir);
// Records the end of a job: "error" with the message, else "cancelled" when
// the flag is set, else "done".
void finish_job(const std::string& job_id, const std::atomic<bool>& cancel, const std::optional<std::string>& error);

// The job's record, or {"state": "unknown"} for an id that names no job.
nlohmann::json status(const std::string& job_id);
// Sets the job's cancel flag; false when there is no such job.
bool cancel(const std::string& job_id);

// Control characters and < > : " / \ | ? * become underscores.
std::string sanitize_file_name(std::string_view text);
// The folder-safe title: sanitised, trimmed, full stops removed from the end;
// "Orvix package" when nothing is left.
std::string sanitize_name(std::string_view title);

// The longest run of leading components shared by the parent folders of the
// paths (paths without a parent are ignored); none when there is none.
std::optional<std::filesystem::path> common_root(const std::vector<std::filesystem::path>& paths);
// The package-relative name of `path`: relative to `root` when that is a
// prefix of it, else the file name alone; a name that would climb out of the
// package falls back to the file name. A name already in `used` becomes
// "stem (n).ext" for the first free n from 2; the result is added to `used`.
std::filesystem::path unique_file_name(const std::filesystem::path& path,
                                       const std::optional<std::filesystem::path>& root,
                                       std::set<std::filesystem::path>& used);
// The first of `stem`, "stem (2)", "stem (3)", ... (each followed by
// `extension`) inside `folder` not yet in `used`; it is added to `used`.
std::filesystem::path first_unused(const std::filesystem::path& folder, const std::string& stem,
                                   const std::string& extension, std::set<std::filesystem::path>& used);

// The footage-log workbook "<title> Footage Log.xlsx" in `out_dir`: one sheet
// listing the assets in order. `relative_names` and `copied` run beside
// `assets`. Throws the archive's error.
void write_footage_log(const PackageDir& out_dir, const std::string& safe_title, const std::vector<PkgAsset>& assets,
                       const std::vector<std::filesystem::path>& relative_names, const std::vector<bool>& copied,
                       const std::string& data_dir = {});
void write_footage_log(const std::filesystem::path& out_dir, const std::string& safe_title,
                       const std::vector<PkgAsset>& assets, const std::vector<std::filesystem::path>& relative_names,
                       const std::vector<bool>& copied, const std::string& data_dir = {});
// The same workbook written into `file`, which the caller puts in place.
void write_footage_log_into(util::NewFile& file, const std::vector<PkgAsset>& assets,
                            const std::vector<std::filesystem::path>& relative_names, const std::vector<bool>& copied);
// The workbook's place in `out_dir`.
PackagePath footage_log_path(const PackageDir& out_dir, const std::string& safe_title);
// The workbook's entry names and bytes, in archive order.
std::vector<std::pair<std::string, std::string>> footage_log_parts(
    const std::vector<PkgAsset>& assets, const std::vector<std::filesystem::path>& relative_names,
    const std::vector<bool>& copied);

// Text escaped for XML content and attribute values: control characters other
// than tab and line feed and the noncharacters U+FFFE and U+FFFF dropped,
// & < > " written as entities.
std::string xml_escape(std::string_view text);
// Bytes as megabytes with one decimal, the nearest tenth with ties to even.
std::string size_mb_text(std::int64_t bytes);

nlohmann::json handle_export_package(rpc::Call& call);  // "library.exportPackage"
nlohmann::json handle_status(rpc::Call& call);          // "library.exportPackageStatus"
nlohmann::json handle_cancel(rpc::Call& call);          // "library.exportPackageCancel"

}  // namespace orvix::package_export
