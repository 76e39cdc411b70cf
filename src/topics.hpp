// Topic classes and topic tags of assets: the label lists, the domains and
// their contexts, the classification of one asset by the language model and
// the stored classes and tags.
#pragma once

#include "rpc/call.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvix::db {
class Connection;
}

namespace orvix::topics {

using Labels = std::span<const std::string_view>;

inline constexpr std::array<std::string_view, 14> SCENARIOS = {
    "Meeting", "Interview", "Lecture",      "Briefing", "Panel",       "Podcast", "News",
    "Speech",  "Tutorial",  "Consultation", "Hearing",  "Performance", "Vlog",    "Conversation"};
inline constexpr std::array<std::string_view, 15> SECTORS = {
    "Finance", "Real Estate", "Tech",   "Product", "Marketing", "Sales",  "Policy",       "Legal",
    "HR",      "Health",      "Education", "Travel", "Sports", "Entertainment", "Personal"};
inline constexpr std::array<std::string_view, 7> MEETING_TOPICS = {"Agenda",   "Updates", "Actions",      "Resources",
                                                                   "Timeline", "Risks",   "Collaboration"};
inline constexpr std::array<std::string_view, 5> KEYPOINTS = {"Decision", "Data", "Task", "Question", "Risk"};

namespace contexts {
inline constexpr std::array<std::string_view, 7> ART = {"Painting", "Sculpture", "Photography", "Music",
                                                        "Dance",    "Theatre",   "Design"};
inline constexpr std::array<std::string_view, 7> BUSINESS = {"Finance", "Marketing",   "Sales",     "Startups",
                                                             "Economy", "Real estate", "Management"};
inline constexpr std::array<std::string_view, 6> ENTERTAINMENT = {"Film",      "TV",     "Gaming",
                                                                  "Celebrity", "Comedy", "Concerts"};
inline constexpr std::array<std::string_view, 6> MEDIA = {"News", "Interview", "Podcast",
                                                          "Documentary", "Vlog", "Advertising"};
inline constexpr std::array<std::string_view, 4> OTHERS = {"Travel", "Food", "Nature", "Animals"};
inline constexpr std::array<std::string_view, 5> POLITICS = {"Elections", "Government", "Diplomacy", "Policy",
                                                             "Protest"};
inline constexpr std::array<std::string_view, 6> SOCIETY = {"Education", "Health",    "Religion",
                                                            "Family",    "Community", "Environment"};
inline constexpr std::array<std::string_view, 7> SPORT = {"Football", "Basketball", "Tennis", "Running",
                                                          "Swimming", "Cycling",    "Esports"};
inline constexpr std::array<std::string_view, 6> TECHNOLOGY = {"AI",    "Software", "Hardware",
                                                               "Science", "Space",  "Automotive"};
inline constexpr std::array<std::string_view, 4> VIRTUAL = {"Animation", "CGI", "Virtual production",
                                                            "Screen recording"};
}  // namespace contexts

struct Domain {
  std::string_view name;
  Labels contexts;
};

// The ten domains in their fixed order, each with its contexts.
inline constexpr std::array<Domain, 10> DOMAINS = {{
    {"Art", contexts::ART},
    {"Business", contexts::BUSINESS},
    {"Entertainment", contexts::ENTERTAINMENT},
    {"Media", contexts::MEDIA},
    {"Others", contexts::OTHERS},
    {"Politics", contexts::POLITICS},
    {"Society", contexts::SOCIETY},
    {"Sport", contexts::SPORT},
    {"Technology", contexts::TECHNOLOGY},
    {"Virtual", contexts::VIRTUAL},
}};

struct SectorDomain {
  std::string_view sector;
  std::string_view domain;
  std::string_view default_context;  // empty: none
};

// The domain and default context of each sector label.
inline constexpr std::array<SectorDomain, 15> SECTOR_DOMAINS = {{
    {"Finance", "Business", "Finance"},
    {"Real Estate", "Business", "Real estate"},
    {"Tech", "Technology", ""},
    {"Product", "Technology", ""},
    {"Marketing", "Business", "Marketing"},
    {"Sales", "Business", "Sales"},
    {"Policy", "Politics", "Policy"},
    {"Legal", "Politics", "Government"},
    {"HR", "Business", "Management"},
    {"Health", "Society", "Health"},
    {"Education", "Society", "Education"},
    {"Travel", "Others", "Travel"},
    {"Sports", "Sport", ""},
    {"Entertainment", "Entertainment", ""},
    {"Personal", "Society", "Family"},
}};

// The enabled domains in table order: all ten when the library setting
// "domains.active" is absent, unreadable or not a JSON array of texts;
// otherwise the domains it names (ASCII case ignored, unknown names skipped).
std::vector<std::string> active_domains(db::Connection& conn);

// The label of `list` equal to the trimmed text with ASCII case ignored, in
// the list's spelling; none without a match.
std::optional<std::string> normalize_label(std::string_view text, Labels list);

// Up to `n` distinct labels of `list` named by reply[key]: a text split at
// commas, or the texts of an array, each mapped with `normalize_label`.
std::vector<std::string> pick_labels(const nlohmann::json& reply, std::string_view key, Labels list, std::size_t n);

// The label found earliest (by byte position) in the fully lower-cased reply,
// as a plain substring, inside words too; the longer one on a tie of
// positions, the earlier one on a tie of lengths. None when no label occurs.
std::optional<std::string> first_mentioned(std::string_view reply, Labels labels);

// The texts of an asset's segments that `sql` selects (its ?1 the asset id),
// joined by single spaces; empty when the query fails.
std::string joined_segment_texts(db::Connection& conn, std::string_view sql, std::string_view asset_id);

// The JSON value from the reply's first "{" to its last "}"; none when there
// is no such pair or the text is not JSON.
std::optional<nlohmann::json> reply_object(std::string_view reply);

struct Classification {
  std::optional<std::string> scenario;
  std::optional<std::string> sector;
  std::vector<std::string> topics;     // only for meetings
  std::vector<std::string> keypoints;
  std::optional<std::string> domain;
  std::optional<std::string> context;
};

// The facets of a readable classification reply (domain and context empty);
// none when the reply holds no JSON object.
std::optional<Classification> read_classification(std::string_view reply);

struct DomainChoice {
  std::optional<std::string> domain;
  std::optional<std::string> context;
};

// The domain and context of a classification: the sector's domain when it is
// active, else the model's pick among the active domains, then its context
// (or the sector's default context). `prompt` is the classification's text.
DomainChoice choose_domain(const std::string& data_dir, const std::optional<std::string>& sector,
                           const std::vector<std::string>& active, const std::string& prompt);

// The topic tags of a classification: the first key point, the scenario, the
// sector, the context (unless already there, ASCII case ignored), then "Short"
// (below 60000 ms) or "Long" when the duration is known.
std::vector<std::string> topic_tags(const Classification& classes, std::optional<std::int64_t> duration_ms);

// Classifies the asset with the language model and stores its six facets and
// its topic tags, which it returns. When the model is missing, its call fails
// or its reply is unreadable, the stored classes and tags stay and the stored
// tags are returned; an asset without speech and scene text is stored as
// unclassified. Throws a failed write.
std::vector<std::string> classify_asset(db::Connection& conn, const std::string& data_dir,
                                        std::string_view asset_id);

// Classifies up to `limit` (clamped to 1..50) analysed assets without topic
// tags, newest import first: {"items": [{"assetId", "tags"}]}. The first
// failure is thrown; the assets classified before it keep their results.
nlohmann::json backfill_topic_tags(db::Connection& conn, const std::string& data_dir, std::int64_t limit);

using ClassPair = std::pair<std::string, std::string>;  // (facet, label)

// The classes object of an asset from its (facet, label) rows in order:
// {"scenario", "sector", "camera_motion", "camera_focus", "domain",
// "context"} hold the last label of their facet (null without one), "topics"
// and "keypoints" the labels of the facets 'topic' and 'keypoint'. Other
// facets are ignored.
nlohmann::json classes_json(const std::vector<ClassPair>& pairs);

// The asset's topic tags in row order; empty when there are none or the read fails.
std::vector<std::string> asset_topic_tags(db::Connection& conn, std::string_view asset_id);

// The asset's classes object; the empty one when there are none or the read fails.
nlohmann::json asset_classes(db::Connection& conn, std::string_view asset_id);


}  // namespace orvix::topics
