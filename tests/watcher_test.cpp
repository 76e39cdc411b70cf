// The folder watcher's state machine, driven in process with a fake event
// service, a fake clock and a recording library, over real files; then its
// thread, and the inotify event service on a real folder.
#include "watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "error.hpp"
#include "gtest/gtest.h"
#include "support.hpp"
#include "watcher/inotify.hpp"

using json = nlohmann::json;

namespace watcher_test {
using namespace orvix;
using namespace orvix::testing;
using namespace std::chrono_literals;
using watcher::Change;
using watcher::EventKind;
using watcher::FsEvent;

namespace fs = std::filesystem;

// Parent folders come first, so a nested name such as a/b/c.mp4 can be written in one call.
void make_file(const std::string& path, const std::string& content = "data") {
  fs::create_directories(fs::path(path).parent_path());
  write_text(path, content);
}

struct FakeSource : watcher::EventSource {
  std::vector<std::string> watched;
  std::vector<std::string> unwatched;
  std::set<std::string> refused;
  void watch(const std::string& root) override {
    // Thrown before the root is recorded, so `watched` lists just the roots that were accepted.
    if (refused.contains(root)) throw Error("refused for the test");
    watched.push_back(root);
  }
  void unwatch(const std::string& root) override { unwatched.push_back(root); }
};

// Records every library call; "library.updateAssetPath" answers `updated`
// (or fails when it is negative), every method in `failing` fails.
struct FakeLibrary {
  // The thread tests call the library from the watcher's thread while the test thread polls it, so
  // every access to `calls` takes this lock.
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> calls;
  // The number of assets the update claims to have changed. With 0 the call succeeds but nothing
  // had the old path, and the tests then expect the new path to be imported.
  std::int64_t updated = 1;
  std::set<std::string> failing;

  json call(std::string_view method, const json& params) {
    std::lock_guard lock(mutex);
    // Recorded before any failure is decided, so a refused call still shows up in the log. The
    // catch-up test relies on this: it counts two calls even when both of them fail.
    calls.emplace_back(std::string(method), params);
    if (failing.contains(std::string(method))) throw Error("library refused " + std::string(method));
    if (method == "library.updateAssetPath") {
      if (updated < 0) throw Error("UNIQUE constraint failed: assets.path");
      return {{"updated", updated}};
    }
    return json::object();
  }
  // Hands over the log and leaves it empty, so each check sees just the calls made since the last
  // one. Tests that loop over cases also call it to throw away what a round left behind.
  std::vector<std::pair<std::string, json>> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  // Leaves the log untouched, unlike taken(), so it can be polled or checked for zero without
  // losing calls.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

// Runs the state machine on the test's own thread. event() hands it a message, advance() moves the
// fake clock, and time-based work happens when flush_pending() is called, so a test decides
// exactly which deadlines have passed at each check.
class WatchStateTest : public ::testing::Test {
 protected:
  // The temporary folder becomes the one watched root. The record of that first watch is then
  // cleared, so a test sees just the watches it causes itself.
  WatchStateTest() {
    roots = {dir.path()};
    state.sync_roots();
    source.watched.clear();
  }

  std::string path(const std::string& relative) const { return dir.path() + "/" + relative; }
  // Names are taken relative to the root, but one that starts with a slash is passed on unchanged.
  // That is how a test reports a path outside the root, or one it has already built with path().
  void event(EventKind kind, std::vector<std::string> relative) {
    std::vector<std::string> paths;
    for (auto& name : relative) paths.push_back(name.starts_with('/') ? name : path(name));
    state.handle_event(FsEvent{kind, std::move(paths)});
  }
  void advance(std::chrono::milliseconds by) { now += by; }
  // Two quiet periods with the same size: what a settled file needs.
  void settle() {
    // The flush belongs inside the loop. The first one finds a size to remember, and the second
    // compares against it and imports; with the 800 ms period a file is ready 1600 ms after its
    // last event.
    for (int i = 0; i < 2; ++i) {
      advance(watcher::kQuietPeriod);
      state.flush_pending();
    }
  }
  // Gives one inner array per import call, so a comparison checks how files were grouped into
  // calls as well as which files were sent. Calls to other methods are skipped.
  json imported_paths(const std::vector<std::pair<std::string, json>>& calls) {
    json paths = json::array();
    for (const auto& [method, params] : calls) {
      if (method == "library.importPaths") paths.push_back(params["paths"]);
    }
    return paths;
  }

