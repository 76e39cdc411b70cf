// Photo and voice samples of people, and the naming of diarized speakers by
// the people's voice samples.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::person_samples {

// "people.cutVoiceClip": cuts [start, end) ms of the asset's audio into a
// new 16 kHz mono "person-clips/{uuid}.wav" under the data directory and
// returns its path. Fails with "clip too short" under a second (an
// overflowing span too), "asset not found", or "could not cut the clip".
std::string cut_voice_clip(db::Connection& conn, const std::string& data_dir, std::string_view asset_id,
                           std::int64_t start_ms, std::int64_t end_ms);

// "people.createWithSamples": checks every photo (a face with an embedding)
// and recording (a second of speech with a voice embedding), then stores the
// 'manual' person "person-named-{slug}" with one sample each. A photo or
// recording that does not pass gives {"ok": false, "error", "badPhotos",
// "badVoices"} and stores nothing.
nlohmann::json create_person_with_samples(db::Connection& conn, const std::string& data_dir, std::string_view name,
                                          const std::vector<std::string>& photos,
                                          const std::vector<std::string>& voices);

// The person's samples {"id", "kind", "path", "createdAt"}, oldest first.
nlohmann::json list_samples(db::Connection& conn, std::string_view person_id);

nlohmann::json handle_samples(rpc::Call& call);              // "people.samples"
nlohmann::json handle_cut_voice_clip(rpc::Call& call);       // "people.cutVoiceClip"
nlohmann::json handle_create_with_samples(rpc::Call& call);  // "people.createWithSamples"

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
