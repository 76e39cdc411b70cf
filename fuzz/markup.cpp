// The markup tokenizer and the readers built on it: every token lies inside
// the input, and entity decoding and Office text runs never fail on any text.
#include <cstdlib>
#include <string>

#include "doc_text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = orvix::fuzz::as_text(data, size);
  const char* begin = input.data();
  const char* end = input.data() + input.size();
  auto inside = [&](std::string_view view) {
    return view.empty() || (view.data() >= begin && view.data() + view.size() <= end);
  };
  orvix::doc_text::scan_markup(input, [&](const orvix::doc_text::MarkupToken& token) {
    if (!inside(token.text) || !inside(token.name) || !inside(token.attributes)) std::abort();
  });
  (void)orvix::doc_text::decode_entities(input);
  (void)orvix::doc_text::ooxml_text(input, "w:t", "w:p");
  return 0;
}
