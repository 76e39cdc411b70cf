// Pieces shared by the document text files; not for other modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "zip_archive.hpp"

namespace orvix::doc_text {

std::string_view trim_end(std::string_view text);
bool has_non_white_space(std::string_view text);
// The system's text for `err`, as a file error reads to the caller.
Error system_error(int err);
// Reads up to `size` bytes at `offset` of the file open on `fd`; 0 at its end.
std::size_t read_at(int fd, std::uint64_t offset, char* out, std::size_t size);

// Decodes text bytes piece by piece exactly as decode_text_bytes decodes them
// in one go; a character split between two pieces is held back.
class TextDecoder {
 public:
  std::string feed(std::string_view bytes, bool at_end);

 private:
  enum class Mode { undecided, utf8, utf16le, utf16be };
  Mode mode_ = Mode::undecided;
  std::string pending_;
  char32_t high_surrogate_ = 0;
};

// normalize_text piece by piece. With a cap, `full()` tells when the result
// (cut to the cap) can no longer change, so the caller may stop feeding.
class Normalizer {
 public:
  explicit Normalizer(std::optional<std::size_t> cap) : cap_(cap) {}
  void feed(std::string_view text);
  bool full() const { return full_; }
  std::string finish();

 private:
  void add_to_line(std::string_view piece);
  void end_line();
  std::optional<std::size_t> cap_;
  std::string out_;
  std::string line_;
  bool previous_non_blank_ = false;
  bool dropped_white_space_ = false;
  bool full_ = false;
};

// ---- Office archives (doc_text_office.cpp) ----

using Archive = zip_archive::Archive;

// Opens `path` as a zip archive; throws the system's error or "damaged: not a
// valid Office file".
Archive open_archive(const std::string& path);
// An entry's text (at most MAX_ENTRY_BYTES), or nullopt when it is missing,
// unreadable or not UTF-8.
std::optional<std::string> zip_entry_text(const Archive& archive, const std::string& name);
// Entries named prefix + a 32-bit decimal number + ".xml", by number then name.
std::vector<std::string> numbered_entries(const Archive& archive, std::string_view prefix);

// ---- Helper-run readers (doc_text_helper.cpp) ----

// The finished text of an Office file open on `fd`, read in the helper process.
std::string office_text(int fd, const std::string& ext);

// ---- PDF through the PDF library (doc_text_pdf.cpp) ----

// Both stop after the page that takes the normalised total past MAX_TEXT_BYTES.
// Reading order per page. Throws on any failure (the caller falls back).
std::vector<std::string> pdf_extract_pages(const std::string& path);
// The document reader: raw content order per page, a failing page empty.
// Throws Error "damaged: {}" when the document cannot be loaded.
std::vector<std::string> pdf_reader_pages(const std::string& path);

}  // namespace orvix::doc_text