  TempDir dir;
  // Moved by advance() alone, so the boundary tests can step to the exact millisecond however slow
  // the machine is.
  watcher::Clock::time_point now = watcher::Clock::time_point{} + 10000s;
  // Read through the callback given to `state`. After changing it a test has to call sync_roots()
  // or send a Resync before the watched set follows.
  std::vector<std::string> roots;
  FakeSource source;
  FakeLibrary library;
  EventRecorder events{"libraryChanged"};
  // Declared last because it uses the members above: they exist before it is built, and it is
  // destroyed before them.
  watcher::WatchState state{[this](std::string_view method, const json& params) { return library.call(method, params); },
                            [this] { return roots; }, source, [this] { return now; }};
};

TEST(WatcherFilter, ComponentsBelowTheRoot) {
  struct Case {
    std::string root;
    std::string path;
    bool folder;
    bool passes;
  };
  // Depth is counted in components below the root. A file may be the fifth (a/b/c/d/f.mp4) but not
  // the sixth. A folder may be the fourth at most, since a file inside a fifth-level folder would
  // already be the sixth component. The root must match whole components, so /rx is not below /r,
  // and the root itself does not pass. Empty, "." and ".." components are refused like hidden
  // ones.
  const std::vector<Case> cases = {
      {"/r", "/r/a.mp4", false, true},
      {"/r", "/r", true, false},
      {"/r", "/rx/a.mp4", false, false},
      {"/r", "/other/a.mp4", false, false},
      {"/r", "/r/.git/config", false, false},
      {"/r", "/r/a/.hidden.mp4", false, false},
      {"/r", "/r/__MACOSX/x.jpg", false, false},
      {"/r", "/r/a/__MACOSX", true, false},
      {"/r", "/r/a/../b.mp4", false, false},
      {"/r", "/r/a/./b.mp4", false, false},
      {"/r", "/r/a//b.mp4", false, false},
      {"/r", "/r/a/b/c/d/f.mp4", false, true},
      {"/r", "/r/a/b/c/d/e/f.mp4", false, false},
      {"/r", "/r/a/b/c/d", true, true},
      {"/r", "/r/a/b/c/d/e", true, false},
      {"/r", "/r/_MACOSX/x.jpg", false, true},
      {"/r", "/r/a.b/c.mp4", false, true},
      {"/", "/a.mp4", false, true},
      {"/", "/.a/b.mp4", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watcher::passes_filter(c.root, c.path, c.folder), c.passes)
        << c.root << " " << c.path << (c.folder ? " (folder)" : " (file)");
  }
}

TEST_F(WatchStateTest, SettledFileIsImportedOnceAfterTwoQuietChecks) {
  make_file(path("a/clip.mp4"));
  event(EventKind::create, {"a/clip.mp4"});
  // Counting from the event at 0 ms, the flushes come at 799 ms (too early to look at the file),
  // 800 ms (size noted) and 1600 ms (same size, imported).
  advance(watcher::kQuietPeriod - 1ms);
  state.flush_pending();
  advance(1ms);
  state.flush_pending();  // first check: the size is recorded
  EXPECT_EQ(library.count(), 0u);
  advance(watcher::kQuietPeriod);
  state.flush_pending();
  auto calls = library.taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "library.importPaths");
  EXPECT_EQ(calls[0].second, json({{"paths", {path("a/clip.mp4")}}}));
  EXPECT_EQ(events.payloads(), std::vector<json>{json({{"watch", {{"imported", 1}}}})});
  EXPECT_TRUE(state.pending().empty());
  // The import took the entry out of the pending set, so two more quiet periods must not send the
  // file again.
  settle();
  EXPECT_EQ(library.count(), 0u);
}

// The sizes seen are 6 bytes at 800 ms and 12 at 1600 ms, which differ, so nothing is imported.
// The event at 2000 ms moves the next check to 2800 ms, where 18 bytes is again a new size. The
// check at 3600 ms finds 18 once more and imports.
TEST_F(WatchStateTest, GrowingFileWaitsUntilTwoChecksSeeTheSameSize) {
  std::string file = path("slow.mov");
  make_file(file, "chunk1");
  event(EventKind::create, {"slow.mov"});
  advance(watcher::kQuietPeriod);
  state.flush_pending();
  // Written again without an event reaching the watcher: the size decides.
  write_text(file, "chunk1chunk2");
  advance(watcher::kQuietPeriod);
  state.flush_pending();
  EXPECT_EQ(library.count(), 0u);
  // A new write event starts the quiet period again.
  advance(400ms);
  write_text(file, "chunk1chunk2chunk3");
  event(EventKind::modify_data, {"slow.mov"});
  advance(watcher::kQuietPeriod - 1ms);
  state.flush_pending();
  EXPECT_EQ(library.count(), 0u);
  advance(1ms);
  state.flush_pending();
  EXPECT_EQ(library.count(), 0u);
  advance(watcher::kQuietPeriod);
  state.flush_pending();
  EXPECT_EQ(imported_paths(library.taken()), json({{file}}));
}

TEST_F(WatchStateTest, OneFlushImportsEveryReadyFileInOneCall) {
  for (auto name : {"b.jpg", "a.jpg", "c/d.png"}) {
    make_file(path(name));
    event(EventKind::create, {name});
  }
  make_file(path("late.jpg"));
  advance(watcher::kQuietPeriod);
  state.flush_pending();
  // The file was on disk during the first flush, but its event arrives only now. The next flush is
  // therefore its first check and the second check for the other three, which must not wait for
  // it.
  event(EventKind::create, {"late.jpg"});
  advance(watcher::kQuietPeriod);
  state.flush_pending();
  // Files go out sorted by path, not in the order of their events: b.jpg was reported first but is
  // listed second.
  EXPECT_EQ(imported_paths(library.taken()), json({{path("a.jpg"), path("b.jpg"), path("c/d.png")}}));
  // The count in the announcement is the number of files in the call, not the number of calls.
  EXPECT_EQ(events.payloads(), std::vector<json>{json({{"watch", {{"imported", 3}}}})});
  settle();
  EXPECT_EQ(imported_paths(library.taken()), json({{path("late.jpg")}}));
}

TEST_F(WatchStateTest, IgnoredEventsAndPathsCauseNoCall) {
  // The files really exist, so a missing call below comes from the rules under test and not from a
  // file that could not be found.
  for (auto name : {".git/config", "__MACOSX/x.jpg", "a/b/c/d/e/f.mp4", "a/.x.mp4", "kept.mp4"}) make_file(path(name));
  event(EventKind::create, {".git/config", "__MACOSX/x.jpg", "a/b/c/d/e/f.mp4", "a/.x.mp4"});
  event(EventKind::create, {"/elsewhere/x.mp4"});
  event(EventKind::modify_metadata, {"kept.mp4"});
  event(EventKind::other, {"kept.mp4"});
  // a/b/c/d/e is a folder on disk, and five components are one too many for a folder, though they
  // would be allowed for a file.
  event(EventKind::remove, {".git/gone", "a/b/c/d/e"});
  event(EventKind::name_both, {"/elsewhere/a.mp4", "/elsewhere/b.mp4"});
  // A rename with both sides needs two paths; with one there is nothing to pair, and the event is
  // dropped.
  event(EventKind::name_both, {"kept.mp4"});
  EXPECT_TRUE(state.pending().empty());
  EXPECT_TRUE(state.recent_removals().empty());
  settle();
  // Long enough for a removal recorded by mistake to fall due and show up as a call to mark the
  // path missing.
  advance(watcher::kRemovalWindow * 2);
  state.flush_pending();
  EXPECT_EQ(library.count(), 0u);
  EXPECT_TRUE(events.payloads().empty());

  // Five components is still within the limit.
  make_file(path("a/b/c/d/f.mp4"));
  event(EventKind::create, {"a/b/c/d/f.mp4"});
  settle();
  EXPECT_EQ(imported_paths(library.taken()), json({{path("a/b/c/d/f.mp4")}}));
}

// When several roots contain a path, the innermost one decides, and the depth limit is counted
// from there. A root also contains itself, and outer/innerx shows that sharing the first letters
// of a root is not enough.
TEST_F(WatchStateTest, NestedRootsJudgeAPathByTheInnerRoot) {
  fs::create_directories(path("outer/inner"));
  roots = {path("outer"), path("outer/inner")};
  state.sync_roots();
  EXPECT_EQ(state.root_of(path("outer/inner/x.mp4")), path("outer/inner"));
  EXPECT_EQ(state.root_of(path("outer/innerx/x.mp4")), path("outer"));
  EXPECT_EQ(state.root_of(path("outer")), path("outer"));
  EXPECT_EQ(state.root_of("/elsewhere/x.mp4"), std::nullopt);

  // Six components below the outer root, five below the inner one; then six
  // below the inner one.
  std::string deep = "outer/inner/a/b/c/d/f.mp4";
  std::string too_deep = "outer/inner/a/b/c/d/e/f.mp4";
  make_file(path(deep));
  make_file(path(too_deep));
  event(EventKind::create, {deep, too_deep});
  settle();
  EXPECT_EQ(imported_paths(library.taken()), json({{path(deep)}}));
}

TEST_F(WatchStateTest, NewFolderImportsItsFilesWithinTheDepthLimit) {
  // Only the folder is reported below, so its files have to be found by walking it. n/1/2/3/e.mp4
  // has five components below the root and is taken; n/1/2/3/4/d.mp4 has six and is not.
  for (auto name : {"n/a.mp4", "n/s/b.jpg", "n/.h/c.mp4", "n/__MACOSX/m.jpg", "n/1/2/3/e.mp4", "n/1/2/3/4/d.mp4"}) {
    make_file(path(name));
  }
  // Links are skipped, both the one to a file and the one to a folder. The linked folder holds a
  // real file, so following the link would add a path to the import.
  fs::create_symlink(path("n/a.mp4"), path("n/link.mp4"));
  fs::create_directories(path("elsewhere"));
  make_file(path("elsewhere/x.mp4"));
  fs::create_directory_symlink(path("elsewhere"), path("n/linked"));
  event(EventKind::modify_data, {"n"});  // a folder's own change is no file
  EXPECT_TRUE(state.pending().empty());
  event(EventKind::create, {"n"});
  settle();
  EXPECT_EQ(imported_paths(library.taken()),
            json({{path("n/1/2/3/e.mp4"), path("n/a.mp4"), path("n/s/b.jpg")}}));
}

// Only a file reported as created may be the new home of a removed one. A plain modification says
// the file was already there, so it is imported even though a file of the same name was just
// removed elsewhere. Once a create event is among those for a path, the order of the events does
// not matter.
TEST_F(WatchStateTest, CreatedWinsOverModified) {
  struct Case {
    std::vector<EventKind> kinds;
    bool matches_removal;
  };
  const std::vector<Case> cases = {
      {{EventKind::modify_data}, false},
      {{EventKind::modify_data, EventKind::create}, true},
      {{EventKind::create, EventKind::modify_data}, true},
  };
  for (const auto& c : cases) {
    make_file(path("b/x.mp4"));
    event(EventKind::remove, {"a/x.mp4"});
    for (auto kind : c.kinds) event(kind, {"b/x.mp4"});
    settle();
    auto calls = library.taken();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, c.matches_removal ? "library.updateAssetPath" : "library.importPaths");
    // In the modify-only case the removal of a/x.mp4 is still waiting. It must run out and be
    // discarded here, or it would mix into the next case.
    advance(watcher::kRemovalWindow * 2);
    state.flush_pending();
    library.taken();
  }
}

