// The embedding queue in "vectors.db": enqueueing an asset's transcript
// lines, serving the oldest pending rows with the first embedder that works,
// the whole-library re-index and the upgrade to the current model.
#include <algorithm>
#include <mutex>
#include <set>

#include "db/segments.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "util.hpp"
#include "vector.hpp"
#include "vector_script.hpp"

namespace orvix::vector {
namespace {

using json = nlohmann::json;

constexpr std::string_view kQueueLogTarget = "orvix_engine::vector";
constexpr std::int64_t kMaxBatch = 500;
constexpr std::int64_t kUpgradeBatch = 64;
constexpr std::int64_t kMethodDefaultLimit = 100;

bool usable(std::string_view id, const std::optional<std::string>& text, std::string_view kind) {
  return !id.empty() && text && !util::trim(*text).empty() && kind != "camera" && kind != "visual";
}

struct BatchItem {
  std::string segment_id;
  std::string asset_id;
};

// The batch's vectors from the first embedder that answers: the embedding
// role, the ONNX model, else the hash embedder, which always does.
EmbedBatch embed_batch(const std::string& data_dir, const std::vector<std::string>& texts) {
  if (unified_embed_available(data_dir)) {
    try {
      auto result = providers::llama_server::embed_texts(data_dir, texts, false);
      if (result.vectors.size() == texts.size()) return {std::move(result.vectors), std::move(result.model_id)};
      embed_failures.fetch_add(1);
    } catch (const std::exception&) {
      log::warn(kQueueLogTarget, "unified batch embed failed ({})", current_error().chained());
      embed_failures.fetch_add(1);
    }
  }
  if (onnx_embed_available(data_dir)) {
    try {
      return embed_onnx(data_dir, texts);
    } catch (const std::exception&) {
      log::warn(kQueueLogTarget, "onnx batch embed failed ({}); using hash-ngram-v1", current_error().chained());
    }
  }
  EmbedBatch batch;
  batch.model_id = std::string(kHashModelId);
  batch.vectors.reserve(texts.size());
  for (const auto& text : texts) batch.vectors.push_back(hash_embed(text));
  return batch;
}

void settle_unusable(db::Connection& store, const std::string& segment_id) {
  store.execute(
      "UPDATE segment_embed_meta SET status = CASE WHEN EXISTS "
      "(SELECT 1 FROM segment_embeddings WHERE segment_id = ?1) THEN 'indexed' ELSE 'skipped' END, "
      "updated_at = datetime('now') WHERE segment_id = ?1",
      segment_id);
}

// The batch's vectors and their queue rows marked 'indexed', inside the
// caller's transaction; the number of vectors written.
std::uint32_t write_batch(db::Connection& store, const std::vector<BatchItem>& items, const EmbedBatch& batch) {
  std::uint32_t stored = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& vec = batch.vectors[i];
    detail::write_vector(store, items[i].segment_id, items[i].asset_id, batch.model_id, vec);
    auto indexed = store.cached(
        "UPDATE segment_embed_meta SET status = 'indexed', updated_at = datetime('now') WHERE segment_id = ?1");
    indexed->bind(1, items[i].segment_id);
    indexed->run();
    ++stored;
  }
  return stored;
}

std::uint32_t store_batch(db::Connection& store, const std::vector<BatchItem>& items, const EmbedBatch& batch) {
  std::uint32_t stored = 0;
  {
    db::Transaction tx(store);
    stored = write_batch(store, items, batch);
    tx.commit();
  }
  // Only after the commit: a search that sees the new value must also see the rows.
  if (stored > 0) note_vectors_written(stored);
  return stored;
}

// Asset ids whose keyframe vectors the upgrade has looked at in this process.
struct VisitedAssets {
  std::mutex mutex;
  std::set<std::string> ids;
  bool first_visit(const std::string& id) {
    std::lock_guard lock(mutex);
    return ids.insert(id).second;
  }
} KEYFRAME_ASSETS_SEEN;

std::uint64_t keyframe_pass(db::Connection& library, const std::string& data_dir, db::Connection& store,
                            const std::string& model_id) {
  std::vector<std::string> assets;
  {
    auto rows = library.prepare("SELECT DISTINCT asset_id FROM keyframes ORDER BY asset_id");
    while (rows.step()) assets.push_back(rows.column_text(0));
  }
  for (const auto& asset_id : assets) {
    if (!KEYFRAME_ASSETS_SEEN.first_visit(asset_id)) continue;
    std::int64_t have = 0;
    try {
      have = store.query_int64(
          "SELECT COUNT(1) FROM segment_embeddings WHERE asset_id = ?1 AND model_id = ?2 "
          "AND segment_id LIKE 'siglip-kf-%'",
          asset_id, model_id);
    } catch (const std::exception&) {
      have = 0;
    }
    if (have > 0) continue;
    std::vector<Keyframe> frames;
    for (auto& row : db::list_keyframes(library, asset_id)) frames.emplace_back(row.time_ms, std::move(row.frame_path));
    if (frames.empty()) continue;
    if (const auto stored = embed_keyframes(library, data_dir, asset_id, frames); stored > 0) return stored;
  }
  return 0;
}

}  // namespace

