// Start-up shared by both modes: opens the library and starts background work.
#pragma once

#include <string>

namespace orvix {

struct BootState {
  std::string data_dir;
  std::string db_path;  // data_dir + "/library.db"
};

BootState boot(const std::string& data_dir);

}  // namespace orvix
