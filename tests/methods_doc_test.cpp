// docs/methods.md against the method table: every method the dispatcher routes
// has exactly one entry, every entry names a method the engine answers, the
// lane and scope each entry gives are the ones the engine applies, and the
// real engine, called once for each entry on a small library, answers with the
// keys the entry's reply names (or with one of the errors it names).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/open.hpp"
#include "engine_client.hpp"
#include "library_fixture.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/lanes.hpp"
#include "serve/clients.hpp"
#include "support.hpp"

namespace orvix {
namespace methods_doc_test {

using json = nlohmann::json;

// One table row of docs/methods.md, held under its method name by documented(). section is the "##
// " heading above the row, and the other fields are cells 1, 2, 4 and 5 counted from 0, trimmed
// but otherwise raw text. expect_cell(), reply_keys() and documented_error() each interpret their
// own cell, so a change in how the table is worded is a change to one of those parsers.
struct Entry {
  std::string section;
  std::string lane;
  std::string scope;
  std::string reply;
  std::string errors;
};

// Splits a table row into trimmed cells. The scan starts at 1 to skip the opening bar, and a cell
// is stored only when its closing bar is met, so text after the last bar is dropped: `| "ping" |
// read |` gives `"ping"` and `read`.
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
  // A cell of blanks only becomes empty: the first find gives npos, so everything is erased, and
  // the second gives npos + 1, which wraps to 0 and erases nothing more.
  for (auto& text : cells) {
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
  }
  return cells;
}

// The rows of the document's tables whose first cell is a quoted method name.
std::multimap<std::string, Entry> documented() {
  std::ifstream in(std::string(testing::source_dir()) + "/docs/methods.md");
  // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function that returns
  // void. Without the file the map comes back empty and the callers' own checks fail as well.
  EXPECT_TRUE(in.good()) << "docs/methods.md is missing";
  std::multimap<std::string, Entry> entries;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    // The heading stays in force for the rows below it until the next one. A "### " line does not
    // count, since its third character is not a blank.
    if (line.starts_with("## ")) section = line.substr(3);
    if (!line.starts_with("| \"")) continue;
    auto cells = cells_of(line);
    // A row needs at least its name, lane and scope to count as an entry.
    if (cells.size() < 3) continue;
    // Takes the text between the first two quotes: in `"ping"` the closing quote is at 5, so 4
    // characters are taken from 1 on.
    std::string name = cells[0].substr(1, cells[0].find('"', 1) - 1);
    // Pads a short row to six cells so that cells[4] and cells[5] below exist; a missing reply or
    // errors cell is then an empty string.
    cells.resize(std::max<std::size_t>(cells.size(), 6));
    entries.emplace(name, Entry{section, cells[1], cells[2], cells[4], cells[5]});
  }
  return entries;
}

// The word the document uses for a lane. The "?" is reached only by a value that is none of the
// enumerators listed.
std::string lane_word(rpc::Lane lane) {
  switch (lane) {
    case rpc::Lane::read: return "read";
    case rpc::Lane::default_: return "default";
    case rpc::Lane::heavy: return "heavy";
  }
  return "?";
}

// Asks the engine's own rule whether a client with read scope may make this call with these
// params. If it may not, the method is written down as "full".
std::string scope_word(std::string_view method, const json& params) {
  return serve::allowed_with_params(serve::Scope::read, method, params) ? "read" : "full";
}

// A cell gives the value for plain params first; one that goes on with
// "with "generate": true" gives the value for those params after "; ".
void expect_cell(const std::string& method, const std::string& cell, const std::string& plain,
                 const std::string& generating, const char* what) {
  // The plain value ends at the first blank or semicolon, or at the end of the cell when it has
  // neither.
  const std::string first = cell.substr(0, cell.find_first_of(" ;"));
  EXPECT_EQ(first, plain) << method << " " << what << ": " << cell;
  const auto with = cell.find("with \"generate\": true");
  // Only a method whose value really changes has to mention generate. A cell that mentions it
  // anyway is still checked below, even when both values are the same.
  if (plain != generating) {
    EXPECT_NE(with, std::string::npos) << method << " " << what << " changes with generate: " << cell;
  }
  if (with != std::string::npos) {
    const auto before = cell.rfind("; ", with);
    ASSERT_NE(before, std::string::npos) << cell;
    // The value for generate is the word after the last "; " before the phrase. In `read; full
    // with "generate": true` the separator is at 4, the word starts at 6 and the next blank is at
    // 10, which gives "full".
    EXPECT_EQ(cell.substr(before + 2, cell.find(' ', before + 2) - before - 2), generating)
        << method << " " << what << ": " << cell;
  }
}

