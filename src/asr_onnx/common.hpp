// The on-device speech recognisers' common ground: which of their models are
// installed, the WAV reader every in-process audio model uses, the token lists
// of the recognisers, the error of speech in a language without a model and
// the recognisers' number settings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace orvix::asr_onnx {

struct InstalledModels {
  bool sensevoice = false;
  bool paraformer = false;  // Chinese
  bool parakeet = false;    // English (Parakeet-TDT)

  bool operator==(const InstalledModels&) const = default;
};

// The models folder: ORVIX_ASR_ONNX_DIR as given, else "models/asr-cpu" in
// the data directory.
std::string models_dir(const std::string& data_dir);

// A model counts as installed when all its files are regular files; no file
// is opened.
InstalledModels models_installed(const std::string& data_dir);

// English speech can be transcribed on the device: SenseVoice and Parakeet-TDT
// are installed and the ONNX Runtime library is found.
bool english_onnx_ready(const std::string& data_dir);

enum class SampleFormat { integer, floating };

// A WAV file read as mono: each frame is the mean of its channels, integer
// samples divided by 2^(bits - 1), float samples as stored.
struct WavContent {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  SampleFormat format = SampleFormat::integer;
};

// Errors come under "open {path}"; a header that is not a PCM or float WAV, or
// that says 0 Hz, is refused as malformed. An incomplete last frame is dropped.
WavContent read_wav_mono(const std::string& path);

// The samples of a 16 kHz WAV file; another rate is "expected 16 kHz wav, got
// {rate} Hz" (nothing is resampled).
std::vector<float> read_wav_16k(const std::string& path);

// A recogniser's token list: "text id" per line, the id after the last blank.
// A line holding only an id names the token " "; other malformed lines are
// skipped; a later line for an id replaces an earlier one.
std::map<std::int64_t, std::string> read_tokens(const std::string& path);

// Speech in a language none of the installed models speaks. Recognised by its
// kind (`is_unsupported_language`), which survives added context.
inline constexpr int kUnsupportedLanguageCode = 0x4c414e47;

class UnsupportedLanguage : public Error {
 public:
  UnsupportedLanguage() : Error("speech language not supported") { with_code(ErrorKind::unsupported_language, kUnsupportedLanguageCode); }
};

bool is_unsupported_language(const Error& error);

// Sample positions count 16 kHz samples from the start of the file.
inline constexpr std::int64_t kSamplesPerMs = 16;

// A signed decimal setting ("+" or "-", digits only, within 64 bits), else
// `fallback`.
std::int64_t setting_int(std::string_view name, std::int64_t fallback);

}  // namespace orvix::asr_onnx
