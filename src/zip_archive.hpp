// Zip archives: the one thin layer over libzip that every reader of archives
// (document text, model packs) and every writer of them (asset packs) goes
// through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

struct zip;
struct zip_file;
struct zip_source;

namespace orvix::zip_archive {

// Error codes that tell why an archive did not open.
inline constexpr int kFileNotOpened = 1;   // the file itself: chain is the system's text
inline constexpr int kNotAnArchive = 2;    // not readable as a zip: chain is libzip's text

// One entry opened for reading its decompressed bytes; closed with the object.
class Entry {
 public:
  explicit Entry(::zip_file* handle);
  ~Entry();
  Entry(Entry&& other) noexcept;
  Entry& operator=(Entry&&) = delete;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Up to `size` more bytes, 0 at the end. A failed read, a checksum that does
  // not match or a length other than the declared one throws libzip's text.
  std::size_t read(char* buffer, std::size_t size);

 private:
  friend class Archive;
  struct Stored;
  explicit Entry(std::unique_ptr<Stored> stored);

  ::zip_file* handle_ = nullptr;
  std::unique_ptr<Stored> stored_;
};

// An archive open for reading, discarded (never written back) with the object.
class Archive {
 public:
  explicit Archive(::zip* handle) : handle_(handle) {}
  ~Archive();
  Archive(Archive&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Archive& operator=(Archive&&) = delete;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Opens `path` and reads its central directory. Throws Error with the code
  // kFileNotOpened (chain: the system's text) or kNotAnArchive (libzip's).
  static Archive open(const std::string& path);

  std::uint64_t entry_count() const;
  // The stored name as UTF-8 (names not flagged as UTF-8 are converted from
  // the old DOS code page when they are not valid UTF-8); none when unreadable.
  std::optional<std::string> name(std::uint64_t index) const;
  std::optional<std::uint64_t> find(const std::string& name) const;
  // The uncompressed size the central directory declares; none when unknown.
  std::optional<std::uint64_t> declared_size(std::uint64_t index) const;
  // Throws libzip's text when the entry cannot be opened (damaged, encrypted,
  // an unsupported method).
  Entry open_entry(std::uint64_t index) const;

 private:
  ::zip* handle_;
};

// How a written entry's bytes are kept.
enum class Method { stored, deflated };

// An archive being written to a new file. Entries are laid down in the order
// they are added, each dated 1980-01-01 00:00:00 (the format's earliest time)
// so that the same content always gives the same archive; no encryption, no
// comment. Nothing reaches the file before `finish`, which writes the whole
// archive (zip64 records wherever an entry or an offset passes 4 GiB) and
// puts it in place. Dropped unfinished, the archive is discarded.
class Writer {
 public:
  explicit Writer(::zip* handle) : handle_(handle) {}
  ~Writer();
  Writer(Writer&& other) noexcept : handle_(other.handle_), buffers_(std::move(other.buffers_)) {
    other.handle_ = nullptr;
  }
  Writer& operator=(Writer&&) = delete;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts an empty archive that `finish` writes through the descriptor `fd`
  // (open for writing, kept open by the caller until the writer is gone)
  // from its start; the file is never looked up by name, renamed or removed.
  // Throws libzip's text.
  static Writer create(int fd);

  // An entry copied from the file at `path` as a stream when the archive is
  // written (the file is opened then, not now).
  void add_file(const std::string& name, const std::string& path, Method method);
  // An entry holding `bytes`, kept by the writer until `finish`.
  void add_bytes(const std::string& name, std::string bytes, Method method);

  // Writes the archive; throws libzip's text (nothing is left at the path then).
  void finish();

 private:
  void add_source(const std::string& name, ::zip_source* source, Method method);

  ::zip* handle_;
  std::deque<std::string> buffers_;  // stable addresses while libzip points at them
};

}  // namespace orvix::zip_archive
