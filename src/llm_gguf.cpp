/*
 * Reports whether a GGUF model file can be used and routes one-shot generation to llama-server or
 * to the command-line tool. A path check gives a first status row, which resolve_gguf refines by
 * looking for the tool. generate needs that row only when the server or its model file is not
 * found; the row then supplies the model path or, on failure, the error text.
 */
#include "llm_gguf.hpp"

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "process.hpp"
#include "providers/llama_server.hpp"
#include "util.hpp"

namespace orvix::llm_gguf {

using providers::module_status::ModuleState;
using providers::module_status::ModuleStatus;

ModuleStatus gguf_path_status(const std::optional<std::string>& path) {
  ModuleStatus row{"llm.qwen3", "no GGUF path configured", path, false, ModuleState::missing};
  if (!path) return row;
  if (env_paths::is_regular_file(*path) || env_paths::is_directory(*path)) {
    row.status = ModuleState::ready;
    row.detail = "gguf path present: " + providers::module_status::display_path(*path);
  } else {
    row.detail = "gguf path missing: " + providers::module_status::display_path(*path);
  }
  return row;
}

ModuleStatus resolve_gguf(const std::string& data_dir) {
  auto path = env_paths::setting_nonempty("ORVIX_GGUF_MODEL");
  // The setting wins even when it names a path that does not exist; models/llm is searched only
  // when the setting gives nothing.
  if (!path) path = providers::llama_server::pick_llm_gguf(util::join_path(data_dir, "models/llm"));
  ModuleStatus row = gguf_path_status(path);
  if (!path) {
    // Replaces the "missing" state that gguf_path_status gives for an absent path.
    row.status = ModuleState::demo;
    row.detail = "heuristic llm.chat/correct/translate (no GGUF)";
    return row;
  }
  // A configured path that does not exist stays "missing", and the tool is not looked for.
  if (row.status != ModuleState::ready) return row;
  try {
    std::string tool = llama_cli_bin();
    row.detail = "llama-cli inference: " + providers::module_status::display_path(tool) + " + " +
                 providers::module_status::display_path(*path);
  } catch (const std::exception& e) {
    // llama_cli_bin throws when it finds no tool. Its message goes into the row, and the "demo"
    // state makes cli_llm_available answer false.
    row.status = ModuleState::demo;
    row.detail = std::string("GGUF on disk; inference blocked: ") + e.what();
  }
  return row;
}

nlohmann::json gguf_status_json(const ModuleStatus& row) {
  nlohmann::json out = providers::module_status::status_row_json(row);
  out["kind"] = "gguf";
  return out;
}

bool llm_available(const std::string& data_dir) {
  if (providers::llama_server::find_llama_server(data_dir) && providers::llama_server::llm_gguf_path(data_dir))
    return true;
  return cli_llm_available(data_dir);
}

std::string generate(const std::string& data_dir, const std::string& system, const std::string& prompt,
                     std::uint32_t limit) {
  if (providers::llama_server::find_llama_server(data_dir) && providers::llama_server::llm_gguf_path(data_dir)) {
    try {
      return providers::llama_server::complete(data_dir, system, prompt, {}, limit, 0.2F);
    } catch (const std::exception&) {
      Error failure = current_error();
      log::warn("orvix_engine::llm_gguf", "llama-server chat failed: {}", failure.chained());
      throw failure;
    }
  }
  ModuleStatus row = resolve_gguf(data_dir);
  // The tool takes a single prompt text, so the system text and the prompt are joined, with a
  // closing "Assistant:" as the cue for the reply.
  if (cli_llm_available(data_dir)) return run_llama_cli(row, system + "\n\n" + prompt + "\n\nAssistant:", limit);
  throw Error("gguf: " + row.detail);
}

}  // namespace orvix::llm_gguf