// Compares in both directions: from the dispatcher's table to the document, then from the document
// back to the names collected in `routed`. The first loop finds methods without an entry, the
// second finds entries without a method.
TEST(MethodsDoc, EveryRoutedMethodHasOneEntryWithItsLaneAndScope) {
  const auto entries = documented();
  std::set<std::string> routed;
  for (const auto& method : rpc::methods()) {
    const std::string name(method.name);
    routed.insert(name);
    // This must stay an ASSERT: the next line dereferences find(), which would be the end iterator
    // for a method without an entry.
    ASSERT_EQ(entries.count(name), 1u) << name << " needs exactly one entry in docs/methods.md";
    const Entry& entry = entries.find(name)->second;
    const json plain = json::object();
    // Lane and scope can depend on the params, so each is asked for twice, with empty params and
    // with generate set, and expect_cell() compares both answers with the one cell.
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
    // Duplicates of routed methods were caught in the first loop; this catches them for the
    // connection's methods.
    EXPECT_EQ(entries.count(name), 1u) << name;
  }
}

// The "When" cell of a row of the error-code table.
std::string code_row(const std::string& code) {
  std::ifstream in(std::string(testing::source_dir()) + "/docs/methods.md");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| " + code + " |")) continue;
    const auto cells = cells_of(line);
    return cells.size() > 1 ? cells[1] : std::string();
  }
  return {};
}

// The first message a part of a cell quotes that ends in "...", up to the dots.
std::string quoted_prefix(const std::string& part) {
  for (std::size_t at = part.find('"'); at != std::string::npos; at = part.find('"', at)) {
    const auto end = part.find('"', at + 1);
    if (end == std::string::npos) break;
    const std::string text = part.substr(at + 1, end - at - 1);
    if (text.ends_with("...")) return text.substr(0, text.size() - 3);
    at = end + 1;
  }
  return {};
}

// A line that is not JSON is answered, in stdio mode and over a server
// connection, with the message the error-code table gives for that mode.
TEST(MethodsDoc, ParseErrorsOfEachModeAreTheOnesTheTableGives) {
  const std::string row = code_row("-32700");
  // The marker divides the cell: the stdio message must be quoted before it and the server message
  // after it. Swapping the two in the document would make each mode be held to the other's text.
  const auto server_at = row.find("over a server connection:");
  ASSERT_NE(server_at, std::string::npos) << row;
  const std::string stdio_prefix = quoted_prefix(row.substr(0, server_at));
  const std::string server_prefix = quoted_prefix(row.substr(server_at));
  // Every string starts with an empty one, so without these two checks a cell that lost its quoted
  // message would let the comparisons below pass.
  ASSERT_FALSE(stdio_prefix.empty()) << row;
  ASSERT_FALSE(server_prefix.empty()) << row;

  // Each mode runs its own engine on its own directory. "hello" without quotes is not valid JSON,
  // so the same line provokes the parse error in both, and each engine must still exit with 0
  // afterwards.
  testing::TempDir stdio_dir;
  testing::StdioEngine stdio(stdio_dir.path(), {});
  const json stdio_reply = json::parse(stdio.reply_to_line("hello"));
  EXPECT_EQ(stdio_reply["error"]["code"], -32700) << stdio_reply;
  EXPECT_TRUE(stdio_reply["error"]["message"].get<std::string>().starts_with(stdio_prefix))
      << stdio_reply << " against " << row;
  EXPECT_EQ(stdio.finish(), 0);

  testing::TempDir serve_dir;
  testing::ServeEngine engine(serve_dir.path(), {});
  testing::DesktopClient client(serve_dir.path(), engine.endpoint());
  const json server_reply = client.reply_to_line("hello");
  EXPECT_EQ(server_reply["error"]["code"], -32700) << server_reply;
  EXPECT_TRUE(server_reply["error"]["message"].get<std::string>().starts_with(server_prefix))
      << server_reply << " against " << row;
  EXPECT_EQ(engine.stop(), 0);
}

// The keys a Reply cell names. A quoted text inside a {...} of the cell, not
// nested deeper in a list or object, or outside every {...}, is a name the
// reply may carry; `as "METHOD"` takes in that method's names. When the cell
// begins with its object, the keys that object lists (a quoted text right
// after its "{" or a ",", outside parentheses) are always there.
struct ReplyKeys {
  std::set<std::string> named;
  std::set<std::string> always;
  std::vector<std::string> like;  // the methods named after "as "
  bool open = false;              // the cell leaves the set of keys open
};

// Whether `before` ends with `word`, trailing blanks aside. A word of letters must also start at a
// word boundary, so `has "` does not pass for "as". For a sign such as "{" or "," no boundary is
// asked for. `word` must not be empty.
bool ends_with_word(std::string_view before, std::string_view word) {
  while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
  if (!before.ends_with(word)) return false;
  before.remove_suffix(word.size());
  const bool is_word = std::isalnum(static_cast<unsigned char>(word.front()));
  return !is_word || before.empty() || !std::isalnum(static_cast<unsigned char>(before.back()));
}

