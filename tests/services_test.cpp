// Small services other subsystems rely on: concurrency limits, manifest
// checks, hidden files, proxy paths, speaker labels and job options.
#include <gtest/gtest.h>

#include "config.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/segments.hpp"
#include "error.hpp"
#include "job_opts.hpp"
#include "manifest.hpp"
#include "proxy.hpp"
#include "runtime/worker.hpp"
#include "scan.hpp"
#include "support.hpp"

namespace orvix {
namespace services_test {

using nlohmann::json;

// The worker count an engine sets (apply_concurrency_for) and the UI-ready mark
// last for the process, so each test below checks the state before it changes
// it: the binary may run its tests in any order and in one process.
TEST(Concurrency, WorkerCountFollowsTheSettingUntilTheLimitsOverrideIt) {
  // Cleared first because limits applied earlier in the process would override the environment
  // variable that the first table reads.
  config::reset_for_tests();
  // The whole text must be a number, with a leading plus allowed, and the result is held between 1
  // and 4: "0" gives 1 and "9" gives 4. Text that does not parse gives 1, so "2 " with its
  // trailing space is not 2, and a number too large to hold falls back to 1 instead of being cut
  // to 4.
  const std::pair<std::optional<std::string>, unsigned> setting_cases[] = {
      {std::nullopt, 1}, {"", 1}, {"0", 1}, {"1", 1}, {"3", 3}, {"4", 4}, {"9", 4}, {"+2", 2},
      {"2 ", 1}, {" 2", 1}, {"-2", 1}, {"two", 1}, {"99999999999999999999999", 1},
  };
  for (const auto& [value, expected] : setting_cases) {
    // The guard lasts for one pass of the loop, and nullopt stands for a variable that is not set.
    testing::EnvGuard workers("ORVIX_WORKERS", value);
    EXPECT_EQ(runtime::worker::worker_count(), expected) << value.value_or("unset");
  }

  struct Case {
    std::uint64_t workers;
    bool power_save;
    unsigned cores;
    json expected;
  };
  // Workers are held to 1..4, and the threads are the cores divided by the heavy slots, at most
  // 16: 32 cores with 4 slots give 8, while 64 with 3 would give 21 and are cut to 16. Four
  // workers on 2 cores get one heavy slot. Power saving forces one worker and one slot and takes a
  // quarter of the cores, held to 1..4: 32 gives 4, 12 gives 3 and 2 gives 1.
  const Case cases[] = {
      {1, false, 8, {{"workers", 1}, {"heavySlots", 1}, {"whisperThreads", 8}, {"powerSave", false}}},
      {0, false, 8, {{"workers", 1}, {"heavySlots", 1}, {"whisperThreads", 8}, {"powerSave", false}}},
      {9, false, 32, {{"workers", 4}, {"heavySlots", 4}, {"whisperThreads", 8}, {"powerSave", false}}},
      {2, false, 32, {{"workers", 2}, {"heavySlots", 2}, {"whisperThreads", 16}, {"powerSave", false}}},
      {3, false, 64, {{"workers", 3}, {"heavySlots", 3}, {"whisperThreads", 16}, {"powerSave", false}}},
      {4, false, 2, {{"workers", 4}, {"heavySlots", 1}, {"whisperThreads", 2}, {"powerSave", false}}},
      {4, true, 32, {{"workers", 1}, {"heavySlots", 1}, {"whisperThreads", 4}, {"powerSave", true}}},
      {4, true, 2, {{"workers", 1}, {"heavySlots", 1}, {"whisperThreads", 1}, {"powerSave", true}}},
      {4, true, 12, {{"workers", 1}, {"heavySlots", 1}, {"whisperThreads", 3}, {"powerSave", true}}},
  };
  // Once set, the limits win over the setting.
  testing::EnvGuard workers("ORVIX_WORKERS", "3");
  // The rows are applied one after another without a reset, so a later call has to replace the
  // limits of the earlier one. The last row stays in force after the loop, and the child process
  // check depends on it.
  for (const auto& c : cases) {
    auto reply = runtime::worker::apply_concurrency_for(c.workers, c.power_save, c.cores);
    auto expected = c.expected;
    // The reply also repeats the core count, which is added here so that the rows need not state
    // it twice.
    expected["cores"] = c.cores;
    EXPECT_EQ(reply, expected) << c.workers << " workers, " << c.cores << " cores";
    // The variable says 3 throughout, so a row with another worker count shows that the applied
    // limit is the one in use.
    EXPECT_EQ(runtime::worker::worker_count(), c.expected["workers"].get<unsigned>());
    // The limits are also published as settings in decimal text, which is how code that reads
    // settings gets them.
    EXPECT_EQ(config::setting_or_env("ORVIX_MAX_CONCURRENT_HEAVY"),
              std::to_string(c.expected["heavySlots"].get<int>()));
    EXPECT_EQ(config::setting_or_env("ORVIX_WHISPER_THREADS"),
              std::to_string(c.expected["whisperThreads"].get<int>()));
  }
  // The settings reach child processes.
  auto env = process::run(config::command_with_settings("/usr/bin/env")).out;
  // The value 3 comes from the last row, 12 / 4. The newlines on both sides make this match a
  // whole line, so 32 or a longer variable name ending the same way would not pass.
  EXPECT_NE(env.find("\nORVIX_WHISPER_THREADS=3\n"), std::string::npos);
  // Leaves no applied limits behind for tests that run later in this process.
  config::reset_for_tests();
}

TEST(Concurrency, BackgroundWorkWaitsForTheUiUntilItIsMarkedReadyOnce) {
  // Work is held back only when the wait setting is exactly "1"; " 1" and "true" do not count. The
  // grace setting is trimmed and "never" is matched in either case. Unset, empty or unreadable
  // text, "-0" included, falls back to a default grace above zero, so those rows still wait, while
  // "0" and "+0" have passed at once.
  struct Case {
    std::optional<std::string> wait;
    std::optional<std::string> grace;
    bool allowed;
  };
  // The start instant is now, so any grace above 0 s has not passed yet.
  const Case cases[] = {
      {std::nullopt, "never", true}, {"0", "never", true},  {" 1", "never", true}, {"1 ", "never", true},
      {"true", "never", true},       {"1", "never", false}, {"1", " NEVER ", false}, {"1", "Never", false},
      {"1", std::nullopt, false},    {"1", "", false},      {"1", "x", false},       {"1", "5", false},
      {"1", "0", true},              {"1", "+0", true},     {"1", " 0 ", true},      {"1", "-0", false},
  };
  (void)runtime::worker::started_at();
  // The rows that expect false need an unmarked UI, and no call here takes the mark back, so the
  // test stops if it is already set.
  ASSERT_FALSE(runtime::worker::ui_ready());
  for (const auto& c : cases) {
    testing::EnvGuard wait("ORVIX_WAIT_UI_READY", c.wait);
    testing::EnvGuard grace("ORVIX_UI_READY_GRACE_SECS", c.grace);
    EXPECT_EQ(runtime::worker::background_allowed(), c.allowed)
        << c.wait.value_or("unset") << " / " << c.grace.value_or("unset");
  }

  testing::EnvGuard wait("ORVIX_WAIT_UI_READY", "1");
  // With a grace that does not run out, only the mark can open the gate below.
  testing::EnvGuard grace("ORVIX_UI_READY_GRACE_SECS", "never");
  testing::CaptureStderr err;
  runtime::worker::mark_ui_ready();
  // The repeated call is deliberate: it must leave the state as it is and log nothing more.
  runtime::worker::mark_ui_ready();
  EXPECT_TRUE(runtime::worker::ui_ready());
  EXPECT_TRUE(runtime::worker::background_allowed());
  auto text = err.text();
  auto first = text.find("background work enabled");
  ASSERT_NE(first, std::string::npos);
  // Searching on from just past the first match shows that the message was logged once.
  EXPECT_EQ(text.find("background work enabled", first + 1), std::string::npos);
  EXPECT_NE(text.find("UI ready after "), std::string::npos);
}

// Turns the validator's exception into text for the tables: the message of an Error, or an empty
// string when the manifest is accepted. An exception of another type passes through and fails the
// test.
std::string manifest_fault(const std::string& text) {
  try {
    manifest::validate_pack_manifest(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(PackManifest, FaultsInCheckOrder) {
  // A row with two faults pins the order of the checks: an empty name together with the tier "Pro"
  // reports the name. The version must be written as an integer that fits 64 signed bits, so 1.0,
  // "1" and 9223372036854775808 count as absent, while 2 and -1 are read and then refused. Module
  // positions count from 0, so a fault in the second entry names modules[1].
  const std::pair<const char*, const char*> cases[] = {
      {R"([1])", "manifestVersion required"},
      {R"({"name":"x"})", "manifestVersion required"},
      {R"({"manifestVersion":1.0})", "manifestVersion required"},
      {R"({"manifestVersion":1e0})", "manifestVersion required"},
      {R"({"manifestVersion":"1"})", "manifestVersion required"},
      {R"({"manifestVersion":9223372036854775808})", "manifestVersion required"},
      {R"({"manifestVersion":2})", "unsupported manifestVersion: 2"},
      {R"({"manifestVersion":-1})", "unsupported manifestVersion: -1"},
      {R"({"manifestVersion":1,"name":"","tier":"Pro"})", "name required"},
      {R"({"manifestVersion":1,"name":"p","tier":"Pro"})", "tier must be lite|standard|pro"},
      {R"({"manifestVersion":1,"name":"p"})", "tier must be lite|standard|pro"},
      {R"({"manifestVersion":1,"name":"p","tier":"lite","modules":{}})", "modules array required"},
      {R"({"manifestVersion":1,"name":"p","tier":"lite","modules":[]})", "modules must not be empty"},
      {R"({"manifestVersion":1,"name":"p","tier":"pro","modules":[{"id":"a","path":"a"},{"id":"b"}]})",
       "modules[1] needs id and path"},
      {R"({"manifestVersion":1,"name":"p","tier":"pro","modules":[7]})", "modules[0] needs id and path"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(manifest_fault(text), message) << text;
  // Only the prefix is compared, since the rest is the JSON parser's own wording.
  EXPECT_EQ(manifest_fault("{").rfind("invalid JSON: ", 0), 0u);

  // The accepted manifest comes back with unknown keys kept, not stripped.
  auto ok = manifest::validate_pack_manifest(
      R"({"manifestVersion":1,"name":"p","tier":"standard","extra":true,"modules":[{"id":"a","path":"x"}]})");
  EXPECT_EQ(ok["extra"], true);
  EXPECT_EQ(ok["modules"][0]["path"], "x");
}

TEST(HiddenFiles, AppleDoubleAndMacosxFolders) {
  // A path is hidden when its last part starts with "._" or when one of its folders is exactly
  // "__MACOSX", in that case. Other dot files, a "._" inside a name and a file called __MACOSX.mov
  // stay visible.
  const std::pair<const char*, bool> cases[] = {
      {"/m/._clip.mov", true},       {"._x", true},         {"/m/__MACOSX/clip.mov", true},
      {"__MACOSX/a/b.txt", true},    {"/m/._", true},       {"/m/.hidden.mov", false},
      {"/m/_clip.mov", false},       {"/m/clip._x", false}, {"/m/__MACOSX.mov", false},
      {"/m/__macosx/clip.mov", false}, {"/m/a._b/clip.mov", false},
  };
  for (const auto& [path, hidden] : cases) EXPECT_EQ(scan::is_hidden_file(path), hidden) << path;
  EXPECT_TRUE(scan::walk_filter({}, "a1", "/m/__MACOSX/doc.pdf"));
  EXPECT_FALSE(scan::walk_filter({}, "a1", "/m/doc.pdf"));
}

TEST(ProxyPath, VideoAndAudio) {
  EXPECT_EQ(proxy::proxy_path("/data", "a1", false), "/data/proxies/a1.mp4");
  // A slash at the end of the data folder is not doubled, and the last argument selects the audio
  // extension.
  EXPECT_EQ(proxy::proxy_path("/data/", "a1", true), "/data/proxies/a1.m4a");
}

TEST(SpeakerLabel, GeneratedFromTheId) {
  // Only the exact lower-case prefix "spk-" is removed; other ids are kept whole after the word
  // Speaker.
  EXPECT_EQ(db::speaker_display_label("spk-1"), "Speaker 1");
  EXPECT_EQ(db::speaker_display_label("spk-12"), "Speaker 12");
  EXPECT_EQ(db::speaker_display_label("other"), "Speaker other");
  EXPECT_EQ(db::speaker_display_label("SPK-1"), "Speaker SPK-1");
}

TEST(JobOptions, FromImportParams) {
  using job_opts::JobOpts;
  // Language codes are trimmed and lower-cased before they are kept.
  EXPECT_EQ(job_opts::from_params(json::parse(R"({"language":" ZH ","translateTo":"En","speakers":false})")),
            (JobOpts{"zh", "en", false}));
  // "Auto" and blank text both mean no language, and a speakers value that is not a boolean counts
  // as true.
  EXPECT_EQ(job_opts::from_params(json::parse(R"({"language":"Auto","translateTo":"  ","speakers":"no"})")),
            (JobOpts{std::nullopt, std::nullopt, true}));
  EXPECT_EQ(job_opts::from_params(json::parse(R"({"language":3,"translateTo":null})")), JobOpts{});
  // Parameters that are not an object give the defaults instead of an error.
  EXPECT_EQ(job_opts::from_params(json("zh")), JobOpts{});
  // Lower-casing has to reach beyond ASCII here.
  EXPECT_EQ(job_opts::from_params(json::parse(R"({"language":"ÉS"})")).language, "és");
}

TEST(JobOptions, SavedPerAssetAndReplacedByALaterImport) {
  using job_opts::JobOpts;
  testing::TempDir dir;
  auto conn = db::open(dir.file("library.db"));
  // Before the library is migrated the table is missing: defaults, no error.
  EXPECT_EQ(job_opts::load(conn, "a1"), JobOpts{});
  // Unlike loading, saving without the table is an error, so options cannot be lost unnoticed.
  EXPECT_THROW(job_opts::save(conn, "a1", JobOpts{}), Error);
  db::migrate(conn);

  job_opts::save(conn, "a1", JobOpts{"zh", "en", false});
  EXPECT_EQ(job_opts::load(conn, "a1"), (JobOpts{"zh", "en", false}));
  // The second save replaces the row as a whole: the missing language clears "zh" instead of
  // leaving it in place.
  job_opts::save(conn, "a1", JobOpts{std::nullopt, "fr", true});
  EXPECT_EQ(job_opts::load(conn, "a1"), (JobOpts{std::nullopt, "fr", true}));
  EXPECT_EQ(conn.query_int64("SELECT COUNT(1) FROM asset_transcribe_opts"), 1);
  // An absent language is stored as SQL NULL, not as empty text.
  EXPECT_EQ(conn.query_int64("SELECT COUNT(1) FROM asset_transcribe_opts WHERE language IS NULL"), 1);
  EXPECT_EQ(job_opts::load(conn, "other"), JobOpts{});
}

}  // namespace services_test
}  // namespace orvix
