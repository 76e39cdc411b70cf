// A generated library for full-text search measurements: assets with file
// names and transcript segments whose words follow a Zipf distribution over a
// fixed vocabulary, one segment in ten Chinese, a few document passages, and
// shot-facet and keyframe segments that search must never answer. The same
// seed gives the same library; the query mix is drawn from the same
// vocabulary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "util/unicode.hpp"

namespace orvix::bench {

struct CorpusSpec {
  int assets = 100'000;
  int segments = 1'000'000;
  int vocabulary = 50'000;
  int document_passages = 300;
  int chinese_every = 10;      // one segment in this many is Chinese
  int hidden_every = 500;      // one segment in this many is a 'camera' or 'visual' one
  std::uint32_t seed = 20240601;
};

// The vocabulary by rank (0 is the most frequent word): Latin pseudo-words
// of two or three syllables, and beside each a Chinese word of two Han
// characters.
class Vocabulary {
 public:
  explicit Vocabulary(int size) {
    static constexpr char kConsonants[] = "bdfgklmnprstvz";
    static constexpr char kVowels[] = "aeiou";
    auto syllable = [](int k) { return std::string{kConsonants[k % 14], kVowels[(k / 14) % 5]}; };
    for (int r = 0; r < size; ++r) {
      std::string word;
      if (r < 70 * 70) {
        word = syllable(r / 70) + syllable(r % 70);
      } else {
        int k = r - 70 * 70;
        word = syllable(k / 4900) + syllable((k / 70) % 70) + syllable(k % 70);
      }
      english_.push_back(std::move(word));
      std::u32string zh;
      zh.push_back(static_cast<char32_t>(0x4E00 + 5 * (r % 3000)));
      zh.push_back(static_cast<char32_t>(0x4E00 + 5 * ((7 * (r % 3000) + 131 * (r / 3000)) % 3000) + 1));
      chinese_.push_back(util::to_utf8(zh));
    }
    double total = 0;
    for (int r = 0; r < size; ++r) {
      total += 1.0 / (r + 1);
      cumulative_.push_back(total);
    }
  }

  int size() const { return static_cast<int>(english_.size()); }
  const std::string& english(int rank) const { return english_[static_cast<std::size_t>(rank)]; }
  const std::string& chinese(int rank) const { return chinese_[static_cast<std::size_t>(rank)]; }

  // A rank drawn with weight 1 / (rank + 1).
  template <typename Rng>
  int zipf_rank(Rng& rng) const {
    std::uniform_real_distribution<double> u(0.0, cumulative_.back());
    auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), u(rng));
    return std::min(static_cast<int>(it - cumulative_.begin()), size() - 1);
  }

 private:
  std::vector<std::string> english_;
  std::vector<std::string> chinese_;
  std::vector<double> cumulative_;
};

namespace corpus_detail {

template <typename Rng>
std::string sentence(const Vocabulary& vocab, Rng& rng, int words, bool chinese) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    int rank = vocab.zipf_rank(rng);
    if (chinese) {
      text += vocab.chinese(rank);
    } else {
      if (!text.empty()) text += ' ';
      text += vocab.english(rank);
    }
  }
  return text;
}

inline void add_asset(db::Connection& conn, const std::string& id, const std::string& name, const char* kind) {
  conn.execute(
      "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) "
      "VALUES (?1, ?2, ?3, 'mp4', 1000, ?4, 'ready', datetime('now'), datetime('now'))",
      id, "/library/" + name, name, kind);
}

}  // namespace corpus_detail

