// Importing paths and scanning folders into assets: which files belong in the
// library, recognising files already there (by size and content hash), and
// storing a document's text as passages.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "doc_text.hpp"
#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::scan {

// ---- File classes and exclusions -----------------------------------------

// The asset kind of a lower-case extension: "video", "audio", "image",
// "document", or nullopt for a file the library does not take.
std::optional<std::string_view> kind_of_extension(std::string_view lower_ext);
bool is_media_extension(std::string_view lower_ext);

// The extension of a path's file name as written (the text after its last
// dot; none for names like ".profile" or without a dot).
std::optional<std::string> extension_of(std::string_view path);

// An AppleDouble companion ("._name") or a file inside a "__MACOSX" folder.
bool is_hidden_file(std::string_view path);
// The file name suggests secrets (passwords, keys, recovery codes...).
bool is_sensitive_file(std::string_view path);
// The file name is a licence, notice, change log or checksum list.
bool is_boilerplate_file(std::string_view path);
// The file lies in a software project, tool folder or model folder below the
// home folder.
bool is_excluded_location(std::string_view path);
// A document at this path would be left out by the automatic import rules.
bool is_excluded_document(std::string_view path);

// True when the import would skip this asset now: a hidden file, or a
// document (its id in `document_ids`) that the document rules exclude.
bool walk_filter(const std::set<std::string, std::less<>>& document_ids, std::string_view asset_id,
                 std::string_view path);

// ---- Import ----------------------------------------------------------------

// The memory stream a file feeds: "media" for every kind but documents, which
// go by words in their file name ("meetings", "conversations", "ideas",
// "documents").
std::string memory_channel(std::string_view kind, std::string_view file_name);

// "c1:" and the SHA-256 (hex) of the size (8 bytes, little-endian) and the
// first and last 64 KiB of the file. Throws the I/O error.
std::string content_hash(const std::string& path, std::uint64_t size);

// The hash an earlier version stored: SHA-256 of the recorded path, the size
// and the first read of at most 4 KiB. Nullopt when the file cannot be read.
std::optional<std::string> legacy_content_hash(std::string_view recorded_path, const std::string& path,
                                               std::uint64_t size);

// True when a stored hash belongs to this content: the same current-form
// value, or a matching legacy value.
bool hash_matches(std::string_view stored, std::string_view current, std::string_view recorded_path,
                  const std::string& path, std::uint64_t size);

// An absolute, lexically normal path without a trailing separator.
std::string normalize_path(std::string_view path);

struct ImportResult {
  nlohmann::json imported = nlohmann::json::array();
  nlohmann::json skipped = nlohmann::json::array();
};

// Imports files and folders (folders walked to depth 5). Throws the error of
// a file given directly; files in folders that fail become skip entries, as
// do files the library takes whose path is not UTF-8 (the library keeps
// paths as text: their lossy forms name no file and may coincide).
ImportResult import_paths(db::Connection& conn, const std::string& data_dir, const std::vector<std::string>& paths,
                          bool explicit_import);

// One file: nullopt when the library does not take it, else its import entry.
std::optional<nlohmann::json> ingest_file(db::Connection& conn, const std::string& data_dir, const std::string& path,
                                          bool explicit_import);

// "library.importPaths": {"paths", "explicit", "transcribe"} ->
// {"imported", "skipped"}.
nlohmann::json handle_import_paths(rpc::Call& call);

// ---- Document passages -----------------------------------------------------

// The current version of the document text reader, kept in app_settings as
// "doc_text_version".
inline constexpr std::string_view DOC_TEXT_VERSION = "3";

// Replaces the document's segments with its passages (one empty segment when
// it has none) and marks it "indexed". The old segments stay when storing the
// new ones fails.
void store_document_passages(db::Connection& conn, const std::string& data_dir, const std::string& asset_id,
                             const std::string& path, const std::string& ext);

// A document's passages for storing: none when its type has no reader or
// reading fails (logged as a warning). The descriptor is the document open
// for reading; `path` names it in the warning.
std::vector<doc_text::Passage> read_document_passages(const std::string& path, const std::string& ext);
std::vector<doc_text::Passage> read_document_passages(int fd, const std::string& path, const std::string& ext);

// store_document_passages with the passages already read.
void store_document_passages(db::Connection& conn, const std::string& data_dir, const std::string& asset_id,
                             const std::vector<doc_text::Passage>& passages);

// Re-reads the text of the documents stored by an older text extractor;
// returns the number re-read.
std::uint64_t upgrade_document_text(db::Connection& conn, const std::string& data_dir);

// Test hook: the points of an import where a test changes files under it,
// each reached with the file's path on the thread that reaches it (the
// walk's readers for `hashed` in a folder).
enum class ImportPoint {
  hashed,     // a file is open and hashed; its text is not read yet
  taking,     // the import takes up a walked file, before it looks at it again
  slow_read,  // a slow document's text is read; nothing of it is written yet
};
void set_import_hook_for_testing(std::function<void(ImportPoint, const std::string&)> hook);

// Test hook: called after a document's old segments are deleted and before
// its passages are inserted; what it throws fails the storage.
void set_passage_fault_for_testing(void (*fault)());

}  // namespace orvix::scan
