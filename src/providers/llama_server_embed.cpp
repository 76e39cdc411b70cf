// Text embeddings on the "embed" role: the model choice from the files under
// "models/embed", its admission and start, query phrasing, batched requests
// that give way to interactive queries, reply parsing and the query cache.
#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "gpu_probe.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "providers/llama_server.hpp"
#include "providers/llama_server_embed.hpp"
#include "providers/llama_server_internal.hpp"
#include "usage.hpp"
#include "util.hpp"
#include "vector_store.hpp"

namespace orvix::providers::llama_server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "orvix_engine::providers::llama_server";
constexpr std::string_view kSmallGguf = "models/embed/qwen3-embedding-0.6b/q8_0.gguf";
constexpr std::string_view kQwenVlFolder = "models/embed/qwen3-vl-embedding-2b";
constexpr std::string_view kJinaFolder = "models/embed/jina-v5-omni-small";
using detail::kErrorBodyChars;
// Texts per document request, chosen by document_batch. Query calls ignore both sizes and send all
// their texts at once.
constexpr std::size_t kGpuBatch = 32;
constexpr std::size_t kCpuBatch = 4;
constexpr auto kQueryWaitLimit = std::chrono::seconds(30);
constexpr auto kQueryWaitStep = std::chrono::milliseconds(10);
using detail::kSlowQuery;

// Passes a path through only when it is a complete file, so a half-written model is treated like
// an absent one.
std::optional<std::string> present(const std::string& path) {
  if (env_paths::is_complete_file(path)) return path;
  return std::nullopt;
}

// Goes by the file name and its parent folder alone, so the same pair under another data directory
// matches too.
bool is_small_model_path(const std::string& path) {
  fs::path p(path);
  return p.filename() == "q8_0.gguf" && p.parent_path().filename() == "qwen3-embedding-0.6b";
}

bool small_gpu_setting() { return config::setting_or_env("ORVIX_EMBED_SMALL_GPU") == "1"; }

// The sizes are added before the division, which rounds down; a file that cannot be sized adds 0.
std::uint64_t model_mb(const EmbedModel& model) {
  return (detail::file_bytes(model.gguf) + detail::file_bytes(model.projector)) / 1048576;
}

// The characters kept per text: ORVIX_EMBED_MAX_CHARS when it is an unsigned
// decimal (a leading "+" allowed), else 1500 for a model too large for the
// GPU and 3000 otherwise.
std::size_t max_chars(const std::string& data_dir) {
  if (auto setting = config::setting_or_env("ORVIX_EMBED_MAX_CHARS")) {
    std::string_view digits = *setting;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // "+2000" gives 2000, while "", "-5" and "2k" fail the digit test and fall through to the
    // defaults, as does a number parse_unsigned rejects.
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (auto value = util::parse_unsigned(digits)) return static_cast<std::size_t>(*value);
    }
  }
  return embed_exceeds_vram(data_dir) ? 1500 : 3000;
}

// The larger batch needs all three: a GPU budget other than 0, GPU layers for the role, and a
// model that is not the small one, unless ORVIX_EMBED_SMALL_GPU is 1.
std::size_t document_batch(const std::string& data_dir) {
  if (model_budget::vram_budget() == 0) return kCpuBatch;
  if (!ngl_override(data_dir, "embed")) return kCpuBatch;
  auto model = embed_model(data_dir);
  if (model && is_small_model_path(model->gguf) && !small_gpu_setting()) return kCpuBatch;
  return kGpuBatch;
}

// Background batches give way to interactive queries, for at most 30 s each.
void wait_for_queries() {
  const auto deadline = Clock::now() + kQueryWaitLimit;
  while (detail::QUERIES_IN_FLIGHT.load() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(kQueryWaitStep);
}

// Accepts a flat "embedding" list or a list of rows and scales the result to length 1, so a dot
// product of two such vectors is their cosine. Throws when the field is missing or no array.
std::vector<float> vector_of(const json& item) {
  if (!item.is_object() || !item.contains("embedding") || !item["embedding"].is_array()) throw Error("bad embedding");
  const json* values = &item["embedding"];
  // With rows the last one is taken: [[1,0],[3,4]] yields [3,4], whose length is 5, so the result
  // is [0.6,0.8].
  if (!values->empty() && values->front().is_array()) {
    values = &values->back();
    if (!values->is_array()) throw Error("bad embedding");
  }
  std::vector<float> out;
  out.reserve(values->size());
  for (const json& v : *values)
    if (v.is_number()) out.push_back(v.get<float>());
  double sum = 0;
  for (float x : out) sum += static_cast<double>(x) * x;
  // An all-zero or empty vector is returned unscaled, as dividing by its length would give NaN.
  if (sum > 0) {
    const double norm = std::sqrt(sum);
    for (float& x : out) x = static_cast<float>(x / norm);
  }
  return out;
}

// Recent query vectors, oldest at the front. Every access to entries goes through query_cache_find
// or query_cache_put, which hold the mutex.
struct QueryCache {
  std::mutex mutex;
  struct Entry {
    std::string key, model_id;
    std::vector<float> vector;
  };
  std::deque<Entry> entries;
} QUERY_CACHE;

}  // namespace

