// Model bindings of installed packs: which setting each module feeds, which
// pack wins a module, what a user's own settings keep, and the report file,
// on real library files and manifests.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "library_fixture.hpp"
#include "model_runtime.hpp"
#include "support.hpp"

namespace orvix {
namespace model_bindings_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Cleared before each Bindings test. A setting that a module can feed belongs in this list, or a
// value from the outer environment would count as the user's own and block the binding.
constexpr const char* kModelSettings[] = {
    "ORVIX_ASR_ONNX_DIR", "ORVIX_WHISPER_MODEL", "ORVIX_SENSEVOICE_MODEL", "ORVIX_DIARIZE_ONNX",
    "ORVIX_OCR_ONNX",     "ORVIX_SIGLIP_MODEL",  "ORVIX_GGUF_MODEL",       "ORVIX_EMBED_MODEL",
    "ORVIX_YUNET_MODEL",  "ORVIX_SFACE_MODEL",   "ORVIX_TRANSNET_ONNX",    "ORVIX_VAD_MODEL",
    "ORVIX_PACK_ENV_FORCE"};

// The content is a placeholder; these tests depend on a file's name and presence, not on what is
// in it.
void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  testing::write_text(path, "x");
}

// Gives each test a library with no model settings in force. A test adds pack rows and files,
// calls sync(), and then checks three results that can differ: the reply's "applied" list, the
// setting now in effect, and the report file.
class Bindings : public ::testing::Test {
 protected:
  testing::Library lib;
  std::vector<std::unique_ptr<testing::EnvGuard>> env;

  void SetUp() override {
    for (const char* name : kModelSettings) env.push_back(std::make_unique<testing::EnvGuard>(name, std::nullopt));
    // Settings written by a sync live in process-wide configuration, so they are dropped here and
    // again in TearDown. Without that, a value filled by one test would look already set to the
    // next.
    config::reset_for_tests();
  }
  void TearDown() override { config::reset_for_tests(); }

  // A pack folder with a manifest listing `modules` (id -> path), registered
  // as installed at `installed_at`; returns the pack folder.
  std::string add_pack(const std::string& name, const std::string& tier, const std::string& installed_at,
                       const std::vector<std::pair<std::string, std::string>>& modules) {
    // Writes only the manifest. The files that the modules point to are up to the test, since some
    // cases need them absent.
    auto folder = lib.dir.file("packs/" + name);
    fs::create_directories(folder);
    json list = json::array();
    for (const auto& [id, path] : modules) list.push_back({{"id", id}, {"path", path}});
    auto manifest = folder + "/manifest.json";
    testing::write_text(manifest,
                        json{{"manifestVersion", 1}, {"name", name}, {"tier", tier}, {"modules", list}}.dump());
    register_pack(name, tier, manifest, installed_at);
    return folder;
  }

  // Separate from add_pack so that a test can register a row whose manifest path is blank or leads
  // nowhere. The name doubles as the row id.
  void register_pack(const std::string& name, const std::string& tier, const std::string& manifest,
                     const std::string& installed_at) {
    lib.conn.execute(
        "INSERT INTO model_packages (id, name, tier, manifest_path, installed_at) VALUES (?1, ?1, ?2, ?3, ?4)", name,
        tier, manifest, installed_at);
  }

  json sync() { return model_runtime::sync_pack_env(lib.conn, lib.data); }
  std::string bindings_path() const { return lib.data + "/config/model-bindings.json"; }
  json bindings_file() const { return json::parse(testing::read_text(bindings_path())); }
  std::string setting(const char* name) { return config::setting_or_env(name).value_or("<unset>"); }

