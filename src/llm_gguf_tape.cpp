// The per-thread reply tape of language-model calls.
#include <cstring>
#include <variant>

#include "error.hpp"
#include "llm_gguf.hpp"
#include "providers/llama_server.hpp"
#include "util.hpp"

namespace orvix::llm_gguf {
namespace {

struct Recording {
  std::map<std::string, std::string> replies;
};
struct Replaying {
  std::map<std::string, std::string> replies;
  std::vector<std::string> misses;
};
using Tape = std::variant<std::monostate, Recording, Replaying>;

// One tape per thread, so no lock is needed; a model call made on another thread does not see this
// one.
thread_local Tape TAPE;

constexpr std::size_t kMissPromptChars = 80;

}  // namespace

// The zero bytes keep the parts apart: without them "ab" with "c" and "a" with "bc" would give the
// same key. Changing this layout makes replies recorded earlier impossible to find.
std::string tape_key(std::string_view system, std::string_view prompt, std::uint32_t limit) {
  std::string bytes;
  // The extra 6 bytes are the two separators and the four bytes of the limit.
  bytes.reserve(system.size() + prompt.size() + 6);
  bytes.append(system).push_back('\0');
  bytes.append(prompt).push_back('\0');
  // Lowest byte first, whatever the machine's byte order: a limit of 256 is appended as 00 01 00
  // 00.
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((limit >> shift) & 0xff));
  return util::sha256_hex(bytes);
}

void reset_tape() { TAPE = Recording{}; }

void start_replay(std::map<std::string, std::string> replies) { TAPE = Replaying{std::move(replies), {}}; }

std::optional<TakenTape> take_tape() {
  // The tape is switched off before its kind is looked at, so a second call returns nothing.
  Tape tape = std::exchange(TAPE, std::monostate{});
  if (auto* rec = std::get_if<Recording>(&tape)) return TakenTape{std::move(rec->replies), {}};
  if (auto* rep = std::get_if<Replaying>(&tape)) return TakenTape{std::move(rep->replies), std::move(rep->misses)};
  return std::nullopt;
}

void record_on_tape(std::string_view system, std::string_view prompt, std::uint32_t limit,
                    const std::optional<std::string>& reply) {
  auto* rec = std::get_if<Recording>(&TAPE);
  if (rec == nullptr || !reply) return;
  // A repeated call with the same key overwrites the earlier reply.
  rec->replies[tape_key(system, prompt, limit)] = *reply;
}

std::optional<std::string> replay_from_tape(std::string_view system, std::string_view prompt, std::uint32_t limit) {
  auto* rep = std::get_if<Replaying>(&TAPE);
  if (rep == nullptr) return std::nullopt;
  std::string key = tape_key(system, prompt, limit);
  // The entry stays in the map, so the same call can be replayed more than once.
  if (auto it = rep->replies.find(key); it != rep->replies.end()) return it->second;
  // Noted before the throw, so take_tape still reports the miss when a caller swallows the
  // exception.
  rep->misses.push_back(key + " " + providers::llama_server::take_chars(prompt, kMissPromptChars));
  throw Error("not on the tape");
}

}  // namespace orvix::llm_gguf
