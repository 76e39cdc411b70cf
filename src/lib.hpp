// The process entry: legacy environment, command line, logging, data directory,
// then stdio or server mode.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "extension.hpp"

namespace orvix::lib {

struct StdioMode {};
struct ServeMode {
  std::optional<std::string> http;
  std::uint64_t idle_exit_secs = 60;
};
using CommandLine = std::variant<StdioMode, ServeMode>;

// Reads the arguments after the executable's name. "--data-dir" sets
// ORVIX_DATA_DIR in the environment at once. Throws Error with the message.
CommandLine parse_command_line(const std::vector<std::string>& args);

// Unsigned decimal with one optional leading '+', with the classic parser's
// messages for the failures.
std::uint64_t parse_u64(const std::string& text);

void copy_legacy_env();
std::string data_dir_under(const std::string& root);
// The data directory from ORVIX_DATA_DIR or the home folder, created if missing.
std::string choose_data_dir();

// The whole process: returns on success, throws Error otherwise.
void run(std::vector<std::shared_ptr<extension::Extension>> extensions, const std::vector<std::string>& args);

// main's body: runs, prints an error report, and gives the exit status.
int main_entry(int argc, char** argv, std::vector<std::shared_ptr<extension::Extension>> extensions);

// Exit status requested from deep inside a mode (3: another engine holds the
// data directory). Thrown past `run` to main_entry.
struct ExitRequest {
  int status;
};

}  // namespace orvix::lib
