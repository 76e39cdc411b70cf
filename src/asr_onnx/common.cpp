/*
 * Locates the speech models on disk, turns WAV files into mono float samples and parses token
 * lists and integer settings. A WAV file is opened as a descriptor, judged on its first bytes,
 * then handed to libsndfile, and the format libsndfile reports is checked before a sample is read.
 * Only then does the block loop fold the channels of each frame into one value. Failures on that
 * path are thrown as Error with the path added as context. Token ids and integer settings go
 * through the same strict number parser, so both accept the same signs and digits.
 */
#include "asr_onnx/common.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <string_view>

#include <fmt/format.h>

#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "env_paths.hpp"
#include "util.hpp"
#include "util/regular_file.hpp"

namespace orvix::asr_onnx {
namespace {

// Names may include a subfolder, since each is joined onto dir. The first one that is not a
// regular file ends the search.
bool all_files(const std::string& dir, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (!env_paths::is_regular_file(util::join_path(dir, name))) return false;
  }
  return true;
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed open never reaches
// sf_close.
struct CloseSoundFile {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, CloseSoundFile>;

// Bits per stored sample and whether they are floats; none for encodings the
// readers do not take (compressed or companded WAV).
std::optional<std::pair<std::uint16_t, SampleFormat>> sample_layout(int format) {
  // The mask drops the container and byte order bits, so one encoding gives the same layout in
  // WAV, WAVEX and RF64.
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return std::pair{std::uint16_t{8}, SampleFormat::integer};
    case SF_FORMAT_PCM_16: return std::pair{std::uint16_t{16}, SampleFormat::integer};
    case SF_FORMAT_PCM_24: return std::pair{std::uint16_t{24}, SampleFormat::integer};
    case SF_FORMAT_PCM_32: return std::pair{std::uint16_t{32}, SampleFormat::integer};
    case SF_FORMAT_FLOAT: return std::pair{std::uint16_t{32}, SampleFormat::floating};
    case SF_FORMAT_DOUBLE: return std::pair{std::uint16_t{64}, SampleFormat::floating};
    default: return std::nullopt;
  }
}

// Asks which container libsndfile settled on after parsing, where has_wav_header sees no more than
// twelve bytes.
bool is_wav_container(int format) {
  int type = format & SF_FORMAT_TYPEMASK;
  return type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX || type == SF_FORMAT_RF64;
}

// Whether the file starts as a WAV file does ("RIFF", "RIFX" or "RF64", then
// the length, then "WAVE"), judged on its first bytes before any reader
// looks: a file that does not is "not a WAV file" whatever else it is, and
// only one that does can be a malformed or unsupported WAV.
bool has_wav_header(int fd) {
  char head[12];
  std::size_t got = 0;
  while (got < sizeof head) {
    // pread leaves the descriptor's own offset alone. libsndfile starts reading at that offset, so
    // a plain read here would make it miss the header.
    const ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a real read error both end the loop; with fewer than 12 bytes the file then
    // counts as having no WAV header.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof head) return false;
  const std::string_view riff(head, 4);
  return (riff == "RIFF" || riff == "RIFX" || riff == "RF64") && std::string_view(head + 8, 4) == "WAVE";
}

// Opens the file and checks its header; every failure is the reader's own text
// (the caller adds "open {path}").
std::pair<SoundFile, WavContent> open_wav(const std::string& path, SF_INFO& info) {
  // libsndfile expects the format field to be 0 when a file is opened for reading.
  info = SF_INFO{};
  util::UniqueFd fd;
  // The rethrown error gets new text but keeps the kind and code, so callers can still branch on
  // them.
  try {
    fd = util::open_regular_file(path, "read");
  } catch (const Error& e) {
    // The system's own text ("No such file or directory") under the caller's "open {path}".
    throw Error(os_text_or_what(e)).with_code(e.kind(), e.code());
  }
  if (!has_wav_header(fd.get())) throw Error("not a WAV file");
  // libsndfile closes the descriptor with the file, or itself when it fails.
  SoundFile file(sf_open_fd(fd.release(), SFM_READ, &info, SF_TRUE));
  // There is no handle after a failed open; with a null handle sf_strerror describes the last open
  // that failed.
  if (!file) throw Error(fmt::format("malformed or unsupported WAV: {}", sf_strerror(nullptr)));
  if (!is_wav_container(info.format)) throw Error("not a WAV file");
  auto layout = sample_layout(info.format);
  if (!layout) throw Error("malformed WAV: unsupported sample encoding");
  if (info.samplerate <= 0) throw Error(fmt::format("malformed WAV: sample rate {} Hz", info.samplerate));
  // The upper bound protects the 16-bit cast below: 65536 channels would become 0, and the mixdown
  // divides by the channel count.
  if (info.channels <= 0 || info.channels > 0xffff) throw Error(fmt::format("malformed WAV: {} channels", info.channels));
  WavContent content;
  content.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  content.channels = static_cast<std::uint16_t>(info.channels);
  content.bits_per_sample = layout->first;
  content.format = layout->second;
  return {std::move(file), std::move(content)};
}

// A signed decimal integer with an optional sign, within 64 bits; no blanks.
std::optional<std::int64_t> token_id(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars takes a minus but no plus, so the plus is removed by hand. The digit check after it
  // refuses "+-5", which would otherwise be read as -5.
  if (text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12a" stops at the letter and is refused, and a value beyond
  // 64 bits is refused rather than clamped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string models_dir(const std::string& data_dir) {
  if (auto configured = config::setting_or_env("ORVIX_ASR_ONNX_DIR")) return *configured;
  return util::join_path(data_dir, "models/asr-cpu");
}

InstalledModels models_installed(const std::string& data_dir) {
  auto dir = models_dir(data_dir);
  // The flags are filled by position, so these groups must stay in the order in which
  // InstalledModels declares its fields. A missing joiner, for example, clears parakeet alone.
  return InstalledModels{
      all_files(dir, {"sensevoice/model.int8.onnx", "sensevoice/tokens.txt"}),
      all_files(dir, {"paraformer-zh/model.int8.onnx", "paraformer-zh/tokens.txt"}),
      all_files(dir, {"parakeet-tdt-en/encoder.int8.onnx", "parakeet-tdt-en/decoder.int8.onnx",
                      "parakeet-tdt-en/joiner.int8.onnx", "parakeet-tdt-en/tokens.txt"}),
  };
}

bool english_onnx_ready(const std::string& data_dir) {
  auto installed = models_installed(data_dir);
  // The library search comes last, so it is skipped unless both models are there.
  return installed.sensevoice && installed.parakeet && runtime::find_ort_dylib().has_value();
}

WavContent read_wav_mono(const std::string& path) {
  SF_INFO info;
  auto [file, content] = with_context(fmt::format("open {}", path), [&] { return open_wav(path, info); });
  // Integer samples come scaled by 2^(bits - 1); float samples are passed through.
  sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  const std::size_t channels = content.channels;
  // The header's frame count serves as a reservation only; the loop below goes by the frames
  // actually delivered.
  if (info.frames > 0) content.samples.reserve(static_cast<std::size_t>(info.frames));
  constexpr sf_count_t kBlockFrames = 4096;
  // sf_readf_float counts frames, not single values, so the buffer needs room for 4096 frames
  // times the channels. Samples are interleaved: in stereo, frame 5 starts at block[10].
  std::vector<float> block(static_cast<std::size_t>(kBlockFrames) * channels);
  for (;;) {
    sf_count_t got = sf_readf_float(file.get(), block.data(), kBlockFrames);
    if (got <= 0) break;
    for (sf_count_t f = 0; f < got; ++f) {
      const float* frame = block.data() + static_cast<std::size_t>(f) * channels;
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
      // A stereo frame of 0.5 and -0.25 becomes 0.125.
      content.samples.push_back(channels == 1 ? sum : sum / static_cast<float>(channels));
    }
  }
  // A read of 0 frames can mean the end or a failure, so the handle is asked afterwards. On
  // failure the samples gathered so far are discarded.
  if (int code = sf_error(file.get()); code != SF_ERR_NO_ERROR) {
    throw Error(sf_error_number(code)).context(fmt::format("read samples of {}", path));
  }
  // A structured binding is not moved implicitly on return; without the move all samples would be
  // copied.
  return std::move(content);
}

std::vector<float> read_wav_16k(const std::string& path) {
  auto wav = read_wav_mono(path);
  if (wav.sample_rate != 16000) throw Error(fmt::format("expected 16 kHz wav, got {} Hz", wav.sample_rate));
  return std::move(wav.samples);
}

std::map<std::int64_t, std::string> read_tokens(const std::string& path) {
  int err = 0;
  auto text = util::read_file(path, err);
  if (!text) throw Error(fmt::format("read {}: {}", path, std::strerror(err)));
  if (!util::is_valid_utf8(*text)) throw Error(fmt::format("read {}: stream did not contain valid UTF-8", path));
  std::map<std::int64_t, std::string> tokens;
  // The views below point into text, which has to live until the loop ends; the map receives its
  // own strings.
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trimming is for this test only. The line keeps its leading blanks, since they can belong to
    // the token.
    if (util::trim(line).empty()) continue;
    // Searching from the end lets the token contain blanks: "a b 7" gives "a b" for id 7. A
    // trailing blank leaves no id after it, so such a line is skipped.
    auto blank = line.rfind(' ');
    if (blank == std::string_view::npos) {
      if (auto id = token_id(util::trim(line))) tokens[*id] = " ";
      continue;
    }
    if (auto id = token_id(util::trim(line.substr(blank + 1)))) tokens[*id] = std::string(line.substr(0, blank));
  }
  return tokens;
}

bool is_unsupported_language(const Error& error) { return error.kind() == ErrorKind::unsupported_language; }

std::int64_t setting_int(std::string_view name, std::int64_t fallback) {
  auto value = config::setting_or_env(name);
  if (!value) return fallback;
  // A value that token_id refuses, such as "5ms", counts as unset and raises no error.
  return token_id(*value).value_or(fallback);
}

}  // namespace orvix::asr_onnx
