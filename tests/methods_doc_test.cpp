// docs/methods.md against the method table: every method the dispatcher routes
// has exactly one entry, every entry names a method the engine answers, and the
// lane and scope each entry gives are the ones the engine applies.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rpc/dispatch.hpp"
#include "rpc/lanes.hpp"
#include "serve/clients.hpp"
#include "support.hpp"

namespace orvix {
namespace {

using json = nlohmann::json;

struct Entry {
  std::string section;
  std::string lane;
  std::string scope;
};

std::vector<std::string> cells_of(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  // "\|" is a bar inside a cell.
  for (std::size_t i = 1; i < row.size(); ++i) {
    const char c = row[i];
    if (c == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (c == '|') {
      cells.push_back(cell);
      cell.clear();
    } else {
      cell += c;
    }
  }
  for (auto& text : cells) {
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
  }
  return cells;
}

// The rows of the document's tables whose first cell is a quoted method name.
std::multimap<std::string, Entry> documented() {
  std::ifstream in(std::string(testing::source_dir()) + "/docs/methods.md");
  EXPECT_TRUE(in.good()) << "docs/methods.md is missing";
  std::multimap<std::string, Entry> entries;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) section = line.substr(3);
    if (!line.starts_with("| \"")) continue;
    auto cells = cells_of(line);
    if (cells.size() < 3) continue;
    std::string name = cells[0].substr(1, cells[0].find('"', 1) - 1);
    entries.emplace(name, Entry{section, cells[1], cells[2]});
  }
  return entries;
}

std::string lane_word(rpc::Lane lane) {
  switch (lane) {
    case rpc::Lane::read: return "read";
    case rpc::Lane::default_: return "default";
    case rpc::Lane::heavy: return "heavy";
  }
  return "?";
}

std::string scope_word(std::string_view method, const json& params) {
  return serve::allowed_with_params(serve::Scope::read, method, params) ? "read" : "full";
}

// A cell gives the value for plain params first; one that goes on with
// "with "generate": true" gives the value for those params after "; ".
void expect_cell(const std::string& method, const std::string& cell, const std::string& plain,
                 const std::string& generating, const char* what) {
  const std::string first = cell.substr(0, cell.find_first_of(" ;"));
  EXPECT_EQ(first, plain) << method << " " << what << ": " << cell;
  const auto with = cell.find("with \"generate\": true");
  if (plain != generating) {
    EXPECT_NE(with, std::string::npos) << method << " " << what << " changes with generate: " << cell;
  }
  if (with != std::string::npos) {
    const auto before = cell.rfind("; ", with);
    ASSERT_NE(before, std::string::npos) << cell;
    EXPECT_EQ(cell.substr(before + 2, cell.find(' ', before + 2) - before - 2), generating)
        << method << " " << what << ": " << cell;
  }
}

TEST(MethodsDoc, EveryRoutedMethodHasOneEntryWithItsLaneAndScope) {
  const auto entries = documented();
  std::set<std::string> routed;
  for (const auto& method : rpc::methods()) {
    const std::string name(method.name);
    routed.insert(name);
    ASSERT_EQ(entries.count(name), 1u) << name << " needs exactly one entry in docs/methods.md";
    const Entry& entry = entries.find(name)->second;
    const json plain = json::object();
    const json generating = {{"generate", true}};
    expect_cell(name, entry.lane, lane_word(rpc::lane(name, plain)), lane_word(rpc::lane(name, generating)), "lane");
    expect_cell(name, entry.scope, scope_word(name, plain), scope_word(name, generating), "scope");
  }
  // The rest are the methods a server connection answers itself.
  for (const auto& [name, entry] : entries) {
    if (routed.count(name) != 0) continue;
    EXPECT_EQ(entry.section, "Connection methods") << name << " is documented but not routed";
    EXPECT_EQ(entry.lane, "connection") << name;
    EXPECT_EQ(entry.scope, scope_word(name, json::object())) << name;
    EXPECT_EQ(entries.count(name), 1u) << name;
  }
}

}  // namespace
}  // namespace orvix
