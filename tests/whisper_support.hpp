// Fixtures of the whisper.cpp route tests: a stand-in whisper-cli that
// records its arguments and answers with chosen JSON, and voice activity
// regions chosen by the test through a stand-in sidecar.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace orvix::testing::whisper {

// A stand-in whisper-cli in `folder`. Each run appends its arguments, one a
// line, and a line "--" to "argv.txt"; prints "stdout.txt" when present and a
// line on standard error; copies a JSON answer to the "-of" prefix + ".json"
// and exits with the number in "exit" (0 without it). The answer is
// "out.json", replaced by "rerun.json" on a run with "-mc", by "q8.json" for a
// q8_0 model and by "cpu.json" on a run with "--no-gpu", when those exist (the
// last that applies wins).
inline std::string write_stand_in(const std::string& folder) {
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/whisper-cli";
  write_text(path, R"SH(#!/bin/sh
dir=$(dirname "$0")
prefix=""; prev=""; mc=0; cpu=0; model=""
for a in "$@"; do
  printf '%s\n' "$a" >> "$dir/argv.txt"
  [ "$prev" = "-of" ] && prefix="$a"
  [ "$prev" = "-m" ] && model="$a"
  [ "$a" = "-mc" ] && mc=1
  [ "$a" = "--no-gpu" ] && cpu=1
  prev="$a"
done
echo "--" >> "$dir/argv.txt"
echo "stand-in whisper on standard error" >&2
[ -f "$dir/stdout.txt" ] && cat "$dir/stdout.txt"
answer="$dir/out.json"
[ $mc = 1 ] && [ -f "$dir/rerun.json" ] && answer="$dir/rerun.json"
case "$model" in *q8_0*) [ -f "$dir/q8.json" ] && answer="$dir/q8.json" ;; esac
[ $cpu = 1 ] && [ -f "$dir/cpu.json" ] && answer="$dir/cpu.json"
[ -f "$answer" ] && cp "$answer" "$prefix.json"
[ -f "$dir/exit" ] && exit "$(cat "$dir/exit")"
exit 0
)SH");
  ::chmod(path.c_str(), 0755);
  return path;
}

// The argument lists of the stand-in's runs, in order.
inline std::vector<std::vector<std::string>> stand_in_runs(const std::string& folder) {
  std::vector<std::vector<std::string>> runs;
  if (!std::filesystem::exists(folder + "/argv.txt")) return runs;
  std::istringstream in(read_text(folder + "/argv.txt"));
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      runs.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return runs;
}

// The value after `flag` in one argument list; empty when absent.
inline std::string arg_after(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return {};
}

// JSON of whisper.cpp's "transcription" form: (from ms, to ms, text) each.
inline nlohmann::json transcription(const std::vector<std::tuple<int, int, std::string>>& pieces) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [from, to, text] : pieces) {
    list.push_back({{"offsets", {{"from", from}, {"to", to}}}, {"text", text}});
  }
  return {{"transcription", list}};
}

// A voice activity sidecar answering `segments` ([[start ms, end ms], ...])
// for every file; the in-process detector is left without a model, so the
// chain asks the sidecar. Set while alive.
class ScriptedRegions {
 public:
  ScriptedRegions(const std::string& folder, const std::vector<std::pair<int, int>>& segments) {
    nlohmann::json list = nlohmann::json::array();
    for (auto [start, end] : segments) list.push_back({{"startMs", start}, {"endMs", end}});
    script_ = folder + "/regions.py";
    write_text(script_, "print('" + list.dump() + "')\n");
    model_.emplace("ORVIX_VAD_MODEL", folder + "/no-model.onnx");
    script_env_.emplace("ORVIX_VAD_SILERO_SCRIPT", script_);
    python_.emplace("ORVIX_PYTHON", "/usr/bin/python3");
    silero_.emplace("ORVIX_VAD_SILERO", std::nullopt);
  }

 private:
  std::string script_;
  std::optional<EnvGuard> model_, script_env_, python_, silero_;
};

}  // namespace orvix::testing::whisper