namespace detail {

std::atomic<int> QUERIES_IN_FLIGHT{0};

// The model id is part of the key, so after a change of model an old vector cannot answer for the
// new one. The text is the one with its prefix.
std::string query_cache_key(std::string_view model_id, std::string_view text_as_sent) {
  std::string key(model_id);
  key.push_back('\n');
  key.append(text_as_sent);
  return key;
}

std::optional<std::pair<std::string, std::vector<float>>> query_cache_find(const std::string& key) {
  std::lock_guard lock(QUERY_CACHE.mutex);
  for (const auto& entry : QUERY_CACHE.entries) {
    // Returns copies, because another thread may drop the entry as soon as the lock is released.
    if (entry.key == key) return std::pair{entry.model_id, entry.vector};
  }
  return std::nullopt;
}

void query_cache_put(std::string key, std::string model_id, std::vector<float> vector) {
  std::lock_guard lock(QUERY_CACHE.mutex);
  // Room is made by insertion age; a hit does not move an entry back. Keys are not checked for
  // duplicates: two threads that miss on the same query both store it, and the search then finds
  // the older entry.
  if (QUERY_CACHE.entries.size() >= kQueryCacheSize) QUERY_CACHE.entries.pop_front();
  QUERY_CACHE.entries.push_back({std::move(key), std::move(model_id), std::move(vector)});
}

}  // namespace detail

// Picks between the two larger model families by the files present; the small text model is
// embed_model's concern. None is returned when neither family has a complete GGUF.
std::optional<EmbedModel> embed_family(const std::string& data_dir) {
  const std::string qwen_folder = util::join_path(data_dir, kQwenVlFolder);
  const auto qwen_projector = present(util::join_path(qwen_folder, "mmproj-q8_0.gguf"));
  // A configured file wins over both folders and is always labelled with the Qwen id and paired
  // with the projector from the Qwen folder, whatever its own name.
  if (auto configured = config::setting_or_env("ORVIX_EMBED_GGUF"); configured && present(*configured))
    return EmbedModel{*configured, qwen_projector, std::string(kQwenVlEmbedId)};

  const std::string jina_folder = util::join_path(data_dir, kJinaFolder);
  EmbedModel jina{util::join_path(jina_folder, "retrieval-q8_0.gguf"),
                  present(util::join_path(jina_folder, "vision-mmproj-f16.gguf")), std::string(kJinaEmbedId)};
  std::string qwen_gguf = util::join_path(qwen_folder, "q4_k_m.gguf");
  // q4_k_m is preferred; q8_0 is used only when the first is not complete and the second is.
  if (!present(qwen_gguf) && present(util::join_path(qwen_folder, "q8_0.gguf")))
    qwen_gguf = util::join_path(qwen_folder, "q8_0.gguf");
  EmbedModel qwen{qwen_gguf, qwen_projector, std::string(kQwenVlEmbedId)};

  // The setting changes only the order: with "jina" set but its GGUF absent, the Qwen model is
  // still chosen.
  const bool jina_first = config::setting_or_env("ORVIX_EMBED_FAMILY") == "jina";
  for (const EmbedModel* candidate : jina_first ? std::array{&jina, &qwen} : std::array{&qwen, &jina}) {
    if (present(candidate->gguf)) return *candidate;
  }
  return std::nullopt;
}

std::optional<EmbedModel> embed_model(const std::string& data_dir) {
  auto family = embed_family(data_dir);
  const std::string small = util::join_path(data_dir, kSmallGguf);
  // The small model needs its file and the consent of vector::embed_family, which is given the
  // family found above. It has no projector, so it embeds text only.
  if (present(small) && vector::embed_family(data_dir, family))
    return EmbedModel{small, std::nullopt, std::string(kSmallEmbedId)};
  return family;
}

