// "search.overview": the smart search's hits narrowed to the file the query
// names, a few chosen that lie apart in time, numbered as citations, with
// the excerpts a written answer would quote.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "search/excerpts.hpp"
#include "search/hits.hpp"

namespace orvix::search {

inline constexpr std::int64_t kOverviewSearchLimit = 30;
inline constexpr std::uint64_t kDefaultOverviewTopN = 5;
inline constexpr std::int64_t kDefaultOverviewWindowMs = 60000;
inline constexpr std::uint64_t kMinOverviewHits = 8;
inline constexpr std::uint64_t kMaxOverviewHits = 10;

// ORVIX_OVERVIEW_WINDOW_S in milliseconds, never negative; 60 s when unset.
std::int64_t overview_window_ms();
// ORVIX_OVERVIEW_HITS, else max(topN, 8); then 0 counts as 1 and anything
// above 10 (a negative value too) as 10.
std::uint64_t overview_hit_budget(std::uint64_t top_n);

// The items of the files the terms name best, when that score is above 1;
// otherwise all items.
std::vector<Hit> focus_on_named_file(const std::vector<Hit>& items, const std::vector<std::string>& terms);

// Up to `budget` items in order, each with a snippet of 4 or more letters or
// digits and a window (start - W .. max(end, start) + W) that overlaps no
// chosen window of the same asset.
std::vector<Hit> choose_overview_hits(const std::vector<Hit>& items, std::uint64_t budget, std::int64_t window_ms);

// The citation objects of the chosen hits, numbered from 1, each with the
// anchor of its segment.
nlohmann::json overview_citations(db::Connection& conn, const std::vector<Hit>& chosen);

// The handler's work: {"query", "content", "citations", "intent", "gguf",
// "ggufReady"}. Fails with the smart search's error.
nlohmann::json search_overview(db::Connection& conn, const std::string& data_dir, std::string_view query,
                               std::uint64_t top_n);

}  // namespace orvix::search
