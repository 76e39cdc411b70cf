// Taking photo and voice samples of people: cutting a voice clip from an
// asset, checking and storing the samples of a new person, listing them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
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

}  // namespace orvix::person_samples
