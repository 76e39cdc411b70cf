/*
 * Reports changes below the watched roots through Linux inotify, which watches single folders and
 * not trees, so each wanted folder gets its own watch. A reader thread polls the descriptor, turns
 * raw events into messages and joins the two halves of a rename. The watcher's calls and the
 * reader share the maps between watches and folders under mutex_. Messages are gathered under that
 * lock and sent after it is released. New folders are added as their events arrive, and a lost
 * root or a queue overflow asks the watcher for a resync.
 */
#include "watcher/inotify.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "error.hpp"
#include "log.hpp"
#include "util.hpp"
#include "util/unique_fd.hpp"
#include "watcher/paths.hpp"

namespace orvix::watcher::inotify {
namespace {

constexpr std::string_view kTarget = "orvix_engine::watcher";

// IN_ONLYDIR makes adding a watch fail for anything but a folder. The overflow, ignored and
// is-a-folder flags tested later are set by the kernel without being requested.
constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// How long the old name of a rename waits for its new name in the next read
// before it counts as a name that left the watched folders.
constexpr int kRenameWaitMs = 10;

std::string join(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

// For inotify_add_watch ENOSPC means the watch limit, while strerror would speak of a full device.
std::string reason(int err) {
  if (err == ENOSPC) return "the limit of inotify watches is reached (fs.inotify.max_user_watches)";
  return std::strerror(err);
}

FsEvent event(EventKind kind, std::string path) { return FsEvent{kind, {std::move(path)}}; }

// The old name of a rename, waiting for its new name.
struct HeldRename {
  // The kernel gives both halves of one rename the same cookie, which is how handle pairs them.
  std::uint32_t cookie = 0;
  std::string path;
  bool folder = false;
};

class Source final : public EventSource {
 public:
  explicit Source(EventSink sink) : sink_(std::move(sink)) {
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_.valid()) throw os_error("inotify_init1", errno);
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_.valid()) throw os_error("eventfd", errno);
    try {
      reader_ = std::thread([this] {
        util::set_thread_name("orvix-watch-fs");
        read_loop();
      });
    } catch (const std::system_error& error) {
      throw Error({"start thread orvix-watch-fs", error.what()});
    }
  }

  ~Source() override {
    std::uint64_t one = 1;
    // Makes the eventfd readable, which ends the reader's poll even when it waits without a time
    // limit. The join must come before the descriptors and maps are destroyed.
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    reader_.join();
  }

  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  void watch(const std::string& root) override {
    std::lock_guard lock(mutex_);
    // The root is added here first because add_tree merely logs a failure, while a root that
    // cannot be watched has to throw. Adding the same folder again in add_tree yields the same
    // descriptor.
    int wd = ::inotify_add_watch(fd_.get(), root.c_str(), kMask);
    if (wd < 0) throw Error(reason(errno));
    roots_.insert(root);
    root_wds_[root] = wd;
    lost_.erase(root);
    // Needs roots_ filled, since wanted_folder reads it. Files already present are not reported,
    // as no list is passed.
    add_tree(root, nullptr);
  }

