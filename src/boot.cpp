#include "boot.hpp"

#include "util.hpp"

namespace orvix {

// Opening the library and starting the workers arrive with the library store;
// for now boot only names the paths.
BootState boot(const std::string& data_dir) {
  BootState state;
  state.data_dir = data_dir;
  state.db_path = util::join_path(data_dir, "library.db");
  return state;
}

}  // namespace orvix
