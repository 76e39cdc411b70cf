// whisper.cpp set-up: the model file by tier (through the real engine's
// "engine.setTier"), the program lookup, the GPU switches, the detection of a
// CUDA build and the compute-unit status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "providers/asr_router.hpp"
#include "providers/whisper_cpp.hpp"
#include "support.hpp"

namespace orvix {
namespace whisper_setup_test {

namespace fs = std::filesystem;
namespace wc = providers::whisper_cpp;
using json = nlohmann::json;
using testing::EnvGuard;
using testing::TempDir;

// Lets a test compare a thrown message with EXPECT_EQ. A body that returns normally gives "(no
// error)", so a missing throw shows up as a text mismatch. Only Error is caught; another exception
// type escapes to gtest and fails the test.
std::string error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// Puts `body` on the line after the shebang and sets mode 0755 so that the file can be run. The
// body may carry extra bytes in a shell comment, as the CUDA detection test does.
void make_executable(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  testing::write_text(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// gtest builds a new fixture for each test, so these guards clear the settings before SetUp runs.
// Every name the tests pass to ::setenv has a guard here; a test that sets another name needs its
// own guard, or the value leaks into later tests.
class WhisperSetup : public ::testing::Test {
 protected:
  TempDir dir_;
  EnvGuard bin_{"ORVIX_WHISPER_BIN", std::nullopt};
  EnvGuard model_{"ORVIX_WHISPER_MODEL", std::nullopt};
  EnvGuard gpu_{"ORVIX_WHISPER_GPU", std::nullopt};
  EnvGuard ngl_{"ORVIX_WHISPER_NGL", std::nullopt};
  EnvGuard ngl_default_{"ORVIX_WHISPER_NGL_DEFAULT", std::nullopt};
  EnvGuard device_{"ORVIX_WHISPER_GPU_DEVICE", std::nullopt};
  EnvGuard metal_{"ORVIX_METAL", std::nullopt};
  EnvGuard tier_{"ORVIX_TIER", std::nullopt};
  EnvGuard data_{"ORVIX_DATA_DIR", std::nullopt};
  EnvGuard runtime_{"ORVIX_GPU_RUNTIME", std::nullopt};
  EnvGuard asr_{"ORVIX_ASR", std::nullopt};

  void SetUp() override {
    config::reset_for_tests();
    // The automatic GPU decision is remembered per program, so one left by an earlier test could
    // stand in for a fresh detection.
    wc::reset_gpu_memo_for_tests();
  }
  void TearDown() override {
    config::reset_for_tests();
    wc::reset_gpu_memo_for_tests();
  }
};

// ---- model by tier -------------------------------------------------------------

TEST_F(WhisperSetup, SetTierAnswersTheModelOfTheTierOrder) {
  struct Case {
    std::string name;
    std::string tier;
    std::vector<std::pair<std::string, std::size_t>> files;  // name, size
    json expected;                                           // a file name, or null
  };
  // Large enough to be taken for a model, whereas the 800 bytes of the last row are not. The exact
  // number does not matter otherwise.
  const std::size_t big = 4096;
  // Each row but the last offers several files, so the answer shows the order and not just what
  // exists. In the second row the ".aria2" file beside q5_0 marks it as unfinished, and the choice
  // falls to small, although q5_0 itself has full size.
  const std::vector<Case> cases = {
      {"standard takes q5_0 before small", "standard",
       {{"ggml-large-v3-turbo-q5_0.bin", big}, {"ggml-small.bin", big}}, "ggml-large-v3-turbo-q5_0.bin"},
      {"a download in progress is passed over", "standard",
       {{"ggml-large-v3-turbo-q5_0.bin", big}, {"ggml-large-v3-turbo-q5_0.bin.aria2", 10}, {"ggml-small.bin", big}},
       "ggml-small.bin"},
      {"pro prefers the full turbo model", "pro",
       {{"ggml-large-v3-turbo.bin", big}, {"ggml-large-v3-turbo-q8_0.bin", big}, {"ggml-small.bin", big}},
       "ggml-large-v3-turbo.bin"},
      {"standard prefers q8_0", "standard",
       {{"ggml-large-v3-turbo.bin", big}, {"ggml-large-v3-turbo-q8_0.bin", big}}, "ggml-large-v3-turbo-q8_0.bin"},
      {"lite prefers q5_0", "lite",
       {{"ggml-large-v3-turbo.bin", big}, {"ggml-large-v3-turbo-q5_0.bin", big}}, "ggml-large-v3-turbo-q5_0.bin"},
      {"base before tiny", "pro", {{"ggml-tiny.bin", big}, {"ggml-base.bin", big}}, "ggml-base.bin"},
      {"an 800-byte file is not a model", "standard", {{"ggml-small.bin", 800}}, nullptr},
  };
  for (const auto& c : cases) {
    // A folder per row keeps the models of one row from competing in the next.
    TempDir data;
    fs::create_directories(data.file("models/whisper"));
    // Filler bytes are enough: the choice rests on file name and size, not on a valid model
    // header.
    for (const auto& [name, size] : c.files) testing::write_text(data.file("models/whisper/" + name), std::string(size, 'x'));
    auto lines = testing::stdio_reply_lines(
        data.path(), {json{{"method", "engine.setTier"}, {"params", {{"tier", c.tier}}}}});
    // at(0) throws when the engine gave no reply, which fails the test instead of reading past the
    // end.
    json result = json::parse(lines.at(0))["result"];
    EXPECT_EQ(result["tier"], c.tier) << c.name;
    // The engine answers with a full path, so a file name is completed with this row's data
    // folder; null stays null and means that no model was found.
    json expected = c.expected.is_null() ? json(nullptr) : json(data.file("models/whisper/" + c.expected.get<std::string>()));
    EXPECT_EQ(result["whisperModel"], expected) << c.name << ": " << lines[0];
  }
}

TEST_F(WhisperSetup, ModelErrorsNameTheSettingOrTheFolder) {
  // The folder is still empty here. "{dataDir}" is literal text in the message, not a placeholder
  // that gets filled in.
  EXPECT_EQ(error_text([&] { wc::find_model(dir_.path()); }),
            "no whisper model — set ORVIX_WHISPER_MODEL or place ggml-small.bin under {dataDir}/models/whisper/");
  ::setenv("ORVIX_WHISPER_MODEL", dir_.file("absent.bin").c_str(), 1);
  EXPECT_EQ(error_text([&] { wc::find_model(dir_.path()); }), "ORVIX_WHISPER_MODEL not found: " + dir_.file("absent.bin"));
  // Far shorter than the 800 bytes refused in the folder search, yet accepted: the size limit does
  // not apply to a file named by the setting.
  testing::write_text(dir_.file("tiny.bin"), "short is fine when named");
  ::setenv("ORVIX_WHISPER_MODEL", dir_.file("tiny.bin").c_str(), 1);
  EXPECT_EQ(wc::find_model(dir_.path()), dir_.file("tiny.bin"));
}

// ---- the program ---------------------------------------------------------------

TEST_F(WhisperSetup, ProgramLookupOrder) {
  // The folder names matter: a program called "main" is taken only under a whisper folder, so one
  // of the two has "whisper" in its name and the other does not.
  const std::string plain = dir_.file("plain");
  const std::string named = dir_.file("whisper-build");
  struct Case {
    std::string name;
    std::vector<std::string> programs;  // paths to create
    std::string path;                   // PATH
    std::string expected;               // a path, or the error text
  };
  // In the first row plain/whisper comes earlier in PATH, yet named/whisper-cli wins: the program
  // name is decided before the folder order. The second row puts whisper and main in the same
  // folder to rank those two.
  const std::vector<Case> cases = {
      {"whisper-cli first", {plain + "/whisper", named + "/whisper-cli"}, plain + ":" + named, named + "/whisper-cli"},
      {"then whisper", {plain + "/whisper", plain + "/main"}, plain, plain + "/whisper"},
      {"main under a whisper folder", {named + "/main"}, plain + ":" + named, named + "/main"},
      {"main elsewhere is not taken", {plain + "/main"}, plain, "whisper.cpp CLI not in PATH — set ORVIX_WHISPER_BIN"},
  };
  for (const auto& c : cases) {
    // Both folders go before each row, because a program left by the previous row could win the
    // lookup. The named folder comes back only when the row creates a program in it.
    fs::remove_all(plain);
    fs::remove_all(named);
    fs::create_directories(plain);
    for (const auto& p : c.programs) make_executable(p, "exit 0");
    // Replaces PATH entirely, so that a whisper.cpp installed on the machine cannot be found.
    EnvGuard path{"PATH", c.path};
    std::string got;
    try {
      got = wc::find_bin();
    } catch (const Error& e) {
      // The message takes the place of the path, so one `expected` field covers both outcomes.
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // The last row removed this folder and did not create it again, so PATH offers no program
  // either.
  EnvGuard path{"PATH", named};
  ::setenv("ORVIX_WHISPER_BIN", dir_.file("nowhere").c_str(), 1);
  EXPECT_EQ(error_text([] { wc::find_bin(); }), "ORVIX_WHISPER_BIN not found: " + dir_.file("nowhere"));
  // The router turns the error that find_bin throws into an empty executable and `ready` false; an
  // exception here would fail the test.
  auto setup = providers::asr_router::whisper_setup(dir_.path());
  EXPECT_EQ(setup.executable, std::nullopt);
  EXPECT_FALSE(setup.ready);
}

TEST_F(WhisperSetup, ACudaBuildInTheRuntimeFolderNeedsAnNvidiaGpu) {
  // The CUDA build lies in the data directory's development tools, but this
  // machine has no NVIDIA GPU: the configured program is used.
  const std::string cuda = dir_.file("data/dev-tools/whisper-cuda/v1/whisper-cli");
  make_executable(cuda, "exit 0");
  // An empty library beside the program is enough to mark it as a CUDA build, which leaves the
  // absent GPU as the reason for passing it over.
  testing::write_text(dir_.file("data/dev-tools/whisper-cuda/v1/libggml-cuda.so"), "");
  const std::string configured = dir_.file("bin/whisper-cli");
  make_executable(configured, "exit 0");
  ::setenv("ORVIX_DATA_DIR", dir_.file("data").c_str(), 1);
  ::setenv("ORVIX_WHISPER_BIN", configured.c_str(), 1);
  ::setenv("ORVIX_TIER", "pro", 1);
  // The tier is pro because lite ignores the runtime folder even with a GPU, and would give the
  // same answer for another reason.
  EXPECT_EQ(wc::find_bin(), configured);
}

// ---- GPU switches ----------------------------------------------------------------

TEST_F(WhisperSetup, GpuSwitchesAsTables) {
  // One value is read by two functions with different rules. " off " and "FALSE" force the GPU
  // off, so spaces and case are ignored there. "True" switches it on but " true " does not, so
  // spaces count on that side. "no" and "yes" are neither, and leave the GPU unused without
  // forcing it off.
  struct Forced {
    std::optional<std::string> value;
    bool forced_off;
    bool usable;  // with no CUDA build and no NVIDIA GPU here
  };
  for (const auto& c : std::vector<Forced>{{" off ", true, false},
                                           {"FALSE", true, false},
                                           {"0", true, false},
                                           {"no", false, false},
                                           {"yes", false, false},
                                           {" true ", false, false},
                                           {"True", false, true},
                                           {"1", false, true},
                                           {std::nullopt, false, false}}) {
    EnvGuard gpu{"ORVIX_WHISPER_GPU", c.value};
    EXPECT_EQ(wc::gpu_forced_off(), c.forced_off) << c.value.value_or("<unset>");
    EXPECT_EQ(wc::gpu_usable(), c.usable) << c.value.value_or("<unset>");
  }

  // A blank count gives no layers even with the GPU on, while "abc" counts as not set: with the
  // GPU on it falls back to the default of 99, otherwise to none. A valid number is used whatever
  // the switch says, and is capped, so 1500 becomes 999.
  struct Layers {
    std::optional<std::string> ngl;
    std::optional<std::string> gpu;
    std::optional<std::uint32_t> expected;
  };
  for (const auto& c : std::vector<Layers>{{"", "1", std::nullopt},
                                           {"  ", "1", std::nullopt},
                                           {"1500", std::nullopt, 999},
                                           {" +40 ", std::nullopt, 40},
                                           {"abc", "1", 99},
                                           {"abc", std::nullopt, std::nullopt},
                                           {std::nullopt, "1", 99},
                                           {std::nullopt, "0", std::nullopt}}) {
    EnvGuard ngl{"ORVIX_WHISPER_NGL", c.ngl};
    EnvGuard gpu{"ORVIX_WHISPER_GPU", c.gpu};
    EXPECT_EQ(wc::gpu_layers(), c.expected) << c.ngl.value_or("<unset>") << " gpu=" << c.gpu.value_or("<unset>");
  }

  // The default count is held between 1 and 99, a tighter range than for ORVIX_WHISPER_NGL: "0"
  // becomes 1 and "250" becomes 99. Blank or unreadable text gives 99.
  for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, std::uint32_t>>{
           {"0", 1}, {"250", 99}, {" 12 ", 12}, {"", 99}, {"abc", 99}, {std::nullopt, 99}}) {
    EnvGuard fallback{"ORVIX_WHISPER_NGL_DEFAULT", value};
    EXPECT_EQ(wc::default_gpu_layers(), expected) << value.value_or("<unset>");
  }
  {
    // With the GPU on and no explicit count, gpu_layers takes this default, here 7 instead of 99.
    EnvGuard fallback{"ORVIX_WHISPER_NGL_DEFAULT", "7"};
    EnvGuard gpu{"ORVIX_WHISPER_GPU", "1"};
    EXPECT_EQ(wc::gpu_layers(), 7u);
  }
}

// The automatic decision reads a CUDA build beside the program, in its bytes
// or in "ldd" output; it is remembered per program.
TEST_F(WhisperSetup, CudaBuildDetection) {
  const std::string tools = dir_.file("tools");
  make_executable(tools + "/ldd", "case \"$1\" in\n"
                                  "  *linked*) echo '\tlibcudart.so.12 => /opt/cuda/libcudart.so.12 (0x1)' ;;\n"
                                  "  *missing*) echo '\tlibggml-cuda.so => not found' ;;\n"
                                  "  *) echo '\tlibc.so.6 => /lib/libc.so.6 (0x1)' ;;\n"
                                  "esac");
  struct Case {
    std::string name;
    std::string folder;
    std::string bytes;
    bool library_beside;
    bool cuda;
  };
  // Each positive row supplies a single sign of CUDA, so a broken check cannot hide behind
  // another. In the "missing" row ldd names the CUDA library but as "not found", and that does not
  // count.
  const std::vector<Case> cases = {
      {"a CUDA library beside it", "beside", "", true, true},
      {"the CUDA init symbol in its bytes", "symbol", "..ggml_cuda_init..", false, true},
      {"the CUDA runtime named in its bytes", "runtime", "..libcudart.so.12..", false, true},
      {"ldd lists the CUDA runtime", "linked", "", false, true},
      {"ldd cannot find the CUDA library", "missing", "", false, false},
      {"a CPU build", "cpu", "", false, false},
  };
  for (const auto& c : cases) {
    const std::string exe = dir_.file(c.folder + "/whisper-cli");
    // The bytes sit in a shell comment after "exit 0": they are part of the file for the byte
    // search, and the script still runs.
    make_executable(exe, "exit 0 # " + c.bytes);
    if (c.library_beside) testing::write_text(dir_.file(c.folder + "/libggml-cuda.so"), "");
    EnvGuard bin{"ORVIX_WHISPER_BIN", exe};
    // The tools folder comes first so that its ldd is found before the system's.
    EnvGuard path{"PATH", tools + ":/usr/bin:/bin"};
    std::string log;
    {
      testing::CaptureStderr capture;
      // Without an NVIDIA GPU the result is false in every row, so the verdict on the build can be
      // read only from the log line. The second call must be answered from memory.
      EXPECT_FALSE(wc::gpu_usable()) << c.name << ": no NVIDIA GPU here";
      EXPECT_FALSE(wc::gpu_usable()) << c.name;
      log = capture.text();
    }
    // fmt writes a bool as true or false, so the "symbol" row expects "cuda_build=true metal=false
    // gpu=false".
    auto expected = fmt::format("whisper gpu auto cuda_build={} metal=false gpu=false bin={}", c.cuda, exe);
    auto first = log.find(expected);
    EXPECT_NE(first, std::string::npos) << c.name << ": " << log;
    // The search resumes one character after the first match, so only a second detection line can
    // be found.
    EXPECT_EQ(log.find("whisper gpu auto", first + 1), std::string::npos) << c.name << ": detected twice\n" << log;
  }
}

// Metal exists only in builds for macOS: whatever ORVIX_METAL says, a CPU
// build here runs on the CPU.
TEST_F(WhisperSetup, MetalDoesNotCountOffMacOs) {
  // The checks below hold only away from macOS, so a Metal platform ends the test here.
  ASSERT_FALSE(wc::metal_platform());
  make_executable(dir_.file("cpu/whisper-cli"), "exit 0");
  EnvGuard bin{"ORVIX_WHISPER_BIN", dir_.file("cpu/whisper-cli")};
  for (const char* metal : {"1", "on"}) {
    EnvGuard setting{"ORVIX_METAL", metal};
    // Both rounds use the same program path; without this reset the second value would be answered
    // from the first round's memory.
    wc::reset_gpu_memo_for_tests();
    EXPECT_FALSE(wc::gpu_usable()) << metal;
    EXPECT_EQ(wc::gpu_status()["asrComputeUnit"], "CPU") << metal;
  }
  EnvGuard on{"ORVIX_WHISPER_GPU", "1"};
  EXPECT_EQ(wc::gpu_status()["asrComputeUnit"], "CPU") << "a GPU switched on is no Metal build";
}

TEST_F(WhisperSetup, ComputeUnitStatusRows) {
  struct Case {
    std::string name;
    std::vector<std::string> beside;  // files next to the program
    std::optional<std::string> gpu;
    // When false, the row leaves ORVIX_WHISPER_BIN unset and the PATH folder without a program.
    bool program = true;
    json expected;
  };
  // Libraries are recognised by file name: the versioned "libggml-cuda.so.0" counts as CUDA, and
  // "ggml-vulkan.dll" counts as Vulkan even on this platform. The Vulkan row reports 99 layers
  // because the GPU is on and no count is set.
  const std::vector<Case> cases = {
      {"a CPU build", {}, std::nullopt, true,
       {{"asrComputeUnit", "CPU"},
        {"whisperBackendDetail", "CPU whisper.cpp build (no ggml-cuda next to binary)"},
        {"whisperCudaBundled", false},
        {"whisperDriverReady", false},
        {"whisperGpuEnabled", false},
        {"whisperGpuLayers", nullptr}}},
      {"no program", {}, std::nullopt, false,
       {{"asrComputeUnit", "MISSING"},
        {"whisperBackendDetail", "whisper.cpp binary not configured"},
        {"whisperCudaBundled", false},
        {"whisperDriverReady", false},
        {"whisperGpuEnabled", false},
        {"whisperGpuLayers", nullptr}}},
      {"CUDA build without a driver", {"libggml-cuda.so.0"}, std::nullopt, true,
       {{"asrComputeUnit", "CUDA_BLOCKED"},
        {"whisperBackendDetail", "ggml-cuda bundled but NVIDIA driver not available (install/update driver)"},
        {"whisperCudaBundled", true},
        {"whisperDriverReady", false},
        {"whisperGpuEnabled", false},
        {"whisperGpuLayers", nullptr}}},
      {"a Vulkan build switched on", {"ggml-vulkan.dll"}, "1", true,
       {{"asrComputeUnit", "VULKAN"},
        {"whisperBackendDetail", "ggml-vulkan present (enable ORVIX_WHISPER_GPU for -dev)"},
        {"whisperCudaBundled", false},
        {"whisperDriverReady", false},
        {"whisperGpuEnabled", true},
        {"whisperGpuLayers", 99}}},
  };
  for (const auto& c : cases) {
    // A new folder per row, since a library left beside the program would change the next row's
    // status.
    TempDir tools;
    const std::string exe = tools.file("whisper-cli");
    if (c.program) make_executable(exe, "exit 0");
    for (const auto& name : c.beside) testing::write_text(tools.file(name), "");
    EnvGuard bin{"ORVIX_WHISPER_BIN", c.program ? std::optional<std::string>(exe) : std::nullopt};
    EnvGuard path{"PATH", tools.path()};
    EnvGuard gpu{"ORVIX_WHISPER_GPU", c.gpu};
    // Compares the whole object, so a field added to the status must be added to every row.
    EXPECT_EQ(wc::gpu_status(), c.expected) << c.name;
  }
}

// At start-up the GPU is switched on only for a CUDA build on an NVIDIA GPU;
// with the GPU switched on by the user, the default layer count is filled in.
TEST_F(WhisperSetup, StartUpDetectionOnlyFillsWhatTheUserLeftOpen) {
  make_executable(dir_.file("cuda/whisper-cli"), "exit 0");
  testing::write_text(dir_.file("cuda/libggml-cuda.so"), "");
  EnvGuard bin{"ORVIX_WHISPER_BIN", dir_.file("cuda/whisper-cli")};
  wc::autodetect_gpu();
  // `absent` means that start-up wrote no override at all, not even a blank one.
  EXPECT_EQ(config::get_setting_override("ORVIX_WHISPER_GPU").kind, config::Override::Kind::absent)
      << "no NVIDIA GPU on this machine";
  EXPECT_EQ(config::get_setting_override("ORVIX_WHISPER_NGL").kind, config::Override::Kind::absent);
  {
    EnvGuard gpu{"ORVIX_WHISPER_GPU", "1"};
    EnvGuard fallback{"ORVIX_WHISPER_NGL_DEFAULT", "33"};
    wc::autodetect_gpu();
    // The environment still has no layer count; the 33 comes from the override that start-up wrote
    // from the default.
    EXPECT_EQ(config::setting_or_env("ORVIX_WHISPER_NGL"), "33");
  }
  // Drops the 33 written above, which would otherwise still be in force when the blank count is
  // tested.
  config::reset_for_tests();
  {
    EnvGuard gpu{"ORVIX_WHISPER_GPU", "1"};
    EnvGuard ngl{"ORVIX_WHISPER_NGL", ""};
    wc::autodetect_gpu();
    EXPECT_EQ(config::setting_or_env("ORVIX_WHISPER_NGL"), "") << "a blank count is the user's choice";
  }
  EnvGuard off{"ORVIX_WHISPER_GPU", "off"};
  config::reset_for_tests();
  wc::autodetect_gpu();
  // With the GPU forced off, start-up fills in no layer count.
  EXPECT_EQ(config::get_setting_override("ORVIX_WHISPER_NGL").kind, config::Override::Kind::absent);
}

// ---- with an NVIDIA GPU (the fake management library) ---------------------------------

bool is_gpu_child() { return std::getenv("WHISPER_GPU_CHILD_OUT") != nullptr; }

// Runs in a child of this test binary whose loader finds the fake NVIDIA
// management library, so the machine appears to have a GPU.
TEST(WhisperGpuChild, DISABLED_Observe) {
  // A plain TEST is needed here: the WhisperSetup fixture would clear the variables the parent
  // passes in. The assertion stops a run outside the parent, where there is no output path to
  // write to.
  ASSERT_TRUE(is_gpu_child());
  json seen;
  try {
    seen["bin"] = wc::find_bin();
  } catch (const Error& e) {
    // The message goes into "bin", so a failed lookup reaches the parent as a readable mismatch.
    seen["bin"] = e.what();
  }
  // The status must be taken before autodetect_gpu, which writes settings. With
  // ORVIX_WHISPER_GPU=yes the status still says CPU, while the setting read afterwards is "1".
  seen["status"] = wc::gpu_status();
  wc::autodetect_gpu();
  seen["gpuSetting"] = config::setting_or_env("ORVIX_WHISPER_GPU").value_or("<unset>");
  seen["nglSetting"] = config::setting_or_env("ORVIX_WHISPER_NGL").value_or("<unset>");
  // The result goes to a file because gtest prints its own report on standard output.
  testing::write_text(std::getenv("WHISPER_GPU_CHILD_OUT"), seen.dump());
}

TEST_F(WhisperSetup, WithAnNvidiaGpu) {
  const std::string cuda = dir_.file("cuda/whisper-cli");
  make_executable(cuda, "exit 0");
  testing::write_text(dir_.file("cuda/libggml-cuda.so"), "");
  const std::string cpu = dir_.file("cpu/whisper-cli");
  make_executable(cpu, "exit 0");
  const std::string runtime = dir_.file("data/dev-tools/whisper-cuda/whisper-cli");
  make_executable(runtime, "exit 0");
  testing::write_text(dir_.file("data/dev-tools/whisper-cuda/libggml-cuda.so.0"), "");
  // The fake library is expected in a "fake-nvml" folder beside the engine program. The loader
  // reads LD_LIBRARY_PATH when a process starts, so setting it in this process would come too
  // late; hence the child.
  const std::string nvml = (fs::path(testing::engine_bin()).parent_path() / "fake-nvml").string();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    // A key may be a path such as "status/asrComputeUnit", which checks one nested field; a plain
    // "status" compares the whole object.
    json expected;  // the fields of `seen` compared
  };
  // In the first row the GPU is already usable by detection, so start-up writes only the layer
  // count and ORVIX_WHISPER_GPU stays unset. The library path row keeps the fake library's folder
  // in front, because its value replaces the one set for every child. Its status stays CPU, as no
  // CUDA library lies beside the program, yet start-up switches the GPU on. In the runtime row the
  // CUDA build wins even over ORVIX_WHISPER_BIN.
  const std::vector<Case> cases = {
      {"a CUDA build switches the GPU on", {{"ORVIX_WHISPER_BIN", cuda}},
       {{"bin", cuda},
        {"status",
         {{"asrComputeUnit", "CUDA"},
          {"whisperBackendDetail", "ggml-cuda · GPU device 0"},
          {"whisperCudaBundled", true},
          {"whisperDriverReady", true},
          {"whisperGpuEnabled", true},
          {"whisperGpuLayers", 99}}},
        {"gpuSetting", "<unset>"},
        {"nglSetting", "99"}}},
      {"the device shown", {{"ORVIX_WHISPER_BIN", cuda}, {"ORVIX_WHISPER_GPU_DEVICE", "1"}},
       {{"status/whisperBackendDetail", "ggml-cuda · GPU device 1"}}},
      // A value that is neither on nor off leaves the GPU unused, until start-up
      // switches it on for the CUDA build it finds.
      {"a value that is not on", {{"ORVIX_WHISPER_BIN", cuda}, {"ORVIX_WHISPER_GPU", "yes"}},
       {{"status/asrComputeUnit", "CPU"},
        {"status/whisperBackendDetail", "ggml-cuda present; ORVIX_WHISPER_GPU not enabled"},
        {"status/whisperGpuEnabled", false},
        {"gpuSetting", "1"},
        {"nglSetting", "99"}}},
      {"forced off", {{"ORVIX_WHISPER_BIN", cuda}, {"ORVIX_WHISPER_GPU", " off "}},
       {{"status/asrComputeUnit", "CPU"}, {"gpuSetting", " off "}, {"nglSetting", "<unset>"}}},
      {"CUDA libraries on the library path", {{"ORVIX_WHISPER_BIN", cpu}, {"LD_LIBRARY_PATH", nvml + ":/opt/ggml-cuda/lib"}},
       {{"status/asrComputeUnit", "CPU"}, {"gpuSetting", "1"}, {"nglSetting", "99"}}},
      {"the CUDA build of the GPU runtime comes first",
       {{"ORVIX_WHISPER_BIN", cpu}, {"ORVIX_DATA_DIR", dir_.file("data")}, {"ORVIX_TIER", "standard"}},
       {{"bin", runtime}, {"status/asrComputeUnit", "CUDA"}}},
      {"not in the lite tier",
       {{"ORVIX_WHISPER_BIN", cpu}, {"ORVIX_DATA_DIR", dir_.file("data")}, {"ORVIX_TIER", "lite"}}, {{"bin", cpu}}},
  };
  for (const auto& c : cases) {
    TempDir out;
    process::Command child(fs::read_symlink("/proc/self/exe").string());
    // Both flags are needed: the filter selects the one test, and its DISABLED_ prefix keeps it
    // out of ordinary runs unless disabled tests are allowed.
    child.arg("--gtest_filter=WhisperGpuChild.DISABLED_Observe").arg("--gtest_also_run_disabled_tests");
    child.set_env("LD_LIBRARY_PATH", nvml).set_env("FAKE_NVML_GPUS", "8192").set_env("PATH", "/usr/bin:/bin");
    child.set_env("WHISPER_GPU_CHILD_OUT", out.file("seen.json"));
    // Values from the developer's own environment could change which GPU the child sees.
    for (auto name : {"ORVIX_WHISPER_GPU_DEVICE", "FAKE_NVML_CUDA", "FAKE_NVML_INIT", "CUDA_VISIBLE_DEVICES"}) {
      child.unset_env(name);
    }
    // Applied last so that a row can override the settings above, as the device row does with
    // ORVIX_WHISPER_GPU_DEVICE after it was unset.
    for (const auto& [name, value] : c.env) child.set_env(name, value);
    auto ran = process::run(child, {}, std::chrono::seconds(120));
    // A failed child may have left no result file, so the test stops here and shows the child's
    // output.
    ASSERT_EQ(ran.exit_code, 0) << c.name << ran.out << ran.err;
    json seen = json::parse(testing::read_text(out.file("seen.json")));
    for (const auto& [key, value] : c.expected.items()) {
      // "status/asrComputeUnit" becomes the pointer "/status/asrComputeUnit". A field absent from
      // `seen` reads as null, so it is reported as a mismatch and does not throw.
      EXPECT_EQ(seen[json::json_pointer("/" + key)], value) << c.name << " " << key << ": " << seen.dump();
    }
  }
}

}  // namespace whisper_setup_test
}  // namespace orvix
