/*
 * Splits a recording's transcript into titled chapters and keeps them in asset_chapters.
 * build_chapters reads the segments in time order, lets choose_boundaries pick cuts from
 * embeddings, from the words or at fixed places, joins and titles the text of each span, then
 * replaces the stored rows in one savepoint. Missing vectors, a failed embedding run or a failed
 * model call lead to a simpler method instead of an error. load_chapters returns the stored rows
 * in the same record shape, and the request handler chooses between the two.
 */
#include "chapters.hpp"

#include <algorithm>

#include "chapters_internal.hpp"
#include "db/columns.hpp"
#include "db/sqlite.hpp"
#include "llm_gguf.hpp"
#include "util/unicode.hpp"
#include "vector.hpp"

namespace orvix::chapters {
namespace {

constexpr std::size_t kExcerptChars = 1500;
constexpr std::uint32_t kTitleTokens = 96;
constexpr std::int64_t kEmbedBatch = 200;

using VectorMap = std::map<std::string, std::vector<float>>;

std::vector<TranscriptSegment> read_transcript(db::Connection& conn, const std::string& asset_id) {
  // Blank texts are left out and the rest sorted by start, the order on which the boundary indices
  // and the spans depend.
  auto rows = conn.prepare(
      "SELECT id, start_ms, end_ms, text, speaker_id FROM segments\n"
      "         WHERE asset_id = ?1 AND kind IN ('utterance','speech') AND text IS NOT NULL AND trim(text) <> ''\n"
      "         ORDER BY start_ms");
  rows.bind(1, asset_id);
  std::vector<TranscriptSegment> segments;
  while (rows.step()) {
    segments.push_back({db::strict_text(rows, 0), db::strict_int64(rows, 1), db::strict_int64(rows, 2),
                        db::strict_text(rows, 3), db::strict_optional_text(rows, 4)});
  }
  return segments;
}

// The asset's text vectors; a store that cannot be read gives none.
VectorMap text_vectors(const std::string& data_dir, const std::string& asset_id) {
  try {
    return vector::asset_embeddings_of(data_dir, asset_id, vector::VectorSource::text);
  } catch (const std::exception&) {
    return {};
  }
}

// Embeds the asset's segments that have no vector yet, in bounded runs;
// every failure only leaves fewer vectors.
VectorMap backfill_vectors(db::Connection& conn, const std::string& data_dir, const std::string& asset_id,
                           std::size_t segments) {
  // A failed enqueue does not end the backfill: work that was already pending can still be
  // processed below.
  try {
    vector::enqueue_asset(conn, data_dir, asset_id);
  } catch (const std::exception&) {
  }
  // An upper limit in case process_pending keeps reporting work: 450 segments allow 450 / 200 + 2
  // = 4 runs.
  const std::size_t runs = segments / kEmbedBatch + 2;
  for (std::size_t run = 0; run < runs; ++run) {
    try {
      if (vector::process_pending(conn, data_dir, kEmbedBatch, asset_id) == 0) break;
    } catch (const std::exception&) {
      break;
    }
  }
  return text_vectors(data_dir, asset_id);
}

struct Boundaries {
  std::vector<std::size_t> starts;
  std::string method;
};

Boundaries choose_boundaries(const std::vector<TranscriptSegment>& segments, const VectorMap& stored) {
  const std::size_t n = segments.size();
  // A thirtieth of the segments, held between 3 and 15: 60 segments give 3, 300 give 10 and 600
  // give 15.
  const std::size_t window = std::min<std::size_t>(std::max<std::size_t>(n / 30, 3), 15);
  std::vector<SegmentVector> vectors;
  std::size_t with_vector = 0;
  for (const auto& segment : segments) {
    auto found = stored.find(segment.id);
    // A segment without a vector still gets an empty entry, so that vectors and segments share
    // their indices.
    vectors.push_back(found == stored.end() ? SegmentVector{} : SegmentVector{found->second});
    with_vector += found != stored.end();
  }
  // At least half of the segments must have a vector of their own; 49 of 100 lead to the lexical
  // path. If no cuts are found here, the result stands as a single chapter, whatever its length.
  if (2 * with_vector >= n) return {texttiling_boundaries(segments, vectors, window), "texttiling"};

  std::vector<Terms> documents;
  for (const auto& segment : segments) documents.push_back(terms(segment.text));
  const TermWeights weights = idf_weights(documents);
  std::vector<SegmentVector> lexical;
  for (const auto& document : documents) lexical.push_back(lexical_vector(document, weights));
  auto starts = texttiling_boundaries(segments, lexical, window);
  // Without lexical cuts, a transcript under 180000 ms (three minutes) stays one chapter; a longer
  // one is cut by fixed_boundaries instead.
  if (transcript_span_ms(segments) < 180000 || !starts.empty()) return {std::move(starts), "lexical"};
  return {fixed_boundaries(segments), "fixed"};
}

struct Span {
  std::size_t first;
  std::size_t end;
  std::string text;
};

std::vector<Span> spans(const std::vector<TranscriptSegment>& segments, const std::vector<std::size_t>& starts) {
  std::vector<Span> out;
  // Index 0 opens the first span, so starts must be ascending and hold no 0: build_chapters reads
  // the first and last segment of each span and needs it non-empty. For 12 segments, starts 4 and
  // 9 give segments 0 to 3, 4 to 8 and 9 to 11.
  std::vector<std::size_t> begins{0};
  begins.insert(begins.end(), starts.begin(), starts.end());
  for (std::size_t k = 0; k < begins.size(); ++k) {
    Span span{begins[k], k + 1 < begins.size() ? begins[k + 1] : segments.size(), {}};
    for (std::size_t i = span.first; i < span.end; ++i) {
      if (i > span.first) span.text.push_back(' ');
      span.text += segments[i].text;
    }
    out.push_back(std::move(span));
  }
  return out;
}

ParsedTitle title_chapter(const std::string& data_dir, const std::string& text, const TermWeights& weights) {
  // Worked out first because three paths need it: no model, a failed call, and parse_title_reply,
  // which gets it as its fallback. It draws on the whole text, while the model sees just an
  // excerpt.
  std::string fallback = keyword_title(text, weights);
  if (!llm_gguf::llm_available(data_dir)) return {std::move(fallback), ""};
  try {
    const std::string excerpt(util::first_chars(text, kExcerptChars));
    const std::string reply =
        llm_gguf::generate(data_dir, std::string(kChapterInstruction), excerpt, kTitleTokens);
    return parse_title_reply(reply, fallback);
  } catch (const std::exception&) {
    // The model's failure is logged where it happens; the chapter keeps its
    // keyword title and the next chapter asks again.
    return {std::move(fallback), ""};
  }
}

nlohmann::json chapter_record(std::int64_t index, std::int64_t start, std::int64_t end, const std::string& title,
                              const std::string& summary, const std::string& method) {
  return {{"index", index}, {"startMs", start}, {"endMs", end},
          {"title", title}, {"summary", summary}, {"method", method}};
}

}  // namespace

std::vector<nlohmann::json> build_chapters(db::Connection& conn, const std::string& data_dir,
                                           const std::string& asset_id) {
  const auto segments = read_transcript(conn, asset_id);
  if (segments.empty()) {
    conn.execute("DELETE FROM asset_chapters WHERE asset_id = ?1", asset_id);
    return {};
  }

  VectorMap stored = text_vectors(data_dir, asset_id);
  // The same halfway mark as in choose_boundaries, so a backfill is tried when the stored vectors
  // would be too few: 100 segments with 50 vectors skip it, with 49 they start it.
  if (segments.size() > 2 * stored.size() && vector::unified_embed_available(data_dir)) {
    stored = backfill_vectors(conn, data_dir, asset_id, segments.size());
  }
  const Boundaries boundaries = choose_boundaries(segments, stored);
  const auto chapter_spans = spans(segments, boundaries.starts);

  std::vector<Terms> documents;
  for (const auto& span : chapter_spans) documents.push_back(terms(span.text));
  // Weighted over the chapters, one document each, not over the segments as in choose_boundaries.
  const TermWeights weights = idf_weights(documents);

  struct Titled {
    std::int64_t start;
    std::int64_t end;
    ParsedTitle title;
  };
  std::vector<Titled> chapters;
  for (const auto& span : chapter_spans) {
    // A chapter ends with its last segment, not where the next begins, so a pause between two
    // chapters belongs to neither.
    chapters.push_back({segments[span.first].start_ms, segments[span.end - 1].end_ms,
                        title_chapter(data_dir, span.text, weights)});
  }
  // Titling may take a model call per chapter, so the stored chapters are
  // replaced only once all are titled, and in one step: a reader never sees
  // the recording without chapters, and a failed write keeps the old ones.
  std::vector<nlohmann::json> records;
  db::Savepoint replace(conn);
  conn.execute("DELETE FROM asset_chapters WHERE asset_id = ?1", asset_id);
  for (std::size_t k = 0; k < chapters.size(); ++k) {
    const auto& [start, end, titled] = chapters[k];
    const auto index = static_cast<std::int64_t>(k);
    conn.execute(
        "INSERT INTO asset_chapters (asset_id, idx, start_ms, end_ms, title, summary, method) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        asset_id, index, start, end, titled.title, titled.summary, boundaries.method);
    records.push_back(chapter_record(index, start, end, titled.title, titled.summary, boundaries.method));
  }
  replace.release();
  return records;
}

std::vector<nlohmann::json> load_chapters(db::Connection& conn, const std::string& asset_id) {
  auto rows =
      conn.prepare("SELECT idx, start_ms, end_ms, title, summary, method FROM asset_chapters WHERE asset_id = ?1 ORDER BY idx");
  rows.bind(1, asset_id);
  std::vector<nlohmann::json> records;
  while (rows.step()) {
    records.push_back(chapter_record(db::strict_int64(rows, 0), db::strict_int64(rows, 1), db::strict_int64(rows, 2),
                                     db::strict_text(rows, 3), db::strict_text(rows, 4), db::strict_text(rows, 5)));
  }
  return records;
}

std::uint64_t rebuild_fallback_chapters(db::Connection& conn, const std::string& data_dir) {
  if (llm_gguf::llm_available(data_dir)) return 0;
  std::vector<std::string> assets;
  {
    // The ids are collected first and the query closed by this block, because build_chapters
    // deletes and inserts rows in the same table.
    auto rows = conn.prepare(
        "SELECT DISTINCT asset_id FROM asset_chapters WHERE method = 'fixed' AND (summary IS NULL OR summary = '')");
    while (rows.step()) assets.push_back(db::strict_text(rows, 0));
  }
  std::uint64_t rebuilt = 0;
  for (const auto& asset_id : assets) {
    try {
      build_chapters(conn, data_dir, asset_id);
      // Counts the builds that did not throw, including those that come out as fixed again and so
      // match the query next time.
      ++rebuilt;
    } catch (const std::exception&) {
      // One recording's failure leaves the others to be rebuilt.
    }
  }
  return rebuilt;
}

nlohmann::json handle_list_chapters(rpc::Call& call) {
  const std::string asset_id = call.required_text("assetId");
  auto items = load_chapters(call.conn, asset_id);
  // A fresh build happens only when generate equals true; its records then take the place of the
  // rows read above.
  if (call.param("generate") == true) items = build_chapters(call.conn, call.data_dir, asset_id);
  return {{"assetId", asset_id}, {"items", items}};
}

}  // namespace orvix::chapters
