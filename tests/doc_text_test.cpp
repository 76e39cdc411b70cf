// Document text: markup, text decoding, Office and PDF files through the real
// helper process, and the passage chunker.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>

#include "doc_text.hpp"
#include "error.hpp"
#include "support.hpp"
#include "util.hpp"
#include "util/unique_fd.hpp"

namespace orvix {
namespace doc_text_test {

using doc_text::Passage;
using testing::TempDir;
using testing::write_text;


// Holds what the document tests share: a directory for the input files and the helper
// configuration found at the start. That configuration is read and set through free functions, so
// it outlives any one test. SetUp installs the engine binary as helper, tests may then call
// set_helper as they like, and TearDown puts the saved value back. GoogleTest builds a new fixture
// object for each test, so the saved value is read afresh each time.
class DocText : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = doc_text::helper_config();
    // The arguments are the program to run, its time limit and its memory limit in bytes: 60
    // seconds and 1 GiB here, wide enough that only tests which lower them should meet them.
    doc_text::set_helper({testing::engine_bin(), std::chrono::seconds(60), std::uint64_t{1} << 30});
  }
  void TearDown() override { doc_text::set_helper(saved_); }

  // Hands the contents to the fixture writer as JSON text, which means strings in them must be
  // valid UTF-8: dump() throws on others. Returns the path of the written file.
  std::string fixture(const std::string& command, const std::string& name, const nlohmann::json& contents) {
    testing::write_document_fixture(command, dir_.file(name), contents.dump());
    return dir_.file(name);
  }
  std::string zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    // Starting from an explicit array makes an empty entry list dump as [] and not as null. Each
    // entry then becomes a two-element array of name and data, which keeps the order of the list
    // and would allow repeated names, unlike a JSON object.
    nlohmann::json zip_entries = nlohmann::json::array();
    for (const auto& [entry, data] : entries) zip_entries.push_back({entry, data});
    return fixture("zip", name, zip_entries);
  }
  std::string pdf(const std::string& name, const nlohmann::json& pages) { return fixture("pdf", name, pages); }
  std::string file(const std::string& name, const std::string& bytes) {
    write_text(dir_.file(name), bytes);
    return dir_.file(name);
  }
  // The error text of a failing call, or "no error".
  template <typename F>
  static std::string error_of(F&& body) {
    // Only Error is caught; an exception of another type leaves the helper and fails the test. A
    // call that succeeds gives a plain string too, so a comparison with the expected message shows
    // what happened.
    try {
      body();
    } catch (const Error& e) {
      return e.chained();
    }
    return "no error";
  }

  TempDir dir_;
  doc_text::HelperConfig saved_;
};

std::vector<std::string> texts(const std::vector<Passage>& passages) {
  std::vector<std::string> out;
  for (const auto& p : passages) out.push_back(p.text);
  return out;
}

std::vector<std::size_t> sizes(const std::vector<Passage>& passages) {
  std::vector<std::size_t> out;
  for (const auto& p : passages) out.push_back(util::lossy_utf8(p.text).size());
  return out;
}

std::vector<std::optional<std::string>> labels(const std::vector<Passage>& passages) {
  std::vector<std::optional<std::string>> out;
  for (const auto& p : passages) out.push_back(p.label);
  return out;
}

// ---- Markup ---------------------------------------------------------------

std::string tokens(std::string_view input) {
  // Writes the token stream as one string: text as [text], a tag as <name|attributes>, with a
  // slash before the name for a closing tag and before the final > for a self-closing one. The
  // brackets make token borders visible, so two adjacent text tokens do not look like one.
  std::string out;
  doc_text::scan_markup(input, [&](const doc_text::MarkupToken& t) {
    if (t.kind == doc_text::MarkupToken::Kind::text) {
      out += "[" + std::string(t.text) + "]";
    } else {
      out += std::string("<") + (t.closing ? "/" : "") + std::string(t.name) + "|" + std::string(t.attributes) +
             (t.self_closing ? "/" : "") + ">";
    }
  });
  return out;
}

// A '<' with no '>' after it is text, so "a < b" gives two text tokens, while "< p>" is a tag with
// an empty name. An unclosed comment swallows the rest, but an unclosed CDATA section still yields
// its content. Quotes do not protect a '>': the tag ends at the first one, and the remainder of
// the attribute becomes text.
TEST(Markup, TokenizerCases) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"a < b", "[a ][< b]"},
      {"x<!-- never closed <p>", "[x]"},
      {"<!DOCTYPE html><?xml version=\"1.0\"?>t", "[t]"},
      {"<a href=\"x\">y</a>", "<a|href=\"x\">[y]</a|>"},
      {"<br/><br />< p>", "<br|/><br|/><|p>"},
      {"<![CDATA[a<b]]>c<![CDATA[open", "[a<b][c][open]"},
      {"<>", "<|>"},
      {"<a title=\"1>2\">", "<a|title=\"1>[2\">]"},
      {"<w:t\xE3\x80\x80x>", "<w:t|x>"},  // a non-ASCII space ends the name too
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.input), c.expected) << c.input;
}

