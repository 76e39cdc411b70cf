// ONNX Runtime loaded at run time: the library search, the once-only load, sessions on
// real models (Silero VAD, PP-OCRv4) and a generated model with every tensor type.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "asr_onnx/runtime.hpp"
#include "db/sqlite.hpp"
#include "error.hpp"
#include "gpu_runtime.hpp"
#include "support.hpp"
#include "thread_budget.hpp"
#include "util.hpp"

namespace orvix {
namespace ort_runtime_test {

namespace rt = asr_onnx::runtime;
using testing::EnvGuard;
using testing::TempDir;

// Loads a model, failing with the whole error chain (not just its outermost text).
rt::Session load(const std::string& path, unsigned threads = 1) {
  // The rethrow changes the type to std::runtime_error, so a test that wants to catch Error must
  // call rt::load_session itself, as the broken-model test below does.
  try {
    return rt::load_session(path, threads);
  } catch (const Error& e) {
    throw std::runtime_error(e.chained());
  }
}

// One byte of content is enough here: the search tests compare the returned path and never load
// the file.
void touch(const std::string& path) { testing::write_text(path, "x"); }

void make_executable(const std::string& path, const std::string& text) {
  testing::write_text(path, text);
  // A failed ASSERT returns only from this helper, which is why it has to be void. The caller runs
  // on with the failure recorded.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// The search with every setting under the test's control; Python answers through a
// script that names `python_folder` (or fails when it is empty).
struct Search {
  // Declared first, so destroyed last: the guards end before the folder their variables may point
  // into is gone.
  TempDir dir;
  EnvGuard ort{"ORT_DYLIB_PATH", std::nullopt};
  EnvGuard orvix{"ORVIX_ORT_DYLIB", std::nullopt};
  EnvGuard python{"ORVIX_PYTHON", std::nullopt};

  // The script prints the folder with two spaces on each side, so a search that did not trim the
  // answer would look in a folder that does not exist. The path stands in single quotes inside the
  // script and must not contain one itself.
  void python_says(const std::string& folder) {
    std::string script = dir.file("python");
    make_executable(script, folder.empty() ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\necho '  " + folder + "  '\n");
    ::setenv("ORVIX_PYTHON", script.c_str(), 1);
  }
};

TEST(FindOrtDylib, SettingsMustNameARegularFile) {
  Search s;
  std::string lib = s.dir.file("libonnxruntime.so.1");
  std::string other = s.dir.file("other.so");
  touch(lib);
  touch(other);
  // Python is made to fail up front, so a row that expects a path can get it only from one of the
  // two settings.
  s.python_says("");
  // The first row has two usable files and wants `lib`, which fixes the order: ORT_DYLIB_PATH is
  // asked before ORVIX_ORT_DYLIB. An empty value counts as no setting at all.
  struct Case {
    std::optional<std::string> ort, orvix, want;
  } cases[] = {
      {lib, other, lib},
      {"  " + lib + "\t", std::nullopt, lib},      // trimmed
      {s.dir.path(), other, other},                // a folder is passed over
      {s.dir.file("missing.so"), other, other},    // so is a missing file
      {std::string(""), std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},  // Python fails: nothing
  };
  for (const auto& c : cases) {
    // Both variables are set or removed on each pass, so a row never sees what the row before it
    // left behind.
    if (c.ort) ::setenv("ORT_DYLIB_PATH", c.ort->c_str(), 1); else ::unsetenv("ORT_DYLIB_PATH");
    if (c.orvix) ::setenv("ORVIX_ORT_DYLIB", c.orvix->c_str(), 1); else ::unsetenv("ORVIX_ORT_DYLIB");
    EXPECT_EQ(rt::find_ort_dylib(), c.want) << c.ort.value_or("(unset)");
  }
}

TEST(FindOrtDylib, AsksPythonAndTakesTheLastLibraryName) {
  Search s;
  std::string pkg = s.dir.file("site/onnxruntime");
  ASSERT_EQ(::system(("mkdir -p '" + pkg + "/capi'").c_str()), 0);
  // Python names the package folder, and the libraries lie in its capi subfolder.
  // "libonnxruntime.so.providers_cuda" has the right beginning and sorts after both versions,
  // since 'p' is above any digit, so taking the last name by prefix alone would pick it. The
  // search has to leave it out for what follows the prefix.
  for (const char* name : {"libonnxruntime.so.1.9.0", "libonnxruntime.so.1.30.0", "libonnxruntime_providers_shared.so",
                           "libonnxruntime.so.providers_cuda", "onnxruntime_pybind11_state.so"}) {
    touch(pkg + "/capi/" + name);
  }
  s.python_says(pkg);
  // Bytewise order: "1.9.0" sorts after "1.30.0".
  EXPECT_EQ(rt::find_ort_dylib(), pkg + "/capi/libonnxruntime.so.1.9.0");
  // This folder exists and holds "python" and "site" but no library directly, and it gives the
  // same nullopt as a folder that is absent.
  EXPECT_EQ(gpu_runtime::list_dir_sorted(s.dir.path()), std::nullopt);
  EXPECT_EQ(gpu_runtime::list_dir_sorted(s.dir.file("absent")), std::nullopt);
}

TEST(ExecutionProviders, FromTheSetting) {
  // The rows fix these rules: names are trimmed and matched in any case, dml becomes directml,
  // unknown names are dropped, and cpu ends the list exactly once. Only neighbouring repeats
  // collapse, so "cuda,cuda,coreml,cuda" keeps its later cuda. "directml,dml" becomes one entry,
  // so the alias is resolved before repeats are compared.
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> want;
  } cases[] = {
#ifdef __APPLE__
      {std::nullopt, {"coreml", "cpu"}},
      {"", {"coreml", "cpu"}},
      {" AUTO ", {"coreml", "cpu"}},
#else
      // CoreML exists only on macOS: elsewhere the default tries nothing before the CPU.
      {std::nullopt, {"cpu"}},
      {"", {"cpu"}},
      {" AUTO ", {"cpu"}},
#endif
      {"cpu", {"cpu"}},
      {"CUDA, dml", {"cuda", "directml", "cpu"}},
      {"cuda,cuda,coreml,cuda", {"cuda", "coreml", "cuda", "cpu"}},
      {"directml,dml", {"directml", "cpu"}},
      {"tensorrt", {"cpu"}},
  };
  for (const auto& c : cases) {
    EnvGuard ep("ORVIX_ORT_EP", c.value);
    EXPECT_EQ(rt::execution_providers(), c.want) << c.value.value_or("(unset)");
  }
}

TEST(ExecutionProviders, CudaMemoryLimit) {
  // A leading plus is accepted, but a space, a bare plus or trailing letters give the default of
  // 1024. So does the 23-digit number, which does not fit in 64 bits. Zero is a value of its own
  // and is kept, not replaced by the default.
  struct Case {
    std::optional<std::string> value;
    unsigned long long want;
  } cases[] = {{std::nullopt, 1024}, {"2048", 2048}, {"+6", 6}, {"0", 0}, {" 6", 1024}, {"+", 1024},
               {"12x", 1024}, {"99999999999999999999999", 1024}};
  for (const auto& c : cases) {
    EnvGuard mem("ORVIX_ORT_GPU_MEM_MB", c.value);
    EXPECT_EQ(rt::gpu_mem_limit_mb(), c.want) << c.value.value_or("(unset)");
  }
}

TEST(AsrThreads, SettingThenCoresWithinTheLaneShare) {
  EnvGuard tier("ORVIX_TIER", std::nullopt);  // lite: at most 4
  // With lanes off no share applies, so the row "12" can expect 12 even on a machine with fewer
  // cores.
  EnvGuard lanes_off("ORVIX_LANES", "off");
  // The value used when the setting is absent or unreadable: 16 cores give 4, 2 cores give 2.
  unsigned derived = std::min(util::cpu_count(), 4U);
  struct Case {
    std::optional<std::string> value;
    // A readable setting is not held to the tier's limit of 4, but "0" is raised to 1. A leading
    // space makes the text unreadable, so " 6" gives the derived count and not 6.
    unsigned want;
  } cases[] = {{"0", 1}, {"+6", 6}, {"12", 12}, {" 6", derived}, {"six", derived}, {std::nullopt, derived}};
  for (const auto& c : cases) {
    EnvGuard threads("ORVIX_ASR_THREADS", c.value);
    EXPECT_EQ(rt::asr_threads(), c.want) << c.value.value_or("(unset)");
  }
  EnvGuard pro("ORVIX_TIER", "pro");
  // In the pro tier the limit on the derived count is 8 instead of 4: 16 cores give 8 and 6 cores
  // give 6. ORVIX_ASR_THREADS must have no usable value at this point.
  EXPECT_EQ(rt::asr_threads(), std::min(util::cpu_count(), 8U));
  // With lanes on, the lane share bounds every request and never goes below one.
  EnvGuard lanes_on("ORVIX_LANES", std::nullopt);
  // A request far above any core count comes back as the share itself.
  unsigned share = thread_budget::cap_threads(1000);
  EXPECT_GE(share, 1u);
  // The share has to leave at least one core free, so 8 cores allow at most 7. The 2U covers a
  // single-core machine, where the share is 1 and a plain comparison with the core count would not
  // hold.
  EXPECT_LT(share, std::max(util::cpu_count(), 2U));
  EXPECT_EQ(thread_budget::cap_threads(0), 1u);
  EXPECT_EQ(rt::asr_threads(), std::min(std::min(util::cpu_count(), 8U), share));
}

// The real library and models, fetched by scripts/fetch-runtimes.sh. A missing fetch
// fails here with the script's message.
class Ort : public ::testing::Test {
 protected:
  // Runs before the first test of the suite, and so before its first load, whose outcome the
  // process keeps. No guard is used, so the variable stays set for the tests that follow.
  static void SetUpTestSuite() {
    ::setenv("ORT_DYLIB_PATH", testing::runtime_path("ort-lib").c_str(), 1);
  }
};

// 16 kHz mono samples of a spoken sentence (espeak-ng, resampled by ffmpeg).
std::vector<float> spoken_samples(const TempDir& dir) {
  std::string wav = dir.file("speech.wav");
  std::string raw = dir.file("speech.f32");
  auto speak = process::run(process::Command("espeak-ng").arg("-w").arg(wav).arg(
      "The library keeps every recording, and this sentence is spoken for the detector."));
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a vector.
  EXPECT_TRUE(speak.success()) << speak.err;
  auto convert = process::run(process::Command("ffmpeg").arg("-v").arg("error").arg("-y").arg("-i").arg(wav)
                                  .arg("-ac").arg("1").arg("-ar").arg("16000").arg("-f").arg("f32le").arg(raw));
  EXPECT_TRUE(convert.success()) << convert.err;
  std::string bytes = testing::read_text(raw);
  // The division drops an incomplete sample at the end, and the copy is sized by the samples
  // rather than the bytes, so it never writes past the vector. The f32le output has the layout of
  // a float in memory on a little-endian machine.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// One probability per 512-sample window, each run given the previous 64 samples as
// context and the state the model returned for the window before.
std::vector<float> speech_probabilities(rt::Session& vad, const std::vector<float>& samples) {
  // 256 is 2 x 1 x 128, the shape given to the state below. State and context start as zeros on
  // each call, so one session can serve several recordings without carrying anything over.
  std::vector<float> state(256, 0.0f), context(64, 0.0f), probs;
  for (std::size_t start = 0; start < samples.size(); start += 512) {
    std::vector<float> input(context);
    // The last window is filled up with zeros. With 16000 samples it starts at 15872, takes 128
    // real samples and adds 384 zeros.
    for (std::size_t i = 0; i < 512; ++i) input.push_back(start + i < samples.size() ? samples[start + i] : 0.0f);
    // The input is 64 context samples followed by the 512 new ones, 576 in all. The sample rate is
    // a scalar: an empty shape that still holds one value.
    auto out = vad.run({{"input", rt::Tensor::f32({1, 576}, input)},
                        {"state", rt::Tensor::f32({2, 1, 128}, state)},
                        {"sr", rt::Tensor::i64({}, {16000})}},
                       {"output", "stateN"});
    EXPECT_EQ(out[0].shape, (std::vector<std::int64_t>{1, 1}));
    probs.push_back(out[0].floats().at(0));
    // State and context both have to be taken over before the next window. The context is the end
    // of this input, which is samples 448 to 511 of the window just run.
    state = out[1].floats();
    context.assign(input.end() - 64, input.end());
  }
  return probs;
}

TEST_F(Ort, SileroVadGivesASpeechProbabilityPerWindow) {
  // init_ort returns the path of the library in use, which shows that the setting made in
  // SetUpTestSuite was the one followed.
  EXPECT_EQ(rt::init_ort(), testing::runtime_path("ort-lib"));
  auto vad = load(testing::runtime_path("silero-vad"));
  ASSERT_EQ(vad.inputs().size(), 3u);
  EXPECT_EQ(vad.inputs()[0].name, "input");
  EXPECT_EQ(vad.inputs()[1].name, "state");
  // -1 stands for a dimension the model leaves open. Here it is the middle one, which
  // speech_probabilities fills with 1.
  EXPECT_EQ(vad.inputs()[1].shape, (std::vector<std::int64_t>{2, -1, 128}));
  EXPECT_EQ(vad.inputs()[2].name, "sr");
  EXPECT_EQ(vad.inputs()[2].type, rt::ElementType::i64);
  EXPECT_EQ(vad.outputs()[0].name, "output");
  EXPECT_EQ(vad.metadata("no-such-key"), std::nullopt);

  // One second: half silence, half a 440 Hz tone. Neither is speech.
  std::vector<float> second(16000, 0.0f);
  for (std::size_t i = 8000; i < second.size(); ++i) second[i] = 0.3f * std::sin(2 * M_PI * 440 * i / 16000.0);
  auto probs = speech_probabilities(vad, second);
  ASSERT_EQ(probs.size(), 32u);  // ceil(16000 / 512)
  for (float p : probs) {
    EXPECT_GE(p, 0.0f);
    EXPECT_LT(p, 0.5f);
  }

  TempDir dir;
  auto speech = spoken_samples(dir);
  // Stops the test if the tools gave little or no audio; with an empty vector the checks below
  // would say nothing about speech.
  ASSERT_GT(speech.size(), 16000u);
  auto spoken = speech_probabilities(vad, speech);
  // Adding 511 before dividing rounds up: 16385 samples give 16896 / 512 = 33 windows, the last
  // with a single real sample.
  EXPECT_EQ(spoken.size(), (speech.size() + 511) / 512);
  std::size_t voiced = 0;
  for (float p : spoken) voiced += p > 0.5f ? 1 : 0;
  EXPECT_GT(voiced, spoken.size() / 3) << "a spoken sentence should be mostly speech";
}

// The runtime's own usage reporting queues its events in a database under the
// cache folder of the user's home as the password database names it (not
// $HOME), for upload to its maker's collector.
std::string runtime_event_queue() {
  // getpwuid gives null when the user has no entry, and /root is used then. The result points to
  // storage that later calls may overwrite, so the folder is copied into the string at once.
  const passwd* user = ::getpwuid(::getuid());
  return std::string(user != nullptr ? user->pw_dir : "/root") + "/.cache/Microsoft/DeveloperTools/.onnxruntime/onnxruntime.db";
}

std::int64_t events_queued_since(std::int64_t since_ms) {
  const std::string queue = runtime_event_queue();
  // No database means nothing was ever queued, so the count is zero and not an error.
  if (!std::filesystem::exists(queue)) return 0;
  // Opened read-only, so the check cannot create or change the queue. Another process may hold a
  // lock on it, and the timeout below waits up to ten seconds for that instead of failing at once.
  db::Connection connection(queue, SQLITE_OPEN_READONLY, "open the event queue");
  connection.exec("PRAGMA busy_timeout = 10000");
  return connection.query_int64("SELECT count(*) FROM events WHERE timestamp >= ?1", since_ms);
}

// A whole process's use of the runtime, ended by an ordinary exit (the
// reporting flushes its queue then).
void load_and_run_the_vad() {
  auto vad = load(testing::runtime_path("silero-vad"));
  // 1024 samples make two windows, so the model runs twice, the second time with the state of the
  // first.
  speech_probabilities(vad, std::vector<float>(1024, 0.0f));
  // std::exit runs the exit handlers and static destructors, which std::_Exit in the load tests
  // below skips. The local `vad` is not destroyed by it.
  std::exit(0);
}

TEST_F(Ort, AProcessRunningModelsQueuesNoUsageReport) {
  // The threadsafe style starts the test program anew for the child, so the child loads the
  // library itself instead of inheriting what earlier tests loaded here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Taken before the child starts, in milliseconds like the timestamps it is compared with.
  // EXPECT_EXIT returns only once the child has ended, so a flush made at its exit is already in
  // the count.
  const auto start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EXIT(load_and_run_the_vad(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(events_queued_since(start_ms), 0);
}

TEST_F(Ort, OcrModelsLoadAndListTheirInputsAndOutputs) {
  // Open dimensions are listed as -1. The recognition model alone fixes its height, at 48 rows,
  // while its width stays open.
  struct Case {
    const char* name;
    std::vector<std::int64_t> input_shape;
    const char* output;
  } cases[] = {
      {"ocr-det", {-1, 3, -1, -1}, "sigmoid_0.tmp_0"},
      {"ocr-rec", {-1, 3, 48, -1}, "softmax_11.tmp_0"},
      {"ocr-cls", {-1, 3, -1, -1}, "softmax_0.tmp_0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = load(testing::runtime_path(c.name), 2);
    ASSERT_EQ(session.inputs().size(), 1u);
    EXPECT_EQ(session.inputs()[0].name, "x");
    EXPECT_EQ(session.inputs()[0].type, rt::ElementType::f32);
    EXPECT_EQ(session.inputs()[0].shape, c.input_shape);
    ASSERT_EQ(session.outputs().size(), 1u);
    EXPECT_EQ(session.outputs()[0].name, c.output);
  }
  // Detection runs on a blank page and gives a probability map of the same size.
  auto det = load(testing::runtime_path("ocr-det"), 2);
  // No output names are passed, so run returns all the outputs the model has, here one. The data
  // must hold exactly 1 x 3 x 64 x 96 = 18432 values to match the shape.
  auto out = det.run({{"x", rt::Tensor::f32({1, 3, 64, 96}, std::vector<float>(3 * 64 * 96, 1.0f))}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].shape, (std::vector<std::int64_t>{1, 1, 64, 96}));
  // Only the first character is compared. An empty file gives an empty string, which fails the
  // check without throwing.
  EXPECT_EQ(testing::read_text(testing::runtime_path("ocr-keys")).substr(0, 1), "'");
}

// A model written here: int32 and int64 inputs passed through, a float sum, and
// custom metadata.
std::string write_typed_model(const TempDir& dir) {
  std::string path = dir.file("typed.onnx");
  // ReduceSum has no axes and keepdims=0, so it adds up all six values into a scalar with an empty
  // shape. The opset and IR version are written out, so the file does not depend on the defaults
  // of the installed onnx package.
  std::string script = R"(
import sys, onnx
from onnx import helper, TensorProto as T
g = helper.make_graph(
    [helper.make_node("Identity", ["ids"], ["ids_out"]),
     helper.make_node("Identity", ["lens"], ["lens_out"]),
     helper.make_node("ReduceSum", ["feats"], ["total"], keepdims=0)],
    "typed",
    [helper.make_tensor_value_info("ids", T.INT64, [1, "n"]),
     helper.make_tensor_value_info("lens", T.INT32, [1]),
     helper.make_tensor_value_info("feats", T.FLOAT, [2, 3])],
    [helper.make_tensor_value_info("ids_out", T.INT64, [1, "n"]),
     helper.make_tensor_value_info("lens_out", T.INT32, [1]),
     helper.make_tensor_value_info("total", T.FLOAT, [])])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
m.ir_version = 8
helper.set_model_props(m, {"vocab_size": "7", "lfr_m": "5"})
onnx.save(m, sys.argv[1])
)";
  auto out = process::run(process::Command("/usr/bin/python3").arg("-c").arg(script).arg(path));
  EXPECT_TRUE(out.success()) << out.err;
  return path;
}

TEST_F(Ort, EveryTensorTypeAndMetadataRoundTrip) {
  TempDir dir;
  auto session = load(write_typed_model(dir));
  EXPECT_EQ(session.metadata("vocab_size"), "7");
  EXPECT_EQ(session.metadata("lfr_m"), "5");
  EXPECT_EQ(session.metadata("absent"), std::nullopt);
  // 1LL << 40 does not fit in 32 bits, so a value narrowed on its way would show. The floats add
  // up to 1 + 2 + 3 + 4 + 5 + 6.5 = 21.5.
  std::vector<std::pair<std::string, rt::Tensor>> inputs = {
      {"ids", rt::Tensor::i64({1, 4}, {1, -2, 1LL << 40, 7})},
      {"lens", rt::Tensor::i32({1}, {4})},
      {"feats", rt::Tensor::f32({2, 3}, {1, 2, 3, 4, 5, 6.5f})}};
  auto all = session.run(inputs);  // by position, in the model's order
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].int64s(), (std::vector<std::int64_t>{1, -2, 1LL << 40, 7}));
  EXPECT_EQ(all[1].int32s(), (std::vector<std::int32_t>{4}));
  EXPECT_FLOAT_EQ(all[2].floats().at(0), 21.5f);
  EXPECT_TRUE(all[2].shape.empty());
  // Reading a float tensor as int64 throws; the bytes are not reinterpreted.
  EXPECT_THROW(all[2].int64s(), Error);

  auto picked = session.run(inputs, {"total"});
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_FLOAT_EQ(picked[0].floats().at(0), 21.5f);

  // Bad calls are errors, not crashes.
  EXPECT_THROW(session.run({{"feats", rt::Tensor::f32({2, 3}, {1, 2})}}, {"total"}), Error);
  EXPECT_THROW(session.run(inputs, {"no_such_output"}), Error);
  // The shape {1, 1} fits the declared [1, "n"], so the element type is the only thing wrong with
  // this call.
  EXPECT_THROW(session.run({{"ids", rt::Tensor::f32({1, 1}, {1.0f})}}, {"ids_out"}), Error);
}

TEST_F(Ort, ABrokenModelFileNamesTheModel) {
  TempDir dir;
  testing::write_text(dir.file("broken.onnx"), "not a model");
  try {
    // Called directly and not through load(), which would turn the Error into another type and
    // miss the catch below.
    rt::load_session(dir.file("broken.onnx"), 1);
    FAIL() << "a broken model loaded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "load onnx model " + dir.file("broken.onnx"));
    // The outer text names the model, and at least one more entry must carry the cause.
    EXPECT_GE(e.chain().size(), 2u);
  }
}

TEST_F(Ort, BuildSessionFallsBackToTheCpuAndRecordsTheDevice) {
  std::string model = testing::runtime_path("silero-vad");
  {
    // CoreML is registered without asking, fails here, and the CPU takes over.
    EnvGuard ep("ORVIX_ORT_EP", "coreml");
    testing::CaptureStderr err;
    auto session = rt::build_session("vad", model, 1);
    EXPECT_EQ(session.inputs().size(), 3u);
    EXPECT_NE(err.text().find("execution provider fallback"), std::string::npos) << err.text();
    auto report = rt::session_devices();
    // "order" lists what would be tried, while "models" records what each label ended up on. That
    // is why coreml comes first here and the vad entry still says cpu.
    EXPECT_EQ(report["order"], nlohmann::json::array({"coreml", "cpu"}));
    EXPECT_EQ(report["models"]["vad"], "cpu");
  }
  struct Case {
    const char* label;
    std::optional<std::string> ep;
  } quiet[] = {
      {"vad-cuda", "cuda,cpu"},  // no CUDA here: skipped without an error
      {"vad-dml", "dml"},
      {"vad-2", "cpu"},
      {"vad-default", std::nullopt},
  };
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.label);
    EnvGuard ep("ORVIX_ORT_EP", c.ep);
    testing::CaptureStderr err;
    auto session = rt::build_session(c.label, model, 1);
    // A provider that is not available is skipped silently; the fallback message belongs to one
    // that was registered and then failed. The "dml" row names no CPU and still ends there,
    // because cpu is added to every list.
    EXPECT_EQ(err.text().find("execution provider fallback"), std::string::npos) << err.text();
    EXPECT_EQ(rt::session_devices()["models"][c.label], "cpu");
  }
  EnvGuard unset("ORVIX_ORT_EP", std::nullopt);
  // The order follows the setting at the time of the call, so it is back to the default, while the
  // devices recorded under earlier settings remain.
  auto report = rt::session_devices();
  EXPECT_EQ(report["order"], nlohmann::json::array({"cpu"}));
  EXPECT_EQ(report["models"]["vad-default"], "cpu");
  // A later build under a label replaces its device.
  rt::record_session_device("vad", "cuda");
  EXPECT_EQ(rt::session_devices()["models"]["vad"], "cuda");
  // The returned session is dropped at once, and its device record outlives it.
  rt::build_session("vad", model, 1);
  EXPECT_EQ(rt::session_devices()["models"]["vad"], "cpu");
}

TEST(OrtOutputs, AShortOutputIsAnErrorNotARead) {
  auto four = rt::Tensor::f32({4}, {1, 2, 3, 4});
  // The count is a minimum, not an exact size: asking for 4 or for 0 returns all four values.
  EXPECT_EQ(rt::floats_at_least(four, "logits", 4).size(), 4u);
  EXPECT_EQ(rt::floats_at_least(four, "logits", 0).size(), 4u);
  try {
    rt::floats_at_least(four, "logits", 5);
    FAIL() << "a short output passed";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "output logits holds 4 values, 5 needed");
  }
  // One value is enough for the count, so this throws because of the element type.
  EXPECT_THROW(rt::floats_at_least(rt::Tensor::i64({1}, {7}), "ids", 1), Error);
}

// The outcome of the first load is kept for the life of the process: these run in a
// child process each, so the library state starts fresh.
void not_found_then_present() {
  ::unsetenv("ORT_DYLIB_PATH");
  ::unsetenv("ORVIX_ORT_DYLIB");
  ::setenv("ORVIX_PYTHON", "/bin/false", 1);
  std::string first, second;
  try {
    rt::init_ort();
  } catch (const Error& e) {
    first = e.what();
  }
  ::setenv("ORT_DYLIB_PATH", testing::runtime_path("ort-lib").c_str(), 1);
  // The library can be found by now, so a second search would succeed. Only a stored first outcome
  // gives the same text again.
  try {
    rt::load_session(testing::runtime_path("silero-vad"), 1);
  } catch (const Error& e) {
    second = e.what();
  }
  // The parent matches this line against its pattern. stderr is unbuffered, so nothing is lost
  // when _Exit skips the flushing of streams.
  std::fprintf(stderr, "first=%s second=%s\n", first.c_str(), second.c_str());
  std::_Exit(first == "ONNX Runtime shared library not found (set ORT_DYLIB_PATH)" && second == first ? 0 : 1);
}

void load_not_a_library(const std::string& fake) {
  ::setenv("ORT_DYLIB_PATH", fake.c_str(), 1);
  std::string text;
  try {
    rt::init_ort();
  } catch (const Error& e) {
    text = e.what();
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  // rfind with position 0 tests for a prefix. What follows the path is the loader's own message,
  // which differs between systems and is left unchecked.
  std::_Exit(text.rfind("load " + fake + ": ", 0) == 0 ? 0 : 1);
}

TEST(OrtLoad, NotFoundIsStoredAndNeverRetried) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(not_found_then_present(), ::testing::ExitedWithCode(0), "first=ONNX Runtime shared library not found");
}

TEST(OrtLoad, AFileThatIsNoLibraryIsALoadError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  std::string fake = dir.file("libonnxruntime.so.1");
  testing::write_text(fake, "not a shared object");
  // The child runs this test body again from the start and makes its own temporary folder, so the
  // pattern names only the file and lets ".*" stand for the folder.
  EXPECT_EXIT(load_not_a_library(fake), ::testing::ExitedWithCode(0), "load .*libonnxruntime.so.1: ");
}

}  // namespace ort_runtime_test
}  // namespace orvix
