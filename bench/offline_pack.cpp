// Offline pack throughput on a generated 1 GiB module file:
//   - the module check of a manifest (`manifest::verify_manifest_modules`,
//     SHA-256 of the file) next to `sha256sum` run on the same file;
//   - unpacking a stored zip of that file (`pack_import::extract_zip`) next to
//     a plain copy of the same bytes (read and write in 1 MiB blocks).
// Prints MB/s of each, its baseline and the ratio (ours over the baseline).
// Each figure is the best of three runs, taken in turn with its baseline;
// both sides read files that are in the page cache, laid down by the same
// 1 MiB writes. The load average is printed before and after.
//
//   bench_offline_pack [--dir FOLDER] [--mib N]
//
// Needs about three times the file size in FOLDER (default: a new folder under
// /tmp); what it writes there is removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "manifest.hpp"
#include "json_line.hpp"
#include "pack_import.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The folder the run made for itself: a failed run removes it too, since it
// holds a few GiB.
std::string made_folder;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_offline_pack: %s\n", what.c_str());
  if (!made_folder.empty()) {
    std::error_code ignored;
    fs::remove_all(made_folder, ignored);
  }
  std::exit(1);
}

void write_module(const std::string& path, std::uint64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("create " + path);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t written = 0; written < bytes; written += block.size() * 8) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    if (::write(fd, block.data(), block.size() * 8) != static_cast<ssize_t>(block.size() * 8)) fail("write " + path);
  }
  ::close(fd);
}

void plain_copy(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) fail("copy " + from);
  std::vector<char> buffer(1 << 20);
  while (true) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) fail("read " + from);
    if (n == 0) break;
    if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) fail("write " + to);
  }
  ::close(in);
  ::close(out);
}

std::string sha256sum(const std::string& path) {
  orvix::process::Command command("sha256sum");
  command.arg(path);
  auto result = orvix::process::run(command, "", std::chrono::minutes(10));
  if (!result.success()) fail("sha256sum: " + result.err);
  return result.out.substr(0, 64);
}

std::string load_average() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  return load;
}

// Best wall times, in seconds, of three rounds of `ours` and `baseline` taken
// in turn (ours, baseline, ours, ...) after an untimed round of each; `between`
// runs untimed after each. The first writes into memory the machine has not
// used for a while run several times slower (the host backs the pages anew),
// whichever side comes first.
std::pair<double, double> best_of_three_interleaved(const std::function<void()>& ours,
                                                    const std::function<void()>& baseline,
                                                    const std::function<void()>& between = [] {}) {
  auto timed = [&](const std::function<void()>& body) {
    auto start = Clock::now();
    body();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    between();
    return seconds;
  };
  timed(ours);
  timed(baseline);
  double best_ours = 1e300;
  double best_baseline = 1e300;
  for (int i = 0; i < 3; ++i) {
    best_ours = std::min(best_ours, timed(ours));
    best_baseline = std::min(best_baseline, timed(baseline));
  }
  return {best_ours, best_baseline};
}

// Prints the row and returns its ratio (ours over the baseline, in MB/s).
double print_row(const char* what, double ours_s, const char* baseline, double base_s, std::uint64_t bytes,
                 double goal) {
  const double ours = static_cast<double>(bytes) / 1e6 / ours_s;
  const double base = static_cast<double>(bytes) / 1e6 / base_s;
  std::printf("%-34s %9.1f MB/s   %-22s %9.1f MB/s   ratio %.2f (goal >= %.1f)\n", what, ours, baseline, base,
              ours / base, goal);
  return ours / base;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::uint64_t mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir") {
      dir = argv[i + 1];
    } else if (flag == "--mib") {
      mib = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      fail("unknown flag " + flag);
    }
  }
  const bool made_dir = dir.empty();
  if (made_dir) {
    std::string pattern = "/tmp/orvix-bench-pack-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    dir = pattern;
    made_folder = dir;
  }
  fs::create_directories(dir);
  const std::uint64_t bytes = mib << 20;
  const std::string module = dir + "/asr.onnx";
  const std::string manifest_path = dir + "/manifest.json";
  const std::string zip = dir + "/pack.zip";

  std::printf("generating a %llu MiB module in %s\n", static_cast<unsigned long long>(mib), dir.c_str());
  write_module(module, bytes);
  const std::string digest = sha256sum(module);  // also brings the file into the page cache
  const nlohmann::json manifest = orvix::manifest::validate_pack_manifest(
      nlohmann::json{{"manifestVersion", 1},
                     {"name", "bench"},
                     {"tier", "standard"},
                     {"modules", nlohmann::json::array({{{"id", "asr"}, {"path", "asr.onnx"}, {"sha256", digest}}})}}
          .dump());

  std::printf("load average before: %s\n", load_average().c_str());
  auto [verify_s, sha_s] = best_of_three_interleaved(
      [&] {
        auto report = orvix::manifest::verify_manifest_modules(manifest_path, manifest);
        if (report["ok"] != true) fail("verification failed: " + report.dump());
      },
      [&] { sha256sum(module); });

  const std::string zipped = dir + "/zipped.zip";
  orvix::process::Command python("/usr/bin/python3");
  python.arg("-c")
      .arg("import sys, zipfile\n"
           "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED, allowZip64=True) as z:\n"
           "    z.write(sys.argv[2], 'models/asr.onnx')\n")
      .arg(zipped)
      .arg(module);
  auto made = orvix::process::run(python, "", std::chrono::minutes(10));
  if (!made.success()) fail("zip: " + made.err);
  // The archive is written again with the module's own 1 MiB writes, so that
  // both files sit in the page cache alike: python's small writes leave the
  // archive in small pages that read several times slower than the module.
  plain_copy(zipped, zip);
  fs::remove(zipped);
  // Nothing written above is left for the writeback to throttle the rounds with.
  ::sync();

  const std::string copy = dir + "/copy.onnx";
  const std::string dest = dir + "/unpacked";
  auto [extract_s, copy_s] = best_of_three_interleaved([&] { orvix::pack_import::extract_zip(zip, dest); },
                                                       [&] { plain_copy(module, copy); },
                                                       [&] {
                                                         fs::remove_all(dest);
                                                         fs::remove(copy);
                                                       });
  const std::string load_after = load_average();
  std::printf("load average after:  %s\n\n", load_after.c_str());
  const double verify = print_row("verify_manifest_modules (SHA-256)", verify_s, "sha256sum", sha_s, bytes, 0.9);
  const double extract = print_row("extract_zip (stored entry)", extract_s, "plain copy (1 MiB)", copy_s, bytes, 0.7);
  namespace b = orvix::bench;
  b::print_json_line("offline_pack", {b::at_least("verify", verify, 0.9), b::at_least("extract", extract, 0.7)},
                     {{"mib", mib}, {"loadAfter", load_after}});

  for (const auto& path : {module, zip, copy, dest}) fs::remove_all(path);
  if (made_dir) fs::remove(dir);
  return 0;
}
