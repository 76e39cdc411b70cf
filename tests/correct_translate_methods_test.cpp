// "llm.correct", "llm.translate" and "llm.translateText" over stdio: without
// a model, and with the scripted stand-in as the chat server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model_library.hpp"

namespace orvix {
namespace correct_translate_methods_test {

using json = nlohmann::json;
using testing::answer;
using testing::failure;
using testing::ModelLibrary;
using testing::system_text;
using testing::user_text;

// Starts with a space because it is appended directly to a prompt. It holds the words "JSON array"
// twice, which the count in the batch test relies on.
constexpr const char* kArraySentence =
    " The user sends a JSON array of strings. Reply with only a JSON array of the results, same length and order, "
    "one string per input string.";

// Moves on by one character after a match, so overlapping matches count: "aaa" holds "aa" twice.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Packs the ids and texts of the segments into one string, so a single comparison before and after
// shows whether a stored line changed. With no rows group_concat gives NULL, which becomes an
// empty string.
std::string segments_snapshot(ModelLibrary& lib) {
  return lib.conn.query_text("SELECT group_concat(id || '=' || text, '|') FROM segments").value_or("");
}

// Collects one field across the items in reply order. The reply must have "items" and each item
// the key, as operator[] on a const json has no defined result for a missing key.
json items_field(const json& reply, const std::string& key) {
  json out = json::array();
  for (const auto& item : reply["items"]) out.push_back(item[key]);
  return out;
}

TEST(CorrectMethod, WithoutAModelTheHeuristicAnswers) {
  ModelLibrary lib;
  // The lines cover spaces at the edges and in the middle, a doubled mark, a run of Chinese full
  // stops, and "?!", which must stay because its two marks differ.
  lib.add_lines("a1", {" Hello  world!! ", "好的。。。你好", "Really?!"});
  lib.add_lines("empty", {});
  testing::StdioEngine engine(lib.data, {});
  const json reply = engine.call("llm.correct", {{"assetId", "a1"}});
  EXPECT_EQ(reply["engine"], "local-correct-heuristic-v1") << reply;
  EXPECT_EQ(reply["gguf"], false);
  // changedAny belongs to replies made with the model, so its absence is part of what is tested
  // here.
  EXPECT_FALSE(reply.contains("changedAny"));
  EXPECT_EQ(items_field(reply, "corrected"), json({"Hello world!", "好的。你好", "Really?!"}));
  EXPECT_EQ(items_field(reply, "changed"), json({true, true, false}));
  EXPECT_EQ(items_field(reply, "original"), json({" Hello  world!! ", "好的。。。你好", "Really?!"}));
  EXPECT_EQ(reply["items"][0]["speaker"], nullptr);
  // Lines lie 10 s apart in the test library, so the second one starts at 10000 ms.
  EXPECT_EQ(reply["items"][1]["startMs"], 10000);
  EXPECT_EQ(reply["content"], "Hello world!\n好的。你好\nReally?!");

  // An asset without lines is not an error: it gives an empty list and empty content, with the
  // same engine name.
  EXPECT_EQ(engine.call("llm.correct", {{"assetId", "empty"}}),
            json({{"assetId", "empty"}, {"items", json::array()}, {"content", ""},
                  {"engine", "local-correct-heuristic-v1"}, {"gguf", false}}));
  EXPECT_EQ(engine.call("llm.correct", json::object()), json({{"error", "assetId required"}}));
  EXPECT_EQ(engine.finish(), 0);
}

TEST(CorrectMethod, TheModelsRepliesAreReadCheckedAndNeverStored) {
  ModelLibrary lib;
  std::vector<std::string> many;
  for (int i = 0; i < 45; ++i) many.push_back("  line " + std::to_string(i) + "!! ");
  lib.add_lines("many", many);
  lib.add_lines("three", {"1 hallo", "2 wrld", "3 你号"});
  lib.add_lines("length", {"abcdefghij", "abcdefghij"});
  lib.add_lines("refused", {" Hello  world!! ", "今天我们讨论一下下个季度的预算安排和招聘计划"});

  auto array_of = [](std::size_t n, const std::string& text) {
    json items = json::array();
    for (std::size_t i = 0; i < n; ++i) items.push_back(text + " " + std::to_string(i));
    return items.dump();
  };
  const json replies = json::array({
      answer(array_of(20, "fixed")), answer(array_of(20, "fixed")), failure(500),  // "many": the third fails
      answer("Sure:\n1. Hello\n- 2: World\n3：你好"),                               // "three"
      answer(R"(["abcdefghijklmno", "abcdefghijklmn"])"),                          // "length"
      answer(R"(["x", "We will discuss the budget for the next quarter and the hiring plan"])"),  // "refused"
  });
  const std::string before = segments_snapshot(lib);
  testing::StdioEngine engine(lib.data, lib.stand_in({{"/v1/chat/completions", replies}}));

  // One failed batch sends the whole asset to the heuristic: the reply names the heuristic engine
  // although two batches had been answered.
  const json failed = engine.call("llm.correct", {{"assetId", "many"}});
  EXPECT_EQ(failed["engine"], "local-correct-heuristic-v1") << failed;
  EXPECT_FALSE(failed.contains("changedAny"));
  ASSERT_EQ(failed["items"].size(), 45u);
  EXPECT_EQ(failed["items"][44]["corrected"], "line 44!");
  auto requests = lib.chat_requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string system = system_text(requests[k]);
    EXPECT_TRUE(system.ends_with(kArraySentence)) << system;
    // Two hits are exactly one copy of the sentence. Four would mean that it was appended twice.
    EXPECT_EQ(occurrences(system, "JSON array"), 2u) << system;  // the sentence, once
    // The limit is the same for the last batch of 5 lines as for the batches of 20, so it does not
    // follow the number of lines.
    EXPECT_EQ(requests[k]["max_tokens"], 1536);
    const json sent = json::parse(user_text(requests[k]));
    EXPECT_EQ(sent.size(), k < 2 ? 20u : 5u);
    EXPECT_EQ(sent[0], "line " + std::to_string(20 * k) + "!!");  // trimmed, not cleaned
  }
  EXPECT_EQ(system_text(requests[0]),
            "You correct speech-recognition transcripts. For each numbered line: fix punctuation, obvious homophone "
            "and misheard-word errors, and remove filler words. Do not paraphrase, summarize, translate, merge or "
            "split lines." +
                std::string(kArraySentence));

