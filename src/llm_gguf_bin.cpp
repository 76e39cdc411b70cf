/*
 * Picks the llama executable, from the setting first and then by name on the search path.
 */
#include "llm_gguf_bin.hpp"

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "process.hpp"
#include "util.hpp"

namespace orvix::llm_gguf {

std::string llama_cli_bin() {
  if (auto configured = config::setting_or_env("ORVIX_LLAMA_BIN")) {
    std::string trimmed(util::trim(*configured));
    if (env_paths::is_regular_file(trimmed)) return trimmed;
    // A configured path that is not a file ends the search here, so a wrong setting is reported
    // and no other tool is run.
    throw Error("ORVIX_LLAMA_BIN not found: " + trimmed);
  }
  for (const char* name : {"llama-cli", "llama", "llama-run"})
    if (auto found = process::which(name)) return *found;
  throw Error("install llama.cpp (llama-cli) or set ORVIX_LLAMA_BIN");
}

}  // namespace orvix::llm_gguf
