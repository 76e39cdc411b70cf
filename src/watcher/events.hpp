// What the platform's file-system event service reports to the folder
// watcher, and the interface every such service offers.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace orvix::watcher {

// What the event service reported for one or more paths.
enum class EventKind {
  create,
  modify_data,      // content written (also "any" and "other" data changes)
  modify_metadata,  // permissions, times, owners
  name_from,        // a rename's old name
  name_to,          // a rename's new name
  name_both,        // a rename with both names: old first, then new
  name_any,         // a rename of unknown direction
  remove,
  other,            // access and anything unlisted: ignored
};

struct FsEvent {
  EventKind kind = EventKind::other;
  std::vector<std::string> paths;
};

struct FsError {
  std::string message;
};

// Read the roots again; with `catch_up`, also bring the library back in step
// with the folders (the event service lost events).
struct Resync {
  bool catch_up = false;
};

using Msg = std::variant<FsEvent, FsError, Resync>;

// Where events go: called on the event service's own thread; it only sends.
using EventSink = std::function<void(Msg)>;

// The platform's file-system event service, watching folders recursively.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Starts watching `root` and everything below it that the watcher could
  // act on; throws an Error when the root cannot be watched.
  virtual void watch(const std::string& root) = 0;
  virtual void unwatch(const std::string& root) = 0;
  // True once the service stopped watching `root` on its own (the folder
  // was deleted, moved away or unmounted), so that the next resync treats
  // it as not watched.
  virtual bool lost(const std::string& /*root*/) { return false; }
};

}  // namespace orvix::watcher
