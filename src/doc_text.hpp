// Document text: files of the document kinds turned into plain UTF-8 text and
// cut into passages for the library.
//
// PDF and Office files are parsed by C++ libraries that may crash or run away
// on hostile input, so the engine reads them in a helper process (its own
// executable started with HELPER_ARG) under a time and memory limit. A helper
// that dies reads as a damaged file; the engine goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.hpp"

namespace orvix::doc_text {

// The most text kept for one document (bytes of UTF-8).
inline constexpr std::size_t MAX_TEXT_BYTES = 524288;
// The most read of one entry of an Office archive.
inline constexpr std::size_t MAX_ENTRY_BYTES = 67108864;
// The most markup of an HTML file read (decoded), as of an Office part.
inline constexpr std::size_t MAX_MARKUP_BYTES = MAX_ENTRY_BYTES;

// ---- Extraction -----------------------------------------------------------

// The readers take a document by its open descriptor, which must be a regular
// file: a name looked at once and opened again could meanwhile name a FIFO or
// another file. They read it at offsets (its file position does not matter
// and is left alone) and keep at most a bounded part of it in memory: plain
// text until its kept text is settled, markup up to MAX_MARKUP_BYTES, PDF and
// Office files in the helper process under its memory limit.

// The document at `path` opened for a reader: without waiting on a FIFO or a
// device, and refused unless it is a regular file. Throws the system's error
// (or "not a regular file").
util::UniqueFd open_document(const std::string& path);

// The text of a document, chosen by `ext` (lower case, no dot, compared
// exactly): valid UTF-8 of at most MAX_TEXT_BYTES, or nullopt when the type has
// no reader. Throws Error for an unreadable or damaged file ("damaged: ...").
std::optional<std::string> extract_text(int fd, const std::string& ext);
std::optional<std::string> extract_text(const std::string& path, const std::string& ext);

// Every page's text of a PDF, in page order, not normalised. Pages past the
// point where the normalised total exceeds MAX_TEXT_BYTES are not read, since
// nothing after it is kept. Throws Error ("damaged: ...") like extract_text.
std::vector<std::string> pdf_page_texts(int fd);
std::vector<std::string> pdf_page_texts(const std::string& path);

// The whole text of a PDF (pages end in "\n"), not yet normalised.
std::string pdf_text(int fd);
std::string pdf_text(const std::string& path);

// The visible text of an HTML file (decoded, tags and scripts dropped),
// finished as finish_text finishes it; markup past MAX_MARKUP_BYTES is not
// read.
std::string html_text(int fd);
std::string html_text(const std::string& path);

// UTF-8 with or without a byte-order mark, or UTF-16 with one; anything
// invalid becomes U+FFFD.
std::string decode_text_bytes(std::string_view bytes);

// Line clean-up: trailing white space off every line, runs of blank lines
// folded into one, no blank lines at the start, no white space at the end.
std::string normalize_text(std::string_view text);

// normalize_text, then the cut at the last character boundary at or before
// MAX_TEXT_BYTES.
std::string finish_text(std::string_view text);

// ---- Markup and Office files ----------------------------------------------

// One token of the markup tokenizer; the views point into the scanned input.
struct MarkupToken {
  enum class Kind { text, tag };
  Kind kind = Kind::text;
  std::string_view text;        // a text run (raw, references not decoded)
  std::string_view name;        // a tag's name, up to its first white space
  std::string_view attributes;  // what follows that white space
  bool closing = false;         // "</name>"
  bool self_closing = false;    // "<name/>"
};

// Tokenizes markup without checking nesting or quoting; comments, declarations
// and processing instructions give no token, CDATA gives its text.
void scan_markup(std::string_view input, const std::function<void(const MarkupToken&)>& handler);

// Replaces the character references &lt; &gt; &amp; &quot; &apos; &nbsp; and
// numeric ones; anything else stays as written.
std::string decode_entities(std::string_view text);

// The text of one part's run-text elements, a line break per paragraph.
std::string ooxml_text(std::string_view part, std::string_view run_element, std::string_view paragraph_element);

// The unfinished text of an Office file. Throws Error: "damaged: not a valid
// Office file" (the archive reader's text as its cause), "damaged: no document
// body" (docx), or the system's error when the file cannot be opened.
std::string docx_text(const std::string& path);
std::string pptx_text(const std::string& path);
std::string xlsx_text(const std::string& path);

// ---- Passages -------------------------------------------------------------

struct Passage {
  std::string text;                  // never empty, trimmed at both ends
  std::optional<std::string> label;  // "p. 3", or the Markdown heading
  bool operator==(const Passage&) const = default;
};

// A document's passages: nullopt when the type has no reader; throws the
// extraction's error unchanged.
std::optional<std::vector<Passage>> document_passages(int fd, const std::string& ext);
std::optional<std::vector<Passage>> document_passages(const std::string& path, const std::string& ext);

// Cuts text into passages of about 700 characters along paragraphs, list
// items, sentences and (with `markdown`) headings, which become labels.
std::vector<Passage> chunk_passages(std::string_view text, bool markdown);

// Labels every passage "p. {page}".
void label_pages(std::vector<Passage>& passages, std::size_t page);

// ---- Helper process -------------------------------------------------------

// First argument that starts the executable as a document helper.
inline constexpr std::string_view HELPER_ARG = "__doc-text-helper";

struct HelperConfig {
  // The executable to start with HELPER_ARG; nullopt reads in this process.
  std::optional<std::string> program;
  std::chrono::milliseconds timeout{120000};
  // Address space the helper may add to what it holds at its start.
  std::uint64_t memory_bytes = std::uint64_t{1} << 30;
};

void set_helper(HelperConfig config);
HelperConfig helper_config();

// Makes the running executable the helper (its entry must call helper_main).
void use_own_executable_as_helper();

// The helper's whole life: `args` are the arguments after the program name,
// starting with HELPER_ARG. Writes its answer on standard output; returns the
// exit status.
int helper_main(const std::vector<std::string>& args);

}  // namespace orvix::doc_text
