// The priority spawner: one thread, "orvix-spawn-normal", that runs the jobs
// handed to it one at a time, in the order they came.
#pragma once

#include <functional>

namespace orvix::priority {

using Job = std::function<void()>;

// Creates the job channel and its thread once per process (again after
// `shutdown`). A thread that cannot be started is thrown.
void init();

// Queues a job for the spawner thread; false when it does not run. A job
// that throws is logged and the thread goes on.
bool submit(Job job);

// Closes the channel, lets the thread finish the jobs already queued, and
// waits for it. Does nothing when it does not run.
void shutdown();

}  // namespace orvix::priority
