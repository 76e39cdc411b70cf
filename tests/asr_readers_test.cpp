// The readers the on-device audio models stand on: WAV files as mono floats, the
// recognisers' token lists, which models are installed, and the language error.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "asr_onnx.hpp"
#include "error.hpp"
#include "support.hpp"

namespace orvix {
namespace asr_readers_test {

using testing::EnvGuard;
using testing::TempDir;

// Bits above the requested width are dropped, so a negative value cast to unsigned keeps its two's
// complement form: -16384 in 2 bytes is written as 00 C0.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A canonical WAV file: format 1 (integer PCM) or 3 (IEEE float), the data as given.
std::string wav_bytes(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      const std::string& data) {
  std::string out = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 bytes of "WAVE", 24 of the fmt chunk and 8
  // of the data chunk's header make 36, then the samples follow.
  put_le(out, 36 + data.size(), 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, format, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  // Bytes per second, widened to 64 bits before multiplying so the product with the bits cannot
  // wrap. Mono 16-bit at 16000 Hz gives 32000.
  put_le(out, std::uint64_t{rate} * channels * bits / 8, 4);
  // Bytes in one frame across the channels, 4 for 16-bit stereo. This is the unit by which a
  // cut-off last frame is told from a whole one.
  put_le(out, channels * bits / 8, 2);
  put_le(out, bits, 2);
  out += "data";
  put_le(out, data.size(), 4);
  return out + data;
}

// The width is the caller's to match with the header's bits: -8388608 in 3 bytes becomes 00 00 80,
// the lowest 24-bit sample.
std::string ints(const std::vector<std::int64_t>& values, int bytes) {
  std::string out;
  for (auto v : values) put_le(out, static_cast<std::uint64_t>(v), bytes);
  return out;
}

// Copies the floats as they lie in memory, which matches the little-endian layout of WAV on a
// little-endian host.
std::string floats(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Integer samples are divided by 2^(bits-1), so 8192 at 16 bits is 8192/32768 = 0.25 and 4194304
// at 24 bits is 0.5. The channels of a frame are then averaged: 0.5 and 0.25 give 0.375. Floats
// are not clamped, so 2.0 stays 2.0.
TEST(ReadWavMono, ScalesAndAveragesEveryLayout) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<float> want;
    std::uint16_t channels, bits;
    asr_onnx::SampleFormat format;
  } cases[] = {
      {"stereo 16-bit cancels", wav_bytes(1, 2, 16000, 16, ints({16384, -16384, 16384, -16384}, 2)), {0.0f, 0.0f}, 2, 16,
       asr_onnx::SampleFormat::integer},
      {"mono 16-bit", wav_bytes(1, 1, 16000, 16, ints({8192, -32768, 32767}, 2)), {0.25f, -1.0f, 32767.0f / 32768}, 1, 16,
       asr_onnx::SampleFormat::integer},
      {"mono 24-bit", wav_bytes(1, 1, 16000, 24, ints({4194304, -8388608}, 3)), {0.5f, -1.0f}, 1, 24,
       asr_onnx::SampleFormat::integer},
      {"mono 32-bit", wav_bytes(1, 1, 16000, 32, ints({1 << 30}, 4)), {0.5f}, 1, 32, asr_onnx::SampleFormat::integer},
      {"float samples as stored", wav_bytes(3, 1, 16000, 32, floats({0.75f, -1.5f, 2.0f})), {0.75f, -1.5f, 2.0f}, 1, 32,
       asr_onnx::SampleFormat::floating},
      {"stereo float mean", wav_bytes(3, 2, 48000, 32, floats({0.5f, 0.25f})), {0.375f}, 2, 32,
       asr_onnx::SampleFormat::floating},
      // Five 16-bit values in stereo: the fifth is an incomplete frame and is dropped.
      {"incomplete last frame", wav_bytes(1, 2, 16000, 16, ints({8192, 8192, 16384, 0, 1000}, 2)), {0.25f, 0.25f}, 2, 16,
       asr_onnx::SampleFormat::integer},
      {"no samples", wav_bytes(1, 1, 16000, 16, ""), {}, 1, 16, asr_onnx::SampleFormat::integer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("case.wav");
    testing::write_text(path, c.bytes);
    auto wav = asr_onnx::read_wav_mono(path);
    // Exact comparison works because each expected value, 32767/32768 included, fits a float
    // without rounding. Comparing whole vectors also checks the sample count, which is how the
    // dropped fifth value shows.
    EXPECT_EQ(wav.samples, c.want);
    EXPECT_EQ(wav.channels, c.channels);
    EXPECT_EQ(wav.bits_per_sample, c.bits);
    EXPECT_EQ(wav.format, c.format);
  }
}

// Pins the shape of the error: the outermost text is "open {path}" and the reason sits below it in
// the chain.
TEST(ReadWavMono, BadFilesFailUnderTheOpenContext) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: the file does not exist
    const char* cause;                 // a text in the chain below "open {path}"
  } cases[] = {
      {"missing", std::nullopt, "No such file"},
      {"not audio", std::string("hello, this is text and not a wave file at all........"), ""},
      // A rate of 0 would divide by zero in every caller that turns samples into time.
      {"0 Hz", wav_bytes(1, 1, 0, 16, ints({1, 2, 3}, 2)), "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string(c.name) + ".wav");
    // The missing case writes nothing, and each case has its own file name, so it cannot find a
    // file left by another.
    if (c.bytes) testing::write_text(path, *c.bytes);
    try {
      asr_onnx::read_wav_mono(path);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "read";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "open " + path);
      // An empty cause is found in any text, so for "not audio" the chain length checked next is
      // what demands a reason below the context.
      EXPECT_NE(e.chained().find(c.cause), std::string::npos) << e.chained();
      EXPECT_GE(e.chain().size(), 2u);
    }
  }
}

TEST(ReadWav16k, OtherRatesAreNamedNotResampled) {
  TempDir dir;
  std::string path = dir.file("cd.wav");
  testing::write_text(path, wav_bytes(1, 1, 44100, 16, ints({8192}, 2)));
  try {
    asr_onnx::read_wav_16k(path);
    FAIL() << "a 44.1 kHz file was taken";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "expected 16 kHz wav, got 44100 Hz");
  }
  // Rewrites the same path at 16 kHz, so the rate is what decides between refusal and samples.
  testing::write_text(path, wav_bytes(1, 1, 16000, 16, ints({8192, 16384}, 2)));
  EXPECT_EQ(asr_onnx::read_wav_16k(path), (std::vector<float>{0.25f, 0.5f}));
}

