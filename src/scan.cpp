// File classes and the tests that keep files out of the library. All of them
// look only at the path, the names around it and the contents of the file's
// own folders; none reads the file itself.
#include "scan.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "env_paths.hpp"
#include "scan_internal.hpp"
#include "util.hpp"

namespace orvix::scan {
namespace {

namespace fs = std::filesystem;

// Extensions are listed in lower case without the dot and compared whole, so callers lower-case
// theirs first.
constexpr std::array<std::string_view, 13> kVideo = {"mp4", "mov", "avi", "mkv",  "wmv",  "flv", "m4v",
                                                     "mpg", "3gp", "ts",  "webm", "mpeg", "m2ts"};
constexpr std::array<std::string_view, 11> kAudio = {"mp3", "wav", "aac", "flac", "ogg", "oga",
                                                     "opus", "m4a", "wma", "aiff", "au"};
constexpr std::array<std::string_view, 11> kImage = {"jpg", "jpeg", "png", "gif", "bmp", "tif",
                                                     "tiff", "avif", "webp", "heic", "heif"};
constexpr std::array<std::string_view, 14> kDocument = {"txt", "md",   "markdown", "csv", "pdf", "doc",  "docx",
                                                        "ppt", "pptx", "xls",      "xlsx", "rtf", "html", "htm"};

// Looked for anywhere in the lower-cased file name, so new entries must be in lower case.
constexpr std::array<std::string_view, 24> kSecretWords = {
    "recovery-code", "recovery_code", "recoverycode", "backup-code", "backup_code", "password",
    "passwd",        "secret",        "credential",   "private-key", "private_key", "seed-phrase",
    "mnemonic",      "api-key",       "api_key",      "apikey",      "access-token", "access_token",
    "auth-token",    "auth_token",    "密码",         "密钥",        "助记词",       "恢复码"};
constexpr std::array<std::string_view, 3> kSecretPrefixes = {".env", "id_rsa", "id_ed25519"};
// Compared with the upper-cased file name, so new entries must be in upper case: "license.txt"
// becomes "LICENSE.TXT" and matches "LICENSE".
constexpr std::array<std::string_view, 11> kBoilerplatePrefixes = {
    "NOTICE",    "MD5SUMS", "SHA1SUMS", "SHA256SUMS", "SHA512SUMS", "CHECKSUMS",
    "LICENSE",   "LICENCE", "COPYING",  "THIRD_PARTY", "CHANGELOG"};
// Whole folder names, compared with their case as written.
constexpr std::array<std::string_view, 5> kToolFolders = {"venv", "__pycache__", "node_modules", "site-packages",
                                                          "dist-packages"};
constexpr std::array<std::string_view, 19> kProjectMarkers = {
    "package.json",   "Cargo.toml",       "pyproject.toml", "setup.py",      "requirements.txt",
    "go.mod",         "pom.xml",          "build.gradle",   "CMakeLists.txt", "Makefile",
    "model_index.json", "tokenizer.json", "tokenizer_config.json", "generation_config.json", "config.json",
    "LICENSE",        "LICENSE.txt",      "LICENSE.md",     "README.md"};
constexpr std::array<std::string_view, 9> kModelExtensions = {"pt",   "h5",     "pth",     "gguf",       "onnx",
                                                              "ckpt", "tflite", "mlmodel", "safetensors"};

// The file's own folder counts as the first of these.
constexpr std::size_t kLocationFolders = 6;
// Bounds the time spent on a huge folder; a model file listed after this many entries goes
// unnoticed.
constexpr std::size_t kListedEntries = 400;
// One marker is not enough, because a lone README.md or config.json also turns up among ordinary
// documents.
constexpr std::size_t kMarkersNeeded = 2;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  for (auto item : list) {
    if (item == value) return true;
  }
  return false;
}

// The text after the last separator, as a path's file name reads it (empty
// for a path ending in one).
std::string_view last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True when `test` holds for one of the texts between separators (empty ones
// included).
template <typename Test>
bool any_component(std::string_view path, Test test) {
  std::size_t start = 0;
  // The bound includes the end of the text so that a last empty part is tested as well: "a/"
  // yields "a" and then "".
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (test(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// The last component of a path; empty when there is none or it is not UTF-8.
std::string file_name_text(std::string_view path) {
  auto name = last_component(path);
  // The empty result matches none of the name lists, and text that is not UTF-8 never reaches the
  // case conversion.
  if (name == "." || name == ".." || !util::is_valid_utf8(name)) return {};
  return std::string(name);
}

// Changes the case of all letters, not just ASCII ones. The root locale keeps the result
// independent of the user's language: under Turkish rules the "I" of "API_KEY" would become a
// dotless letter and no longer match "api_key".
std::string unicode_case(std::string_view text, bool upper) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (upper) {
    unicode.toUpper(icu::Locale::getRoot());
  } else {
    unicode.toLower(icu::Locale::getRoot());
  }
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::optional<fs::path> home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset. With neither usable, only the root ends
    // the walks up.
    if (value != nullptr && *value != '\0') return fs::path(value).lexically_normal();
  }
  return std::nullopt;
}

// The folder itself or one above it: every component of `folder` begins
// `home` (a trailing separator counts for nothing).
bool is_home_or_ancestor(const fs::path& folder, const fs::path& home) {
  // For the home /home/user, both /home and /home/user give true, while /home/user/docs gives
  // false because the home runs out of components first. An empty folder would give true, so the
  // callers test for that beforehand.
  auto h = home.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;
    while (h != home.end() && h->empty()) ++h;
    if (h == home.end() || *h != part) return false;
    ++h;
  }
  return true;
}

bool is_root(const fs::path& folder) { return folder == folder.root_path() || !folder.has_relative_path(); }

// Where the walk up a file's folders stops: the root, the home folder or one
// of the folders holding it.
bool ends_walk_up(const fs::path& folder, const std::optional<fs::path>& home) {
  return is_root(folder) || (home && is_home_or_ancestor(folder, *home));
}

bool holds_project_markers(const fs::path& folder) {
  std::size_t found = 0;
  for (auto marker : kProjectMarkers) {
    // The count rises only for a marker that exists, and the search ends at the second one.
    if (env_paths::is_regular_file(folder / marker) && ++found == kMarkersNeeded) return true;
  }
  return false;
}

// Looks at the folder's direct entries only. A folder that cannot be listed counts as holding no
// model.
bool holds_model_file(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  std::size_t seen = 0;
  // Advancing with an error code keeps a listing that fails midway from throwing.
  for (; it != fs::directory_iterator() && seen < kListedEntries; it.increment(ec), ++seen) {
    if (ec) return false;
    auto ext = extension_of(it->path().filename().string());
    if (ext && one_of(kModelExtensions, util::to_lower_ascii(*ext))) return true;
  }
  return false;
}

// Normalising first removes a trailing separator, so "/a/b/" gives "/a" and not "/a/b".
fs::path parent_folder(std::string_view path) { return fs::path(normalize_path(path)).parent_path(); }

// The folder or one of the few above it is a tool, project or model folder.
bool is_excluded_folder(fs::path folder) {
  const auto home = home_folder();
  // For /home/user/app/src/notes/a.md the walk looks at notes, src and app, so package.json and
  // README.md in app exclude the file. A project folder more than five levels above the file's own
  // folder is not reached.
  for (std::size_t looked = 0; looked < kLocationFolders; ++looked) {
    // Comes before the tests of the contents, so a .git folder or project files directly in the
    // home folder do not exclude everything below it.
    if (folder.empty() || ends_walk_up(folder, home)) return false;
    auto name = folder.filename().string();
    // The tests run from cheap to costly: the name needs no disk access, the model test lists the
    // folder.
    if (util::is_valid_utf8(name) && one_of(kToolFolders, name)) return true;
    // Only a directory counts; the .git file found in a submodule does not match.
    if (env_paths::is_directory(folder / ".git")) return true;
    if (holds_project_markers(folder)) return true;
    if (holds_model_file(folder)) return true;
    folder = folder.parent_path();
  }
  return false;
}

}  // namespace

// Expects lower case without the dot. The returned text is a literal, so it stays valid for the
// caller; an unknown or empty extension gives none.
std::optional<std::string_view> kind_of_extension(std::string_view lower_ext) {
  if (one_of(kVideo, lower_ext)) return "video";
  if (one_of(kAudio, lower_ext)) return "audio";
  if (one_of(kImage, lower_ext)) return "image";
  if (one_of(kDocument, lower_ext)) return "document";
  return std::nullopt;
}

bool is_media_extension(std::string_view lower_ext) {
  auto kind = kind_of_extension(lower_ext);
  return kind && *kind != "document";
}

// Keeps the case as written. "a.tar.gz" gives "gz", ".profile" gives none because its only dot
// comes first, and "name." gives an empty text, which is not the same as none.
std::optional<std::string> extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// Absolute and already lexically normal: no empty, "." or ".." component and
// no trailing separator (the root alone excepted).
bool is_plain_absolute(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path.size() == 1) return true;
  // The leading separator is skipped, as it would otherwise yield an empty first part and fail
  // every path.
  return !any_component(path.substr(1), [](std::string_view part) {
    return part.empty() || part == "." || part == "..";
  });
}

