// The JSON-RPC layer in process: the reader's messages, the reply wire form,
// the lanes of every method, the dispatcher's table and the params readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <limits>
#include <set>

#include "config.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "rpc/call.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/lanes.hpp"
#include "rpc/reply.hpp"
#include "rpc/request.hpp"
#include "support.hpp"
#include "tasks.hpp"

namespace orvix {
namespace rpc_test {

using json = nlohmann::json;
using rpc::Lane;
using testing::TempDir;

// Gives the reader's message, or an empty string when the text is accepted. Only Error is caught,
// so any other exception still fails the test that called it.
std::string parse_message(std::string_view text) {
  try {
    rpc::parse_request(text);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(RequestReader, MessagesNameTheFaultAndWhereItShows) {
  struct Case {
    std::string text;
    std::string message;  // empty: the text is a request
  };
  // Columns count from 1 and mostly point at the last character read. In {"method":"ping"} the
  // missing id is known only at the closing brace, column 17. A wrong scalar is reported at its
  // end, so null in columns 18 to 21 gives 21, while a wrong array is reported just before its
  // bracket. A repeated known field is an error at the end of its second name, but a repeated
  // unknown one is let through. The array form takes jsonrpc, id, method and params by position
  // and needs all four.
  const std::vector<Case> cases = {
      {"hello", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"method":"ping"})", "missing field `id` at line 1 column 17"},
      {R"({"id":1})", "missing field `method` at line 1 column 8"},
      {R"({"id":1,"method":"ping"} x)", "trailing characters at line 1 column 26"},
      {R"({"id":1,"method":"ping"}   {})", "trailing characters at line 1 column 28"},
      {R"({"id":1,"id":2,"method":"ping"})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"method":"ping","params":{},"params":1})", "duplicate field `params` at line 1 column 44"},
      {R"({"id":1,"method":"ping","other":1,"other":2})", ""},
      {R"({"id":1,"method":null})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"id":1,"method":true})", "invalid type: boolean `true`, expected a string at line 1 column 21"},
      {R"({"id":1,"method":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 20"},
      {R"({"id":1,"method":-3})", "invalid type: integer `-3`, expected a string at line 1 column 19"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", ""},
      {R"({"jsonrpc":null,"id":1,"method":"ping"})", ""},
      {R"({"jsonrpc":[],"id":1,"method":"ping"})", "invalid type: sequence, expected a string at line 1 column 11"},
      {R"(["2.0",1,"ping",{}])", ""},
      {R"([null,1,"ping",null])", ""},
      {R"(["2.0",1])", "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 9"},
      {R"(["2.0",1,"ping",null,5])", "trailing characters at line 1 column 22"},
      {R"(["2.0",1,7,null])", "invalid type: integer `7`, expected a string at line 1 column 10"},
      {"5", "invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct JsonRpcRequest at line 1 column 3"},
      {R"({"id":1,"method":"ping")", "EOF while parsing an object at line 1 column 23"},
      {R"({"id":1,"method":)", "EOF while parsing a value at line 1 column 17"},
      {R"({"id":1 "method":"ping"})", "expected `,` or `}` at line 1 column 9"},
      {R"({"id" 1})", "expected `:` at line 1 column 7"},
      {R"({"id":1,})", "trailing comma at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"id":[1,2,]})", "trailing comma at line 1 column 12"},
      {R"({"id":[1 2]})", "expected `,` or `]` at line 1 column 10"},
      {R"({"id":"abc)", "EOF while parsing a string at line 1 column 10"},
      {"{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"({"id":"a\q"})", "invalid escape at line 1 column 10"},
      {R"({"id":-})", "invalid number at line 1 column 8"},
      {R"({"id":trux})", "expected ident at line 1 column 10"},
      {"{\"id\":1,\n\"method\":5}", "invalid type: integer `5`, expected a string at line 2 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_message(c.text), c.message) << c.text;
}

TEST(RequestReader, KeepsTheFieldsAndAnyId) {
  // The fields may come in any order, and the id may be any JSON value, here an object, which is
  // kept as it is.
  auto request = rpc::parse_request(R"({"params":{"a":[1,{"b":null}]},"id":{"x":"y"},"method":"m","extra":[]})");
  EXPECT_EQ(request.method, "m");
  EXPECT_EQ(request.id, json::parse(R"({"x":"y"})"));
  EXPECT_EQ(request.params, json::parse(R"({"a":[1,{"b":null}]})"));
  EXPECT_FALSE(request.jsonrpc.has_value());

  // Members other than the four are read past, whatever they hold; only the
  // top level's names are the request's fields.
  request = rpc::parse_request(
      R"({"x":{"method":"no","id":2,"params":[]},"id":1,"y":[{"id":4}],"method":"m","params":[{"id":3}],"jsonrpc":null})");
  EXPECT_EQ(request.method, "m");
  EXPECT_EQ(request.id, 1);
  EXPECT_EQ(request.params, json::parse(R"([{"id":3}])"));
  // An explicit null for jsonrpc reads the same as leaving it out.
  EXPECT_FALSE(request.jsonrpc.has_value());
  // read_request also reports the method and whether the text was an object beside the optional
  // request, so the request has to be checked before it is dereferenced.
  auto read = rpc::read_request(R"({"jsonrpc":"2.0","method":"m","id":"a","params":7})");
  ASSERT_TRUE(read.request);
  EXPECT_TRUE(read.is_object);
  EXPECT_EQ(read.method, "m");
  EXPECT_EQ(read.request->jsonrpc, "2.0");
  EXPECT_EQ(read.request->id, "a");
  EXPECT_EQ(read.request->params, 7);

  // In the array form the position names the field. The version text is kept and not compared with
  // "2.0", so "1.0" is accepted.
  request = rpc::parse_request(R"(["1.0","id-3","m",null])");
  EXPECT_EQ(request.jsonrpc, "1.0");
  EXPECT_EQ(request.id, "id-3");
  EXPECT_TRUE(request.params.is_null());

  // Nesting deeper than the reader allows is refused, not walked.
  std::string deep = R"({"id":)" + std::string(200, '[') + std::string(200, ']') + R"(,"method":"m"})";
  // The text before the brackets fills columns 1 to 6, so column 134 is the 128th opening bracket:
  // the reader stops there and does not go on through all 200.
  EXPECT_EQ(parse_message(deep), "recursion limit exceeded at line 1 column 134");
}

// Every request text is read to the fields the library's own parser finds
// in it, down to the type of a numeric id (a minus sign's integers signed,
// others unsigned), and every text that is no request is refused.
TEST(RequestReader, ReadsWhatTheLibraryReads) {
  const std::vector<std::string> requests = {
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      R"(  { "id" : 0 , "method" : "ping" , "jsonrpc" : null }  )",
      "{\t\"id\":\r\n-7,\"method\":\"a.b\"}",
      R"({"id":-0,"method":"m"})",
      R"({"id":123456789012345678,"method":"m"})",
      R"({"id":1234567890123456789,"method":"m"})",
      R"({"id":-1234567890123456789012,"method":"m"})",
      R"({"id":2.5,"method":"m"})",
      R"({"id":1e3,"method":"m"})",
      R"({"id":"x y ~\u0041","method":"m"})",
      "{\"id\":\"DEL \x7f\",\"method\":\"caf\xc3\xa9\"}",
      R"({"id":true,"method":"m","params":false})",
      R"({"id":null,"method":"m","params":"text"})",
      R"({"id":[1,{"a":"]"}],"method":"m","params":{"a":[1,2.5,"x\"}"],"a":{"b":null},"c":{}}})",
      R"({"method":"m","other":{"id":2,"method":"n"},"other":[[]],"id":"q","params":[]})",
      R"({"\u0069d":1,"method":"m"})",
      R"({"id":1,"method":"m","params":)" + std::string(100, '[') + std::string(100, ']') + "}",
  };
  for (const auto& text : requests) {
    const json library = json::parse(text);
    rpc::JsonRpcRequest request;
    // A fatal check, because after a throw the request would still be default-built and the
    // comparisons below would only add noise.
    ASSERT_NO_THROW(request = rpc::parse_request(text)) << text;
    EXPECT_EQ(request.method, library["method"].get<std::string>()) << text;
    EXPECT_EQ(request.id.dump(), library["id"].dump()) << text;
    // The type is checked as well as the text, since a signed 7 and an unsigned 7 dump to the same
    // characters and also compare equal as JSON values.
    EXPECT_EQ(request.id.type(), library["id"].type()) << text;
    // A request without params must read as null, which is what the default-built JSON value dumps
    // to.
    EXPECT_EQ(request.params.dump(), library.value("params", json()).dump()) << text;
    // Only a string sets the version; null counts as absent, and other types are refused, as in
    // the list below.
    EXPECT_EQ(request.jsonrpc.has_value(), library.contains("jsonrpc") && library["jsonrpc"].is_string()) << text;
  }
  // Some of these are valid JSON but no valid request: jsonrpc as a number, a second jsonrpc even
  // with the same value, and 200 nested arrays, which pass the depth limit that 100 stay under.
  // The others break the grammar, such as the leading zero in 01, or hold bytes a JSON string may
  // not contain, such as a raw control character or the invalid UTF-8 byte 0xff.
  const std::vector<std::string> refused = {
      R"({"id":1,"method":"m"}x)",
      R"({"id":1,"method":"m",})",
      R"({"id":01,"method":"m"})",
      R"({"id":-,"method":"m"})",
      R"({"id":tru,"method":"m"})",
      R"({"id":[1,}],"method":"m"})",
      R"({"id":1,"method":"m","params":{"a":1,}})",
      R"({"id":1,"method":"m","x":[1 2]})",
      R"({"id":1,"method":"m","jsonrpc":2})",
      R"({"id":1,"method":"m","jsonrpc":"2.0","jsonrpc":"2.0"})",
      R"({"id":1,"method":"m","params":)" + std::string(200, '[') + std::string(200, ']') + "}",
      "{\"id\":\"a\x01\",\"method\":\"m\"}",
      "{\"id\":1,\"method\":\"\xff\"}",
      R"({"id":1,"method":"m")",
      R"({"id":1 "method":"m"})",
  };
  // Only the refusal matters here; the exact wording and position are pinned by the message test
  // above.
  for (const auto& text : refused) EXPECT_NE(parse_message(text), "") << text;
}

TEST(Reply, WireFormKeepsTheRecordOrder) {
  // The outer members keep a fixed order of jsonrpc, id, then result, while keys inside a value
  // come out sorted, so b and a swap places.
  EXPECT_EQ(rpc::reply_text(rpc::result_reply(7, json{{"b", 1}, {"a", 2}})),
            R"({"jsonrpc":"2.0","id":7,"result":{"a":2,"b":1}})");
  auto error = rpc::error_reply(nullptr, -32000, "bad \"x\"");
  EXPECT_EQ(rpc::reply_text(error), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"bad \"x\""}})");
  // The data member is written only once it has been set; the same error printed without it just
  // before.
  error.error->data = json{{"k", true}};
  EXPECT_EQ(rpc::reply_text(error),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"bad \"x\"","data":{"k":true}}})");
  // Text that is not UTF-8 is replaced rather than failing the reply.
  EXPECT_EQ(rpc::reply_text(rpc::result_reply("a\xff", nullptr)), "{\"jsonrpc\":\"2.0\",\"id\":\"a\xEF\xBF\xBD\",\"result\":null}");
}

