// Load on `serve` mode: many socket clients of desktop and read scope send
// pings, reads and writes while one client imports a folder, against the same
// clients sending pings only and the same mix without the import (with the
// latency of the read-lane calls beside each), and beside them the
// Unix-socket ping figures of bench_rpc_transport run in the same session. Prints requests per second and
// p50/p99 latency; fails when a reply is lost, mismatched or an error.
//
// Usage: bench_serve_load [--clients N] [--requests N] [--files N] [--engine PATH]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.hpp"
#include "json_line.hpp"
#include "serve_load.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string token_of(const fs::path& data_dir, const std::string& name) {
  json clients = json::parse(read_all(data_dir / "clients.json"));
  for (const auto& client : clients["clients"]) {
    if (client.value("name", "") == name) return client.value("token", "");
  }
  throw std::runtime_error("no " + name + " client in clients.json");
}

void print_row(const char* label, const orvix::load::Figures& f, double baseline_rps) {
  fmt::print("{:<34} {:>8} {:>10.0f} {:>9.2f} {:>9.2f} {:>8}  {:>6.2f}\n", label, f.answered, f.per_second(),
             f.percentile(0.5), f.percentile(0.99), f.mismatched + (f.sent - f.answered) + f.errors,
             baseline_rps > 0 ? f.per_second() / baseline_rps : 1.0);
}

bool clean(const orvix::load::Figures& f) {
  for (const auto& s : f.samples) fmt::print(stderr, "  fault: {}\n", s);
  return f.answered == f.sent && f.mismatched == 0 && f.errors == 0;
}

constexpr int kWarmUpRequests = 24;

}  // namespace

