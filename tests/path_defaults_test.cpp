// Model, tool and sidecar-script settings filled from what is installed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config.hpp"
#include "env_paths.hpp"
#include "people.hpp"
#include "path_defaults.hpp"
#include "support.hpp"

namespace orvix {
namespace path_defaults_test {

using testing::EnvGuard;
using testing::TempDir;

// Checks how blank settings get filled from files on disk: a test lays out model or tool files in
// a temporary folder, runs the fill, then reads the result back through config::setting_or_env.
// The fill writes to a process-wide override map, so the map is reset around each test. The names
// below are blanked first, because a value inherited from the developer's shell would count as the
// user's own and block the fill.
const char* const kSettings[] = {
    "ORVIX_DIARIZE_ONNX", "ORVIX_DIARIZE_EMBED_ONNX", "ORVIX_YUNET_MODEL",  "ORVIX_SFACE_MODEL",
    "ORVIX_OCR_ONNX",     "ORVIX_SIGLIP_MODEL",       "ORVIX_FACE_HASH_EMBED", "ORVIX_WHISPER_BIN",
    "ORVIX_LLAMA_BIN",    "ORVIX_OCR_BIN",            "ORVIX_RERANK_BIN",   "ORVIX_ML_SIDECAR_BIN",
    "ORVIX_FACE",         "ORVIX_FACE_DEMO",          "ORVIX_REPO_ROOT"};

class PathDefaults : public ::testing::Test {
 protected:
  // Reset first, so overrides left by an earlier test in the same process cannot answer for this
  // one.
  void SetUp() override {
    config::reset_for_tests();
    for (const char* name : kSettings) guards_.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
  }
  // Runs after the test body, when the body's own guards are already gone but the ones in guards_
  // still hold.
  void TearDown() override { config::reset_for_tests(); }

