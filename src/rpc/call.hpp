// One dispatched method call as its handler sees it, the readers of its
// params, and the answer of a method that is not built yet.
//
// Every module that handles methods includes this header and declares its
// handlers as `nlohmann::json handle_<name>(rpc::Call&)`. A handler whose
// work is not built yet is declared in its module's header as
//   inline constexpr rpc::Handler handle_<name> = rpc::not_available;
// and replaced there by a real function when the work arrives.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/new_file.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::rpc {

// A place to write as the check found it, held from the check to the commit.
// For a file: the folder it goes in (held open), its name there and what was
// at that name, for util::NewFile to put its file in place only while it
// still is. For a folder: the deepest folder of the path that exists (held
// open) and the names of the folders still to make below it.
struct Destination {
  std::string path;  // as given
  util::Place place;
  std::vector<std::string> missing;

  // For a folder: the folder itself, its missing folders made one by one
  // below the held one (mode 0777 before the umask), never through a link.
  // Fails with "create <path>: <system's reason>".
  util::HeldFolder make_folder() const;
};

struct Call {
  db::Connection& conn;  // this call's alone while it runs
  const std::string& data_dir;
  std::string_view method;
  const nlohmann::json& params;

  // A parameter by key; null when params is not an object or lacks the key.
  const nlohmann::json& param(std::string_view key) const;

  // Text parameters: present only when the value is a JSON string.
  std::optional<std::string> text(std::string_view key) const;
  std::string text_or(std::string_view key, std::string_view fallback) const;
  // Fails with "<key> required" when absent or not a string.
  std::string required_text(std::string_view key) const;

  // A JSON integer that fits a signed 64-bit value, else the fallback.
  std::int64_t integer(std::string_view key, std::int64_t fallback) const;
  std::optional<std::int64_t> optional_integer(std::string_view key) const;
  // Only integers from 0 up; anything else (a negative one too) gives the fallback.
  std::uint64_t non_negative(std::string_view key, std::uint64_t fallback) const;
  std::optional<std::uint64_t> optional_non_negative(std::string_view key) const;

  // A JSON boolean, else the fallback.
  bool boolean(std::string_view key, bool fallback) const;

  // The string elements of an array, in order; an empty list otherwise.
  std::vector<std::string> texts(std::string_view key) const;
  bool is_array(std::string_view key) const { return param(key).is_array(); }

  // Texts that name a file or folder, read as text/required_text/texts read
  // them. Each refuses a NUL byte with "invalid path: contains a NUL byte":
  // the system would end the name there and reach another file.
  std::optional<std::string> path(std::string_view key) const;
  std::string required_path(std::string_view key) const;
  std::vector<std::string> path_list(std::string_view key) const;

  // A file the call reads, as required_path; refused with "<key> is not a
  // regular file: <path>" when something else is there (a folder, a FIFO, a
  // device; links followed). A missing or unreadable file is the reader's to report,
  // and the reader opens it with util::open_regular_file.
  std::string source_file(std::string_view key) const;
  // The same for each element of a list (the refusal names "<key>[i]").
  std::vector<std::string> source_files(std::string_view key) const;

  enum class Target { file, folder };
  // Where the call writes, as required_path. The folder of the place is
  // resolved once and held open, and every check is made on what was opened:
  // refused before anything is written when the folder (or what a link at the
  // name leads to) lies inside the engine's data directory ("<key> is inside
  // the engine's data directory"), when the name holds the file of an asset
  // in the library or one of the engine's own files under another name, a
  // hard link included ("<key> is the source file" / "<key> is one of the
  // engine's own files"), or when something other than a regular file (a
  // folder for Target::folder) is there ("<key> is not a regular file" /
  // "<key> is not a folder"). A file's folder that cannot be opened fails with
  // "create <path>: <system's reason>". Files are compared by device and
  // inode, not by the spelling of their paths.
  Destination destination(std::string_view key, Target target) const;
};

// Refuses a path text holding a NUL byte with "invalid path: contains a NUL
// byte".
void check_path_text(std::string_view path);

using Handler = nlohmann::json (*)(Call&);

// The answer of every method whose work is not part of this build yet:
// fails with "<method> is not available yet".
nlohmann::json not_available(Call& call);

// A record whose members must reach the client in the record's own order
// (inside replies whose other objects are sorted by key). It travels as a
// binary value of subtype `kRecordSubtype` holding the record's JSON text,
// which the reply writer puts in place as it stands.
inline constexpr std::uint64_t kRecordSubtype = 0x52;
nlohmann::json in_record_order(const nlohmann::ordered_json& record);
// The record back as a (sorted) JSON object, for readers in the engine; any
// other value unchanged.
nlohmann::json record_value(const nlohmann::json& value);

// The "path" member of params as a list: a non-empty string gives one path,
// an array its non-empty string elements; anything else none. A path with a
// NUL byte is refused as check_path_text refuses it.
std::vector<std::string> param_paths(const nlohmann::json& params);

// The integer rule of the params readers, for values found elsewhere (array
// elements, nested objects).
std::optional<std::int64_t> as_integer(const nlohmann::json& value);

}  // namespace orvix::rpc