// Reads the cell in one pass, with counters for bracket depth, open parentheses and top-level
// objects. In `{"a", "b": "x" (or "c")}`, "a" follows the brace and "b" a comma, so both are
// always there; "x" follows a colon and "c" is in parentheses, so they are only named.
ReplyKeys reply_keys(const std::string& cell) {
  ReplyKeys keys;
  // Dots anywhere in the cell, at any depth, mean that it does not list everything, so unknown
  // keys in the reply are then accepted.
  keys.open = cell.find("...") != std::string::npos;
  const bool object_first = cell.starts_with("{");
  int depth = 0;
  int parens = 0;
  int objects = 0;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    const char c = cell[i];
    if (c == '{' || c == '[') {
      // Counts only objects at the outer level. Keys of a second one, as in `{"items"}; otherwise
      // {"started"}`, belong to an alternative reply and so must not become required.
      if (depth == 0 && c == '{') ++objects;
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '(') {
      ++parens;
    } else if (c == ')') {
      --parens;
    } else if (c == '"') {
      const auto end = cell.find('"', i + 1);
      if (end == std::string::npos) break;
      const std::string word = cell.substr(i + 1, end - i - 1);
      const std::string_view before(cell.data(), i);
      if (depth == 0 && ends_with_word(before, "as")) keys.like.push_back(word);
      // Values such as "full" in `"scope": "full"` are taken in as names too. That only widens
      // what is accepted. Names at depth 2 or more belong to inner objects, which nested_cells()
      // handles.
      if (depth <= 1) keys.named.insert(word);
      // "A" or "B": either one, so neither is always there.
      const bool listed = (ends_with_word(before, "{") || ends_with_word(before, ",")) &&
                          !std::string_view(cell).substr(end + 1).starts_with(" or ");
      if (object_first && objects == 1 && depth == 1 && parens == 0 && listed) keys.always.insert(word);
      // Jumps past the closing quote, so brackets, commas and parentheses inside a quoted text do
      // not disturb the counters.
      i = end;
    }
  }
  // A cell of prose, with neither an object nor an "as" reference, cannot list the keys of the
  // reply, so it leaves them open.
  if (objects == 0 && keys.like.empty()) keys.open = true;
  return keys;
}

// Where the bracket opened at `open` closes; the cell's end when it does not.
std::size_t matching_close(const std::string& cell, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < cell.size(); ++i) {
    if (cell[i] == '{' || cell[i] == '[') ++depth;
    if ((cell[i] == '}' || cell[i] == ']') && --depth == 0) return i;
  }
  return cell.size();
}

// The quoted name `text` ends with (after trailing blanks), or none.
std::optional<std::string> last_quoted(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (!text.ends_with('"') || text.size() < 2) return std::nullopt;
  // The search starts one before the last character, so it finds the opening quote and not the
  // closing one that was just tested.
  const auto open = text.rfind('"', text.size() - 2);
  if (open == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(open + 1, text.size() - open - 2));
}

