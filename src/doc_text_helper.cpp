// The document helper: PDF and Office files are parsed in a child process, the
// engine's own executable started in helper mode, under a time limit and an
// address-space limit. A helper that crashes, runs out of time or memory, or
// answers nonsense reads as an abort of the reader; the engine goes on.
//
// The helper writes its answer on standard output: "ok\n" or "error\n", then
// records, each its length in decimal, "\n" and its bytes (the page texts, the
// finished text, or the error's context chain).
#include <sys/resource.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "doc_text.hpp"
#include "doc_text_internal.hpp"
#include "log.hpp"
#include "process.hpp"
#include "util.hpp"
#include "util/unique_fd.hpp"

namespace orvix::doc_text {

namespace {

constexpr std::string_view LOG_TARGET = "orvix_engine::doc_text";

std::mutex& config_mutex() {
  static std::mutex mutex;
  return mutex;
}

HelperConfig& config_slot() {
  static HelperConfig config;
  return config;
}

struct Answer {
  bool ok = false;
  std::vector<std::string> records;
};

enum class Outcome { ok, error, aborted };

struct RunResult {
  Outcome outcome = Outcome::aborted;
  std::vector<std::string> records;
};

// One helper operation, in whichever process runs it. An Error is the
// reader's answer; any other exception escapes as an abort.
Answer run_operation(const std::string& operation, const std::string& path) {
  try {
    if (operation == "pdf-extract") return {true, pdf_extract_pages(path)};
    if (operation == "pdf-read") return {true, pdf_reader_pages(path)};
    if (operation == "docx") return {true, {finish_text(docx_text(path))}};
    if (operation == "pptx") return {true, {finish_text(pptx_text(path))}};
    if (operation == "xlsx") return {true, {finish_text(xlsx_text(path))}};
  } catch (const Error& e) {
    return {false, e.chain()};
  }
  throw std::invalid_argument("unknown document helper operation: " + operation);
}

std::string encode_answer(const Answer& answer) {
  std::string out = answer.ok ? "ok\n" : "error\n";
  for (const auto& record : answer.records) {
    out += std::to_string(record.size());
    out += '\n';
    out += record;
  }
  return out;
}

std::optional<Answer> decode_answer(std::string_view text) {
  Answer answer;
  if (text.starts_with("ok\n")) {
    answer.ok = true;
    text.remove_prefix(3);
  } else if (text.starts_with("error\n")) {
    text.remove_prefix(6);
  } else {
    return std::nullopt;
  }
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos || nl == 0 || nl > 20) return std::nullopt;
    std::size_t size = 0;
    for (char c : text.substr(0, nl)) {
      if (c < '0' || c > '9') return std::nullopt;
      size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    text.remove_prefix(nl + 1);
    if (size > text.size()) return std::nullopt;
    answer.records.emplace_back(text.substr(0, size));
    text.remove_prefix(size);
  }
  if (!answer.ok && answer.records.empty()) return std::nullopt;
  return answer;
}

// The helper reads the document through a descriptor of its own for the
// same open file: it gets the descriptor as its standard input, and the
// readers, which open files by name, open that.
constexpr std::string_view kHelperInput = "/dev/fd/0";

RunResult run_in_helper(const std::string& operation, int fd) {
  HelperConfig config = helper_config();
  std::optional<Answer> answer;
  if (!config.program) {
    try {
      answer = run_operation(operation, "/dev/fd/" + std::to_string(fd));
    } catch (...) {
      log::warn(LOG_TARGET, "document reader {} aborted: {}", operation, current_error().chained());
      return {};
    }
  } else {
    process::Command command(*config.program);
    command.arg(std::string(HELPER_ARG)).arg(operation).arg(std::string(kHelperInput));
    command.arg(std::to_string(config.memory_bytes));
    command.stdin_from = fd;
    process::Output output = with_context("start the document helper", [&] {
      return process::run(command, {}, config.timeout);
    });
    if (!output.success() || output.timed_out) {
      std::string_view said = util::trim(output.err);
      said = util::trim(said.substr(0, std::min(said.find('\n'), std::size_t{300})));
      log::warn(LOG_TARGET, "document helper {} failed: {}{}{}", operation, output.status_text(),
                said.empty() ? "" : ": ", util::lossy_utf8(said));
      return {};
    }
    answer = decode_answer(output.out);
    if (!answer) {
      log::warn(LOG_TARGET, "document helper {} gave an answer that cannot be read", operation);
      return {};
    }
  }
  return {answer->ok ? Outcome::ok : Outcome::error, std::move(answer->records)};
}

[[noreturn]] void throw_chain(std::vector<std::string> chain) { throw Error(std::move(chain)); }

// The PDF's page texts: the extractor's when it finds any text, else the
// document reader's. `from_extractor` tells which one answered.
std::vector<std::string> pdf_pages(int fd, bool& from_extractor) {
  RunResult first = run_in_helper("pdf-extract", fd);
  if (first.outcome == Outcome::ok) {
    for (const auto& page : first.records) {
      if (has_non_white_space(page)) {
        from_extractor = true;
        return std::move(first.records);
      }
    }
  }
  from_extractor = false;
  RunResult second = run_in_helper("pdf-read", fd);
  if (second.outcome == Outcome::aborted) throw Error("damaged: unreadable PDF");
  if (second.outcome == Outcome::error) throw_chain(std::move(second.records));
  return std::move(second.records);
}

// The address space the helper may use: what it holds now (sanitizer builds
// reserve a lot up front) plus the configured amount.
void limit_memory(const std::string& amount) {
  std::uint64_t extra = 0;
  for (char c : amount) {
    if (c < '0' || c > '9') return;
    extra = extra * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (extra == 0) return;
  std::uint64_t current = 0;
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  if (statm >> pages) current = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(current + extra);
  ::setrlimit(RLIMIT_AS, &limit);
}

}  // namespace

void set_helper(HelperConfig config) {
  std::lock_guard lock(config_mutex());
  config_slot() = std::move(config);
}

HelperConfig helper_config() {
  std::lock_guard lock(config_mutex());
  return config_slot();
}

void use_own_executable_as_helper() {
  char buffer[4096];
#ifdef __APPLE__
  std::uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) != 0) return;
  std::string program(buffer);
