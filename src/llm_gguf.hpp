// The language model as a GGUF file and the llama command-line tool: the
// "llm.qwen3" row of the module status report.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm_gguf_bin.hpp"
#include "providers/module_row.hpp"

namespace orvix::llm_gguf {

// The "llm.qwen3" row for a model path: "ready" with "gguf path present: {}",
// "missing" with "gguf path missing: {}" or "no GGUF path configured".
providers::module_status::ModuleStatus gguf_path_status(const std::optional<std::string>& path);

// The row of the language model: ORVIX_GGUF_MODEL (trimmed) or the model
// chosen under "models/llm", judged by whether the llama tool is found.
providers::module_status::ModuleStatus resolve_gguf(const std::string& data_dir);

// {"detail", "id", "kind": "gguf", "loaded", "path", "status"}.
nlohmann::json gguf_status_json(const providers::module_status::ModuleStatus& row);

// Whether the llama tool is found and the language model's row is "ready".
bool cli_llm_available(const std::string& data_dir);

// Runs the llama tool on the row's model with `prompt` and at most `limit`
// tokens (clamped to 16..2048); the trimmed standard output is the reply.
// Throws "gguf not ready: {}", "llama exited Some(N): {}", "llama returned
// empty output" and the like.
std::string run_llama_cli(const providers::module_status::ModuleStatus& row, const std::string& prompt,
                          std::uint32_t limit);

// Whether a language model can answer: the chat role (llama-server and a
// model file) or the command-line tool.
bool llm_available(const std::string& data_dir);

// One-shot generation: the chat role when llama-server and a model file are
// found (a failure is logged and returned, never retried on the command line),
// else the command-line tool, else "gguf: {detail}".
std::string generate(const std::string& data_dir, const std::string& system, const std::string& prompt,
                     std::uint32_t limit);

// ---- Reply tape ---------------------------------------------------------------
// Each thread may carry a tape on which language-model replies are recorded,
// or from which they are replayed, so that a run of model calls can be
// repeated without the model. A thread starts without one.

// SHA-256 (lower-case hex) of system, 0x00, prompt, 0x00, limit as u32 LE.
std::string tape_key(std::string_view system, std::string_view prompt, std::uint32_t limit);

// The calling thread's tape becomes an empty recording.
void reset_tape();
// The calling thread's tape replays `replies` (key to reply text).
void start_replay(std::map<std::string, std::string> replies);
// Takes the calling thread's tape away, leaving it off: the recorded replies
// (or those still to give when replaying) and the miss notes.
struct TakenTape {
  std::map<std::string, std::string> replies;
  std::vector<std::string> misses;
};
std::optional<TakenTape> take_tape();

// Stores a successful reply while recording; anything else does nothing.
void record_on_tape(std::string_view system, std::string_view prompt, std::uint32_t limit,
                    const std::optional<std::string>& reply);
// None unless replaying; then the stored reply, or (noting the miss) throws
// "not on the tape".
std::optional<std::string> replay_from_tape(std::string_view system, std::string_view prompt, std::uint32_t limit);

}  // namespace orvix::llm_gguf
