// Punctuation restoration: a tiny generated punctuation model run in process by
// the real ONNX Runtime (its classes scripted per token and per position in a
// run), and a stand-in sidecar script for the other way.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "model_budget.hpp"
#include "punct.hpp"
#include "support.hpp"
#include "tasks/records.hpp"

namespace orvix {
namespace punct_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::CaptureStderr;
using testing::EnvGuard;
using testing::TempDir;

// Default labels: 0 "<unk>", 1 "_", 2 "，", 3 "。", 4 "？", 5 "、".
constexpr int kNone = 1, kComma = 2, kStop = 3, kQuestion = 4;

// A model folder whose model gives each token of `vocab` the class beside it;
// the first token of every run of tokens also gets a strong "？" when
// `mark_runs` is set. Tokens outside the list are "<unk>" (class "_").
std::string write_model(const std::string& folder, const std::vector<std::pair<std::string, int>>& vocab,
                        bool mark_runs = false) {
  fs::create_directories(folder);
  // The index in this array is the token id, so it must stay in step with "rows": id 0 is "<unk>"
  // in both, and the loop below adds one entry to each per token.
  json tokens = json::array({"<unk>"});
  json rows = json::array({json::array({0, 1, 0, 0, 0, 0})});
  for (const auto& [token, cls] : vocab) {
    tokens.push_back(token);
    // A single 1 among zeros makes cls the highest of the six scores. An entry of {"hello", 2}
    // gives 0,0,1,0,0,0, which is the comma by default. cls indexes the row directly, so it must
    // lie in 0 to 5.
    json row = json::array({0, 0, 0, 0, 0, 0});
    row[cls] = 1;
    rows.push_back(row);
  }
  json lookup = {{"ids", "inputs"}, {"rows", rows}};
  if (mark_runs) {
    json positions = json::array();
    // The 10 at position 0 outweighs the 1 of a token's own class, so the first token gets class 4
    // whatever it is. The other 199 rows are zeros and leave the token's class to decide. There
    // are 200 rows because a run holds at most 200 tokens.
    for (int i = 0; i < 200; ++i) positions.push_back(json::array({0, 0, 0, 0, i == 0 ? 10 : 0, 0}));
    lookup["positions"] = positions;
  }
  testing::make_tiny_onnx(folder + "/model.onnx",
                          {{"inputs", {{{"name", "inputs"}, {"type", "int32"}, {"shape", {1, "n"}}},
                                       {{"name", "text_lengths"}, {"type", "int32"}, {"shape", {1}}}}},
                           {"outputs", {{{"name", "logits"}, {"type", "float"}, {"shape", {1, "n", 6}}, {"lookup", lookup}}}},
                           // Without it the file is too small to count as a complete model.
                           {"metadata", {{"padding", std::string(1200, 'p')}}}});
  testing::write_text(folder + "/tokens.json", tokens.dump());
  return folder;
}

// Builds segments that differ in their text alone. A nullopt stays a segment without text, so
// tests can check that such rows are passed over and keep their place.
std::vector<tasks::SegmentWrite> rows_of(const std::vector<std::optional<std::string>>& texts) {
  std::vector<tasks::SegmentWrite> rows;
  for (const auto& text : texts) rows.push_back({text, std::nullopt, std::nullopt, "speech", 0, 0});
  return rows;
}

std::vector<std::optional<std::string>> texts_of(const std::vector<tasks::SegmentWrite>& rows) {
  std::vector<std::optional<std::string>> texts;
  for (const auto& row : rows) texts.push_back(row.text);
  return texts;
}

// Gives each test its own data folder, environment and sidecar script. Member order matters: dir_
// comes first because the paths and guards below are built from it, and it is destroyed last,
// after the guards have let go of the environment.
class Punct : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string data_ = dir_.file("data");
  // punctuate() receives the data folder and finds the model at this path below it. The last part
  // of the path is also the model name that the tests expect back.
  std::string folder_ = data_ + "/models/punct/ct-transformer-zh-en";
  EnvGuard ort_{"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")};
  EnvGuard off_{"ORVIX_PUNCT", std::nullopt};
  EnvGuard dir_setting_{"ORVIX_PUNCT_MODEL_DIR", std::nullopt};
  // The sidecar script is looked up under this root, so SetUp's copy in repo/tools is run instead
  // of the real one.
  EnvGuard repo_{"ORVIX_REPO_ROOT", dir_.file("repo")};
  EnvGuard python_{"ORVIX_PYTHON", "/usr/bin/python3"};
  EnvGuard stand_in_dir_{"PUNCT_STAND_IN_DIR", dir_.file("sidecar")};
  EnvGuard stand_in_mode_{"PUNCT_STAND_IN_MODE", std::nullopt};

  void SetUp() override {
    // The guards are members and are already in place when SetUp runs, so settings read after this
    // reset come from the test's own environment. The loaded model and the budget are process-wide
    // too, and are cleared so that no earlier test shows through.
    config::reset_for_tests();
    model_budget::reset_for_tests();
    punct::unload_model();
    fs::create_directories(dir_.file("sidecar"));
    fs::create_directories(dir_.file("repo/tools"));
    fs::copy_file(std::string(testing::source_dir()) + "/tests/doubles/punct_ct.py", dir_.file("repo/tools/punct_ct.py"));
  }
  void TearDown() override {
    punct::unload_model();
    // The hanging-sidecar test lowers this process-wide limit to 5 seconds. Putting 120 back here
    // covers a test that stops early on a failed assertion.
    punct::set_sidecar_limit_for_tests(std::chrono::seconds(120));
    model_budget::reset_for_tests();
  }

  std::vector<json> sidecar_calls() const {
    std::vector<json> calls;
    // No log file means the script was not started. That gives an empty list rather than an error,
    // which is how tests check that the sidecar stayed out of it.
    if (!fs::exists(dir_.file("sidecar/calls.jsonl"))) return calls;
    std::istringstream in(testing::read_text(dir_.file("sidecar/calls.jsonl")));
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
    return calls;
  }
  // A model file ONNX Runtime cannot load, so the sidecar is asked.
  void break_model() {
    // write_model comes first because it creates the folder and a valid tokens.json. The 4096
    // bytes that then replace the model are enough to pass as a complete file, so the failure
    // comes from loading it and not from a missing model.
    write_model(folder_, {});
    testing::write_text(folder_ + "/model.onnx", std::string(4096, 'g'));
  }
};

