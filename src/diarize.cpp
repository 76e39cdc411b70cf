#include "diarize.hpp"

namespace orvix::diarize {

std::string speaker_display_label(std::string_view speaker_id) {
  constexpr std::string_view prefix = "spk-";
  if (speaker_id.substr(0, prefix.size()) == prefix) speaker_id.remove_prefix(prefix.size());
  return "Speaker " + std::string(speaker_id);
}

}  // namespace orvix::diarize
