// Auto gain for quiet 16 kHz mono recordings: one whole-buffer gain chosen from
// the loud parts and the peaks, and a levelled copy whose gain follows the local
// level over about two seconds. Both are off with ORVIX_AUTO_GAIN.
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace orvix::gain {

inline constexpr std::size_t kChunk = 512;         // 32 ms at 16 kHz
inline constexpr std::size_t kMinSamples = 2048;   // shorter buffers are left alone
inline constexpr float kMaxGainDb = 30.0f;

// Raises the buffer so its 95th-percentile chunk level reaches -20 dBFS, at most
// 30 dB and keeping the 99.9th-percentile peak 0.1 dB below full scale. Gains
// below 3 dB are not applied. Returns the gain applied in dB (0 for none).
float gain_db(std::span<float> samples);

// A copy whose gain follows the 90th-percentile level of the surrounding 63
// chunks, within 30 dB minus `applied_db` in all. None when levelling is off, the
// buffer is short, or no chunk would gain `min_db`.
std::optional<std::vector<float>> level_windows(std::span<const float> samples, float applied_db, float min_db);

// The sampled peak of `gain_db`: the value at rank min(m * 999 / 1000, m - 1)
// among the absolute values of every fourth sample, found with a histogram of
// the float bit patterns and a selection inside one bin.
float sampled_peak(std::span<const float> samples);

// The chunk RMS levels of the buffer, silent chunks included.
std::vector<float> chunk_levels(std::span<const float> samples);

}  // namespace orvix::gain
