// Finding the llama command-line tool.
#pragma once

#include <string>

namespace orvix::llm_gguf {

// ORVIX_LLAMA_BIN (trimmed) when it names a file, else "llama-cli", "llama" or
// "llama-run" on the search path. Throws "ORVIX_LLAMA_BIN not found: {}" or
// "install llama.cpp (llama-cli) or set ORVIX_LLAMA_BIN".
std::string llama_cli_bin();

}  // namespace orvix::llm_gguf