  // Returns the message of the Error that sync() threw, or an empty string when the run succeeded.
  std::string failure() {
    try {
      sync();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }
};

TEST(BindingsEngine, AFreshLibraryAnswersAnEmptySummaryAndWritesTheReport) {
  testing::TempDir dir;
  // Runs the engine as a child process with a single JSON-RPC line as input. The reply is compared
  // as whole text, which also pins key order and spacing.
  auto out = testing::run_engine({}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"models.syncPackEnv\"}\n",
                                 {{"ORVIX_DATA_DIR", dir.path()}, {"ORVIX_PIPELINE_WORKER", "off"}});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const auto path = dir.path() + "/config/model-bindings.json";
  EXPECT_EQ(out.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"applied\":[],\"appliedCount\":0,\"bindingsPath\":\"" +
                         path + "\",\"moduleCount\":0,\"ok\":true}}\n");
  auto text = testing::read_text(path);
  // rfind with position 0 is a prefix test. The comparison stops before updatedAt, which changes
  // from run to run.
  EXPECT_EQ(text.rfind("{\n  \"applied\": [],\n  \"env\": {},\n  \"modules\": [],\n  \"packCount\": 0,\n", 0), 0u)
      << text;
  auto report = json::parse(text);
  // The offset shows that the time is written in UTC.
  EXPECT_TRUE(report["updatedAt"].get<std::string>().ends_with("+00:00")) << report["updatedAt"];
}

TEST(BindingsEngine, AnUnreadableManifestAtStartUpIsSilentAndWritesNoReport) {
  // The row is inserted from this process and the engine then opens the same data folder. The
  // request is only a ping, so whatever happens to the manifest comes from start-up itself.
  testing::Library lib;
  lib.conn.execute(
      "INSERT INTO model_packages (id, name, tier, manifest_path, installed_at) "
      "VALUES ('gone', 'gone', 'pro', ?1, datetime('now'))",
      lib.dir.file("nowhere/manifest.json"));
  auto out = testing::run_engine({}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n",
                                 {{"ORVIX_DATA_DIR", lib.data}, {"ORVIX_PIPELINE_WORKER", "off"}});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // The engine still answers requests after the failed binding run.
  EXPECT_NE(out.out.find("\"id\":1,\"result\""), std::string::npos) << out.out;
  EXPECT_EQ(out.err.find("manifest"), std::string::npos) << out.err;
  EXPECT_FALSE(fs::exists(lib.data + "/config/model-bindings.json"));
}

TEST_F(Bindings, TheStrongerTierWinsAModuleAndWithinATierTheOldestInstallation) {
  struct Case {
    std::string first_tier, later_tier;
    bool first_wins;
  };
  // Tier is compared before date: standard installed in January loses to pro installed in
  // February. With equal tiers, even lite against lite, the January pack wins.
  const std::vector<Case> cases = {
      {"pro", "standard", true}, {"standard", "pro", false}, {"standard", "standard", true}, {"lite", "lite", true},
      {"lite", "standard", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_tier + " then " + c.later_tier);
    // Both resets are needed in each round. Old rows would compete with the new ones, and a
    // setting filled by the previous round would no longer be unset.
    lib.conn.execute("DELETE FROM model_packages");
    config::reset_for_tests();
    auto first = add_pack("first", c.first_tier, "2024-01-01 10:00:00", {{"ASR.ONNX-ZH", "asr"}});
    auto later = add_pack("later", c.later_tier, "2024-02-01 10:00:00", {{"ASR.ONNX-ZH", "asr"}});
    // Both folders exist, so the outcome rests on rank and not on a missing path.
    fs::create_directories(first + "/asr");
    fs::create_directories(later + "/asr");
    const auto winner = (c.first_wins ? first : later) + "/asr";

    auto reply = sync();
    EXPECT_EQ(reply["applied"],
              json::parse(R"([{"key":"ORVIX_ASR_ONNX_DIR","mode":"fill-unset","path":")" + winner + "\"}]"));
    EXPECT_EQ(setting("ORVIX_ASR_ONNX_DIR"), winner);
    auto report = bindings_file();
    // Both packs are counted, yet the shared module id appears once, with the winner's path.
    EXPECT_EQ(report["packCount"], 2);
    ASSERT_EQ(report["modules"].size(), 1u);
    EXPECT_EQ(report["modules"][0]["id"], "ASR.ONNX-ZH");
    EXPECT_EQ(report["modules"][0]["manifestPath"], "asr");
    EXPECT_EQ(report["modules"][0]["resolvedPath"], winner);
  }
}