// A reference that cannot be decoded stays in the text as written: unknown names, a surrogate
// (D800), a value above 10FFFF, no digits, or no closing semicolon. A lone '&' does not stop the
// next one from being read, so "&&amp;" gives "&&". In the case that gives "A", the semicolon is
// the eleventh byte after the '&', the last place where it still counts.
TEST(Markup, EntityCases) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"a &amp; b", "a & b"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"c&nbsp;d", "c d"},
      {"&#233;&#xE9;&#XE9;", "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"&unknown; &#xD800; &#x110000; &#; &#x;", "&unknown; &#xD800; &#x110000; &#; &#x;"},
      {"&amp &amp;", "&amp &"},
      {"&#0000000000065;", "&#0000000000065;"},  // ";" beyond the 11 bytes after "&"
      {"&#000000065;", "A"},
      {"&&amp;", "&&"},
      {"no references", "no references"},
  };
  for (const auto& c : cases) EXPECT_EQ(doc_text::decode_entities(c.input), c.expected) << c.input;
}

// Shows how tags turn into layout: block ends and br (also written </br>) break the line, cells
// are parted by tabs and rows by newlines. Script and style content is dropped whatever the case
// of the tag, but a stray </script> or a self-closed <script/> must not hide the text after it.
// Several blank lines between items shrink to one.
TEST_F(DocText, HtmlReader) {
  struct Case {
    std::string html, expected;
  } cases[] = {
      {"<p>a &amp; b</p><p>c&nbsp;d</p>", "a & b\nc d"},
      {"<head><title>T</title></head><body>x</body>", "x"},
      {"a<BR>b<br/>c</br>d", "a\nb\nc\nd"},
      {"</script>visible<script>hidden</script>after", "visibleafter"},
      {"<script/>shown<STYLE>p{}</STYLE>", "shown"},
      {"<table><tr><td>1</td><td>2</td></tr><tr><th>3</th></tr></table>", "1\t2\n3"},
      {"<h2>Title</h2><div>&#xD800; &unknown;</div>", "Title\n&#xD800; &unknown;"},
      {"<ul><li>one</li>\n\n\n<li>two</li></ul>", "one\n\ntwo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doc_text::extract_text(file("page.html", c.html), "html"), c.expected) << c.html;
  }
  // The "htm" extension reads the same way, with a byte-order mark.
  EXPECT_EQ(doc_text::extract_text(file("page.htm", "\xEF\xBB\xBF<p>x</p>"), "htm"), "x");
}

// Long text runs of a page are cleaned up in pieces; no piece may split a
// character or a character reference, and the text is what the same run
// gives when decoded at once.
TEST_F(DocText, LongHtmlTextRunsReadInPieces) {
  // Three bytes at a time gives 70002 bytes. As 65536 is not a multiple of three, a cut at that
  // offset would land inside a character.
  std::string wide;
  while (wide.size() < 70000) wide += "\xE6\x96\x87";
  // The lengths put the delicate bytes around offset 65536 of the run. In the first case "&amp;"
  // fills offsets 65530 to 65534 and "&#x41;" starts at 65535, so it straddles the border; in the
  // second only the semicolon of "&lt;" lies beyond it. In the third the lone '&' is the last byte
  // before the border, with 65536 letters after it.
  struct Case {
    std::string run;
  } cases[] = {
      {std::string(65530, 'a') + "&amp;&#x41;" + std::string(1000, 'b')},  // references across the piece's end
      {std::string(65536 - 3, 'a') + "&lt;" + std::string(70000, 'c')},
      {std::string(65535, 'a') + "&" + std::string(65536, 'd') + "&gt;"},  // an '&' that is no reference
      {wide + "\n" + wide},                                               // characters across the piece's end
      {std::string(65520, ' ') + "&nbsp;" + std::string(65536, ' ') + "x"},
      {std::string(600000, 'e') + "&amp;"},  // past the text cap
  };
  int index = 0;
  for (const auto& c : cases) {
    // The same run is repeated inside a script element, where it must add nothing; the expected
    // text is therefore built from one copy only.
    auto text = doc_text::extract_text(file("long.html", "<p>" + c.run + "</p><script>" + c.run + "</script>"), "html");
    // The reference result decodes the whole run in one call and then applies the same final
    // clean-up, so the test needs no hand-written output for these long inputs.
    EXPECT_EQ(text, doc_text::finish_text(doc_text::decode_entities(c.run))) << "case " << index;
    ++index;
  }
}

// ---- Text files -----------------------------------------------------------

TEST_F(DocText, TextDecoding) {
  // Inputs with zero bytes are built with an explicit length, as a plain literal would end at the
  // first zero. Some literals are split, as in "a\xFF" "b", because a hex escape would otherwise
  // take the following 'b' as another digit.
  struct Case {
    std::string bytes, expected;
  } cases[] = {
      {std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {std::string("\xFF\xFEh\0i\0!", 7), "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {std::string("\xFE\xFF\0h\0i\0", 7), "hi"},
      {"\xEF\xBB\xBF", ""},
      {"\xFF\xFE", ""},
      {"\xEF\xBB\xBFhi", "hi"},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},  // a surrogate pair
      {std::string("\xFF\xFE\x3D\xD8x\0", 6), "\xEF\xBF\xBDx"},          // an unpaired one
      {"a\xFF" "b\xE2\x82", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"\xEF\xBB", "\xEF\xBF\xBD"},
  };
  // UTF-16 is recognised by its byte-order mark in either byte order, and a single byte left over
  // at the end is dropped. The units D83D and DE00 combine to U+1F600, the four-byte sequence
  // expected here. A broken or cut-off UTF-8 sequence gives one replacement character, also when
  // it is the first two bytes of a byte-order mark.
  for (const auto& c : cases) {
    EXPECT_EQ(doc_text::decode_text_bytes(c.bytes), c.expected);
    // Reading the file adds a clean-up step after decoding, so the expected text is trimmed here
    // but not in the direct call above.
    EXPECT_EQ(doc_text::extract_text(file("t.txt", c.bytes), "txt"), util::trim(c.expected));
  }
}

// Trailing white space goes from each line, including the carriage return and the ideographic
// space U+3000, but indentation stays. Blank lines at both ends go, and a run of them between
// lines shrinks to one. A line holding only spaces or tabs counts as blank.
TEST(Normalize, LineCleanUp) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"\n\n  \nfirst\n\n\n\nsecond\n", "first\n\nsecond"},
      {"  lead and trail  \r\nnext\t \u3000", "  lead and trail\nnext"},
      {"a\n \n\t\nb\n\n", "a\n\nb"},
      {"", ""},
      {" \n \n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(doc_text::normalize_text(c.input), c.expected) << c.input;
}

TEST_F(DocText, LargeTextIsCutAtACharacterBoundary) {
  std::string ascii(600 * 1024, 'a');
  // A newline after each 100 letters gives lines with nothing to clean up, so the result must
  // equal the first MAX_TEXT_BYTES bytes of the input exactly.
  for (std::size_t i = 100; i < ascii.size(); i += 101) ascii[i] = '\n';
  auto text = doc_text::extract_text(file("big.txt", ascii), "txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), doc_text::MAX_TEXT_BYTES);
  EXPECT_EQ(*text, ascii.substr(0, doc_text::MAX_TEXT_BYTES));

  std::string wide;
  while (wide.size() < 600 * 1024) wide += "\xE6\x96\x87";  // three bytes each
  text = doc_text::extract_text(file("big.md", wide), "md");
  ASSERT_TRUE(text);
  EXPECT_LE(text->size(), doc_text::MAX_TEXT_BYTES);
  // With characters of three bytes, backing up to a character boundary can cost at most two bytes;
  // losing more would mean that the cut gave up whole characters.
  EXPECT_GT(text->size(), doc_text::MAX_TEXT_BYTES - 3);
  EXPECT_TRUE(util::is_valid_utf8(*text));
}

// Text files are read piece by piece and stop early; the result must be what
// reading the whole file gives.
TEST_F(DocText, ReadingInPiecesMatchesTheWholeFile) {
  std::string spaces(700 * 1024, ' ');
  // Each round adds characters of two, three and four bytes and a space, ten bytes in all, so
  // characters of several widths lie along the line.
  std::string wide_line;
  while (wide_line.size() < 70000) wide_line += "\xC3\xA9\xE6\x96\x87\xF0\x9F\x98\x80 ";
  std::string utf16 = "\xFF\xFE";
  // Surrogate pairs take four bytes and the newlines two, so each newline shifts the following
  // pairs by half a pair. Over the whole file, pairs therefore begin both on and between multiples
  // of four.
  for (int i = 0; i < 200000; ++i) utf16 += i % 50 == 0 ? std::string("\n\0", 2) : std::string("\x3D\xD8\x00\xDE", 4);
  // The last three cases aim at single offsets. After 65535 letters the three-byte euro sign has
  // one byte before 65536 and two after it, and after 524287 letters it lies the same way across
  // 524288. In the last case the spaces run from 524281 to 524300, so white space covers 524288
  // and a letter follows it.
  std::string cases[] = {
      spaces + "x",                                   // white space that a later letter keeps
      "start\n" + spaces + "\nend",                   // white space that trimming drops
      "start\n" + spaces + spaces + "\n\n\nend\n",    // the same past two caps
      wide_line + "\n" + wide_line + wide_line,       // characters split between reads
      std::string(300000, '\n') + "late text",        // blank lines before any text
      utf16,                                          // UTF-16 pairs split between reads
      std::string(65535, 'a') + "\xE2\x82\xAC" + std::string(600000, 'b'),
      std::string(524287, 'a') + "\xE2\x82\xAC tail",
      std::string(524280, 'a') + "\n" + std::string(20, ' ') + "b",
  };
  int index = 0;
  for (const auto& bytes : cases) {
    auto text = doc_text::extract_text(file("case.txt", bytes), "txt");
    ASSERT_TRUE(text);
    // The whole-file path, decode and then finish, serves as the reference, so a difference points
    // at the piecewise reading.
    EXPECT_EQ(*text, doc_text::finish_text(doc_text::decode_text_bytes(bytes))) << "case " << index;
    ++index;
  }
}

TEST_F(DocText, ReaderChoiceAndFileErrors) {
  std::string path = file("note.txt", "plain");
  EXPECT_EQ(doc_text::extract_text(path, "csv"), "plain");
  // Extensions are matched by case, so callers must pass them in lower case. An extension without
  // a reader gives nullopt and not an error, which keeps "not supported" apart from "could not be
  // read".
  EXPECT_EQ(doc_text::extract_text(path, "TXT"), std::nullopt);
  EXPECT_EQ(doc_text::extract_text(path, "PDF"), std::nullopt);
  EXPECT_EQ(doc_text::extract_text(path, "rtf"), std::nullopt);
  EXPECT_EQ(doc_text::document_passages(path, "rtf"), std::nullopt);
  for (std::string ext : {"txt", "html", "pdf", "docx"}) {
    // Readers that use the helper must report a missing file with the same system message as the
    // text readers, not as a damaged document.
    EXPECT_EQ(error_of([&] { doc_text::extract_text(dir_.file("missing"), ext); }), "No such file or directory")
        << ext;
  }
  // A FIFO where a document was is refused at once: nobody writes to it.
  const auto fifo = dir_.file("pipe.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (std::string ext : {"txt", "md", "html", "pdf", "docx", "xlsx"}) {
    EXPECT_EQ(error_of([&] { doc_text::document_passages(fifo, ext); }), "not a regular file") << ext;
  }
}

// A document opened once is read through its descriptor: the name may lead
// elsewhere by then (a FIFO swapped in, the file removed), and the
// descriptor's own position does not matter.
TEST_F(DocText, ReadersReadTheOpenedFile) {
  const auto txt = file("note.txt", "the note as it was opened");
  const auto html = file("page.html", "<p>the page as it was opened</p>");
  const auto pdf_file = pdf("doc.pdf", {"the pdf as it was opened"});
  const auto docx = zip("doc.docx", {{"word/document.xml", "<w:p><w:t>the docx as it was opened</w:t></w:p>"}});
  // Runs the whole list twice, first with the engine as helper and then with none, since the open
  // descriptor has to reach the reader in both setups.
  for (const auto& helper : {std::optional<std::string>(testing::engine_bin()), std::optional<std::string>()}) {
    doc_text::set_helper({helper, std::chrono::seconds(60), std::uint64_t{1} << 30});
    for (const auto& [path, ext, expected] : {std::tuple{txt, "txt", "the note as it was opened"},
                                              std::tuple{html, "html", "the page as it was opened"},
                                              std::tuple{pdf_file, "pdf", "the pdf as it was opened"},
                                              std::tuple{docx, "docx", "the docx as it was opened"}}) {
      auto fd = doc_text::open_document(path);
      const auto moved = path + ".moved";
      // From here the path names a FIFO while the descriptor still refers to the document, so a
      // reader that opened the name again would not get the expected text.
      ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      // Moves the shared file offset into the content. Both calls below use this one descriptor
      // and must still return the full text, so neither may rely on the offset it finds.
      ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
      EXPECT_EQ(doc_text::extract_text(fd.get(), ext), expected) << ext << (helper ? " in the helper" : "");
      auto passages = doc_text::document_passages(fd.get(), ext);
      ASSERT_TRUE(passages);
      ASSERT_EQ(passages->size(), 1u);
      EXPECT_EQ(passages->front().text, expected);
      // Undoes the swap, because the second round opens the same four paths again.
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0);
    }
  }
}

// A huge sparse document costs the engine at most what its reader keeps:
// the text cap, the markup cap, or nothing past the helper's answer (a PDF
// is parsed in the helper alone, under its memory and time limits).
TEST_F(DocText, HugeSparseDocumentsStaySmall) {
  constexpr off_t kHuge = off_t{6} << 30;
  for (std::string ext : {"txt", "csv", "md", "html", "htm", "docx"}) {
    const auto path = dir_.file("huge." + ext);
    {
      // The inner block closes the descriptor before the file is read. Extending with ftruncate
      // leaves a hole that reads as zero bytes, so the 6 GiB file needs hardly any disk space.
      util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd.valid());
      ASSERT_EQ(::pwrite(fd.get(), "<p>start</p>\n", 13, 0), 13);
      ASSERT_EQ(::ftruncate(fd.get(), kHuge), 0);
    }
    // ru_maxrss is a peak that does not fall again, so the difference of two readings shows how
    // far this call raised it. RUSAGE_SELF leaves out child processes, so memory used in the
    // helper does not count.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::optional<std::string> text;
    std::string error = error_of([&] { text = doc_text::extract_text(path, ext); });
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Either outcome is accepted: text within the cap, or a refusal that reads as damaged. The
    // docx case, for one, is not a zip archive at all.
    if (text) {
      EXPECT_LE(text->size(), doc_text::MAX_TEXT_BYTES) << ext;
    } else {
      EXPECT_EQ(error.rfind("damaged: ", 0), 0u) << ext << ": " << error;
    }
    // ru_maxrss is in KiB; reading the file whole would add gigabytes.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 512 * 1024) << ext;
    ::unlink(path.c_str());
  }
}

