// config.toml loading: any file content is applied or refused with an error.
#include <filesystem>
#include <string>

#include "config.hpp"
#include "error.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orvix::fuzz::PrivateDir dir;
  static orvix::fuzz::MemFile file;
  static const bool linked = [] {
    std::filesystem::create_symlink(file.path(), dir.path() + "/config.toml");
    return true;
  }();
  (void)linked;
  file.set(orvix::fuzz::as_text(data, size));
  try {
    (void)orvix::config::load_settings_file(dir.path());
  } catch (const orvix::Error&) {
  }
  orvix::config::reset_for_tests();
  return 0;
}
