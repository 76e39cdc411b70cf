// Search text of short mixed transcript lines: lines per second. There is no
// baseline to set beside it, so its last line carries the rate alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "db/search_text.hpp"
#include "json_line.hpp"
#include "util/zh_segment.hpp"

namespace {

// Each call of the benchmark function overwrites this, and the library may call it several times
// with growing iteration counts, so the final call's value stays. It remains 0 when a filter keeps
// the benchmark from running.
double lines_per_second = 0;  // of the last run, for the last line

// The fixed seed gives the same lines on each run with the same standard library, so rates from
// different runs can be compared.
std::vector<std::string> make_lines(std::size_t count) {
  const std::vector<std::string> parts = {
      "你好世界", "我们讨论一下第二季度的销售数据", "明天早上九点半在三号会议室见", "hello world", "OK",
      "语音识别的准确率提高到了百分之九十五", "iPhone 15 Pro", "服务器在凌晨两点重启了", "50.5%", "，",
      "他来到了网易杭研大厦", "請檢查一下日誌文件", "Meeting at 3pm", "这个接口的响应时间太长了", "。",
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1), words(1, 3);
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string line;
    // w counts down and a space follows each part but the last: with w = 3, two parts get a space
    // and the third gets none.
    for (std::size_t w = words(rng); w > 0; --w) line += parts[pick(rng)] + (w > 1 ? " " : "");
    lines.push_back(std::move(line));
  }
  return lines;
}

void BM_FtsSearchText100k(benchmark::State& state) {
  const auto lines = make_lines(100'000);
  (void)orvix::util::zh_segment::dictionary_size();  // load outside the timing
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto text = orvix::db::fts_search_text(line);
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  // The library divides this counter by CPU time, while the rate computed below uses wall-clock
  // time, so the two can differ.
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(lines.size() * state.iterations()), benchmark::Counter::kIsRate);
  // A total over all iterations, so it grows with their number.
  state.counters["out_bytes"] = static_cast<double>(bytes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds > 0) lines_per_second = static_cast<double>(lines.size() * state.iterations()) / seconds;
}
BENCHMARK(BM_FtsSearchText100k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  orvix::bench::print_json_line("zh_segment", {}, {{"linesPerSecond", std::round(lines_per_second)}});
  return 0;
}
