#include "diarize_ort.hpp"

#include "error.hpp"

namespace orvix::diarize_ort {

std::optional<Diarization> diarize_file(const std::string&, const std::string&, const std::string&,
                                        const std::vector<std::pair<std::int64_t, std::int64_t>>&) {
  throw Error("in-process diarization is not available yet");
}

}  // namespace orvix::diarize_ort
