/*
 * Takes the process from main to a running stdio or server mode. main_entry first branches off the
 * document helper, then calls run and turns what it throws into an exit status. run prepares the
 * process in a fixed order, in which the environment carries settings between steps: the legacy
 * names are copied, the command line may set the data directory, and only then is that directory
 * chosen and created.
 */
#include "lib.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "asr_onnx/runtime.hpp"
#include "boot.hpp"
#include "config.hpp"
#include "doc_text.hpp"
#include "error.hpp"
#include "gpu_probe.hpp"
#include "gpu_runtime.hpp"
#include "log.hpp"
#include "process.hpp"
#include "serve/mode.hpp"
#include "stdio.hpp"
#include "util.hpp"
#include "util/new_file.hpp"

extern char** environ;

namespace orvix::lib {

// The parser gives no reason for a failure, so the text is examined again to choose the message:
// "+" alone has an invalid digit, while 18446744073709551616 is all digits and therefore too
// large.
std::uint64_t parse_u64(const std::string& text) {
  if (auto value = util::parse_unsigned(text)) return *value;
  if (text.empty()) throw Error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    throw Error("invalid digit found in string");
  }
  throw Error("number too large to fit in target type");
}

// No argument at all means stdio. An option given twice keeps its last value.
CommandLine parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return StdioMode{};
  if (args[0] != "serve") {
    throw Error("unknown command: " + args[0] + ", (expected `serve` or no argument for stdio)");
  }
  ServeMode mode;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    bool has_value = i + 1 < args.size();
    if (option == "--http") {
      if (!has_value) throw Error("--http needs 127.0.0.1:PORT");
      mode.http = args[++i];
    } else if (option == "--data-dir") {
      if (!has_value) throw Error("--data-dir needs a value");
      ::setenv("ORVIX_DATA_DIR", args[++i].c_str(), 1);
    } else if (option == "--idle-exit") {
      if (!has_value) throw Error("--idle-exit needs seconds");
      mode.idle_exit_secs = parse_u64(args[++i]);
    } else {
      throw Error("unknown serve argument: " + option);
    }
  }
  return mode;
}

// Gives each variable with the legacy prefix a twin under the current prefix. A variable already
// set under the current name wins, even when it is empty.
void copy_legacy_env() {
  constexpr std::string_view legacy = "TESMAR_";
  // The names are collected before anything is set, because setenv may move the array that
  // `environ` points to while it is being walked.
  std::map<std::string, std::string> snapshot;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = entry.substr(0, eq);
    auto value = entry.substr(eq + 1);
    if (!util::is_valid_utf8(name) || !util::is_valid_utf8(value)) continue;
    snapshot.emplace(std::string(name), std::string(value));
  }
  std::vector<std::pair<std::string, std::string>> pending;
  for (const auto& [name, value] : snapshot) {
    if (name.compare(0, legacy.size(), legacy) != 0) continue;
    std::string renamed = "ORVIX_" + name.substr(legacy.size());
    if (snapshot.count(renamed) != 0) continue;
    pending.emplace_back(renamed, value);
  }
  std::sort(pending.begin(), pending.end());
  // The final 0 forbids overwriting. It also protects a current variable that the snapshot left
  // out because its value is not valid UTF-8.
  for (const auto& [name, value] : pending) ::setenv(name.c_str(), value.c_str(), 0);
}

// Only picks a path and creates nothing. The legacy folder is used when the current one does not
// exist and the legacy one is a directory; once both exist, the current one wins.
std::string data_dir_under(const std::string& root) {
  std::string current = util::join_path(root, ".orvix");
  std::string legacy = util::join_path(root, ".tesmar-rebuild");
  struct stat st{};
  if (::stat(current.c_str(), &st) != 0) {
    struct stat lst{};
    if (::stat(legacy.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) return legacy;
  }
  return current;
}

std::string choose_data_dir() {
  std::string dir;
  if (auto configured = config::setting_or_env("ORVIX_DATA_DIR")) {
    dir = *configured;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr) home = std::getenv("USERPROFILE");
    dir = data_dir_under(home != nullptr ? home : ".");
  }
  // Done before the directory is created, so that the folder on disk and the returned path have
  // the same name.
  dir = util::lossy_utf8(dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error(ec.message()).context("create data directory " + dir);
  return dir;
}

void run(std::vector<std::shared_ptr<extension::Extension>> extensions, const std::vector<std::string>& args) {
  // The data directory holds a person's transcripts, titles and client
  // tokens: whatever the engine and its children create is theirs alone.
  // Exports into the user's own folders keep the user's umask.
  util::remember_user_umask(::umask(077));
  // Comes before the steps that read settings, so that they find the legacy values under the
  // current names.
  copy_legacy_env();
  extension::install(std::move(extensions));
  // Must come before choose_data_dir, which reads the variable that "--data-dir" sets. A bad
  // command line also throws here, before any directory is made.
  CommandLine mode = parse_command_line(args);
  const char* directives = std::getenv("RUST_LOG");
  log::install(directives != nullptr ? directives : "");
  gpu_runtime::child_env();
  gpu_probe::decide_at_startup();
  asr_onnx::runtime::keep_runtime_reporting_off();
  std::string data_dir = choose_data_dir();
  // No GPU self-test child outlives the engine, however the mode ends.
  struct StopSelfTests {
    // Runs during unwinding too, so an ExitRequest or an error from the mode still stops the
    // children.
    ~StopSelfTests() { gpu_probe::stop_self_tests(); }
  } stop_self_tests;
  if (std::holds_alternative<StdioMode>(mode)) {
    auto state = boot(data_dir);
    stdio::run_stdio(state);
  } else {
    const auto& serve_mode = std::get<ServeMode>(mode);
    serve::run_serve(data_dir, serve_mode.http, serve_mode.idle_exit_secs);
  }
}

int main_entry(int argc, char** argv, std::vector<std::shared_ptr<extension::Extension>> extensions) {
  process::ignore_sigpipe();
  // With an argc of 0 there is no program name to skip, and the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The same executable, started again, parses documents out of harm's way.
  if (!args.empty() && args[0] == doc_text::HELPER_ARG) return doc_text::helper_main(args);
  doc_text::use_own_executable_as_helper();
  try {
    run(std::move(extensions), args);
    return 0;
  } catch (const ExitRequest& exit) {
    // A requested exit is not an error, so nothing is printed.
    return exit.status;
  } catch (...) {
    std::string report = current_error().report();
    // Shares the log's mutex so that the report is not mixed with log lines from threads still
    // running.
    std::lock_guard lock(log::stderr_mutex());
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
}

}  // namespace orvix::lib
