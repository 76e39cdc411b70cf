// The long-lived Python sidecar "ml_sidecar.py" that computes sentence
// embeddings and reranking scores. One JSON request line, one JSON reply line
// over the child's standard input and output. At most one sidecar runs; it is
// started on first use, shared by every caller under one lock, and replaced
// after any failure, after it exits, and when another data directory asks.
//
// Every exchange has a deadline (ORVIX_ML_SIDECAR_TIMEOUT_S seconds, default
// 120): a sidecar that does not answer in time is killed and reaped, and the
// call fails with "sidecar timeout", so one hung script cannot block every
// later caller.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"

namespace orvix::ml_sidecar {

inline constexpr std::string_view kDefaultEmbedModelId = "minilm-multilingual-l12-v2";
inline constexpr unsigned long long kDefaultTimeoutSecs = 120;

// One running sidecar: the data directory it serves, the child, and the
// unread rest of its output.
struct Sidecar {
  std::string data_dir;
  process::Child child;
  std::string pending;  // bytes read past the last reply line
};

// The switch is not off and the script is found. Starts nothing.
bool enabled();
// ORVIX_ML_SIDECAR_BIN when it names a regular file, then "tools/ml_sidecar.py"
// two or three folders above the executable, then the tool search.
std::optional<std::string> script_path();

// The deadline of one exchange, read on every use.
std::chrono::milliseconds exchange_timeout();

// Starts the script for `data_dir` and waits for its answer to "ping". A
// failed ping kills and reaps the new process.
Sidecar start(const std::string& data_dir);

// One exchange: sends `request` with the next id, reads one reply line within
// `deadline`, and gives the reply when its "ok" is true.
nlohmann::json request(Sidecar& sidecar, const nlohmann::json& request,
                       std::chrono::steady_clock::time_point deadline);

// (model id, one vector per text).
std::pair<std::string, std::vector<std::vector<float>>> embed(const std::string& data_dir,
                                                               const std::vector<std::string>& texts);
// One score per document, in order.
std::vector<double> rerank(const std::string& data_dir, const std::string& query,
                           const std::vector<std::string>& documents);

// Pid of the sidecar in the slot, if one is there; for tests.
std::optional<pid_t> running_pid();

}  // namespace orvix::ml_sidecar
