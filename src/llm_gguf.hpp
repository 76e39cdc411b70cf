// The language model as a GGUF file and the llama command-line tool: the
// "llm.qwen3" row of the module status report.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "providers/module_status.hpp"

namespace orvix::llm_gguf {

// ORVIX_LLAMA_BIN (trimmed) when it names a file, else "llama-cli", "llama" or
// "llama-run" on the search path. Throws "ORVIX_LLAMA_BIN not found: {}" or
// "install llama.cpp (llama-cli) or set ORVIX_LLAMA_BIN".
std::string llama_cli_bin();

// The "llm.qwen3" row for a model path: "ready" with "gguf path present: {}",
// "missing" with "gguf path missing: {}" or "no GGUF path configured".
providers::module_status::ModuleStatus gguf_path_status(const std::optional<std::string>& path);

// The row of the language model: ORVIX_GGUF_MODEL (trimmed) or the model
// chosen under "models/llm", judged by whether the llama tool is found.
providers::module_status::ModuleStatus resolve_gguf(const std::string& data_dir);

// {"detail", "id", "kind": "gguf", "loaded", "path", "status"}.
nlohmann::json gguf_status_json(const providers::module_status::ModuleStatus& row);

}  // namespace orvix::llm_gguf