  // This reply is not JSON. The introduction "Sure:" is dropped, and the numbered lines are read
  // despite three different styles of marker.
  const json three = engine.call("llm.correct", {{"assetId", "three"}});
  EXPECT_EQ(three["engine"], "gguf-correct-v2") << three;
  EXPECT_EQ(items_field(three, "corrected"), json({"Hello", "World", "你好"}));
  EXPECT_EQ(three["changedAny"], true);

  const json length = engine.call("llm.correct", {{"assetId", "length"}});
  // Both originals have 10 characters. The answer with 15 is refused and the original kept, while
  // the one with 14 is accepted, so the limit for this length lies between them.
  EXPECT_EQ(items_field(length, "corrected"), json({"abcdefghij", "abcdefghijklmn"})) << length;
  EXPECT_EQ(items_field(length, "changed"), json({false, true}));

  const json refused = engine.call("llm.correct", {{"assetId", "refused"}});
  EXPECT_EQ(refused["engine"], "gguf-correct-v2") << refused;
  EXPECT_EQ(refused["gguf"], true);
  // changedAny is false although the first item below counts as changed. The model's "x" was
  // refused, and "Hello world!" comes from the heuristic cleaning. The second answer is a
  // translation and not a correction, so the Chinese line stays as it was.
  EXPECT_EQ(refused["changedAny"], false);
  EXPECT_EQ(items_field(refused, "corrected"),
            json({"Hello world!", "今天我们讨论一下下个季度的预算安排和招聘计划"}));
  EXPECT_EQ(items_field(refused, "changed"), json({true, false}));
  // Read again because the first list ended after three requests. Index 4 now belongs to "length"
  // and index 5 to "refused".
  requests = lib.chat_requests();
  ASSERT_EQ(requests.size(), 6u);
  // A Chinese transcript gets the homophone examples.
  EXPECT_NE(system_text(requests[5]).find("errors (e.g. 筒比→同比, 消售→销售), and remove"), std::string::npos);
  EXPECT_EQ(system_text(requests[4]).find("筒比"), std::string::npos);

