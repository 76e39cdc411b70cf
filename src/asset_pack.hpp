// Per-asset packs (".orvixpack"): one zip file carrying chosen assets with
// everything derived for them (transcript, keyframe pictures, tags, vectors,
// people...) and optionally their media, written by "library.exportPack" and
// taken into another library by "library.importPack".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/call.hpp"
#include "util/new_file.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::asset_pack {

inline constexpr std::string_view kFormat = "orvixpack";
inline constexpr std::int64_t kVersion = 1;

// ---- Export -------------------------------------------------------------------------

// Every row of `sql` bound with `asset_id` as ?1, each as a JSON array of its
// column values: NULL null, INTEGER an integer, REAL a number (null when not
// finite), TEXT a string (invalid UTF-8 replaced by U+FFFD), BLOB base64.
nlohmann::json query_rows_as_json(db::Connection& conn, std::string_view sql, std::string_view asset_id);

// Standard-alphabet base64 with "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Writes the pack of the known ones among `asset_ids` (each once, at its
// first place) to `out_path`, made as a new file (never one that is there,
// never through a link); the number of assets written. Fails with
// "nothing to export: none of these files is in the library" when none is known.
std::size_t write_asset_pack(db::Connection& conn, const std::string& data_dir,
                             const std::vector<std::string>& asset_ids, const std::string& out_path,
                             bool include_media);

// Writes the pack into a new file under a short temporary name in the
// place's held folder (never one that is there, never through a link) and
// puts it at the place's name once complete, only while that name holds what
// the check found there (util::NewFile); on failure nothing is left at the
// place by the export, and nothing but its own file is removed.
// {"path": the path as given, "assets"}.
nlohmann::json export_asset_pack(db::Connection& conn, const std::string& data_dir,
                                 const std::vector<std::string>& asset_ids, const util::Place& place,
                                 bool include_media);
// The same for a path the engine names itself: its place as it is now.
nlohmann::json export_asset_pack(db::Connection& conn, const std::string& data_dir,
                                 const std::vector<std::string>& asset_ids, const std::string& path,
                                 bool include_media);

// Removes the ".orvixpack.part" files that killed exports left directly in
// the data directory (written before exports there were refused), with the
// archive writer's temporary copies of them; run at start-up, when no export
// of this engine is running. The number removed.
std::size_t remove_export_leftovers(const std::string& data_dir);

// ---- Import -------------------------------------------------------------------------

// Little-endian 32-bit floats of base64 text (either alphabet, padding
// optional); 1 to 3 trailing bytes are ignored, text that does not decode
// gives none.
std::vector<float> decode_vector_b64(std::string_view text);

// The first person with exactly this display name.
std::optional<std::string> person_id_by_name(db::Connection& conn, std::string_view name);

// Whether segments of this kind get text vectors ("camera" and "visual" do not).
bool is_embeddable_kind(std::string_view kind);

// The text of row `n` of the asset object's "segments", when it is a string.
std::optional<std::string> segment_text(const nlohmann::json& asset, std::size_t n);

// Inserts the assets of `manifest` under new ids, in batches of 500 committed
// as they fill (`committed` is set at the first such commit), and answers
// {"imported", "skippedDuplicates", "reembedded", "dir"}. `folder` is where
// the pack was unpacked.
nlohmann::json import_pack_rows(db::Connection& conn, const std::string& data_dir, const nlohmann::json& manifest,
                                const std::string& folder, bool& committed);

// Checks the pack at `pack_path`, unpacks it into a new folder under "packs"
// in the data directory and imports its rows; the folder is removed again
// when the import fails before any batch was committed.
nlohmann::json import_asset_pack(db::Connection& conn, const std::string& data_dir, const std::string& pack_path);

// ---- Methods ------------------------------------------------------------------------

nlohmann::json handle_export_pack(rpc::Call& call);  // "library.exportPack"
nlohmann::json handle_import_pack(rpc::Call& call);  // "library.importPack"

}  // namespace orvix::asset_pack