// The reply writer puts plain text and integers out itself: its bytes are
// the library writer's for every kind of value.
TEST(Reply, WireFormIsTheLibraryWritersText) {
  // The values reach each branch a hand-written writer could get wrong: the smallest signed and
  // the largest unsigned 64-bit integer, negative zero, characters that need escapes beside DEL,
  // which does not, multi-byte and broken UTF-8, empty containers, keys that need the same care as
  // strings, and binary values with and without a subtype.
  const std::vector<json> values = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      1.5,
      -0.0,
      1e300,
      "",
      "plain text ~ with DEL \x7f",
      "quote \" and backslash \\",
      "tab\tnewline\n\x01",
      "caf\xc3\xa9 \xe6\x97\xa5",
      "bad \xff byte",
      json::object(),
      json::array(),
      json{{"b", {1, 2.5, "x"}}, {"a", json::object()}, {"\xc3\xa9\"k", nullptr}, {"\x7f", json::array()}},
      json::binary({1, 2, 3}),
      json::binary({1, 2}, 9),
  };
  for (const auto& value : values) {
    // Compact output with the replace handler. The default handler would throw on the "bad byte"
    // entry instead of giving a text to compare with.
    const std::string library = value.dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(rpc::reply_text(rpc::result_reply(1, value)), R"({"jsonrpc":"2.0","id":1,"result":)" + library + "}")
        << library;
    // The same value is also tried as the id, since the id and the result are both written from
    // arbitrary JSON.
    EXPECT_EQ(rpc::reply_text(rpc::result_reply(value, nullptr)), R"({"jsonrpc":"2.0","id":)" + library + R"(,"result":null})")
        << library;
  }
}

