// Errors that carry a chain of context texts, outermost first.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvix {

// The one error type of the engine. `chain()[0]` is the outermost context;
// the last entry is the root cause. `what()` gives the outermost text, which is
// what a client sees; logs use `chained()` for the whole chain.
class Error : public std::exception {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(std::vector<std::string> chain, int code) : chain_(std::move(chain)), code_(code) {}

  const char* what() const noexcept override { return chain_.front().c_str(); }
  const std::vector<std::string>& chain() const { return chain_; }

  // Kind tag for errors that callers must recognise (for example a database
  // error code); 0 when the error has no particular kind.
  int code() const { return code_; }
  Error& with_code(int code) {
    code_ = code;
    return *this;
  }

  // Returns a copy with `context` as the new outermost text.
  Error context(std::string context) const;

  // "a: b: c"
  std::string chained() const;

  // "Error: a\n\nCaused by:\n    b\n    c\n" as the process entry prints it.
  std::string report() const;

 private:
  std::vector<std::string> chain_;
  int code_ = 0;
};

// Converts whatever is being thrown into an Error, keeping an Error's chain.
Error current_error();

// Rethrows the exception in flight with `context` added in front of its chain.
[[noreturn]] void rethrow_with_context(std::string context);

// Runs `body`; any exception escaping it is rethrown as an Error whose
// outermost text is `context`.
template <typename F>
auto with_context(std::string context, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    rethrow_with_context(std::move(context));
  }
}

// An error from an operating-system call: "<what>: <strerror(err)>".
Error os_error(std::string_view what, int err);

}  // namespace orvix
