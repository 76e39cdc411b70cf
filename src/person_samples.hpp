// Photo and voice samples of people.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::person_samples {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_samples = rpc::not_available;  // "people.samples"
inline constexpr rpc::Handler handle_cut_voice_clip = rpc::not_available;  // "people.cutVoiceClip"
inline constexpr rpc::Handler handle_create_with_samples = rpc::not_available;  // "people.createWithSamples"

// Names diarized speakers by the people's stored voice samples: gives the
// display labels per segment with matched names put in; never fails.
//
// Voice naming is not part of this build yet: the labels come back as given.
std::vector<std::string> match_names(const std::optional<std::string>& data_dir,
                                     const std::vector<std::string>& speaker_ids,
                                     const std::vector<std::string>& speaker_labels,
                                     const std::vector<std::pair<std::string, std::vector<float>>>& speakers);

}  // namespace orvix::person_samples
