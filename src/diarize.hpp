// Speaker diarization.
#pragma once

#include <string>
#include <string_view>

namespace orvix::diarize {

// "spk-2" gives "Speaker 2"; any other id gives "Speaker <id>".
std::string speaker_display_label(std::string_view speaker_id);

}  // namespace orvix::diarize
