// The "vector-index" thread: the index of the store's most used model is
// built at start-up so that the first search does not wait for it.
#include <filesystem>
#include <mutex>
#include <thread>

#include "util.hpp"
#include "vector.hpp"
#include "vector/ann.hpp"

namespace orvix::vector {
namespace {

// Joined at exit, before the logging and settings the build uses are gone.
struct Prewarm {
  std::mutex mutex;
  std::thread thread;
  ~Prewarm() { join(); }
  void join() {
    std::lock_guard lock(mutex);
    if (thread.joinable()) thread.join();
  }
};

Prewarm& prewarm() {
  static Prewarm instance;
  return instance;
}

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
  auto& owner = prewarm();
  std::lock_guard lock(owner.mutex);
  if (owner.thread.joinable()) return;
  try {
    owner.thread = std::thread([dir = data_dir] {
      util::set_thread_name("vector-index");
      build_majority_index(dir);
    });
  } catch (const std::exception&) {
    // Without the thread the first search builds the index.
  }
}

void join_prewarm_for_tests() { prewarm().join(); }

}  // namespace orvix::vector