  void unwatch(const std::string& root) override {
    std::lock_guard lock(mutex_);
    roots_.erase(root);
    root_wds_.erase(root);
    lost_.erase(root);
    for (auto it = wds_.begin(); it != wds_.end();) {
      // The root has left roots_ by now, so folders another root still wants keep their watch:
      // dropping /a/b leaves those that /a covers.
      if (contains(root, it->first) && !wanted_folder(it->first)) {
        drop_watch(it->first, it->second);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool lost(const std::string& root) override {
    std::lock_guard lock(mutex_);
    return lost_.contains(root);
  }

 private:
  // The innermost root decides, as in the watcher's own filter: a folder is
  // watched when files below it could still count.
  bool wanted_folder(std::string_view path) const {
    const std::string* inner = nullptr;
    for (const auto& root : roots_) {
      if (contains(root, path) && (!inner || root.size() > inner->size())) inner = &root;
    }
    if (!inner) return false;
    // Equal length means the path is the root itself, which is wanted without asking the filter.
    return path.size() == inner->size() || passes_filter(*inner, path, true);
  }

  void drop_watch(const std::string& path, int wd) {
    auto it = paths_.find(wd);
    // A descriptor belongs to the folder, not to its name. After a rename, add_tree has stored the
    // new path under the same descriptor, and removing the watch for the old path would blind the
    // new one.
    if (it == paths_.end() || it->second != path) return;
    ::inotify_rm_watch(fd_.get(), wd);
    paths_.erase(it);
  }

  // Watches `folder` and the folders below it; the regular files found are
  // reported as created into `files` when it is given, since they may have
  // been written before their folder was watched. Holds `mutex_`.
  void add_tree(const std::string& folder, std::vector<Msg>* files) {
    // The watch is set before the folder is listed, so a file created in between shows up as an
    // event, in the listing or both. The other order would leave a gap.
    int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kMask);
    if (wd < 0) {
      // A folder that vanished or was replaced by something else in the meantime is normal and not
      // worth a warning.
      if (errno != ENOENT && errno != ENOTDIR) {
        log::warn(kTarget, "watch: cannot watch {}: {}", util::lossy_utf8(folder), reason(errno));
      }
      return;
    }
    paths_[wd] = folder;
    wds_[folder] = wd;
    std::vector<std::string> names;
    {
      util::UniqueDir dir = util::open_dir(folder.c_str());
      if (!dir) return;
      while (auto* entry = ::readdir(dir.get())) {
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
      }
    }
    for (const auto& name : names) {
      auto path = join(folder, name);
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (wanted_folder(path)) add_tree(path, files);
      } else if (files && S_ISREG(st.st_mode)) {
        files->push_back(event(EventKind::create, path));
      }
    }
  }

  // Forgets the watches of `folder` and below that no re-added path owns.
  void forget_tree(const std::string& folder) {
    for (auto it = wds_.begin(); it != wds_.end();) {
      if (contains(folder, it->first)) {
        drop_watch(it->first, it->second);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A root's own watch ended (its folder deleted or unmounted) or its folder
  // moved away: the root is lost until watched again, and a resync is asked
  // for so that a folder already back is watched at once. Other folders'
  // moves are reported by their parent.
  void lose_root(const inotify_event& raw, std::vector<Msg>& out) {
    bool ended = (raw.mask & IN_IGNORED) != 0;
    // The kernel has already removed this watch, so the entry is erased without a call to remove
    // it.
    if (ended) paths_.erase(raw.wd);
    for (const auto& [root, wd] : root_wds_) {
      // After a move, forget_tree removes the root's watch, and the kernel answers with an
      // IN_IGNORED for the same descriptor. The lost_ test keeps that from asking for a second
      // resync.
      if (wd != raw.wd || lost_.contains(root)) continue;
      if (!ended) forget_tree(root);
      lost_.insert(root);
      out.push_back(Resync{});
    }
  }

  // No new name followed, so the old one is reported alone. A folder that left takes its watches
  // with it, or its later events would be reported under the old path.
  void release_rename(std::optional<HeldRename>& held, std::vector<Msg>& out) {
    if (!held) return;
    out.push_back(event(EventKind::name_from, held->path));
    if (held->folder) forget_tree(held->path);
    held.reset();
  }

  void handle(const inotify_event& raw, std::optional<HeldRename>& held, std::vector<Msg>& out) {
    if (raw.mask & IN_Q_OVERFLOW) {
      release_rename(held, out);
      // Folders created while events were being lost have no watch yet. Walking the roots again
      // adds them, and existing watches keep their descriptors.
      for (const auto& root : roots_) add_tree(root, nullptr);
      out.push_back(FsError{"the event queue overflowed; events were lost"});
      out.push_back(Resync{true});
      return;
    }
    if (raw.mask & (IN_IGNORED | IN_MOVE_SELF)) {
      lose_root(raw, out);
      return;
    }
    auto it = paths_.find(raw.wd);
    // Events still queued for a watch that has been dropped no longer have a path and are skipped.
    if (it == paths_.end()) return;
    // A length of 0 means the event is about the watched folder itself. Otherwise the name is
    // padded with null bytes, and the view ends at the first one.
    std::string path = raw.len > 0 ? join(it->second, std::string_view(raw.name)) : it->second;
    const bool folder = (raw.mask & IN_ISDIR) != 0;

    const bool pairs = (raw.mask & IN_MOVED_TO) && held && held->cookie == raw.cookie;
    // Any other event with a known path ends the wait, so the old name is reported before it and
    // the order is kept.
    if (!pairs) release_rename(held, out);

    if (raw.mask & IN_MOVED_FROM) {
      held = HeldRename{raw.cookie, path, folder};
    } else if (raw.mask & IN_MOVED_TO) {
      if (pairs) {
        if (folder) {
          // The new path must be added before the old one is forgotten, so that drop_watch sees
          // the descriptors as owned by the new names and spares them.
          if (wanted_folder(path)) add_tree(path, nullptr);
          forget_tree(held->path);
        }
        out.push_back(FsEvent{EventKind::name_both, {held->path, path}});
        held.reset();
      } else {
        out.push_back(event(EventKind::name_to, path));
        if (folder && wanted_folder(path)) add_tree(path, &out);
      }
    } else if (raw.mask & IN_CREATE) {
      out.push_back(event(EventKind::create, path));
      if (folder && wanted_folder(path)) add_tree(path, &out);
    } else if (raw.mask & (IN_CLOSE_WRITE | IN_MODIFY)) {
      out.push_back(event(EventKind::modify_data, path));
    } else if (raw.mask & IN_ATTRIB) {
      out.push_back(event(EventKind::modify_metadata, path));
    } else if (raw.mask & (IN_DELETE | IN_DELETE_SELF)) {
      out.push_back(event(EventKind::remove, path));
      if (folder && (raw.mask & IN_DELETE)) forget_tree(path);
    }
  }

  void read_loop() {
    // The alignment allows reading the events in place. At 272 bytes for the longest one, at least
    // 240 fit into one read.
    alignas(inotify_event) char buffer[64 * 1024];
    std::optional<HeldRename> held;
    while (true) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // The 10 ms limit applies while an old name is held, so a time-out always means that its
      // partner did not come. held outlives the read, so a pair split over two reads still joins.
      int ready = ::poll(fds, 2, held ? kRenameWaitMs : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        sink_(FsError{"poll inotify: " + std::string(std::strerror(errno))});
        return;
      }
      if (fds[1].revents != 0) return;
      std::vector<Msg> out;
      if (ready == 0) {
        std::lock_guard lock(mutex_);
        release_rename(held, out);
      } else {
        ssize_t length = ::read(fd_.get(), buffer, sizeof buffer);
        if (length < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (length <= 0) {
          sink_(FsError{"read inotify: " + std::string(length < 0 ? std::strerror(errno) : "end of input")});
          return;
        }
        std::lock_guard lock(mutex_);
        for (ssize_t at = 0; at < length;) {
          const auto* raw = reinterpret_cast<const inotify_event*>(buffer + at);
          handle(*raw, held, out);
          // The length includes the padding: a name field of 16 bytes after the 16-byte header
          // moves on by 32.
          at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
        }
      }
      // Sent without mutex_, so the sink cannot hold up a watcher thread that is calling watch or
      // lost.
      for (auto& message : out) sink_(std::move(message));
    }
  }

  EventSink sink_;
  util::UniqueFd fd_;
  util::UniqueFd wake_;
  std::mutex mutex_;
  std::unordered_map<int, std::string> paths_;  // watch -> folder
  std::map<std::string, int> wds_;               // folder -> watch
  std::set<std::string> roots_;
  std::map<std::string, int> root_wds_;  // root -> its own watch
  // Filled by lose_root and cleared by watch and unwatch; sync_roots reads it through lost().
  std::set<std::string> lost_;
  std::thread reader_;
};

}  // namespace

std::unique_ptr<EventSource> open(EventSink sink) { return std::make_unique<Source>(std::move(sink)); }

}  // namespace orvix::watcher::inotify
