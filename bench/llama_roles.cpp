// The llama-server role start and reuse paths with the real program and the
// tiny chat model: (a) the time from launch_role ("chat") to its port against
// the same executable started directly with the same arguments and polled on
// "/health" every 50 ms; (b) launch_role on the running role against one GET
// "/health". Ends with stop_all and counts the llama-server children left.
//
// Usage: bench_llama_roles [--data-dir DIR]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "json_line.hpp"
#include "llama_bench.hpp"
#include "process.hpp"
#include "providers/llama_server.hpp"
#include "util.hpp"

namespace {

namespace fs = std::filesystem;
namespace ls = orvix::providers::llama_server;
using orvix::bench::Clock;
using orvix::bench::fetched;
using orvix::bench::median;
using orvix::bench::ms_since;

// An odd count, so the median is one of the measured starts. The 200 reuse calls are even, and
// there median() gives the mean of the two middle values.
constexpr int kStarts = 5;
constexpr int kReuseCalls = 200;

// The executable started by hand with the arguments the engine gives a CPU
// chat child, waited for on "/health" every 50 ms.
double direct_start_ms(const std::string& exe, const std::string& model, const std::string& log_file) {
  // Started before the port is picked and the command is put together, so the result covers the
  // whole way from nothing to a healthy server.
  const auto start = Clock::now();
  // A port the way the engine takes one: bound, read and closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port stays 0, which asks the kernel to pick a free one at bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the size of the buffer and writes back the size of the address, so
  // it has to be set beforehand.
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // getsockname has put the chosen port into addr in network byte order. It is turned round here,
  // because the argument list and http_request take a plain number.
  const auto port = ntohs(addr.sin_port);
  // The same list goes into the thread count and onto the end of the command line, so the two
  // cannot disagree.
  const auto gpu = ls::gpu_args("chat", false);
  orvix::process::Command command(exe);
  command.args = {"-m", model, "--host", "127.0.0.1", "--port", std::to_string(port), "--jinja", "-c",
                  std::to_string(ls::ctx_size()), "-t",
                  std::to_string(ls::server_threads("chat", gpu, orvix::util::cpu_count()))};
  command.args.insert(command.args.end(), gpu.begin(), gpu.end());
  command.set_env("LLAMA_ARG_CACHE_RAM", "1024");
  command.cwd = fs::path(exe).parent_path().string();
  command.stdin_mode = command.stdout_mode = orvix::process::Stream::null;
  // The server's stdout is discarded, so this file is where its messages end up. The exception
  // below points to it.
  command.stderr_file = log_file;
  auto child = orvix::process::Child::spawn(command);
  // Until the server listens, http_request throws and the empty handler lets the loop go on. An
  // answer other than 200, as while a model is still loading, leads to another try as well.
  for (;;) {
    try {
      if (ls::http_request(port, "GET", "/health", std::nullopt, ls::kHealthTimeout).status == 200) break;
    } catch (const std::exception&) {
    }
    // Checked after each failed attempt. Without it a child that died during start would be polled
    // forever.
    if (child.try_wait()) throw std::runtime_error("direct llama-server exited; see " + log_file);
    // The pause also sets the resolution of the result. Leaving out the time of the requests, a
    // server ready after 120 ms is seen by the poll at 150 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Read before the kill, so that shutting down is not counted as part of the start.
  double ms = ms_since(start);
  child.kill();
  // Waits until the process is gone and collects its exit status, so it neither competes with the
  // next start nor stays behind as a zombie.
  child.wait();
  return ms;
}

// Children of this process whose command line names llama-server and that
// have not ended.
int live_llama_children() {
  int count = 0;
  const auto self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Process folders in /proc have numbers as names; the other entries are skipped.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto stat = orvix::util::read_file(entry.path().string() + "/stat");
    auto cmdline = orvix::util::read_file(entry.path().string() + "/cmdline");
    // A process can end between the listing and these reads. That is normal and not an error, so
    // it is passed over.
    if (!stat || !cmdline) continue;
    // The program name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one marks its end.
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // Skips the parenthesis and the space after it. From "812 (llama-server) S 400 ..." this
    // leaves "S 400 ...", hence state "S" and parent "400".
    std::istringstream fields(stat->substr(close + 2));
    std::string state, ppid;
    fields >> state >> ppid;
    // The parent has to be this very process, so grandchildren are not counted. State "Z" is a
    // process that has ended but was not yet waited for.
    if (ppid == self && state != "Z" && cmdline->find("llama-server") != std::string::npos) ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
  }
  std::optional<fs::path> temp;
  if (data_dir.empty()) {
    temp = fs::temp_directory_path() / fmt::format("bench-llama-roles-{}", ::getpid());
    data_dir = temp->string();
  }
  // Needed before the first start, since the direct server's log is written straight into this
  // folder.
  fs::create_directories(data_dir);
  try {
    const std::string exe = fs::canonical(fetched("llama-server")).string();
    const std::string model = fs::canonical(fetched("tiny-gguf")).string();
    orvix::config::set_setting_override("ORVIX_TIER", "standard");
    orvix::config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", exe);
    std::printf("load average before: %s", orvix::util::read_file("/proc/loadavg").value_or("?\n").c_str());

    std::vector<double> engine_ms, direct_ms;
    for (int i = 0; i < kStarts; ++i) {
      auto start = Clock::now();
      ls::launch_role(data_dir, "chat", model, std::nullopt, {});
      engine_ms.push_back(ms_since(start));
      // Ends the role before the direct start, so that the two servers do not share the machine,
      // and so that the next pass measures a start and not the reuse of a running role.
      ls::stop_all(data_dir);
      direct_ms.push_back(direct_start_ms(exe, model, data_dir + "/direct.log"));
      std::printf("start %d: launch_role %.1f ms, direct %.1f ms\n", i + 1, engine_ms.back(), direct_ms.back());
    }

    // The loop above ended with the role stopped, so this call starts it once more, outside the
    // clock. The port serves the health requests below.
    const auto port = ls::launch_role(data_dir, "chat", model, std::nullopt, {});
    std::vector<double> reuse_us, health_us;
    for (int i = 0; i < kReuseCalls; ++i) {
      auto start = Clock::now();
      ls::launch_role(data_dir, "chat", model, std::nullopt, {});
      reuse_us.push_back(ms_since(start) * 1000);
      start = Clock::now();
      // The reply is not looked at; just the time of the round trip counts. Taking turns with
      // launch_role exposes both to the same load.
      ls::http_request(port, "GET", "/health", std::nullopt, ls::kHealthTimeout);
      health_us.push_back(ms_since(start) * 1000);
    }
    ls::stop_all(data_dir);
    // Has to follow stop_all. The directly started servers were waited for one by one, so a count
    // above 0 points to the engine's children.
    const int left = live_llama_children();

    const double start_ms = median(engine_ms), direct = median(direct_ms);
    const double reuse = median(reuse_us), health = median(health_us);
    std::printf("start (median of %d): launch_role %.1f ms, direct %.1f ms, ratio %.2f (goal <= 1.5)\n", kStarts,
                start_ms, direct, start_ms / direct);
    std::printf("reuse (median of %d): launch_role %.1f us, GET /health %.1f us, ratio %.4f (goal <= 0.05)\n",
                kReuseCalls, reuse, health, reuse / health);
    std::printf("llama-server children after stop_all: %d (goal 0)\n", left);
    std::printf("load average after: %s", orvix::util::read_file("/proc/loadavg").value_or("?\n").c_str());
    namespace b = orvix::bench;
    b::print_json_line("llama_roles",
                       {b::at_most("start", start_ms / direct, 1.5), b::at_most("reuse", reuse / health, 0.05),
                        b::at_most("childrenAfterStop", left, 0)},
                       {{"startMs", start_ms}, {"directStartMs", direct}, {"reuseUs", reuse}, {"healthUs", health}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_llama_roles: %s\n", e.what());
    if (temp) fs::remove_all(*temp);
    return 1;
  }
  if (temp) fs::remove_all(*temp);
  return 0;
}
