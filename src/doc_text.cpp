// Text decoding, line clean-up, the HTML reader, extraction by extension and
// the passage chunker. The Office and PDF readers live in doc_text_office.cpp
// and doc_text_pdf.cpp.
#include "doc_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "doc_text_internal.hpp"
#include "error.hpp"
#include "util.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace orvix::doc_text {

// ---- Small text helpers ---------------------------------------------------

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    util::Utf8Char c = util::utf8_char_before(text, end);
    // An invalid byte counts as visible text, so trimming stops there and does not cut into
    // damaged characters.
    if (!c.valid || !util::is_white_space(c.value)) break;
    end = c.offset;
  }
  return text.substr(0, end);
}

bool has_non_white_space(std::string_view text) {
  for (util::Utf8Char c : util::Utf8Chars(text)) {
    if (!c.valid || !util::is_white_space(c.value)) return true;
  }
  return false;
}

Error system_error(int err) { return Error(std::strerror(err)); }

// Returns what a single read gives, which may be less than `size`, and 0 at the end of the file.
// pread leaves the descriptor's own position alone, so callers must advance the offset themselves.
std::size_t read_at(int fd, std::uint64_t offset, char* out, std::size_t size) {
  while (true) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw system_error(errno);
  }
}

util::UniqueFd open_document(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer before its kind could be
  // checked.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) throw system_error(errno);
  struct stat st{};
  // The open descriptor is examined and not the path, so the file checked is the file read.
  if (::fstat(fd.get(), &st) != 0) throw system_error(errno);
  if (S_ISDIR(st.st_mode)) throw system_error(EISDIR);
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
  // The readers, the helper process among them, get a blocking descriptor.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw system_error(errno);
  return fd;
}

// ---- Decoding ---------------------------------------------------------------

std::string TextDecoder::feed(std::string_view bytes, bool at_end) {
  // Bytes that cannot be decoded yet wait in `pending_` for the next call, so chunks may be cut
  // anywhere, even inside a character.
  pending_.append(bytes);
  std::string out;
  if (mode_ == Mode::undecided) {
    // One or two bytes could still be the start of a byte order mark, so the choice waits for a
    // third or for the end.
    if (pending_.size() < 3 && !at_end) return out;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pending_[i]); };
    if (pending_.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
      mode_ = Mode::utf8;
      pending_.erase(0, 3);
    } else if (pending_.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
      mode_ = Mode::utf16be;
      pending_.erase(0, 2);
    } else if (pending_.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
      mode_ = Mode::utf16le;
      pending_.erase(0, 2);
    } else {
      // Without a mark the text is taken as UTF-8; UTF-16 is not guessed at.
      mode_ = Mode::utf8;
    }
  }
  if (mode_ == Mode::utf8) {
    // A character split between chunks is held back: of C3 A9 cut in two, C3 stays until A9
    // arrives. At the end nothing is held.
    std::size_t hold = at_end ? 0 : util::incomplete_utf8_tail(pending_);
    out = util::lossy_utf8(std::string_view(pending_).substr(0, pending_.size() - hold));
    pending_.erase(0, pending_.size() - hold);
    return out;
  }
  std::size_t i = 0;
  for (; i + 1 < pending_.size(); i += 2) {
    auto b0 = static_cast<unsigned char>(pending_[i]);
    auto b1 = static_cast<unsigned char>(pending_[i + 1]);
    char32_t unit = mode_ == Mode::utf16le ? (b0 | (b1 << 8)) : ((b0 << 8) | b1);
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high_surrogate_ != 0) {
      if (low) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
        util::append_utf8(out, 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00));
        high_surrogate_ = 0;
        continue;
      }
      // The high half had no partner. It becomes one replacement character, and the current unit
      // is then handled on its own below.
      util::append_utf8(out, 0xFFFD);
      high_surrogate_ = 0;
    }
    if (high) {
      // Kept in a member because the low half may arrive with the next chunk.
      high_surrogate_ = unit;
    } else {
      util::append_utf8(out, low ? 0xFFFD : unit);
    }
  }
  // Removes the whole units; an odd byte stays as the first half of the next one.
  pending_.erase(0, i);
  if (at_end) {
    if (high_surrogate_ != 0) util::append_utf8(out, 0xFFFD);
    high_surrogate_ = 0;
    pending_.clear();  // an odd last byte is not a character
  }
  return out;
}

