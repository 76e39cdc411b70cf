// Picture search on the model servers: query texts embedded by the picture
// index's own model (the CPU-only "embed-pic" role when the "embed" role
// serves another), and the vision judge that asks the chat model whether each
// candidate frame matches a query.
#include <turbojpeg.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>
#include <variant>

#include "error.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "providers/llama_server.hpp"
#include "providers/llama_server_embed.hpp"
#include "providers/llama_server_internal.hpp"
#include "providers/llama_server_judge.hpp"
#include "util.hpp"
#include "visual.hpp"

namespace orvix::providers::llama_server {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Embeds search queries for comparison with picture vectors and has the chat model score frames
// against a query. An embedding goes through the "embed" role when that role serves the requested
// model; otherwise embed_pic_texts starts or reuses "embed-pic". Single queries use the shared
// query cache, several at once do not. For scoring, vision_yes_probs prepares the chat server,
// then runs judge_guarded on small groups of threads; each call shrinks its frame, posts it and
// reads a yes probability from the reply. Failures travel back as values, so one bad frame does
// not stop the others.
constexpr std::string_view kJudgeLogTarget = "orvix_engine::providers::llama_server";
// Limits each text after the model's instruction has been put in front, so the instruction uses up
// part of it.
constexpr std::size_t kPicTextChars = 400;
constexpr std::size_t kQueryChars = 300;
using detail::kErrorBodyChars;
// Frames judged at the same time, one thread and one request each.
constexpr std::size_t kJudgeGroup = 4;
// Longest side, in pixels, of a frame sent without being shrunk.
constexpr std::uint32_t kJudgeSide = 640;
constexpr int kJudgeQuality = 88;
using detail::kSlowQuery;

std::string judge_prompt(const std::string& query) {
  return "Search query: \"" + take_chars(util::trim(query), kQueryChars) +
         "\"\nDoes this image match the search query? Answer yes or no.";
}

// The answer is read from the probabilities of the first token, so one token is enough and its ten
// likeliest candidates are requested. Thinking is switched off because otherwise that token could
// open a line of reasoning instead of saying yes or no.
json judge_body(const std::string& prompt, const std::string& frame_bytes) {
  json image = {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + base64_encode(frame_bytes)}}}};
  json text = {{"type", "text"}, {"text", prompt}};
  return {{"messages", json::array({{{"role", "user"}, {"content", json::array({image, text})}}})},
          {"max_tokens", 1},
          {"temperature", 0},
          {"logprobs", true},
          {"top_logprobs", 10},
          {"chat_template_kwargs", {{"enable_thinking", false}}}};
}

double judge_frame(std::uint16_t port, const std::string& prompt, const std::string& frame) {
  const std::string body = judge_body(prompt, judge_frame_bytes(frame)).dump();
  HttpReply reply = http_request(port, "POST", "/v1/chat/completions", body, kJudgeTimeout);
  if (reply.status != 200)
    throw Error("llama-server HTTP " + std::to_string(reply.status) + ": " + take_chars(reply.body, kErrorBodyChars));
  json parsed;
  try {
    parsed = json::parse(reply.body);
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
  const json::json_pointer at("/choices/0/logprobs/content/0/top_logprobs");
  // A reply without token probabilities says nothing either way, so it counts as an even 0.5 and
  // not as a failure. Only HTTP and parse errors throw.
  if (!parsed.contains(at)) return 0.5;
  const json& top = parsed.at(at);
  if (!top.is_array() || top.empty()) return 0.5;
  return yes_probability(top);
}

using Judgement = std::variant<double, Error>;

// Runs as the body of a thread, where an escaping exception would terminate the process; every
// exception is therefore returned as an Error value.
Judgement judge_guarded(std::uint16_t port, const std::string& prompt, const std::string& frame) {
  try {
    return judge_frame(port, prompt, frame);
  } catch (const std::exception&) {
    return current_error();
  } catch (...) {
    return Error("judge thread panicked");
  }
}

struct TjCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct TjFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// Baseline JPEG without chroma subsampling.
std::string encode_jpeg(const visual::Rgb8Image& image, int quality) {
  std::unique_ptr<void, TjCloser> handle(tjInitCompress());
  if (!handle) throw Error(std::string("jpeg encoder: ") + tjGetErrorStr2(nullptr));
  // A null pointer makes TurboJPEG allocate the output buffer itself, which is why it must be
  // released with tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle.get(), image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGB, &out, &size, TJSAMP_444, quality,
                             TJFLAG_ACCURATEDCT);
  // Takes the buffer before the result is checked, so it is also freed when the next line throws.
  std::unique_ptr<unsigned char, TjFree> owned(out);
  if (rc != 0) throw Error(std::string("jpeg encode: ") + tjGetErrorStr2(handle.get()));
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::uint32_t scaled_side(std::uint32_t side, double scale) {
  // The lower bound keeps a very thin picture from losing a side: 5000 x 2 at scale 0.128 gives
  // 640 and 0.256, which rounds to 0 and is raised to 1.
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(side * scale)));
}

}  // namespace

