// The stored photo and voice samples of people, and the naming of diarized
// speakers by the people's voice samples.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvix::db {
class Connection;
}

namespace orvix::person_samples {

// Stores one sample of a person ('face' or 'voice') with a new id, its vector
// as little-endian 32-bit floats and the model that made it. Database errors
// are thrown unchanged.
void insert_sample(db::Connection& conn, std::string_view person_id, std::string_view kind, std::string_view path,
                   std::span<const float> vector, std::string_view model_id);

// Names diarized speakers by the people's stored voice samples: gives the
// display labels per segment with matched names put in. Reads the library of
// `data_dir` on a connection of its own; never fails (a library that cannot
// be read leaves the labels as they are).
std::vector<std::string> match_names(const std::optional<std::string>& data_dir,
                                     const std::vector<std::string>& speaker_ids,
                                     const std::vector<std::string>& speaker_labels,
                                     const std::vector<std::pair<std::string, std::vector<float>>>& speakers);

// The vector of a stored blob: 4-byte little-endian floats, a short tail ignored.
std::vector<float> floats_from_blob(std::span<const std::uint8_t> blob);

}  // namespace orvix::person_samples
