// Importing generated folders of 20,000 small files into a library, each next
// to a baseline that walks the same tree, stats every file, reads the bytes
// the content hash reads and hashes them: a tree of media files only, a mixed
// tree (one file in four a text document), the media tree again into a
// library that already holds 100,000 assets, and a re-import of the unchanged
// media tree. The documents' share is measured apart: the import of the
// mixed tree's documents alone against reading their text with the same
// reader directly. Beside the media and mixed imports, the import's own
// statements alone for the same files (no file read) give the most their
// ratio can be. Each baseline runs right before its import, each pair three
// times; the medians are printed with the resident memory, and the last line
// is JSON.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/search_text.hpp"
#include "db/sqlite.hpp"
#include "db/upkeep.hpp"
#include "doc_text.hpp"
#include "json_line.hpp"
#include "scan.hpp"
#include "scan_internal.hpp"
#include "timing.hpp"
#include "util.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultFolders = 100;
constexpr int kFilesPerFolder = 200;
constexpr int kRuns = 3;
constexpr int kLibraryAssets = 100000;
// The media and mixed goals: the ratios the library's own statements alone
// reach over the walk (0.21-0.26 and 0.13-0.15 on two pinned cores at load 9
// to 17), which no import that writes those rows can pass; each run prints
// them beside.
constexpr double kMediaGoal = 0.2;
constexpr double kMixedGoal = 0.1;
constexpr std::array<const char*, 8> kMixedExtensions = {"mp4", "mov", "mp3", "wav", "jpg", "png", "txt", "md"};
constexpr std::array<const char*, 6> kMediaExtensions = {"mp4", "mov", "mp3", "wav", "jpg", "png"};

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/orvix-bench-import-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

bool is_text(std::string_view ext) { return ext == "txt" || ext == "md"; }

// Files of 1 to 4 KiB with content of their own; the text documents hold a
// few sentences. Returns the number of files.
template <std::size_t N>
int generate_tree(const std::string& root, int folders, const std::array<const char*, N>& extensions) {
  int count = 0;
  std::string bytes;
  for (int f = 0; f < folders; ++f) {
    auto folder = root + "/set" + std::to_string(f / 10) + "/folder" + std::to_string(f);
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i, ++count) {
      const char* ext = extensions[static_cast<std::size_t>(count) % extensions.size()];
      bytes.clear();
      if (is_text(ext)) {
        for (int s = 0; s < 8 + count % 20; ++s) {
          bytes += "Sentence " + std::to_string(s) + " of note " + std::to_string(count) + " about the trip. ";
        }
      } else {
        std::size_t size = 1024 + static_cast<std::size_t>(count * 37) % 3072;
        bytes.resize(size);
        for (std::size_t b = 0; b < size; ++b) bytes[b] = static_cast<char>((b * 131 + static_cast<std::size_t>(count) * 7) % 256);
        auto tag = std::to_string(count);
        bytes.replace(0, tag.size(), tag);
      }
      std::ofstream(folder + "/file" + std::to_string(i) + "." + ext, std::ios::binary) << bytes;
    }
  }
  return count;
}

