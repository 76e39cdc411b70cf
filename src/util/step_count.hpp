// How far a job that counts its steps has come, told as it goes.
#pragma once

#include <cstddef>
#include <functional>

namespace orvix::util {

// `done` of `total` steps are finished; called on the thread doing the work.
using StepCount = std::function<void(std::size_t done, std::size_t total)>;

}  // namespace orvix::util
