#include "person_samples.hpp"

namespace orvix::person_samples {

std::vector<std::string> match_names(const std::optional<std::string>&, const std::vector<std::string>&,
                                     const std::vector<std::string>& speaker_labels,
                                     const std::vector<std::pair<std::string, std::vector<float>>>&) {
  return speaker_labels;
}

}  // namespace orvix::person_samples