// The objects a Reply cell describes inside its first object, by the name
// they are under: "NAME": {...} or "NAME": [{...}] (each element), "NAME"
// ({...}), and ("A", "B") {...} for each name in the parentheses. The text
// given is the object's own "{...}", read as a cell of its own.
std::map<std::string, std::string> nested_cells(const std::string& cell) {
  std::map<std::string, std::string> nested;
  if (!cell.starts_with("{")) return nested;
  const std::size_t first_end = matching_close(cell, 0);
  int depth = 0;
  int parens = 0;
  std::vector<std::string> group;      // names inside the open parentheses
  std::vector<std::string> closed;     // those of the parentheses closed last
  std::size_t closed_at = std::string::npos;
  for (std::size_t i = 0; i < first_end; ++i) {
    const char c = cell[i];
    if (c == '"') {
      const auto end = cell.find('"', i + 1);
      if (end == std::string::npos) break;
      // Names in parentheses are remembered because an object may follow for all of them: after
      // `("A", "B")` the group holds A and B until the next outer parenthesis opens.
      if (depth == 1 && parens > 0) group.push_back(cell.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '(' && depth == 1) {
      if (parens++ == 0) group.clear();
    } else if (c == ')' && depth == 1) {
      if (--parens == 0) {
        closed = group;
        closed_at = i;
      }
    } else if ((c == '{' || c == '[') && depth == 1) {
      // For a list of objects the inner text starts at the "{" just after the "[", so that the
      // elements are described and not the list. A list that opens with anything else fails the
      // next test and gives nothing.
      const std::size_t object = c == '[' && i + 1 < cell.size() && cell[i + 1] == '{' ? i + 1 : i;
      if (cell[object] == '{') {
        std::string_view before(cell.data(), i);
        while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
        std::vector<std::string> owners;
        // After a colon or an opening parenthesis the owner is the quoted name just before that
        // sign, as in `"stats": {` and `"sprite" ({`. Without a name there, `owners` stays empty
        // and the object is passed over.
        if (before.ends_with(':') || before.ends_with('(')) {
          if (auto name = last_quoted(before.substr(0, before.size() - 1))) owners.push_back(*name);
        } else if (before.ends_with(')') && before.size() - 1 == closed_at) {
          owners = closed;
        }
        const std::string text = cell.substr(object, matching_close(cell, object) - object + 1);
        for (const auto& owner : owners) nested.emplace(owner, text);
      }
      ++depth;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return nested;
}

// Tests the cell parsers on fixed texts, without an engine or the document. A new way of wording
// Reply cells needs a case here, since a misread cell would otherwise show up only as a puzzling
// failure, or as a missing one, in the test of every entry.
TEST(MethodsDoc, ReplyCellsNameTheirKeys) {
  struct Case {
    std::string cell;
    std::set<std::string> always;
    std::set<std::string> also;  // named, not always there
    bool open;
  };
  const std::vector<Case> cases = {
      {R"({"ok": true, "engine": "orvix-engine"})", {"ok", "engine"}, {"orvix-engine"}, false},
      {R"({"scope": "full" or "read", "dataDir" (scope "full" only)})", {"scope", "dataDir"}, {"full", "read"}, false},
      {R"({"items": [{"assetId", "tags"}]}; otherwise {"started"} (and "running": true))", {"items"},
       {"started", "running"}, false},
      {R"({} for none; otherwise those of {"posterPath", "sprite" ({"path", "frames"})})", {},
       {"posterPath", "sprite"}, false},
      {R"(workers started: {"deferred": true})", {}, {"deferred"}, false},
      {R"(the stored note, with its "id")", {}, {"id"}, true},
      {R"({"query", "match", "items": the hits, each with "assetId" ...})", {"query", "match", "items"}, {"assetId"},
       true},
  };
  for (const auto& c : cases) {
    const auto keys = reply_keys(c.cell);
    EXPECT_EQ(keys.always, c.always) << c.cell;
    // `also` lists only the extra names, so the full expected set is the union. The comparison is
    // exact, and a name picked up by mistake fails too.
    std::set<std::string> named = c.always;
    named.insert(c.also.begin(), c.also.end());
    EXPECT_EQ(keys.named, named) << c.cell;
    EXPECT_EQ(keys.open, c.open) << c.cell;
  }
  EXPECT_EQ(reply_keys(R"(as "visual.info", after the change)").like, std::vector<std::string>{"visual.info"});
  EXPECT_EQ(reply_keys(R"({"bytes" or "error", "ms"})").always, (std::set<std::string>{"ms"}));

  // The objects inside: under a name, in a list, or under each of several names.
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> inside = {
      {R"({"format", "items": [{"assetId", "kind", under its label ("poster640" or "wave") {"bytes", "ms"}}]})",
       {{"items", R"({"assetId", "kind", under its label ("poster640" or "wave") {"bytes", "ms"}})"}}},
      {R"({"assetId", "kind", under its label ("poster640" or "wave") {"bytes", "ms"}})",
       {{"poster640", R"({"bytes", "ms"})"}, {"wave", R"({"bytes", "ms"})"}}},
      {R"({} for none; otherwise those of {"posterPath", "sprite" ({"path", "frames"})})", {}},
      {R"({"posterPath", "sprite" ({"path", "frames"}), "stats": {"n"}, "note" (a text)})",
       {{"sprite", R"({"path", "frames"})"}, {"stats", R"({"n"})"}}},
      {R"({"items": the hits, each with "assetId" ...})", {}},
  };
  for (const auto& [cell, expected] : inside) EXPECT_EQ(nested_cells(cell), expected) << cell;
}

// The texts an Errors cell names; a word in capitals ("PATH", "ID") stands for
// a value, so a message matches a text up to its first such word.
bool documented_error(const std::string& cell, const std::string& message) {
  for (std::size_t at = cell.find('"'); at != std::string::npos; at = cell.find('"', at)) {
    const auto end = cell.find('"', at + 1);
    if (end == std::string::npos) break;
    std::string text = cell.substr(at + 1, end - at - 1);
    at = end + 1;
    std::size_t cut = text.size();
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      const bool start = i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]));
      // Two capitals in a row at the start of a word mark a placeholder, so an ordinary
      // capitalised word such as "Not" does not cut the text.
      if (start && std::isupper(static_cast<unsigned char>(text[i])) &&
          std::isupper(static_cast<unsigned char>(text[i + 1]))) {
        cut = i;
        break;
      }
    }
    // Without a placeholder the message must be equal to the text. With one, only the part before
    // it counts: `no entry for ID` is cut at 13, and "no entry for 17" then matches by its first
    // 13 characters.
    if (cut == text.size() ? message == text : message.starts_with(text.substr(0, cut))) return true;
  }
  return false;
}

// A reply as text for a failure message, cut short.
std::string brief(const json& reply) {
  auto text = reply.dump();
  if (text.size() > 400) text = text.substr(0, 400) + " ...";
  return text;
}

// Calls methods on the desktop client and holds each reply against its entry.
class DocumentedCalls {
 public:
  // The document is parsed once, here. The client is kept by reference and must outlive this
  // object.
  DocumentedCalls(testing::DesktopClient& client) : client_(client), entries_(documented()) {}

  // A call that succeeds here: its reply carries the keys the entry names.
  json ok(const std::string& method, const json& params = json::object()) {
    const json reply = client_.call(method, params);
    called_.insert(method);
    const auto entry = entries_.find(method);
    if (entry == entries_.end()) {
      ADD_FAILURE() << method << " has no entry";
      return reply;
    }
    // A failed call is recognised by its shape: an object whose single key is "error", holding a
    // string. A reply that has "error" next to other keys is treated as an answer, and its keys
    // are checked like any other.
    if (reply.is_object() && reply.size() == 1 && reply.contains("error") && reply["error"].is_string()) {
      ADD_FAILURE() << method << " " << params.dump() << " failed: " << reply["error"];
      return reply;
    }
    check_keys(method, entry->second.reply, reply);
    return reply;
  }