TEST_F(WatchStateTest, RenameHalvesPairWithinOneSecond) {
  struct Case {
    std::chrono::milliseconds gap;
    std::int64_t updated;
    bool moved;
  };
  // A gap of 999 ms still pairs and 1000 ms does not, so the limit itself is outside. The last
  // case pairs in time, but the library reports no changed asset, so the new name has to be
  // imported as a new file.
  const std::vector<Case> cases = {{0ms, 1, true}, {999ms, 1, true}, {1000ms, 1, false}, {10ms, 0, false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(round);
    library.updated = c.updated;
    // The state lives through all rounds, so each uses its own names; a repeated name could be
    // matched with something left from an earlier round.
    std::string old_name = "old" + std::to_string(round) + ".mov";
    std::string new_name = "new" + std::to_string(round) + ".mov";
    make_file(path(new_name));
    event(EventKind::name_from, {old_name});
    advance(c.gap);
    event(EventKind::name_to, {new_name});
    bool paired = c.gap < watcher::kRenamePairing;
    auto calls = library.taken();
    // A paired rename is sent to the library at once, without waiting for quiet periods. The old
    // path is forgotten even when no asset was updated, as nothing in the library had that name.
    if (paired) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].first, "library.updateAssetPath");
      EXPECT_EQ(calls[0].second, json({{"newPath", path(new_name)}, {"oldPath", path(old_name)}}));
      EXPECT_TRUE(state.recent_removals().empty());
    } else {
      EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(state.pending().contains(path(new_name)), !c.moved);
    settle();
    // Together with settle() this puts the removal 6600 ms in the past, beyond the 5 s window, so
    // an unpaired old name is reported by this flush.
    advance(watcher::kRemovalWindow);
    state.flush_pending();
    calls = library.taken();
    std::vector<std::string> methods;
    for (auto& call : calls) methods.push_back(call.first);
    if (c.moved) {
      EXPECT_TRUE(methods.empty());
      EXPECT_EQ(events.payloads().back(), json({{"watch", {{"move", path(new_name)}}}}));
    } else if (paired) {
      EXPECT_EQ(methods, std::vector<std::string>{"library.importPaths"});
    } else {
      // Unpaired: the old name is a removal, the new one a new file.
      EXPECT_EQ(methods, (std::vector<std::string>{"library.importPaths", "library.markPathMissing"}));
      EXPECT_EQ(events.payloads().back(), json({{"watch", {{"missing", path(old_name)}}}}));
    }
    ++round;
  }
}