std::vector<std::vector<float>> embed_pic_texts(const std::string& data_dir, const std::string& model_id,
                                                const std::vector<std::string>& texts) {
  auto family = embed_family(data_dir);
  // Vectors of different models cannot be compared, so a model other than the installed family is
  // refused instead of replaced.
  if (!family || family->id != model_id) throw Error(model_id + " is not installed");
  auto found = find_llama_server(data_dir);
  if (!found) throw Error("llama-server not found");
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*found, ec);
  const std::string executable = ec ? *found : canonical.string();
  // Model size in MiB plus a fixed 300: a 2 GiB file asks for 2048 + 300 = 2348. An unreadable
  // file counts as 0 and leaves 300.
  const std::uint64_t need = detail::file_bytes(family->gguf) / 1048576 + 300;
  // Admission comes before the server is started, and the variable lives until the function
  // returns, so it spans the request too.
  auto admission = model_budget::acquire(false, "llama-embed-pic", need, model_budget::idle_timeout_secs("llm"),
                                         evict_embed_pic, false);
  const std::uint16_t port = spawn_server(data_dir, "embed-pic", executable, false, family->gguf, std::nullopt,
                                          {"--embedding", "--pooling", "last", "-c", "512", "-ub", "512", "-b", "512"});
  json content = json::array();
  for (const auto& text : texts) content.push_back(take_chars(query_prefix(model_id, text), kPicTextChars));
  HttpReply reply =
      http_request(port, "POST", "/embeddings", json{{"content", std::move(content)}}.dump(), kPictureEmbedTimeout);
  if (reply.status != 200)
    throw Error("embed HTTP " + std::to_string(reply.status) + ": " + take_chars(reply.body, kErrorBodyChars));
  auto vectors = parse_embeddings(reply.body);
  // Callers match vectors to texts by position, so a missing or extra one is an error.
  if (vectors.size() != texts.size())
    throw Error("embed returned " + std::to_string(vectors.size()) + " vectors for " + std::to_string(texts.size()) +
                " texts");
  return vectors;
}

std::vector<float> embed_picture_query(const std::string& data_dir, const std::string& model_id,
                                       const std::string& query) {
  if (auto model = embed_model(data_dir); model && model->id == model_id) {
    auto [used, vec] = embed_query(data_dir, query);
    // The model is resolved anew by embed_query, so the id it reports is compared again before the
    // vector is used against the picture index.
    if (used != model_id) throw Error("query embedded with " + used + ", not " + model_id);
    return vec;
  }
  // The key holds the full prefixed query, before embed_pic_texts cuts it, and the model id keeps
  // entries of different models apart.
  std::string key = detail::query_cache_key(model_id, query_prefix(model_id, query));
  if (auto hit = detail::query_cache_find(key)) return std::move(hit->second);
  model_budget::touch_search();
  const auto started = Clock::now();
  auto vectors = embed_pic_texts(data_dir, model_id, {query});
  // Thrown before the cache is filled, so a failed query is tried again next time.
  if (vectors.empty() || vectors.back().empty()) throw Error("empty embedding");
  std::vector<float> vec = std::move(vectors.back());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (took >= kSlowQuery) log::info(kJudgeLogTarget, "picture query embed slow ms={} model={}", took.count(), model_id);
  detail::query_cache_put(std::move(key), model_id, vec);
  return vec;
}