std::string decode_text_bytes(std::string_view bytes) { return TextDecoder().feed(bytes, true); }

// ---- Normalisation ----------------------------------------------------------

// The cap stops the work once the kept text is settled: a margin past the cap
// makes sure the final trim of trailing white space cannot reach below it.
static constexpr std::size_t CAP_MARGIN = 8;

// Lines may arrive in pieces: the text after the last newline stays in `line_` until a later call
// or finish() ends it. Feeding "ab" and then "c\n" makes the line "abc".
void Normalizer::feed(std::string_view text) {
  std::size_t pos = 0;
  while (!full_ && pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    add_to_line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos || full_) return;
    end_line();
    pos = nl + 1;
  }
}

// Collects a line and, under a cap, keeps its memory bounded. Once visible text passes the cap by
// the margin the result is settled and `full_` stops further work.
void Normalizer::add_to_line(std::string_view piece) {
  if (!cap_) {
    line_.append(piece);
    return;
  }
  std::size_t cap = *cap_;
  if (dropped_white_space_) {
    // The line already reaches past the cap and only white space followed;
    // one more visible character keeps everything before it.
    if (has_non_white_space(piece)) {
      // The white space in `line_` now lies between visible characters, so it is kept and not
      // trimmed.
      out_.append(line_);
      full_ = true;
    }
    return;
  }
  line_.append(piece);
  if (out_.size() + line_.size() <= cap + 2 * CAP_MARGIN) return;
  std::string_view kept = trim_end(line_);
  if (out_.size() + kept.size() > cap + CAP_MARGIN) {
    out_.append(kept);
    full_ = true;
    return;
  }
  // A long run of trailing white space: keep only what could matter.
  std::string keep = line_;
  // The subtraction cannot wrap: end_line() sets `full_` once `out_` is more than one margin past
  // the cap, so at least 8 bytes remain here. With a cap of 100 and 40 bytes already out, 76 are
  // kept.
  util::cut_at_char_boundary(keep, cap + 2 * CAP_MARGIN - out_.size());
  line_ = std::move(keep);
  dropped_white_space_ = true;
}

void Normalizer::end_line() {
  std::string_view line = trim_end(line_);
  if (line.empty()) {
    // The first blank line after text adds one newline and the rest add none, so "a\n\n\nb"
    // becomes "a\n\nb". Blank lines at the very start vanish.
    if (previous_non_blank_ && !out_.empty()) out_ += '\n';
    previous_non_blank_ = false;
  } else {
    out_.append(line);
    out_ += '\n';
    previous_non_blank_ = true;
    if (cap_ && out_.size() > *cap_ + CAP_MARGIN) full_ = true;
  }
  line_.clear();
  // The line is over, so the white space dropped from it was trailing after all and nothing was
  // lost.
  dropped_white_space_ = false;
}

// Ends a last line that had no newline, trims and cuts to the cap. The text is moved out, so the
// object is spent afterwards.
std::string Normalizer::finish() {
  if (!full_ && !line_.empty()) end_line();
  // Once full, the text reaches past the cap and what follows it is unknown
  // (white space kept before a visible character, for one): only the cut applies.
  if (!full_) out_.resize(trim_end(out_).size());
  // Cuts at a character boundary, so the result can be a few bytes shorter than the cap.
  if (cap_) util::cut_at_char_boundary(out_, *cap_);
  return std::move(out_);
}

std::string normalize_text(std::string_view text) {
  Normalizer normalizer(std::nullopt);
  normalizer.feed(text);
  return normalizer.finish();
}

std::string finish_text(std::string_view text) {
  Normalizer normalizer(MAX_TEXT_BYTES);
  normalizer.feed(text);
  return normalizer.finish();
}

// ---- Files ----------------------------------------------------------------