  // Creates the file (and its folders) under the data directory.
  std::string install(const std::string& relative, const std::string& content = "model") {
    std::string path = data_.file(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing::write_text(path, content);
    return path;
  }

  TempDir data_;
  // Kept as a member so the blanking lasts for the whole test body; a guard made inside a test
  // lies on top of these and is undone first.
  std::vector<std::unique_ptr<EnvGuard>> guards_;
};

// The output has one NAME=value line per variable, so a search for "\nNAME=value\n" matches a
// whole line and not part of a longer value.
std::string child_env() { return process::run(config::command_with_settings("/usr/bin/env")).out; }

TEST_F(PathDefaults, InstalledModelsFillBlankSettingsAndAChildSeesThem) {
  auto segmentation = install("models/diarize/pyannote-pack/segmentation.onnx");
  // A second .onnx file in the same pack: segmentation.onnx must still be the one chosen.
  install("models/diarize/pyannote-pack/model.onnx");
  auto wespeaker = install("models/diarize/wespeaker/wespeaker.onnx");
  auto yunet = install("models/face/yunet/face_detection_yunet.onnx");
  install("models/face/yunet/README.txt");
  auto sface = install("models/face/sface/face_recognition_sface.onnx");
  install("models/ocr/ppocr-lite/rec.onnx");
  auto siglip = install("models/siglip/siglip-base/model.onnx");

  configure_model_paths(data_.path());

  EXPECT_EQ(config::setting_or_env("ORVIX_DIARIZE_ONNX"), segmentation);
  EXPECT_EQ(config::setting_or_env("ORVIX_DIARIZE_EMBED_ONNX"), wespeaker);
  EXPECT_EQ(config::setting_or_env("ORVIX_YUNET_MODEL"), yunet);
  EXPECT_EQ(config::setting_or_env("ORVIX_SFACE_MODEL"), sface);
  // The OCR setting takes the folder that holds rec.onnx, while the other model settings take the
  // file itself.
  EXPECT_EQ(config::setting_or_env("ORVIX_OCR_ONNX"), data_.file("models/ocr/ppocr-lite"));
  EXPECT_EQ(config::setting_or_env("ORVIX_SIGLIP_MODEL"), siglip);
  // Face models are now present and the switch was blank, so the fill turns the hash embedding off
  // explicitly.
  EXPECT_EQ(config::setting_or_env("ORVIX_FACE_HASH_EMBED"), "0");
  // Written to the override map, never to the process environment.
  EXPECT_EQ(std::getenv("ORVIX_DIARIZE_ONNX"), nullptr);
  auto env = child_env();
  EXPECT_NE(env.find("\nORVIX_DIARIZE_ONNX=" + segmentation + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nORVIX_OCR_ONNX=" + data_.file("models/ocr/ppocr-lite") + "\n"), std::string::npos);
}

TEST_F(PathDefaults, UserValuesAreKeptAndBlankOnesReplaced) {
  auto segmentation = install("models/diarize/pyannote-pack/segmentation.onnx");
  install("models/diarize/wespeaker/embedding.onnx");
  // With a face model installed, a blank hash switch would become "0"; this makes the "1" expected
  // below a real test of keeping the user's value.
  install("models/face/sface/sface.onnx");
  EnvGuard user("ORVIX_DIARIZE_ONNX", "/my/own/model.onnx");
  // Only spaces, which counts as blank and is replaced, unlike the path above.
  EnvGuard blank("ORVIX_DIARIZE_EMBED_ONNX", "  ");
  EnvGuard hash("ORVIX_FACE_HASH_EMBED", "1");

  configure_model_paths(data_.path());

  EXPECT_EQ(config::setting_or_env("ORVIX_DIARIZE_ONNX"), "/my/own/model.onnx");
  EXPECT_EQ(config::setting_or_env("ORVIX_DIARIZE_EMBED_ONNX"), data_.file("models/diarize/wespeaker/embedding.onnx"));
  EXPECT_EQ(config::setting_or_env("ORVIX_FACE_HASH_EMBED"), "1");
  (void)segmentation;
}

// Each entry is a near miss: an upper-case extension, a text file, folders named like model files,
// a capital S in the file name, and an empty model folder.
TEST_F(PathDefaults, OnlyExactMatchesCount) {
  install("models/face/yunet/FACE.ONNX");
  install("models/face/yunet/notes.txt");
  std::filesystem::create_directories(data_.file("models/face/sface/dir.onnx"));
  install("models/diarize/pyannote-pack/Segmentation.onnx");
  std::filesystem::create_directories(data_.file("models/ocr/ppocr-lite/det.onnx"));
  std::filesystem::create_directories(data_.file("models/siglip/siglip-base"));

  configure_model_paths(data_.path());

  for (const char* name : {"ORVIX_YUNET_MODEL", "ORVIX_SFACE_MODEL", "ORVIX_DIARIZE_ONNX", "ORVIX_OCR_ONNX",
                           "ORVIX_SIGLIP_MODEL", "ORVIX_FACE_HASH_EMBED"}) {
    // The hash switch is in this list too: it stays unset rather than "0", which shows that
    // neither near miss was taken for a face model.
    EXPECT_EQ(config::setting_or_env(name), std::nullopt) << name;
  }
}

TEST_F(PathDefaults, DevToolsAndSidecarScripts) {
  // Without a dev-tools folder nothing changes.
  EnvGuard whisper("ORVIX_WHISPER_BIN", "/opt/whisper-cli");
  configure_dev_tools(data_.path());
  EXPECT_EQ(config::setting_or_env("ORVIX_LLAMA_BIN"), std::nullopt);

  auto llama = install("dev-tools/llama-cli", "#!/bin/sh\n");
  install("dev-tools/whisper-cli", "#!/bin/sh\n");
  // The same call as before, now with the folder in place, so the difference comes from the files
  // alone.
  configure_dev_tools(data_.path());
  EXPECT_EQ(config::setting_or_env("ORVIX_LLAMA_BIN"), llama);
  // A whisper-cli exists in dev-tools as well, but the value set beforehand wins.
  EXPECT_EQ(config::setting_or_env("ORVIX_WHISPER_BIN"), "/opt/whisper-cli");

  TempDir repo;
  std::filesystem::create_directories(repo.file("tools"));
  testing::write_text(repo.file("tools/ocr_onnx.py"), "print()\n");
  testing::write_text(repo.file("tools/rerank_onnx.py"), "print()\n");
  // Points the script search at the temporary repository, which holds only the OCR and rerank
  // scripts.
  EnvGuard root("ORVIX_REPO_ROOT", repo.path());
  EnvGuard rerank("ORVIX_RERANK_BIN", "/mine/rerank.py");
  configure_sidecar_scripts();
  EXPECT_EQ(config::setting_or_env("ORVIX_OCR_BIN"), repo.file("tools/ocr_onnx.py"));
  EXPECT_EQ(config::setting_or_env("ORVIX_RERANK_BIN"), "/mine/rerank.py");
  // The ML and diarization sidecar scripts ship in the engine's own tools folder, which the search finds.
  for (const auto& [setting, script] : {std::pair{"ORVIX_ML_SIDECAR_BIN", "/tools/ml_sidecar.py"},
                                        std::pair{"ORVIX_DIARIZE_BIN", "/tools/diarize_onnx.py"}}) {
    auto sidecar = config::setting_or_env(setting);
    // Stops the test here if nothing was found, since the next lines dereference the value.
    ASSERT_TRUE(sidecar) << setting;
    // Only the end of the path is compared, because the engine's checkout can lie anywhere.
    EXPECT_TRUE(sidecar->ends_with(script)) << *sidecar;
    EXPECT_TRUE(env_paths::is_regular_file(*sidecar)) << *sidecar;
  }
}

TEST_F(PathDefaults, FaceHashInterimIsSwitchedOffOnlyWhenItWasSwitchedOnHere) {
  people::enable_face_hash_interim();
  EXPECT_EQ(config::setting_or_env("ORVIX_FACE_HASH_EMBED"), "1");

  // A face model arrives later (a pack install runs the fill again).
  install("models/face/yunet/yunet.onnx");
  // Must exist before the fill runs, or the message it prints would be missed.
  testing::CaptureStderr err;
  configure_model_paths(data_.path());
  // The interim value is removed, not set to "0" as in the case where the switch started out
  // blank.
  EXPECT_EQ(config::setting_or_env("ORVIX_FACE_HASH_EMBED"), std::nullopt);
  EXPECT_EQ(config::get_setting_override("ORVIX_FACE_HASH_EMBED").kind, config::Override::Kind::unset);
  EXPECT_NE(err.text().find("face models installed: hash embed interim off"), std::string::npos);

  // A user's own switch is never taken back.
  config::reset_for_tests();
  // The same "1" as the interim wrote, with the face model still installed: the value alone cannot
  // tell the two apart, so what matters is who set it.
  EnvGuard user("ORVIX_FACE_HASH_EMBED", "1");
  configure_model_paths(data_.path());
  EXPECT_EQ(config::setting_or_env("ORVIX_FACE_HASH_EMBED"), "1");
}

// Each block sets one condition that must keep the interim off, and its guard ends with the block,
// so the conditions are tested one at a time.
TEST_F(PathDefaults, FaceHashInterimStaysOffWhenFacesAreOffOrInDemo) {
  {
    EnvGuard off("ORVIX_FACE", "off");
    people::enable_face_hash_interim();
    EXPECT_EQ(config::setting_or_env("ORVIX_FACE_HASH_EMBED"), std::nullopt);
  }
  {
    EnvGuard demo("ORVIX_FACE_DEMO", "1");
    people::enable_face_hash_interim();
    EXPECT_EQ(config::setting_or_env("ORVIX_FACE_HASH_EMBED"), std::nullopt);
  }
  {
    // The test creates no file at this path; having the setting filled is enough to make the
    // interim unnecessary.
    EnvGuard model("ORVIX_SFACE_MODEL", "/m/sface.onnx");
    people::enable_face_hash_interim();
    EXPECT_EQ(config::setting_or_env("ORVIX_FACE_HASH_EMBED"), std::nullopt);
  }
}

}  // namespace path_defaults_test
}  // namespace orvix