#else
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return;
  std::string program(buffer, static_cast<std::size_t>(n));
#endif
  std::lock_guard lock(config_mutex());
  config_slot().program = std::move(program);
}

int helper_main(const std::vector<std::string>& args) {
  if (args.size() != 4 || args[0] != HELPER_ARG) {
    std::fputs("usage: " "__doc-text-helper OPERATION PATH MEMORY_BYTES\n", stderr);
    return 2;
  }
  limit_memory(args[3]);
  std::string out;
  try {
    out = encode_answer(run_operation(args[1], args[2]));
  } catch (...) {
    std::string text = current_error().chained() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 3;
  }
  std::size_t written = std::fwrite(out.data(), 1, out.size(), stdout);
  if (std::fflush(stdout) != 0 || written != out.size()) return 4;
  return 0;
}

std::vector<std::string> pdf_page_texts(int fd) {
  bool from_extractor = false;
  return pdf_pages(fd, from_extractor);
}

std::vector<std::string> pdf_page_texts(const std::string& path) { return pdf_page_texts(open_document(path).get()); }

std::string pdf_text(int fd) {
  bool from_extractor = false;
  auto pages = pdf_pages(fd, from_extractor);
  std::string text;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The extractor's pages are one text with a break between pages; the
    // reader's pages each end in a line break.
    if (from_extractor && i > 0) text += '\n';
    text += pages[i];
    if (!from_extractor) text += '\n';
  }
  return text;
}

std::string pdf_text(const std::string& path) { return pdf_text(open_document(path).get()); }

std::string office_text(int fd, const std::string& ext) {
  RunResult result = run_in_helper(ext, fd);
  if (result.outcome == Outcome::aborted) throw Error("damaged: unreadable " + ext + " file");
  if (result.outcome == Outcome::error) throw_chain(std::move(result.records));
  if (result.records.size() != 1) throw Error("damaged: unreadable " + ext + " file");
  return std::move(result.records.front());
}

}  // namespace orvix::doc_text
