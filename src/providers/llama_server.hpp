// The llama-server child processes of the model roles (chat, embeddings,
// picture embeddings, reranking, vision).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model_budget.hpp"

namespace orvix::providers::llama_server {

// The "streamId" of the request the calling thread runs, so that a streaming
// chat can tag its events; none between requests.
void set_stream_id(std::optional<std::string> id);
std::optional<std::string> stream_id();

// Per-thread switch: while on (and a stream id is set), a one-shot completion
// through `complete` is streamed as "llmDelta" events. Off by default; the
// callers that stream a one-shot answer turn it on around that one call.
extern thread_local bool STREAM_REPLIES;

// Turns STREAM_REPLIES on for its lifetime, then back to what it was.
class StreamRepliesScope {
 public:
  StreamRepliesScope() : before_(STREAM_REPLIES) { STREAM_REPLIES = true; }
  ~StreamRepliesScope() { STREAM_REPLIES = before_; }
  StreamRepliesScope(const StreamRepliesScope&) = delete;
  StreamRepliesScope& operator=(const StreamRepliesScope&) = delete;

 private:
  bool before_;
};

// ---- Executable and language-model files -------------------------------------

// The lite tier without ORVIX_LLAMA_FULL=1: the roles run in reduced forms.
bool lite_blocks_llama();
// The llama-server executable: the CUDA build of the GPU runtime when an
// NVIDIA GPU is usable, ORVIX_LLAMA_SERVER_BIN when it names a file, the one
// beside the llama command-line tool, one in an entry of the data
// directory's "dev-tools", then the search path.
std::optional<std::string> find_llama_server(const std::string& data_dir);

// The language model of the chat role: ORVIX_GGUF_MODEL when it is a complete
// model file, else the choice under "models/llm".
std::optional<std::string> llm_gguf_path(const std::string& data_dir);

// The model of a folder: the tier's preferred names first, else the complete
// "*.gguf" (not a projector) whose path sorts last.
std::optional<std::string> pick_llm_gguf(const std::string& folder);

// The multimodal projector beside a model: a complete file whose lower-case
// name begins with the model's stem (its name up to the first "-q") and holds
// "mmproj".
std::optional<std::string> find_mmproj(const std::string& model_path);

// Whether the chat role can answer about pictures (a projector beside its model).
bool vision_available(const std::string& data_dir);
// The context length prompt builders assume: 4096 in the lite case, else
// ORVIX_LLAMA_CTX when it is an unsigned decimal, else 8192.
std::uint64_t ctx_size();

// ---- HTTP to the children -------------------------------------------------------

// Read time-outs of the requests sent to the children.
inline constexpr std::chrono::seconds kHealthTimeout{2};
inline constexpr std::chrono::seconds kPropsTimeout{10};
inline constexpr std::chrono::seconds kEmbedTimeout{600};
inline constexpr std::chrono::seconds kPictureEmbedTimeout{300};
inline constexpr std::chrono::seconds kChatTimeout{600};
inline constexpr std::chrono::seconds kJudgeTimeout{120};
inline constexpr std::chrono::seconds kCompletionTimeout{300};

struct HttpReply {
  std::uint16_t status = 0;  // 0 when the status line cannot be read
  std::string body;          // UTF-8 (invalid bytes replaced), de-chunked
};

// One request on its own connection to 127.0.0.1:port ("Connection: close"),
// the reply read until the server closes it. `read_timeout` bounds each read;
// connecting and writing have none. Throws the operating system's text, or
// "bad http response" for a reply without a header end.
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view path,
                       const std::optional<std::string>& body, std::chrono::milliseconds read_timeout);
// The reply part of `http_request` on raw received bytes.
HttpReply parse_http_reply(std::string_view raw_bytes);
// A chunked body; malformed framing stops decoding and keeps what came before.
std::string dechunk(std::string_view rest);

// Standard base64 with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);

// ---- GPU offload of the roles -----------------------------------------------------

enum class Offload { gpu = 0, gpu_partial = 1, cpu = 2 };
std::string_view offload_text(Offload level);

// Set for the "embed" role when the small text embedding model runs without GPU layers.
extern std::atomic<bool> SMALL_EMBED_ON_CPU;

// ORVIX_LLAMA_NGL when set to valid text: an explicit layer count that
// replaces the automatic levels.
std::optional<std::string> ngl_setting();
// The role's level ("gpu" until it is moved down) and the reason it moved.
Offload role_offload(const std::string& role);
std::optional<std::string> role_offload_reason(const std::string& role);

