// Thread budgets for model work, in two shares: the ingest work of the
// pipeline workers gets about two thirds of a core allowance, the later model
// stages (OCR, faces, shots, diarization) the rest, and those may use more
// while no ingest work runs. ORVIX_LANES off disables the split.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace orvix::thread_budget {

// Pipeline workers currently running an asset's stages.
extern std::atomic<std::uint64_t> INGEST_BUSY;

// The core allowance for n hardware threads (n = 0 gives d = 0).
struct Split {
  unsigned m = 0;   // shared by both
  unsigned hi = 0;  // the ingest share, at least 1
  unsigned lo = 0;  // the later stages' share
};
Split split(unsigned hardware_threads);

// Hardware threads this process may use; 4 when that cannot be told.
unsigned hardware_threads();

// max(requested, 1) limited to the ingest share, or `requested` unchanged when
// ORVIX_LANES is off.
unsigned cap_threads(unsigned requested);
unsigned cap_threads_for(unsigned requested, unsigned hardware_threads);

// Intra-op threads of an ONNX session of the later stages: the named setting
// when it is an unsigned decimal (0 counts as 1), else 4 when ORVIX_LANES is
// off, else min(lo, 4).
unsigned session_threads(std::string_view setting);
unsigned session_threads_for(std::string_view setting, unsigned hardware_threads);

// The same for sessions that may grow while ingest is idle: the setting as
// above, else `fallback` when ORVIX_LANES is off, else lo while ingest work
// runs and min(m, 8) while it does not.
unsigned session_threads_or(std::string_view setting, unsigned fallback);
unsigned session_threads_or_for(std::string_view setting, unsigned fallback, unsigned hardware_threads,
                                bool ingest_busy);

}  // namespace orvix::thread_budget
