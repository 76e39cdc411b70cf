// The SenseVoice command-line route: finding the sherpa-onnx tool and its
// model, and one run of the tool over a WAV file.
#include <sndfile.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "process.hpp"
#include "providers/asr_router.hpp"
#include "util.hpp"

namespace orvix::providers::asr_router {

namespace {

namespace fs = std::filesystem;

// Used when the WAV header cannot tell the recording's length.
constexpr std::int64_t kUnknownLengthEndMs = 60000;

// The length of a WAV file in milliseconds as its header gives it.
std::optional<std::int64_t> wav_header_duration_ms(const std::string& path) {
  // libsndfile wants `format` to be 0 when it opens an ordinary file for reading, hence the zeroed
  // struct.
  SF_INFO info{};
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(path.c_str(), SFM_READ, &info), sf_close);
  // The rate test also keeps the division below from dividing by zero.
  if (!file || info.samplerate <= 0 || info.frames < 0) return std::nullopt;
  // Multiplies before dividing to keep the fraction of a second: 24000 frames at 16000 Hz give
  // 1500 ms, where dividing first would give 1000.
  return static_cast<std::int64_t>(info.frames) * 1000 / info.samplerate;
}

std::string canonical_text(const std::string& path) { return util::canonical_or_same(path); }

// Text that is not valid UTF-8 becomes an empty argument for the tool instead of an error here.
std::string utf8_or_empty(const std::string& text) { return util::is_valid_utf8(text) ? text : std::string(); }

// The lines of the tool's standard output that carry text, joined by one blank.
std::string transcript_text(std::string_view out) {
  // For example "Warning: x\r\n hello \r\n\nworld" gives "hello world".
  std::string joined;
  while (!out.empty()) {
    auto newline = out.find('\n');
    // Without a newline the count is npos, which takes all that remains; the next statement then
    // empties `out` and so ends the loop.
    std::string_view line = out.substr(0, newline);
    out = newline == std::string_view::npos ? std::string_view{} : out.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim(line);
    // Tested after trimming, so an indented "Warning" line is dropped too. The test minds case: a
    // line starting with "warning" is kept.
    if (line.empty() || line.starts_with("Warning")) continue;
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  return std::string(util::trim(joined));
}

}  // namespace

// A setting that names no existing file throws instead of moving on to the search path, so a wrong
// setting is noticed and no other tool runs in its place.
std::string find_sensevoice_bin() {
  if (auto setting = config::setting_or_env("ORVIX_SENSEVOICE_BIN")) {
    if (env_paths::is_regular_file(*setting)) return *setting;
    throw Error(fmt::format("ORVIX_SENSEVOICE_BIN not found: {}", *setting));
  }
  for (std::string_view name : {"sherpa-onnx-offline", "sherpa-onnx", "sensevoice"}) {
    if (auto found = process::which(name)) return *found;
  }
  throw Error(
      "SenseVoice / sherpa-onnx CLI not found \u2014 set ORVIX_SENSEVOICE_BIN (see docs/SENSEVOICE_DEV_SETUP.md)");
}

// Throws when the folder lacks its token list or has no model, which lets find_sensevoice_model
// pass over an incomplete folder.
SenseVoiceModel sensevoice_model_files(const std::string& folder) {
  const std::string tokens = util::join_path(folder, "tokens.txt");
  if (!env_paths::is_regular_file(tokens)) throw Error(fmt::format("missing tokens.txt in {}", folder));
  const std::string model = util::join_path(folder, "model.onnx");
  if (env_paths::is_regular_file(model)) return {tokens, model};
  std::error_code ec;
  // The error_code forms keep the library from throwing its own exception, so a read failure is
  // reported as an Error that names the folder.
  fs::directory_iterator it(folder, ec);
  if (ec) throw os_error(fmt::format("read dir {}", folder), ec.value());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw os_error(fmt::format("read dir {}", folder), ec.value());
    const std::string extension = it->path().extension().string();
    // The extension must match in case, so "a.ONNX" is not taken. A name that is not valid UTF-8
    // is skipped, as the path later has to go to the tool as text.
    if (extension == ".onnx" && util::is_valid_utf8(it->path().filename().string())) {
      return {tokens, util::join_path(folder, it->path().filename().string())};
    }
  }
  // A failed increment turns `it` into the end iterator, so the loop stops before its own check
  // can run; without this one the failure would read as "no .onnx model".
  if (ec) throw os_error(fmt::format("read dir {}", folder), ec.value());
  throw Error(fmt::format("no .onnx model in {}", folder));
}

