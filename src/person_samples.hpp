// Photo and voice samples of people.
#pragma once

#include "rpc/call.hpp"

namespace orvix::person_samples {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_samples = rpc::not_available;  // "people.samples"
inline constexpr rpc::Handler handle_cut_voice_clip = rpc::not_available;  // "people.cutVoiceClip"
inline constexpr rpc::Handler handle_create_with_samples = rpc::not_available;  // "people.createWithSamples"

}  // namespace orvix::person_samples
