#include "serve/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::serve {

using nlohmann::json;

std::string utc_timestamp(std::chrono::system_clock::time_point time) { return util::utc_rfc3339(time); }

std::string audit_params_text(const std::optional<json>& params) {
  json copy = params.value_or(json());
  if (copy.is_object()) copy.erase("token");
  std::string text = copy.dump(-1, ' ', false, json::error_handler_t::replace);
  // The dump is valid UTF-8, so it is cut only where a character begins.
  std::size_t kept = util::first_chars(text, kAuditParamsChars).size();
  if (kept < text.size()) {
    text.resize(kept);
    text += "\xE2\x80\xA6";
  }
  return text;
}

Audit::Audit(std::string path) : path_(std::move(path)) {}

Audit::~Audit() { close_locked(); }

void Audit::close_locked() noexcept { fd_.reset(); }

void Audit::record(std::string_view client, std::string_view method, const std::optional<json>& params,
                   std::string_view outcome, std::uint64_t ms) noexcept {
  try {
    json line = {
        {"client", client},
        {"method", method},
        {"ms", ms},
        {"outcome", outcome},
        {"params", audit_params_text(params)},
        {"ts", utc_timestamp(std::chrono::system_clock::now())},
    };
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
    text += '\n';

    std::lock_guard lock(mutex_);
    // The size is checked also before the first open, so a file left over
    // size by an earlier run rotates with the first line of this one.
    struct stat st {};
    int rc = fd_.valid() ? ::fstat(fd_.get(), &st) : ::stat(path_.c_str(), &st);
    if (rc == 0 && static_cast<std::uint64_t>(st.st_size) > kAuditRotateBytes) {
      close_locked();
      std::filesystem::path current(path_);
      std::error_code ignored;
      std::filesystem::rename(current, current.parent_path() / "audit.1.jsonl", ignored);
    }
    if (!fd_.valid()) {
      std::error_code ignored;
      std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
      fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
      if (!fd_.valid()) return;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close_locked();
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  } catch (...) {
    // The line is lost; the caller never sees a failure.
  }
}

}  // namespace orvix::serve
