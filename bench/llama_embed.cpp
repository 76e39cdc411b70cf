// Text embeddings on the "embed" role with the real llama-server and the tiny
// GGUF as the embedding model: (a) 256 documents of about 200 characters
// through embed_texts (CPU batches of 4) against the same batches posted by
// the benchmark itself through http_request to the same child; (b) a repeated
// embed_query (answered by the query cache) against a first one.
//
// Usage: bench_llama_embed [--data-dir DIR] [--rounds N]
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "json_line.hpp"
#include "llama_bench.hpp"
#include "providers/llama_server.hpp"
#include "providers/llama_server_embed.hpp"

namespace {

namespace fs = std::filesystem;
namespace ls = orvix::providers::llama_server;
using orvix::bench::Clock;
using orvix::bench::median;
using orvix::bench::ms_since;

constexpr int kDocuments = 256;
constexpr std::size_t kBatch = 4;
constexpr int kMisses = 5;
// Shared out evenly over the first-time queries: 2000 / 5 = 400 repeats of each. The summary
// prints kHits as the sample count, which holds only while kMisses divides it without remainder.
constexpr int kHits = 2000;

// Distinct documents of about 200 characters.
std::vector<std::string> documents() {
  const std::vector<std::string> words = {"river", "archive", "holiday", "kitchen", "camera", "garden", "morning",
                                          "station", "concert", "harbour", "letter", "winter", "bicycle", "market"};
  std::vector<std::string> out;
  for (int d = 0; d < kDocuments; ++d) {
    std::string text = fmt::format("Document {}:", d);
    // A step of 3 has no common factor with the 14 words, so a document goes through the whole
    // list before a word comes back. d * 7 modulo 14 is 0 or 7, so there are just two word
    // sequences: even documents begin with "river", "kitchen", odd ones with "station", "letter".
    // The number in the heading is what keeps the texts distinct. The longest addition is 8
    // characters, so the length ends between 200 and 207.
    for (int w = 0; text.size() < 200; ++w) text += " " + words[(d * 7 + w * 3) % words.size()];
    out.push_back(text);
  }
  return out;
}

// The same requests embed_texts sends, posted straight to the child.
double direct_seconds(std::uint16_t port, const std::vector<std::string>& docs) {
  // The clock covers building the JSON, the round trip and decoding the reply, not the bare HTTP
  // time.
  const auto start = Clock::now();
  for (std::size_t i = 0; i < docs.size(); i += kBatch) {
    nlohmann::json content = nlohmann::json::array();
    // The upper bound is cut to the list's end, so a count that kBatch does not divide ends in a
    // shorter batch. With 256 documents there are 64 full ones.
    for (std::size_t j = i; j < std::min(docs.size(), i + kBatch); ++j) content.push_back(docs[j]);
    auto reply = ls::http_request(port, "POST", "/embeddings", nlohmann::json{{"content", content}}.dump(),
                                  ls::kEmbedTimeout);
    if (reply.status != 200) throw std::runtime_error("direct embed HTTP " + std::to_string(reply.status));
    // The vectors are dropped. The call is here so that the cost of decoding the reply is part of
    // the direct time, and so that an unreadable reply does not pass unnoticed.
    ls::parse_embeddings(reply.body);
  }
  return ms_since(start) / 1000;
}

// The kernel's line brings its own line break and so does the fallback, which is why the printf
// formats using this have none.
std::string load_average() { return orvix::util::read_file("/proc/loadavg").value_or("?\n"); }

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
    // At least one round, because median() indexes into its list and has no answer for an empty
    // one.
    if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::stoi(argv[++i]));
  }
  // Set only when no folder was given. It also decides the clean-up: a folder named by the caller
  // is left in place, the temporary one is removed on success and on failure.
  std::optional<fs::path> temp;
  if (data_dir.empty()) {
    temp = fs::temp_directory_path() / fmt::format("bench-llama-embed-{}", ::getpid());
    data_dir = temp->string();
  }
  try {
    orvix::bench::use_tiny_embedding_model(data_dir);
    std::printf("load average before: %s", load_average().c_str());

    const auto docs = documents();
    ls::embed_texts(data_dir, {docs[0]}, false);  // starts the role
    const auto port = ls::embed_server_args(data_dir).first;
    std::size_t dim = 0;
    std::vector<double> engine_rates, direct_rates;
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      auto result = ls::embed_texts(data_dir, docs, false);
      const double engine_s = ms_since(start) / 1000;
      // The rate below divides the full document count by the time, so a short result would look
      // like a faster one. The clock has already stopped, and front() on the next line relies on
      // this check.
      if (result.vectors.size() != docs.size()) throw std::runtime_error("embed_texts lost vectors");
      dim = result.vectors.front().size();
      // Run right after the engine's turn in the same round, so that a change in the machine's
      // load touches both sides in a similar way.
      const double direct_s = direct_seconds(port, docs);
      engine_rates.push_back(docs.size() / engine_s);
      direct_rates.push_back(docs.size() / direct_s);
      std::printf("round %d: embed_texts %.1f docs/s, direct %.1f docs/s\n", r + 1, engine_rates.back(),
                  direct_rates.back());
    }

    std::vector<double> miss_us, hit_us;
    for (int m = 0; m < kMisses; ++m) {
      // The number makes the text new in each pass, so the first call below cannot be answered
      // from an earlier pass.
      const std::string query = fmt::format("photos of the harbour at night, take {}", m);
      auto start = Clock::now();
      ls::embed_query(data_dir, query);
      // Milliseconds times 1000 gives microseconds, the unit of both query lists.
      miss_us.push_back(ms_since(start) * 1000);
      for (int h = 0; h < kHits / kMisses; ++h) {
        start = Clock::now();
        ls::embed_query(data_dir, query);
        hit_us.push_back(ms_since(start) * 1000);
      }
    }
    ls::stop_all(data_dir);

    // The ratio is taken between the two medians, not as a median of per-round ratios. At 45
    // docs/s against 50 it is 0.9, which just meets the goal.
    const double rate = median(engine_rates), direct = median(direct_rates);
    const double miss = median(miss_us), hit = median(hit_us);
    std::printf("documents (median of %d rounds, %d docs in batches of %zu): embed_texts %.1f docs/s, direct %.1f "
                "docs/s, ratio %.3f (goal >= 0.9)\n",
                rounds, kDocuments, kBatch, rate, direct, rate / direct);
    std::printf("embed_query: first %.1f us (median of %d), repeated %.2f us (median of %d), ratio %.0f (goal >= 100)\n",
                miss, kMisses, hit, kHits, miss / hit);
    std::printf("load average after: %s", load_average().c_str());
    namespace b = orvix::bench;
    b::print_json_line("llama_embed", {b::at_least("throughput", rate / direct, 0.9), b::at_least("cache", miss / hit, 100.0)},
                       {{"docsPerSec", rate}, {"directDocsPerSec", direct}, {"missUs", miss}, {"hitUs", hit}, {"dim", dim}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_llama_embed: %s\n", e.what());
    if (temp) fs::remove_all(*temp);
    return 1;
  }
  if (temp) fs::remove_all(*temp);
  return 0;
}