TEST_F(WatchStateTest, RenameWithBothPaths) {
  fs::create_directories(path("w2"));
  make_file(path("a/b.mp4"));
  make_file(path("in.mp4"));
  // The old path does not exist on disk and the new one does, as after a real rename. The move is
  // applied straight away because both sides are known.
  event(EventKind::name_both, {"a/a.mp4", "a/b.mp4"});
  auto calls = library.taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, json({{"newPath", path("a/b.mp4")}, {"oldPath", path("a/a.mp4")}}));

  // With one side outside the roots there is no move to record. Leaving the root counts as a
  // removal, and arriving counts as a new file that still has to settle, so neither calls the
  // library yet.
  event(EventKind::name_both, {"gone.mp4", "/outside/gone.mp4"});
  ASSERT_EQ(state.recent_removals().size(), 1u);
  EXPECT_EQ(state.recent_removals().front().path, path("gone.mp4"));
  event(EventKind::name_both, {"/outside/in.mp4", "in.mp4"});
  EXPECT_TRUE(state.pending().contains(path("in.mp4")));
  EXPECT_EQ(library.count(), 0u);
}

TEST_F(WatchStateTest, RenamedFolderImportsItsFilesAndDropsTheOldPath) {
  make_file(path("new/a.mp4"));
  make_file(path("new/s/b.mp4"));
  // The halves arrive within the pairing time, but the new name is a folder, so no path update is
  // sent. Its files are queued as new ones and the old folder path waits as a removal.
  event(EventKind::name_from, {"old"});
  event(EventKind::name_to, {"new"});
  EXPECT_EQ(library.count(), 0u);
  settle();
  // The arrays are spelled out because the JSON library reads a braced list holding one pair of
  // strings as an object with a key and a value. One path or three in the braces stay an array, so
  // other tests can use the short form.
  EXPECT_EQ(imported_paths(library.taken()), json::array({json::array({path("new/a.mp4"), path("new/s/b.mp4")})}));
  advance(watcher::kRemovalWindow);
  state.flush_pending();
  auto calls = library.taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, json>{"library.markPathMissing", {{"path", path("old")}}}));
}

TEST_F(WatchStateTest, AnyNameEventsCountAsRemovalAndCreationPairedByName) {
  make_file(path("b/x.mp4"));
  // This event kind does not say which side of the rename a path is. The disk decides: a/x.mp4 is
  // absent and counts as removed, b/x.mp4 is present and counts as created. The shared file name
  // then joins them once the new file has settled.
  event(EventKind::name_any, {"a/x.mp4"});
  event(EventKind::name_any, {"b/x.mp4"});
  settle();
  auto calls = library.taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, json>{"library.updateAssetPath",
                                                     {{"oldPath", path("a/x.mp4")}, {"newPath", path("b/x.mp4")}}}));
  EXPECT_EQ(events.payloads(), std::vector<json>{json({{"watch", {{"move", path("b/x.mp4")}}}})});
  // A removal that was matched is used up, so it cannot be marked missing later or matched a
  // second time.
  EXPECT_TRUE(state.recent_removals().empty());
}

TEST_F(WatchStateTest, RemovalMatchesANewFileOfTheSameName) {
  struct Case {
    std::string removed;
    std::string created;
    std::chrono::milliseconds age;  // of the removal when the file is ready
    std::int64_t updated;
    std::vector<std::string> methods;
  };
  // The file is ready 1.6 s after its event.
  const std::vector<Case> cases = {
      {"a/x.mp4", "b/x.mp4", 1600ms, 1, {"library.updateAssetPath"}},
      {"a/x.mp4", "b/x.mp4", 5000ms, 1, {"library.updateAssetPath"}},
      {"a/x.mp4", "b/x.mp4", 1600ms, 0, {"library.updateAssetPath", "library.importPaths"}},
      {"a/x.mp4", "b/x.mp4", 5001ms, 1, {"library.importPaths", "library.markPathMissing"}},
      {"a/x.mp4", "b/X.mp4", 1600ms, 1, {"library.importPaths", "library.markPathMissing"}},
      // An editor's save: deleted and written again at the same path.
      {"b/x.mp4", "b/x.mp4", 1600ms, 1, {"library.importPaths"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed + " -> " + c.created + " " + std::to_string(c.age.count()));
    library.updated = c.updated;
    event(EventKind::remove, {c.removed});
    // The removal has to reach the given age at the moment the file is ready, so the settling time
    // is taken off first. For 5000 ms the file appears after 3400 ms and is ready 1600 ms later.
    advance(c.age - 1600ms);
    make_file(path(c.created));
    event(EventKind::create, {c.created});
    settle();
    advance(watcher::kRemovalWindow + 1ms);
    state.flush_pending();
    std::vector<std::string> methods;
    for (auto& call : library.taken()) methods.push_back(call.first);
    EXPECT_EQ(methods, c.methods);
    EXPECT_TRUE(state.recent_removals().empty());
    // Clears the created file from disk and lets the state run through its removal, so the next
    // case starts without a file or a waiting removal under b.
    fs::remove_all(path("b"));
    event(EventKind::remove, {"b"});
    advance(watcher::kRemovalWindow + 1ms);
    state.flush_pending();
    library.taken();
  }
}

TEST_F(WatchStateTest, VanishedFileIsMarkedMissingAfterFiveSeconds) {
  event(EventKind::remove, {"gone.mp4"});
  // At exactly 5 s the removal may still be matched by a new file, so it is not given up until one
  // millisecond later.
  advance(watcher::kRemovalWindow);
  state.flush_pending();
  EXPECT_EQ(library.count(), 0u);
  advance(1ms);
  state.flush_pending();
  auto calls = library.taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, json>{"library.markPathMissing", {{"path", path("gone.mp4")}}}));
  EXPECT_EQ(events.payloads(), std::vector<json>{json({{"watch", {{"missing", path("gone.mp4")}}}})});

  // A failed mark announces nothing.
  library.failing = {"library.markPathMissing"};
  event(EventKind::remove, {"gone2.mp4"});
  advance(watcher::kRemovalWindow + 1ms);
  CaptureStderr err;
  state.flush_pending();
  EXPECT_NE(err.text().find("watch: library.markPathMissing failed: library refused library.markPathMissing"),
            std::string::npos);
  EXPECT_EQ(events.payloads().size(), 1u);
}

