// Shot boundaries of videos.
#pragma once

#include <optional>
#include <string>

namespace orvix::shots {

// The TransNetV2 model file: ORVIX_TRANSNET_ONNX, else
// "models/transnet/transnetv2.onnx" in the data directory, only when it is a
// complete file; none while ORVIX_TRANSNET is off.
std::optional<std::string> transnet_model_path(const std::string& data_dir);

}  // namespace orvix::shots
