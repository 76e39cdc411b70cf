// The child-process runner.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "error.hpp"
#include "process.hpp"
#include "process_lines.hpp"
#include "support.hpp"
#include "util/unique_fd.hpp"

namespace orvix {
namespace {

TEST(Runner, StandardInputIsEmptyUnlessPiped) {
  process::Command cat("cat");
  auto out = process::run(cat, {}, std::chrono::seconds(10));
  EXPECT_TRUE(out.success());
  EXPECT_EQ(out.out, "");
  EXPECT_FALSE(out.timed_out);

  cat.stdin_mode = process::Stream::pipe;
  std::string big(1 << 20, 'z');  // larger than a pipe buffer: both directions must drain
  out = process::run(cat, big, std::chrono::seconds(10));
  EXPECT_EQ(out.out.size(), big.size());
}

TEST(Runner, CollectsBothStreamsAndTheStatus) {
  process::Command sh("/bin/sh");
  sh.arg("-c").arg("echo out; echo err >&2; exit 7");
  auto out = process::run(sh);
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "err\n");
  EXPECT_EQ(out.exit_code, 7);
  EXPECT_EQ(out.status_text(), "exit status 7");
}

// Output lines reach the caller one by one while standard error is drained
// alongside: a child that writes a megabyte there never blocks on the pipe.
TEST(Runner, FollowedLinesComeOneByOneWhileStandardErrorKeepsItsTail) {
  process::Command sh("/bin/sh");
  sh.arg("-c").arg(
      "printf 'one\\r\\ntw'; head -c 1048576 /dev/zero | tr '\\0' e >&2; printf 'o\\n\\nlast' ; "
      "printf '\\nend of errors' >&2; exit 4");
  auto child = process::Child::spawn(sh);
  std::vector<std::string> lines;
  auto out = process::follow_lines(child, [&](std::string_view line) { lines.emplace_back(line); }, 20);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "last"}));
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "eeeeee\nend of errors");
  EXPECT_EQ(out.exit_code, 4);
}

TEST(Runner, ArgumentsAreNeverShellText) {
  process::Command echo("printf");
  echo.arg("%s|").arg("$(touch /tmp/orvix-never)").arg("a b");
  auto out = process::run(echo);
  EXPECT_EQ(out.out, "$(touch /tmp/orvix-never)|a b|");
}

TEST(Runner, DeadlineKillsTheChildAndLeavesNothingBehind) {
  process::Command sleeper("sleep");
  sleeper.arg("30");
  auto started = std::chrono::steady_clock::now();
  auto child = process::Child::spawn(sleeper);
  pid_t pid = child.pid();
  auto out = child.communicate({}, std::chrono::seconds(1));
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.term_signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid no longer names our child
}

TEST(Runner, WritingToAnExitedChildIsAnError) {
  process::Command t("true");
  t.stdin_mode = process::Stream::pipe;
  auto child = process::Child::spawn(t);
  child.wait();
  std::string chunk(1 << 16, 'x');
  EXPECT_THROW(child.write_stdin(chunk), Error);
}

TEST(Runner, MissingProgramIsAnError) {
  EXPECT_THROW(process::run(process::Command("/nonexistent/program")), Error);
  EXPECT_EQ(process::which("definitely-not-a-program-xyz"), std::nullopt);
  EXPECT_TRUE(process::which("sh").has_value());
}

TEST(Runner, EnvironmentChangesApplyToTheChildOnly) {
  ::setenv("ORVIX_RUNNER_INHERITED", "yes", 1);
  process::Command env("/usr/bin/env");
  env.set_env("ORVIX_RUNNER_SET", "1").unset_env("ORVIX_RUNNER_INHERITED");
  auto out = process::run(env);
  EXPECT_NE(out.out.find("ORVIX_RUNNER_SET=1"), std::string::npos);
  EXPECT_EQ(out.out.find("ORVIX_RUNNER_INHERITED"), std::string::npos);
  EXPECT_STREQ(std::getenv("ORVIX_RUNNER_INHERITED"), "yes");
  ::unsetenv("ORVIX_RUNNER_INHERITED");
}

TEST(Runner, StandardErrorToAFileIsTruncatedAtEachStart) {
  testing::TempDir dir;
  const std::string log = dir.file("child.log");
  testing::write_text(log, "an older and much longer run\n");
  process::Command sh("/bin/sh");
  sh.arg("-c").arg("echo out; echo err >&2");
  sh.stderr_file = log;
  auto out = process::run(sh);
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(testing::read_text(log), "err\n");
  // A file that cannot be opened discards the stream; the child still runs.
  sh.stderr_file = dir.file("no/such/folder/child.log");
  out = process::run(sh);
  EXPECT_TRUE(out.success());
  EXPECT_EQ(out.out, "out\n");
}

// The stdio loop holds its replies while `has_line` says the next line needs
// no read: it must never say so when `read_line` would wait for input.
TEST(LineReader, HasLineOnlyWhenTheNextLineNeedsNoRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  util::UniqueFd read_end(fds[0]), write_end(fds[1]);
  process::LineReader reader(read_end.get(), "test pipe");
  EXPECT_FALSE(reader.has_line());
  std::string first = "one\r\ntwo\nthr";
  ASSERT_EQ(::write(write_end.get(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
  EXPECT_EQ(reader.read_line(), "one");
  EXPECT_TRUE(reader.has_line());
  EXPECT_EQ(reader.read_line(), "two");
  EXPECT_FALSE(reader.has_line());  // "thr" has no line end yet
  ASSERT_EQ(::write(write_end.get(), "ee\n", 3), 3);
  EXPECT_EQ(reader.read_line(), "three");
  EXPECT_FALSE(reader.has_line());
  ASSERT_EQ(::write(write_end.get(), "last", 4), 4);
  write_end.reset();
  EXPECT_EQ(reader.read_line(), "last");
  EXPECT_TRUE(reader.has_line());  // the end of input is known: no read waits
  EXPECT_EQ(reader.read_line(), std::nullopt);
}

}  // namespace
}  // namespace orvix
