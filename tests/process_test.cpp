// The child-process runner.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "error.hpp"
#include "process.hpp"
#include "process_lines.hpp"
#include "support.hpp"
#include "util/unique_fd.hpp"

namespace orvix {
namespace process_test {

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

// A child that dies with its parent is started by another route (fork and
// exec): it must see the same streams, folder, environment, process group
// and signals as one started the ordinary way, and fail to start the same.
TEST(Runner, AChildThatDiesWithItsParentStartsAsAnyOther) {
  testing::TempDir dir;
  const std::string appended = dir.file("appended.txt");
  testing::write_text(appended, "before\n");
  struct Case {
    const char* name;
    std::function<void(process::Command&)> set_up;
    std::string input;
  };
  const auto script = [](const char* text) {
    return [text](process::Command& c) {
      c.program = "sh";
      c.args = {"-c", text};
    };
  };
  const std::vector<Case> cases = {
      {"streams and status", script("echo out; echo err >&2; exit 3"), ""},
      {"piped input", [&](process::Command& c) {
         script("tr a-z A-Z")(c);
         c.stdin_mode = process::Stream::pipe;
       }, "quiet\n"},
      {"folder and environment", [&](process::Command& c) {
         script("pwd; echo \"${ORVIX_RUNNER_SET}-${HOME:-unset}\"")(c);
         c.cwd = dir.path();
         c.set_env("ORVIX_RUNNER_SET", "1").unset_env("HOME");
       }, ""},
      // Of the signals a program can set (1 to 31); glibc keeps the two
      // above them for its own threads.
      {"own process group, default signals, empty mask", script(
           "read -r _ _ _ _ group _ < /proc/self/stat; [ \"$group\" = $$ ] && echo leads; "
           "while read -r key mask; do case $key in SigBlk:|SigIgn:) echo $key $((0x$mask & 0x7fffffff));; "
           "esac; done < /proc/self/status"), ""},
      {"appended output, discarded errors", [&](process::Command& c) {
         script("echo added; echo lost >&2; exit 4")(c);
         c.stdout_append_file = appended;
         c.stderr_mode = process::Stream::null;
       }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<process::Output> outputs;
    for (bool dies : {false, true}) {
      process::Command command("sh");
      c.set_up(command);
      command.die_with_parent = dies;
      outputs.push_back(process::run(command, c.input, std::chrono::seconds(20)));
    }
    EXPECT_EQ(outputs[1].out, outputs[0].out);
    EXPECT_EQ(outputs[1].err, outputs[0].err);
    EXPECT_EQ(outputs[1].exit_code, outputs[0].exit_code);
    EXPECT_FALSE(outputs[0].out.empty() && outputs[0].err.empty() && outputs[0].exit_code == 0);
  }
  EXPECT_EQ(testing::read_text(appended), "before\nadded\nadded\n");
  for (const char* program : {"/nonexistent/program", "definitely-not-a-program-xyz"}) {
    process::Command missing(program);
    missing.die_with_parent = true;
    EXPECT_THROW(process::run(missing), Error) << program;
  }
}

// A child that dies with its parent is sent SIGKILL when the thread that
// started it ends (the kernel's parent is that thread), as it is when the
// whole engine is killed; one started the ordinary way lives on.
TEST(Runner, AChildThatDiesWithItsParentEndsWithTheThreadThatStartedIt) {
  const auto start_on_a_thread = [](process::Command command) {
    std::optional<process::Child> child;
    std::thread([&] { child.emplace(process::Child::spawn(command)); }).join();
    return std::move(*child);
  };
  process::Command sleeper("sleep");
  sleeper.arg("60");
  sleeper.die_with_parent = true;
  const auto ended = start_on_a_thread(sleeper).communicate("", std::chrono::seconds(20));
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.term_signal, SIGKILL) << ended.status_text();

  process::Command cat("cat");
  cat.stdin_mode = process::Stream::pipe;
  const auto lived = start_on_a_thread(cat).communicate("alive\n", std::chrono::seconds(20));
  EXPECT_EQ(lived.out, "alive\n");
  EXPECT_EQ(lived.exit_code, 0) << lived.status_text();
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

}  // namespace process_test
}  // namespace orvix