// What any import must do: list the folders in order, stat every file, read
// its first and last 64 KiB and hash them.
void baseline_walk(const std::string& folder, int& files) {
  std::vector<std::string> names;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return;
    while (auto* e = ::readdir(dir.get())) {
      std::string_view name(e->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  std::array<unsigned char, 65536> buffer{};
  for (const auto& name : names) {
    auto path = folder + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      baseline_walk(path, files);
      continue;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    auto size = static_cast<std::uint64_t>(st.st_size);
    EVP_DigestUpdate(sha.get(), &size, sizeof size);
    auto n = ::pread(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<std::size_t>(n));
    if (size > buffer.size()) {
      n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(std::max<std::uint64_t>(65536, size - 65536)));
      if (n > 0) EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha.get(), digest.data(), &length);
    ::close(fd);
    ++files;
  }
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string_view prefix(field);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

double seconds_of(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double baseline_rate(const std::string& root) {
  int walked = 0;
  const double s = seconds_of([&] { baseline_walk(root, walked); });
  return walked / s;
}

// A fresh migrated library in its own data folder.
struct Library {
  std::string data_dir;
  orvix::db::Connection conn;
  explicit Library(const std::string& dir) : data_dir(dir), conn(orvix::db::open(dir + "/library.db")) {
    orvix::db::migrate(conn);
  }
};

struct Imported {
  double seconds = 0;
  std::size_t imported = 0;
  std::size_t unchanged = 0;
  std::size_t skipped = 0;
};

Imported import_tree(Library& lib, const std::string& root) {
  Imported run;
  orvix::scan::ImportResult result;
  run.seconds = seconds_of([&] { result = orvix::scan::import_paths(lib.conn, lib.data_dir, {root}, false); });
  run.imported = result.imported.size();
  run.skipped = result.skipped.size();
  for (const auto& entry : result.imported) run.unchanged += entry.contains("unchanged") ? 1 : 0;
  return run;
}

// Asset rows of files elsewhere, each with its analysis task, as an import
// leaves them.
void fill_library(Library& lib, int assets) {
  orvix::db::Transaction tx(lib.conn);
  auto asset = lib.conn.prepare(
      "INSERT INTO assets (id, path, file_name, ext, size_bytes, content_hash, kind, memory_channel, status, "
      "imported_at, updated_at) VALUES (?1, ?2, ?3, 'mp4', ?4, ?5, 'video', 'media', 'pending', datetime('now'), "
      "datetime('now'))");
  auto task = lib.conn.prepare(
      "INSERT INTO tasks (id, kind, status, progress, message, asset_id, created_at, updated_at) "
      "VALUES (?1, 'analyze', 'queued', 0, 'queued for analysis pipeline', ?2, datetime('now'), datetime('now'))");
  for (int i = 0; i < assets; ++i) {
    char hash[80];
    std::snprintf(hash, sizeof hash, "c1:%064x", i * 2654435761u);
    const auto id = "existing-" + std::to_string(i);
    const auto name = "clip" + std::to_string(i) + ".mp4";
    asset.bind_all(id, "/library/elsewhere/" + std::to_string(i % 500) + "/" + name, name,
                   std::int64_t{1024 + i % 3000}, std::string(hash));
    asset.run();
    asset.reset();
    task.bind_all("task-" + id, id);
    task.run();
    task.reset();
  }
  tx.commit();
}

void collect_documents(const std::string& root, std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (is_text(ext)) out.emplace_back(entry.path().string(), ext);
  }
  std::sort(out.begin(), out.end());
}

// A tree's files as the import writes them, made once beforehand: the asset
// and task rows of each file and a document's passages with their search
// texts (worked out by the import's readers, not its writer).
struct TreeRows {
  std::vector<orvix::db::NewAssetRows> rows;
};

TreeRows tree_rows(const std::string& root) {
  TreeRows tree;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto ext = file.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    const auto name = file.filename().string();
    const auto kind = is_text(ext) ? std::string("document") : std::string(*orvix::scan::kind_of_extension(ext));
    char hash[80];
    std::snprintf(hash, sizeof hash, "c1:%064zx", std::hash<std::string>{}(file.string()));
    orvix::db::NewAssetRows row{{orvix::util::uuid_v4(), file.string(), name, ext,
                                 static_cast<std::int64_t>(fs::file_size(file)), std::string(hash), kind,
                                 orvix::scan::memory_channel(kind, name)},
                                {},
                                std::nullopt};
    if (is_text(ext)) {
      row.passages = orvix::scan::passage_rows(orvix::doc_text::document_passages(file.string(), ext).value_or(
          std::vector<orvix::doc_text::Passage>{}));
      for (auto& passage : *row.passages) passage.search_text = orvix::db::fts_search_text(passage.text);
    } else {
      row.task_id = orvix::util::uuid_v4();
    }
    tree.rows.push_back(std::move(row));
  }
  return tree;
}

// What the library's own statements allow, files per second: into a fresh
// library, each file's two look-ups as for a file it does not hold (by path,
// then by size and content), and the rows in groups of 256 through the
// import's writer, committed every 4,000 files, as the import runs them. No
// file is walked, opened or read. The import's ratio to the walk cannot pass
// the ratio of these to the walk.
double statements_rate(const std::string& dir, const TreeRows& tree) {
  Library lib(dir);
  auto& conn = lib.conn;
  orvix::db::NewAssetWriter writer(conn);
  constexpr std::size_t kGroup = 256, kBatch = 4000;
  return static_cast<double>(tree.rows.size()) / seconds_of([&] {
    std::optional<orvix::db::Transaction> tx;
    std::vector<orvix::db::NewAssetRows> group;
    for (std::size_t i = 0; i < tree.rows.size(); ++i) {
      if (!tx) tx.emplace(conn);
      const auto& row = tree.rows[i];
      auto by_path = conn.cached("SELECT id, content_hash, status FROM assets WHERE path = ?1");
      by_path->bind(1, row.asset.path);
      while (by_path->step()) {
      }
      by_path->reset();
      auto by_content = conn.cached(
          "SELECT id, path, content_hash FROM assets WHERE content_hash = ?3 AND size_bytes = ?1 AND path != ?2");
      by_content->bind_all(row.asset.size_bytes, row.asset.path, *row.asset.content_hash);
      while (by_content->step()) {
      }
      by_content->reset();
      group.push_back(row);
      if (group.size() == kGroup || i + 1 == tree.rows.size() || (i + 1) % kBatch == 0) {
        writer.insert(group);
        group.clear();
      }
      if ((i + 1) % kBatch == 0 || i + 1 == tree.rows.size()) {
        tx->commit();
        tx.reset();
      }
    }
  });
}

void print_pair(const char* label, double baseline, double import, const Imported& run) {
  std::printf("%-30s baseline %9.0f files/s  import %9.0f files/s  ratio %.3f  (%zu files, %zu unchanged)\n", label,
              baseline, import, import / baseline, run.imported, run.unchanged);
}

}  // namespace

