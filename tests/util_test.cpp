// Shared helpers and the rules that setting values follow everywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "process.hpp"
#include "support.hpp"
#include "util.hpp"
#include "util/std_streams.hpp"
#include "util/unicode.hpp"
#include "util/regular_file.hpp"

namespace orvix {
namespace util_test {

using testing::EnvGuard;
using testing::TempDir;

// The whole value has to match, ignoring case: surrounding spaces are not trimmed, and an unset
// variable does not count as off.
TEST(SettingIsOff, OnlyTheFourWordsInAnyCase) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"OFF", true}, {"False", true}, {"0", true},      {"NO", true},        {"off", true},
      {" off", false}, {"off ", false}, {"00", false}, {"disabled", false}, {std::nullopt, false},
  };
  config::reset_for_tests();
  for (const auto& [value, off] : cases) {
    EnvGuard guard("ORVIX_TEST_SWITCH", value);
    EXPECT_EQ(env_paths::setting_is_off("ORVIX_TEST_SWITCH"), off) << value.value_or("<unset>");
  }
  EnvGuard guard("ORVIX_TEST_SWITCH", "0");
  // An override that unsets the name wins over the environment, so the "0" set just above is no
  // longer seen. The reset afterwards keeps this override from reaching later tests in the same
  // process.
  config::unset_setting_override("ORVIX_TEST_SWITCH");
  EXPECT_FALSE(env_paths::setting_is_off("ORVIX_TEST_SWITCH"));
  config::reset_for_tests();
}

// Names and aliases match in any case but are not trimmed: " pro" with its leading space is
// unknown and falls back to "lite", as an unset variable does.
TEST(Tier, NamesAndAliases) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"PRO", "pro"},           {"Large", "pro"}, {"Medium", "standard"}, {"standard", "standard"},
      {" pro", "lite"},         {"lite", "lite"}, {std::nullopt, "lite"},
  };
  for (const auto& [value, tier] : cases) {
    EnvGuard guard("ORVIX_TIER", value);
    EXPECT_EQ(env_paths::tier(), tier) << value.value_or("<unset>");
  }
}

TEST(PythonBin, TrimmedSettingOrDefault) {
  {
    EnvGuard guard("ORVIX_PYTHON", "/opt/py/bin/python3  ");
    EXPECT_EQ(env_paths::python_bin(), "/opt/py/bin/python3");
  }
  // A value of nothing but spaces is empty after trimming and is treated as if it were not set.
  EnvGuard guard("ORVIX_PYTHON", "   ");
  EXPECT_EQ(env_paths::python_bin(), "python3");
}

// A file must be larger than 1024 bytes, so 1024 fails and 1025 passes. An .aria2 control file
// beside it marks a download still in progress, whatever the size of either file. A folder does
// not count as a file.
TEST(IsCompleteFile, SizeAndDownloadControlFile) {
  TempDir dir;
  testing::write_text(dir.file("small"), std::string(1024, 'x'));
  testing::write_text(dir.file("big"), std::string(1025, 'x'));
  testing::write_text(dir.file("partial"), std::string(4096, 'x'));
  testing::write_text(dir.file("partial.aria2"), "");
  EXPECT_FALSE(env_paths::is_complete_file(dir.file("small")));
  EXPECT_TRUE(env_paths::is_complete_file(dir.file("big")));
  EXPECT_FALSE(env_paths::is_complete_file(dir.file("partial")));
  EXPECT_FALSE(env_paths::is_complete_file(dir.file("missing")));
  EXPECT_FALSE(env_paths::is_complete_file(dir.path()));
}

