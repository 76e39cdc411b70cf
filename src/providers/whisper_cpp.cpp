#include "providers/whisper_cpp.hpp"

namespace orvix::providers::whisper_cpp {

// GPU probing does not find a usable GPU in this build, so whisper.cpp keeps
// running on the CPU and no setting is written.
void autodetect_gpu(const std::string&) {}

}  // namespace orvix::providers::whisper_cpp