TEST(PunctNeeds, TextsThatNeedPunctuation) {
  // Length counts characters, not bytes, without the outer blanks: "你好吗" is 9 bytes but 3
  // characters and is too short, while four characters are enough. One mark anywhere, ASCII or
  // Chinese, means the text is left as it is.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abc", false},          {"abcd", true},        {"  ab  ", false},      {"你好世界", true},
      {"你好吗", false},       {"你好，世界", false}, {"hello, world", false}, {"it is done.", false},
      {"what now?", false},    {"stop! now", false},  {"a;b and c", false},   {"列表、项目", false},
      {"完了。好的", false},   {"真的吗？对", false}, {"太好了！是", false},   {"一；二三四", false},
      {"4 chars", true},       {"", false},
  };
  for (const auto& [text, needed] : cases) EXPECT_EQ(punct::needs_punct(text), needed) << text;
}

TEST_F(Punct, TheModelRestoresMarksBetweenTokens) {
  // The words not listed here, such as "and" or "don't", fall to "<unk>" and get no mark. "Hello"
  // still gets the comma of "hello", so the lookup ignores case while the output keeps the
  // original spelling.
  write_model(folder_, {{"hello", kComma}, {"world", kNone}, {"again", kNone}, {"\u4f60", kNone}, {"\u597d", kComma},
                        {"\u4e16", kNone}, {"\u754c", kNone}, {"why", kQuestion}, {"end", kStop}, {"<NUM>", kNone}});
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The final mark depends on the last 12 characters of the joined result. "世world world" is
  // exactly 12 long, so 世 still counts and the stop is "。". With four words the result has 24
  // characters, 世 is out of reach, and the stop is ".".
  const std::vector<Case> cases = {
      {"CJK characters are joined", "\u4f60 \u597d \u4e16\u754c", "\u4f60\u597d\uff0c\u4e16\u754c\u3002"},
      {"English words get one blank and an ASCII comma", "Hello   world again", "Hello, world again."},
      {"no blank after a CJK character before a word", "\u4e16\u754c world", "\u4e16\u754cworld\u3002"},
      {"the Chinese comma stays beside a CJK character", "hello \u4e16\u754c", "hello\uff0c\u4e16\u754c\u3002"},
      {"a trailing comma becomes a full stop, ASCII", "world hello", "world hello."},
      {"a trailing comma becomes a full stop, Chinese", "\u4e16\u754c\u597d", "\u4e16\u754c\u597d\u3002"},
      {"CJK in the last 12 characters", "\u4e16 world world", "\u4e16world world\u3002"},
      {"no CJK in the last 12 characters", "\u4e16 world world world world", "\u4e16world world world world."},
      {"a sentence end is kept", "world why", "world why?"},
      {"numbers stay whole; a stop before a blank is dropped", "end 3.5% and 1.2.3 or 2. world",
       "end. 3.5% and 1.2.3 or 2 world."},
      {"apostrophes stay in words", "don't world", "don't world."},
      {"accented letters are left alone", "caf\u00e9 cr\u00e8me world", "caf\u00e9 cr\u00e8me world"},
      {"kana are left alone", "\u3053\u3093\u306b\u3061\u306f world hello", "\u3053\u3093\u306b\u3061\u306f world hello"},
      {"symbols are left alone", "well-known world", "well-known world"},
      {"no token at all", "\u2014 \u2014", "\u2014 \u2014"},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.text);
  auto results = punct::punctuate_texts(folder_, texts);
  // Stops the test on a wrong count, since the loop below indexes results by case.
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], cases[i].expected) << cases[i].name;
}

