// Speakers given to transcript rows when the stage runner diarizes inline.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tasks/records.hpp"
#include "tasks/services.hpp"

namespace orvix::tasks {

// Diarizes the speech and utterance rows over the recording and gives each a
// speaker id and label; returns the diarizer's method. Nothing is changed
// (and none returned) without such rows or when the job's `speakers` is off.
std::optional<std::string> assign_speakers(std::vector<SegmentWrite>& rows, const std::string& audio_path,
                                           const std::string& data_dir, const Services& services = engine_services());

// The dual-track form: only the rows not of the local voice are diarized,
// over the remote channel's file, and labelled "Other N".
std::optional<std::string> assign_remote_speakers(std::vector<SegmentWrite>& rows, const std::string& remote_path,
                                                  const std::string& data_dir,
                                                  const Services& services = engine_services());

// Positions of the speech and utterance rows whose speaker is not "spk-me".
std::vector<std::size_t> auto_speaker_row_indices(const std::vector<SegmentWrite>& rows);

}  // namespace orvix::tasks