TEST(Reply, ErrorReplyForCopiesTheIdWhenThereIsOne) {
  EXPECT_EQ(rpc::error_reply_for(R"({"id":[1],"method":"x"})", "open db: m").id, json::parse("[1]"));
  // When no id can be found, be it missing or the line not JSON at all, the reply carries a null
  // id.
  EXPECT_EQ(rpc::error_reply_for(R"({"method":"x"})", "m").id, nullptr);
  EXPECT_EQ(rpc::error_reply_for("not json", "m").id, nullptr);
  // The line has no method and so would be refused as a request, yet its id is still copied, which
  // lets the caller match the error to what it sent.
  EXPECT_EQ(rpc::reply_text(rpc::error_reply_for(R"({"id":"q"})", "open db: gone")),
            R"({"jsonrpc":"2.0","id":"q","error":{"code":-32000,"message":"open db: gone"}})");
}

TEST(Reply, ReadonlyFailuresAreRecognisedAnywhereInTheChain) {
  // Here the cause is known by its text, although the added context hides that text from the outer
  // message.
  EXPECT_TRUE(rpc::is_readonly_error(Error("attempt to write a readonly database").context("save")));
  // Here the text says nothing and the SQLite result code alone marks the failure, so both ways of
  // recognising it must be kept.
  EXPECT_TRUE(rpc::is_readonly_error(Error({"step"}, ErrorKind::sqlite, SQLITE_READONLY)));
  EXPECT_FALSE(rpc::is_readonly_error(Error("no such table: x")));
}

