// The whisper.cpp command-line speech recogniser.
#pragma once

#include <string>

namespace orvix::providers::whisper_cpp {

// Enables GPU offload for whisper.cpp when a GPU is usable and the user has
// not decided.
void autodetect_gpu(const std::string& data_dir);

}  // namespace orvix::providers::whisper_cpp