// Only queries get this instruction; embed_texts sends documents as they come. An id that matches
// neither test, such as Jina's or an empty one, leaves the text unchanged.
std::string query_prefix(std::string_view model_id, std::string_view text) {
  if (model_id == kSmallEmbedId)
    return "Instruct: Given a search query, retrieve relevant passages that answer the query\nQuery: " +
           std::string(text);
  if (model_id.starts_with("qwen3-vl"))
    return "Instruct: Retrieve images or text relevant to the user's query.\nQuery: " + std::string(text);
  return std::string(text);
}

bool embed_exceeds_vram(const std::string& data_dir) {
  if (lite_blocks_llama()) return true;
  auto model = embed_model(data_dir);
  // No model, or the small one, never counts as too large.
  if (!model || model->id == kSmallEmbedId) return false;
  const std::uint64_t need = model_mb(*model) + 2000;
  // A configured budget settles the question without probing the card, and a budget of 0 answers
  // false.
  if (auto budget = model_budget::vram_budget_mb()) return *budget != 0 && *budget < need;
  const auto total = gpu_probe::total_vram_probe().first;
  // 300 MB of the card are set aside, with a guard against unsigned underflow. A 2100 MB model
  // needs 4100; a 4096 MB card offers 3796, so it does not fit. A total of 0 also answers false.
  return total != 0 && (total > 300 ? total - 300 : 0) < need;
}

// Decides where the model goes and how many MB to ask for. embed_texts hands the result to the
// budget; without a model the default value is returned and no admission is taken.
EmbedNeed embed_vram_need(const std::string& data_dir) {
  auto model = embed_model(data_dir);
  if (!model) return {};
  const std::uint64_t m = model_mb(*model);
  std::uint64_t gpu_need = 0;
  bool consider_gpu = true;
  if (model->id == kSmallEmbedId) {
    gpu_need = model_budget::measured_vram_mb("llama-embed", m + 1000);
    consider_gpu = !is_small_model_path(model->gguf) || small_gpu_setting();
  } else {
    // The margin is smaller for a model that exceeds the card because embed_server_args then
    // halves the context from 4096 to 2048.
    gpu_need = model_budget::measured_vram_mb("llama-embed", m + (embed_exceeds_vram(data_dir) ? 1500 : 2000));
  }
  // choose_offload can move the role to a lower level, so the order of the test matters: it is not
  // called when the small model is meant to stay on the CPU.
  if (consider_gpu && choose_offload(data_dir, "embed", gpu_need)) return {Placement::gpu, gpu_need};
  return {Placement::cpu, m + (lite_blocks_llama() ? 300 : 600)};
}

std::pair<std::uint16_t, std::string> embed_server_args(const std::string& data_dir) {
  auto model = embed_model(data_dir);
  if (!model) throw Error("no embedding gguf");
  // One size serves context, logical batch and physical batch, since llama-server has to process a
  // pooled input within one physical batch.
  const std::string size = embed_exceeds_vram(data_dir) ? "2048" : "4096";
  const std::vector<std::string> args = {"--embedding", "--pooling", "last", "-c", size, "-ub", size, "-b", size};
  return {launch_role(data_dir, "embed", model->gguf, model->projector, args), model->id};
}