TEST(Lanes, EveryMethodRunsOnItsLane) {
  // The lane is not always what a name suggests: agents.setAccess runs on the read lane, and
  // samples.status on the default one. A new method needs its own entry here, and the count below
  // has to move with it.
  const std::vector<std::pair<std::string, Lane>> expected = {
      {"ping", Lane::read},
      {"engine.setTier", Lane::default_},
      {"engine.setConcurrency", Lane::default_},
      {"engine.setComputeMode", Lane::default_},
      {"engine.selfCheck", Lane::default_},
      {"system.uiReady", Lane::default_},
      {"tasks.list", Lane::read},
      {"tasks.listAll", Lane::read},
      {"tasks.queueStats", Lane::read},
      {"tasks.stageMetrics", Lane::read},
      {"tasks.retry", Lane::default_},
      {"tasks.cancel", Lane::default_},
      {"tasks.setHold", Lane::default_},
      {"tasks.processNext", Lane::default_},
      {"watch.add", Lane::default_},
      {"watch.list", Lane::read},
      {"settings.setDomains", Lane::default_},
      {"settings.getDomains", Lane::read},
      {"usage.tokens", Lane::read},
      {"agents.getAccess", Lane::read},
      {"agents.setAccess", Lane::read},
      {"agents.audit", Lane::read},
      {"library.getAsset", Lane::read},
      {"library.listRecent", Lane::read},
      {"library.listFolder", Lane::read},
      {"library.listSegments", Lane::read},
      {"library.listSpeakers", Lane::read},
      {"library.listKeyframes", Lane::read},
      {"library.getViewTabs", Lane::read},
      {"library.getTranslation", Lane::read},
      {"library.updateSegments", Lane::default_},
      {"library.renameSpeaker", Lane::default_},
      {"library.setViewTabs", Lane::default_},
      {"library.removeAssets", Lane::default_},
      {"library.markPathMissing", Lane::default_},
      {"library.updateAssetPath", Lane::default_},
      {"library.reconcileMissingPaths", Lane::default_},
      {"library.generateThumbnails", Lane::default_},
      {"library.importPaths", Lane::default_},
      {"library.exportPack", Lane::heavy},
      {"library.importPack", Lane::heavy},
      {"library.exportPackage", Lane::default_},
      {"library.exportPackageStatus", Lane::read},
      {"library.exportPackageCancel", Lane::default_},
      {"library.listPeople", Lane::read},
      {"library.getPerson", Lane::read},
      {"library.listPeopleForAsset", Lane::read},
      {"library.peopleInAssets", Lane::read},
      {"library.personMedia", Lane::read},
      {"library.renamePerson", Lane::default_},
      {"library.mergePeople", Lane::default_},
      {"library.mergePeopleByName", Lane::default_},
      {"library.deletePerson", Lane::default_},
      {"library.reindexPeopleFaces", Lane::default_},
      {"library.stageStats", Lane::read},
      {"library.getSummary", Lane::read},
      {"library.listMoments", Lane::read},
      {"library.listChapters", Lane::read},
      {"library.listEntities", Lane::read},
      {"library.refreshEntities", Lane::default_},
      {"library.suggestQueries", Lane::default_},
      {"library.generateTopicTags", Lane::heavy},
      {"library.backfillTopicTags", Lane::default_},
      {"library.backfillDeep", Lane::default_},
      {"library.listIndexRecords", Lane::read},
      {"search.query", Lane::read},
      {"search.hybrid", Lane::read},
      {"search.smart", Lane::read},
      {"search.people", Lane::read},
      {"search.intent", Lane::read},
      {"search.catalogs", Lane::read},
      {"search.visual", Lane::default_},
      {"search.overview", Lane::heavy},
      {"search.judgeScenes", Lane::heavy},
      {"search.reindexFts", Lane::default_},
      {"vector.stats", Lane::read},
      {"vector.processPending", Lane::default_},
      {"vector.reindexLibrary", Lane::default_},
      {"rerank.stats", Lane::read},
      {"visual.get", Lane::heavy},
      {"visual.info", Lane::read},
      {"visual.waveform", Lane::heavy},
      {"visual.backfill", Lane::heavy},
      {"visual.setPoster", Lane::heavy},
      {"asr.transcribeFile", Lane::heavy},
      {"asr.transcribeChunk", Lane::heavy},
      {"vad.detect", Lane::default_},
      {"llm.chat", Lane::heavy},
      {"llm.correct", Lane::heavy},
      {"llm.overview", Lane::heavy},
      {"llm.summarize", Lane::heavy},
      {"llm.translate", Lane::heavy},
      {"llm.translateText", Lane::heavy},
      {"llm.listTemplates", Lane::read},
      {"memory.ask", Lane::heavy},
      {"memory.stats", Lane::read},
      {"memory.listEvents", Lane::read},
      {"memory.graphSnapshot", Lane::read},
      {"memory.syncLibrary", Lane::default_},
      {"memory.searchMemory", Lane::read},
      {"people.samples", Lane::read},
      {"people.cutVoiceClip", Lane::default_},
      {"people.createWithSamples", Lane::default_},
      {"samples.status", Lane::default_},
      {"samples.install", Lane::heavy},
      {"samples.remove", Lane::default_},
      {"models.list", Lane::read},
      {"models.catalog", Lane::read},
      {"models.installPack", Lane::default_},
      {"models.installQueue", Lane::default_},
      {"models.cancelInstall", Lane::default_},
      {"models.syncPackEnv", Lane::default_},
      {"models.delete", Lane::default_},
      {"models.registerOffline", Lane::default_},
      {"models.importOfflinePack", Lane::default_},
      {"notes.list", Lane::read},
      {"notes.add", Lane::default_},
      {"notes.delete", Lane::default_},
      {"tags.list", Lane::read},
      {"tags.set", Lane::default_},
      {"tags.importLocal", Lane::default_},
      {"collections.list", Lane::read},
      {"collections.get", Lane::read},
      {"collections.create", Lane::default_},
      {"collections.rename", Lane::default_},
      {"collections.delete", Lane::default_},
      {"collections.addItems", Lane::default_},
      {"collections.removeItems", Lane::default_},
      {"collections.importLocal", Lane::default_},
      {"export.subtitles", Lane::default_},
      {"asset.renameFile", Lane::default_},
      {"asset.exportClips", Lane::default_},
      {"asset.exportStatus", Lane::read},
      {"asset.ensureProxy", Lane::default_},
      {"asset.proxyStatus", Lane::read},
  };
  // Catches an entry dropped from or added to the list by accident. The dispatcher's table is held
  // to the same number in its own test, but the names of the two are not compared.
  ASSERT_EQ(expected.size(), 135u);
  for (const auto& [method, lane] : expected) {
    // Both an empty object and null are tried, because the lane may look at the params and must
    // give the same answer when they say nothing.
    EXPECT_EQ(rpc::lane(method, json::object()), lane) << method;
    EXPECT_EQ(rpc::lane(method, nullptr), lane) << method;
  }

  // The read table holds 54 names, one of them heavy all the same.
  auto read = rpc::read_lane_methods();
  EXPECT_EQ(read.size(), 54u);
  // A set drops repeats, so an equal size proves that no name is listed twice.
  EXPECT_EQ(std::set<std::string_view>(read.begin(), read.end()).size(), 54u);
  EXPECT_EQ(read.front(), "ping");
  EXPECT_EQ(read.back(), "agents.audit");
  for (auto name : read) {
    // search.judgeScenes is in the read table, yet the heavy rule wins over it, so membership in
    // the table alone does not settle the lane.
    EXPECT_EQ(rpc::lane(name, nullptr), name == "search.judgeScenes" ? Lane::heavy : Lane::read) << name;
  }
}

