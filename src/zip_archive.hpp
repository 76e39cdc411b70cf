// Reading zip archives: the one thin layer over libzip that every reader of
// archives (document text, model packs) goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"

struct zip;
struct zip_file;

namespace orvix::zip_archive {

// Error codes that tell why an archive did not open.
inline constexpr int kFileNotOpened = 1;   // the file itself: chain is the system's text
inline constexpr int kNotAnArchive = 2;    // not readable as a zip: chain is libzip's text

// One entry opened for reading its decompressed bytes; closed with the object.
class Entry {
 public:
  explicit Entry(::zip_file* handle) : handle_(handle) {}
  ~Entry();
  Entry(Entry&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Entry& operator=(Entry&&) = delete;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Up to `size` more bytes, 0 at the end. A failed read, a checksum that does
  // not match or a length other than the declared one throws libzip's text.
  std::size_t read(char* buffer, std::size_t size);

 private:
  ::zip_file* handle_;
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

}  // namespace orvix::zip_archive
