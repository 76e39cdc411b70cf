// The engine's version, set once by the build from the project version.
#pragma once

#include <string_view>

namespace orvix {

#ifndef ORVIX_VERSION
#error "ORVIX_VERSION comes from the build (the CMake project version)"
#endif

inline constexpr std::string_view kEngineVersion = ORVIX_VERSION;

}  // namespace orvix
