// config.toml loading: any file content is applied or refused with an error,
// and whatever loads is written back as text that reads back the same.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config.hpp"
#include "error.hpp"
#include "fuzz_support.hpp"

namespace {

void expect_written_text_reads_back(const toml::table& table) {
  std::string text = orvix::config::toml_document_text(table);
  try {
    if (orvix::config::toml_document_text(toml::parse(text)) == text) return;
    std::fprintf(stderr, "written text reads back differently:\n%s\n", text.c_str());
  } catch (const toml::parse_error& e) {
    std::fprintf(stderr, "written text does not parse (%s):\n%s\n", std::string(e.description()).c_str(),
                 text.c_str());
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orvix::fuzz::PrivateDir dir;
  static orvix::fuzz::MemFile file;
  static const std::string path = dir.path() + "/config.toml";
  static const bool linked = [] {
    std::filesystem::create_symlink(file.path(), path);
    return true;
  }();
  (void)linked;
  file.set(orvix::fuzz::as_text(data, size));
  try {
    (void)orvix::config::load_settings_file(dir.path());
    expect_written_text_reads_back(orvix::config::read_toml(path));
  } catch (const orvix::Error&) {
  }
  orvix::config::reset_for_tests();
  return 0;
}