// At most 64 removals are held. Of f0 to f69 the six oldest, f0 to f5, are pushed out, which
// leaves f6 to f69. Repeating f10 moves it behind f69 without raising the count; if it were added
// as a second entry, f6 would be lost as well.
TEST_F(WatchStateTest, OnlyTheNewestRemovalsAreKept) {
  for (int i = 0; i < 70; ++i) {
    event(EventKind::remove, {"f" + std::to_string(i) + ".mp4"});
    advance(1ms);
  }
  // Removing a path again moves it to the end instead of keeping it twice.
  event(EventKind::remove, {"f10.mp4"});
  advance(watcher::kRemovalWindow + 1ms);
  state.flush_pending();
  std::vector<std::string> marked;
  for (auto& [method, params] : library.taken()) marked.push_back(params["path"]);
  ASSERT_EQ(marked.size(), 64u);
  EXPECT_EQ(marked.front(), path("f6.mp4"));
  EXPECT_EQ(marked[marked.size() - 2], path("f69.mp4"));
  EXPECT_EQ(marked.back(), path("f10.mp4"));
}

TEST_F(WatchStateTest, FailedMoveImportsTheNewPathAndStillChecksTheOldOne) {
  // A failed update differs from one that changes nothing. The old path stays among the removals
  // and is later marked missing, where an answer of 0 would have dropped it.
  library.updated = -1;  // the update fails
  make_file(path("b.mp4"));
  CaptureStderr err;
  event(EventKind::name_both, {"a.mp4", "b.mp4"});
  EXPECT_NE(err.text().find("watch: library.updateAssetPath failed: UNIQUE constraint failed: assets.path"),
            std::string::npos);
  settle();
  advance(watcher::kRemovalWindow);
  state.flush_pending();
  std::vector<std::string> methods;
  for (auto& call : library.taken()) methods.push_back(call.first);
  EXPECT_EQ(methods, (std::vector<std::string>{"library.updateAssetPath", "library.importPaths",
                                               "library.markPathMissing"}));
  EXPECT_EQ(events.payloads(), (std::vector<json>{json({{"watch", {{"imported", 1}}}}),
                                                  json({{"watch", {{"missing", path("a.mp4")}}}})}));
}

TEST_F(WatchStateTest, FailedImportIsLoggedAndNotAnnounced) {
  library.failing = {"library.importPaths"};
  make_file(path("a.mp4"));
  event(EventKind::create, {"a.mp4"});
  CaptureStderr err;
  settle();
  EXPECT_NE(err.text().find("watch: importing 1 file(s)"), std::string::npos);
  EXPECT_NE(err.text().find("watch: library.importPaths failed: library refused library.importPaths"),
            std::string::npos);
  EXPECT_TRUE(events.payloads().empty());
  // A failed import does not put the file back in the queue, so later flushes will not try it
  // again without a new event.
  EXPECT_TRUE(state.pending().empty());
}

TEST_F(WatchStateTest, PathsThatAreNotUtf8) {
  // The import opens the file by its own bytes; every path the library
  // stores, and every path in an event, is the text form with U+FFFD.
  std::string raw = path("bad\xff.mp4");
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is the three
  // bytes EF BF BD.
  std::string text = path("bad\xef\xbf\xbd.mp4");
  make_file(raw);
  event(EventKind::create, {raw});
  settle();
  auto calls = library.taken();
  ASSERT_EQ(calls.size(), 1u);
  // Compared as a plain string of bytes. The replaced form would name a file that does not exist,
  // so the import has to receive the raw one.
  EXPECT_EQ(calls[0].second["paths"][0].get<std::string>(), raw);

  std::string renamed = path("r\xfe.mp4");
  fs::rename(raw, renamed);
  event(EventKind::name_both, {raw, renamed});
  calls = library.taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, json({{"oldPath", text}, {"newPath", path("r\xef\xbf\xbd.mp4")}}));
  EXPECT_EQ(events.payloads().back(), json({{"watch", {{"move", path("r\xef\xbf\xbd.mp4")}}}}));

  fs::remove(renamed);
  event(EventKind::remove, {renamed});
  advance(watcher::kRemovalWindow + 1ms);
  state.flush_pending();
  calls = library.taken();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, json({{"path", path("r\xef\xbf\xbd.mp4")}}));
}

TEST_F(WatchStateTest, SyncRootsFollowsTheRootsCallback) {
  fs::create_directories(path("b"));
  fs::create_directories(path("c"));
  make_file(path("file.txt"));
  // Five entries leave two usable roots: the trailing slash of c/ is removed, the second b is a
  // duplicate, one path does not exist and one is a file. The source then refuses c, so b alone
  // ends up watched. The root from the fixture is no longer in the list and has to be stopped.
  roots = {path("c/"), path("b"), path("missing"), path("file.txt"), path("b")};
  source.refused = {path("c")};
  CaptureStderr err;
  state.sync_roots();
  EXPECT_EQ(source.watched, std::vector<std::string>{path("b")});
  EXPECT_EQ(source.unwatched, std::vector<std::string>{dir.path()});
  EXPECT_EQ(state.watched(), std::set<std::string>{path("b")});
  auto text = err.text();
  EXPECT_NE(text.find("watch: stopped " + dir.path()), std::string::npos);
  EXPECT_NE(text.find("watch: watching " + path("b")), std::string::npos);
  EXPECT_NE(text.find("watch: cannot watch " + path("c") + ": refused for the test"), std::string::npos);

  // The refused root is tried again at the next resync.
  source.refused.clear();
  state.handle_message(watcher::Resync{});
  EXPECT_EQ(state.watched(), (std::set<std::string>{path("b"), path("c")}));
  // A plain resync adjusts the watches without asking for a catch-up; the flag in the message asks
  // for one. Taking the request also clears it, so one message leads to one catch-up.
  EXPECT_FALSE(state.take_catch_up_request());
  // A root that vanished is dropped.
  fs::remove_all(path("b"));
  state.handle_message(watcher::Resync{true});
  EXPECT_EQ(state.watched(), std::set<std::string>{path("c")});
  EXPECT_TRUE(state.take_catch_up_request());
  EXPECT_FALSE(state.take_catch_up_request());
}

