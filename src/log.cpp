/*
 * Holds the filter of target and level directives and writes finished log lines to standard error.
 * install parses its text before taking the lock and then swaps the whole filter in, while enabled
 * reads it under a shared lock, so threads that log can check it at the same time. write does not
 * consult the filter: the caller asks enabled first, as emit does. A second mutex guards the
 * output stream.
 */
#include "log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace orvix::log {
namespace {

thread_local std::string thread_name;

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
  // Level has no value for silence, so parse_level returns "off" as Level::error with this flag
  // set, and enabled has to test the flag before it compares levels.
  bool off = false;
};

// Ignores ASCII case. An empty result means the word is no level, which add_directive takes as a
// target name when the word stands alone.
std::optional<std::pair<Level, bool>> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == "error") return std::pair{Level::error, false};
  if (lower == "warn") return std::pair{Level::warn, false};
  if (lower == "info") return std::pair{Level::info, false};
  if (lower == "debug") return std::pair{Level::debug, false};
  if (lower == "trace") return std::pair{Level::trace, false};
  if (lower == "off") return std::pair{Level::error, true};
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes "debug" (a level for every target), "net=warn" (a level for one target) or "net" (a target
// alone). A bare word that is also a level name is read as the level.
void add_directive(std::vector<Directive>& out, std::string_view text) {
  text = trim(text);
  if (text.empty()) return;
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(text)) {
      out.push_back({"", level->first, level->second});
    } else {
      out.push_back({std::string(text), Level::trace, false});  // a bare target enables everything
    }
    return;
  }
  auto level = parse_level(trim(text.substr(eq + 1)));
  if (!level) return;  // malformed directives are ignored
  // With nothing before the equals sign, as in "=debug", the target is empty and the directive
  // applies to every target.
  out.push_back({std::string(trim(text.substr(0, eq))), level->first, level->second});
}

std::shared_mutex filter_mutex;
std::vector<Directive> filter{{"orvix_engine", Level::info, false}};

// Matches whole "::" segments: "orvix_engine" covers "orvix_engine::db" but not "orvix_engine2".
bool target_matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

const char* level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    // The leading space pads the name to five characters, so the columns line up.
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "";
}

}  // namespace

void install(std::string_view directives) {
  std::vector<Directive> parsed;
  std::size_t start = 0;
  // Each pass starts just after a comma. After the last item, start is one past the size, which
  // ends the loop; empty items are dropped by add_directive.
  while (start <= directives.size()) {
    auto comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    add_directive(parsed, directives.substr(start, comma - start));
    start = comma + 1;
  }
  // Added last because the first of equal targets wins: a given "orvix_engine=debug" beats this
  // default. A bare "debug" does not, since its empty target is less specific, so the engine stays
  // at info.
  add_directive(parsed, "orvix_engine=info");
  std::unique_lock lock(filter_mutex);
  filter = std::move(parsed);
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(filter_mutex);
  const Directive* best = nullptr;
  for (const auto& d : filter) {
    // The most specific matching target wins; among equals, the first one given.
    if (target_matches(target, d.target) && (best == nullptr || d.target.size() > best->target.size())) best = &d;
  }
  if (best == nullptr || best->off) return false;
  // Levels count up from error (1) to trace (5), so a debug directive lets info through (3 <= 4)
  // and holds trace back (5 > 4).
  return level <= best->level;
}

// Created on first use, so it is ready even for code that runs during static initialization.
std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // The part below one second, which strftime cannot print; it is padded to six digits below.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string line =
      thread_name.empty()
          ? fmt::format("{}.{:06}Z {} {}: {}\n", stamp, micros, level_name(level), target, message)
          : fmt::format("{}.{:06}Z {} {} {}: {}\n", stamp, micros, level_name(level), thread_name, target, message);
  // The line is built before the lock is taken, so the lock covers only the output, and lines of
  // different threads do not mix.
  std::lock_guard lock(stderr_mutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void set_thread_name(std::string name) { thread_name = std::move(name); }

}  // namespace orvix::log
