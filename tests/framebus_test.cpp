// The frame fan-out over the real ffmpeg: both outputs from one decode, the
// PGM stream reader, the hardware-decoder choice with its software retry,
// failures and stalls, and the temporary frame file removed on every path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <optional>

#include "error.hpp"
#include "framebus.hpp"
#include "support.hpp"

namespace orvix {
namespace framebus_test {

using testing::EnvGuard;
using testing::TempDir;

// Lists decode files by their name prefix. It looks at the top level of `dir` only and ignores
// other files there.
std::vector<std::string> leftover_frame_files(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("orvix-framebus-")) found.push_back(name);
  }
  return found;
}

// The decode's temporary files go to a folder of the test's own.
struct OwnTempFolder {
  // Declared before the guard, because TMPDIR is set from its path. The guard is also destroyed
  // first, so the setting ends before the folder object does.
  TempDir dir;
  EnvGuard tmpdir{"TMPDIR", dir.path()};
  std::vector<std::string> leftovers() const { return leftover_frame_files(dir.path()); }
};

// A wrapper kept in the source tree. Tests put it in the engine's way with ORVIX_FFMPEG and steer
// it with FAKE_FFMPEG_LOG and FAKE_FFMPEG_EXIT.
std::string wrapper_ffmpeg() { return std::string(testing::source_dir()) + "/tests/doubles/ffmpeg"; }

// The argument vectors of the ffmpeg runs the logging wrapper saw.
std::vector<std::vector<std::string>> logged_runs(const std::string& log) {
  // The log holds one JSON object a line. Entries of other tools are skipped, so the size of the
  // result is the number of ffmpeg runs; a log that does not exist reads as no runs.
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto entry = nlohmann::json::parse(line);
    if (entry["tool"] == "ffmpeg") runs.push_back(entry["argv"].get<std::vector<std::string>>());
  }
  return runs;
}

bool names_hwaccel(const std::vector<std::string>& argv, const std::string& choice) {
  // Writing the bound as i + 1 keeps argv[i + 1] in range and avoids unsigned wrap-around on an
  // empty vector. The first -hwaccel decides the answer.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "-hwaccel") return argv[i + 1] == choice;
  }
  return false;
}

