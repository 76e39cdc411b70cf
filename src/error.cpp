/*
 * Builds, prints and converts errors held as chains of text: adding context makes a new Error with
 * the same kind and code, and a catch block can turn whatever is in flight into one.
 */
#include "error.hpp"

#include <cstring>
#include <new>

namespace orvix {

Error Error::context(std::string context) const {
  std::vector<std::string> chain;
  chain.reserve(chain_.size() + 1);
  chain.push_back(std::move(context));
  chain.insert(chain.end(), chain_.begin(), chain_.end());
  return Error(std::move(chain), kind_, code_);
}

std::string Error::chained() const {
  std::string out;
  for (const auto& part : chain_) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + chain_.front() + "\n";
  if (chain_.size() > 1) {
    out += "\nCaused by:\n";
    for (std::size_t i = 1; i < chain_.size(); ++i) out += "    " + chain_[i] + "\n";
  }
  return out;
}

Error current_error() {
  try {
    // Valid only while an exception is being handled, since a bare throw with nothing in flight
    // ends the program. Error and std::bad_alloc come before their base std::exception, which
    // would otherwise catch both and lose the chain.
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown failure");
  }
}

void rethrow_with_context(std::string context) { throw current_error().context(std::move(context)); }

Error os_error(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err)).with_code(ErrorKind::os, err);
}

std::string os_text_or_what(const Error& error) {
  return error.kind() == ErrorKind::os ? std::strerror(error.code()) : error.what();
}

}  // namespace orvix
