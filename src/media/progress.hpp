// ffmpeg's "-progress" output as the share of a run that is done.
#pragma once

#include <optional>
#include <string_view>

namespace orvix::media {

// The share of `duration_secs` that one line of ffmpeg's "-progress" output
// reports: lines "out_time_us=" / "out_time_ms=" carry microseconds (both
// keys, whatever the name says), clamped to 0..0.99 so that only a finished
// run reads 1. None for any other line, a time that is not a finite decimal
// number (such as "N/A"), or a duration that is not above 0.
std::optional<double> progress_fraction(std::string_view line, double duration_secs);

}  // namespace orvix::media
