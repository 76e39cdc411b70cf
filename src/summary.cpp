#include "summary.hpp"

#include "error.hpp"

namespace orvix::summary {

nlohmann::json translate_asset(db::Connection&, const std::string&, std::string_view, std::string_view) {
  throw Error("translation is not available yet");
}

}  // namespace orvix::summary
