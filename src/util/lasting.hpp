// Storage that is built on first use and never destroyed.
#pragma once

namespace orvix::util {

// Holds a value whose destructor never runs: threads that are still running
// while the process ends (detached workers) may use it.
template <typename T>
union Lasting {
  T value;
  Lasting() : value() {}
  ~Lasting() {}
};

}  // namespace orvix::util
