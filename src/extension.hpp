// The interface offered to an application that embeds the engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orvix::extension {

class Extension {
 public:
  virtual ~Extension() = default;
  virtual std::string id() const = 0;
};

// Installs the extensions once per process. The engine's own executable
// passes none.
void install(std::vector<std::shared_ptr<Extension>> extensions);

}  // namespace orvix::extension