TEST(Lanes, RulesForChaptersPrefixesAndUnknownNames) {
  struct Case {
    std::string method;
    std::string params;  // empty: no params
    Lane lane;
  };
  // Listing chapters is heavy only when generate is the boolean true; the text "true", the number
  // 1 and params that are an array leave it a read. The prefixes "llm." and "visual." make even
  // unknown names heavy, except for the listed reads llm.listTemplates and visual.info. Other
  // names must match exactly, so "Ping" and "ping " fall to the default lane.
  const std::vector<Case> cases = {
      {"library.listChapters", R"({"generate":true})", Lane::heavy},
      {"library.listChapters", R"({"generate":false})", Lane::read},
      {"library.listChapters", R"({"generate":"true"})", Lane::read},
      {"library.listChapters", R"({"generate":1})", Lane::read},
      {"library.listChapters", "{}", Lane::read},
      {"library.listChapters", "", Lane::read},
      {"library.listChapters", "[true]", Lane::read},
      {"llm.listTemplates", "", Lane::read},
      {"llm.", "", Lane::heavy},
      {"llm.anything", "", Lane::heavy},
      {"visual.info", "", Lane::read},
      {"visual.", "", Lane::heavy},
      {"visual.other", "", Lane::heavy},
      {"Ping", "", Lane::default_},
      {"ping ", "", Lane::default_},
      {"no.suchMethod", "", Lane::default_},
      {"", "", Lane::default_},
  };
  for (const auto& c : cases) {
    // An empty string is not valid JSON and would throw in the parser, so it is turned into null
    // params here.
    if (c.params.empty()) {
      EXPECT_EQ(rpc::lane(c.method, nullptr), c.lane) << c.method;
    } else {
      EXPECT_EQ(rpc::lane(c.method, json::parse(c.params)), c.lane) << c.method << " " << c.params;
    }
  }
  // peek_method works on the raw line and answers whether the call is heavy, by the same chapter
  // and prefix rules. It does not need an id, and a line whose method is not a string, or that is
  // not JSON, counts as not heavy.
  EXPECT_TRUE(rpc::peek_method(R"({"id":1,"method":"library.listChapters","params":{"generate":true}})"));
  EXPECT_FALSE(rpc::peek_method(R"({"id":1,"method":"library.listChapters","params":{"generate":"yes"}})"));
  EXPECT_TRUE(rpc::peek_method(R"({"method":"llm.chat"})"));
  EXPECT_FALSE(rpc::peek_method(R"({"method":5})"));
  EXPECT_FALSE(rpc::peek_method("llm.chat"));
}

