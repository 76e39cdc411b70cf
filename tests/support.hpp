// Shared test fixtures: temporary folders, environment guards, the engine binary.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "util/unique_fd.hpp"

namespace orvix::testing {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or unsets) one environment variable and restores it afterwards.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sends descriptor 2 to a file while alive; `text()` reads what arrived.
class CaptureStderr {
 public:
  CaptureStderr();
  ~CaptureStderr();
  CaptureStderr(const CaptureStderr&) = delete;
  CaptureStderr& operator=(const CaptureStderr&) = delete;
  std::string text() const;

 private:
  TempDir dir_;
  int saved_ = -1;
};

void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);

// Writes a zip archive ("zip": [[entry name, data or "hex:..."], ...]) or a
// minimal PDF ("pdf": one element per page: its text, null for an empty page,
// "IMAGE" for a page holding only a picture) from the JSON text `spec_json`.
void write_document_fixture(const std::string& command, const std::string& out, const std::string& spec_json);

// Puts a stand-in CUDA llama-server, a shell script running `body`, beside an
// empty "libggml-cuda.so" in <data_dir>/dev-tools/llama-cuda; its path.
std::string write_cuda_llama_server(const std::string& data_dir, const std::string& body);

// A loopback socket of the test's own on a port the kernel chose: listening
// (without answering) when `listen` is set, else only bound. Throws when the
// socket cannot be had.
util::UniqueFd loopback_socket(bool listen);
// The port socket `fd` is bound to.
std::uint16_t port_of(const util::UniqueFd& fd);
// A loopback port nobody holds right now (bound once, then closed).
std::uint16_t free_port();

// Waits until process `pid` is gone or only waits to be reaped by another
// parent; false when it still runs after `limit`.
bool process_ends(pid_t pid, std::chrono::milliseconds limit);

// Polls `pred` until it holds; false when it still does not after `limit`.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Generated media for the analysis tests, made with the real ffmpeg (and
// espeak-ng for speech); each throws with ffmpeg's message on failure.
// `make_media` runs ffmpeg with `args` and then `out` as the output.
void make_media(const std::vector<std::string>& args, const std::string& out);
// A picture of the given size.
void make_picture(const std::string& out, int width, int height);
// A video without sound, of `seconds` at 5 frames per second.
void make_silent_video(const std::string& out, int seconds);
// A video with a 440 Hz tone.
void make_tone_video(const std::string& out, int seconds);
// A 3 s stereo WAV whose left channel is one spoken voice and whose right is
// another (16 kHz), or with `channels` copies of one voice (1, 6 or any
// count ffmpeg names "Nc") when not 2.
void make_call_recording(const std::string& out, int channels = 2);

// One turn of a generated conversation: an espeak-ng voice, its pitch (0 to
// 99) and the words.
struct SpokenLine {
  std::string voice;
  int pitch = 50;
  std::string text;
};
// The lines spoken one after another, each padded or cut to `slot_seconds`,
// as one 16 kHz mono 16-bit WAV.
void make_conversation(const std::vector<SpokenLine>& lines, double slot_seconds, const std::string& out);

// A low and a high voice taking turns, four lines in slots of 3.5 s, each
// spoken from its slot's start for about 2.8 s.
struct TwoVoiceTalk {
  std::vector<SpokenLine> lines;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // milliseconds, one per line
};
// Writes the talk as a 16 kHz mono WAV to `out`.
TwoVoiceTalk make_two_voice_talk(const std::string& out);

// Writes the small segmentation and speaker-embedding models of
// scripts/make-tiny-diarize-models.py under <data_dir>/models/diarize, where
// the diarization finds installed models; throws when the generator fails.
void make_tiny_diarize_models(const std::string& data_dir, int frames = 500);

// Path of the engine binary of this build.
std::string engine_bin();

// The checkout this build was configured from.
const char* source_dir();

// Whether the engine and the library of this build run under the address and
// undefined-behaviour sanitizers (the tests' own code is not instrumented).
bool sanitized_build();

// A command for the engine binary with the given arguments.
process::Command engine_command(const std::vector<std::string>& args);

// How long a test waits on an engine before calling it hung. Generous: under a
// loaded build machine a whole analysis runs many times slower than alone,
// and a passing test never waits this long.
inline constexpr std::chrono::seconds kEngineLimit{300};

// Runs the engine with `input` on standard input, limited to `kEngineLimit`.
process::Output run_engine(const std::vector<std::string>& args, const std::string& input,
                           const std::vector<std::pair<std::string, std::string>>& env = {});

// Sends the requests to a stdio engine on `data_dir`, each numbered by its
// position and given "jsonrpc", and gives the reply lines in request order.
// Throws when the engine does not end with status 0.
std::vector<std::string> stdio_reply_lines(const std::string& data_dir, const std::vector<nlohmann::json>& requests,
                                           std::vector<std::pair<std::string, std::string>> env = {});

// Collects the payloads of the events with one name published while alive.
class EventRecorder {
 public:
  explicit EventRecorder(std::string name);
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;
  std::vector<nlohmann::json> payloads();

 private:
  std::mutex mutex_;
  std::vector<nlohmann::json> payloads_;
  std::uint64_t id_ = 0;
};

// Path of a runtime or model fetched by scripts/fetch-runtimes.sh (its --print NAME);
// throws with the script's message when it has not been fetched.
std::string runtime_path(const std::string& name);

// Writes an IEEE-float WAV file from interleaved samples.
void write_wav_f32(const std::string& path, std::uint32_t rate, std::uint16_t channels, const std::vector<float>& samples);

// `sentence` spoken by espeak-ng as 16 kHz mono samples (converted by ffmpeg).
std::vector<float> spoken_16k(const std::string& work_dir, const std::string& sentence);

// Converts a WAV file to another rate and channel count with ffmpeg (16-bit PCM).
void convert_wav(const std::string& from, const std::string& to, int rate, int channels);

// Writes a tiny ONNX model described by `model_json` (scripts/make-tiny-onnx.py says
// how) to `out_path` and returns that path; throws when the generator fails.
std::string make_tiny_onnx(const std::string& out_path, const nlohmann::json& model_json);

// Writes a small shot-boundary model of `kind` ("index", "logit" or "diff";
// scripts/make-transnet-onnx.py says what each answers) to `out_path`, creating
// its folder, and returns that path.
std::string make_transnet_onnx(const std::string& out_path, const std::string& kind);

// Reads one line (without its "\n") from `fd` within `limit`, keeping what
// follows it in `pending`; none on end of input or time-out.
std::optional<std::string> read_line(int fd, std::string& pending, std::chrono::milliseconds limit);

// The engine in stdio mode as a client holds it: one request line at a time,
// each answered before the next is sent (so a reply can feed the next
// request). Ends the engine by closing its input.
class EngineSession {
 public:
  explicit EngineSession(const std::vector<std::pair<std::string, std::string>>& env);
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;
  // Sends one line and returns the reply line; throws when none comes in 60 s.
  std::string request(const std::string& line);

 private:
  process::Child child_;
  std::string pending_;
};

}  // namespace orvix::testing

// Only support.cpp is compiled with the checkout's path: on every test's command line it would keep
// the compiler cache from matching the tests of a clone in another folder.
#ifndef ORVIX_SOURCE_DIR
#define ORVIX_SOURCE_DIR (::orvix::testing::source_dir())
#endif
