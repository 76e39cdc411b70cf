#include "model_catalog.hpp"

namespace orvix::model_catalog {

bool is_install_running(std::string_view) { return false; }

}  // namespace orvix::model_catalog