// ---- Office files ---------------------------------------------------------

TEST_F(DocText, WordDocuments) {
  // Runs within a paragraph join without a space, so "Hel" and "lo" give one word; w:tab and w:br
  // become a tab and a newline. Only w:t carries text, which is why the w:instrText content is
  // absent.
  auto docx = zip("split.docx",
                  {{"word/document.xml",
                    "<?xml version=\"1.0\"?><w:document><w:body>"
                    "<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t xml:space=\"preserve\">lo</w:t></w:r></w:p>"
                    "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b &amp; c</w:t><w:br/><w:t>d</w:t></w:r>"
                    "<w:instrText>not text</w:instrText></w:p></w:body></w:document>"}});
  EXPECT_EQ(doc_text::extract_text(docx, "docx"), "Hello\na\tb & c\nd");

  // rfind with start position 0 is a prefix test. The part after the prefix is left open, so the
  // test does not depend on the exact detail that follows.
  EXPECT_EQ(error_of([&] { doc_text::extract_text(file("noise.docx", "PK\x03\x04 random bytes"), "docx"); })
                .rfind("damaged: not a valid Office file: ", 0),
            0u);
  auto no_body = zip("empty.docx", {{"word/other.xml", "<w:t>x</w:t>"}});
  EXPECT_EQ(error_of([&] { doc_text::extract_text(no_body, "docx"); }), "damaged: no document body");
  // These bytes are passed as hex because the JSON dump in the fixture throws on strings that are
  // not UTF-8. A body that does not decode gives the same error as an archive without one.
  auto bad_utf8 = zip("latin.docx", {{"word/document.xml", "hex:3c773a743ee93c2f773a743e"}});
  EXPECT_EQ(error_of([&] { doc_text::extract_text(bad_utf8, "docx"); }), "damaged: no document body");
}

