// Errors that carry a chain of context texts, outermost first.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvix {

// Which numbering an error's code belongs to. Codes of different kinds
// overlap (errno 8 is ENOEXEC, SQLite's 8 is SQLITE_READONLY), so a code is
// only read together with its kind.
enum class ErrorKind : std::uint8_t {
  none,                  // no particular code
  os,                    // an errno value
  sqlite,                // a SQLite (extended) result code
  access_denied,         // a refused call; the code is the reply's error code
  archive,               // why a zip archive did not open
  unsupported_language,  // a speech model without the language asked for
};

// The one error type of the engine. `chain()[0]` is the outermost context;
// the last entry is the root cause. `what()` gives the outermost text, which is
// what a client sees; logs use `chained()` for the whole chain.
class Error : public std::exception {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  explicit Error(std::initializer_list<std::string> chain) : chain_(chain) {}
  explicit Error(std::vector<std::string> chain) : chain_(std::move(chain)) {}
  Error(std::vector<std::string> chain, ErrorKind kind, int code)
      : chain_(std::move(chain)), kind_(kind), code_(code) {}

  const char* what() const noexcept override { return chain_.front().c_str(); }
  const std::vector<std::string>& chain() const { return chain_; }

  // A code for errors that callers must recognise, read with its kind; both
  // survive added context. ErrorKind::none and 0 when there is none.
  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  bool has_code(ErrorKind kind, int code) const { return kind_ == kind && code_ == code; }
  Error& with_code(ErrorKind kind, int code) {
    kind_ = kind;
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
  ErrorKind kind_ = ErrorKind::none;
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

// An error from an operating-system call: "<what>: <strerror(err)>", with
// the errno as an ErrorKind::os code.
Error os_error(std::string_view what, int err);

// The system's text for an error's errno, or its outermost text when it
// holds no operating-system code.
std::string os_text_or_what(const Error& error);

}  // namespace orvix
