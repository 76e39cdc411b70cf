#include "extension.hpp"

#include "error.hpp"

namespace orvix::extension {

// Extensions come with their own schema steps, namespaces and start hooks;
// until those are supported only the empty list is accepted.
void install(std::vector<std::shared_ptr<Extension>> extensions) {
  if (!extensions.empty()) throw Error("extensions are not supported yet");
}

}  // namespace orvix::extension