// Calls the dispatcher directly, without a request line or a reply around it, so failures arrive
// as Error exceptions and not as error codes.
class Dispatcher : public ::testing::Test {
 protected:
  TempDir dir;
  db::Connection conn = db::open(dir.file("library.db"));

  json call(std::string_view method, const json& params = json::object()) {
    return rpc::dispatch(conn, dir.path(), method, params);
  }
  // Returns an empty string when the call succeeds, so comparing with an expected message also
  // fails if nothing was thrown.
  std::string failure(std::string_view method, const json& params = json::object()) {
    try {
      call(method, params);
      return "";
    } catch (const Error& e) {
      return e.what();
    }
  }
};

TEST_F(Dispatcher, TableHoldsEveryMethodOnceAndListsThoseNotBuiltYet) {
  auto table = rpc::methods();
  ASSERT_EQ(table.size(), 135u);
  std::set<std::string_view> names;
  std::vector<std::string_view> not_yet;
  for (const auto& entry : table) {
    // insert reports false for a name already in the set, which is how a duplicate entry shows up.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    // Entries without a real handler share one function, so its address identifies them. The call
    // below checks that the shared function still names the method that was asked for.
    if (entry.handler == &rpc::not_available) {
      not_yet.push_back(entry.name);
      EXPECT_EQ(failure(entry.name, nullptr), std::string(entry.name) + " is not available yet");
    }
  }
  // Printed for information only: the number of such methods is not asserted, so building one
  // needs no change here.
  std::cout << not_yet.size() << " of " << table.size() << " methods are not available yet:\n";
  for (auto name : not_yet) std::cout << "  " << name << "\n";
}

