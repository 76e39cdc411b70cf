// The model path of "search.overview" and its tape: with ORVIX_OVERVIEW_TAPE
// naming a folder, each call leaves one JSON record of what went in, what the
// model was asked and answered, and what came out.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "config.hpp"
#include "db/sqlite.hpp"
#include "llm_gguf.hpp"
#include "providers/llama_server.hpp"
#include "search/catalogs.hpp"
#include "search/overview_answer.hpp"
#include "search/overview_words.hpp"

namespace orvix::search {
namespace {

using json = nlohmann::json;

// An unset or whitespace-only setting means no taping; any other value is returned untrimmed,
// blanks at its ends included.
std::optional<std::string> tape_folder() {
  auto folder = config::setting_or_env("ORVIX_OVERVIEW_TAPE");
  if (!folder || folder->find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
  return folder;
}

// Returns a copy. On JSON that is not an object, find gives end(), so a null input yields null too
// and the caller needs no type check.
json value_or_null(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// Citations are cut down to the four fields that place them in a recording, and the reply to its
// four outcome fields. A field the reply lacks is recorded as null, so each record has the same
// shape.
json tape_record(const OverviewRequest& request, const json& reply, const std::map<std::string, std::int64_t>& df,
                 const std::map<std::string, std::string>& llm, std::int64_t answer_ms) {
  json citations = json::array();
  for (const auto& c : request.citations) {
    citations.push_back({{"n", value_or_null(c, "n")},
                         {"fileName", value_or_null(c, "fileName")},
                         {"startMs", value_or_null(c, "startMs")},
                         {"endMs", value_or_null(c, "endMs")}});
  }
  json excerpts = json::array();
  for (const auto& [n, line] : request.excerpts) excerpts.push_back(json::array({n, line}));
  return {{"query", request.query},
          {"intent", request.intent},
          {"weak", request.weak},
          {"question", request.question},
          {"answerMs", answer_ms},
          {"ctxTokens", providers::llama_server::ctx_size()},
          {"citations", std::move(citations)},
          {"excerpts", std::move(excerpts)},
          {"df", df},
          {"llm", llm},
          {"result",
           {{"answered", value_or_null(reply, "answered")},
            {"content", value_or_null(reply, "content")},
            {"cited", value_or_null(reply, "cited")},
            {"refusal", value_or_null(reply, "refusal")}}}};
}

// Written beside its final name and renamed over it, so a reader never sees
// half a record; any failure leaves the reply untouched.
void write_record(const std::string& folder, const std::string& key, const json& record) {
  // The error code keeps create_directories from throwing. It is not checked here, because a
  // missing folder shows up when the stream fails to open.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8. The catch keeps that from the caller, and
    // the file is then written empty.
    text = record.dump(2);
  } catch (const std::exception&) {
    text.clear();
  }
  const auto path = std::filesystem::path(folder) / (key + ".json");
  // The temporary file sits in the same folder so that the rename stays within one filesystem, and
  // the process id keeps two processes from sharing it.
  const auto temp = std::filesystem::path(folder) / ("." + key + ".json." + std::to_string(::getpid()) + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << text;
    // Flushing here brings out a late write error, such as a full disk, before the rename could
    // replace an earlier record.
    if (!out.flush()) {
      out.close();
      std::filesystem::remove(temp, ec);
      return;
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) std::filesystem::remove(temp, ec);
}

json taped_answer(db::Connection& conn, const std::string& data_dir, const std::string& folder,
                  const OverviewRequest& request) {
  std::map<std::string, std::int64_t> df;
  // The keywords are counted up front, so the record holds them even if the answer asks for none
  // of them.
  for (const auto& word : question_keywords(request.query)) df[word] = mention_count(conn, word);
  // The wrapper counts as the untaped path does and notes each word asked for. It refers to df and
  // conn, so it must not outlive this call.
  cited::MentionCounter recording = [&](const std::string& word) {
    auto n = mention_count(conn, word);
    df[word] = n;
    return n;
  };
  // The order matters: reset before the answer and take_tape after it, so that the replies taken
  // belong to this call.
  llm_gguf::reset_tape();
  auto started = std::chrono::steady_clock::now();
  json reply = answer_overview(data_dir, request, recording);
  // The time covers the counts made while answering, but not the keyword counts above or the
  // writing of the record.
  auto answer_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::map<std::string, std::string> llm;
  if (auto tape = llm_gguf::take_tape()) llm = std::move(tape->replies);
  write_record(folder, llm_gguf::tape_key(request.query, "", 0),
               tape_record(request, reply, df, llm, static_cast<std::int64_t>(answer_ms)));
  return reply;
}

}  // namespace

// Both paths answer from the same request; taping adds only the recording. The chosen hits serve
// just the weak-evidence verdict.
json overview_model_reply(db::Connection& conn, const std::string& data_dir, std::string_view query,
                          const json& smart, json citations, const std::vector<json>& chosen,
                          std::vector<Excerpt> excerpts) {
  OverviewRequest request;
  request.query = std::string(query);
  request.intent = value_or_null(smart, "intent");
  request.citations = std::move(citations);
  request.weak = cited::below_min_rerank(chosen);
  const auto label = json::json_pointer("/intent/label");
  // The contains test must come first, since the const lookup needs an existing path. A missing or
  // null intent leaves question false.
  request.question = smart.contains(label) && smart[label] == "question";
  request.excerpts = std::move(excerpts);
  if (auto folder = tape_folder()) return taped_answer(conn, data_dir, *folder, request);
  return answer_overview(data_dir, request, [&](const std::string& word) { return mention_count(conn, word); });
}

}  // namespace orvix::search
