// Tool locations shipped beside the engine, and the environment of child processes.
#pragma once

#include <optional>
#include <string>

namespace orvix::gpu_runtime {

// Called once by the entry, before any thread starts: points unset tool
// settings at the tools shipped beside the executable, and prepares the
// environment children inherit.
void child_env();

// The ONNX Runtime library of a folder: among "onnxruntime.dll", "libonnxruntime.so*"
// (not a providers library) and "libonnxruntime.*.dylib", the name that sorts last;
// none when the folder cannot be read or holds none.
std::optional<std::string> list_dir_sorted(const std::string& folder);

}  // namespace orvix::gpu_runtime