  EXPECT_EQ(engine.finish(), 0);
  // Taken after the engine has ended, so a late write would show as well.
  EXPECT_EQ(segments_snapshot(lib), before);
}

TEST(TranslateMethods, WithoutAModelTheGlossaryAnswersAndNothingIsStored) {
  ModelLibrary lib;
  lib.add_lines("a1", {"The Meeting", "Hello"});
  testing::StdioEngine engine(lib.data, {});
  // The target is trimmed and put in lower case. A text with a glossary word has just that word
  // replaced, and a text without one is returned behind a language tag.
  EXPECT_EQ(engine.call("llm.translateText", {{"texts", {"我们开会", "国家会议"}}, {"target", "EN "}}),
            json({{"target", "en"}, {"items", {"[en] 我们开会", "country会议"}}, {"gguf", false}}));
  // Entries that are not strings count as empty text and keep their place, so results still line
  // up with the input. Without a target the language is "en".
  EXPECT_EQ(engine.call("llm.translateText", {{"texts", {"国家", 7, nullptr}}}),
            json({{"target", "en"}, {"items", {"country", "[en] ", "[en] "}}, {"gguf", false}}));
  EXPECT_EQ(engine.call("llm.translateText", {{"texts", "国家"}}), json({{"error", "texts required"}}));

  // No target is given here either, but this English transcript goes to "zh", unlike translateText
  // above. The glossary match ignores case, and the result comes out in lower case.
  const json reply = engine.call("llm.translate", {{"assetId", "a1"}});
  EXPECT_EQ(reply, json({{"assetId", "a1"},
                         {"target", "zh"},
                         {"items",
                          {{{"startMs", 0}, {"speaker", nullptr}, {"source", "The Meeting"}, {"translated", "the 会议"}},
                           {{"startMs", 10000}, {"speaker", nullptr}, {"source", "Hello"}, {"translated", "[zh] Hello"}}}},
                         {"content", "the 会议\n[zh] Hello"},
                         {"engine", "local-glossary-v1"},
                         {"gguf", false}}));
  // A glossary result is only returned. The lookup must find nothing, or a rough word replacement
  // would pass for a finished translation.
  EXPECT_EQ(engine.call("library.getTranslation", {{"assetId", "a1"}, {"lang", "zh"}}), nullptr);
  EXPECT_EQ(engine.call("llm.translate", json::object()), json({{"error", "assetId required"}}));
  EXPECT_EQ(engine.finish(), 0);
}

TEST(TranslateMethods, WeakResultsAreAskedAgainAndModelTranslationsAreStored) {
  ModelLibrary lib;
  // The second line holds a year on purpose: an answer that loses the figure counts as weak and is
  // asked for again.
  lib.add_lines("a1", {"我们开会", "预算2024年"});
  const json replies = json::array({
      // translateText: the batch copies its input, the first retry copies it
      // too, the second one translates.
      answer(R"(["我们开会"])"), answer("我们开会"), answer("\"We are meeting\""),
      // translate: the first line is fine, the second drops its year and one
      // retry brings it back.
      answer(R"(["We meet", "The budget"])"), answer("The budget for 2024"),
      // the second translate into the same language
      answer(R"(["We gather", "Budget 2024"])"),
  });
  testing::StdioEngine engine(lib.data, lib.stand_in({{"/v1/chat/completions", replies}}));

  EXPECT_EQ(engine.call("llm.translateText", {{"texts", {"我们开会"}}}),
            json({{"target", "en"}, {"items", {"We are meeting"}}, {"gguf", true}}));
  auto requests = lib.chat_requests();
  // One batch and two single retries. The retries stop at the first answer that is not a copy, and
  // its surrounding quotes are removed.
  ASSERT_EQ(requests.size(), 3u);
  const std::string base = "You translate Chinese, English and other languages into English. Keep names, figures and units.";
  EXPECT_EQ(system_text(requests[0]),
            base + " The user sends a JSON array of strings. Reply with only a JSON array of the English "
                   "translations, same length and order.");
  EXPECT_EQ(requests[0]["max_tokens"], 768);
  EXPECT_EQ(system_text(requests[1]), base + " Output only the English translation.");
  EXPECT_EQ(system_text(requests[2]),
            base + " Rewrite the whole sentence in English; never copy the input text. Output only the translation.");
  // A retry sends the sentence itself and not a JSON array, with a smaller limit of 256 instead of
  // 768. The two retries differ only in the system prompt, which is stricter the second time.
  for (std::size_t k : {1u, 2u}) {
    EXPECT_EQ(user_text(requests[k]), "Translate into English: 我们开会");
    EXPECT_EQ(requests[k]["max_tokens"], 256);
  }

  const json first = engine.call("llm.translate", {{"assetId", "a1"}, {"target", "EN"}});
  EXPECT_EQ(first["engine"], "gguf-translate-v2") << first;
  EXPECT_EQ(first["target"], "en");
  EXPECT_EQ(first["content"], "We meet\nThe budget for 2024");
  // Three requests from translateText plus the batch and one retry make 5: only the line without
  // its year is asked for again, while "We meet" stands.
  EXPECT_EQ(lib.chat_requests().size(), 5u);
  // The stored translation has to equal the whole reply, including the engine name and the items,
  // not just the text.
  EXPECT_EQ(engine.call("library.getTranslation", {{"assetId", "a1"}, {"lang", "en"}}), first);

  // The same asset and language again: the model is asked anew instead of the stored result being
  // returned, and the newer translation replaces the older one.
  const json second = engine.call("llm.translate", {{"assetId", "a1"}, {"target", "en"}});
  EXPECT_EQ(second["content"], "We gather\nBudget 2024") << second;
  EXPECT_EQ(engine.call("library.getTranslation", {{"assetId", "a1"}, {"lang", "en"}}), second);
  EXPECT_EQ(engine.finish(), 0);
  // Two translations into "en" leave one row, so the second save overwrote the first and did not
  // add to it. The texts given to translateText left no row either.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM asset_translations"), 1);
}

}  // namespace correct_translate_methods_test
}  // namespace orvix