int main(int argc, char** argv) {
  // "--folders N": smaller trees (of N folders of 200 files) for profiling.
  const int folders = argc == 3 && std::string_view(argv[1]) == "--folders" ? std::atoi(argv[2]) : kDefaultFolders;
  Scratch scratch;
  // The location rules stop at the home folder: the trees' parent, so that
  // folders elsewhere on this machine cannot change what is imported.
  ::setenv("HOME", scratch.dir.c_str(), 1);
  const auto media_root = scratch.dir + "/media";
  const auto mixed_root = scratch.dir + "/mixed";
  const auto documents_root = scratch.dir + "/documents";
  // The import walks and reads ahead on a thread of its own and embeds a
  // walk's documents on another: its pace depends on the cores it may use.
  std::printf("load %.2f, %u usable cores; generating two trees of %d files...\n", orvix::bench::load_average(),
              orvix::util::cpu_count(), folders * kFilesPerFolder);
  const int media_files = generate_tree(media_root, folders, kMediaExtensions);
  const int mixed_files = generate_tree(mixed_root, folders, kMixedExtensions);
  std::printf("filling a library with %d assets...\n", kLibraryAssets);
  const auto template_dir = scratch.dir + "/template";
  {
    Library full(template_dir);
    fill_library(full, kLibraryAssets);
    full.conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::vector<std::pair<std::string, std::string>> documents;
  collect_documents(mixed_root, documents);
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const auto copy = documents_root + "/set" + std::to_string(i / 1000) + "/" + fs::path(documents[i].first).filename().string();
    fs::create_directories(fs::path(copy).parent_path());
    fs::copy_file(documents[i].first, fs::path(copy).parent_path() / ("d" + std::to_string(i) + "." + documents[i].second));
  }
  std::vector<std::pair<std::string, std::string>> document_copies;
  collect_documents(documents_root, document_copies);

  const auto media_rows = tree_rows(media_root), mixed_rows = tree_rows(mixed_root);
  std::vector<double> media_ratio, mixed_ratio, unchanged_ratio, growth, document_ratio;
  std::vector<double> media_cap, mixed_cap;  // the statements' own rate over the walk's
  double media_statements = 0, mixed_statements = 0;
  Imported media_run, mixed_run, unchanged_run, full_run, document_run;
  double media_rate = 0, mixed_rate = 0, unchanged_rate = 0, full_rate = 0, document_rate = 0, extraction_rate = 0;
  double media_base = 0, mixed_base = 0, unchanged_base = 0, full_base = 0;
  bool complete = true;
  for (int run = 0; run < kRuns; ++run) {
    const auto run_dir = scratch.dir + "/run" + std::to_string(run);

    media_base = baseline_rate(media_root);
    media_statements = statements_rate(run_dir + "/media-statements", media_rows);
    media_cap.push_back(media_statements / media_base);
    Library media(run_dir + "/media");
    media_run = import_tree(media, media_root);
    media_rate = static_cast<double>(media_run.imported) / media_run.seconds;
    media_ratio.push_back(media_rate / media_base);

    unchanged_base = baseline_rate(media_root);
    unchanged_run = import_tree(media, media_root);
    unchanged_rate = static_cast<double>(unchanged_run.imported) / unchanged_run.seconds;
    unchanged_ratio.push_back(unchanged_rate / unchanged_base);

    fs::create_directories(run_dir + "/full");
    fs::copy_file(template_dir + "/library.db", run_dir + "/full/library.db");
    Library full(run_dir + "/full");
    full_base = baseline_rate(media_root);
    full_run = import_tree(full, media_root);
    full_rate = static_cast<double>(full_run.imported) / full_run.seconds;
    growth.push_back((full_run.seconds / static_cast<double>(full_run.imported)) /
                     (media_run.seconds / static_cast<double>(media_run.imported)));

    mixed_base = baseline_rate(mixed_root);
    mixed_statements = statements_rate(run_dir + "/mixed-statements", mixed_rows);
    mixed_cap.push_back(mixed_statements / mixed_base);
    Library mixed(run_dir + "/mixed");
    mixed_run = import_tree(mixed, mixed_root);
    mixed_rate = static_cast<double>(mixed_run.imported) / mixed_run.seconds;
    mixed_ratio.push_back(mixed_rate / mixed_base);

    // The reader alone on the same documents, then their import.
    std::size_t passages = 0;
    const double extraction_s = seconds_of([&] {
      for (const auto& [path, ext] : document_copies) {
        if (auto read = orvix::doc_text::document_passages(path, ext)) passages += read->size();
      }
    });
    extraction_rate = static_cast<double>(document_copies.size()) / extraction_s;
    Library docs(run_dir + "/documents");
    document_run = import_tree(docs, documents_root);
    document_rate = static_cast<double>(document_run.imported) / document_run.seconds;
    document_ratio.push_back(document_rate / extraction_rate);

    complete = complete && media_run.imported == static_cast<std::size_t>(media_files) &&
               unchanged_run.unchanged == static_cast<std::size_t>(media_files) &&
               full_run.imported == static_cast<std::size_t>(media_files) &&
               mixed_run.imported == static_cast<std::size_t>(mixed_files) &&
               document_run.imported == document_copies.size() && passages > 0;
    std::error_code ec;
    fs::remove_all(run_dir, ec);
  }

  std::printf("load %.2f; last of %d runs (ratios below are the medians):\n", orvix::bench::load_average(), kRuns);
  print_pair("media tree, empty library", media_base, media_rate, media_run);
  std::printf("%-30s baseline %9.0f files/s  statements %5.0f files/s  ratio %.3f  (the import's cap)\n",
              "media tree, statements alone", media_base, media_statements, media_statements / media_base);
  print_pair("mixed tree, empty library", mixed_base, mixed_rate, mixed_run);
  std::printf("%-30s baseline %9.0f files/s  statements %5.0f files/s  ratio %.3f  (the import's cap)\n",
              "mixed tree, statements alone", mixed_base, mixed_statements, mixed_statements / mixed_base);
  print_pair("media tree again, unchanged", unchanged_base, unchanged_rate, unchanged_run);
  print_pair("media tree, 100,000 assets", full_base, full_rate, full_run);
  std::printf("documents: reader alone %.0f files/s, import %.0f files/s, ratio %.3f (%zu documents)\n",
              extraction_rate, document_rate, median(document_ratio), document_run.imported);
  std::printf("median ratio import/baseline: media %.3f (goal >= %.2f; statements alone %.3f), mixed %.3f (goal >= "
              "%.2f; statements alone %.3f), unchanged %.3f (goal >= 0.8)\n",
              median(media_ratio), kMediaGoal, median(media_cap), median(mixed_ratio), kMixedGoal, median(mixed_cap),
              median(unchanged_ratio));
  std::printf("per-file cost into 100,000 assets / into an empty library: %.3f (goal <= 1.5)\n", median(growth));
  std::printf("resident memory: %.1f MiB now, %.1f MiB at most\n", static_cast<double>(status_kib("VmRSS:")) / 1024.0,
              static_cast<double>(status_kib("VmHWM:")) / 1024.0);
  if (!complete) std::printf("FAILED: an import did not take every file\n");
  namespace b = orvix::bench;
  b::print_json_line("import_scan",
                     {b::at_least("media", median(media_ratio), kMediaGoal),
                      b::at_least("mixed", median(mixed_ratio), kMixedGoal),
                      b::at_least("unchanged", median(unchanged_ratio), 0.8), b::at_most("growth", median(growth), 1.5)},
                     {{"complete", complete}, {"mediaStatements", b::rounded(median(media_cap))},
                      {"mixedStatements", b::rounded(median(mixed_cap))}});
  return complete ? 0 : 1;
}
