// The last line of a benchmark: one JSON object naming the benchmark, each
// ratio over its baseline, the goal of each ("<= 1.5", ">= 0.7") and whether
// every goal was met, so that one script can read the figures of them all.
#pragma once

#include <cmath>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::bench {

// One ratio and its bound: at most (`at_most`) or at least the bound.
struct Goal {
  std::string name;  // empty when the benchmark has one ratio only
  double ratio = 0;
  bool at_most = true;
  double bound = 0;

  bool met() const { return at_most ? ratio <= bound : ratio >= bound; }
  std::string text() const {
    nlohmann::json b = bound;
    return std::string(at_most ? "<= " : ">= ") + b.dump();
  }
};

inline Goal at_most(std::string name, double ratio, double bound) { return {std::move(name), ratio, true, bound}; }
inline Goal at_least(std::string name, double ratio, double bound) { return {std::move(name), ratio, false, bound}; }

inline double rounded(double value) { return std::round(value * 1e4) / 1e4; }

// {"bench":NAME,"ratio":R,"goal":G,"met":M, ...extra}: R and G are a number and
// a text for one unnamed goal, else objects keyed by the goals' names. A "met"
// in `extra` (a goal that is no ratio, such as the same text) takes its place.
inline std::string json_line(std::string_view bench, const std::vector<Goal>& goals,
                             const nlohmann::ordered_json& extra = nlohmann::ordered_json::object()) {
  nlohmann::ordered_json line;
  line["bench"] = bench;
  bool met = true;
  if (goals.size() == 1 && goals.front().name.empty()) {
    line["ratio"] = rounded(goals.front().ratio);
    line["goal"] = goals.front().text();
    met = goals.front().met();
  } else {
    nlohmann::ordered_json ratio = nlohmann::ordered_json::object(), goal = nlohmann::ordered_json::object();
    for (const auto& g : goals) {
      ratio[g.name] = rounded(g.ratio);
      goal[g.name] = g.text();
      met = met && g.met();
    }
    line["ratio"] = std::move(ratio);
    line["goal"] = std::move(goal);
  }
  line["met"] = met;
  for (const auto& [key, value] : extra.items()) line[key] = value;
  return line.dump();
}

// Prints the line last, after whatever went to std::cout or stdio before it.
inline bool print_json_line(std::string_view bench, const std::vector<Goal>& goals,
                            const nlohmann::ordered_json& extra = nlohmann::ordered_json::object()) {
  std::cout.flush();
  std::string text = json_line(bench, goals, extra);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  bool met = true;
  for (const auto& g : goals) met = met && g.met();
  return met;
}

}  // namespace orvix::bench
