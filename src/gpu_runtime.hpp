// Tool locations shipped beside the engine, the bundled GPU runtime folder,
// the environment of child processes, and two file-choice rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::gpu_runtime {

// The parent of the folder holding the executable ("T" for "T/bin/orvix-engine").
std::optional<std::string> base_dir();

// The GPU runtime folder: ORVIX_GPU_RUNTIME when not blank, else
// base/"runtime"/"cuda12"; it counts only when it holds a "lib" folder (an
// unusable setting does not fall back to the default). Found once.
std::optional<std::string> runtime_dir();
// The GPU runtime folder holds both a "llama" and a "whisper" folder.
bool runtime_complete();
// The runtime's `name` folder when it exists, else base/"dev-tools"/(name + "-cuda").
std::string tool_dir(const std::string& base, const std::string& name);

// Called once by the entry, before any thread starts: points unset tool
// settings at the tools shipped beside the executable, and prepares the
// environment children inherit (the GPU runtime's "lib" first on
// LD_LIBRARY_PATH).
void child_env();

// `lib_dir` followed by the entries of the search-path list `current` that are
// not the same path; none when `lib_dir` itself holds the list separator.
std::optional<std::string> prepend_library_dir(std::string_view current, const std::string& lib_dir);

// The ONNX Runtime library of a folder: among "onnxruntime.dll", "libonnxruntime.so*"
// (not a providers library) and "libonnxruntime.*.dylib", the name that sorts last;
// none when the folder cannot be read or holds none.
std::optional<std::string> list_dir_sorted(const std::string& folder);

// Whisper model files in preference order: names holding "small", then
// "base", then the rest, keeping the given order within each rank.
void sort_whisper_models(std::vector<std::string>& names);

}  // namespace orvix::gpu_runtime