namespace {

constexpr std::size_t kReadChunk = 65536;

// Plain text is decoded and cleaned up as it is read, and reading stops once
// the kept text is settled, so a huge log or CSV costs no more than its first
// half megabyte of text.
std::string plain_text_file(int fd) {
  TextDecoder decoder;
  Normalizer normalizer(MAX_TEXT_BYTES);
  std::array<char, kReadChunk> buffer{};
  std::uint64_t offset = 0;
  while (!normalizer.full()) {
    std::size_t n = read_at(fd, offset, buffer.data(), buffer.size());
    offset += n;
    // An empty read is still fed, as the end flag makes the decoder release what it holds; leaving
    // the loop before this would lose an unfinished last character.
    normalizer.feed(decoder.feed(std::string_view(buffer.data(), n), n == 0));
    if (n == 0) break;
  }
  return normalizer.finish();
}

// The decoded markup of a file, up to MAX_MARKUP_BYTES: past that a page is
// not one a person reads, and the text kept of it is long settled.
std::string decoded_markup(int fd) {
  TextDecoder decoder;
  std::string markup;
  std::array<char, kReadChunk> buffer{};
  std::uint64_t offset = 0;
  // Checked before each read, so the markup can end somewhat past the limit.
  while (markup.size() < MAX_MARKUP_BYTES) {
    std::size_t n = read_at(fd, offset, buffer.data(), buffer.size());
    offset += n;
    markup += decoder.feed(std::string_view(buffer.data(), n), n == 0);
    if (n == 0) break;
  }
  return markup;
}

// A long text run goes to the normaliser in pieces, each cut where neither a
// character nor a character reference is split.
void feed_text_run(Normalizer& normalizer, std::string_view run) {
  constexpr std::size_t kPiece = 65536;
  while (!run.empty() && !normalizer.full()) {
    std::size_t cut = run.size();
    if (cut > kPiece) {
      cut = kPiece;
      // A reference is '&' and at most a dozen bytes up to its ';'.
      std::size_t amp = run.rfind('&', cut);
      // Cuts in front of an '&' close to the cut: one at 65530 with the cut at 65536 moves the cut
      // to 65530. An '&' more than 16 bytes back is too far away to begin an unfinished reference.
      if (amp != std::string_view::npos && cut - amp <= 16) cut = amp;
      while (cut > 0 && (static_cast<unsigned char>(run[cut]) & 0xC0) == 0x80) --cut;
      // A run of continuation bytes can push the cut back to zero; taking the full piece then
      // keeps the loop moving.
      if (cut == 0) cut = kPiece;
    }
    normalizer.feed(decode_entities(run.substr(0, cut)));
    run.remove_prefix(cut);
  }
}

}  // namespace

// ---- HTML -------------------------------------------------------------------

std::string html_text(int fd) {
  // Turns markup into lines: closing block tags and line breaks become newlines, closing cells
  // become tabs, and the normaliser tidies the rest.
  std::string markup = decoded_markup(fd);
  Normalizer out(MAX_TEXT_BYTES);
  // A depth and not a flag, because these elements nest: after the end of a script inside the
  // head, text must stay hidden until the head ends too.
  std::size_t skip_depth = 0;
  scan_markup(markup, [&](const MarkupToken& token) {
    if (out.full()) return;
    if (token.kind == MarkupToken::Kind::text) {
      if (skip_depth == 0) feed_text_run(out, token.text);
      return;
    }
    std::string name = util::to_lower_ascii(token.name);
    if (name == "head" || name == "style" || name == "script") {
      if (token.closing) {
        // A stray closing tag must not wrap the unsigned depth round to a huge number, which would
        // hide the rest of the page.
        if (skip_depth > 0) --skip_depth;
      } else if (!token.self_closing) {
        ++skip_depth;
      }
      return;
    }
    // An opening or self-closing br breaks the line here; a closing one is caught by the list
    // below.
    if (name == "br" && !token.closing) {
      out.feed("\n");
      return;
    }
    if (!token.closing) return;
    static constexpr std::array<std::string_view, 13> line_ends = {
        "p", "br", "li", "tr", "div", "section", "article", "h1", "h2", "h3", "h4", "h5", "h6"};
    for (auto end : line_ends) {
      if (name == end) {
        out.feed("\n");
        return;
      }
    }
    // The tab after a row's last cell is trailing white space once the row ends, so the normaliser
    // removes it.
    if (name == "td" || name == "th") out.feed("\t");
  });
  return out.finish();
}

// The temporary descriptor lives until the end of the full expression, so it stays open for the
// whole call.
std::string html_text(const std::string& path) { return html_text(open_document(path).get()); }

// ---- Extraction -------------------------------------------------------------