// Unlike `names_hwaccel` this accepts any value after the flag, so a false result shows a purely
// software run.
bool has_hwaccel(const std::vector<std::string>& argv) {
  return std::find(argv.begin(), argv.end(), "-hwaccel") != argv.end();
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa". An empty `part` is not a meaningful argument.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(FrameFanOut, OneDecodeGivesEveryTinyFrameAndFourGrayFramesASecond) {
  OwnTempFolder tmp;
  TempDir media;
  const auto video = media.file("clip.mp4");
  // Four seconds at 25 frames a second make 100 tiny frames, and the gray output at four a second
  // makes 16.
  testing::make_media({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=4", "-c:v", "libx264", "-an"}, video);
  // Software decoding keeps the three runs below comparable byte by byte.
  EnvGuard sw("ORVIX_HWDEC", "off");

  auto both = framebus::decode(video, true, true);
  ASSERT_TRUE(both.transnet_rgb && both.camera);
  EXPECT_EQ(both.transnet_rgb->size(), 100 * framebus::kTransnetFrameBytes);
  ASSERT_EQ(both.camera->size(), 16u);
  for (std::size_t k = 0; k < both.camera->size(); ++k) {
    // Times are multiples of 250 ms, from 0 to 3750. Only the first frame lacks `motion_1`.
    EXPECT_EQ((*both.camera)[k].time_ms, static_cast<std::int64_t>(k) * 250);
    EXPECT_EQ((*both.camera)[k].motion_1.has_value(), k > 0);
  }
  EXPECT_FALSE(both.hw);

  // Each output alone gives the same bytes and statistics as the shared decode.
  auto tn_only = framebus::decode(video, true, false);
  auto cam_only = framebus::decode(video, false, true);
  ASSERT_TRUE(tn_only.transnet_rgb);
  // An output that was not asked for is an absent optional, not an empty one.
  EXPECT_FALSE(tn_only.camera);
  EXPECT_TRUE(std::ranges::equal(tn_only.transnet_rgb->bytes(), both.transnet_rgb->bytes()));
  EXPECT_FALSE(cam_only.transnet_rgb);
  ASSERT_TRUE(cam_only.camera);
  EXPECT_EQ(*cam_only.camera, *both.camera);
  EXPECT_THAT(tmp.leftovers(), ::testing::IsEmpty());
}

TEST(FrameFanOut, NothingWantedStartsNoChild) {
  TempDir dir;
  EnvGuard ffmpeg("ORVIX_FFMPEG", wrapper_ffmpeg());
  EnvGuard log("FAKE_FFMPEG_LOG", dir.file("ffmpeg.log"));
  // The input does not exist, so a decode that opened it would fail instead of returning an empty
  // result.
  auto decoded = framebus::decode(dir.file("missing.mp4"), false, false);
  EXPECT_FALSE(decoded.transnet_rgb);
  EXPECT_FALSE(decoded.camera);
  EXPECT_EQ(decoded.decode_ms, 0u);
  EXPECT_FALSE(decoded.hw);
  // The wrapper logs its runs, so a missing log file means that it was never started.
  EXPECT_FALSE(std::filesystem::exists(dir.file("ffmpeg.log")));
}

TEST(FrameFanOut, CameraWithoutImagesIsAnEmptyList) {
  OwnTempFolder tmp;
  EnvGuard ffmpeg("ORVIX_FFMPEG", wrapper_ffmpeg());
  // The input is never created, so a real decode would fail. With this setting the run ends
  // cleanly without writing an image.
  EnvGuard quiet("FAKE_FFMPEG_EXIT", "0");
  EnvGuard sw("ORVIX_HWDEC", "none");
  auto decoded = framebus::decode(tmp.dir.file("any.mp4"), false, true);
  // Wanted but without images gives a present, empty list; callers can tell this from an output
  // they did not request.
  ASSERT_TRUE(decoded.camera);
  EXPECT_TRUE(decoded.camera->empty());
}

TEST(FrameFanOut, HardwareChoiceFromTheSetting) {
  // Unset, empty and "auto" all give automatic choice, and the words for "off" give none. Other
  // values pass through trimmed and in lower case, so " CUDA " becomes "cuda".
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, "auto"}, {"", "auto"},       {" Auto ", "auto"}, {"0", std::nullopt},
      {"sw", std::nullopt},   {"OFF", std::nullopt}, {"False", std::nullopt}, {"none", std::nullopt},
      {" CUDA ", "cuda"},     {"nvdec", "nvdec"}, {"VAAPI", "vaapi"},
  };
  for (const auto& [value, expected] : cases) {
    // An empty optional removes the variable for this round, which differs from setting it to an
    // empty string.
    EnvGuard set("ORVIX_HWDEC", value);
    EXPECT_EQ(framebus::hwdec_choice(), expected) << value.value_or("<unset>");
  }
}

