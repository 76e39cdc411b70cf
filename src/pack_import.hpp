// Offline model packs brought in from disk: a zip archive, a folder or a lone
// manifest laid down as models/packs/{id} in the data directory, checked,
// recorded and bound; and the safe zip unpacking other imports share.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "rpc/call.hpp"
#include "zip_archive.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::pack_import {

// Room kept free beyond a pack's own size.
inline constexpr std::uint64_t kSpaceMargin = 64ull * 1024 * 1024;

// Installs the pack at `source_path` under a new id and answers {"id", "name",
// "tier", "extractedTo", "manifestPath", "validation", "envSync"}. On any
// failure after the free-space check nothing of the import is left behind.
nlohmann::json install_offline_pack(db::Connection& conn, const std::string& data_dir,
                                    const std::string& source_path);

// An entry's stored name without its leading "./"s, or Error "unsafe zip
// path: {}" when it starts at a root or a drive or climbs out with "..";
// "\" separates components here as much as "/".
std::string safe_entry_name(std::string_view stored);

// Unpacks every entry below `dest_dir` (created when missing), in archive
// order, stopping at the first failure; what was written stays for the
// caller to remove. Files are created only under real folders inside the
// destination, never through a symbolic link, and no entry writes more than
// its declared size. Stored permissions, times and link types are ignored:
// a link entry becomes a file holding its link text.
void extract_zip(const std::string& zip_path, const std::string& dest_dir);

// Copies regular files and folders of `src_dir` into `dest_dir` (created when
// missing); links, sockets and devices are skipped.
void copy_dir_all(const std::string& src_dir, const std::string& dest_dir);

// The manifest of a pack folder: "manifest.json", "offline-manifest.json",
// "orvix-manifest.json", then any top-level entry without an extension, with
// one that is not UTF-8 or with "json", in listing order; the first that
// reads as a valid manifest. Throws "no offline manifest in {dir} ...".
std::string find_manifest_file(const std::string& dir);

// Bytes of the regular files below `dir` (links not followed); what cannot be
// read counts 0.
std::uint64_t dir_size(const std::string& dir);

// The declared uncompressed sizes of the entries that open; others count 0.
std::uint64_t zip_unpacked_size(const zip_archive::Archive& archive);

// Method handlers.
nlohmann::json handle_import_offline_pack(rpc::Call& call);  // "models.importOfflinePack"

}  // namespace orvix::pack_import