TEST_F(WatchStateTest, CatchUpImportsEveryRootAndReconciles) {
  fs::create_directories(path("b"));
  // Listed inner root first, while the call below names them in sorted order. The roots themselves
  // are sent, not the files found in them.
  roots = {path("b"), dir.path()};
  state.sync_roots();
  state.catch_up();
  auto calls = library.taken();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::pair<std::string, json>{"library.importPaths", {{"paths", {dir.path(), path("b")}}}}));
  EXPECT_EQ(calls[1], (std::pair<std::string, json>{"library.reconcileMissingPaths", json::object()}));
  EXPECT_EQ(events.payloads(), std::vector<json>{json({{"watch", {{"catchUp", true}}}})});

  struct Case {
    std::set<std::string> failing;
    bool announced;
  };
  // The two steps are independent: a failed import does not stop the reconcile, so both calls are
  // always recorded. One success is enough for an announcement, because the library may have
  // changed; if both fail there is nothing to announce.
  for (const auto& c : std::vector<Case>{{{"library.importPaths"}, true},
                                        {{"library.reconcileMissingPaths"}, true},
                                        {{"library.importPaths", "library.reconcileMissingPaths"}, false}}) {
    library.failing = c.failing;
    auto before = events.payloads().size();
    state.catch_up();
    EXPECT_EQ(library.taken().size(), 2u);
    EXPECT_EQ(events.payloads().size(), before + (c.announced ? 1 : 0));
  }

  // With no roots, catch-up does nothing at all; even the reconcile step is left out.
  roots.clear();
  state.sync_roots();
  state.catch_up();
  EXPECT_EQ(library.count(), 0u);
}

TEST_F(WatchStateTest, EventServiceErrorIsLogged) {
  CaptureStderr err;
  state.handle_message(watcher::FsError{"the event queue overflowed; events were lost"});
  EXPECT_NE(err.text().find("watch: the event queue overflowed; events were lost"), std::string::npos);
}

// ---- the thread ----

struct SharedSource : watcher::EventSource {
  // watch() can run on the watcher's thread while the test reads the list, so both go through this
  // lock, and snapshot() returns a copy.
  std::mutex mutex;
  std::vector<std::string> watched;
  // Kept so that the test can send messages in the way the real event service would.
  watcher::EventSink sink;
  void watch(const std::string& root) override {
    std::lock_guard lock(mutex);
    watched.push_back(root);
  }
  void unwatch(const std::string&) override {}
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return watched;
  }
};

// Polls until the condition holds and returns false once the limit has passed, so a failure ends
// the test instead of hanging it. The long limit costs nothing on success, as the wait ends within
// about 10 ms of the condition becoming true.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(WatcherThread, CatchUpAfterTheDelayResyncOnRequestAndAfterLostEvents) {
  TempDir dir;
  fs::create_directories(dir.file("a"));
  fs::create_directories(dir.file("b"));
  FakeLibrary library;
  std::mutex roots_mutex;
  std::vector<std::string> roots = {dir.file("a")};
  // Points at an object owned by the running watcher, so it may be used only until `running` is
  // reset. It is filled in by the factory during spawn(), which the null check below depends on.
  SharedSource* source = nullptr;
  EventRecorder events("libraryChanged");
  auto started = std::chrono::steady_clock::now();
  // The callbacks capture the locals above by reference and run on the other thread, so those
  // locals have to outlive `running`. Declaring it after them ensures that on an early exit too.
  auto running = watcher::spawn([&](std::string_view method, const json& params) { return library.call(method, params); },
                                [&] {
                                  std::lock_guard lock(roots_mutex);
                                  return roots;
                                },
                                300ms, [&](watcher::EventSink sink) {
                                  auto made = std::make_unique<SharedSource>();
                                  made->sink = std::move(sink);
                                  source = made.get();
                                  return made;
                                });
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(wait_until([&] { return library.count() >= 2; }));
  // Only the lower bound is checked: the catch-up must not come before its delay, but a busy
  // machine may make it later.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(source->snapshot(), std::vector<std::string>{dir.file("a")});
  auto calls = library.taken();
  EXPECT_EQ(calls[0], (std::pair<std::string, json>{"library.importPaths", {{"paths", {dir.file("a")}}}}));
  EXPECT_EQ(calls[1].first, "library.reconcileMissingPaths");
  // Waited for separately, because the announcement follows the second library call and may not be
  // out when the call count reaches two.
  EXPECT_TRUE(wait_until([&] { return events.payloads().size() == 1; }));

  {
    // The lock is released before the resync is sent, since the watcher's thread takes the same
    // one to read the roots.
    std::lock_guard lock(roots_mutex);
    roots.push_back(dir.file("b"));
  }
  running->sender().resync();
  ASSERT_TRUE(wait_until([&] { return source->snapshot().size() == 2; }));
  EXPECT_EQ(source->snapshot().back(), dir.file("b"));
  EXPECT_EQ(library.count(), 0u);

  // Events of the service go through the same channel; a lost-events
  // report brings the library back in step.
  write_text(dir.file("a/new.mp4"), "x");
  // The thread runs on the real clock here, so the import comes only after two real quiet periods,
  // well inside the limit of wait_until().
  source->sink(FsEvent{EventKind::create, {dir.file("a/new.mp4")}});
  ASSERT_TRUE(wait_until([&] { return library.count() >= 1; }));
  EXPECT_EQ(library.taken()[0], (std::pair<std::string, json>{"library.importPaths", {{"paths", {dir.file("a/new.mp4")}}}}));
  source->sink(watcher::FsError{"the event queue overflowed; events were lost"});
  source->sink(watcher::Resync{true});
  ASSERT_TRUE(wait_until([&] { return library.count() >= 2; }));
  calls = library.taken();
  EXPECT_EQ(calls[0], (std::pair<std::string, json>{"library.importPaths", {{"paths", {dir.file("a"), dir.file("b")}}}}));
  EXPECT_EQ(calls[1].first, "library.reconcileMissingPaths");

  running.reset();  // closes the channel and ends the thread
}