TEST_F(DocText, Presentations) {
  auto slide = [](const std::string& text) {
    return "<p:sld><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></p:sld>";
  };
  // The entries are stored out of order on purpose: slides follow their number, so 2 comes before
  // 10, which sorting by name would reverse. Blank and undecodable slides, a slide name without a
  // number and the notes add nothing, not even an extra separator.
  auto pptx = zip("deck.pptx", {{"ppt/slides/slide10.xml", slide("ten")},
                                {"ppt/slides/slide2.xml", slide("two")},
                                {"ppt/slides/slide3.xml", slide("  ")},
                                {"ppt/slides/slide4.xml", "hex:ff"},
                                {"ppt/slides/slideX.xml", slide("no number")},
                                {"ppt/notesSlides/notesSlide1.xml", slide("notes")},
                                {"ppt/slides/slide1.xml", "<a:p><a:t>one</a:t></a:p><a:p><a:t>more</a:t></a:p>"}});
  EXPECT_EQ(doc_text::extract_text(pptx, "pptx"), "one\nmore\n\ntwo\n\nten");
}

TEST_F(DocText, Workbooks) {
  // Shared strings are looked up by position from 0, and the empty <si/> takes position 2; were it
  // skipped, index 2 would show "three". Index 1 joins its two runs without the phonetic text, and
  // index 7 is out of range and gives nothing. A formula cell shows its stored value 42. Empty
  // cells leave no tab, the empty second row no line, and a blank line parts the sheets.
  auto xlsx = zip(
      "book.xlsx",
      {{"xl/sharedStrings.xml",
        "<sst><si><t>zero</t></si><si><r><t>sp</t></r><r><t>lit</t></r><rPh><t>PHONETIC</t></rPh></si>"
        "<si/><si><t>three</t></si><si><t>four</t></si></sst>"},
       {"xl/worksheets/sheet1.xml",
        "<sheetData><row r=\"1\"><c r=\"A1\" t=\"b\"><v> 1 </v></c><c t=\"b\"><v>0</v></c>"
        "<c r=\"C1\" s=\"2\" t=\"s\"><v>1</v></c><c t=\"s\"><v>7</v></c><c t=\"s\"><v>2</v></c>"
        "<c><f>SUM(A1)</f><v>42</v></c><c t=\"inlineStr\"><is><t>in &lt;line&gt;</t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\"/><c><v> </v></c></row><row><c t=\"s\"><v>0</v></c></row></sheetData>"},
       {"xl/worksheets/sheet2.xml", "<sheetData><row><c><v>second</v></c></row></sheetData>"}});
  EXPECT_EQ(doc_text::extract_text(xlsx, "xlsx"), "TRUE\tFALSE\tsplit\t42\tin <line>\nzero\n\nsecond");
}