  // A call that cannot succeed here (no model, no download, nothing to find):
  // it fails with one of the errors its entry names.
  void fails(const std::string& method, const json& params) {
    const json reply = client_.call(method, params);
    called_.insert(method);
    const auto entry = entries_.find(method);
    // The ASSERTs here end only this method, not the test that called it. They guard the lines
    // below, which dereference the entry and read "error" as a string.
    ASSERT_NE(entry, entries_.end()) << method << " has no entry";
    ASSERT_TRUE(reply.is_object() && reply.contains("error")) << method << " " << params.dump() << ": " << reply;
    const auto message = reply["error"].get<std::string>();
    EXPECT_TRUE(documented_error(entry->second.errors, message))
        << method << " failed with \"" << message << "\", which its entry does not name: " << entry->second.errors;
  }

  void note_called(const std::string& method) { called_.insert(method); }

  // Compares by method name, so one call through ok() or fails() covers an entry whatever the
  // outcome was.
  std::vector<std::string> not_called() const {
    std::vector<std::string> left;
    for (const auto& [name, entry] : entries_) {
      if (!called_.contains(name)) left.push_back(name);
    }
    return left;
  }

  // Checks a reply against a cell and then its inner objects against theirs, calling itself with a
  // label such as `visual.info "sprite"` so that a failure names the place. Required keys must be
  // present; unknown keys fail only when the cell is closed.
  void check_keys(const std::string& method, const std::string& cell, const json& reply) {
    auto keys = reply_keys(cell);
    for (const auto& like : keys.like) {
      const auto other = entries_.find(like);
      // A quoted word after "as" that is not a documented method adds nothing. References are
      // followed one step only: the `like` list of the other entry is not read.
      if (other == entries_.end()) continue;
      auto more = reply_keys(other->second.reply);
      keys.named.insert(more.named.begin(), more.named.end());
      // A cell that is only a reference, such as `as "visual.info"`, takes over the required keys
      // as well. One that starts with its own object gives the other method's reply as an
      // alternative, so those keys are allowed but not demanded.
      if (!cell.starts_with("{")) keys.always.insert(more.always.begin(), more.always.end());
      keys.open = keys.open || more.open;
    }
    // A reply such as null or a list has no keys to check. It is accepted only when the entry
    // promises none.
    if (!reply.is_object()) {
      EXPECT_TRUE(keys.always.empty()) << method << " answered " << reply << " where its entry names " << cell;
      return;
    }
    for (const auto& key : keys.always) {
      EXPECT_TRUE(reply.contains(key)) << method << " answered without \"" << key << "\": " << brief(reply);
    }
    if (!keys.open) {
      for (const auto& [key, value] : reply.items()) {
        EXPECT_TRUE(keys.named.contains(key)) << method << " answered \"" << key
                                              << "\", which its entry does not name: " << cell
                                              << "\n  reply: " << brief(reply);
      }
    }
    // The objects the entry describes inside the reply, each held to its own keys.
    for (const auto& [name, inner] : nested_cells(cell)) {
      const auto value = reply.find(name);
      // An absent inner object is no failure at this point: if its key is required, the check on
      // `always` has already reported it.
      if (value == reply.end()) continue;
      if (value->is_object()) check_keys(method + " \"" + name + "\"", inner, *value);
      if (!value->is_array()) continue;
      for (std::size_t i = 0; i < value->size(); ++i) {
        if ((*value)[i].is_object()) check_keys(method + " \"" + name + "\"[" + std::to_string(i) + "]", inner, (*value)[i]);
      }
    }
  }

 private:
  testing::DesktopClient& client_;
  std::multimap<std::string, Entry> entries_;
  std::set<std::string> called_;
};

// Looks up a client's token by name in the clients.json of the data directory; the result is empty
// when no client has that name.
std::string token_of(const std::string& data_dir, const std::string& name) {
  const auto clients = json::parse(testing::read_text(data_dir + "/clients.json"));
  for (const auto& client : clients["clients"]) {
    if (client["name"] == name) return client["token"];
  }
  return {};
}

// Finds the id the import gave to a path, which must be spelled exactly as it was passed in. It
// throws when there is none, so the test stops there and does not go on with an empty id.
std::string id_of(const json& imported, const std::string& path) {
  for (const auto& item : imported.at("imported")) {
    if (item.value("path", "") == path) return item.at("id");
  }
  throw std::runtime_error("not imported: " + path + " in " + imported.dump());
}