TEST_F(Bindings, AUserSettingStaysUnlessForcingIsExactlyOne) {
  auto pack = add_pack("p", "pro", "2024-01-01 10:00:00", {{"asr.whisper", "whisper/ggml-tiny.bin"}});
  touch(pack + "/whisper/ggml-tiny.bin");
  const auto model = pack + "/whisper/ggml-tiny.bin";
  struct Case {
    std::optional<std::string> user, force;
    std::string mode;  // empty: not applied
  };
  // A user value of only spaces counts as unset and is filled. For forcing, "true", "yes" and " 1"
  // all leave /mine.bin in place; the value is neither trimmed nor read as a boolean. With "1" the
  // mode reads "force" even when there was nothing to override.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "fill-unset"}, {"   ", std::nullopt, "fill-unset"}, {"/mine.bin", std::nullopt, ""},
      {"/mine.bin", "true", ""}, {"/mine.bin", "yes", ""}, {"/mine.bin", " 1", ""}, {"/mine.bin", "1", "force"},
      {std::nullopt, "1", "force"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.value_or("<unset>") + " / force " + c.force.value_or("<unset>"));
    // Drops the path applied in the previous round, so that only this round's two guards decide.
    config::reset_for_tests();
    testing::EnvGuard user("ORVIX_WHISPER_MODEL", c.user);
    testing::EnvGuard force("ORVIX_PACK_ENV_FORCE", c.force);
    auto reply = sync();
    if (c.mode.empty()) {
      EXPECT_EQ(reply["applied"], json::array());
      EXPECT_EQ(setting("ORVIX_WHISPER_MODEL"), *c.user);
    } else {
      EXPECT_EQ(reply["applied"],
                json::array({{{"key", "ORVIX_WHISPER_MODEL"}, {"mode", c.mode}, {"path", model}}}));
      EXPECT_EQ(setting("ORVIX_WHISPER_MODEL"), model);
    }
    EXPECT_EQ(reply["appliedCount"], reply["applied"].size());
    // The report lists what the packs offer, written or not.
    EXPECT_EQ(bindings_file()["env"], json({{"ORVIX_WHISPER_MODEL", model}}));
  }
}

// The first run fills the setting. The second finds that value in place and treats it like one the
// user chose, so it applies nothing and the path stays. This is why tests that sync twice reset
// the configuration in between.
TEST_F(Bindings, AFilledSettingIsNotChangedByALaterRun) {
  auto pack = add_pack("p", "pro", "2024-01-01 10:00:00", {{"embed.minilm", "embed"}});
  fs::create_directories(pack + "/embed");
  EXPECT_EQ(sync()["appliedCount"], 1);
  EXPECT_EQ(sync()["appliedCount"], 0);
  EXPECT_EQ(setting("ORVIX_EMBED_MODEL"), pack + "/embed");
}

TEST_F(Bindings, ABadManifestFailsTheRunBeforeAnythingIsWritten) {
  // This pack is valid and could be bound by itself, so an unset ORVIX_EMBED_MODEL below proves
  // that one bad manifest stops the whole run, not just its own pack.
  auto good = add_pack("good", "pro", "2024-03-01 10:00:00", {{"embed.minilm", "embed"}});
  fs::create_directories(good + "/embed");
  const auto missing = lib.dir.file("packs/missing/manifest.json");
  register_pack("missing", "pro", missing, "2024-01-01 10:00:00");

  EXPECT_EQ(failure(), "read manifest " + missing + ": No such file or directory");
  EXPECT_FALSE(fs::exists(bindings_path()));
  EXPECT_EQ(setting("ORVIX_EMBED_MODEL"), "<unset>");

  // touch is called for the parent folder it creates; the next line replaces the content with a
  // manifest that parses but has version 2. The failure therefore moves from reading the file to
  // checking its version.
  touch(missing);
  testing::write_text(missing, R"({"manifestVersion":2,"name":"m","tier":"pro","modules":[]})");
  EXPECT_EQ(failure(), "unsupported manifestVersion: 2");
  EXPECT_FALSE(fs::exists(bindings_path()));
  EXPECT_EQ(setting("ORVIX_EMBED_MODEL"), "<unset>");
}

