#include "scan.hpp"

#include <filesystem>

#include "util.hpp"

namespace orvix::scan {

bool is_hidden_file(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::string name = p.filename().string();
  if (name.size() >= 2 && util::is_valid_utf8(name) && name.compare(0, 2, "._") == 0) return true;
  for (const auto& component : p) {
    if (component == "__MACOSX") return true;
  }
  return false;
}

// The document exclusion rules (sensitive files, boilerplate, excluded
// locations) arrive with the importer; until then only hidden files are
// skipped.
bool walk_filter(const std::set<std::string, std::less<>>&, std::string_view, std::string_view path) {
  return is_hidden_file(path);
}

// Document text extraction is not part of this build yet: there is nothing to
// re-read, and the stored text version is left alone so that the first real
// extractor still upgrades older documents.
std::uint64_t upgrade_document_text(db::Connection&, const std::string&) { return 0; }

}  // namespace orvix::scan
