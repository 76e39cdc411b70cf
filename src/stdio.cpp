#include "stdio.hpp"

#include <iostream>
#include <string>

namespace orvix::stdio {

// Requests are not answered yet: the loop only consumes its input, so a
// client's end of input still ends the engine cleanly.
void run_stdio(const BootState&) {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

}  // namespace orvix::stdio
