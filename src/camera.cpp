#include "camera.hpp"

namespace orvix::camera {

void tag_asset(db::Connection&, std::string_view, const std::string&, std::optional<shots::FrameStatsList>) {}

}  // namespace orvix::camera