TEST(FrameFanOut, FailedHardwareDecodeIsRetriedOnceInSoftware) {
  OwnTempFolder tmp;
  TempDir media;
  const auto video = media.file("clip.mp4");
  testing::make_media({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=1", "-c:v", "libx264", "-an"}, video);
  EnvGuard ffmpeg("ORVIX_FFMPEG", wrapper_ffmpeg());

  struct Case {
    std::string setting;
    std::optional<std::string> first_hwaccel;  // none: one software run
  };
  const std::vector<Case> cases = {{"bogus", "bogus"}, {" CUDA ", "cuda"}, {"OFF", std::nullopt}};
  for (const auto& c : cases) {
    // `c` is a reference into the vector, so the pointer difference is its index. A log for each
    // case keeps the run counts apart.
    const auto log = media.file("runs-" + std::to_string(&c - cases.data()) + ".log");
    EnvGuard logged("FAKE_FFMPEG_LOG", log);
    EnvGuard set("ORVIX_HWDEC", c.setting);
    // Declared outside the capture block, so the checks run after the capture has ended and their
    // failure messages reach the real standard error.
    framebus::Decoded decoded;
    std::string errors;
    {
      testing::CaptureStderr capture;
      decoded = framebus::decode(video, true, true);
      errors = capture.text();
    }
    const auto runs = logged_runs(log);
    EXPECT_FALSE(decoded.hw) << c.setting;
    ASSERT_TRUE(decoded.transnet_rgb) << c.setting;
    // Ten frames a second for one second. After a retry the size must still be ten frames, with
    // nothing added by the failed first run.
    EXPECT_EQ(decoded.transnet_rgb->size(), 10 * framebus::kTransnetFrameBytes) << c.setting;
    if (c.first_hwaccel) {
      // Exactly one retry: the first run names the accelerator and the second carries no such flag
      // at all.
      ASSERT_EQ(runs.size(), 2u) << c.setting;
      EXPECT_TRUE(names_hwaccel(runs[0], *c.first_hwaccel)) << c.setting;
      EXPECT_FALSE(has_hwaccel(runs[1])) << c.setting;
      EXPECT_EQ(count_of(errors, "hardware decode (" + *c.first_hwaccel + ") failed, retrying in software: "), 1u)
          << errors;
    } else {
      ASSERT_EQ(runs.size(), 1u) << c.setting;
      EXPECT_FALSE(has_hwaccel(runs[0])) << c.setting;
      EXPECT_EQ(count_of(errors, "retrying in software"), 0u) << errors;
    }
    // The timing line appears whether or not a retry was needed.
    EXPECT_THAT(errors, ::testing::HasSubstr("framebus decode decode_ms="));
  }
  EXPECT_THAT(tmp.leftovers(), ::testing::IsEmpty());
}

TEST(FrameFanOut, ArgumentsAndGraphInTheirOrder) {
  OwnTempFolder tmp;
  TempDir media;
  const auto video = media.file("clip.mp4");
  testing::make_media({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=1", "-c:v", "libx264", "-an"}, video);
  EnvGuard ffmpeg("ORVIX_FFMPEG", wrapper_ffmpeg());
  const auto log = media.file("runs.log");
  EnvGuard logged("FAKE_FFMPEG_LOG", log);
  // `run` takes the accelerator as an argument, so this test needs no ORVIX_HWDEC setting.
  framebus::run(video, true, true, "auto");
  framebus::run(video, false, true, std::nullopt);
  const auto runs = logged_runs(log);
  ASSERT_EQ(runs.size(), 2u);
  // The 22 arguments are 14 up to -y, the path of the temporary file, and 7 for the gray output.
  ASSERT_EQ(runs[0].size(), 22u);
  // Order matters to ffmpeg: -hwaccel applies to the input that follows it, and each -map opens
  // the options of the next output file. The "file:" prefix keeps a colon in a path from being
  // read as a protocol, and the split is needed because a stream can feed only one filter input.
  const std::vector<std::string> head = {"-v", "error", "-nostdin", "-hwaccel", "auto", "-i", "file:" + video, "-filter_complex",
                                         "[0:v:0]split=2[a][b];[a]scale=48:27:flags=bicubic,format=rgb24[tn];"
                                         "[b]fps=4,format=gray[cam]",
                                         "-map", "[tn]", "-f", "rawvideo", "-y"};
  EXPECT_EQ(std::vector<std::string>(runs[0].begin(), runs[0].begin() + 14), head);
  // The raw frames go to a uniquely named file, since standard output already carries the gray
  // images.
  EXPECT_THAT(runs[0][14], ::testing::MatchesRegex(".*/orvix-framebus-[0-9a-f-]{36}\\.rgb"));
  EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 15, runs[0].end()),
            (std::vector<std::string>{"-map", "[cam]", "-c:v", "pgm", "-f", "image2pipe", "pipe:1"}));
  // With one output wanted, the graph has no split and the command names no temporary file.
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-v", "error", "-nostdin", "-i", "file:" + video, "-filter_complex",
                                               "[0:v:0]fps=4,format=gray[cam]", "-map", "[cam]", "-c:v", "pgm", "-f",
                                               "image2pipe", "pipe:1"}));
}