// Every entry, called on a library of a video, a picture, a recording and a
// document once their analysis has ended.
TEST(MethodsDoc, EveryEntryAnswersWithTheKeysItNames) {
  testing::Library lib;
  const std::string video = lib.media + "/walk.mp4";
  const std::string picture = lib.media + "/board.png";
  const std::string recording = lib.media + "/talk/voice.wav";
  const std::string document = lib.media + "/notes.txt";
  testing::make_tone_video(video, 3);
  testing::make_picture(picture, 320, 240);
  std::filesystem::create_directories(lib.media + "/talk");
  testing::make_media({"-f", "lavfi", "-i", "sine=f=300:d=3", "-ar", "16000", "-ac", "1"}, recording);
  testing::write_text(document, "Minutes of the garden meeting. The roses need water and the fence a coat of paint.\n");
  // Two people are written straight into the database before the engine starts, so that the calls
  // on people have known ids and mergePeople has a pair to join.
  lib.conn.execute(
      "INSERT INTO people (id, display_name, source, created_at) VALUES ('p-ann', 'Ann', 'manual', datetime('now')), "
      "('p-bo', 'Bo', 'manual', datetime('now'))");

  testing::ServeEngine engine(lib.data, {{"ORVIX_ASR", "off"}});
  testing::DesktopClient client(lib.data, engine.endpoint());
  DocumentedCalls doc(client);
  const json paths = {video, picture, recording, document};
  const json imported = doc.ok("library.importPaths", {{"paths", paths}});
  // The ids of all four files are used further down, so the test ends here if the import left one
  // out.
  ASSERT_EQ(imported.at("imported").size(), paths.size()) << imported.dump();
  const auto video_id = id_of(imported, video);
  const auto picture_id = id_of(imported, picture);
  const auto recording_id = id_of(imported, recording);
  const auto document_id = id_of(imported, document);
  // Waits until nothing is queued or running, for at most 240 seconds. The default of -1 makes a
  // reply without these counts read as not finished. This goes through the client directly, so it
  // does not count as covering the entry; the call on `doc` further down does that.
  ASSERT_TRUE(testing::eventually([&] {
    const auto stats = client.call("tasks.queueStats");
    return stats.value("queued", -1) == 0 && stats.value("running", -1) == 0;
  }, std::chrono::seconds(240))) << engine.log().text();

  // The connection's own methods.
  doc.ok("engine.hello", {{"token", token_of(lib.data, "desktop")}, {"client", "doc-test"}});
  doc.ok("events.unsubscribe");
  doc.ok("events.subscribe", {{"topics", {"taskProgress"}}});
  doc.ok("engine.queues");
  // The rest of the test talks to this same engine, so this call has to be one that leaves it
  // running.
  doc.ok("engine.shutdown", {{"onlyIfLastClient", true}});

  doc.ok("ping");
  doc.ok("engine.setTier", {{"tier", "lite"}});
  doc.ok("engine.setConcurrency", {{"workers", 1}});
  doc.ok("engine.setComputeMode", {{"mode", "cpu"}});
  doc.ok("engine.selfCheck");
  doc.ok("system.uiReady");

  const json tasks = doc.ok("tasks.list", {{"limit", 10}});
  doc.ok("tasks.listAll");
  doc.ok("tasks.queueStats");
  doc.ok("tasks.stageMetrics", {{"assetId", video_id}});
  // at() throws when the list is empty, so this relies on the import having left at least one task
  // to cancel.
  const std::string task = tasks.at("items").at(0).at("id");
  doc.ok("tasks.retry", {{"taskId", "no-such-task"}});
  doc.ok("tasks.cancel", {{"taskId", task}});
  doc.ok("tasks.setHold", {{"hold", false}});
  doc.ok("tasks.processNext");

  doc.ok("watch.add", {{"path", lib.media + "/talk"}, {"watch", false}});
  doc.ok("watch.list");
  doc.ok("settings.setDomains", {{"domains", {"garden"}}});
  doc.ok("settings.getDomains");
  doc.ok("usage.tokens");
  doc.ok("agents.setAccess", {{"client", "desktop"}, {"mode", "all"}});
  doc.ok("agents.getAccess");
  doc.ok("agents.audit", {{"limit", 5}});

  doc.ok("library.getAsset", {{"assetId", video_id}});
  doc.ok("library.listRecent");
  doc.ok("library.listFolder");
  doc.ok("library.listFolder", {{"path", lib.media}});
  doc.ok("library.listSegments", {{"assetId", recording_id}, {"transcript", true}});
  doc.ok("library.listSpeakers", {{"assetId", recording_id}});
  doc.ok("library.listKeyframes", {{"assetId", video_id}});
  doc.ok("library.setViewTabs", {{"assetId", video_id}, {"tabs", {"summary"}}});
  doc.ok("library.getViewTabs", {{"assetId", video_id}});
  doc.ok("library.getTranslation", {{"assetId", video_id}, {"lang", "fr"}});
  doc.ok("library.updateSegments", {{"assetId", recording_id}, {"segments", json::array()}});
  doc.ok("library.renameSpeaker",
         {{"assetId", recording_id}, {"speakerId", "S1"}, {"label", "Ann"}, {"libraryWide", false}});
  // Uses an id that does not exist: the calls below still need the imported assets.
  doc.ok("library.removeAssets", {{"assetIds", {"no-such-asset"}}});
  doc.ok("library.markPathMissing", {{"path", lib.media + "/gone.mp4"}});
  doc.ok("library.updateAssetPath", {{"oldPath", lib.media + "/gone.mp4"}, {"newPath", lib.media + "/back.mp4"}});
  doc.ok("library.reconcileMissingPaths");
  doc.ok("library.generateThumbnails");

  const std::string pack = lib.dir.file("notes.orvixpack");
  // The export has to come first, because importPack reads the file it writes.
  doc.ok("library.exportPack", {{"assetIds", {document_id}}, {"path", pack}, {"includeMedia", false}});
  doc.ok("library.importPack", {{"path", pack}});
  const json package =
      doc.ok("library.exportPackage", {{"assetIds", {document_id}}, {"destDir", lib.dir.file("package")}});
  // Status and cancel take the job id from the export just started, so the three calls belong
  // together in this order.
  doc.ok("library.exportPackageStatus", {{"jobId", package.value("jobId", "")}});
  doc.ok("library.exportPackageCancel", {{"jobId", package.value("jobId", "")}});

  doc.ok("library.listPeople");
  doc.ok("library.getPerson", {{"personId", "p-ann"}});
  doc.ok("library.listPeopleForAsset", {{"assetId", video_id}});
  doc.ok("library.peopleInAssets", {{"assetIds", {video_id}}});
  doc.ok("library.personMedia", {{"personId", "p-ann"}});
  doc.ok("library.renamePerson", {{"personId", "p-ann"}, {"label", "Anna"}});
  // Bo is merged into Ann and not the other way round, because the later calls on samples and
  // deletePerson use p-ann. The rename before it gives the name that search.people looks for.
  doc.ok("library.mergePeople", {{"intoPersonId", "p-ann"}, {"fromPersonId", "p-bo"}});
  doc.ok("library.mergePeopleByName");
  doc.ok("library.reindexPeopleFaces", {{"limit", 1}});
  doc.ok("library.stageStats");
  doc.ok("library.getSummary", {{"assetId", document_id}});
  doc.ok("library.listMoments", {{"assetId", video_id}});
  doc.ok("library.listChapters", {{"assetId", recording_id}});
  doc.ok("library.listEntities", {{"assetId", document_id}});
  doc.ok("library.refreshEntities", {{"assetId", document_id}});
  doc.ok("library.suggestQueries");
  doc.ok("library.generateTopicTags", {{"assetId", document_id}});
  doc.ok("library.backfillTopicTags", {{"limit", 1}, {"sync", true}});
  doc.ok("library.backfillDeep", {{"limit", 0}});
  doc.ok("library.listIndexRecords", {{"limit", 5}});

  doc.ok("search.query", {{"query", "roses"}});
  doc.ok("search.hybrid", {{"query", "roses"}});
  doc.ok("search.smart", {{"query", "roses"}});
  doc.ok("search.people", {{"query", "Anna"}});
  doc.ok("search.intent", {{"query", "roses"}});
  doc.ok("search.catalogs", {{"query", "roses"}});
  doc.ok("search.visual", {{"query", "a test pattern"}});
  doc.ok("search.overview", {{"query", "roses"}});
  doc.ok("search.judgeScenes", {{"query", "roses"}, {"items", json::array()}});
  doc.ok("search.reindexFts");

  doc.ok("vector.stats");
  doc.ok("vector.processPending", {{"limit", 5}});
  doc.ok("vector.reindexLibrary");
  doc.ok("rerank.stats");

  // One entry covers several kinds of picture, so visual.get is called once for each kind used
  // here. The reply to every one of them has to fit the same cell.
  doc.ok("visual.get", {{"assetId", video_id}, {"kind", "poster"}, {"w", 320}});
  doc.ok("visual.get", {{"assetId", video_id}, {"kind", "sprite"}});
  doc.ok("visual.get", {{"assetId", video_id}, {"kind", "moment"}, {"t", 1000}});
  doc.ok("visual.get", {{"assetId", recording_id}, {"kind", "wave"}});
  doc.fails("visual.get", {{"assetId", video_id}, {"kind", "hologram"}});
  doc.fails("visual.get", {{"kind", "face"}, {"personId", "no-such-person"}});
  doc.ok("visual.info", {{"assetId", video_id}});
  doc.ok("visual.info", {{"assetId", "no-such-asset"}});
  doc.ok("visual.waveform", {{"assetId", recording_id}});
  // Every kind of the library, so that each label and its result are held to the entry.
  doc.ok("visual.backfill", {{"limit", 4}, {"allSizes", false}});
  doc.ok("visual.setPoster", {{"assetId", video_id}, {"timeMs", 1500}});

  doc.ok("asr.transcribeFile", {{"path", recording}});
  doc.fails("asr.transcribeChunk", {{"wavBase64", "bm90IGEgd2F2"}});
  doc.fails("vad.detect", {{"path", recording}});

  doc.ok("llm.chat", {{"assetId", recording_id}, {"message", "what is said?"}});
  doc.ok("llm.correct", {{"assetId", recording_id}});
  doc.ok("llm.overview", {{"limit", 2}});
  doc.ok("llm.summarize", {{"assetId", document_id}});
  doc.ok("llm.translate", {{"assetId", recording_id}, {"target", "fr"}});
  doc.ok("llm.translateText", {{"texts", {"roses"}}, {"target", "fr"}});
  doc.ok("llm.listTemplates");

  doc.ok("memory.syncLibrary");
  doc.ok("memory.ask", {{"query", "what about the roses?"}});
  doc.ok("memory.stats");
  doc.ok("memory.listEvents", {{"limit", 5}});
  doc.ok("memory.graphSnapshot", {{"limit", 5}});
  doc.ok("memory.searchMemory", {{"query_text", "roses"}});
  doc.ok("memory.searchMemory", {{"query_text", "roses"}, {"path", {lib.media, lib.media + "/talk"}}});

  doc.ok("people.samples", {{"personId", "p-ann"}});
  doc.ok("people.cutVoiceClip", {{"assetId", recording_id}, {"startMs", 0}, {"endMs", 2000}});
  doc.ok("people.createWithSamples", {{"name", "Cy"}});
  // Comes after the other calls that use p-ann, since it removes that person.
  doc.ok("library.deletePerson", {{"personId", "p-ann"}});

  doc.ok("samples.status");
  doc.fails("samples.install", {{"lang", "en"}});
  doc.ok("samples.remove");

  doc.ok("models.list");
  doc.ok("models.catalog");
  doc.fails("models.installPack", {{"id", "no-such-pack"}});
  doc.fails("models.installQueue", {{"ids", json::array()}});
  doc.ok("models.cancelInstall", {{"id", "no-such-pack"}});
  doc.ok("models.syncPackEnv");
  doc.ok("models.delete", {{"packageId", "no-such-package"}});
  doc.fails("models.registerOffline", {{"manifestPath", lib.dir.file("no-manifest.json")}});
  doc.fails("models.importOfflinePack", {{"sourcePath", lib.dir.file("no-pack.zip")}});

  // The id in this reply is what notes.delete takes below, so the note is added first and removed
  // last.
  const json note = doc.ok("notes.add", {{"assetId", document_id}, {"content", "water the roses"}});
  doc.ok("notes.list", {{"assetId", document_id}});
  doc.ok("notes.delete", {{"noteId", note.value("id", "")}});
  doc.ok("tags.set", {{"assetId", document_id}, {"tags", {"garden"}}});
  doc.ok("tags.list");
  // The braces build an object inside "tags": nlohmann json turns a list of pairs that each begin
  // with a string into an object, here the document's id with a list of one tag.
  doc.ok("tags.importLocal", {{"tags", {{document_id, {"roses"}}}}});

  const json collection = doc.ok("collections.create", {{"name", "Garden"}});
  const std::string collection_id = collection.value("id", "");
  doc.ok("collections.rename", {{"id", collection_id}, {"name", "The garden"}});
  // The outer braces make a list and the inner ones an object, so "items" holds one range of the
  // video, from 0 to 1000.
  doc.ok("collections.addItems",
         {{"id", collection_id}, {"items", {{{"assetId", video_id}, {"startMs", 0}, {"endMs", 1000}}}}});
  doc.ok("collections.list");
  const json listed = doc.ok("collections.get", {{"id", collection_id}});
  std::string item_id;
  // The item's own id is known only from collections.get. If the list is empty, item_id stays ""
  // and removeItems is still called, so its entry is covered either way.
  if (listed.contains("items") && !listed["items"].empty()) item_id = listed["items"][0].value("itemId", "");
  doc.ok("collections.removeItems", {{"id", collection_id}, {"itemIds", {item_id}}});
  doc.ok("collections.importLocal", {{"collections", json::array()}});
  doc.ok("collections.delete", {{"id", collection_id}});

  doc.ok("export.subtitles", {{"assetId", recording_id}, {"format", "vtt"}});
  const json clip = doc.ok("asset.exportClips", {{"assetId", video_id}, {"outPath", lib.dir.file("clip.mp4")},
                                                {"ranges", {{{"startMs", 0}, {"endMs", 1000}}}}});
  // Asks about the job that exportClips has just started, by the id from its reply.
  doc.ok("asset.exportStatus", {{"jobId", clip.value("jobId", "")}});
  doc.ok("asset.proxyStatus", {{"assetId", video_id}});
  doc.ok("asset.ensureProxy", {{"assetId", video_id}});
  doc.ok("asset.renameFile", {{"assetId", picture_id}, {"name", "whiteboard"}});

  // An entry added to the document fails here until a call for it is added above; the failure
  // lists the names that are left.
  EXPECT_EQ(doc.not_called(), std::vector<std::string>{}) << "every entry is called once";
  // The engine is stopped before its log is searched, because a sanitizer may print its report
  // only when the process exits.
  EXPECT_EQ(engine.stop(), 0);
  EXPECT_FALSE(testing::has_sanitizer_report(engine.log().text())) << engine.log().text();
}

}  // namespace methods_doc_test
}  // namespace orvix
