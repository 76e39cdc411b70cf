// The on-device speech recognisers: which of their models are installed.
#pragma once

#include <string>

namespace orvix::asr_onnx {

struct InstalledModels {
  bool sensevoice = false;
  bool paraformer = false;  // Chinese
  bool parakeet = false;    // English (Parakeet-TDT)

  bool operator==(const InstalledModels&) const = default;
};

// The models folder: ORVIX_ASR_ONNX_DIR as given, else "models/asr-cpu" in
// the data directory.
std::string models_dir(const std::string& data_dir);

// A model counts as installed when all its files are regular files; no file
// is opened.
InstalledModels models_installed(const std::string& data_dir);

}  // namespace orvix::asr_onnx