// Takes an array of items or a single object and returns the vectors in the order of their
// "index", not of arrival: items indexed 1, 0 come back swapped.
std::vector<std::vector<float>> parse_embeddings(std::string_view body) {
  json reply;
  try {
    reply = json::parse(body);
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
  json items = reply.is_array() ? std::move(reply) : json::array({std::move(reply)});
  std::vector<std::pair<std::uint64_t, std::vector<float>>> indexed;
  indexed.reserve(items.size());
  for (std::size_t p = 0; p < items.size(); ++p) {
    const json& item = items[p];
    // The position in the reply stands in for an index that is missing, negative or not an
    // integer.
    std::uint64_t index = p;
    if (item.is_object() && item.contains("index")) {
      const json& i = item["index"];
      if (i.is_number_unsigned() || (i.is_number_integer() && i.get<std::int64_t>() >= 0)) index = i.get<std::uint64_t>();
    }
    indexed.emplace_back(index, vector_of(item));
  }
  // The stable sort keeps items with equal indexes in the order they arrived.
  std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<float>> out;
  out.reserve(indexed.size());
  for (auto& [index, vec] : indexed) out.push_back(std::move(vec));
  return out;
}

EmbedResult embed_texts(const std::string& data_dir, const std::vector<std::string>& texts, bool is_query) {
  std::optional<model_budget::UseGuard> admission;
  // Admission is taken before the server is started and held until the function returns, so the
  // budget is settled before the child loads its model. evict_embed is the callback handed over
  // for freeing this role.
  if (const EmbedNeed need = embed_vram_need(data_dir); need.placement != Placement::none) {
    admission = model_budget::acquire(need.placement == Placement::gpu, "llama-embed", need.mb,
                                      model_budget::idle_timeout_secs("llm"), evict_embed, false);
  }
  // Answers with the model id and no vectors, and starts no server. It also keeps the batch size
  // below from being 0, which would make the loop endless.
  if (texts.empty()) {
    auto model = embed_model(data_dir);
    if (!model) throw Error("no embedding gguf");
    return {model->id, {}};
  }
  const auto [port, model_id] = embed_server_args(data_dir);
  const std::size_t limit = max_chars(data_dir);
  const std::size_t batch = is_query ? texts.size() : document_batch(data_dir);
  EmbedResult result{model_id, {}};
  // The usage file is rewritten durably on every record, so the answered
  // batches' estimates are added up and recorded once, also when a later
  // batch fails.
  std::uint64_t answered_tokens = 0;
  try {
    for (std::size_t start = 0; start < texts.size(); start += batch) {
      // Checked before each batch, so a long indexing run lets queries in between requests, not
      // only at its start.
      if (!is_query) wait_for_queries();
      json content = json::array();
      std::uint64_t tokens = 0;
      for (std::size_t i = start; i < std::min(texts.size(), start + batch); ++i) {
        std::string cut = take_chars(texts[i], limit);
        // Counted after the cut, so the estimate covers what is sent.
        tokens += usage::estimate_tokens(cut);
        content.push_back(std::move(cut));
      }
      const json body = {{"content", std::move(content)}};
      HttpReply reply = http_request(port, "POST", "/embeddings", body.dump(), kEmbedTimeout);
      if (reply.status != 200)
        throw Error("embed HTTP " + std::to_string(reply.status) + ": " + take_chars(reply.body, kErrorBodyChars));
      for (auto& vec : parse_embeddings(reply.body)) result.vectors.push_back(std::move(vec));
      // Added only once the reply has been parsed: if the third batch fails, the first two are
      // recorded.
      answered_tokens += tokens;
    }
  } catch (...) {
    usage::record_token_usage(data_dir, answered_tokens, 0);
    throw;
  }
  usage::record_token_usage(data_dir, answered_tokens, 0);
  return result;
}

// Embeds one query, answering from the cache when the same prefixed text was embedded with the
// same model. A hit needs neither admission nor a running server.
std::pair<std::string, std::vector<float>> embed_query(const std::string& data_dir, const std::string& query) {
  model_budget::touch_search();
  auto model = embed_model(data_dir);
  const std::string model_id = model ? model->id : std::string();
  const std::string text = query_prefix(model_id, query);
  std::string key = detail::query_cache_key(model_id, text);
  if (auto hit = detail::query_cache_find(key)) return std::move(*hit);
  const auto started = Clock::now();
  EmbedResult result;
  {
    // The inner block ends the guard as soon as the vectors are back, so logging and caching do
    // not hold up the document batches.
    detail::QueryInFlight in_flight;
    result = embed_texts(data_dir, {text}, true);
  }
  std::vector<float> vec = result.vectors.empty() ? std::vector<float>{} : std::move(result.vectors.back());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (took >= kSlowQuery) log::info(kTarget, "embed_query slow ms={}", took.count());
  detail::query_cache_put(std::move(key), result.model_id, vec);
  return {result.model_id, std::move(vec)};
}

// Sends all queries in one request and neither reads nor fills the query cache.
std::vector<std::vector<float>> embed_query_batch(const std::string& data_dir, const std::vector<std::string>& queries) {
  model_budget::touch_search();
  auto model = embed_model(data_dir);
  const std::string model_id = model ? model->id : std::string();
  std::vector<std::string> texts;
  texts.reserve(queries.size());
  for (const auto& q : queries) texts.push_back(query_prefix(model_id, q));
  EmbedResult result;
  {
    detail::QueryInFlight in_flight;
    result = embed_texts(data_dir, texts, true);
  }
  // Callers match vectors to queries by position, so a reply with too few or too many is refused
  // instead of being misassigned.
  if (result.vectors.size() != queries.size())
    throw Error("embed returned " + std::to_string(result.vectors.size()) + " vectors for " +
                std::to_string(queries.size()) + " queries");
  return std::move(result.vectors);
}

}  // namespace orvix::providers::llama_server
