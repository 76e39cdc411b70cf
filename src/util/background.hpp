// Threads that run beside the requests: the budget janitor, VRAM measurements,
// the embedding upgrade, downloads and exports. Each one is started here, so
// that the engine's shutdown stops and joins every one of them while the
// process-wide state they read (settings, the log, the budget's lists, the
// crypto library's per-thread state) still exists.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

namespace orvix::util::background {

// Runs `body` on a new thread named `name`. The body gets the token that the
// shutdown sets: its waits go through `wait_for`, longer work checks it or
// registers a `std::stop_callback`. False (the body never runs) once the
// shutdown has begun; throws std::system_error when no thread can be made.
bool start(std::string name, std::function<void(std::stop_token)> body);

// Waits `how_long`, or less when a stop is requested: false when stopping.
bool wait_for(const std::stop_token& stop, std::chrono::steady_clock::duration how_long);

// Asks every thread started by `start` to stop and joins them; none starts
// after it. Calling it again does nothing more.
void stop_all();

}  // namespace orvix::util::background
