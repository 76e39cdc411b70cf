// Structured logging to standard error, filtered by RUST_LOG-style directives.
#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <string_view>

namespace orvix::log {

enum class Level { error = 1, warn, info, debug, trace };

inline constexpr std::string_view kDefaultTarget = "orvix_engine";

// Builds the filter from `directives` ("target=level,level,...") plus the
// engine's default "orvix_engine=info". Called once by the entry; before that,
// the filter is the default directive alone.
void install(std::string_view directives);

bool enabled(Level level, std::string_view target);

// Writes one line: time, level, the thread's name when it has one, target,
// message.
void write(Level level, std::string_view target, std::string_view message);

// Names the calling thread in its log lines. The platform keeps only 15
// bytes of a thread's own name, too few to tell "orvix-pipeline-0" from
// "orvix-pipeline-1"; this name is kept whole.
void set_thread_name(std::string name);

// Standard error is shared by log lines and stdio event lines; whoever writes
// a whole line to it holds this lock.
std::mutex& stderr_mutex();

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::error, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::warn, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::info, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  emit(Level::debug, target, f, std::forward<Args>(a)...);
}

}  // namespace orvix::log