// ---- Passages -------------------------------------------------------------

TEST(Chunker, Sizes) {
  std::string a300(300, 'a'), b300(300, 'b'), c150(150, 'c');
  // Lines are packed while the passage stays within 700 characters: 300 + 1 + 300 makes 601, and
  // another newline with 150 would make 752, so the last line stands alone. A single line of 1500
  // is cut into 700, 700 and 100.
  EXPECT_EQ(sizes(doc_text::chunk_passages(a300 + "\n" + b300 + "\n" + c150, false)),
            (std::vector<std::size_t>{601, 150}));
  EXPECT_EQ(sizes(doc_text::chunk_passages(std::string(1500, 'x'), false)),
            (std::vector<std::size_t>{700, 700, 100}));

  std::string p100(100, 'p');
  auto three = doc_text::chunk_passages(p100 + "\n\n" + p100 + "\n\n\n" + p100, false);
  // Short paragraphs share a passage and keep one blank line between them, even where the input
  // had two.
  EXPECT_EQ(texts(three), (std::vector<std::string>{p100 + "\n\n" + p100 + "\n\n" + p100}));

  std::string p450(450, 'q');
  // Two blocks of 450 would need more than 700 characters together, so they stay apart whether a
  // blank line or a single newline divides them.
  EXPECT_EQ(sizes(doc_text::chunk_passages(p450 + "\n\n" + p450, false)), (std::vector<std::size_t>{450, 450}));
  EXPECT_EQ(sizes(doc_text::chunk_passages(p450 + "\n" + p450, false)), (std::vector<std::size_t>{450, 450}));
  // Input without any visible text gives an empty list, not one empty passage.
  EXPECT_TRUE(doc_text::chunk_passages("", false).empty());
  EXPECT_TRUE(doc_text::chunk_passages("\n  \n\t\n", true).empty());
}

