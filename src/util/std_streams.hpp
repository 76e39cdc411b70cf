// The process's own standard streams.
#pragma once

namespace orvix::util {

// Flushes what was written to standard output, then points descriptor 1 at
// /dev/null, so a reader waiting for the end of our output gets it while the
// process goes on. Throws the system error of the flush, the open or the
// duplication; standard output is unchanged then.
void detach_stdout();

}  // namespace orvix::util