std::vector<std::vector<float>> embed_picture_texts(const std::string& data_dir, const std::string& model_id,
                                                    const std::vector<std::string>& texts) {
  if (auto model = embed_model(data_dir); model && model->id == model_id) return embed_query_batch(data_dir, texts);
  return embed_pic_texts(data_dir, model_id, texts);
}

std::vector<double> vision_yes_probs(const std::string& data_dir, const std::string& query,
                                     const std::vector<std::string>& frames) {
  if (frames.empty()) return {};
  // Must precede chat_port and stay in scope while the requests run.
  auto admission = ensure_chat_server(data_dir);
  const std::uint16_t port = chat_port(data_dir);
  const std::string prompt = judge_prompt(query);
  // Results keep the order of the frames; NaN marks a frame that could not be judged, and callers
  // must test for it.
  std::vector<double> result(frames.size(), std::numeric_limits<double>::quiet_NaN());
  std::optional<Error> last_error;
  for (std::size_t start = 0; start < frames.size(); start += kJudgeGroup) {
    const std::size_t end = std::min(frames.size(), start + kJudgeGroup);
    std::vector<std::optional<Judgement>> outcomes(end - start);
    {
      // The inner block joins the threads at its end, before the outcomes are read. Ten frames run
      // as groups of 4, 4 and 2, each group waiting for its slowest request.
      std::vector<std::jthread> threads;
      for (std::size_t i = start; i < end; ++i) {
        // The index is captured by value because the loop changes it; each thread writes only its
        // own slot, so no lock is needed.
        threads.emplace_back([&, i] { outcomes[i - start] = judge_guarded(port, prompt, frames[i]); });
      }
    }
    for (std::size_t i = start; i < end; ++i) {
      const Judgement& outcome = outcomes[i - start] ? *outcomes[i - start] : Judgement(Error("judge thread panicked"));
      if (const double* p = std::get_if<double>(&outcome)) {
        result[i] = *p;
      } else {
        const Error& e = std::get<Error>(outcome);
        log::warn(kJudgeLogTarget, "scene check skipped {}: {}", frames[i], e.chained());
        last_error = e;
      }
    }
  }
  const bool all_failed = std::all_of(result.begin(), result.end(), [](double v) { return std::isnan(v); });
  // One judged frame is enough to return normally with NaN for the rest. Only when none succeeded
  // is the last error thrown.
  if (last_error && all_failed) throw *last_error;
  return result;
}

std::string judge_frame_bytes(const std::string& path) {
  int err = 0;
  auto bytes = util::read_file(path, err);
  if (!bytes) throw os_error("read " + path, err);
  visual::Rgb8Image image;
  try {
    auto [width, height] = visual::image_dimensions(path);
    // Small frames skip decoding and re-encoding, which would cost time and quality.
    if (std::max(width, height) <= kJudgeSide) return *bytes;
    image = visual::decode_rgb8(path);
  } catch (const std::exception&) {
    return *bytes;  // not a picture this engine decodes: sent as stored
  }
  // The longer side becomes 640 and the proportions stay: 1920 x 1080 has scale 1/3 and gives 640
  // x 360.
  const double scale = static_cast<double>(kJudgeSide) / std::max(image.width, image.height);
  const auto shrunk =
      visual::resize_linear(image, scaled_side(image.width, scale), scaled_side(image.height, scale));
  return encode_jpeg(shrunk, kJudgeQuality);
}

}  // namespace orvix::providers::llama_server
