// The second way to run the language model: the llama command-line tool,
// one run per call on the caller's thread.
#include <algorithm>
#include <cstring>

#include "config.hpp"
#include "error.hpp"
#include "llm_gguf.hpp"
#include "process.hpp"
#include "util.hpp"

namespace orvix::llm_gguf {
namespace {

using providers::module_status::ModuleState;

// Splits the setting at whitespace and knows no quoting: "--temp 0.2" gives two arguments, and a
// quoted value with a space in it is cut in two as well.
std::vector<std::string> extra_args() {
  std::vector<std::string> args;
  auto value = config::setting_or_env("ORVIX_LLAMA_EXTRA_ARGS");
  if (!value) return args;
  std::string_view rest(*value);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!rest.empty()) {
    auto start = std::find_if_not(rest.begin(), rest.end(), is_space);
    auto end = std::find_if(start, rest.end(), is_space);
    // Trailing whitespace leaves start and end both at the end of the text; without this test it
    // would add an empty argument.
    if (start != end) args.emplace_back(start, end);
    rest = std::string_view(end, rest.end());
  }
  return args;
}

}  // namespace

// Turns the exception for a tool that is not found into a plain false, so callers can ask without
// a handler.
bool cli_llm_available(const std::string& data_dir) {
  try {
    llama_cli_bin();
  } catch (const std::exception&) {
    return false;
  }
  return resolve_gguf(data_dir).status == ModuleState::ready;
}

std::string run_llama_cli(const providers::module_status::ModuleStatus& row, const std::string& prompt,
                          std::uint32_t limit) {
  if (row.status != ModuleState::ready) throw Error("gguf not ready: " + row.detail);
  // The row comes from the caller, so a "ready" state alone does not prove that a path is set.
  if (!row.path) throw Error("no gguf path");
  if (!util::is_valid_utf8(*row.path)) throw Error("invalid gguf path encoding");
  const std::string tool = llama_cli_bin();
  // A limit of 5 becomes 16, and 5000 becomes 2048.
  const std::uint32_t n = std::clamp<std::uint32_t>(limit, 16, 2048);
  process::Command command(tool);
  config::apply_setting_overrides(command);
  command.args = {"-m", *row.path, "-p", prompt, "-n", std::to_string(n), "--no-display-prompt"};
  // The extra arguments follow the fixed ones, so the model and prompt options stay at the front.
  for (auto& extra : extra_args()) command.args.push_back(std::move(extra));
  command.stdin_mode = process::Stream::null;
  process::Output out;
  try {
    out = process::run(command);
  } catch (const Error& e) {
    throw Error("spawn " + tool + ": " + os_text_or_what(e));
  }
  if (!out.success()) {
    // A run ended by a signal has no exit code of its own and is shown as "None"; an exit with
    // code 1 is shown as "Some(1)".
    std::string code = out.term_signal != 0 ? "None" : "Some(" + std::to_string(out.exit_code) + ")";
    throw Error("llama exited " + code + ": " + std::string(util::trim(util::lossy_utf8(out.err))));
  }
  std::string reply(util::trim(util::lossy_utf8(out.out)));
  // Trimming comes first, so output of nothing but whitespace counts as empty too.
  if (reply.empty()) throw Error("llama returned empty output");
  return reply;
}

}  // namespace orvix::llm_gguf