std::optional<std::string> extract_text(int fd, const std::string& ext) {
  // Extensions are compared as given, so they must come in lower case and without the dot. An
  // unknown one gives none, not an error.
  if (ext == "txt" || ext == "csv" || ext == "md" || ext == "markdown") return plain_text_file(fd);
  if (ext == "htm" || ext == "html") return html_text(fd);
  if (ext == "pdf") return finish_text(pdf_text(fd));
  if (ext == "docx" || ext == "pptx" || ext == "xlsx") return office_text(fd, ext);
  return std::nullopt;
}

namespace {

// Must list the same extensions as extract_text() on a descriptor: the overloads that take a path
// refuse others before opening the file, so a type added there alone would not be reached through
// them.
bool has_reader(const std::string& ext) {
  for (std::string_view known : {"txt", "csv", "md", "markdown", "htm", "html", "pdf", "docx", "pptx", "xlsx"}) {
    if (ext == known) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> extract_text(const std::string& path, const std::string& ext) {
  if (!has_reader(ext)) return std::nullopt;
  return extract_text(open_document(path).get(), ext);
}

// ---- Passages -------------------------------------------------------------

namespace {

constexpr std::size_t PASSAGE_CHARS = 700;
// From this length on, a long line is cut at the next sentence end and need not fill the whole
// passage.
constexpr std::size_t SENTENCE_CUT_CHARS = 350;
// A blank line closes a passage that is at least this long; shorter paragraphs are gathered
// together.
constexpr std::size_t PARAGRAPH_CLOSE_CHARS = 400;
// A list item starts a new passage once the current one has this many characters, so very short
// items stay together.
constexpr std::size_t LIST_CLOSE_CHARS = 60;
constexpr std::size_t HEADING_CHARS = 80;

bool is_list_item(std::string_view t) {
  if (t.starts_with("*") || t.starts_with("-") || t.starts_with("\xE2\x80\xA2")) return true;
  // A mark that is absent yields npos, which the range test below rejects. "12. Text" has its mark
  // at 2 and counts as an item, "1234. Text" at 4 does not, and a mark at 0 has no number before
  // it.
  std::size_t mark = std::min({t.find('.'), t.find(')'), t.find("\xE3\x80\x81")});
  if (mark < 1 || mark > 3) return false;
  for (std::size_t i = 0; i < mark; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

bool ends_sentence(char32_t c, std::optional<char32_t> next) {
  // These marks end a sentence whatever follows, as no space is expected after them.
  if (c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F' || c == U'\uFF1B') return true;
  if (c != U'.' && c != U'!' && c != U'?' && c != U';') return false;
  // The ASCII marks need white space or the end of the line behind them, so "3.14" is not split.
  return !next || util::is_white_space(*next);
}

// A line longer than a passage, cut at sentence ends once a piece is long
// enough, and every 700 characters otherwise.
std::vector<std::string> split_long_line(std::string_view line) {
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t n = 0;
  for (util::Utf8Char c : util::Utf8Chars(line)) {
    std::optional<char32_t> next;
    if (c.end() < line.size()) next = util::utf8_char_at(line, c.end()).value;
    piece.append(line.substr(c.offset, c.size));
    bool sentence = c.valid && ends_sentence(c.value, next);
    // `n` counts the characters before this one, hence the + 1. A line of 1000 characters without
    // a sentence end gives pieces of 700 and 300.
    if ((sentence && n + 1 >= SENTENCE_CUT_CHARS) || (!sentence && n + 1 >= PASSAGE_CHARS)) {
      pieces.emplace_back(util::trim(piece));
      piece.clear();
      n = 0;
    } else {
      ++n;
    }
  }
  std::string_view rest = util::trim(piece);
  if (!rest.empty()) pieces.emplace_back(rest);
  return pieces;
}

// Gathers lines into passages. line() must see them in order, close() must follow the last one,
// and take() then hands the result over. Each passage carries the heading that was in force when
// it began.
class Chunker {
 public:
  explicit Chunker(bool markdown) : markdown_(markdown) {}

  void line(std::string_view raw) {
    std::string_view t = util::trim(raw);
    if (t.empty()) {
      // A shorter passage stays open, and the blank line is remembered so that it can be put back
      // if more text joins.
      if (current_chars_ >= PARAGRAPH_CLOSE_CHARS) close();
      paragraph_break_ = true;
      return;
    }
    if (markdown_ && t.starts_with('#')) {
      // Closing comes before the heading changes, so the text above keeps its old label. The
      // heading line itself is not dropped: it goes on below as the first line of the new passage.
      close();
      std::string_view title = t.substr(t.find_first_not_of('#') == std::string_view::npos
                                            ? t.size()
                                            : t.find_first_not_of('#'));
      title = util::trim(title);
      // A line of nothing but '#' clears the heading, so the passages after it have no label.
      heading_ = title.empty() ? std::nullopt : std::optional<std::string>(util::first_chars(title, HEADING_CHARS));
    }
    if (is_list_item(t) && current_chars_ >= LIST_CLOSE_CHARS) close();
    // Set only when a passage begins; later lines do not change it.
    if (current_.empty()) label_ = heading_;
    std::string_view kept = trim_end(raw);
    std::vector<std::string> pieces;
    if (util::char_count(kept) <= PASSAGE_CHARS) {
      pieces.emplace_back(kept);
    } else {
      pieces = split_long_line(kept);
    }
    bool first = true;
    for (const auto& piece : pieces) {
      std::size_t piece_chars = util::char_count(piece);
      // The separator is not part of this sum, so 350 characters joined to 350 by a blank line
      // make a passage of 702.
      if (!current_.empty() && current_chars_ + piece_chars > PASSAGE_CHARS) {
        close();
        label_ = heading_;
      } else if (!current_.empty()) {
        // Only the first piece of a line can follow a blank line; further pieces of the same line
        // are joined by a single newline.
        bool blank_line = first && paragraph_break_;
        current_ += blank_line ? "\n\n" : "\n";
        current_chars_ += blank_line ? 2 : 1;
      }
      current_ += piece;
      current_chars_ += piece_chars;
      first = false;
    }
    paragraph_break_ = false;
  }

  // A passage of nothing but white space is discarded. The heading stays in force for the next
  // one.
  void close() {
    std::string_view text = util::trim(current_);
    if (!text.empty()) passages_.push_back(Passage{std::string(text), label_});
    current_.clear();
    current_chars_ = 0;
  }

  std::vector<Passage> take() { return std::move(passages_); }

 private:
  bool markdown_;
  std::vector<Passage> passages_;
  std::string current_;
  std::size_t current_chars_ = 0;
  std::optional<std::string> label_;
  std::optional<std::string> heading_;
  bool paragraph_break_ = false;
};

}  // namespace

std::vector<Passage> chunk_passages(std::string_view text, bool markdown) {
  Chunker chunker(markdown);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // The last line may lack a newline; `pos` then moves past the end and the loop stops.
    if (nl == std::string_view::npos) nl = text.size();
    chunker.line(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // Without this the last passage would still be in the chunker and be lost.
  chunker.close();
  return chunker.take();
}

// Overwrites whatever labels the passages had with the page number.
void label_pages(std::vector<Passage>& passages, std::size_t page) {
  for (auto& passage : passages) passage.label = "p. " + std::to_string(page);
}

std::optional<std::vector<Passage>> document_passages(int fd, const std::string& ext) {
  if (ext != "pdf") {
    auto text = extract_text(fd, ext);
    if (!text) return std::nullopt;
    return chunk_passages(*text, ext == "md" || ext == "markdown");
  }
  std::vector<Passage> passages;
  std::size_t total = 0;
  auto pages = pdf_page_texts(fd);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string page = normalize_text(pages[i]);
    // Counts cleaned text, not the raw page, so white space that was removed does not use up the
    // limit.
    total += page.size();
    // The page that crosses the limit is left out whole, along with those after it.
    if (total > MAX_TEXT_BYTES) break;
    // Pages are chunked one at a time, so no passage spans two pages and each label holds for its
    // whole passage.
    auto page_passages = chunk_passages(page, false);
    // Page numbers start at 1 and count empty pages too, as `i` runs over the pages and not over
    // the passages.
    label_pages(page_passages, i + 1);
    for (auto& passage : page_passages) passages.push_back(std::move(passage));
  }
  return passages;
}

std::optional<std::vector<Passage>> document_passages(const std::string& path, const std::string& ext) {
  if (!has_reader(ext)) return std::nullopt;
  return document_passages(open_document(path).get(), ext);
}

}  // namespace orvix::doc_text