TEST(Chunker, SentenceCuts) {
  // A period and a space every 100 characters: cuts after characters 400 and 800.
  std::string sentence = std::string(98, 's') + ". ";
  std::string line;
  for (int i = 0; i < 10; ++i) line += sentence;
  line.pop_back();
  auto passages = doc_text::chunk_passages(line, false);
  ASSERT_EQ(passages.size(), 2u);
  EXPECT_EQ(passages[0].text, line.substr(0, 399));
  // The space at each cut is dropped, so the pieces have 399, 399 and 199 characters. The last two
  // fit together, 399 + 1 + 199 = 599, and are joined with a newline where the space had been.
  EXPECT_EQ(passages[1].text, line.substr(400, 399) + "\n" + line.substr(800));

  std::string chinese;
  for (int i = 0; i < 25; ++i) {
    for (int j = 0; j < 39; ++j) chinese += "\xE5\xAD\x97";
    chinese += "\xE3\x80\x82";
  }
  auto cjk = doc_text::chunk_passages(chinese, false);
  ASSERT_FALSE(cjk.empty());
  // Sentences here have 40 characters, so 360 characters are nine whole sentences; the factor 3
  // turns characters into UTF-8 bytes for substr. The full stop ends a sentence here although no
  // space follows it.
  EXPECT_EQ(cjk[0].text, chinese.substr(0, 360 * 3));

  // "3.14" and "e.g.x" are no sentence ends: the cut falls at 700 characters.
  std::string numbers;
  while (numbers.size() < 1000) numbers += "pi=3.14,e.g.x,";
  EXPECT_EQ(sizes(doc_text::chunk_passages(numbers.substr(0, 1000), false))[0], 700u);
}

TEST(Chunker, ListItems) {
  std::string items;
  for (int i = 0; i < 10; ++i) items += "- item " + std::string(23, 'a' + i) + "\n";
  // Each item line has 30 characters. A passage of 30 is still too short to be closed by the next
  // item, but one of 61 is long enough, so the ten items pair up into five passages.
  EXPECT_EQ(doc_text::chunk_passages(items, false).size(), 5u);

  auto intro = doc_text::chunk_passages("The steps are:\n1. first " + std::string(60, 'x') + "\n2) second", false);
  // The 14 characters of the introduction are too few to stand alone, so the first item stays with
  // them; at 84 characters the passage is long enough for the second item to open a new one.
  EXPECT_EQ(texts(intro), (std::vector<std::string>{"The steps are:\n1. first " + std::string(60, 'x'), "2) second"}));

  // "2024." and "a)" are not list items; "3、" and "•" are.
  std::string long_line(70, 'z');
  EXPECT_EQ(doc_text::chunk_passages(long_line + "\n2024. year\na) letter", false).size(), 1u);
  EXPECT_EQ(doc_text::chunk_passages(long_line + "\n3\xE3\x80\x81 item", false).size(), 2u);
  EXPECT_EQ(doc_text::chunk_passages(long_line + "\n\xE2\x80\xA2 bullet", false).size(), 2u);
}