std::string expected_model(const std::string& data_dir) {
  return std::string(onnx_embed_available(data_dir) ? kOnnxModelId : kHashModelId);
}

namespace {

// enqueue_asset's rows, written inside the caller's transaction on `store`.
std::uint32_t enqueue_segments(db::Connection& store, const std::vector<db::SegmentRow>& segments,
                               std::string_view asset_id, const std::string& expected) {
  std::uint32_t met = 0;
  for (const auto& segment : segments) {
    if (!usable(segment.id, segment.text, segment.kind)) continue;
    store.execute(
        "INSERT INTO segment_embed_meta (segment_id, asset_id, status, content_fingerprint, updated_at) "
        "VALUES (?1, ?2, 'pending', ?3, datetime('now')) ON CONFLICT(segment_id) DO UPDATE SET "
        "status = CASE WHEN segment_embed_meta.content_fingerprint = excluded.content_fingerprint "
        "THEN segment_embed_meta.status ELSE 'pending' END, "
        "content_fingerprint = excluded.content_fingerprint, updated_at = datetime('now')",
        segment.id, asset_id, content_fingerprint(*segment.text));
    std::optional<std::string> model;
    try {
      model = store.query_text("SELECT model_id FROM segment_embeddings WHERE segment_id = ?1", segment.id);
    } catch (const std::exception&) {
      model.reset();
    }
    if (model != expected) {
      store.execute(
          "UPDATE segment_embed_meta SET status = 'pending', updated_at = datetime('now') WHERE segment_id = ?1",
          segment.id);
    }
    ++met;
  }
  return met;
}

std::uint32_t process_pending_in(db::Connection& library, const std::string& data_dir, db::Connection& store,
                                 std::int64_t limit, const std::optional<std::string>& asset_id) {
  limit = std::clamp<std::int64_t>(limit, 1, kMaxBatch);
  std::vector<BatchItem> queued;
  {
    // Rows of the same second are served in the order they were first queued.
    auto rows = store.prepare(
        "SELECT segment_id, asset_id FROM segment_embed_meta WHERE status = 'pending' "
        "AND (?2 IS NULL OR asset_id = ?2) ORDER BY updated_at ASC, rowid ASC LIMIT ?1");
    rows.bind(1, limit);
    rows.bind(2, asset_id);
    while (rows.step()) queued.push_back({rows.column_text(0), rows.column_text(1)});
  }
  std::vector<BatchItem> items;
  std::vector<std::string> texts;
  for (auto& row : queued) {
    std::optional<std::string> text;
    std::string kind;
    try {
      auto segment = library.cached("SELECT text, kind FROM segments WHERE id = ?1 AND asset_id = ?2");
      segment->bind_all(row.segment_id, row.asset_id);
      if (segment->step()) {
        text = segment->column_optional_text(0);
        kind = segment->column_optional_text(1).value_or("");
      }
    } catch (const std::exception&) {
      text.reset();
    }
    if (!usable(row.segment_id, text, kind)) {
      settle_unusable(store, row.segment_id);
      continue;
    }
    texts.push_back(std::move(*text));
    items.push_back(std::move(row));
  }
  if (items.empty()) return 0;
  return store_batch(store, items, embed_batch(data_dir, texts));
}

}  // namespace

std::uint32_t enqueue_asset(db::Connection& library, const std::string& data_dir, std::string_view asset_id) {
  const auto segments = db::list_segments(library, asset_id);
  if (segments.empty()) return 0;
  auto store = open_store(data_dir);
  const std::string expected = expected_model(data_dir);
  db::Transaction tx(store);
  const auto met = enqueue_segments(store, segments, asset_id, expected);
  tx.commit();
  return met;
}

std::uint32_t process_pending(db::Connection& library, const std::string& data_dir, std::int64_t limit,
                              const std::optional<std::string>& asset_id) {
  auto store = open_store(data_dir);
  return process_pending_in(library, data_dir, store, limit, asset_id);
}

QueueRun index_asset(db::Connection& library, const std::string& data_dir, const std::string& asset_id) {
  QueueRun run;
  run.queued = enqueue_asset(library, data_dir, asset_id);
  run.stored = process_pending(library, data_dir, kCallerBatch, std::nullopt);
  return run;
}

