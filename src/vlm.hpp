// Scene descriptions of keyframes by a vision language model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvix::db {
class Connection;
}

namespace orvix::vlm {

// Describes the asset's keyframes and replaces its scene descriptions;
// returns how many were written. No vision model is part of this build yet:
// none are.
std::uint32_t describe_keyframes(db::Connection& conn, const std::string& data_dir, std::string_view asset_id);

}  // namespace orvix::vlm
