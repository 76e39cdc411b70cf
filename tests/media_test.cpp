// The media tool layer against Debian's real ffmpeg and ffprobe, on tiny
// clips that the tests generate with lavfi sources.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "error.hpp"
#include "media/media.hpp"
#include "support.hpp"
#include "system_env_doubles.hpp"

namespace orvix {
namespace media_test {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Caps the width at 320 without enlarging and lets the height follow, rounded to an even number:
// 640x360 becomes 320x180, and 64x36 stays as it is. The tests compare this text with the whole
// "-vf" argument, so it has to match character by character.
constexpr const char* kScale320 = "scale='min(320,iw)':-2";

// ---- fixtures --------------------------------------------------------------

TempDir& fixture_dir() {
  // Made on the first call and kept until the process ends, so a clip made for one test serves the
  // later ones too. The `dir` of the Media class is new for each test.
  static TempDir dir;
  return dir;
}

// Runs /usr/bin/ffmpeg by its full path, so neither ORVIX_FFMPEG nor a changed PATH affects it,
// and a recording wrapper does not log these runs. ASSERT_TRUE needs a void function and leaves
// only this one: after a failure the caller carries on with the failure recorded.
void ffmpeg_generate(const std::vector<std::string>& args, const std::string& out) {
  process::Command command("/usr/bin/ffmpeg");
  command.args = {"-nostdin", "-y", "-v", "error"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  // The "file:" prefix keeps ffmpeg from reading a colon in the path as the end of a protocol
  // name.
  command.args.push_back("file:" + out);
  auto result = process::run(command, {}, std::chrono::seconds(120));
  ASSERT_TRUE(result.success()) << result.err;
}

// Generated once per test process, on first use.
std::string fixture(const std::string& name) {
  // Arguments by file name; the output path is added last, and its extension chooses the
  // container. The lengths, sizes and rates matter to the tests: clip10.avi is 10 s with sound,
  // clip25.avi is wider than 640, ntsc.mp4 lasts only half a second.
  static std::map<std::string, std::vector<std::string>> recipes = {
      // Motion JPEG decodes fast, even with two dozen inputs in one run.
      {"clip10.avi",
       {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=5:d=10", "-f", "lavfi", "-i", "sine=f=440:d=10", "-c:v", "mjpeg",
        "-q:v", "5", "-c:a", "pcm_s16le", "-shortest"}},
      {"clip4.avi", {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=5:d=4", "-c:v", "mjpeg", "-q:v", "5"}},
      {"clip25.avi", {"-f", "lavfi", "-i", "testsrc2=s=800x450:r=2:d=25", "-c:v", "mjpeg", "-q:v", "5"}},
      {"silent.mp4",
       {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=5:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
        "yuv420p"}},
      {"ntsc.mp4",
       {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=30000/1001:d=0.5", "-c:v", "libx264", "-preset", "ultrafast",
        "-pix_fmt", "yuv420p"}},
      {"still.png", {"-f", "lavfi", "-i", "testsrc2=s=400x300", "-frames:v", "1"}},
      {"pq.mkv",
       {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=5:d=1", "-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-x265-params",
        "log-level=none", "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"}},
      {"bt709_10bit.mkv",
       {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=5:d=1", "-pix_fmt", "yuv420p10le", "-c:v", "libx264",
        "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"}},
  };
  auto path = fixture_dir().file(name);
  // The file's presence is the whole cache: a second request returns the path without starting
  // ffmpeg. An unknown name throws, which fails the test that asked for it.
  if (!fs::exists(path)) {
    auto recipe = recipes.find(name);
    if (recipe == recipes.end()) throw std::runtime_error("no fixture " + name);
    ffmpeg_generate(recipe->second, path);
  }
  return path;
}

void write_script(const std::string& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A wrapper that records every run (its standard input and its arguments)
// and then runs the real tool.
struct RecordingTool {
  // `script` is the path to put in ORVIX_FFMPEG or ORVIX_FFPROBE; `log` grows by one block per
  // run.
  std::string script, log;
  RecordingTool(const TempDir& dir, const std::string& name, const std::string& real, const std::string& extra = "")
      : script(dir.file(name)), log(dir.file(name + ".log")) {
    // Each run appends "--run", the target of its standard input and then one argument per line.
    // `extra` stands between the recording and the exec, so it can end the run early and the run
    // is still logged. The exec gives the real tool the script's own process, so its exit status
    // reaches the caller unchanged.
    write_script(script,
                 "{ echo '--run'; echo \"stdin=$(readlink /proc/self/fd/0)\"; for a in \"$@\"; do echo \"$a\"; "
                 "done; } >> '" +
                     log + "'\n" + extra + "exec " + real + " \"$@\"\n");
  }
  struct Run {
    std::string stdin_target;
    std::vector<std::string> args;
    // Counts whole arguments equal to `a`, not arguments that contain it.
    long count(const std::string& a) const { return std::count(args.begin(), args.end(), a); }
    // The argument after the first `flag`, or "".
    std::string after(const std::string& flag) const {
      // A flag that stands last has no value and gives "" as well, so the result does not tell a
      // missing flag from one without a value.
      auto it = std::find(args.begin(), args.end(), flag);
      return it != args.end() && it + 1 != args.end() ? *(it + 1) : "";
    }
  };
  // Runs that read media (the encoder and filter lists are left out).
  std::vector<Run> runs() const {
    // Reads the log from the start on each call, so a test can take the count before and after a
    // step and compare. Before the first run there is no log file, and the result is empty.
    std::vector<Run> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      if (line == "--run") {
        // Opens the record that the following lines fill. A "stdin=" line is taken as the input's
        // target only while the record is still blank, so a later argument that begins with the
        // same text stays an argument.
        out.emplace_back();
      } else if (line.rfind("stdin=", 0) == 0 && out.back().stdin_target.empty() && out.back().args.empty()) {
        out.back().stdin_target = line.substr(6);
      } else {
        out.back().args.push_back(line);
      }
    }
    // The tests expect exact run counts. The lists are read once per process, so counting them
    // would make a result depend on which tests ran earlier.
    std::erase_if(out, [](const Run& r) { return r.count("-hide_banner") > 0; });
    return out;
  }
};

// Probes through media::probe and so through the ORVIX_FFPROBE in force: with a recording ffprobe
// installed, each call adds a run to its log. A file without streams makes `at` throw.
nlohmann::json first_stream(const std::string& path) {
  auto doc = nlohmann::json::parse(media::probe(path).json);
  return doc.at("streams").at(0);
}

// Gives the error's whole chain, causes included, so an exact comparison also proves that no
// further cause is attached. Exceptions other than Error pass through and fail the test.
std::string error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.chained();
  }
  return "(no error)";
}

class Media : public ::testing::Test {
 protected:
  // Overrides set through config outlive the test body, whereas an EnvGuard ends with its scope;
  // without the reset they would reach the next test.
  void TearDown() override { config::reset_for_tests(); }
  TempDir dir;
};

// ---- tool resolution and probes -----------------------------------------------

TEST_F(Media, ToolSettingsAreTakenAsGivenAndOnlyAnUnsetOneSearchesThePath) {
  fs::create_directories(dir.file("bin"));
  // Serves as a PATH on which no tool can be found.
  fs::create_directories(dir.file("empty"));
  for (const char* tool : {"bin/ffmpeg", "bin/ffprobe"}) {
    // The tools are only looked up here, not run, so a bare script with the right permissions is
    // enough.
    testing::write_text(dir.file(tool), "#!/bin/sh\n");
    fs::permissions(dir.file(tool), fs::perms::owner_all);
  }
  const std::optional<std::string> unset;
  struct Case {
    const char* what;
    std::optional<std::string> ffmpeg_setting, ffprobe_setting;
    std::optional<std::string> path;  // PATH while resolving; none: the machine's
    std::string ffmpeg, ffprobe;      // the answers ("error: " and the text)
    bool cause_follows = false;       // the error keeps the search's own error after it
  };
  // Where a setting is wrong or empty, PATH is mostly the folder that does hold both tools. A
  // fallback to the search would then succeed and show up as a path in place of the expected
  // error. An empty setting counts as set.
  const std::vector<Case> cases = {
      {"a setting naming a file", dir.file("bin/ffmpeg"), dir.file("bin/ffprobe"), dir.file("empty"),
       dir.file("bin/ffmpeg"), dir.file("bin/ffprobe")},
      {"a setting naming a folder", dir.path(), dir.path(), unset, "error: ORVIX_FFMPEG not a file: " + dir.path(),
       "error: ORVIX_FFPROBE not a file: " + dir.path()},
      {"a setting naming nothing", dir.file("absent"), dir.file("absent"), dir.file("bin"),
       "error: ORVIX_FFMPEG not a file: " + dir.file("absent"),
       "error: ORVIX_FFPROBE not a file: " + dir.file("absent")},
      {"an empty setting", "", "", dir.file("bin"), "error: ORVIX_FFMPEG not a file: ",
       "error: ORVIX_FFPROBE not a file: "},
      {"unset, the tools on the path", unset, unset, dir.file("bin"), dir.file("bin/ffmpeg"), dir.file("bin/ffprobe")},
      {"unset, no tools on the path", unset, unset, dir.file("empty"),
       "error: ffmpeg not found — install ffmpeg or set ORVIX_FFMPEG: ",
       "error: ffprobe not found — install ffmpeg or set ORVIX_FFPROBE: ", true},
  };
  // Turns a result or an error into one text, so that both kinds of case fit the same table.
  auto answer = [](const std::function<std::string()>& resolve) {
    try {
      return resolve();
    } catch (const Error& e) {
      return "error: " + e.chained();
    }
  };
  for (const auto& c : cases) {
    EnvGuard ffmpeg("ORVIX_FFMPEG", c.ffmpeg_setting);
    EnvGuard ffprobe("ORVIX_FFPROBE", c.ffprobe_setting);
    // PATH is replaced only when the case names one. All three guards end with the loop pass, so
    // no case sees the settings of the one before.
    std::optional<EnvGuard> path;
    if (c.path) path.emplace("PATH", *c.path);
    auto got_ffmpeg = answer([] { return media::ffmpeg_bin(); });
    auto got_ffprobe = answer([] { return media::ffprobe_bin(); });
    if (c.cause_follows) {
      // `rfind(text, 0) == 0` asks whether the answer begins with `text`. Only the beginning is
      // compared because the search's own error follows it.
      EXPECT_EQ(got_ffmpeg.rfind(c.ffmpeg, 0), 0u) << c.what << ": " << got_ffmpeg;
      EXPECT_EQ(got_ffprobe.rfind(c.ffprobe, 0), 0u) << c.what << ": " << got_ffprobe;
    } else {
      EXPECT_EQ(got_ffmpeg, c.ffmpeg) << c.what;
      EXPECT_EQ(got_ffprobe, c.ffprobe) << c.what;
    }
  }
  // The engine's own override beats the environment, and a set value is never
  // replaced by a search even with the tools on the path.
  EnvGuard probe_env("ORVIX_FFPROBE", dir.file("bin/ffprobe"));
  config::set_setting_override("ORVIX_FFPROBE", "/usr/bin/ffprobe");
  EXPECT_EQ(media::ffprobe_bin(), "/usr/bin/ffprobe");
  // An override that names a folder is an error although the environment still names a usable
  // file: the lower source is not tried after a bad higher one.
  config::set_setting_override("ORVIX_FFPROBE", dir.path());
  EXPECT_EQ(answer([] { return media::ffprobe_bin(); }), "error: ORVIX_FFPROBE not a file: " + dir.path());
}

TEST_F(Media, ProbeReadsDurationAndKeepsTheWholeAnswer) {
  auto clip = fixture("clip10.avi");
  auto result = media::probe(clip);
  EXPECT_EQ(result.duration_ms, 10000);
  auto doc = nlohmann::json::parse(result.json);
  // One stream from the picture source and one from the sine tone.
  EXPECT_EQ(doc.at("streams").size(), 2u);

  EXPECT_EQ(error_text([&] { media::probe(dir.file("gone.mp4")); }), "file not found: " + dir.file("gone.mp4"));
  // A folder gets the same answer as a missing path, since only a file can be probed.
  EXPECT_EQ(error_text([&] { media::probe(dir.path()); }), "file not found: " + dir.path());

  auto text = dir.file("notes.mp4");
  write_text(text, "just some words\n");
  // The tool's own message follows the prefix, so its wording is searched for and not compared as
  // a whole.
  auto failure = error_text([&] { media::probe(text); });
  EXPECT_EQ(failure.rfind("ffprobe failed: ", 0), 0u);
  EXPECT_NE(failure.find("Invalid data found"), std::string::npos) << failure;

  auto not_executable = dir.file("ffprobe");
  // Written without execute permission, so the start itself fails. That error differs from
  // "ffprobe failed", which is for a tool that ran, and the system's reason follows the path.
  write_text(not_executable, "not a program");
  EnvGuard ffprobe("ORVIX_FFPROBE", not_executable);
  failure = error_text([&] { media::probe(clip); });
  EXPECT_EQ(failure.rfind("spawn ffprobe: " + not_executable + ": ", 0), 0u) << failure;
}

TEST_F(Media, ProbeDurationComesOnlyFromADecimalText) {
  struct Case {
    std::string answer;
    std::optional<std::int64_t> duration;
  };
  // Seconds become milliseconds, rounded to the nearest: 12.3456 s is 12345.6 ms and gives 12346,
  // and 0.0005 s is 0.5 ms and gives 1. A JSON number, "N/A" or a missing "format" gives no
  // duration, and the probe still succeeds.
  std::vector<Case> cases = {
      {R"({"format": {"duration": "12.3456"}, "streams": []})", 12346},
      {R"({"format": {"duration": "0.0005"}})", 1},
      {R"({"format": {"duration": "N/A"}})", std::nullopt},
      {R"({"format": {"duration": 12.5}})", std::nullopt},
      {R"({"streams": []})", std::nullopt},
  };
  auto answer = dir.file("answer.json");
  auto fake = dir.file("ffprobe");
  // The script prints whatever the answer file holds at that moment, so each case rewrites the
  // file and leaves the tool as it is.
  write_script(fake, "cat '" + answer + "'\n");
  EnvGuard ffprobe("ORVIX_FFPROBE", fake);
  // The clip must exist because a missing input is refused with "file not found"; its content
  // plays no part, as the script does not look at it.
  auto clip = fixture("silent.mp4");
  for (const auto& c : cases) {
    write_text(answer, c.answer);
    auto result = media::probe(clip);
    EXPECT_EQ(result.duration_ms, c.duration) << c.answer;
    EXPECT_EQ(result.json, c.answer);
  }
  write_text(answer, "not json");
  auto failure = error_text([&] { media::probe(clip); });
  EXPECT_EQ(failure.rfind("parse ffprobe json: ", 0), 0u) << failure;
  // The byte 0xFF cannot occur in UTF-8. The error names the encoding and not the JSON, so the
  // encoding is checked before the text is parsed.
  write_text(answer, "{\"format\": \"\xff\"}");
  EXPECT_EQ(error_text([&] { media::probe(clip); }).rfind("ffprobe stdout utf8", 0), 0u);
}

TEST_F(Media, FrameRateIsAPositiveFractionElse25) {
  // 30000/1001 is about 29.97003, which lies within the tolerance.
  EXPECT_NEAR(media::probe_fps(fixture("ntsc.mp4")), 29.97, 0.001);
  EXPECT_EQ(media::probe_fps(fixture("still.png")), 25.0);
  // A file that cannot be probed gives the fallback rate and no error, unlike media::probe.
  EXPECT_EQ(media::probe_fps(dir.file("gone.mp4")), 25.0);

  auto answer = dir.file("answer.txt");
  auto fake = dir.file("ffprobe");
  write_script(fake, "cat '" + answer + "'\n");
  EnvGuard ffprobe("ORVIX_FFPROBE", fake);
  // The answer must be two numbers with a slash between them and a quotient above zero. "30" lacks
  // the slash, "30/0" and "0/0" have no usable quotient and "-30/1" is negative, so each gives 25.
  // A line break at the end does no harm.
  std::vector<std::pair<std::string, double>> cases = {
      {"30000/1001\n", 30000.0 / 1001},
      {"24/1", 24},
      {"0/0", 25},
      {"", 25},
      {"30", 25},
      {"-30/1", 25},
      {"30/0", 25},
      {"x/1", 25},
  };
  for (const auto& [text, fps] : cases) {
    write_text(answer, text);
    EXPECT_DOUBLE_EQ(media::probe_fps(fixture("silent.mp4")), fps) << text;
  }
}

// ---- failure explanations ---------------------------------------------------

TEST_F(Media, ExplainsRealProbeFailures) {
  auto empty = dir.file("empty.mp4");
  write_text(empty, "");
  auto text = dir.file("letter.mp4");
  write_text(text, "Dear reader, this is not a video.\n");
  auto truncated = dir.file("cut.mp4");
  auto whole = read_text(fixture("silent.mp4"));  // its index ("moov") comes last
  // The first half keeps the "ftyp" signature at the start but loses the index. The file is still
  // recognised as MP4, which makes the answer "damaged" and not "unsupported".
  write_text(truncated, whole.substr(0, whole.size() / 2));
  auto deleted = dir.file("deleted.mp4");
  write_text(deleted, whole);

  // Takes the error from a real probe and explains it with the same path, since the explanation
  // depends on the state of the file as well as on the error text.
  auto explain = [](const std::string& path) {
    try {
      media::probe(path);
    } catch (const Error& e) {
      return media::explain_failure(e, path);
    }
    return std::string("(probe succeeded)");
  };
  EXPECT_EQ(explain(empty), "empty: The file is empty (0 bytes). (Invalid data found when processing input)");
  EXPECT_EQ(explain(text),
            "unsupported: This is not a media file Orvix can read, or it is damaged. (Invalid data found when "
            "processing input)");
  EXPECT_EQ(explain(truncated),
            "damaged: The file is incomplete or damaged, e.g. an unfinished download or recording. (Invalid data "
            "found when processing input)");
  // Removed only now, so this was a valid video until just before the probe.
  fs::remove(deleted);
  EXPECT_EQ(explain(deleted), "missing: The file is no longer there (moved or deleted).");
}

TEST_F(Media, ExplanationRulesAndDetail) {
  auto mp4 = dir.file("movie.mp4");  // passes the signature test: "ftyp" at bytes 4 to 7
  // The length 12 is needed because the text begins with zero bytes, which would otherwise end it
  // at once. The literal is split after \x20 because the "f" of "ftyp" is itself a hex digit and
  // would be read as part of the escape.
  write_text(mp4, std::string("\0\0\0\x20"
                              "ftypisom",
                              12) +
                      std::string(100, 'x'));
  auto letter = dir.file("letter.mp4");
  write_text(letter, "hello there, friend");
  auto empty = dir.file("empty.mov");
  write_text(empty, "");
  auto ts = dir.file("short.ts");
  // A single "G" is the sync byte of a transport stream, but one byte is too little to pass as
  // one: the case below expects "unsupported".
  write_text(ts, "G");

  const std::string damaged = "damaged: The file is incomplete or damaged, e.g. an unfinished download or recording.";
  struct Case {
    // Outermost message first, causes after it; `chained` joins them with ": ".
    std::vector<std::string> chain;
    std::string path, expected;
  };
  // The detail in brackets is the last line with text, without the "ffprobe failed: " prefix, the
  // file's path (with or without "file:") and leading tags such as "[b @ 0x2]". A tag further
  // inside stays. If only punctuation remains, there is no detail. The file counts too: "moov atom
  // not found" means damaged for movie.mp4 but unsupported for letter.mp4, and an empty file is
  // called empty whatever the error says.
  std::vector<Case> cases = {
      {{"ffprobe failed: [mov,mp4,m4a,3gp,3g2,mj2 @ 0x7f9] moov atom not found"},
       mp4,
       damaged + " (moov atom not found)"},
      {{"ffprobe failed: x\n" + mp4 + ": Truncated packet\n\n"}, mp4, damaged + " (Truncated packet)"},
      {{"file not found: " + mp4}, mp4, "missing: The file is no longer there (moved or deleted)."},
      {{"Permission denied"}, mp4, "no-permission: Orvix is not allowed to read this file. (Permission denied)"},
      {{"something odd"}, empty, "empty: The file is empty (0 bytes). (something odd)"},
      {{"moov atom not found"},
       letter,
       "unsupported: This is not a media file Orvix can read, or it is damaged. (moov atom not found)"},
      {{"ffmpeg extract failed for " + mp4}, mp4, "no-audio: No readable audio could be taken from this file."},
      {{"ffprobe failed: Invalid data found when processing input"},
       ts,
       "unsupported: This is not a media file Orvix can read, or it is damaged. (Invalid data found when processing "
       "input)"},
      {{"decode", "weird: [tag] [x @ 0x1] stays"},
       mp4,
       "unknown: The file could not be read. (decode: weird: [tag] [x @ 0x1] stays)"},
      {{"[a @ 0x1][b @ 0x2] end of file"}, mp4, damaged + " (end of file)"},
      {{"ffprobe failed: " + mp4 + ": ,"}, mp4, "unknown: The file could not be read."},
      {{"ffprobe failed: file:" + mp4 + ": Not supported here"},
       mp4,
       "unsupported: This is not a media file Orvix can read, or it is damaged. (Not supported here)"},
  };
  for (const auto& c : cases) {
    Error failure(c.chain);
    EXPECT_EQ(media::explain_failure(failure, c.path), c.expected) << failure.chained();
  }

  std::string long_detail;
  for (int i = 0; i < 80; ++i) long_detail += "é-";  // two-byte characters: the cut counts characters
  auto answer = media::explain_failure(Error(long_detail), mp4);
  // Each pair "é-" is 2 characters but 3 bytes. The 80 pairs make 160 characters, and the limit of
  // 120 keeps 60 pairs, or 180 bytes. A cut that counted bytes would keep fewer pairs.
  EXPECT_EQ(answer, "unknown: The file could not be read. (" + long_detail.substr(0, 3 * 60) + ")");
  EXPECT_EQ(answer.size(), std::string("unknown: The file could not be read. ()").size() + 180);
}

// ---- the cached facts of ffmpeg, one process each ----------------------------

// The cached facts, and whether they stay once the settings change. Run in a
// death-test child that runs its test alone, so that the once-per-process facts
// start unset there.
std::string cached_facts_report() {
  // Asks for every fact again on each call, so a second call shows whether the answers were kept.
  auto facts = [] {
    std::string line = "webp=" + std::to_string(media::thumbnail_format_webp()) +
                       " tonemap=" + std::to_string(media::ffmpeg_can_tonemap()) +
                       " x264=" + std::to_string(media::ffmpeg_has_encoder("libx264"));
    // The environment carries the file's path into the child process. Without it the two HDR
    // entries are left out of the line.
    if (const char* hdr = std::getenv("ORVIX_MEDIA_CHILD_HDR")) {
      line += " hdr=" + std::to_string(media::is_hdr(hdr));
      line += " filter=" + media::hdr_filter(hdr, "scale=8:8");
    }
    return line;
  };
  auto first = facts();
  // Kept for the life of the process, whatever the tools do afterwards.
  config::set_setting_override("ORVIX_FFMPEG", "/nonexistent/ffmpeg");
  // Together with the missing ffmpeg, this would change the three cached facts if they were worked
  // out again.
  config::set_setting_override("ORVIX_THUMB_FORMAT", "jpeg");
  // Drops the HDR entries, which belong to one file and not to the process. When the line has
  // none, `find` gives npos and the whole line is kept.
  auto cached = [](const std::string& line) { return line.substr(0, line.find(" hdr=")); };
  return "FACTS " + first + "\nKEPT " + (cached(facts()) == cached(first) ? "1" : "0") + "\n";
}

TEST_F(Media, CachedFactsPerProcess) {
  // This style starts the test program afresh for each check. A plain fork would inherit facts
  // that the parent process had already cached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto expect_facts = [&](const std::vector<std::pair<std::string, std::string>>& env, const std::string& expected) {
    // The four settings are unset first and `env` is laid over them, so a developer's own
    // environment cannot change the result. `set` is declared last and therefore undone first,
    // before these guards put the old values back.
    EnvGuard ffmpeg("ORVIX_FFMPEG", std::nullopt);
    EnvGuard ffprobe("ORVIX_FFPROBE", std::nullopt);
    EnvGuard thumb("ORVIX_THUMB_FORMAT", std::nullopt);
    EnvGuard hdr("ORVIX_MEDIA_CHILD_HDR", std::nullopt);
    std::vector<std::unique_ptr<EnvGuard>> set;
    for (const auto& [k, v] : env) set.push_back(std::make_unique<EnvGuard>(k, v));
    // The child's report goes to standard error because that is the stream a death test matches.
    // The "KEPT 1" line is required in every case, so each one also proves the caching.
    EXPECT_EXIT(
        {
          const std::string report = cached_facts_report();
          fs::remove_all(dir.path());  // the child's own folder; its exit skips the destructor
          std::fputs(report.c_str(), stderr);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::HasSubstr("FACTS " + expected + "\nKEPT 1\n"));
  };
  auto pq = fixture("pq.mkv");
  const std::string chain(media::kToneMapChain);
  // The tone-map chain comes before the caller's own filter, joined by a comma.
  expect_facts({{"ORVIX_MEDIA_CHILD_HDR", pq}}, "webp=1 tonemap=1 x264=1 hdr=1 filter=" + chain + ",scale=8:8");
  // The setting is read without regard to case, but only the word "jpeg" switches the format:
  // "jpg" in the next check leaves it at WebP.
  expect_facts({{"ORVIX_THUMB_FORMAT", "JPEG"}}, "webp=0 tonemap=1 x264=1");
  expect_facts({{"ORVIX_THUMB_FORMAT", "jpg"}}, "webp=1 tonemap=1 x264=1");

  // An ffmpeg without zscale and tonemap: a PQ source gets no tone-map chain.
  auto plain = dir.file("ffmpeg");
  // Answers the two list queries and nothing else. Its encoder list has only mjpeg, so WebP is off
  // although no format was set, and the real PQ clip reports hdr=0 because nothing could convert
  // it.
  write_script(plain,
               "case \"$*\" in *-filters*) echo ' ... scale V->V Scale'; echo ' ... fps V->V Rate';; "
               "*-encoders*) echo ' V..... mjpeg MJPEG';; esac\n");
  expect_facts({{"ORVIX_FFMPEG", plain}, {"ORVIX_MEDIA_CHILD_HDR", pq}}, "webp=0 tonemap=0 x264=0 hdr=0 filter=scale=8:8");
  // Without any ffmpeg (a setting naming no file, or none set and none on the
  // search path) the facts are empty and false.
  expect_facts({{"ORVIX_FFMPEG", dir.file("nothing")}}, "webp=0 tonemap=0 x264=0");
  // This test does not create the folder, so the search for ffmpeg has nowhere to succeed.
  expect_facts({{"PATH", dir.file("empty")}}, "webp=0 tonemap=0 x264=0");
}

TEST_F(Media, EncoderTestMatchesTheNameExactly) {
  EXPECT_TRUE(media::ffmpeg_has_encoder("mjpeg"));
  EXPECT_TRUE(media::ffmpeg_has_encoder("pcm_s16le"));
  // Every refused text does occur in the list: "mjpe" as the start of a name, "MJPEG" in a
  // description and "V....D" in the flags column. A plain text search would accept them.
  EXPECT_FALSE(media::ffmpeg_has_encoder("mjpe"));
  EXPECT_FALSE(media::ffmpeg_has_encoder("MJPEG"));
  EXPECT_FALSE(media::ffmpeg_has_encoder("V....D"));
  EXPECT_NE(media::ffmpeg_encoder_list().find("libx264"), std::string::npos);
}

// ---- HDR ---------------------------------------------------------------------

TEST_F(Media, HdrOnlyForPqOrHlgTransfer) {
  EXPECT_TRUE(media::is_hdr(fixture("pq.mkv")));
  // Ten bits per sample do not make a clip HDR; its transfer is bt709.
  EXPECT_FALSE(media::is_hdr(fixture("bt709_10bit.mkv")));
  EXPECT_FALSE(media::is_hdr(fixture("still.png")));
  EXPECT_FALSE(media::is_hdr(dir.file("gone.mkv")));
  EXPECT_EQ(media::hdr_filter(fixture("bt709_10bit.mkv"), kScale320), kScale320);

  // A changed file is probed again; an unchanged one is answered from the cache.
  auto probe_log = RecordingTool(dir, "ffprobe", "/usr/bin/ffprobe");
  EnvGuard ffprobe("ORVIX_FFPROBE", probe_log.script);
  // A new path, so no earlier answer can be in the cache for it.
  auto copy = dir.file("copy.mkv");
  fs::copy_file(fixture("pq.mkv"), copy);
  EXPECT_TRUE(media::is_hdr(copy));
  EXPECT_TRUE(media::is_hdr(copy));
  // Two questions but one ffprobe run: the second came from the cache.
  EXPECT_EQ(probe_log.runs().size(), 1u);
  fs::copy_file(fixture("bt709_10bit.mkv"), copy, fs::copy_options::overwrite_existing);
  // Moves the time stamp well ahead, so the change shows even if the file system's time steps are
  // coarse and both copies fall into one.
  fs::last_write_time(copy, fs::last_write_time(copy) + std::chrono::seconds(5));
  EXPECT_FALSE(media::is_hdr(copy));
  EXPECT_EQ(probe_log.runs().size(), 2u);
}

// ---- thumbnails ----------------------------------------------------------------

TEST_F(Media, ThumbnailSeeksByDurationAndStaysSmall) {
  RecordingTool ffmpeg_log(dir, "ffmpeg", "/usr/bin/ffmpeg");
  RecordingTool ffprobe_log(dir, "ffprobe", "/usr/bin/ffprobe");
  EnvGuard ffmpeg("ORVIX_FFMPEG", ffmpeg_log.script);
  EnvGuard ffprobe("ORVIX_FFPROBE", ffprobe_log.script);
  struct Case {
    std::string input, kind;
    std::optional<std::int64_t> duration;
    std::vector<std::string> seeks;  // "-ss" of each attempt, "" for none
  };
  // The seek is a tenth of the duration, at most 3 s: 4000 ms gives 0.400, and 7,200,000 ms would
  // give 720 s and is cut to 3.000. An unknown duration gives 1.000, and a picture is not sought
  // in. The ntsc.mp4 clip lasts 0.5 s but is said to last 60 s, so the first attempt finds no
  // frame and a second one runs without "-ss".
  std::vector<Case> cases = {
      {fixture("clip4.avi"), "video", 4000, {"0.400"}},
      {fixture("clip4.avi"), "video", std::nullopt, {"1.000"}},
      {fixture("clip4.avi"), "video", 7'200'000, {"3.000"}},
      {fixture("ntsc.mp4"), "video", 60'000, {"3.000", ""}},  // past its end: retried at the start
      {fixture("still.png"), "image", std::nullopt, {""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Nobody has made these folders; make_thumbnail has to create them.
    auto out = dir.file("thumbs/deeper/" + std::to_string(++n) + ".jpg");
    // The log goes on growing over all cases, so each one looks only at the runs added after this
    // count.
    auto before = ffmpeg_log.runs().size();
    auto probes_before = ffprobe_log.runs().size();
    media::make_thumbnail(c.input, out, c.kind, c.duration);
    auto runs = ffmpeg_log.runs();
    ASSERT_EQ(runs.size() - before, c.seeks.size()) << c.input;
    for (std::size_t i = 0; i < c.seeks.size(); ++i) {
      const auto& run = runs[before + i];
      EXPECT_EQ(run.after("-ss"), c.seeks[i]);
      EXPECT_EQ(run.after("-vf"), kScale320);
      EXPECT_EQ(run.args.front(), "-nostdin");
      // With "-nostdin" and an empty input, ffmpeg can neither wait for keys nor swallow input
      // meant for the test program.
      EXPECT_EQ(run.stdin_target, "/dev/null");
      EXPECT_EQ(run.after("-i"), "file:" + c.input);
      EXPECT_EQ(run.args.back(), "file:" + out);
    }
    if (c.kind == "image") {
      // Must come before first_stream below, which itself probes through the recording ffprobe and
      // would raise the count.
      EXPECT_EQ(ffprobe_log.runs().size(), probes_before);  // no HDR probe
    }
    EXPECT_LE(first_stream(out).at("width").get<int>(), 320);
  }
  EXPECT_EQ(first_stream(dir.file("thumbs/deeper/1.jpg")).at("width"), 320);
  EXPECT_EQ(first_stream(dir.file("thumbs/deeper/4.jpg")).at("width"), 64);  // never wider than its source

  // An unsupported kind is an error, not a silent skip.
  EXPECT_EQ(error_text([&] { media::make_thumbnail(fixture("clip4.avi"), dir.file("a.jpg"), "audio", 4000); }),
            "no thumbnail for kind audio");
  auto junk = dir.file("junk.mp4");
  write_text(junk, "junk");
  // The comparison is exact, so the error carries the input's path and none of ffmpeg's own
  // output.
  EXPECT_EQ(error_text([&] { media::make_thumbnail(junk, dir.file("b.jpg"), "video", 4000); }),
            "ffmpeg thumbnail failed for " + junk);
}

TEST_F(Media, HdrThumbnailGetsTheToneMapChain) {
  RecordingTool ffmpeg_log(dir, "ffmpeg", "/usr/bin/ffmpeg");
  EnvGuard ffmpeg("ORVIX_FFMPEG", ffmpeg_log.script);
  media::make_thumbnail(fixture("pq.mkv"), dir.file("pq.jpg"), "video", 1000);
  media::make_thumbnail(fixture("bt709_10bit.mkv"), dir.file("sdr.jpg"), "video", 1000);
  auto runs = ffmpeg_log.runs();
  // One run for each clip: both seeks, at a tenth of 1 s, find a frame at the first attempt.
  ASSERT_EQ(runs.size(), 2u);
  // The colours are converted first and the result is scaled afterwards; the SDR clip gets the
  // scale filter alone.
  EXPECT_EQ(runs[0].after("-vf"), std::string(media::kToneMapChain) + "," + kScale320);
  EXPECT_EQ(runs[1].after("-vf"), kScale320);
  EXPECT_TRUE(fs::is_regular_file(dir.file("pq.jpg")));
  EXPECT_EQ(first_stream(dir.file("pq.jpg")).at("codec_name"), "mjpeg");
}

TEST_F(Media, ExtractFrameReportsWhetherAPictureWasWritten) {
  auto clip = fixture("clip4.avi");
  auto out = dir.file("frame.jpg");
  // The ffmpeg to run is passed in directly, so ORVIX_FFMPEG plays no part here. The last argument
  // is the position in milliseconds.
  EXPECT_TRUE(media::extract_frame("/usr/bin/ffmpeg", clip, "scale=32:-2", out, 1500));
  EXPECT_EQ(first_stream(out).at("width"), 32);
  EXPECT_FALSE(media::extract_frame("/usr/bin/ffmpeg", clip, "no_such_filter", dir.file("f2.jpg"), 0));
  EXPECT_FALSE(fs::exists(dir.file("f2.jpg")));
  // A tool that cannot be started throws, while one that runs and fails only gives false.
  auto failure = error_text([&] { media::extract_frame(dir.file("absent"), clip, "scale=8:8", out, 0); });
  EXPECT_EQ(failure.rfind("spawn ffmpeg: " + dir.file("absent") + ": ", 0), 0u) << failure;
}

// One decode written through two chains gives, for every kind of picture, the
// bytes of one run per still; a run that fails writes nothing it reports.
TEST_F(Media, FirstFrameOnceGivesTheBytesOfOneRunPerStill) {
  RecordingTool ffmpeg_log(dir, "ffmpeg", "/usr/bin/ffmpeg");
  EnvGuard ffmpeg("ORVIX_FFMPEG", ffmpeg_log.script);
  const std::string wide = "scale='min(1280,iw)':-2";
  struct Case {
    std::string name;
    std::vector<std::string> recipe;
  };
  // The inputs vary in pixel format and in size around both limits: 1281 wide is one pixel over
  // 1280, and 201 wide lies below 320 as well. The GIF has several frames, of which just the first
  // may be used.
  const std::vector<Case> cases = {
      {"rgba.png", {"-f", "lavfi", "-i", "testsrc2=s=1281x721", "-frames:v", "1", "-pix_fmt", "rgba"}},
      {"palette.png", {"-f", "lavfi", "-i", "testsrc2=s=1920x1080", "-frames:v", "1", "-pix_fmt", "pal8"}},
      {"deep.png", {"-f", "lavfi", "-i", "testsrc2=s=1600x900", "-frames:v", "1", "-pix_fmt", "rgb48be"}},
      {"gray.png", {"-f", "lavfi", "-i", "testsrc2=s=201x113", "-frames:v", "1", "-pix_fmt", "gray"}},
      {"full.jpg", {"-f", "lavfi", "-i", "testsrc2=s=2000x1500", "-frames:v", "1", "-pix_fmt", "yuvj444p"}},
      {"moving.gif", {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=5:d=1"}},
  };
  for (const auto& c : cases) {
    const auto input = dir.file(c.name);
    ffmpeg_generate(c.recipe, input);
    const auto thumb = dir.file("once/" + c.name + ".thumb.jpg");
    const auto frame = dir.file("once/" + c.name + ".frame.jpg");
    // The input was made with the plain ffmpeg and is not in this log, so the difference below
    // counts the extraction alone.
    const auto runs_before = ffmpeg_log.runs().size();
    // Each output is a filter, a JPEG quality and a path. The 3 here corresponds to "-q:v 3" in
    // the separate run below.
    ASSERT_TRUE(media::extract_first_frame(input, {media::picture_thumbnail(thumb), {wide, 3, frame}})) << c.name;
    EXPECT_EQ(ffmpeg_log.runs().size(), runs_before + 1) << c.name;

    const auto lone_thumb = dir.file("apart/" + c.name + ".thumb.jpg");
    const auto lone_frame = dir.file("apart/" + c.name + ".frame.jpg");
    media::make_thumbnail(input, lone_thumb, "image", std::nullopt);
    ffmpeg_generate({"-i", "file:" + input, "-frames:v", "1", "-vf", wide, "-q:v", "3"}, lone_frame);
    // Equal bytes mean that sharing one decode changes neither the scaling nor the encoder's
    // settings, so pictures made either way are interchangeable.
    EXPECT_EQ(read_text(thumb), read_text(lone_thumb)) << c.name;
    EXPECT_EQ(read_text(frame), read_text(lone_frame)) << c.name;
    EXPECT_LE(first_stream(thumb).at("width").get<int>(), 320) << c.name;
  }

  auto junk = dir.file("junk.png");
  write_text(junk, "junk");
  EXPECT_FALSE(media::extract_first_frame(junk, {media::picture_thumbnail(dir.file("j.jpg"))}));
  EXPECT_FALSE(fs::exists(dir.file("j.jpg")));
  // Here the input is good and the filter is wrong; both faults give false and no exception.
  EXPECT_FALSE(media::extract_first_frame(fixture("still.png"), {{"no_such_filter", 3, dir.file("k.jpg")}}));
}

// ---- keyframes -----------------------------------------------------------------

TEST_F(Media, SamplingTakesOneFrameEveryTwoSeconds) {
  RecordingTool ffmpeg_log(dir, "ffmpeg", "/usr/bin/ffmpeg");
  EnvGuard ffmpeg("ORVIX_FFMPEG", ffmpeg_log.script);
  auto folder = dir.file("keyframes/100% asset");  // a '%' of the folder is no output pattern
  fs::create_directories(folder);
  // Numbered above the 13 pictures of this run, so the run does not overwrite it. It has to be
  // removed beforehand, or it would remain among the new samples.
  write_text(folder + "/kf_0099.jpg", "from an earlier run");

  auto samples = media::sample_video_keyframes(fixture("clip25.avi"), folder, 25000);
  ASSERT_FALSE(samples.empty());
  // 25 s at one frame per 2 s gives 12.5, rounded up to a limit of 13. The exact number depends on
  // how the fps filter rounds at the end, so only the limit is checked.
  EXPECT_LE(samples.size(), 13u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // File names count from 1, while `index` and the times count from 0: the third picture is
    // kf_0003.jpg with index 2 at 4000 ms.
    EXPECT_EQ(samples[i].path, folder + "/" + media::keyframe_file_name(static_cast<std::int64_t>(i) + 1));
    EXPECT_EQ(samples[i].time_ms, static_cast<std::int64_t>(i) * 2000);
    EXPECT_EQ(samples[i].index, static_cast<std::int32_t>(i));
  }
  // The source is 800 wide and is brought down to the limit of 640.
  EXPECT_EQ(first_stream(samples.front().path).at("width"), 640);
  EXPECT_EQ(first_stream(samples.back().path).at("width"), 640);
  EXPECT_FALSE(fs::exists(folder + "/kf_0099.jpg"));
  auto runs = ffmpeg_log.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].after("-vf"), "fps=1/2,scale='min(640,iw)':-2");
  EXPECT_EQ(runs[0].after("-frames:v"), "13");

  // The frame limit follows the duration; the HDR chain stands after the fps
  // filter. This ffmpeg only records the sampling runs.
  {
    // List queries still reach the real ffmpeg; any other run ends successfully without writing a
    // picture. That gives an empty result and no error.
    RecordingTool recorder(dir, "ffmpeg-recorder", "/usr/bin/ffmpeg",
                           "case \"$*\" in *-hide_banner*) ;; *) exit 0;; esac\n");
    EnvGuard recording("ORVIX_FFMPEG", recorder.script);
    // Half the seconds rounded up, between 1 and 120, or 30 when the duration is unknown: 2001 ms
    // gives 2, 0 gives 1, and 3,600,000 ms would give 1800 and is cut to 120.
    std::vector<std::pair<std::optional<std::int64_t>, std::string>> limits = {
        {std::nullopt, "30"}, {240'000, "120"}, {3'600'000, "120"}, {1, "1"}, {0, "1"}, {2001, "2"}};
    for (const auto& [duration, limit] : limits) {
      EXPECT_TRUE(media::sample_video_keyframes(fixture("pq.mkv"), folder, duration).empty());
      EXPECT_EQ(recorder.runs().back().after("-frames:v"), limit);
    }
    EXPECT_EQ(recorder.runs().back().after("-vf"),
              "fps=1/2," + std::string(media::kToneMapChain) + ",scale='min(640,iw)':-2");
    // The output name is a pattern in which "%04d" is the picture number, so the folder's own "%"
    // has to be doubled to be taken literally.
    EXPECT_EQ(recorder.runs().back().args.back(), "file:" + dir.file("keyframes/100%% asset/kf_%04d.jpg"));
  }

  EXPECT_EQ(error_text([&] { media::sample_video_keyframes(dir.file("gone.mp4"), folder, 1000); }),
            "file not found: " + dir.file("gone.mp4"));
  auto junk = dir.file("junk.mp4");
  write_text(junk, "junk");
  EXPECT_EQ(error_text([&] { media::sample_video_keyframes(junk, folder, 1000); }),
            "ffmpeg keyframe sample failed for " + junk);
}

TEST_F(Media, SamplingSwitchedOffLeavesTheFolderAlone) {
  auto folder = dir.file("kf");
  fs::create_directories(folder);
  write_text(folder + "/kf_0001.jpg", "kept");
  EnvGuard off("ORVIX_KEYFRAMES", "off");
  // The switch is tested before old pictures are cleared; otherwise the earlier keyframe would be
  // deleted and nothing put in its place.
  EXPECT_TRUE(media::sample_video_keyframes(fixture("clip25.avi"), folder, 25000).empty());
  EXPECT_EQ(read_text(folder + "/kf_0001.jpg"), "kept");
}

TEST_F(Media, ExtractionAtTimesRunsBatchesOf24) {
  RecordingTool ffmpeg_log(dir, "ffmpeg", "/usr/bin/ffmpeg");
  EnvGuard ffmpeg("ORVIX_FFMPEG", ffmpeg_log.script);
  auto folder = dir.file("kf");
  std::vector<std::pair<std::int64_t, std::int32_t>> times;
  // The last time is 49 * 190 = 9310 ms, still inside the 10 s clip, so no picture goes missing.
  // The indexes start at 100 to show that they are handed through and not counted anew.
  for (int i = 0; i < 50; ++i) times.emplace_back(i * 190, 100 + i);
  auto clip = fixture("clip10.avi");
  auto samples = media::extract_keyframes_at(clip, folder, times);

  auto runs = ffmpeg_log.runs();
  ASSERT_EQ(runs.size(), 3u);
  // The clip is opened once for each time, so the number of its appearances is the size of the
  // batch: 24 + 24 + 2 = 50.
  EXPECT_EQ(runs[0].count("file:" + clip), 24);
  EXPECT_EQ(runs[1].count("file:" + clip), 24);
  EXPECT_EQ(runs[2].count("file:" + clip), 2);
  const auto& last = runs[2].args;
  // Input numbers start again at 0 in each run, but file numbers go on across the batches, so the
  // last run writes pictures 49 and 50.
  std::vector<std::string> expected_tail = {"-map", "0:v:0", "-frames:v",
                                            "1",    "-vf",   "scale='min(640,iw)':-2",
                                            "-q:v", "4",     "file:" + folder + "/kf_0049.jpg",
                                            "-map", "1:v:0", "-frames:v",
                                            "1",    "-vf",   "scale='min(640,iw)':-2",
                                            "-q:v", "4",     "file:" + folder + "/kf_0050.jpg"};
  // Without this check the subtraction below could step in front of the first argument.
  ASSERT_GE(last.size(), expected_tail.size());
  EXPECT_EQ(std::vector<std::string>(last.end() - static_cast<long>(expected_tail.size()), last.end()), expected_tail);
  // The third batch starts at position 48, which is 9120 ms or "9.120".
  EXPECT_EQ(runs[2].after("-ss"), media::seconds_arg(48 * 190));

  ASSERT_EQ(samples.size(), 50u);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) files += entry.is_regular_file();
  // No leftover or temporary files stand beside the pictures.
  EXPECT_EQ(files, 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(samples[i], (media::KeyframeSample{folder + "/" + media::keyframe_file_name(i + 1), i * 190, 100 + i}));
  }
}

TEST_F(Media, FailedBatchFallsBackToOneRunPerTime) {
  // This ffmpeg refuses runs with more than one input, like a batch it cannot open.
  RecordingTool ffmpeg_log(dir, "ffmpeg", "/usr/bin/ffmpeg",
                           "n=0; for a in \"$@\"; do [ \"$a\" = -i ] && n=$((n+1)); done; [ $n -gt 1 ] && exit 1\n");
  EnvGuard ffmpeg("ORVIX_FFMPEG", ffmpeg_log.script);
  auto folder = dir.file("kf");
  // 20 s lies past the clip's end: that picture is missing and left out.
  auto samples = media::extract_keyframes_at(fixture("clip10.avi"), folder, {{500, 7}, {20'000, 8}, {2500, 9}});
  // One refused batch of three inputs and then one run for each time.
  EXPECT_EQ(ffmpeg_log.runs().size(), 4u);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0], (media::KeyframeSample{folder + "/kf_0001.jpg", 500, 7}));
  EXPECT_EQ(samples[1], (media::KeyframeSample{folder + "/kf_0003.jpg", 2500, 9}));
}

TEST(MediaNames, SecondsAndKeyframeNames) {
  // Three decimals with leading zeros, so 5 ms is "0.005" and not "0.5"; a negative time keeps its
  // sign.
  std::vector<std::pair<std::int64_t, std::string>> seconds = {
      {1500, "1.500"}, {0, "0.000"}, {5, "0.005"}, {123456, "123.456"}, {-1500, "-1.500"}};
  for (const auto& [ms, text] : seconds) EXPECT_EQ(media::seconds_arg(ms), text);
  EXPECT_EQ(media::keyframe_file_name(1), "kf_0001.jpg");
  EXPECT_EQ(media::keyframe_file_name(50), "kf_0050.jpg");
  // Four digits are the least width, not a limit: larger numbers grow longer and are not cut.
  EXPECT_EQ(media::keyframe_file_name(12345), "kf_12345.jpg");
}

// ---- audio ---------------------------------------------------------------------

TEST_F(Media, SpeechAudioIsMono16kPcm) {
  auto wav = dir.file("cache/nested/a.16k.wav");
  media::extract_audio_wav(fixture("clip10.avi"), wav);
  auto stream = first_stream(wav);
  EXPECT_EQ(stream.at("codec_name"), "pcm_s16le");
  // ffprobe writes the sample rate as text and the channel count as a number, hence the different
  // kinds of value compared here.
  EXPECT_EQ(stream.at("sample_rate"), "16000");
  EXPECT_EQ(stream.at("channels"), 1);
  EXPECT_NEAR(static_cast<double>(*media::probe(wav).duration_ms), 10000, 50);

  auto silent = fixture("silent.mp4");
  // Declared outside the try block so that the error can still be explained after the catch block
  // has ended.
  Error failure("");
  try {
    media::extract_audio_wav(silent, dir.file("cache/b.wav"), 1000);
    FAIL() << "a video without audio must fail";
  } catch (const Error& e) {
    failure = e;
  }
  EXPECT_EQ(failure.chained(), "ffmpeg extract failed for " + silent);
  EXPECT_EQ(media::explain_failure(failure, silent), "no-audio: No readable audio could be taken from this file.");
}

// ---- run conventions -------------------------------------------------------------

TEST_F(Media, NamesThatLookLikeOptionsOrProtocolsAreFiles) {
  // The leading "-" looks like an option and the colon like a protocol name; the path must be
  // taken as neither.
  auto odd = dir.file("-i:name.mp4");
  fs::copy_file(fixture("clip10.avi"), odd);
  EXPECT_EQ(media::probe(odd).duration_ms, 10000);

  // Relative names become absolute "file:" arguments.
  auto old_cwd = fs::current_path();
  // The working folder belongs to the whole process, so it has to be put back for later tests. The
  // Restore object does this even when an ASSERT leaves the test early.
  fs::current_path(dir.path());
  struct Restore {
    fs::path cwd;
    ~Restore() { fs::current_path(cwd); }
  } restore{old_cwd};
  EXPECT_EQ(media::file_arg("-i:name.mp4"), "file:" + odd);
  EXPECT_EQ(media::probe("-i:name.mp4").duration_ms, 10000);
  // Input and output are both relative here, so the output name needs the same treatment as the
  // input.
  media::extract_audio_wav("-i:name.mp4", "-y:out.wav");
  EXPECT_EQ(first_stream(dir.file("-y:out.wav")).at("sample_rate"), "16000");
  auto samples = media::extract_keyframes_at("-i:name.mp4", "-kf:dir", {{1000, 0}});
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(dir.file("-kf:dir/kf_0001.jpg")));
}

TEST_F(Media, WatchdogEndsAToolThatNeverExits) {
  // The pid file, once whole, is the marker that sets the watchdog's clock running.
  auto pid_file = dir.file("pid");
  auto stuck = dir.file("stuck");
  // The number is written to another name and then renamed, so the marker appears complete or not
  // at all. `exec` keeps the shell's process number for `sleep`, so the number in the file is that
  // of the process that has to be ended.
  write_script(stuck, "echo $$ > '" + pid_file + ".part'\nmv '" + pid_file + ".part' '" + pid_file +
                          "'\necho started\nexec sleep 600\n");
  util::SystemEnvScope clock(std::make_shared<testing::ClockRunsOnceMarked>(pid_file));
  // Fetched before the first stuck run: if the clip still has to be made, that happens while the
  // marker is absent, so the clock cannot run out on it.
  auto clip = fixture("clip10.avi");
  {
    EnvGuard ffmpeg("ORVIX_FFMPEG", stuck);
    EXPECT_EQ(error_text([&] { media::extract_audio_wav(clip, dir.file("a.wav"), 10000); }),
              "ffmpeg extract failed for " + clip);
    auto pid = std::stoi(read_text(pid_file));
    // Signal 0 sends nothing and only asks whether the process exists. A killed process that
    // nobody had waited for would still be found, so the failure proves both.
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
    // The same timeout reaches callers in different forms: false here, a picture left out in the
    // next check, and an error for sound and probes. The marker file remains from the first run.
    EXPECT_FALSE(media::extract_frame(stuck, clip, kScale320, dir.file("f.jpg"), 0));
    EXPECT_TRUE(media::extract_keyframes_at(clip, dir.file("kf"), {{0, 0}}).empty());
  }
  EnvGuard ffprobe("ORVIX_FFPROBE", stuck);
  EXPECT_EQ(error_text([&] { media::probe(clip); }), "ffprobe failed: timed out after 60 s");
  // A timeout counts as an unreadable rate and gives the fallback of 25.
  EXPECT_EQ(media::probe_fps(clip), 25.0);
}

}  // namespace media_test
}  // namespace orvix