TEST_F(Punct, LongTextsRunInChunksOf200Tokens) {
  write_model(folder_, {{"a", kNone}}, true);
  // 450 tokens split into runs of 200, 200 and 50, which begin at words 0, 200 and 400. The "?"
  // after those words shows where each run started.
  std::vector<std::string> words(450, "a");
  std::string text, expected;
  for (std::size_t i = 0; i < words.size(); ++i) {
    text += (i ? " " : "") + words[i];
    expected += (i ? " a" : "a");
    if (i == 0 || i == 200 || i == 400) expected += "?";
  }
  // The last word is at position 49 of its run and has no mark of its own, so the text is closed
  // with a full stop.
  expected += ".";
  EXPECT_EQ(punct::punctuate_texts(folder_, {text}).at(0), expected);
}

TEST_F(Punct, VocabularyLabelsAndTheLoadedModel) {
  // An object vocabulary, the number id, and labels from "config.yaml".
  const std::string other = dir_.file("other-model");
  // "42" is looked up as "<NUM>", which has class 2 here. The other model has no such entry, so
  // its "42" falls to "<unk>" and stays unmarked.
  write_model(other, {{"hello", 2}, {"world", kNone}, {"<NUM>", 2}});
  // These ids must match the order in which write_model laid out the rows. The entry "skip", whose
  // id is not a number, must not stop the vocabulary from loading.
  testing::write_text(other + "/tokens.json", R"({"<unk>":0,"hello":1,"world":2,"<NUM>":3,"skip":"x"})");
  // The list puts "？" at index 2, where the default labels have a comma, so "hello" yields
  // "hello?". The last item belongs to the key "next" and not to the labels.
  testing::write_text(other + "/config.yaml", "model: ct\npunc_list:\n- <unk>\n-   _\n- \uff1f\nnext: 1\n- \u3002\n");
  write_model(folder_, {{"hello", kNone}, {"world", kStop}});
  struct Case {
    std::string folder;
    std::string expected;
  };
  // Each call answers by its own folder's model, so the loaded one follows the folder.
  const std::vector<Case> cases = {{other, "hello? world 42? world."},
                                   {folder_, "hello world. 42 world."},
                                   {other, "hello? world 42? world."}};
  for (const auto& c : cases) {
    EXPECT_EQ(punct::punctuate_texts(c.folder, {"hello world 42 world"}).at(0), c.expected) << c.folder;
  }
  // Both values are valid JSON but neither an array nor an object, the two vocabulary forms that
  // are accepted.
  for (const char* bad : {"7", "\"tokens\""}) {
    testing::write_text(other + "/tokens.json", bad);
    // The loop above left this folder's model loaded. Without unloading it, the call could be
    // answered from memory and the changed tokens.json would not be read.
    punct::unload_model();
    try {
      punct::punctuate_texts(other, {"hello world"});
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "bad tokens.json") << bad;
    }
  }
}