// Once the setting is present, the data directory is not searched: a setting that does not lead to
// a full model throws.
SenseVoiceModel find_sensevoice_model(const std::string& data_dir) {
  if (auto setting = config::setting_or_env("ORVIX_SENSEVOICE_MODEL")) {
    const std::string& p = *setting;
    if (env_paths::is_directory(p)) return sensevoice_model_files(p);
    if (env_paths::is_regular_file(p)) {
      if (!fs::path(p).has_filename()) throw Error("ORVIX_SENSEVOICE_MODEL has no parent");
      // A bare file name lies in the working folder.
      const std::string tokens = (fs::path(p).parent_path() / "tokens.txt").string();
      // A model file without its token list falls through to the "invalid" error below.
      if (env_paths::is_regular_file(tokens)) return {tokens, p};
    }
    throw Error(fmt::format("ORVIX_SENSEVOICE_MODEL invalid: {}", p));
  }
  for (std::string_view folder : {"models/sensevoice", "models/asr.sensevoice"}) {
    const std::string path = util::join_path(data_dir, folder);
    if (!env_paths::is_directory(path)) continue;
    // An incomplete first folder must not hide a complete second one, so its error is dropped and
    // the search goes on.
    try {
      return sensevoice_model_files(path);
    } catch (const Error&) {
    }
  }
  throw Error("no SenseVoice model \u2014 set ORVIX_SENSEVOICE_MODEL or unpack under {dataDir}/models/sensevoice/");
}

// The two lookups are caught apart, so a missing tool still lets the model be reported. `model`
// holds the ONNX file only, though a missing token list also leaves it unset.
EngineSetup sensevoice_setup(const std::string& data_dir) {
  EngineSetup setup;
  try {
    setup.executable = find_sensevoice_bin();
  } catch (const Error&) {
  }
  try {
    setup.model = find_sensevoice_model(data_dir).model;
  } catch (const Error&) {
  }
  setup.ready = setup.executable && setup.model && !env_paths::setting_is_off("ORVIX_ASR");
  return setup;
}

// The tool and the model are looked up before anything is started, and a missing one throws, which
// lets transcribe try another route.
AsrResult run_sensevoice_cli(const std::string& data_dir, const std::string& wav_path) {
  const std::string tool = canonical_text(find_sensevoice_bin());
  auto files = find_sensevoice_model(data_dir);
  const std::string tokens = canonical_text(files.tokens);
  const std::string model = canonical_text(files.model);
  // The paths are resolved before the command gets its own working folder; a relative path would
  // otherwise be looked up beside the tool.
  const std::string wav = canonical_text(wav_path);
  // An unreadable WAV name stops the run here, unlike the token and model paths, which are passed
  // on as empty text.
  if (!util::is_valid_utf8(wav)) throw Error("invalid wav path");

  auto command = config::command_with_settings(tool);
  // A tool path without a folder part leaves the working folder unset.
  if (auto folder = fs::path(tool).parent_path(); !folder.empty()) command.cwd = folder.string();
  command.arg("--tokens").arg(utf8_or_empty(tokens));
  command.arg("--sense-voice-model").arg(utf8_or_empty(model));
  command.arg("--num-threads").arg("2").arg("--debug").arg("0").arg(wav);
  process::Output out = with_context(fmt::format("spawn {}", tool), [&] { return process::run(command); });
  if (!out.success()) {
    // A negative exit code is shown as "None"; exit code 2 is shown as "Some(2)".
    const std::string code = out.exit_code >= 0 ? fmt::format("Some({})", out.exit_code) : "None";
    throw Error(fmt::format("sherpa-onnx sensevoice exited {}: {}", code, util::trim(util::lossy_utf8(out.err))));
  }
  std::string text = transcript_text(util::lossy_utf8(out.out));
  // Silence is an answer, not a failure, so transcribe does not try another route.
  if (text.empty()) return std::nullopt;
  // One segment spanning the recording: this route gives no timing.
  const std::int64_t end_ms = wav_header_duration_ms(wav).value_or(kUnknownLengthEndMs);
  return AsrTranscript{text, {AsrSegment{0, end_ms, text}}, "sensevoice"};
}

}  // namespace orvix::providers::asr_router
