// The Office zip reader: any bytes given as a .docx, .pptx or .xlsx file
// give text or an error, never a crash.
#include <string>

#include "doc_text.hpp"
#include "error.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orvix::fuzz::MemFile file;
  file.set(orvix::fuzz::as_text(data, size));
  for (auto reader : {orvix::doc_text::docx_text, orvix::doc_text::pptx_text, orvix::doc_text::xlsx_text}) {
    try {
      (void)reader(file.path());
    } catch (const orvix::Error&) {
    }
  }
  return 0;
}
