// Catalog downloads on a generated 512 MiB file served by the loopback file
// server of the tests (tests/doubles/range_server.py):
//   - `model_catalog::download_file` (16 ranges of 32 MiB, 8 curl children at
//     a time, the join and the SHA-256 check) next to one curl of the whole
//     file to disk followed by the same SHA-256 pass;
//   - the join alone (part 0 moved, the other parts appended, the SHA-256
//     taken on the way) next to a plain copy of the same bytes in 1 MiB blocks.
// Prints MB/s of each, its baseline and the ratio of the times (ours over the
// baseline; goal for the download: at most 1.3). Each figure is the best of
// three runs, taken in turn with its baseline.
//
//   bench_model_download [--dir FOLDER] [--mib N]
//
// Needs about four times the file size in FOLDER (default: a new folder under
// /tmp); what it writes there is removed at the end.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json_line.hpp"
#include "model_catalog.hpp"
#include "process.hpp"
#include "util.hpp"

namespace {

namespace fs = std::filesystem;
namespace mc = orvix::model_catalog;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_model_download: %s\n", what.c_str());
  std::exit(1);
}

double seconds(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string file_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(in.gcount()));
  }
  std::array<std::uint8_t, 32> raw{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), raw.data(), &length);
  std::string hex;
  orvix::util::hex_lower(raw, hex);
  return hex;
}

// Fails unless every byte written to `out` reached the file `path`.
void check_written(std::ofstream& out, const std::string& path) {
  out.close();
  if (!out) fail("write " + path + ": " + std::strerror(errno));
}

void write_random(const std::string& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block((1 << 20) / 8);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t done = 0; done < size; done += block.size() * 8) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  check_written(out, path);
}

void copy_plain(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) fail("read " + from + ": " + std::strerror(errno));
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    out.write(block.data(), in.gcount());
  }
  check_written(out, to);
}

// The loopback server, started with the script beside the tests.
class Server {
 public:
  explicit Server(const std::string& root) {
    // The benchmark runs from {checkout}/{build}/bench.
    const fs::path script =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "tests/doubles/range_server.py";
    orvix::process::Command command("/usr/bin/python3");
    command.args = {script.string(), root};
    command.stdin_mode = orvix::process::Stream::pipe;
    child_.emplace(orvix::process::Child::spawn(command));
    std::string line;
    char c = 0;
    while (::read(child_->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    if (line.empty()) fail("the loopback server did not start");
    port_ = std::stoi(line);
  }
  ~Server() { child_->close_stdin(); }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/ok/" + name; }

 private:
  std::optional<orvix::process::Child> child_;
  int port_ = 0;
};

void row(const char* what, double mb, double ours, double base, const char* goal) {
  std::printf("%-34s %9.1f MB/s  baseline %9.1f MB/s  ratio %5.2f  (%s)\n", what, mb / ours, mb / base, ours / base,
              goal);
}

std::string load_average() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::uint64_t mib = 512;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (arg == "--mib" && i + 1 < argc) mib = std::stoull(argv[++i]);
    else fail("usage: bench_model_download [--dir FOLDER] [--mib N]");
  }
  // The folder removed at the end: a temporary one, or the first folder of
  // --dir that was made here (its missing parents with it).
  std::string made;
  if (dir.empty()) {
    char pattern[] = "/tmp/bench-model-download-XXXXXX";
    if (!::mkdtemp(pattern)) fail("mkdtemp");
    dir = made = pattern;
  } else {
    std::error_code ec;
    for (fs::path at = fs::absolute(dir); at.has_relative_path() && !fs::exists(at, ec); at = at.parent_path())
      made = at.string();
    fs::create_directories(dir, ec);
    if (ec) fail("create " + dir + ": " + ec.message());
  }
  const std::uint64_t size = mib << 20;
  const std::string served = dir + "/served.bin";
  write_random(served, size);
  const std::string digest = file_sha256(served);
  Server server(dir);
  auto curl = orvix::process::which("curl");
  if (!curl) fail("curl not found");

  const std::string part = dir + "/model.bin.part";
  const std::string whole = dir + "/whole.bin";
  const mc::DownloadSource source{server.url("served.bin"), digest, size};
  double ours = 1e9, base = 1e9;
  for (int run = 0; run < 3; ++run) {
    mc::remove_parts(part);
    ours = std::min(ours, seconds([&] {
      std::atomic<bool> cancel{false};
      mc::ChildList children;
      mc::download_file(*curl, {source}, part, cancel, children);
    }));
    fs::remove(part);
    base = std::min(base, seconds([&] {
      orvix::process::Command command(*curl);
      command.args = {"-fsS", "-o", whole, "--url", source.url};
      if (!orvix::process::run(command).success() || file_sha256(whole) != digest) fail("baseline curl");
    }));
    fs::remove(whole);
  }
  const double mb = static_cast<double>(size) / 1e6;
  row("download_file (16 ranges, 8 at once)", mb, ours, base, "goal: ratio at most 1.3");
  std::printf("load average: %s\n", load_average().c_str());

  // The join alone: 16 parts cut from the served file.
  double join = 1e9, copy = 1e9;
  const std::size_t count = static_cast<std::size_t>((size + mc::kRangeSize - 1) / mc::kRangeSize);
  for (int run = 0; run < 3; ++run) {
    {
      std::ifstream in(served, std::ios::binary);
      std::vector<char> block(mc::kRangeSize);
      for (std::size_t i = 0; i < count; ++i) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::string part_path = mc::range_part_path(part, i);
        std::ofstream out(part_path, std::ios::binary | std::ios::trunc);
        out.write(block.data(), in.gcount());
        check_written(out, part_path);
      }
    }
    fs::remove(part);
    join = std::min(join, seconds([&] { mc::join_parts(part, count); }));
    copy = std::min(copy, seconds([&] { copy_plain(served, whole); }));
    fs::remove(part);
    fs::remove(whole);
  }
  row("join and digest (part 0 moved)", mb, join, copy, "no goal");
  if (!made.empty()) fs::remove_all(made);
  orvix::bench::print_json_line("model_download", {orvix::bench::at_most("", ours / base, 1.3)},
                                {{"mib", mib}, {"joinRatio", join / copy}, {"load", load_average()}});
  return 0;
}