// Case and surrounding spaces count, and the offered name is repeated unchanged in the message,
// which is why " ping" leaves two spaces after the colon. The engine and events names below are
// likewise not in this table.
TEST_F(Dispatcher, NamesMatchExactly) {
  EXPECT_EQ(failure("nope"), "unknown method: nope");
  EXPECT_EQ(failure("PING"), "unknown method: PING");
  EXPECT_EQ(failure(" ping"), "unknown method:  ping");
  EXPECT_EQ(failure("engine.hello"), "unknown method: engine.hello");
  EXPECT_EQ(failure("events.subscribe"), "unknown method: events.subscribe");
  EXPECT_EQ(failure("events.unsubscribe"), "unknown method: events.unsubscribe");
  EXPECT_EQ(failure("engine.queues"), "unknown method: engine.queues");
  EXPECT_EQ(failure("engine.shutdown"), "unknown method: engine.shutdown");
  // ping does not look at its params, so an array is as good as an object.
  EXPECT_EQ(call("ping", json::array({1})),
            json({{"ok", true}, {"engine", "orvix-engine"}, {"version", "0.1.0"}, {"dataDir", dir.path()}}));
}

TEST_F(Dispatcher, FrontEndMethodsReadTheirParamsByTheCommonRules) {
  // A tier or model set in the environment of whoever runs the tests must not decide the results
  // below.
  testing::EnvGuard model("ORVIX_WHISPER_MODEL", std::nullopt);
  testing::EnvGuard tier("ORVIX_TIER", std::nullopt);
  // Setting overrides are shared by the whole process, so they are cleared before the test and
  // again at its end to keep tests independent of their order.
  config::reset_for_tests();
  EXPECT_EQ(call("tasks.setHold", {{"hold", true}}), json({{"held", true}}));
  EXPECT_TRUE(tasks::HOLD.load());
  // Only a JSON boolean counts: the text "true" reads as the default, false, and so do null
  // params. The last of these calls also leaves the shared hold flag off for the tests that
  // follow.
  EXPECT_EQ(call("tasks.setHold", {{"hold", "true"}}), json({{"held", false}}));
  EXPECT_EQ(call("tasks.setHold", nullptr), json({{"held", false}}));

  // An unknown text is refused, but a missing tier or one that is not text, such as the 3 further
  // down, falls back to "lite" without an error.
  EXPECT_EQ(failure("engine.setTier", {{"tier", "Pro"}}), "tier must be lite|standard|pro");
  // whisperModel is null because the data directory holds no model file yet; once one is written
  // below, the reply gives its path.
  EXPECT_EQ(call("engine.setTier", json::object()), json({{"tier", "lite"}, {"whisperModel", nullptr}}));
  EXPECT_EQ(config::get_setting_override("ORVIX_TIER").value, "lite");
  std::filesystem::create_directories(dir.file("models/whisper"));
  testing::write_text(dir.file("models/whisper/ggml-base.bin"), std::string(2048, 'x'));  // a whole model file
  EXPECT_EQ(call("engine.setTier", {{"tier", "pro"}}),
            json({{"tier", "pro"}, {"whisperModel", dir.file("models/whisper/ggml-base.bin")}}));
  EXPECT_EQ(call("engine.setTier", {{"tier", 3}})["tier"], "lite");

  // A negative worker count is stored as 1, while the 0 tried next is kept as 0. "yes" is not a
  // boolean, so power saving is stored as "0". Overrides are held as text, hence the quoted
  // numbers.
  auto reply = call("engine.setConcurrency", {{"workers", -2}, {"powerSave", "yes"}});
  EXPECT_EQ(config::get_setting_override("ORVIX_WORKERS").value, "1");
  EXPECT_EQ(config::get_setting_override("ORVIX_POWER_SAVE").value, "0");
  EXPECT_EQ(reply["workers"], 1);
  call("engine.setConcurrency", {{"workers", 0}, {"powerSave", true}});
  EXPECT_EQ(config::get_setting_override("ORVIX_WORKERS").value, "0");
  EXPECT_EQ(config::get_setting_override("ORVIX_POWER_SAVE").value, "1");

  EXPECT_EQ(call("system.uiReady"), json({{"ok", true}}));
  config::reset_for_tests();
}