// This test plays two roles. The parent checks the two settings, then runs a copy of its own
// binary from another folder. The child is recognised by ORVIX_FIND_TOOL_EXPECTED, makes its
// single check and returns early; without that return it would start a child of its own.
TEST(FindTool, RepoRootThenSourceDirThenBesideTheExecutable) {
  // As the linked copy of this binary run below: the tool is found from where it sits.
  if (const char* expected = std::getenv("ORVIX_FIND_TOOL_EXPECTED")) {
    EXPECT_EQ(env_paths::find_tool("orvix-find-tool-probe.txt"), std::string(expected));
    return;
  }
  EXPECT_EQ(env_paths::find_tool(""), std::nullopt);
  TempDir repo;
  std::filesystem::create_directories(repo.file("tools"));
  testing::write_text(repo.file("tools/ml_sidecar.py"), "#");
  {
    EnvGuard root("ORVIX_REPO_ROOT", repo.path());
    EXPECT_EQ(env_paths::find_tool("ml_sidecar.py"), repo.file("tools/ml_sidecar.py"));
    EXPECT_EQ(env_paths::find_tool("absent.py"), std::nullopt);
  }
  {
    // The folder has to exist: the result keeps "src/.." in it unresolved, and such a path only
    // leads anywhere if src is real.
    std::filesystem::create_directories(repo.file("src"));
    EnvGuard src(std::string(env_paths::kSourceDirSetting), repo.file("src"));
    EXPECT_EQ(env_paths::find_tool("ml_sidecar.py"), repo.file("src/../tools/ml_sidecar.py"));
  }
  // The executable's own folder and its ancestors: a copy of this test binary
  // in <folder>/build finds <folder>/tools.
  std::filesystem::create_directories(repo.file("build"));
  const std::string copy = repo.file("build/util_test");
  // A hard link or a copy is used because a symbolic link would not do: /proc/self/exe names the
  // file behind the link, which lies in the original folder. Hard links cannot cross file systems,
  // hence the fallback to copying.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::error_code linked;
  std::filesystem::create_hard_link(self, copy, linked);
  if (linked) std::filesystem::copy_file(self, copy);
  testing::write_text(repo.file("tools/orvix-find-tool-probe.txt"), "x");
  process::Command child(copy);
  // The filter repeats this test's own name and has to change with it.
  child.arg("--gtest_filter=FindTool.RepoRootThenSourceDirThenBesideTheExecutable");
  child.set_env("ORVIX_FIND_TOOL_EXPECTED", repo.file("tools/orvix-find-tool-probe.txt"));
  // Both settings are searched before the executable's folder, so values inherited from the
  // environment could hide the lookup being tested.
  child.unset_env("ORVIX_REPO_ROOT").unset_env(std::string(env_paths::kSourceDirSetting));
  auto ran = process::run(child, {}, std::chrono::seconds(120));
  EXPECT_TRUE(ran.success()) << ran.out << ran.err;
  // A filter that matches no test can still exit with success, so the output is checked to show
  // that one test really ran and passed.
  EXPECT_NE(ran.out.find("[  PASSED  ] 1 test"), std::string::npos) << ran.out;
}

TEST(Paths, CacheAndThumbnail) {
  EXPECT_EQ(env_paths::cache_wav_path("/d", "a1"), "/d/cache/a1.16k.wav");
  EXPECT_EQ(env_paths::thumb_path("/d", "a1"), "/d/thumbs/a1.jpg");
}

// The ASCII run before the first other byte is skipped eight bytes at a
// time: what follows it is judged wherever it starts.
TEST(Text, Utf8AfterAnAsciiRunOfAnyLength) {
  // Lengths 0 to 19 cover runs shorter than one eight-byte step, exactly one and two steps, and
  // leftovers after each, so the following byte falls at every position within a step.
  for (std::size_t run = 0; run <= 19; ++run) {
    const std::string ascii(run, 'a');
    EXPECT_EQ(util::ascii_prefix(ascii), run);
    EXPECT_TRUE(util::is_valid_utf8(ascii));
    EXPECT_EQ(util::ascii_prefix(ascii + "\xC3\xA9" + ascii), run) << run;
    EXPECT_TRUE(util::is_valid_utf8(ascii + "\xC3\xA9" + ascii)) << run;
    EXPECT_FALSE(util::is_valid_utf8(ascii + "\xff" + ascii)) << run;
    // A lead byte at the very end of the text is invalid, as no continuation byte follows it.
    EXPECT_FALSE(util::is_valid_utf8(ascii + "\xC3")) << run;
  }
}