TEST(WatcherThread, FailingEventServiceIsReported) {
  // An error from the factory must reach the caller of spawn() and not be lost on the thread. The
  // call sits in a lambda because the commas in its argument lists would split the macro's
  // argument.
  auto spawn = [] {
    watcher::spawn([](std::string_view, const json&) { return json(); }, [] { return std::vector<std::string>{}; },
                   std::nullopt, [](watcher::EventSink) -> std::unique_ptr<watcher::EventSource> {
                     throw Error("no event service");
                   });
  };
  EXPECT_THROW(spawn(), Error);
}

// ---- the inotify event service ----

class InotifyTest : public ::testing::Test {
 protected:
  InotifyTest() {
    source = watcher::inotify::open([this](watcher::Msg message) { channel.send(std::move(message)); });
  }

  // Waits for an event of `kind` naming exactly `paths`; the messages before
  // it are kept in `seen`.
  bool expect_event(EventKind kind, const std::vector<std::string>& paths) {
    // One deadline covers the whole wait, so a stream of other messages cannot extend it. Messages
    // are consumed as they are read and `seen` is not searched here: an event that an earlier wait
    // passed over has to be looked up with saw(), and tests must wait in the order the events
    // arrive.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = channel.receive(100ms);
      if (!message) continue;
      seen.push_back(*message);
      auto* event = std::get_if<FsEvent>(&*message);
      if (event && event->kind == kind && event->paths == paths) return true;
    }
    return false;
  }
  // Looks back through what was already received and waits for nothing. A negative answer means
  // something only after a later event has been received.
  bool saw(EventKind kind, const std::string& path) const {
    for (const auto& message : seen) {
      auto* event = std::get_if<FsEvent>(&message);
      if (event && event->kind == kind && event->paths == std::vector<std::string>{path}) return true;
    }
    return false;
  }

  TempDir dir;
  // Declared before `source`, so the event service is destroyed first and its sink does not
  // outlive the channel it sends to.
  watcher::Channel channel;
  std::vector<watcher::Msg> seen;
  std::unique_ptr<watcher::EventSource> source;
};

TEST_F(InotifyTest, FileOperationsBecomeEventsOfTheirKind) {
  fs::create_directories(dir.file("w/a"));
  source->watch(dir.file("w"));
  std::string w = dir.file("w");

  write_text(w + "/a/one.mp4", "1");
  // The create event comes before the write, so this wait passes over it and the next line finds
  // it among the messages seen.
  EXPECT_TRUE(expect_event(EventKind::modify_data, {w + "/a/one.mp4"}));
  EXPECT_TRUE(saw(EventKind::create, w + "/a/one.mp4"));

  ::chmod((w + "/a/one.mp4").c_str(), 0600);
  EXPECT_TRUE(expect_event(EventKind::modify_metadata, {w + "/a/one.mp4"}));

  fs::rename(w + "/a/one.mp4", w + "/a/two.mp4");
  EXPECT_TRUE(expect_event(EventKind::name_both, {w + "/a/one.mp4", w + "/a/two.mp4"}));

  // out.mp4 lies beside the watched folder, not in it, so the service sees one half of each of
  // these two renames and has no partner to join it with.
  fs::rename(w + "/a/two.mp4", dir.file("out.mp4"));
  EXPECT_TRUE(expect_event(EventKind::name_from, {w + "/a/two.mp4"}));
  fs::rename(dir.file("out.mp4"), w + "/in.mp4");
  EXPECT_TRUE(expect_event(EventKind::name_to, {w + "/in.mp4"}));

  fs::remove(w + "/in.mp4");
  EXPECT_TRUE(expect_event(EventKind::remove, {w + "/in.mp4"}));
}