TEST(ReadTokens, TextBeforeTheLastBlankIdAfterIt) {
  TempDir dir;
  std::string path = dir.file("tokens.txt");
  // The id must be a whole number that fits 64 bits: "x y", "+-4" and the twenty-digit value drop
  // their lines, while "+3" and "-2" are read. A line of just "42" has no text before its id and
  // yields a single blank. Empty lines are skipped.
  testing::write_text(path,
                      "\xE2\x96\x81the 5\n"
                      "a b 7\r\n"
                      "x y\n"
                      "42\n"
                      "\n   \n"
                      "<unk> 0\n"
                      "late 7\n"           // replaces "a b"
                      "tab\t 9\t\n"         // the id is trimmed
                      "big 99999999999999999999\n"
                      "plus +3\n"
                      "bad +-4\n"
                      "neg -2\n");
  auto tokens = asr_onnx::read_tokens(path);
  std::map<std::int64_t, std::string> want = {{5, "\xE2\x96\x81the"}, {7, "late"}, {42, " "}, {0, "<unk>"},
                                              {9, "tab\t"}, {3, "plus"}, {-2, "neg"}};
  EXPECT_EQ(tokens, want);

  // In the first list "late 7" hides "a b", so a list of its own shows that the text keeps its
  // inner blank.
  testing::write_text(path, "a b 7\n");
  EXPECT_EQ(asr_onnx::read_tokens(path), (std::map<std::int64_t, std::string>{{7, "a b"}}));
  testing::write_text(path, "no numbers here\n");
  EXPECT_TRUE(asr_onnx::read_tokens(path).empty());
  try {
    asr_onnx::read_tokens(dir.file("absent.txt"));
    FAIL() << "a missing list was read";
  } catch (const Error& e) {
    // Finding the text at position 0 makes this a prefix check. What follows the colon is the
    // system's own reason, whose wording can differ between platforms.
    EXPECT_EQ(std::string(e.what()).rfind("read " + dir.file("absent.txt") + ": ", 0), 0u) << e.what();
  }
}

TEST(ModelsInstalled, EveryFileOfAModelMustBeARegularFile) {
  TempDir data;
  // Clears the setting for this test, so a value from the surrounding environment cannot replace
  // the default folder under the data path.
  EnvGuard dir_setting("ORVIX_ASR_ONNX_DIR", std::nullopt);
  std::string root = data.file("models/asr-cpu");
  auto put = [&](const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    testing::write_text(root + "/" + rel, "x");
  };
  // Not even the root folder exists yet, and that must read as nothing installed instead of an
  // error.
  EXPECT_EQ(asr_onnx::models_installed(data.path()), (asr_onnx::InstalledModels{false, false, false}));
  // Three of the four Parakeet files. The third flag has to stay false until tokens.txt is added
  // further down.
  for (const char* f : {"parakeet-tdt-en/encoder.int8.onnx", "parakeet-tdt-en/decoder.int8.onnx",
                        "parakeet-tdt-en/joiner.int8.onnx"}) {
    put(f);
  }
  put("sensevoice/model.int8.onnx");
  put("sensevoice/tokens.txt");
  std::filesystem::create_directories(root + "/paraformer-zh/tokens.txt");  // a folder is no file
  put("paraformer-zh/model.int8.onnx");
  EXPECT_EQ(asr_onnx::models_installed(data.path()), (asr_onnx::InstalledModels{true, false, false}));
  put("parakeet-tdt-en/tokens.txt");
  EXPECT_EQ(asr_onnx::models_installed(data.path()), (asr_onnx::InstalledModels{true, false, true}));

  // The setting names the folder itself.
  TempDir other;
  EnvGuard moved("ORVIX_ASR_ONNX_DIR", other.path());
  // The data folder still holds two complete models, so three false flags show that the setting
  // replaces the default folder and is not searched in addition to it.
  EXPECT_EQ(asr_onnx::models_installed(data.path()), (asr_onnx::InstalledModels{false, false, false}));
}

TEST(UnsupportedLanguage, RecognisedByKindThroughContext) {
  try {
    // The context wraps the thrown error, so the kind has to be found through the wrapper while
    // the chained text gains the prefix.
    with_context("transcribe clip.wav", [] { throw asr_onnx::UnsupportedLanguage(); });
  } catch (const Error& e) {
    EXPECT_TRUE(asr_onnx::is_unsupported_language(e));
    EXPECT_EQ(e.chained(), "transcribe clip.wav: speech language not supported");
  }
  // The same text from elsewhere is not the error.
  EXPECT_FALSE(asr_onnx::is_unsupported_language(Error("speech language not supported")));
}

}  // namespace asr_readers_test
}  // namespace orvix