// Writes the corpus into an empty, migrated library, in one transaction.
inline void generate_corpus(db::Connection& conn, const CorpusSpec& spec) {
  using namespace corpus_detail;
  Vocabulary vocab(spec.vocabulary);
  std::mt19937_64 rng(spec.seed);
  std::uniform_int_distribution<int> words_in_segment(8, 20);
  std::uniform_int_distribution<int> words_in_name(1, 3);
  db::Transaction tx(conn);
  for (int a = 0; a < spec.assets; ++a) {
    std::string name;
    for (int w = words_in_name(rng); w > 0; --w) name += vocab.english(vocab.zipf_rank(rng)) + "-";
    bool document = a < spec.document_passages;
    name += std::to_string(a) + (document ? ".pdf" : ".mp4");
    add_asset(conn, "asset-" + std::to_string(a), name, document ? "document" : "video");
  }
  for (int p = 0; p < spec.document_passages; ++p) {
    std::string passage;
    for (int s = 0; s < 12; ++s) passage += sentence(vocab, rng, words_in_segment(rng), false) + ".\n";
    db::insert_segment(conn, "doc-" + std::to_string(p), "asset-" + std::to_string(p), 0, 0, "document_body",
                       passage, std::nullopt);
  }
  int per_asset = std::max(1, spec.segments / std::max(1, spec.assets));
  for (int s = 0; s < spec.segments; ++s) {
    int asset = (s / per_asset) % spec.assets;
    bool chinese = s % spec.chinese_every == spec.chinese_every - 1;
    const char* kind = "utterance";
    if (s % spec.hidden_every == 7) kind = (s / spec.hidden_every) % 2 == 0 ? "camera" : "visual";
    std::int64_t start = static_cast<std::int64_t>(s % per_asset) * 4000;
    db::insert_segment(conn, "seg-" + std::to_string(s), "asset-" + std::to_string(asset), start, start + 3500, kind,
                       sentence(vocab, rng, words_in_segment(rng), chinese), std::nullopt);
  }
  tx.commit();
}

// The library of `spec` in `folder`/library.db, generated on the first call
// and reused afterwards (a marker file says that generation finished).
inline std::string ensure_corpus(const std::string& folder, const CorpusSpec& spec) {
  auto db_path = folder + "/library.db";
  auto marker = folder + "/complete";
  if (std::filesystem::exists(marker)) return db_path;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  {
    auto conn = db::open(db_path);
    db::migrate(conn);
    generate_corpus(conn, spec);
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::ofstream(marker) << "generated\n";
  return db_path;
}

struct Query {
  std::string text;
  bool top_word = false;  // made of one of the ten most frequent words
};

// The query mix: `count` queries of one to three words from ranks 100 to
// 20,000 (one in ten Chinese), then `top_count` single words from the ten
// most frequent.
inline std::vector<Query> query_mix(const Vocabulary& vocab, int count, int top_count, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> rank(100, std::min(20'000, vocab.size() - 1));
  std::uniform_int_distribution<int> words(1, 3);
  std::uniform_int_distribution<int> top(0, 9);
  std::vector<Query> queries;
  for (int q = 0; q < count; ++q) {
    bool chinese = q % 10 == 9;
    std::string text;
    for (int w = words(rng); w > 0; --w) {
      if (!text.empty()) text += ' ';
      text += chinese ? vocab.chinese(rank(rng)) : vocab.english(rank(rng));
    }
    queries.push_back({std::move(text), false});
  }
  for (int q = 0; q < top_count; ++q) queries.push_back({vocab.english(top(rng)), true});
  return queries;
}

// The command line of a benchmark over the corpus: [--dir FOLDER]
// [--segments N] [--queries N]; the folder defaults to
// ~/.cache/orvix-bench/<name>-<segments>. False (after printing the usage)
// on an unknown flag.
struct CorpusArgs {
  CorpusSpec spec;
  int queries = 300;
  std::string folder;
};
inline bool parse_corpus_args(int argc, char** argv, const std::string& name, CorpusArgs& args) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir") args.folder = argv[i + 1];
    else if (flag == "--segments") args.spec.segments = std::atoi(argv[i + 1]);
    else if (flag == "--queries") args.queries = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: %s [--dir FOLDER] [--segments N] [--queries N]\n", argv[0]);
      return false;
    }
  }
  args.spec.assets = std::max(1, args.spec.segments / 10);
  if (args.folder.empty()) {
    const char* home = std::getenv("HOME");
    args.folder = std::string(home ? home : "/tmp") + "/.cache/orvix-bench/" + name + "-" +
                  std::to_string(args.spec.segments);
  }
  return true;
}

}  // namespace orvix::bench