int main(int argc, char** argv) {
  int clients = 16;
  int requests = 500;
  int files = 5000;
  std::string engine = ORVIX_ENGINE_BIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--clients") clients = std::atoi(argv[i + 1]);
    else if (option == "--requests") requests = std::atoi(argv[i + 1]);
    else if (option == "--files") files = std::atoi(argv[i + 1]);
    else if (option == "--engine") engine = argv[i + 1];
    else {
      fmt::print(stderr, "usage: bench_serve_load [--clients N] [--requests N] [--files N] [--engine PATH]\n");
      return 2;
    }
  }
  char pattern[] = "/tmp/orvix-serve-load-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  int status = 0;
  try {
    // The transport's own ping figures, from the benchmark that measures them.
    fs::path transport = fs::path(argv[0]).parent_path() / "bench_rpc_transport";
    if (fs::exists(transport)) {
      orvix::process::Command command(transport.string());
      command.args = {"--only", "unix", "--seconds", "3", "--engine", engine};
      auto out = orvix::process::run(command, {}, std::chrono::seconds(300));
      fmt::print("bench_rpc_transport --only unix (same run):\n{}\n", out.out);
    }
    const fs::path media = root / "media";
    fs::create_directories(media);
    for (int i = 0; i < files; ++i) std::ofstream(media / fmt::format("clip-{}.mp3", i)) << "frame " << i;

    // The mix without the import runs on an engine and library of its own,
    // so that the import's assets are not in its reads. Each engine first
    // serves a short round of the mix untimed (its threads started, its
    // statements prepared, the library's pages read), so that neither
    // timed mix pays for a cold engine.
    struct Served {
      orvix::process::Child child;
      orvix::load::Plan plan;
    };
    auto serve = [&](const fs::path& data_dir) {
      orvix::process::Command command(engine);
      command.args = {"serve", "--data-dir", data_dir.string(), "--idle-exit", "0"};
      command.set_env("ORVIX_PIPELINE_WORKER", "off");
      command.stderr_mode = orvix::process::Stream::null;
      Served served{orvix::process::Child::spawn(command), {}};
      // The ready line.
      char c = 0;
      std::string line;
      while (::read(served.child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
      if (line.find("\"ready\"") == std::string::npos) throw std::runtime_error("no ready line: " + line);
      auto& plan = served.plan;
      plan.socket_path = (data_dir / "engine.sock").string();
      plan.desktop_token = token_of(data_dir, "desktop");
      plan.read_token = token_of(data_dir, "mcp");
      plan.desktop_clients = clients / 2;
      plan.read_clients = clients - clients / 2;
      plan.requests = requests;
      if (!orvix::load::make_collections(plan)) throw std::runtime_error("the load's collections were not made");
      orvix::load::Plan warm_up = plan;
      warm_up.requests = kWarmUpRequests;
      if (!clean(orvix::load::run(warm_up))) throw std::runtime_error("the untimed round failed");
      return served;
    };

    orvix::load::Figures ping_figures;
    orvix::load::Figures quiet;
    {
      auto served = serve(root / "data-quiet");
      orvix::load::Plan pings = served.plan;
      pings.ping_only = true;
      ping_figures = orvix::load::run(pings);
      quiet = orvix::load::run(served.plan);
    }

    auto served = serve(root / "data");
    const auto& plan = served.plan;
    const auto mix_began = orvix::load::Clock::now();
    double import_seconds = 0;
    auto import_ended = mix_began;
    auto import = std::async(std::launch::async, [&] {
      orvix::load::LineClient client(plan.socket_path);
      client.call(orvix::load::request("i0", "engine.hello", {{"token", plan.desktop_token}}), std::chrono::seconds(60));
      auto reply = client.call(orvix::load::request("i1", "library.importPaths", {{"paths", {media.string()}}}),
                               std::chrono::seconds(600));
      import_ended = orvix::load::Clock::now();
      import_seconds = std::chrono::duration<double>(import_ended - mix_began).count();
      return reply && reply->contains("result");
    });
    auto mixed = orvix::load::run(plan);
    bool imported = import.get();
    // The read-lane calls sent while the import ran.
    std::vector<double> during;
    for (std::size_t i = 0; i < mixed.read_latencies_ms.size(); ++i) {
      if (mixed.read_sent[i] < import_ended) during.push_back(mixed.read_latencies_ms[i]);
    }
    const double during_p99 = orvix::bench::percentile(during, 0.99);

    fmt::print("load {:.2f}; {} clients ({} desktop, {} read scope), {} requests each; import of {} files beside the mix\n",
               orvix::bench::load_average(), clients, plan.desktop_clients, plan.read_clients, requests, files);
    fmt::print("{:<34} {:>8} {:>10} {:>9} {:>9} {:>8}  {:>6}\n", "traffic", "replies", "req/s", "p50 ms", "p99 ms",
               "faults", "ratio");
    print_row("pings only (baseline)", ping_figures, 0);
    print_row("pings, reads, writes", quiet, ping_figures.per_second());
    print_row("pings, reads, writes + import", mixed, ping_figures.per_second());
    // The import's share of the mix: a read-lane figure means little once
    // the import is over long before the mix.
    fmt::print("read-lane calls without the import: {} replies, p50 {:.2f} ms, p99 {:.2f} ms\n",
               quiet.read_latencies_ms.size(), quiet.read_percentile(0.5), quiet.read_percentile(0.99));
    fmt::print("read-lane calls beside the import: {} replies, p50 {:.2f} ms, p99 {:.2f} ms (goal <= 20); "
               "import {:.2f} s of the mix's {:.2f} s\n",
               mixed.read_latencies_ms.size(), mixed.read_percentile(0.5), mixed.read_percentile(0.99), import_seconds,
               mixed.seconds);
    fmt::print("read-lane calls sent while the import ran: {} replies, p50 {:.2f} ms, p99 {:.2f} ms\n", during.size(),
               orvix::bench::percentile(during, 0.5), during_p99);
    bool ok = clean(ping_figures) && clean(quiet) && clean(mixed) && imported;
    if (!imported) fmt::print(stderr, "the import got no result\n");
    fmt::print("{}\n", ok ? "every reply arrived and matched its id" : "FAILED: lost, mismatched or error replies");
    // The goal is the read lane's p99 beside the import; the mix's share of
    // the ping rate ("mixShare") has none.
    nlohmann::ordered_json extra;
    extra["met"] = ok && mixed.read_percentile(0.99) <= 20.0;
    extra["rps"] = {{"pings", std::round(ping_figures.per_second())}, {"mixed_import", std::round(mixed.per_second())}};
    extra["mixShare"] = ping_figures.per_second() > 0 ? mixed.per_second() / ping_figures.per_second() : 0.0;
    extra["p99_ms"] = mixed.percentile(0.99);
    extra["read_lane_p99_ms"] = {{"mix", quiet.read_percentile(0.99)}, {"during_import", during_p99}};
    extra["import_s"] = import_seconds;
    extra["mix_s"] = mixed.seconds;
    orvix::bench::print_json_line("serve_load", {orvix::bench::at_most("readLaneP99Ms", mixed.read_percentile(0.99), 20.0)},
                                  extra);
    status = ok ? 0 : 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_serve_load: {}\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