QueueRun index_given(const std::string& data_dir, db::Connection& store, const std::vector<GivenAsset>& assets) {
  QueueRun run;
  std::vector<BatchItem> items;
  std::vector<std::string> texts;
  for (const auto& asset : assets) {
    for (const auto& segment : asset.segments) {
      if (!usable(segment.id, segment.text, segment.kind)) continue;
      items.push_back({segment.id, asset.asset_id});
      texts.push_back(*segment.text);
    }
  }
  run.queued = items.size();
  // The rows enqueue_asset and then process_pending would leave: with no
  // row of these assets in the store, every usable segment is queued as
  // pending and served at once, in the order queued.
  for (std::size_t first = 0; first < items.size(); first += kMaxBatch) {
    const auto last = std::min(items.size(), first + static_cast<std::size_t>(kMaxBatch));
    const auto batch = embed_batch(
        data_dir, std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(first),
                                           texts.begin() + static_cast<std::ptrdiff_t>(last)));
    for (std::size_t i = first; i < last; ++i) {
      auto queued = store.cached(
          "INSERT INTO segment_embed_meta (segment_id, asset_id, status, content_fingerprint, updated_at) "
          "VALUES (?1, ?2, 'indexed', ?3, datetime('now'))");
      queued->bind_all(items[i].segment_id, items[i].asset_id, content_fingerprint(texts[i]));
      queued->run();
      detail::write_vector(store, items[i].segment_id, items[i].asset_id, batch.model_id, batch.vectors[i - first]);
      ++run.stored;
    }
  }
  return run;
}

std::uint32_t serve_pending(db::Connection& library, const std::string& data_dir, db::Connection& store,
                            std::int64_t budget) {
  std::uint32_t served = 0;
  while (budget > 0) {
    const auto stored = process_pending_in(library, data_dir, store, std::min(budget, kMaxBatch), std::nullopt);
    if (stored == 0) break;
    served += stored;
    budget -= stored;
  }
  return served;
}

QueueRun reindex_library(db::Connection& library, const std::string& data_dir) {
  {
    auto store = open_store(data_dir);
    try {
      store.execute("UPDATE segment_embed_meta SET status = 'pending', updated_at = datetime('now')");
    } catch (const std::exception&) {
      log::debug(kQueueLogTarget, "re-index: queue reset failed ({})", current_error().chained());
    }
  }
  std::vector<std::string> assets;
  {
    auto rows =
        library.prepare("SELECT DISTINCT asset_id FROM segments WHERE text IS NOT NULL AND length(trim(text)) > 0");
    while (rows.step()) assets.push_back(rows.column_text(0));
  }
  QueueRun run;
  for (const auto& asset_id : assets) {
    run.queued += enqueue_asset(library, data_dir, asset_id);
    run.stored += process_pending(library, data_dir, kCallerBatch, std::nullopt);
  }
  return run;
}

std::uint64_t upgrade_embeddings(db::Connection& library, const std::string& data_dir, bool requeue) {
  const auto model = providers::llama_server::embed_model(data_dir);
  if (!model) return 0;
  auto store = open_store(data_dir);
  if (requeue) {
    const int changed = store.execute(
        "UPDATE segment_embed_meta SET status = 'pending', updated_at = datetime('now') WHERE segment_id IN "
        "(SELECT segment_id FROM segment_embeddings WHERE model_id != ?1 AND segment_id NOT LIKE 'siglip-kf-%')",
        model->id);
    if (changed > 0) {
      log::info(kQueueLogTarget, "embedding upgrade: {} transcript vector(s) queued for {}", changed, model->id);
    }
  }
  if (const auto stored = process_pending(library, data_dir, kUpgradeBatch, std::nullopt); stored > 0) return stored;
  return keyframe_pass(library, data_dir, store, model->id);
}

nlohmann::json handle_process_pending(rpc::Call& call) {
  const std::int64_t limit = call.integer("limit", kMethodDefaultLimit);
  const auto processed = process_pending(call.conn, call.data_dir, limit, std::nullopt);
  const auto counts = stats(call.data_dir);
  return {{"processed", processed}, {"total", counts.total}, {"pending", counts.pending}, {"indexed", counts.indexed}};
}

nlohmann::json handle_reindex_library(rpc::Call& call) {
  const auto run = reindex_library(call.conn, call.data_dir);
  const auto counts = stats(call.data_dir);
  return {{"queued", run.queued},   {"indexedThisRun", run.stored}, {"total", counts.total},
          {"pending", counts.pending}, {"indexed", counts.indexed}};
}

}  // namespace orvix::vector