TEST(Chunker, MarkdownHeadings) {
  // A heading line starts a passage and stays in its text, while the label holds only the words. A
  // bare "###" also starts one and clears the label, so "Intro" does not carry over to it. No
  // space is needed after the marks, as "#tag" shows.
  auto md = doc_text::chunk_passages("# Intro\nHello there.\n###\nplain\n#tag\nbody", true);
  ASSERT_EQ(md.size(), 3u);
  EXPECT_EQ(md[0], (Passage{"# Intro\nHello there.", "Intro"}));
  EXPECT_EQ(md[1], (Passage{"###\nplain", std::nullopt}));
  EXPECT_EQ(md[2], (Passage{"#tag\nbody", "tag"}));

  auto plain = doc_text::chunk_passages("# Intro\nHello there.", false);
  EXPECT_EQ(plain, (std::vector<Passage>{{"# Intro\nHello there.", std::nullopt}}));

  std::string title(100, 'h');
  auto long_heading = doc_text::chunk_passages("## " + title + "\ntext", true);
  // Labels stop at 80 characters; the passage text itself is not shortened by this.
  EXPECT_EQ(long_heading[0].label, title.substr(0, 80));

  // Passages cut inside a section keep its heading.
  auto section = doc_text::chunk_passages("# S\n" + std::string(690, 'a') + "\n" + std::string(50, 'b'), true);
  EXPECT_EQ(labels(section), (std::vector<std::optional<std::string>>{"S", "S"}));
}

TEST_F(DocText, MarkdownFilesGetHeadingLabels) {
  std::string text = "# Intro\nSome words.\n";
  // The extension alone decides whether headings are recognised: the same bytes get a label as md
  // and markdown but none as txt.
  EXPECT_EQ(doc_text::document_passages(file("a.md", text), "md"),
            (std::vector<Passage>{{"# Intro\nSome words.", "Intro"}}));
  EXPECT_EQ(doc_text::document_passages(file("a.markdown", text), "markdown"),
            (std::vector<Passage>{{"# Intro\nSome words.", "Intro"}}));
  EXPECT_EQ(doc_text::document_passages(file("a.txt", text), "txt"),
            (std::vector<Passage>{{"# Intro\nSome words.", std::nullopt}}));
}

// ---- PDF files --------------------------------------------------------------

TEST_F(DocText, PdfPagesAndLabels) {
  // The null page has no text and so gives no passage, yet it keeps its place in the count: the
  // next label is "p. 3" and pdf_page_texts still returns three entries. In the joined text it
  // leaves no extra gap.
  auto path = pdf("three.pdf", {"Page one text.", nullptr, "Third page\nsecond line"});
  auto passages = doc_text::document_passages(path, "pdf");
  ASSERT_TRUE(passages);
  EXPECT_EQ(labels(*passages), (std::vector<std::optional<std::string>>{"p. 1", "p. 3"}));
  EXPECT_EQ((*passages)[0].text, "Page one text.");
  EXPECT_EQ((*passages)[1].text, "Third page\nsecond line");
  EXPECT_EQ(doc_text::pdf_page_texts(path).size(), 3u);
  EXPECT_EQ(doc_text::extract_text(path, "pdf"), "Page one text.\n\nThird page\nsecond line");
}

TEST_F(DocText, ImageOnlyPdfHasNoText) {
  auto path = pdf("scan.pdf", {"IMAGE", "IMAGE"});
  // A readable PDF without text gives an empty list, not nullopt, which is the answer for
  // extensions without a reader.
  EXPECT_EQ(doc_text::document_passages(path, "pdf"), std::vector<Passage>{});
  EXPECT_EQ(doc_text::extract_text(path, "pdf"), "");
  EXPECT_EQ(doc_text::pdf_page_texts(path), (std::vector<std::string>{"", ""}));
}

TEST_F(DocText, DamagedPdf) {
  auto path = file("bad.pdf", "%PDF-1.4\n garbage \x01\x02 not a document");
  std::string error = error_of([&] { doc_text::document_passages(path, "pdf"); });
  EXPECT_EQ(error.rfind("damaged: ", 0), 0u) << error;
  EXPECT_EQ(error.find("error"), std::string::npos) << error;  // the library's message, without its prefix
  // Both entry points must report a damaged file in the same words.
  EXPECT_EQ(error_of([&] { doc_text::extract_text(path, "pdf"); }), error);
}

// The page cap is counted on normalised text; a stand-in helper answers with
// pages of 200,000 bytes plus trailing spaces that normalising removes.
TEST_F(DocText, LongPdfStopsAtTheTextCap) {
  // The script shows the answer format: a line "ok", then for each page its length in bytes, a
  // newline and the page itself. A page is 400 lines of 503 bytes, 201200 in all, and 400 lines of
  // 500 once the three trailing spaces are gone.
  std::string helper = file("pages.py",
                            "#!/usr/bin/python3\n"
                            "import sys\n"
                            "page = ('w' * 499 + '   \\n') * 400\n"
                            "sys.stdout.write('ok\\n' + ''.join('%d\\n%s' % (len(page), page) for _ in range(4)))\n");
  ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
  doc_text::set_helper({helper, std::chrono::seconds(60), std::uint64_t{1} << 30});
  // The content hardly matters, as the script does not look at its input.
  auto path = file("long.pdf", "%PDF-1.4");
  auto passages = doc_text::document_passages(path, "pdf");
  ASSERT_TRUE(passages);
  ASSERT_FALSE(passages->empty());
  EXPECT_EQ(passages->front().label, "p. 1");
  // Passages end with page 2 although four pages were sent, while the text taken from the same
  // answer below is filled up to the cap exactly.
  EXPECT_EQ(passages->back().label, "p. 2");
  auto text = doc_text::extract_text(path, "pdf");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), doc_text::MAX_TEXT_BYTES);
  // Two cleaned lines of 500 bytes and one more letter make 1001, which proves that the trailing
  // spaces are gone.
  EXPECT_EQ(text->substr(0, 1001), std::string(499, 'w') + "\n" + std::string(499, 'w') + "\n" + "w");
}