// A stand-in ffmpeg that writes `stdout_bytes` and exits with `status`.
std::string standin_ffmpeg(const TempDir& dir, const std::string& name, const std::string& stdout_bytes, int status) {
  // The script is run as a program, so it needs both its interpreter line and the executable mode
  // set below.
  const auto path = dir.file(name);
  // Four lines go to standard error, one more than an error message quotes, so "first" must be
  // missing from the expected text.
  testing::write_text(path, "#!/usr/bin/python3\nimport sys\nsys.stderr.write('first\\nsecond\\nthird\\nlast\\n')\n"
                            "sys.stdout.buffer.write(bytes.fromhex('" +
                                [&] {
                                  // Hex digits carry any byte, including quotes and newlines, into
                                  // the Python source unharmed. Reading as unsigned char matters:
                                  // a negative char would be formatted with a minus sign and break
                                  // the decoding.
                                  std::string hex;
                                  for (unsigned char c : stdout_bytes) hex += fmt::format("{:02x}", c);
                                  return hex;
                                }() +
                                "'))\nsys.exit(" + std::to_string(status) + ")\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(FrameFanOut, FailuresAndTheTemporaryFileRemoved) {
  OwnTempFolder tmp;
  TempDir dir;
  testing::write_text(dir.file("not-a-video.mp4"), "plain text");
  struct Case {
    std::string name;
    std::optional<std::string> ffmpeg;  // none: the real one
    std::string message;
  };
  // The pairs fix which error wins. With a failed exit the status and the last error lines are
  // reported, even if the stream was bad too; only after a clean exit does the stream error
  // surface. In the cut frame, 4 by 4 needs 16 pixel bytes and 3 arrive.
  const std::vector<Case> cases = {
      {"not a video", std::nullopt, "ffmpeg decode failed (exit status 1): "},
      {"bad stream and failed exit", standin_ffmpeg(dir, "bad-exit", "P2 4 4 255\n", 1),
       "ffmpeg decode failed (exit status 1): last | third | second"},
      {"bad stream and clean exit", standin_ffmpeg(dir, "bad-clean", "P2 4 4 255\n", 0),
       "unsupported PGM header [\"P2\", \"4\", \"4\", \"255\"]"},
      {"cut frame and clean exit", standin_ffmpeg(dir, "cut", "P5 4 4 255\nabc", 0), "truncated PGM frame"},
      // A setting that names no file is an error of its own, never replaced by a search.
      {"setting names no file", dir.file("no-such-ffmpeg"), "ORVIX_FFMPEG not a file: " + dir.file("no-such-ffmpeg")},
  };
  for (const auto& c : cases) {
    // An empty optional clears the setting, so the first case uses the real ffmpeg.
    EnvGuard ffmpeg("ORVIX_FFMPEG", c.ffmpeg);
    try {
      framebus::run(dir.file("not-a-video.mp4"), true, true, std::nullopt);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.chained(), ::testing::HasSubstr(c.message)) << c.name;
    }
    // Checked after each case, so a file left by one failure is reported under that case's name.
    EXPECT_THAT(tmp.leftovers(), ::testing::IsEmpty()) << c.name;
  }
}