// Whether automatic GPU offload applies to this executable: a GPU back end
// beside it, not the lite tier, no ORVIX_LLAMA_NGL.
bool gpu_build(const std::string& executable);
// A CUDA ggml library lies beside the executable.
bool cuda_backend_present(const std::string& executable);
// Whether the role runs with GPU layers.
bool ngl_override(const std::string& data_dir, const std::string& role);
// Whether the role may use the GPU for a model needing `need_mb`; a model too
// large for the budget moves the role to a partial fit or to the CPU.
bool choose_offload(const std::string& data_dir, const std::string& role, std::uint64_t need_mb);
void set_role_offload(const std::string& role, Offload level, const std::string& reason);
// Moves a role down after a failure: a warning, the "gpuFallback" event, the new row.
void step_down_offload(const std::string& role, Offload from, Offload to, const std::string& reason);
// The GPU arguments of a child's command line.
std::vector<std::string> gpu_args(const std::string& role, bool gpu_allowed);
// [{"degraded", "gpuBuild", "offload", "reason", "role"}] for chat, embed and rerank.
nlohmann::json status_json(const std::string& data_dir);

// ---- Server processes ---------------------------------------------------------------

// The budget label of a role ("llama-chat" for "chat").
std::string budget_label(std::string_view role);

// Starts (or reuses) the role's child and answers its port; throws
// "llama-server (<role>) failed to start: <why>" when every attempt failed.
std::uint16_t spawn_server(const std::string& data_dir, const std::string& role, const std::string& executable,
                           bool gpu_allowed, const std::string& model, const std::optional<std::string>& projector,
                           const std::vector<std::string>& extra_args);
// Finds the executable and decides whether the GPU is allowed, then spawns.
std::uint16_t launch_role(const std::string& data_dir, const std::string& role, const std::string& model,
                          const std::optional<std::string>& projector, const std::vector<std::string>& extra_args);
std::uint16_t chat_port(const std::string& data_dir);
// The model-budget admission of the chat model (none without a model file);
// held for the whole request. Starts no child.
std::optional<model_budget::UseGuard> ensure_chat_server(const std::string& data_dir);

// Stops every child the engine started, whatever its role.
void stop_all(const std::string& data_dir);
void evict_role(const std::string& role);
void evict_chat();
void evict_embed();
void evict_rerank();
void evict_embed_pic();

// The process id of the role's running child, if one is in the table.
std::optional<pid_t> role_pid(const std::string& role);

// The line of a child's log that says why it failed, without its time stamp
// and level letter, at most 240 characters.
std::string failure_reason(std::string_view log_text);
// The first `n` characters (not bytes) of `text`.
std::string take_chars(std::string_view text, std::size_t n);

// Threads of a child: the usable processors clamped to 2..16, cut down for a
// child without GPU layers.
unsigned server_threads(std::string_view role, const std::vector<std::string>& gpu_arguments, unsigned cores);

// ---- The embedding models ------------------------------------------------------

// The embedding model in use: its GGUF, the projector of a model that can also
// embed pictures, and the id stored with every vector.
struct EmbedModel {
  std::string gguf;
  std::optional<std::string> projector;
  std::string id;
  bool operator==(const EmbedModel&) const = default;
};

inline constexpr std::string_view kSmallEmbedId = "qwen3-emb-0.6b-v1";
inline constexpr std::string_view kQwenVlEmbedId = "qwen3-vl-emb-2b-v1";
inline constexpr std::string_view kJinaEmbedId = "jina-v5-omni-small-v1";

// ---- Chat completions -------------------------------------------------------------

// One completion on the chat role: the system text and a user turn of the
// prompt and the pictures. Streams when the thread has STREAM_REPLIES on and
// a stream id. The reply without its thinking blocks.
std::string complete(const std::string& data_dir, const std::string& system, const std::string& prompt,
                     const std::vector<std::string>& images, std::uint32_t max_tokens, float temperature);
// The body `complete` sends.
nlohmann::json completion_body(const std::string& system, const std::string& prompt,
                               const std::vector<std::string>& images, std::uint32_t max_tokens, float temperature);
// Removes every "<think>...</think>" block and trims the rest.
std::string strip_think(std::string_view text);
// A streamed completion: "llmDelta" {"delta", "streamId"} per content piece as
// it arrives; the answer without its thinking blocks.
std::string stream_chat(const std::string& data_dir, std::uint16_t port, nlohmann::json body,
                        const std::string& stream_id);
// A multi-turn chat on the chat role; streams whenever the thread has a stream id.
std::string chat(const std::string& data_dir, const std::string& system, const std::vector<nlohmann::json>& history,
                 const std::string& message);
// The messages `chat` sends: the system text, the user and assistant turns
// with content, the new message.
nlohmann::json chat_messages(const std::string& system, const std::vector<nlohmann::json>& history,
                             const std::string& message);
// Probability of a yes answer from one token's "top_logprobs"; 0.5 without
// a yes or no among them.
double yes_probability(const nlohmann::json& top_logprobs);

// Shortens the 180 s wait for a child's health answer; for tests only.
void set_health_wait_for_tests(std::chrono::milliseconds limit);
// Replaces the choice of a free loopback port for the children (none: back to
// the free port); for tests only.
void set_port_choice_for_tests(std::function<std::uint16_t()> choose);
// Empties the offload table; for tests only.
void reset_offload_for_tests();

}  // namespace orvix::providers::llama_server
