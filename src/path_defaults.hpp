// Start-up defaults for model, tool and sidecar-script settings: a setting the
// user left empty is pointed at what is installed under the data directory.
#pragma once

#include <string>
#include <string_view>

namespace orvix {

// True when the setting gives no value, or only white space.
bool setting_missing_or_blank(std::string_view name);

// Model files under "models" (diarization, faces, OCR, picture embeddings).
void configure_model_paths(const std::string& data_dir);
// whisper-cli and llama-cli under "dev-tools".
void configure_dev_tools(const std::string& data_dir);
// Python sidecar scripts found by the tool search.
void configure_sidecar_scripts();

}  // namespace orvix