TEST(FrameFanOut, StalledDecodeIsKilled) {
  OwnTempFolder tmp;
  TempDir dir;
  // Nobody ever writes to the pipe, so ffmpeg waits on it without output.
  const auto fifo = dir.file("never.fifo");
  // Opening a FIFO for reading blocks until a writer opens the other end, and none does.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The limit is shared by the whole process, so it has to be raised again before other tests
  // decode. The catch below lets an `Error` from the run pass on to that line.
  framebus::set_stall_limit_for_tests(std::chrono::milliseconds(300));
  try {
    framebus::run(fifo, true, true, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // Signal 9 is SIGKILL, which a process cannot catch or ignore, so even a blocked ffmpeg ends.
    EXPECT_THAT(e.chained(), ::testing::StartsWith("ffmpeg decode failed (killed by signal 9): "));
  }
  framebus::set_stall_limit_for_tests(std::chrono::minutes(5));
  EXPECT_THAT(tmp.leftovers(), ::testing::IsEmpty());
}

TEST(FrameFanOut, FrameFileCutToWholeFrames) {
  TempDir dir;
  const auto path = dir.file("frames.rgb");
  // Ten whole frames and 100 stray bytes; the incomplete tail must not count as a frame.
  testing::write_text(path, std::string(framebus::kTransnetFrameBytes * 10 + 100, 'x'));
  auto frames = framebus::FrameBytes::map_file(path, framebus::kTransnetFrameBytes);
  // On POSIX a mapping keeps a file's contents alive after its name is removed, so the temporary
  // file can go as soon as it is mapped.
  std::filesystem::remove(path);
  ASSERT_EQ(frames.size(), framebus::kTransnetFrameBytes * 10);
  EXPECT_EQ(frames.bytes().back(), 'x');  // still readable once the file is gone
  testing::write_text(path, "");
  // mmap rejects a length of zero, so an empty file is an edge case of its own and has to give no
  // frames instead of an error.
  EXPECT_EQ(framebus::FrameBytes::map_file(path, framebus::kTransnetFrameBytes).size(), 0u);
}

// One stream and what reading it must give. `sizes` counts in error cases too: images completed
// before the error are still delivered.
struct PgmCase {
  std::string name;
  std::string bytes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // the images read before the end or the error
  std::string error;                                             // empty: a normal end
};

TEST(PgmStream, ReadsImagesAndRefusesMalformedHeaders) {
  // Four pixel bytes serve both the 2 by 2 and the 1 by 4 image. The value is neither a digit nor
  // white space, so header parsing cannot mistake it for either.
  const std::string four(4, '\x07');
  // Exactly one separator follows the maximum value. In "one separator byte only" the second
  // newline is therefore the first pixel and three more bytes complete the image; the left-over Q
  // starts a new header, which is cut short.
  const std::vector<PgmCase> cases = {
      {"two images", "P5 2 2 255\n" + four + "P5\n1\n4\n255\n" + four, {{2, 2}, {1, 4}}, ""},
      {"empty stream", "", {}, ""},
      {"white space after the last image", "P5 2 2 255\n" + four + " \n", {{2, 2}}, ""},
      {"comment after the magic", "P5\n# made here\n2 2\n255\n" + four, {{2, 2}}, ""},
      {"comment before the magic", "# c\nP5 2 2 255\n" + four, {{2, 2}}, ""},
      {"plus sign", "P5 +2 2 255\n" + four, {{2, 2}}, ""},
      {"form feed separates", "P5\f2\f2\f255\f" + four, {{2, 2}}, ""},
      {"one separator byte only", "P5 2 2 255\n\n" + four.substr(1) + "Q", {{2, 2}}, "truncated PGM header"},
      {"# inside the width", "P5 2#1 2 255\n" + four, {}, "invalid PGM width \"2#1\""},
      {"vertical tab is no separator", "P5\v2 2 2 255\n" + four, {}, "unsupported PGM header [\"P5\v2\", \"2\""},
      {"plain PGM", "P2 640 360 255\n", {}, "unsupported PGM header [\"P2\", \"640\", \"360\", \"255\"]"},
      {"16-bit", "P5 2 2 65535\n", {}, "unsupported PGM header [\"P5\", \"2\", \"2\", \"65535\"]"},
      {"negative height", "P5 2 -2 255\n", {}, "invalid PGM height \"-2\""},
      {"cut in the header", "P5 2 2", {}, "truncated PGM header"},
      {"cut in a comment", "P5 2 # no end", {}, "truncated PGM header"},
      {"cut in the pixels", "P5 2 2 255\nab", {}, "truncated PGM frame"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.file("stream.pgm");
    testing::write_text(path, c.bytes);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    framebus::ByteReader reader(fd, 3);  // a tiny buffer crosses every boundary
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    std::string error;
    try {
      // An empty result is the normal end of the stream, while a malformed or cut image throws.
      while (auto image = framebus::read_pgm(reader)) {
        // The width is widened first, so the product is not computed in 32 bits.
        EXPECT_EQ(image->pixels.size(), std::size_t{image->width} * image->height) << c.name;
        sizes.emplace_back(image->width, image->height);
      }
    } catch (const Error& e) {
      error = e.chained();
    }
    ::close(fd);
    EXPECT_EQ(sizes, c.sizes) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      // A prefix is enough, since the vertical-tab case gives only the start of its message.
      EXPECT_THAT(error, ::testing::StartsWith(c.error)) << c.name;
    }
  }
}

TEST(PgmStream, StandardErrorTailIsTheLastThreeLinesLastFirst) {
  // A final newline adds no empty last line, and carriage returns are stripped. An empty line in
  // the middle does count, which gives the two spaces in "b |  | a". Fewer than three lines give
  // what there is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nb\nc\nd", "d | c | b"},
      {"a\nb\nc\nd\n", "d | c | b"},
      {"a\r\nb\r\nc\r\nd\r\n", "d | c | b"},
      {"only\n", "only"},
      {"a\n\nb\n", "b |  | a"},
      {"", ""},
  };
  for (const auto& [text, tail] : cases) EXPECT_EQ(framebus::stderr_tail(text), tail) << text;
}

}  // namespace framebus_test
}  // namespace orvix
