// Faces of people: the detector calls (in process, the face sidecar in one
// batch run or one run per picture), the grouping of one asset's faces and
// their matching with known people, the automatic "Person N" names and
// avatars, and the face pass of an asset.
#pragma once

#include <chrono>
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

namespace orvix::people {

// ---- Detector calls ----

// One detected face as the detectors report it, box and score in pixels of
// the frame picture.
struct FaceBox {
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
  double score = 0.0;
  std::optional<std::vector<float>> embedding;
  std::optional<std::uint64_t> dim;  // as the detector states it; the embedding's length is what counts
  std::optional<std::string> model_id;
  std::optional<bool> demo;
};

// Reads a face from an object of the keys "x", "y", "w", "h", "score",
// "embedding", "dim", "modelId", "demo" (others ignored) or from an array of
// at most nine values in that order. Throws on a wrong type, a negative or
// fractional "dim" or a too long array.
FaceBox face_box_from_json(const nlohmann::json& value);

// Exactly one JSON value (white space around it allowed); an object holding
// one key twice fails like any malformed text.
nlohmann::json parse_reply(std::string_view text);

// The faces of a sidecar's answer for one picture ({"faces", "skipped",
// "engine"} or the array of those); throws when any part does not read.
std::vector<FaceBox> read_face_payload(std::string_view text);

struct Frame {
  std::int64_t time_ms = 0;
  std::string path;
};

struct DetectedFrame {
  std::string path;
  std::int64_t time_ms = 0;
  std::vector<FaceBox> faces;
};

struct Detection {
  std::vector<DetectedFrame> frames;  // in the order of the frames given
  bool answered = false;              // some route gave an answer, "no faces" included
};

// The faces of each frame: in process when the models are there, else one
// batch run of the face sidecar, else (and in the demo and hash modes) one
// sidecar run per picture. Never fails: a frame no route answered for has no
// faces, and `answered` stays false when no route answered at all.
Detection detect_faces_frames(const std::vector<Frame>& frames);

// One sidecar run for one picture; none when the script is missing, does not
// start, overruns its time, exits with another status than 0 or prints what
// does not read.
std::optional<std::vector<FaceBox>> face_sidecar_image(const std::string& image);

// ORVIX_FACE_BIN when it names an existing file, else "face_yunet.py" found
// by the tool search.
std::optional<std::string> face_sidecar_script();

// The YuNet detector file, a face embedding model and ONNX Runtime are all
// there, and ORVIX_FACE_ORT is not off.
bool in_process_faces_available();

// The hash-embedding mode of the sidecar: ORVIX_FACE_HASH_EMBED exactly "1",
// "on", "yes" or "true"; when unset, on unless a face model is set or the
// demo mode is on.
bool hash_embed_enabled();

// Time bounds of the sidecar runs: a batch run the base plus 1 s per picture,
// a run for one picture the base; the base is ORVIX_FACE_SIDECAR_TIMEOUT_S
// seconds (20 when unset or 0). Tests may cap both (nullopt removes the cap).
std::chrono::milliseconds batch_run_deadline(std::size_t images);
std::chrono::milliseconds image_run_deadline();
void set_face_run_cap_for_tests(std::optional<std::chrono::milliseconds> cap);

// ---- Grouping and matching ----

// ORVIX_FACE_CLUSTER_THR when it reads as a number; else 0.30 for models
// whose id begins with "auraface" or holds "glintr" or "arcface", else 0.55.
float face_cluster_threshold(std::string_view model_id);

// Cosine similarity in 32-bit floats; -1 when the lengths differ or `a` is empty.
float face_similarity(std::span<const float> a, std::span<const float> b);

// Average-linkage grouping: the pair of groups with the highest average
// similarity at least `threshold` merges (the first found on equal
// averages), the later group joining the earlier, until no pair qualifies.
std::vector<std::vector<std::size_t>> cluster_faces(const std::vector<std::vector<float>>& embeddings,
                                                    float threshold);

// The sum of the members' unit vectors over the first member's length.
std::vector<float> cluster_vector(const std::vector<std::vector<float>>& members);

// The known person whose mean face (embeddings and face samples of a
// compatible model) is closest to `vector` at or above the model's
// threshold; else a new 'face-sface' person "person-face-{uuid}" named
// `display_name`.
std::string match_face_person(db::Connection& conn, std::span<const float> vector, std::string_view model_id,
                              std::string_view display_name);

// ---- Automatic face people ----

// The number of an automatic name: "Person " or "人物 " and a whole number
// above 0 (white space around it allowed).
std::optional<std::int64_t> auto_person_number(std::string_view display_name);

// (id, number) of the face people with automatic names, by number.
std::vector<std::pair<std::string, std::int64_t>> auto_face_people(db::Connection& conn);

// "Person {n}" with the smallest n no automatic face person holds.
std::string next_person_number(db::Connection& conn);

// The compact avatar text {"framePath","h","score","w","x","y"}.
std::string avatar_box_json(const FaceBox& face, std::string_view frame_path);

// Gives the person this face as avatar unless it has one already.
void update_avatar(db::Connection& conn, std::string_view person_id, std::string_view asset_id, std::int64_t time_ms,
                   const FaceBox& face, std::string_view frame_path);

// Deletes the automatic face people that appear nowhere (their embeddings
// and samples with them); a face person the user named stays. Rows deleted.
std::uint64_t remove_empty_face_people(db::Connection& conn);

// Start-up repair: renames the automatic face people "Person 1".. "Person n",
// the most often seen first, unless their numbers are compact already.
// Returns how many were renamed.
std::uint64_t compact_auto_face_names(db::Connection& conn);

// While no face model is installed (and faces are not switched off or in
// demo mode), the sidecar embeds faces with a cheap hash; this switches that
// on unless the user set ORVIX_FACE_HASH_EMBED.
void enable_face_hash_interim();
// Once a face model is set, switches the hash stand-in off again, but only
// when enable_face_hash_interim switched it on in this process; true when it did.
bool end_face_hash_interim();

// ---- The face pass ----

// Links `person_id` to the asset at "face@{time_ms}" unless already linked; rows inserted.
int upsert_appearance(db::Connection& conn, std::string_view person_id, std::string_view asset_id,
                      std::int64_t time_ms);

// Detects the faces of the asset's keyframes, given as (time in ms, picture
// path), and replaces the asset's face results with them: people, face
// embeddings, appearances and avatars. When no detector answered, the
// asset's earlier results stay. Returns the appearances inserted.
std::uint32_t detect_faces_for_asset(db::Connection& conn, std::string_view asset_id,
                                     const std::vector<std::pair<std::int64_t, std::string>>& keyframes);

// The face pass over the video assets with the newest keyframes:
// {"assetsScanned", "faceSeeded", "items": the people list}.
nlohmann::json reindex_people_faces(db::Connection& conn, std::int64_t limit);

nlohmann::json handle_reindex_people_faces(rpc::Call& call);  // "library.reindexPeopleFaces"

}  // namespace orvix::people