std::string normalize_path(std::string_view path) {
  // A path already in normal form is returned unchanged, without the work below.
  if (is_plain_absolute(path)) return std::string(path);
  std::error_code ec;
  fs::path p(std::string{path});
  if (p.is_relative()) {
    auto absolute = fs::absolute(p, ec);
    // If the current folder cannot be determined, the path stays relative and is only tidied.
    if (!ec) p = absolute;
  }
  // Works on the text alone: "/a/./b/" becomes "/a/b", and symbolic links are not resolved.
  auto normal = p.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// Covers the "._" companion files and the __MACOSX folders that macOS leaves on foreign disks and
// in zip archives. Other names with a leading dot are not hidden by this test.
bool is_hidden_file(std::string_view path) {
  auto name = last_component(path);
  if (name.starts_with("._") && util::is_valid_utf8(name)) return true;
  return any_component(path, [](std::string_view part) { return part == "__MACOSX"; });
}

// Judges the file name only, so a folder called "passwords" does not matter, while "My
// Password.txt" matches through "password".
bool is_sensitive_file(std::string_view path) {
  const auto name = unicode_case(file_name_text(path), false);
  for (auto word : kSecretWords) {
    if (name.find(word) != std::string::npos) return true;
  }
  for (auto prefix : kSecretPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

bool is_boilerplate_file(std::string_view path) {
  const auto name = unicode_case(file_name_text(path), true);
  for (auto prefix : kBoilerplatePrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The innermost cache alive on this thread; null means that each verdict is worked out anew.
thread_local LocationCache* g_location_cache = nullptr;

// Caches may be nested: each remembers the one before it and puts it back when destroyed. They
// must therefore end in reverse order on the thread that made them, as local variables do.
LocationCache::LocationCache() : saved_(g_location_cache) { g_location_cache = this; }
LocationCache::~LocationCache() { g_location_cache = saved_; }

// The verdict depends on the folder alone, so with a cache the files of one folder share a single
// look at the disk. A cached verdict is not renewed, so changes in the folder go unnoticed while
// that cache is in use.
bool is_excluded_location(std::string_view path) {
  auto folder = parent_folder(path);
  if (auto* cache = g_location_cache) {
    auto known = cache->verdicts_.find(folder.native());
    if (known != cache->verdicts_.end()) return known->second;
    // Copied before the folder is moved into the call below, after which its content can no longer
    // be relied on.
    auto key = folder.native();
    const bool excluded = is_excluded_folder(std::move(folder));
    cache->verdicts_.emplace(std::move(key), excluded);
    return excluded;
  }
  return is_excluded_folder(std::move(folder));
}

bool is_excluded_document(std::string_view path) {
  auto ext = extension_of(path);
  const auto lower_ext = ext ? util::to_lower_ascii(*ext) : std::string();
  // Media files are never excluded here, wherever they lie: under /home/user/.cache, "a.mp4"
  // passes and "a.txt" does not.
  if (is_media_extension(lower_ext)) return false;

  const auto home = home_folder();
  // Unlike the search for project folders, this walk has no depth limit. It stops at the home
  // folder, so a dot in the name of the home or of a folder above it does not count.
  for (auto folder = parent_folder(path); !folder.empty() && !ends_walk_up(folder, home);
       folder = folder.parent_path()) {
    if (folder.filename().string().starts_with('.')) return true;
  }
  // The tests of the name come first; the location test, which may read the disk, runs only when
  // none of them matched.
  return lower_ext == "json" || lower_ext == "log" || is_sensitive_file(path) || is_boilerplate_file(path) ||
         is_excluded_location(path);
}

// True means the file is left out. The hidden-file test applies to every asset, the document rules
// only to those whose id is in `document_ids`.
bool walk_filter(const std::set<std::string, std::less<>>& document_ids, std::string_view asset_id,
                 std::string_view path) {
  if (is_hidden_file(path)) return true;
  return document_ids.contains(asset_id) && is_excluded_document(path);
}

}  // namespace orvix::scan