TEST_F(Punct, SegmentsNeedingItArePunctuatedInProcess) {
  write_model(folder_, {{"hello", kComma}, {"world", kNone}});
  // Besides two rows to punctuate, there is one without text, one that is too short and one that
  // already has a comma. Those three must come back unchanged and in place.
  auto rows = rows_of({"hello world", std::nullopt, "hi", "hello, world", "hello world world"});
  EXPECT_EQ(punct::punctuate(data_, rows), "ct-transformer-zh-en");
  EXPECT_EQ(texts_of(rows), (std::vector<std::optional<std::string>>{"hello, world.", std::nullopt, "hi", "hello, world",
                                                                      "hello, world world."}));
  EXPECT_TRUE(sidecar_calls().empty());

  // Nothing needs it: no model named.
  auto done = rows_of({"ok", "fine."});
  EXPECT_EQ(punct::punctuate(data_, done), std::nullopt);

  // Switched off: nothing is read, run or named.
  EnvGuard off{"ORVIX_PUNCT", "off"};
  // With a model that cannot load, any attempt to use it would turn to the sidecar and show up in
  // its call log.
  break_model();
  auto untouched = rows_of({"hello world"});
  EXPECT_EQ(punct::punct_model_dir(data_), std::nullopt);
  EXPECT_EQ(punct::punctuate(data_, untouched), std::nullopt);
  EXPECT_EQ(texts_of(untouched), texts_of(rows_of({"hello world"})));
  EXPECT_TRUE(sidecar_calls().empty());
}

TEST_F(Punct, TheSidecarTakesOverWhenTheModelCannotRunInProcess) {
  break_model();
  // "x" is too short to be sent, so the sidecar gets four texts for five rows. Its answers must go
  // back to rows 0, 1, 3 and 4, and a plain index into the answers would shift the last two.
  const std::vector<std::optional<std::string>> before = {"first text", "short", "x", "keep this one", "last one here"};
  {
    auto rows = rows_of(before);
    CaptureStderr log;
    EXPECT_EQ(punct::punctuate(data_, rows), "ct-transformer-zh-en");
    EXPECT_NE(log.text().find("in-process punctuation failed, trying sidecar: "), std::string::npos) << log.text();
    EXPECT_EQ(texts_of(rows), (std::vector<std::optional<std::string>>{"first text [p]", "short [p]", "x",
                                                                        "keep this one", "last one here [p]"}));
    auto calls = sidecar_calls();
    // One call carries all the texts, so the script is started once and not per segment.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"], json::array({"punct", "--model-dir", folder_, "--stdin-json"}));
    EXPECT_EQ(calls[0]["input"], (json{{"texts", {"first text", "short", "keep this one", "last one here"}}}));
  }
  // An answer of another length changes nothing.
  EnvGuard mode{"PUNCT_STAND_IN_MODE", "short"};
  auto rows = rows_of(before);
  // A wrong count leaves no sure way to match answers to rows, so the whole answer is dropped. No
  // model is named, because none changed the rows.
  EXPECT_EQ(punct::punctuate(data_, rows), std::nullopt);
  EXPECT_EQ(texts_of(rows), before);
}

TEST_F(Punct, AHangingSidecarIsKilledAtItsLimit) {
  break_model();
  EnvGuard mode{"PUNCT_STAND_IN_MODE", "hang"};
  // Short enough to keep the test quick, yet the script must have time to start and log its call,
  // since the pid checked below is read from that log.
  punct::set_sidecar_limit_for_tests(std::chrono::seconds(5));
  auto rows = rows_of({"hello world"});
  EXPECT_EQ(punct::punctuate(data_, rows), std::nullopt);
  EXPECT_EQ(rows[0].text, "hello world");
  auto calls = sidecar_calls();
  ASSERT_EQ(calls.size(), 1u);
  // Returning from punctuate() does not prove that the child is gone, so its process is watched
  // for up to 10 seconds.
  EXPECT_TRUE(testing::process_ends(calls[0]["pid"].get<pid_t>(), std::chrono::seconds(10)));
}

}  // namespace punct_test
}  // namespace orvix
