// The whisper.cpp command-line speech recogniser.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvix::providers::whisper_cpp {

// Enables GPU offload for whisper.cpp when a GPU is usable and the user has
// not decided.
void autodetect_gpu(const std::string& data_dir);

// The whisper.cpp command-line program: ORVIX_WHISPER_BIN when it names a
// file, else "whisper-cli" on the search path. Throws when neither is there.
std::string find_bin();

// The model file whisper.cpp would load: `ORVIX_WHISPER_MODEL`, else the
// first model file found under "models/whisper" in the data directory.
// Throws when there is none.
std::string find_model(const std::string& data_dir);

// The compute unit of whisper.cpp for the module report ("asrComputeUnit",
// "whisperBackendDetail" and the GPU facts). No GPU build of whisper.cpp is
// set up by this engine yet, so the answer is always the CPU build.
nlohmann::json gpu_status();

}  // namespace orvix::providers::whisper_cpp
