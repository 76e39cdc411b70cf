// PDF text through poppler. The text extractor lays a page out in reading
// order; the document reader, the fallback, takes the text in the order the
// page's content stream draws it, which survives pages whose layout analysis
// finds nothing.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>
#include <mutex>

#include "doc_text.hpp"
#include "doc_text_internal.hpp"
#include "util.hpp"

namespace orvix::doc_text {

namespace {

// poppler reports problems through one process-wide function; the last
// message of the current thread explains a document that does not load.
thread_local std::string last_pdf_message;

// Messages arrive as "error: text" or "error (offset): text".
void keep_pdf_message(const std::string& message, void*) {
  std::string_view text = message;
  if (text.starts_with("error: ")) {
    text.remove_prefix(7);
  } else if (text.starts_with("error (")) {
    if (auto end = text.find("): "); end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  last_pdf_message = text;
}

std::unique_ptr<poppler::document> load(const std::string& path) {
  static std::once_flag installed;
  std::call_once(installed, [] { poppler::set_debug_error_function(keep_pdf_message, nullptr); });
  last_pdf_message.clear();
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
  if (!document) {
    std::string reason = last_pdf_message.empty() ? "the PDF document could not be loaded" : last_pdf_message;
    throw Error("damaged: " + util::lossy_utf8(util::trim(reason)));
  }
  if (document->is_locked()) throw Error("damaged: the PDF document is encrypted");
  return document;
}

std::string page_text(const poppler::document& document, int index, poppler::page::text_layout_enum layout) {
  std::unique_ptr<poppler::page> page(document.create_page(index));
  if (!page) throw Error("page " + std::to_string(index + 1) + " cannot be read");
  poppler::byte_array utf8 = page->text(poppler::rectf(), layout).to_utf8();
  std::string_view text(utf8.data(), utf8.size());
  if (text.ends_with('\f')) text.remove_suffix(1);  // the library's page-end mark
  return util::lossy_utf8(text);
}

// Pages in order until the normalised total passes the most text kept.
template <typename PageText>
std::vector<std::string> pages_until_full(const poppler::document& document, PageText&& text_of) {
  std::vector<std::string> pages;
  std::size_t total = 0;
  for (int i = 0; i < document.pages(); ++i) {
    pages.push_back(text_of(i));
    total += normalize_text(pages.back()).size();
    if (total > MAX_TEXT_BYTES) break;
  }
  return pages;
}

}  // namespace

std::vector<std::string> pdf_extract_pages(const std::string& path) {
  auto document = load(path);
  return pages_until_full(*document, [&](int i) {
    return page_text(*document, i, poppler::page::non_raw_non_physical_layout);
  });
}

std::vector<std::string> pdf_reader_pages(const std::string& path) {
  auto document = load(path);
  return pages_until_full(*document, [&](int i) {
    try {
      return page_text(*document, i, poppler::page::raw_order_layout);
    } catch (const Error&) {
      // A page the reader cannot open is empty; anything else thrown (out of
      // memory, a library fault) is an abort of the reader.
      return std::string();
    }
  });
}

}  // namespace orvix::doc_text