TEST(Params, ReadersFollowTheCommonRules) {
  TempDir dir;
  auto conn = db::open(dir.file("library.db"));
  // One key for each kind of value, so that every reader can be given the type it wants and its
  // near misses: a number written as text, a boolean written as text, a fraction, and
  // 18446744073709551615, the largest unsigned 64-bit integer.
  json params = json::parse(R"({"s":"x","n":7,"neg":-1,"f":2.5,"ns":"10","big":18446744073709551615,
                                "b":true,"bs":"true","list":["a",1,"b",null],"obj":{}})");
  rpc::Call call{conn, dir.path(), "m", params};
  EXPECT_EQ(call.text("s"), "x");
  // A number is not turned into text: a value of the wrong type is treated like a missing one.
  EXPECT_EQ(call.text("n"), std::nullopt);
  EXPECT_EQ(call.text_or("missing", "dflt"), "dflt");
  EXPECT_EQ(call.required_text("s"), "x");
  try {
    call.required_text("n");
    // Reached only if required_text did not throw, which would otherwise let the test pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "n required");
  }
  EXPECT_EQ(call.integer("n", 30), 7);
  EXPECT_EQ(call.integer("neg", 30), -1);
  // The fallback of 30 stands for whatever is not an integer that fits: 2.5 is not rounded, "10"
  // is not parsed, the boolean is not taken as 1, and the largest unsigned value does not fit a
  // signed 64-bit integer.
  EXPECT_EQ(call.integer("f", 30), 30);
  EXPECT_EQ(call.integer("ns", 30), 30);
  EXPECT_EQ(call.integer("big", 30), 30);
  EXPECT_EQ(call.integer("b", 30), 30);
  // A negative number gives the fallback and is neither clamped to 0 nor wrapped. The range is the
  // full unsigned one, so the value that integer had to reject is returned whole here.
  EXPECT_EQ(call.non_negative("neg", 200), 200u);
  EXPECT_EQ(call.non_negative("n", 200), 7u);
  EXPECT_EQ(call.non_negative("big", 200), 18446744073709551615u);
  EXPECT_TRUE(call.boolean("b", false));
  EXPECT_FALSE(call.boolean("bs", false));
  EXPECT_TRUE(call.boolean("missing", true));
  // Items that are not text are skipped and the rest keep their order, so ["a",1,"b",null] gives a
  // and b. A value that is not an array gives an empty list.
  EXPECT_EQ(call.texts("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(call.texts("obj").empty());

  // Params given as an array have no names: looking up "s" does not find the element "s", and "0"
  // is not taken as an index. Neither lookup throws.
  json array = json::array({"s"});
  rpc::Call on_array{conn, dir.path(), "m", array};
  EXPECT_EQ(on_array.text("s"), std::nullopt);
  EXPECT_TRUE(on_array.param("0").is_null());
}

// path may be one text or an array of texts. Empty texts and other items are dropped, so
// ["/a","",3,"/b"] leaves two paths. An object under path, or params that are themselves an array,
// give an empty list and no error, so a caller has to handle having no paths.
TEST(Params, PathParamGivesTheNonEmptyTexts) {
  EXPECT_EQ(rpc::param_paths(json::parse(R"({"path":"/a"})")), std::vector<std::string>{"/a"});
  EXPECT_EQ(rpc::param_paths(json::parse(R"({"path":["/a","",3,"/b"]})")), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(rpc::param_paths(json::parse(R"({"path":""})")).empty());
  EXPECT_TRUE(rpc::param_paths(json::parse(R"({"path":{"x":"/a"}})")).empty());
  EXPECT_TRUE(rpc::param_paths(json::parse(R"(["/a"])")).empty());
}

}  // namespace rpc_test
}  // namespace orvix
