// Importing a generated folder of 20,000 small files (media files of several
// kinds and text documents) into a fresh library, next to a baseline that
// walks the same tree, reads the bytes the content hash reads and hashes
// them. Prints files per second for both, the ratio and the resident memory
// after the import.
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
#include <memory>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "scan.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultFolders = 100;
constexpr int kFilesPerFolder = 200;
constexpr std::array<const char*, 8> kExtensions = {"mp4", "mov", "mp3", "wav", "jpg", "png", "txt", "md"};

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

// Files of 1 to 4 KiB with content of their own; one in four is a text
// document of a few sentences.
int generate_tree(const std::string& root, int folders) {
  int count = 0;
  std::string bytes;
  for (int f = 0; f < folders; ++f) {
    auto folder = root + "/set" + std::to_string(f / 10) + "/folder" + std::to_string(f);
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i, ++count) {
      const char* ext = kExtensions[static_cast<std::size_t>(count) % kExtensions.size()];
      const bool text = std::string_view(ext) == "txt" || std::string_view(ext) == "md";
      bytes.clear();
      if (text) {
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

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // "--folders N": a smaller tree (of N folders of 200 files) for profiling.
  const int folders = argc == 3 && std::string_view(argv[1]) == "--folders" ? std::atoi(argv[2]) : kDefaultFolders;
  Scratch scratch;
  const auto root = scratch.dir + "/tree";
  // The location rules stop at the home folder: the tree's parent, so that
  // folders elsewhere on this machine cannot change what is imported.
  ::setenv("HOME", scratch.dir.c_str(), 1);
  std::printf("generating %d files...\n", folders * kFilesPerFolder);
  const int generated = generate_tree(root, folders);

  int walked = 0;
  auto start = Clock::now();
  baseline_walk(root, walked);
  const double baseline_s = seconds_since(start);

  const auto data_dir = scratch.dir + "/data";
  auto conn = orvix::db::open(data_dir + "/library.db");
  orvix::db::migrate(conn);
  start = Clock::now();
  auto result = orvix::scan::import_paths(conn, data_dir, {root}, false);
  const double import_s = seconds_since(start);
  const long rss = resident_kib();

  const auto imported = result.imported.size();
  const double baseline_rate = walked / baseline_s;
  const double import_rate = static_cast<double>(imported) / import_s;
  std::printf("files in the tree:   %d (imported %zu, skipped %zu)\n", generated, imported, result.skipped.size());
  std::printf("baseline walk+hash:  %10.0f files/s  (%.3f s)\n", baseline_rate, baseline_s);
  std::printf("library.importPaths: %10.0f files/s  (%.3f s)\n", import_rate, import_s);
  std::printf("ratio import/baseline: %.3f (goal: at least 0.5)\n", import_rate / baseline_rate);
  std::printf("resident memory after the import: %.1f MiB\n", static_cast<double>(rss) / 1024.0);
  return imported == static_cast<std::size_t>(generated) ? 0 : 1;
}
