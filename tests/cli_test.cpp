// The engine binary's command line and exit statuses.
#include <gtest/gtest.h>

#include "error.hpp"
#include "lib.hpp"
#include "support.hpp"

namespace orvix {
namespace cli_test {

using testing::run_engine;
using testing::TempDir;

// The message is stored without the "Error: " in front and the line break at the end, which the
// test adds when it compares.
struct CliCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(CommandLine, RefusedArgumentsPrintTheErrorAndExitOne) {
  TempDir dir;
  // Options are known only after `serve`, so a leading "--data-dir" is taken for a command. A
  // value has to be an argument of its own: the "--http=" spelling is refused.
  const std::vector<CliCase> cases = {
      {{"help"}, "unknown command: help, (expected `serve` or no argument for stdio)"},
      {{"--data-dir"}, "unknown command: --data-dir, (expected `serve` or no argument for stdio)"},
      {{"serve", "--idle-exit", "-5"}, "invalid digit found in string"},
      {{"serve", "--idle-exit", ""}, "cannot parse integer from empty string"},
      {{"serve", "--idle-exit", "99999999999999999999"}, "number too large to fit in target type"},
      {{"serve", "--idle-exit"}, "--idle-exit needs seconds"},
      {{"serve", "--http"}, "--http needs 127.0.0.1:PORT"},
      {{"serve", "--data-dir"}, "--data-dir needs a value"},
      {{"serve", "--http=127.0.0.1:8080"}, "unknown serve argument: --http=127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    // The data folder is a temporary one, in case a command line that should be refused starts the
    // engine after all.
    auto out = run_engine(c.args, "", {{"ORVIX_DATA_DIR", dir.path()}});
    EXPECT_EQ(out.exit_code, 1) << c.message;
    EXPECT_EQ(out.err, "Error: " + c.message + "\n") << c.message;
    EXPECT_EQ(out.out, "");
  }
}

TEST(CommandLine, ParsesServeOptions) {
  // "--http" takes the next argument as its value whatever it looks like, so "--idle-exit" becomes
  // the address here and the idle time keeps its default of 60.
  auto parsed = lib::parse_command_line({"serve", "--http", "--idle-exit"});
  ASSERT_TRUE(std::holds_alternative<lib::ServeMode>(parsed));
  EXPECT_EQ(std::get<lib::ServeMode>(parsed).http, "--idle-exit");
  EXPECT_EQ(std::get<lib::ServeMode>(parsed).idle_exit_secs, 60u);

  // A repeated option keeps its last value, and 0 is passed on as a value of its own rather than
  // replaced by the default.
  parsed = lib::parse_command_line({"serve", "--idle-exit", "+30", "--idle-exit", "0"});
  EXPECT_EQ(std::get<lib::ServeMode>(parsed).idle_exit_secs, 0u);
  EXPECT_EQ(std::get<lib::ServeMode>(lib::parse_command_line({"serve", "--idle-exit", "+30"})).idle_exit_secs, 30u);
  EXPECT_TRUE(std::holds_alternative<lib::StdioMode>(lib::parse_command_line({})));
  // The largest 64-bit value is 2^64 - 1. One more is refused rather than wrapped to 0, and a plus
  // sign needs digits after it.
  EXPECT_EQ(lib::parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_THROW(lib::parse_u64("18446744073709551616"), Error);
  EXPECT_THROW(lib::parse_u64("+"), Error);
}

TEST(CommandLine, LaterDataDirWins) {
  // Parsing stores the folder in this process's environment as a side effect, so the variable is
  // put under a guard first.
  testing::EnvGuard guard("ORVIX_DATA_DIR", std::nullopt);
  lib::parse_command_line({"serve", "--data-dir", "/a", "--data-dir", "/b"});
  EXPECT_STREQ(std::getenv("ORVIX_DATA_DIR"), "/b");
}

}  // namespace cli_test
}  // namespace orvix
