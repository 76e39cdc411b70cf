// The "vector-index" thread: the index of the store's most used model is
// built at start-up so that the first search does not wait for it.
#include <filesystem>
#include <mutex>

#include "util/background.hpp"
#include "vector.hpp"
#include "vector/ann.hpp"

namespace orvix::vector {
namespace {

std::once_flag PREWARM_STARTED;

void build_majority_index(const std::string& data_dir) {
  try {
    // A library that has never stored a vector has nothing to index, and
    // opening the store would create it.
    std::error_code ec;
    if (!std::filesystem::exists(store_path(data_dir), ec)) return;
    auto store = open_store(data_dir);
    auto model = store.query_text(
        "SELECT model_id FROM segment_embeddings GROUP BY model_id ORDER BY COUNT(1) DESC LIMIT 1");
    if (!model) return;
    ann::search(store, data_dir, *model, {}, 1);
  } catch (const std::exception&) {
    // The first search builds the index instead.
  }
}

}  // namespace

void prewarm_index(const std::string& data_dir) {
  std::call_once(PREWARM_STARTED, [&] {
    try {
      util::background::start("vector-index", [dir = data_dir](const std::stop_token&) { build_majority_index(dir); });
    } catch (const std::exception&) {
      // Without the thread the first search builds the index.
    }
  });
}

}  // namespace orvix::vector
