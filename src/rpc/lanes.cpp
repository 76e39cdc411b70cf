/*
 * Sorts calls into lanes by method name and, for "library.listChapters", by one flag in the
 * params. The heavy test runs first, then the read table, and what neither claims goes to the
 * default lane. An extension's declared kind is asked first for heaviness but only last for the
 * read lane. peek_method applies the same heavy test to a raw line.
 */
#include "rpc/lanes.hpp"

#include <algorithm>
#include <array>

#include "extension.hpp"
#include "rpc/request.hpp"

namespace orvix::rpc {
namespace {

// Keep the count equal to the list: too small fails to compile, but too large silently adds empty
// names at the end.
constexpr std::array<std::string_view, 54> kReadLaneMethods = {
    "ping",
    "library.stageStats",
    "library.getSummary",
    "tasks.listAll",
    "tasks.queueStats",
    "tasks.stageMetrics",
    "tasks.list",
    "library.listFolder",
    "library.listRecent",
    "library.getAsset",
    "library.exportPackageStatus",
    "asset.exportStatus",
    "asset.proxyStatus",
    "library.listSegments",
    "library.listKeyframes",
    "library.listSpeakers",
    "library.listPeople",
    "library.listPeopleForAsset",
    "library.getPerson",
    "library.peopleInAssets",
    "library.personMedia",
    "people.samples",
    "usage.tokens",
    "settings.getDomains",
    "llm.listTemplates",
    "library.getTranslation",
    "tags.list",
    "collections.list",
    "collections.get",
    "notes.list",
    "library.getViewTabs",
    "library.listEntities",
    "library.listMoments",
    "library.listIndexRecords",
    "search.query",
    "search.people",
    "search.hybrid",
    "search.intent",
    "search.smart",
    "search.judgeScenes",
    "search.catalogs",
    "memory.searchMemory",
    "memory.listEvents",
    "memory.stats",
    "memory.graphSnapshot",
    "vector.stats",
    "rerank.stats",
    "models.list",
    "models.catalog",
    "watch.list",
    "visual.info",
    "agents.getAccess",
    "agents.setAccess",
    "agents.audit",
};

// Holds only names that the "llm." and "visual." prefix rules in is_heavy_method do not cover.
constexpr std::array<std::string_view, 9> kHeavyMethods = {
    "memory.ask",         "search.overview",    "samples.install",
    "search.judgeScenes", "asr.transcribeFile", "asr.transcribeChunk",
    "library.exportPack", "library.importPack", "library.generateTopicTags",
};

// Only a JSON true counts: 1, "true", a missing member or null params all give false.
bool generate_flag(const nlohmann::json* params) {
  if (params == nullptr || !params->is_object()) return false;
  auto it = params->find("generate");
  return it != params->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::span<const std::string_view> read_lane_methods() { return kReadLaneMethods; }

bool is_heavy_method(std::string_view method, bool generate) {
  if (auto kind = extension::declared_kind(method)) return *kind == static_cast<int>(extension::MethodKind::heavy);
  // A new "llm." method is heavy without being listed anywhere.
  if (method.starts_with("llm.")) return method != "llm.listTemplates";
  if (std::find(kHeavyMethods.begin(), kHeavyMethods.end(), method) != kHeavyMethods.end()) return true;
  if (method == "library.listChapters") return generate;
  if (method.starts_with("visual.")) return method != "visual.info";
  return false;
}

Lane lane(std::string_view method, const nlohmann::json* params) {
  bool generate = generate_flag(params);
  // Must come before the read table: "search.judgeScenes" stands in both tables and has to end up
  // heavy.
  if (is_heavy_method(method, generate)) return Lane::heavy;
  if (std::find(kReadLaneMethods.begin(), kReadLaneMethods.end(), method) != kReadLaneMethods.end()) {
    return Lane::read;
  }
  // Reached only without "generate": true, since the heavy test has already taken that case.
  if (method == "library.listChapters") return Lane::read;
  if (auto kind = extension::declared_kind(method)) {
    return *kind == static_cast<int>(extension::MethodKind::read) ? Lane::read : Lane::default_;
  }
  return Lane::default_;
}

bool peek_method(std::string_view line) {
  nlohmann::json value;
  try {
    // Parsed as plain JSON, not as a request, so {"method":"memory.ask"} counts as heavy even
    // though parse_request would refuse it for its missing id.
    value = parse_json(line);
  } catch (...) {
    return false;
  }
  std::string_view method;
  bool generate = false;
  if (value.is_object()) {
    if (auto it = value.find("method"); it != value.end() && it->is_string()) {
      // This view points into `value`, which must therefore outlive the final test.
      method = it->get_ref<const std::string&>();
    }
    if (auto it = value.find("params"); it != value.end() && it->is_object()) {
      if (auto g = it->find("generate"); g != it->end() && g->is_boolean()) generate = g->get<bool>();
    }
  }
  return is_heavy_method(method, generate);
}

}  // namespace orvix::rpc
