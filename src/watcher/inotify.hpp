// The folder watcher's event service on Linux: one inotify watch per folder,
// folders that appear watched as they appear, the two halves of a rename
// paired by their cookie.
#pragma once

#include <memory>

#include "watcher/events.hpp"

namespace orvix::watcher::inotify {

// Opens the service; every event and error goes to `sink` from the
// service's own thread. Throws when inotify cannot be had.
std::unique_ptr<EventSource> open(EventSink sink);

}  // namespace orvix::watcher::inotify
