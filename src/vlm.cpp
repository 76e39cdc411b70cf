#include "vlm.hpp"

namespace orvix::vlm {

std::uint32_t describe_keyframes(db::Connection&, const std::string&, std::string_view) { return 0; }

}  // namespace orvix::vlm
