/*
 * Turns file-system events into library calls on one thread. The event service pushes messages
 * into a Channel, and run_loop drains it into a WatchState. Most events merely note a path as
 * pending or removed, while a recognised rename updates the library at once. flush_pending later
 * imports the paths that have settled, matches new files against recent removals to find moves,
 * and marks as missing what stayed gone. sync_roots has to fill watched_ before events count,
 * since paths outside a watched root are dropped. Steps run guarded, so one failure does not end
 * the thread.
 */
#include "watcher.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "runtime/notify.hpp"
#include "scan.hpp"
#include "util.hpp"
#include "util/unique_fd.hpp"
#include "watcher/inotify.hpp"

namespace orvix::watcher {

using json = nlohmann::json;

namespace {

constexpr std::string_view kTarget = "orvix_engine::watcher";

// Library paths are JSON texts: a path that is not UTF-8 travels in the form
// the import stores it in (each bad sequence replaced by U+FFFD).
std::string path_text(std::string_view path) { return util::lossy_utf8(path); }

// Links are not followed, so a symbolic link is neither a folder nor a regular file here, and
// flush_pending drops it instead of importing it.
std::optional<struct stat> lstat_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool is_folder(const std::string& path) {
  auto st = lstat_of(path);
  return st && S_ISDIR(st->st_mode);
}

std::string_view file_name_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The top folder already ends in a slash: "/" and "a" must give "/a", not "//a", or one file could
// appear in pending_ under two keys.
std::string join(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

const char* kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::create: return "create";
    case EventKind::modify_data: return "modify(data)";
    case EventKind::modify_metadata: return "modify(metadata)";
    case EventKind::name_from: return "modify(name(from))";
    case EventKind::name_to: return "modify(name(to))";
    case EventKind::name_both: return "modify(name(both))";
    case EventKind::name_any: return "modify(name(any))";
    case EventKind::remove: return "remove";
    case EventKind::other: return "other";
  }
  return "other";
}

// A failed call, a result that is not an object, and a missing, zero or negative "updated" all
// count as nothing moved. is_number_integer is true for unsigned numbers too, so the unsigned case
// is tested first to read large values without a sign change.
bool positive_count(const std::optional<json>& result) {
  if (!result || !result->is_object()) return false;
  auto it = result->find("updated");
  if (it == result->end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 0;
  if (it->is_number_integer()) return it->get<std::int64_t>() > 0;
  return false;
}

}  // namespace

// ---- channel ----

bool Channel::send(Msg message) {
  {
    std::lock_guard lock(mutex_);
    // Tested under the lock that close takes, so no message can enter the queue after close has
    // cleared it.
    if (closed_) return false;
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
  return true;
}

std::optional<Msg> Channel::receive(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, wait, [&] { return closed_ || !queue_.empty(); });
  // None stands for a time-out as well as a closed channel, which is why run_loop asks closed()
  // separately. The predicate is tested before sleeping, so a wait of 0 ms still returns a queued
  // message.
  if (closed_ || queue_.empty()) return std::nullopt;
  Msg message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

void Channel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  ready_.notify_all();
}

bool Channel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- state ----

WatchState::WatchState(LibraryCall library, RootsCall roots, EventSource& source, NowFn now)
    : library_(std::move(library)), roots_(std::move(roots)), source_(source), now_(std::move(now)) {}

std::chrono::milliseconds removal_window() {
  return env_paths::setting_ms("ORVIX_WATCH_REMOVAL_MS", kRemovalWindow);
}

std::chrono::milliseconds startup_catch_up() {
  return env_paths::setting_ms("ORVIX_WATCH_CATCH_UP_MS", kStartupCatchUp);
}

void publish_library_changed(const json& detail) { runtime::notify::publish("libraryChanged", {{"watch", detail}}); }

// An empty optional means the method threw. A method that succeeds with a JSON null still gives a
// value, so callers can tell a failure from an empty answer.
std::optional<json> WatchState::call_rpc(std::string_view method, const json& params) {
  try {
    return library_(method, params);
  } catch (...) {
    log::warn(kTarget, "watch: {} failed: {}", method, current_error().chained());
    return std::nullopt;
  }
}

void WatchState::sync_roots() {
  std::vector<std::string> listed;
  try {
    listed = roots_();
  } catch (...) {
    log::warn(kTarget, "watch: {}", current_error().chained());
  }
  std::set<std::string> wanted;
  for (const auto& root : listed) {
    std::string normal = scan::normalize_path(root);
    // stat follows links, unlike lstat_of, so a root that is a link to a folder is accepted. A
    // root whose folder is absent is left out until a later sync finds it.
    struct stat st{};
    if (::stat(normal.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) wanted.insert(std::move(normal));
  }
  for (auto it = watched_.begin(); it != watched_.end();) {
    // A lost root is dropped even when it is still wanted, so that the second loop finds it absent
    // from watched_ and sets up a fresh watch in the same call.
    if (wanted.contains(*it) && !source_.lost(*it)) {
      ++it;
      continue;
    }
    // A throw from unwatch is swallowed so that the root still leaves watched_ and the remaining
    // roots are handled.
    try {
      source_.unwatch(*it);
    } catch (...) {
    }
    log::info(kTarget, "watch: stopped {}", path_text(*it));
    it = watched_.erase(it);
  }
  for (const auto& root : wanted) {
    if (watched_.contains(root)) continue;
    try {
      source_.watch(root);
    } catch (...) {
      log::warn(kTarget, "watch: cannot watch {}: {}", path_text(root), current_error().chained());
      continue;
    }
    // Recorded after watch has succeeded: a root that failed stays out of watched_ and is tried
    // again at the next sync.
    watched_.insert(root);
    log::info(kTarget, "watch: watching {}", path_text(root));
  }
}

// With nested roots the longest one wins: given /a and /a/b, the path /a/b/c.mp4 belongs to /a/b,
// and depth and filter are then judged from there.
std::optional<std::string> WatchState::root_of(std::string_view path) const {
  std::optional<std::string> best;
  for (const auto& root : watched_) {
    if (contains(root, path) && (!best || root.size() > best->size())) best = root;
  }
  return best;
}

void WatchState::handle_message(const Msg& message) {
  if (const auto* event = std::get_if<FsEvent>(&message)) {
    handle_event(*event);
  } else if (const auto* error = std::get_if<FsError>(&message)) {
    log::warn(kTarget, "watch: {}", error->message);
  } else if (const auto* resync = std::get_if<Resync>(&message)) {
    sync_roots();
    // Just a flag: the loop runs the catch-up after draining and flushing, so several requests in
    // one batch cost a single catch-up. A resync without catch_up leaves an earlier request
    // standing.
    if (resync->catch_up) catch_up_requested_ = true;
  }
}

void WatchState::handle_event(const FsEvent& event) {
  if (log::enabled(log::Level::debug, kTarget)) {
    std::string paths;
    for (const auto& path : event.paths) paths += (paths.empty() ? "" : ", ") + path_text(path);
    log::debug(kTarget, "watch event {} [{}]", kind_name(event.kind), paths);
  }
  switch (event.kind) {
    case EventKind::create:
      for (const auto& path : event.paths) note_change(path, Change::created);
      return;
    case EventKind::modify_data:
      for (const auto& path : event.paths) note_change(path, Change::modified);
      return;
    case EventKind::name_from:
      for (const auto& path : event.paths) {
        // The new name may never come, so the old one counts as removed right away and is also
        // kept as rename_source_. If the pair completes, handle_rename takes the removal back.
        note_removed(path);
        rename_source_ = Removal{path, now_()};
      }
      return;
    case EventKind::name_to:
      for (const auto& path : event.paths) {
        // The exchange empties rename_source_ whether or not it gets used, so an old name pairs
        // with one new name at most. A new name that comes a full second later is treated as a
        // created path.
        auto source = std::exchange(rename_source_, std::nullopt);
        if (source && now_() - source->at < kRenamePairing && root_of(path)) {
          handle_rename(source->path, path);
        } else {
          note_change(path, Change::created);
        }
      }
      return;
    case EventKind::name_both: {
      if (event.paths.size() < 2) return;
      const auto& from = event.paths[0];
      const auto& to = event.paths[1];
      bool from_watched = root_of(from).has_value();
      bool to_watched = root_of(to).has_value();
      // A rename across the border of the watched folders becomes a plain removal or creation;
      // with neither end watched, nothing happens.
      if (from_watched && to_watched) {
        handle_rename(from, to);
      } else if (from_watched) {
        note_removed(from);
      } else if (to_watched) {
        note_change(to, Change::created);
      }
      return;
    }
    case EventKind::name_any:
      for (const auto& path : event.paths) {
        // Without a direction the disk decides: a path that exists is taken as the new name, one
        // that does not as the old.
        if (lstat_of(path)) {
          note_change(path, Change::created);
        } else {
          note_removed(path);
        }
      }
      return;
    case EventKind::remove:
      for (const auto& path : event.paths) note_removed(path);
      return;
    // Metadata events do not touch pending_, so a permission change does not restart a file's
    // quiet period.
    case EventKind::modify_metadata:
    case EventKind::other:
      return;
  }
}

void WatchState::note_change(const std::string& path, Change change) {
  auto root = root_of(path);
  if (!root) return;
  if (is_folder(path)) {
    // A folder that appears can hold files that had no event of their own, so its contents are
    // listed. A modified folder says nothing about any file's content and is skipped.
    if (change == Change::modified || !passes_filter(*root, path, true)) return;
    note_folder_files(*root, path, components_below(*root, path)->size());
    return;
  }
  if (passes_filter(*root, path, false)) add_pending(path, change);
}

// Lists the regular files below `folder` (at `depth` components below the
// root) that a file may lie at, links not followed.
void WatchState::note_folder_files(const std::string& root, const std::string& folder, std::size_t depth) {
  // A file directly in this folder lies at depth + 1 components, so at kMaxFileDepth no file here
  // or deeper can count. The test also bounds the recursion.
  if (depth >= kMaxFileDepth) return;
  std::vector<std::string> names;
  {
    // The enclosing scope closes the directory before the recursion below, so nested folders do
    // not pile up open descriptors.
    util::UniqueDir dir = util::open_dir(folder.c_str());
    if (!dir) return;
    while (auto* entry = ::readdir(dir.get())) {
      std::string_view name(entry->d_name);
      // The dot test also drops the "." and ".." entries, without which the recursion would
      // revisit this folder and its parent.
      if (name.starts_with('.') || name == "__MACOSX") continue;
      names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto path = join(folder, name);
    auto st = lstat_of(path);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      note_folder_files(root, path, depth + 1);
    } else if (S_ISREG(st->st_mode) && passes_filter(root, path, false)) {
      add_pending(path, Change::created);
    }
  }
}

void WatchState::add_pending(const std::string& path, Change change) {
  // One record per path: later events restart the quiet period but keep the size measured so far.
  auto [it, added] = pending_.try_emplace(path, Pending{now_(), std::nullopt, change});
  if (added) return;
  it->second.last_event = now_();
  // Creation outranks modification. The writes that follow a create must not turn the record into
  // modified, or flush_pending would no longer look for a matching removal.
  if (change == Change::created) it->second.change = Change::created;
}

void WatchState::note_removed(const std::string& path) {
  auto root = root_of(path);
  // A path that is gone cannot be inspected, so the filter is asked as it would be for a folder.
  if (!root || !passes_filter(*root, path, true)) return;
  pending_.erase(path);
  // A repeated removal replaces the earlier entry and goes to the back with a fresh time. That
  // keeps the list ordered by age, which flush_pending relies on when it stops at the first young
  // entry. A 65th entry pushes out the oldest.
  std::erase_if(removals_, [&](const Removal& removal) { return removal.path == path; });
  removals_.push_back(Removal{path, now_()});
  if (removals_.size() > kRecentRemovals) removals_.pop_front();
}

// Moves the asset of `from` to `to`. When the update itself fails, the old
// path is still an asset's: it goes back to the recent removals, so that it
// is marked missing if it stays gone.
bool WatchState::move_asset(const std::string& from, const std::string& to) {
  auto result = call_rpc("library.updateAssetPath", {{"oldPath", path_text(from)}, {"newPath", path_text(to)}});
  // No result means the call threw. A result with nothing updated is different: no asset was
  // moved, nothing is put back, and the caller goes on to treat the new path as a new file.
  if (!result) note_removed(from);
  if (!positive_count(result)) return false;
  publish_library_changed({{"move", path_text(to)}});
  return true;
}

void WatchState::handle_rename(const std::string& from, const std::string& to) {
  std::erase_if(removals_, [&](const Removal& removal) { return removal.path == from; });
  pending_.erase(from);
  // A folder is not moved with one update: its old path is noted as removed and the files below
  // the new one as created, so they go through the quiet period and the import.
  if (is_folder(to)) {
    note_removed(from);
    note_change(to, Change::created);
    return;
  }
  if (move_asset(from, to)) return;
  note_change(to, Change::created);
}

void WatchState::flush_pending() {
  const auto now = now_();
  std::vector<std::string> ready;
  for (auto& [path, record] : pending_) {
    if (now - record.last_event < kQuietPeriod) continue;
    auto st = lstat_of(path);
    auto size = st ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(st->st_size)) : std::nullopt;
    // Two equal sizes a quiet period apart make a path ready. With an event at 0 ms, the check at
    // 800 ms finds no stored size, stores it and restarts the clock; the one at 1600 ms finds it
    // unchanged. A file that grew in between starts another round. A vanished path is passed on
    // too, so that the next loop takes out its record.
    if (!st || record.size == size) {
      ready.push_back(path);
      continue;
    }
    record.size = size;
    record.last_event = now;
  }

  std::vector<std::string> imports;
  for (const auto& path : ready) {
    auto node = pending_.extract(path);
    auto st = lstat_of(path);
    if (!st || !S_ISREG(st->st_mode)) continue;
    // A file changed in place kept its path, so it cannot be the target of a move and skips the
    // search below.
    if (node.mapped().change == Change::modified) {
      imports.push_back(path);
      continue;
    }
    auto name = file_name_of(path);
    // Searches from the newest removal for the same file name elsewhere. With the default window
    // of 5 seconds, /a/x.mp4 removed at 0 s and /b/x.mp4 created at 1 s, ready at about 2.6 s,
    // count as a move. The age is taken at this flush, so the window has to cover the quiet
    // periods as well. The same path coming back is no move.
    auto match = std::find_if(removals_.rbegin(), removals_.rend(), [&](const Removal& removal) {
      return file_name_of(removal.path) == name && removal.path != path && now - removal.at <= removal_window_;
    });
    if (match != removals_.rend()) {
      // Copied before the erase, which ends the entry's life. A reverse iterator's base lies one
      // element further on, hence the std::next to reach the matched entry itself.
      std::string old_path = match->path;
      removals_.erase(std::next(match).base());
      if (move_asset(old_path, path)) continue;
    }
    imports.push_back(path);
  }

  if (!imports.empty()) {
    log::info(kTarget, "watch: importing {} file(s)", imports.size());
    json paths = json::array();
    for (const auto& path : imports) paths.push_back(path);
    if (call_rpc("library.importPaths", {{"paths", std::move(paths)}})) {
      publish_library_changed({{"imported", imports.size()}});
    }
  }

  // Runs after the matching above, so a removal gets its last chance to be a move before it is
  // tested. The oldest entry is in front, so the loop can stop at the first one still inside the
  // window.
  while (!removals_.empty() && now - removals_.front().at > removal_window_) {
    Removal removal = std::move(removals_.front());
    removals_.pop_front();
    // Something lies at the path again, so it is not missing and the entry is simply dropped.
    if (lstat_of(removal.path)) continue;
    if (call_rpc("library.markPathMissing", {{"path", path_text(removal.path)}})) {
      publish_library_changed({{"missing", path_text(removal.path)}});
    }
  }
}

void WatchState::catch_up() {
  if (watched_.empty()) return;
  json roots = json::array();
  for (const auto& root : watched_) roots.push_back(root);
  bool imported = call_rpc("library.importPaths", {{"paths", std::move(roots)}}).has_value();
  // Kept as a statement of its own: joined to the import with ||, it would be skipped whenever the
  // import succeeded.
  bool reconciled = call_rpc("library.reconcileMissingPaths", json::object()).has_value();
  if (imported || reconciled) publish_library_changed({{"catchUp", true}});
}

// ---- thread ----

namespace {

// Runs one step; whatever escapes it is logged and the thread goes on.
template <typename Step>
void guarded(Step&& step) {
  try {
    step();
  } catch (...) {
    log::warn(kTarget, "watch: {}", current_error().chained());
  }
}

void run_loop(WatchState& state, Channel& channel, std::optional<std::chrono::milliseconds> catch_up_delay) {
  guarded([&] { state.sync_roots(); });
  const auto start = Clock::now();
  std::optional<Clock::time_point> catch_up_at;
  if (catch_up_delay) catch_up_at = start + *catch_up_delay;
  auto next_resync = start + kResyncInterval;
  while (true) {
    auto message = channel.receive(kLoopWait);
    // Everything queued is applied before the flush, so a late write or the second half of a
    // rename is taken into account before a path is judged settled.
    while (message) {
      guarded([&] { state.handle_message(*message); });
      message = channel.try_receive();
    }
    if (channel.closed()) return;
    guarded([&] { state.flush_pending(); });
    if (catch_up_at && Clock::now() >= *catch_up_at) {
      // Cleared before the run, so the start-up catch-up happens once even when it throws.
      catch_up_at.reset();
      guarded([&] { state.catch_up(); });
    }
    if (state.take_catch_up_request()) guarded([&] { state.catch_up(); });
    if (Clock::now() >= next_resync) {
      // Counted from now and not from the previous due time, so a long import is not followed by a
      // burst of overdue syncs.
      next_resync = Clock::now() + kResyncInterval;
      guarded([&] { state.sync_roots(); });
    }
  }
}

}  // namespace

Watcher::Watcher(std::shared_ptr<Channel> channel, std::unique_ptr<EventSource> source, std::thread thread)
    : channel_(std::move(channel)), source_(std::move(source)), thread_(std::move(thread)) {}

// The thread uses the event source by reference, so it must be joined before source_ is destroyed.
// Events the source still sends in between meet a closed channel and are dropped.
Watcher::~Watcher() {
  channel_->close();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<Watcher> spawn(LibraryCall library, RootsCall roots,
                               std::optional<std::chrono::milliseconds> catch_up_delay, SourceFactory source) {
  auto channel = std::make_shared<Channel>();
  EventSink sink = [channel](Msg message) { channel->send(std::move(message)); };
  std::unique_ptr<EventSource> events = source ? source(std::move(sink)) : inotify::open(std::move(sink));
  // The reference stays valid when the unique_ptr is moved into the Watcher below, because the
  // object itself does not move.
  EventSource& events_ref = *events;
  std::thread thread;
  try {
    thread = std::thread([channel, &events_ref, library = std::move(library), roots = std::move(roots),
                          catch_up_delay]() mutable {
      util::set_thread_name("orvix-watch");
      guarded([&] {
        WatchState state(std::move(library), std::move(roots), events_ref);
        run_loop(state, *channel, catch_up_delay);
      });
    });
  } catch (const std::system_error& error) {
    throw Error({"start thread orvix-watch", error.what()});
  }
  return std::make_unique<Watcher>(std::move(channel), std::move(events), std::move(thread));
}

}  // namespace orvix::watcher