TEST(Text, HexWhitespaceAndUtf8) {
  std::string hex = "x";
  // The digits are appended to what the string already holds, which is why the "x" remains in
  // front.
  util::hex_lower(std::vector<std::uint8_t>{0x00, 0xab, 0x7f}, hex);
  EXPECT_EQ(hex, "x00ab7f");
  EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // No-break and ideographic spaces count as whitespace as well as the ASCII ones. The literals
  // are split because a hex escape takes in every hex digit after it, and "d" or "e" would become
  // part of the byte.
  EXPECT_EQ(util::remove_whitespace("a b\tc\xC2\xA0" "d\xE3\x80\x80" "e\n"), "abcde");
  EXPECT_EQ(util::trim("\xE3\x80\x80 x y \t"), "x y");
  EXPECT_EQ(util::trim("   "), "");
  EXPECT_TRUE(util::is_valid_utf8("你好"));
  EXPECT_FALSE(util::is_valid_utf8("a\xff"));
  // The invalid byte is replaced by U+FFFD, three bytes in UTF-8, and the text around it is kept.
  EXPECT_EQ(util::lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(util::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(util::constant_time_equal("abc", "abd"));
  // Texts of different length are unequal even when one begins with the other.
  EXPECT_FALSE(util::constant_time_equal("abc", "ab"));
}

// Each character as value@offset+size, "!" marking an invalid sequence.
std::string describe(std::string_view text) {
  std::string out;
  for (util::Utf8Char c : util::Utf8Chars(text)) {
    if (!out.empty()) out += ' ';
    out += std::to_string(static_cast<std::uint32_t>(c.value)) + (c.valid ? "" : "!") + "@" +
           std::to_string(c.offset) + "+" + std::to_string(c.size);
  }
  return out;
}

TEST(Text, Utf8CharactersForwardAndBackward) {
  struct Case {
    std::string text;
    std::string forward;
  };
  const Case cases[] = {
      {"", ""},
      {"a\xC3\xA9", "97@0+1 233@1+2"},
      {"\xE4\xBD\xA0\xF0\x9F\x98\x80", "20320@0+3 128512@3+4"},
      // A stray continuation byte, a cut-off sequence and an overlong form
      // each read as U+FFFD, and the next character is found again.
      {"\x80" "b", "65533!@0+1 98@1+1"},
      {"\xE4\xBD" "c", "65533!@0+2 99@2+1"},
      {"\xC0\xAF", "65533!@0+1 65533!@1+1"},
      {"x\xF0\x9F\x98", "120@0+1 65533!@1+3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.text), c.forward) << c.text;
    // Walking back from the end meets the same boundaries of valid text.
    if (util::is_valid_utf8(c.text)) {
      std::string backward;
      for (std::size_t end = c.text.size(); end > 0;) {
        util::Utf8Char ch = util::utf8_char_before(c.text, end);
        backward.insert(0, std::to_string(ch.offset) + " ");
        end = ch.offset;
      }
      std::string starts;
      for (util::Utf8Char ch : util::Utf8Chars(c.text)) starts += std::to_string(ch.offset) + " ";
      EXPECT_EQ(backward, starts) << c.text;
    }
  }
}

// Readers that take text in pieces hold back a tail that may still become a
// character; what they decode must not depend on where the pieces split.
TEST(Text, IncompleteUtf8TailIsHeldOnlyWhileItCanStillBecomeACharacter) {
  // Each number is how many bytes at the end should wait for more input. Bytes that no
  // continuation could make valid give 0, because holding them back would only delay their
  // replacement.
  const std::pair<std::string, std::size_t> tails[] = {
      {"", 0},
      {"a", 0},
      {"\xC3", 1},
      {"\xC3\xA9", 0},
      {"a\xE6\x96", 2},
      {"\xF0\x9F\x98", 3},
      {"\xF0\x9F\x98\x80", 0},
      {"\xC0", 0},          // a lead byte no sequence can follow
      {"\xF5", 0},          // past U+10FFFF
      {"\xE0\x80", 0},      // an overlong form
      {"\xED\xA0", 0},      // a surrogate
      {"\xF4\x90", 0},      // past U+10FFFF
      {"\x80\x80\x80", 0},  // continuation bytes alone
      {"\xE4" "a", 0},
  };
  for (const auto& [bytes, tail] : tails) EXPECT_EQ(util::incomplete_utf8_tail(bytes), tail) << bytes;

  const std::string text = "a\xC3\xA9\xE6\x96\x87\xF0\x9F\x98\x80\xE0\x80\xED\xA0\x80\xF4\x90\x80\x80\xC3" "b\xFF";
  for (std::size_t split = 0; split <= text.size(); ++split) {
    std::string first = text.substr(0, split);
    // The held bytes are put in front of the second piece. Splitting after "a\xC3" holds one byte,
    // which then joins \xA9 to give "é"; decoded separately, the two halves would become two
    // replacement characters.
    const std::size_t held = util::incomplete_utf8_tail(first);
    std::string decoded = util::lossy_utf8(std::string_view(first).substr(0, first.size() - held));
    decoded += util::lossy_utf8(first.substr(first.size() - held) + text.substr(split));
    EXPECT_EQ(decoded, util::lossy_utf8(text)) << "split at " << split;
  }
}

TEST(Text, CutAtCharBoundaryNeverSplitsACharacter) {
  // The limit is in bytes. In "aéb" the second character takes bytes 1 and 2, so a limit of 2
  // falls inside it and only "a" is kept, while 3 keeps it whole. A limit beyond the end changes
  // nothing, and a first character that does not fit leaves an empty text.
  const std::tuple<std::string, std::size_t, std::string> cuts[] = {
      {"a\xC3\xA9" "b", 2, "a"},
      {"a\xC3\xA9" "b", 3, "a\xC3\xA9"},
      {"a\xC3\xA9" "b", 10, "a\xC3\xA9" "b"},
      {"\xF0\x9F\x98\x80", 3, ""},
      {"abc", 0, ""},
  };
  for (const auto& [text, max_bytes, kept] : cuts) {
    std::string cut = text;
    util::cut_at_char_boundary(cut, max_bytes);
    EXPECT_EQ(cut, kept) << text << " to " << max_bytes;
  }
}

TEST(StdStreams, DetachPointsDescriptorOneAtDevNull) {
  // Output still in the buffer would otherwise be written to /dev/null once the descriptor is
  // redirected.
  std::fflush(stdout);
  // The test runner prints through the same descriptor, so a duplicate is kept and put back before
  // the expectations run; a failure message would be lost otherwise.
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  util::detach_stdout();
  struct stat out{}, null{};
  ASSERT_EQ(::fstat(STDOUT_FILENO, &out), 0);
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // st_rdev identifies the device a special file stands for, so equal values mean that descriptor
  // 1 is the null device and not merely some other character device.
  EXPECT_EQ(out.st_rdev, null.st_rdev);
  EXPECT_TRUE(S_ISCHR(out.st_mode));
}

TEST(Files, OnlyRegularFilesAreReadAndNoFurtherThanTheLimit) {
  // Runs the given call and returns the message of the Error it throws, or "no error", so a call
  // that wrongly succeeds fails the comparison.
  auto error_text = [](auto body) {
    try {
      body();
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  TempDir dir;
  const auto file = dir.file("manifest.json");
  testing::write_text(file, std::string(10, 'x'));
  std::filesystem::create_symlink(file, dir.file("link.json"));
  // The limit is inclusive: ten bytes are read under a limit of 10 and refused under 9. A symbolic
  // link to a regular file is followed.
  EXPECT_EQ(util::read_regular_file(file, 10, "read"), std::string(10, 'x'));
  EXPECT_EQ(util::read_regular_file(dir.file("link.json"), 10, "read"), std::string(10, 'x'));
  const auto too_long = error_text([&] { util::read_regular_file(file, 9, "read manifest"); });
  EXPECT_EQ(too_long, "read manifest: larger than 9 bytes");

  // A FIFO with no writer would hold a plain open forever; a folder and a
  // device are no files to read either.
  const auto fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The kind of file is checked on opening, before any reading: /dev/zero would never come to an
  // end.
  for (const std::string& path : {fifo, dir.path(), std::string("/dev/zero")}) {
    EXPECT_EQ(error_text([&] { util::open_regular_file(path, "read"); }), "read: not a regular file") << path;
  }
  const auto missing = error_text([&] { util::read_regular_file(dir.file("none"), 10, "read"); });
  EXPECT_EQ(missing, "read: No such file or directory");
}

TEST(Files, ReplaceIsAtomicAndSetsTheMode) {
  TempDir dir;
  testing::write_text(dir.file("state.json"), "old");
  // The caller names the temporary file. It sits in the same folder here, which lets a rename put
  // it in place in one step, since a rename cannot cross file systems.
  util::write_file_replace(dir.file("state.json"), "new", dir.file("state.json.tmp"), 0600);
  EXPECT_EQ(testing::read_text(dir.file("state.json")), "new");
  struct stat st{};
  ::stat(dir.file("state.json").c_str(), &st);
  // The mask drops the file-type bits that st_mode also carries. The mode comes from the call, not
  // from the file that was replaced.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("state.json.tmp")));
  EXPECT_GE(util::cpu_count(), 1u);
}

}  // namespace util_test
}  // namespace orvix