// A blank manifest path is not an error, unlike a path to a file that doesn't exist: the run
// succeeds with no modules, and packCount still includes the row.
TEST_F(Bindings, RowsWithoutAManifestPathAreSkippedButCounted) {
  register_pack("blank", "pro", "", "2024-01-01 10:00:00");
  auto reply = sync();
  EXPECT_EQ(reply["moduleCount"], 0);
  EXPECT_EQ(bindings_file()["packCount"], 1);
}

TEST_F(Bindings, ModulesSharingASettingGiveTheSameWinnerAndReportOnEveryRun) {
  // Both ids feed the speech-model folder; the lower id is visited first and
  // keeps the setting.
  auto pack = add_pack("p", "pro", "2024-01-01 10:00:00",
                       {{"asr.onnx-zh", "zh"}, {"asr-cpu", "cpu"}, {"asr.onnx-en", "en"}, {"face", "face.onnx"}});
  for (const char* name : {"zh", "cpu", "en"}) fs::create_directories(pack + "/" + name);
  touch(pack + "/face.onnx");

  auto first = sync();
  auto first_report = bindings_file();
  // Lets the second run start from unset settings again; otherwise its "applied" list would be
  // empty.
  config::reset_for_tests();
  auto second = sync();
  auto second_report = bindings_file();

  // Only these two parts are compared, since the report's updatedAt can differ between the runs.
  EXPECT_EQ(first["applied"].dump(), second["applied"].dump());
  EXPECT_EQ(first_report["modules"].dump(), second_report["modules"].dump());
  EXPECT_EQ(setting("ORVIX_ASR_ONNX_DIR"), pack + "/cpu");
  std::vector<std::string> ids;
  for (const auto& module : first_report["modules"]) ids.push_back(module["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"asr-cpu", "asr.onnx-en", "asr.onnx-zh", "face"}));
  // "applied" follows the settings in the order the modules first used them.
  EXPECT_EQ(first["applied"][0]["key"], "ORVIX_ASR_ONNX_DIR");
  EXPECT_EQ(first["applied"][1]["key"], "ORVIX_YUNET_MODEL");
  // One entry per setting: the en and zh folders, which lost to cpu, don't appear here, though
  // their modules are still listed.
  EXPECT_EQ(first_report["env"], json({{"ORVIX_ASR_ONNX_DIR", pack + "/cpu"}, {"ORVIX_YUNET_MODEL", pack + "/face.onnx"}}));
}

TEST_F(Bindings, EachModuleIdFeedsTheSettingOfTheFirstMatchingRow) {
  // Spelled out in advance because the files are created before the pack is registered. The check
  // on add_pack's return value below confirms that both use the same folder.
  const std::string root = lib.dir.file("packs/all");
  struct Case {
    std::string id;
    std::string path;                 // as the manifest writes it
    std::vector<std::string> files;   // created under the pack folder ("dir/" for a folder)
    std::string key;                  // empty: feeds nothing
    std::string bound;                // relative to the pack folder
  };
  // Ids match without regard to case, and an id that fits several rows takes the first:
  // "siglip-embedding" feeds SigLIP, not the embedding setting. For faces the path decides, so
  // "face.sface" with yunet.onnx feeds ORVIX_YUNET_MODEL. Whisper and SigLIP folders with no
  // recognised model file are bound as folders, while speaker and VAD folders like that feed
  // nothing. A path that doesn't exist feeds nothing either.
  const std::vector<Case> cases = {
      {"ASR.ONNX-ZH", "asr", {"asr/"}, "ORVIX_ASR_ONNX_DIR", "asr"},
      {"asr.whisper-en", "wh", {"wh/ggml-base.bin", "wh/ggml-small.bin"}, "ORVIX_WHISPER_MODEL", "wh/ggml-small.bin"},
      {"whisper", "wh2", {"wh2/notes.txt"}, "ORVIX_WHISPER_MODEL", "wh2"},
      {"model_asr_en", "w.txt", {"w.txt"}, "", ""},
      {"SenseVoice-small", "sv", {"sv/"}, "ORVIX_SENSEVOICE_MODEL", "sv"},
      {"speaker.diar", "spk", {"spk/segmentation.onnx", "spk/model.onnx"}, "ORVIX_DIARIZE_ONNX", "spk/segmentation.onnx"},
      {"pyannote-3", "pya", {"pya/model.onnx"}, "ORVIX_DIARIZE_ONNX", "pya/model.onnx"},
      {"x.spk", "empty-spk", {"empty-spk/"}, "", ""},
      {"ppocr-v4", "ocr", {"ocr/"}, "ORVIX_OCR_ONNX", "ocr"},
      {"siglip-embedding", "sig", {"sig/onnx/model.onnx"}, "ORVIX_SIGLIP_MODEL", "sig/onnx/model.onnx"},
      {"siglip-base", "sig2", {"sig2/readme.md"}, "ORVIX_SIGLIP_MODEL", "sig2"},
      {"siglip-v2", "sig3", {"sig3/model.onnx", "sig3/siglip.onnx"}, "ORVIX_SIGLIP_MODEL", "sig3/siglip.onnx"},
      {"llm.qwen", "llm", {"llm/b.gguf", "llm/a.gguf", "llm/a.txt"}, "ORVIX_GGUF_MODEL", "llm/a.gguf"},
      {"Qwen2-Instruct", "q.bin", {"q.bin"}, "ORVIX_GGUF_MODEL", "q.bin"},
      {"embed.minilm", "emb", {"emb/"}, "ORVIX_EMBED_MODEL", "emb"},
      {"text-embedding", "emb2", {"emb2/"}, "ORVIX_EMBED_MODEL", "emb2"},
      {"face.sface", "yunet.onnx", {"yunet.onnx"}, "ORVIX_YUNET_MODEL", "yunet.onnx"},
      {"insightface", "sface.onnx", {"sface.onnx"}, "ORVIX_SFACE_MODEL", "sface.onnx"},
      {"transnetv2", "shots", {"shots/"}, "ORVIX_TRANSNET_ONNX", "shots"},
      {"silero-vad", "vad", {"vad/readme.md"}, "", ""},
      {"gv_medium", "vad2", {"vad2/silero_vad.onnx"}, "ORVIX_VAD_MODEL", "vad2/silero_vad.onnx"},
      {"vad.file", "v.onnx", {"v.onnx"}, "ORVIX_VAD_MODEL", "v.onnx"},
      {"ocr.missing", "not-there", {}, "", ""},
      {"something-else", "other", {"other/"}, "", ""},
  };
  std::vector<std::pair<std::string, std::string>> modules;
  for (const auto& c : cases) {
    modules.emplace_back(c.id, c.path);
    for (const auto& file : c.files) {
      // A trailing slash makes an empty folder, which is how the cases tell a bare folder from one
      // holding files.
      if (file.ends_with("/")) {
        fs::create_directories(root + "/" + file);
      } else {
        touch(root + "/" + file);
      }
    }
  }
  EXPECT_EQ(add_pack("all", "pro", "2024-01-01 10:00:00", modules), root);
  sync();
  std::map<std::string, json> by_id;
  const auto report = bindings_file();
  // The report is sorted by id, not in manifest order, so modules are looked up by id.
  for (const auto& module : report["modules"]) by_id[module["id"]] = module;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto& module = by_id[c.id];
    // The joined path is reported for modules that feed nothing too, even for "ocr.missing", whose
    // target does not exist.
    EXPECT_EQ(module["resolvedPath"], root + "/" + c.path);
    if (c.key.empty()) {
      EXPECT_EQ(module["env"], json::array());
    } else {
      // Checked in the module's own entry and not through setting(), because several cases share a
      // setting and only one of them can hold it. Both Whisper ids, for example, list
      // ORVIX_WHISPER_MODEL here.
      EXPECT_EQ(module["env"], json::array({{{"key", c.key}, {"path", root + "/" + c.bound}}}));
    }
  }
}

// The model lies outside the pack folder, so joining its path to that folder as for a relative one
// would give a wrong location.
TEST_F(Bindings, AnAbsoluteModulePathIsUsedAsItStands) {
  const auto model = lib.dir.file("elsewhere/model.gguf");
  touch(model);
  add_pack("abs", "standard", "2024-01-01 10:00:00", {{"llm.local", model}});
  sync();
  EXPECT_EQ(setting("ORVIX_GGUF_MODEL"), model);
  EXPECT_EQ(bindings_file()["modules"][0]["resolvedPath"], model);
}

TEST(ModelFiles, WhisperFilesRankSmallThenBaseThenTheRest) {
  testing::TempDir dir;
  struct Case {
    std::vector<std::string> names;
    std::string expected;  // empty: none
  };
  // "ggml-base.en.bin" still ranks as base and beats large. Among the rest, the name order
  // decides: large comes before tiny. The fourth case has three near misses: a wrong ending, a
  // missing "ggml-" prefix and a prefix in capitals.
  const std::vector<Case> cases = {
      {{"ggml-base.bin", "ggml-small.bin"}, "ggml-small.bin"},
      {{"ggml-large.bin", "ggml-base.en.bin"}, "ggml-base.en.bin"},
      {{"ggml-tiny.bin", "ggml-large.bin"}, "ggml-large.bin"},
      {{"ggml-small.bin.part", "model-small.bin", "GGML-small.bin"}, ""},
      {{}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder per case keeps files from earlier cases out of the search.
    auto folder = dir.file("case" + std::to_string(n++));
    fs::create_directories(folder);
    for (const auto& name : c.names) touch(folder + "/" + name);
    auto found = model_runtime::find_ggml_bin(folder);
    // An empty string stands for no result on both sides, so one comparison covers found and not
    // found.
    EXPECT_EQ(found.value_or(""), c.expected.empty() ? "" : folder + "/" + c.expected) << folder;
  }
  // A folder that doesn't exist gives no result and does not throw.
  EXPECT_EQ(model_runtime::find_ggml_bin(dir.file("absent")), std::nullopt);
}

TEST(ModelFiles, PictureAndLanguageModelFilesInsideAModulePath) {
  testing::TempDir dir;
  touch(dir.file("sig/vision_model.onnx"));
  touch(dir.file("sig/onnx/model.onnx"));
  // Both candidates exist, and vision_model.onnx at the top wins over onnx/model.onnx. A path that
  // already names a model file comes back unchanged.
  EXPECT_EQ(model_runtime::resolve_siglip_file(dir.file("sig")), dir.file("sig/vision_model.onnx"));
  EXPECT_EQ(model_runtime::resolve_siglip_file(dir.file("sig/onnx/model.onnx")), dir.file("sig/onnx/model.onnx"));
  EXPECT_EQ(model_runtime::resolve_siglip_file(dir.file("nothing")), std::nullopt);

  touch(dir.file("llm/model.GGUF"));
  touch(dir.file("llm/.gguf"));
  // Neither file qualifies: the ending is matched in lower case only, and ".gguf" has no name in
  // front of it.
  EXPECT_EQ(model_runtime::resolve_gguf_file(dir.file("llm")), std::nullopt);
  // Naming the file directly doesn't relax the rule on the ending. The binding run is more
  // lenient, as the "Qwen2-Instruct" case above shows by binding q.bin itself.
  EXPECT_EQ(model_runtime::resolve_gguf_file(dir.file("llm/model.GGUF")), std::nullopt);
  touch(dir.file("llm/q4.gguf"));
  // The two rejected files are still in the folder, so this also shows that they don't get in the
  // way of a proper one.
  EXPECT_EQ(model_runtime::resolve_gguf_file(dir.file("llm")), dir.file("llm/q4.gguf"));
}

}  // namespace model_bindings_test
}  // namespace orvix