TEST_F(InotifyTest, FoldersThatAppearAreWatchedAndTheirFilesReported) {
  std::string w = dir.file("w");
  fs::create_directories(w);
  source->watch(w);

  // Made outside and moved in whole: its files were never seen being written.
  make_file(dir.file("stage/s/inside.jpg"));
  fs::rename(dir.file("stage"), w + "/moved");
  EXPECT_TRUE(expect_event(EventKind::name_to, {w + "/moved"}));
  EXPECT_TRUE(expect_event(EventKind::create, {w + "/moved/s/inside.jpg"}));
  // Written after the move, so its event shows that the inner folder s is now watched itself and
  // was not just scanned once.
  write_text(w + "/moved/s/later.jpg", "x");
  EXPECT_TRUE(expect_event(EventKind::create, {w + "/moved/s/later.jpg"}));

  fs::create_directories(w + "/n/m");
  EXPECT_TRUE(expect_event(EventKind::create, {w + "/n"}));
  // m may be created before a watch on n is in place. The file's event shows that such a folder is
  // still found and watched.
  write_text(w + "/n/m/f.mp4", "x");
  EXPECT_TRUE(expect_event(EventKind::create, {w + "/n/m/f.mp4"}));

  // A renamed folder keeps reporting under its new name.
  fs::rename(w + "/n", w + "/renamed");
  EXPECT_TRUE(expect_event(EventKind::name_both, {w + "/n", w + "/renamed"}));
  write_text(w + "/renamed/m/g.mp4", "x");
  EXPECT_TRUE(expect_event(EventKind::create, {w + "/renamed/m/g.mp4"}));

  // Folders too deep for any file to count are not watched.
  fs::create_directories(w + "/1/2/3/4");
  write_text(w + "/1/2/3/4/first.mp4", "x");
  // Waiting here makes sure that folder 4 is already watched before folder 5 is made in it.
  EXPECT_TRUE(expect_event(EventKind::create, {w + "/1/2/3/4/first.mp4"}));
  fs::create_directories(w + "/1/2/3/4/5");
  EXPECT_TRUE(expect_event(EventKind::create, {w + "/1/2/3/4/5"}));
  write_text(w + "/1/2/3/4/5/deep.mp4", "x");
  // Made after deep.mp4 as a marker. Events come in order, so once this one has arrived, an event
  // for the deeper file would have been seen already, and its absence can be checked.
  write_text(w + "/1/2/3/4/sentinel.mp4", "x");
  EXPECT_TRUE(expect_event(EventKind::create, {w + "/1/2/3/4/sentinel.mp4"}));
  EXPECT_FALSE(saw(EventKind::create, w + "/1/2/3/4/5/deep.mp4"));

  // Once unwatched, nothing more is reported from it.
  std::string other = dir.file("other");
  fs::create_directories(other);
  source->watch(other);
  source->unwatch(w);
  write_text(w + "/after.mp4", "x");
  // Same marker method: the second root was added before the first was dropped, and its event
  // shows that the service had got past the time when after.mp4 was written.
  write_text(other + "/marker.mp4", "x");
  EXPECT_TRUE(expect_event(EventKind::create, {other + "/marker.mp4"}));
  EXPECT_FALSE(saw(EventKind::create, w + "/after.mp4"));
}

TEST_F(InotifyTest, RootDeletedAndMadeAgainIsWatchedAgain) {
  std::string w = dir.file("w");
  fs::create_directories(w + "/a");
  FakeLibrary library;
  watcher::WatchState state([&](std::string_view method, const json& params) { return library.call(method, params); },
                            [&] { return std::vector<std::string>{w}; }, *source);
  state.sync_roots();
  ASSERT_EQ(state.watched(), std::set<std::string>{w});

  // Gone and back before any resync: the folder is a new one to watch.
  fs::remove_all(w);
  // An inotify watch belongs to the folder itself, not to its path. The new folder has the same
  // name but no watch, so comparing paths alone would find nothing to do and leave it unwatched.
  fs::create_directories(w);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool resync = false;
  while (!resync && std::chrono::steady_clock::now() < deadline) {
    auto message = channel.receive(100ms);
    if (!message) continue;
    resync = std::holds_alternative<watcher::Resync>(*message);
    // Made anew for each message, so the text checked below comes from handling the resync itself:
    // the old watch is stopped and a new one started in that one step.
    CaptureStderr err;
    state.handle_message(*message);
    if (resync) {
      EXPECT_NE(err.text().find("watch: stopped " + w), std::string::npos);
      EXPECT_NE(err.text().find("watch: watching " + w), std::string::npos);
    }
  }
  ASSERT_TRUE(resync);
  EXPECT_FALSE(source->lost(w));
  write_text(w + "/new.mp4", "x");
  EXPECT_TRUE(expect_event(EventKind::create, {w + "/new.mp4"}));

  // Moved away: no longer reported under the old name.
  fs::rename(w, dir.file("elsewhere"));
  // A watch follows a folder that is renamed and would go on reporting it under a path that no
  // longer exists, so the service has to count the root as lost. Receiving in the loop serves as
  // the pause between checks.
  deadline = std::chrono::steady_clock::now() + 10s;
  while (!source->lost(w) && std::chrono::steady_clock::now() < deadline) channel.receive(100ms);
  EXPECT_TRUE(source->lost(w));
}

TEST_F(InotifyTest, QueueOverflowIsReportedAndAsksForACatchUp) {
  // The limit is a system setting and the test needs as many files as it says; a limit of 16384
  // means 16384 files. Very large settings are skipped.
  int limit = std::stoi(read_text("/proc/sys/fs/inotify/max_queued_events"));
  if (limit > 100000) GTEST_SKIP() << "inotify queue limit " << limit << " too large to fill";
  // A service whose sink blocks stops reading, so the kernel queue fills.
  std::mutex gate;
  watcher::Channel blocked;
  auto stalled = watcher::inotify::open([&](watcher::Msg message) {
    std::lock_guard wait(gate);
    blocked.send(std::move(message));
  });
  // Taken before the folder is watched, so the sink blocks on its first message. It is declared
  // after `stalled` and so released first: if an assertion ends the test early, the sink can
  // finish before the service is destroyed.
  std::unique_lock hold(gate);
  std::string w = dir.file("w");
  fs::create_directories(w);
  stalled->watch(w);
  for (int i = 0; i < limit; ++i) {
    int fd = ::open((w + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  hold.unlock();
  bool error = false;
  bool catch_up = false;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(error && catch_up) && std::chrono::steady_clock::now() < deadline) {
    auto message = blocked.receive(100ms);
    if (!message) continue;
    if (auto* failure = std::get_if<watcher::FsError>(&*message)) {
      error = failure->message == "the event queue overflowed; events were lost";
    } else if (auto* resync = std::get_if<watcher::Resync>(&*message)) {
      // Counts only when the error came first, which fixes the order of the two messages: the loss
      // is reported, then the catch-up that makes up for it is requested.
      catch_up = error && resync->catch_up;
    }
  }
  EXPECT_TRUE(error);
  EXPECT_TRUE(catch_up);
}

TEST_F(InotifyTest, RootThatCannotBeWatchedIsRefused) {
  // The refusal has to be an Error thrown from watch(), the same signal the fake source gives,
  // which sync_roots() logs before trying the root again at a later resync.
  EXPECT_THROW(source->watch(dir.file("absent")), Error);
}

}  // namespace watcher_test
