// The heavy-job gate: bounds how many large model jobs (speech recognition,
// OCR, diarization, picture embeddings, shot detection, scene descriptions)
// run at once. Pipeline workers (class 0) and every other thread (class 1)
// have a count each, so neither side starves the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orvix::providers::heavy_gate {

// One held slot; dropping it gives the slot back and wakes the waiters.
class HeavyPermit {
 public:
  HeavyPermit(std::string label, unsigned klass) : label_(std::move(label)), class_(klass) {}
  ~HeavyPermit();
  HeavyPermit(HeavyPermit&& other) noexcept;
  HeavyPermit& operator=(HeavyPermit&&) = delete;
  HeavyPermit(const HeavyPermit&) = delete;
  HeavyPermit& operator=(const HeavyPermit&) = delete;

  const std::string& label() const { return label_; }
  unsigned klass() const { return class_; }

 private:
  std::string label_;
  unsigned class_;
  bool held_ = true;
};

inline constexpr std::chrono::seconds kMaxWait{3600};

// Waits while the calling thread's class is at its limit, for at most an
// hour; after that the permit is given over the limit. Never fails.
HeavyPermit acquire(std::string label);
// The same with another bound on the wait (tests).
HeavyPermit acquire_for(std::string label, std::chrono::steady_clock::duration max_wait);

// The calling thread's class: 1 for everyone when ORVIX_LANES is off, else 0
// on a pipeline worker and 1 on any other thread.
unsigned caller_class();

// The limit per class: ORVIX_MAX_CONCURRENT_HEAVY, with unset, unreadable and
// 0 meaning 1. Read on every call.
std::uint64_t max_concurrent();

// Permits held in both classes together.
std::uint64_t active_count();

}  // namespace orvix::providers::heavy_gate