// A helper that crashes, hangs or runs out of memory makes the file read as
// damaged; this process goes on and the next file reads normally.
TEST_F(DocText, HelperFailuresReadAsDamagedFiles) {
  auto good_pdf = pdf("good.pdf", {"fine"});
  auto docx = zip("a.docx", {{"word/document.xml", "<w:p><w:t>ok</w:t></w:p>"}});
  std::string crash = file("crash.sh", "#!/bin/sh\nkill -SEGV $$\n");
  // With exec, sleep replaces the shell and keeps its process id, so ending the helper ends the
  // sleep too and leaves no child behind.
  std::string hang = file("hang.sh", "#!/bin/sh\nexec sleep 30\n");
  std::string babble = file("babble.sh", "#!/bin/sh\necho nonsense\n");
  for (const auto& script : {crash, hang, babble}) {
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    // The limit of 500 milliseconds is far below the 30 seconds of the hanging script, so that
    // case ends by timeout and the test stays short.
    doc_text::set_helper({script, std::chrono::milliseconds(500), std::uint64_t{1} << 30});
    EXPECT_EQ(error_of([&] { doc_text::document_passages(good_pdf, "pdf"); }), "damaged: unreadable PDF");
    EXPECT_EQ(error_of([&] { doc_text::extract_text(good_pdf, "pdf"); }), "damaged: unreadable PDF");
    EXPECT_EQ(error_of([&] { doc_text::extract_text(docx, "docx"); }), "damaged: unreadable docx file");
  }
  // Goes back to the real helper to show that the failures left nothing behind in this process
  // that disturbs later reads.
  doc_text::set_helper({testing::engine_bin(), std::chrono::seconds(60), std::uint64_t{1} << 30});
  EXPECT_EQ(doc_text::extract_text(good_pdf, "pdf"), "fine");
  EXPECT_EQ(doc_text::extract_text(docx, "docx"), "ok");
}

TEST_F(DocText, HelperMemoryLimit) {
  std::string page;
  for (int i = 0; i < 30; ++i) page += std::to_string(i) + std::string(1000, 'i') + "\n";
  auto path = pdf("dense.pdf", {page});
  // With a limit of 1 MiB the engine cannot do its work, and the failure must read like any other
  // helper failure. The same file is then read under 1 GiB, which shows that the limit was the
  // cause and not the document.
  doc_text::set_helper({testing::engine_bin(), std::chrono::seconds(60), std::uint64_t{1} << 20});
  EXPECT_EQ(error_of([&] { doc_text::extract_text(path, "pdf"); }), "damaged: unreadable PDF");
  doc_text::set_helper({testing::engine_bin(), std::chrono::seconds(60), std::uint64_t{1} << 30});
  auto text = doc_text::extract_text(path, "pdf");
  ASSERT_TRUE(text);
  // The page holds 30000 of these letters; the lower bound leaves room for some loss in extraction
  // while still proving that the bulk arrived.
  EXPECT_GT(std::count(text->begin(), text->end(), 'i'), 25000);
}

TEST_F(DocText, ReadersRunInProcessWithoutAHelper) {
  // Without a helper program the readers work in this process. Texts and the start of the error
  // message must match those of the helper path, so callers need not know which one ran.
  doc_text::set_helper({std::nullopt, std::chrono::seconds(60), 0});
  EXPECT_EQ(doc_text::extract_text(pdf("p.pdf", {"in process"}), "pdf"), "in process");
  EXPECT_EQ(doc_text::extract_text(zip("a.docx", {{"word/document.xml", "<w:t>x</w:t>"}}), "docx"), "x");
  EXPECT_EQ(error_of([&] { doc_text::extract_text(file("n.xlsx", "nope"), "xlsx"); })
                .rfind("damaged: not a valid Office file", 0),
            0u);
}

TEST(Helper, RefusesUnknownArguments) {
  // Runs the engine directly in its helper mode. An unknown kind of document must fail with
  // nothing on standard output, since that is where a caller expects the answer; too few arguments
  // give exit code 2.
  auto out = testing::run_engine({std::string(doc_text::HELPER_ARG), "nonsense", "/nowhere", "0"}, "");
  EXPECT_NE(out.exit_code, 0);
  EXPECT_EQ(out.out, "");
  out = testing::run_engine({std::string(doc_text::HELPER_ARG)}, "");
  EXPECT_EQ(out.exit_code, 2);
}

}  // namespace doc_text_test
}  // namespace orvix
