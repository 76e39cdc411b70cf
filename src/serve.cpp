/*
 * Rejects each request to start server mode by throwing an Error.
 */
#include "serve.hpp"

#include "error.hpp"

namespace orvix::serve {

void run_serve(const std::string&, const std::optional<std::string>&, std::uint64_t) {
  throw Error("serve mode is not available yet");
}

}  // namespace orvix::serve
