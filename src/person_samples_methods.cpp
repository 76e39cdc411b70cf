// People added by hand with photos and voice recordings, voice clips cut out
// of library assets, and the listing of a person's samples.
#include "person_samples_methods.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "db/assets.hpp"
#include "db/sqlite.hpp"
#include "diarize.hpp"
#include "diarize_ort.hpp"
#include "error.hpp"
#include "face_ort.hpp"
#include "log.hpp"
#include "media/media.hpp"
#include "people.hpp"
#include "person_samples.hpp"
#include "runtime/notify.hpp"
#include "util.hpp"
#include "util/regular_file.hpp"
#include "vad.hpp"

namespace orvix::person_samples {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kTarget = "orvix_engine::person_samples";
constexpr std::int64_t kMinClipMs = 1000;
// Measured on the speech that voice detection finds, not on the recording's length: five seconds
// holding 900 ms of speech fall short, exactly 1000 ms pass.
constexpr std::int64_t kMinSpeechMs = 1000;
constexpr std::string_view kFaceModelId = "auraface-glintr100";
// Both messages go out as the "error" of an ordinary reply, beside the indexes of the refused
// files, and are not thrown.
constexpr std::string_view kBadPhotos = "Please delete the unrecognized face images.";
constexpr std::string_view kBadVoices = "Please delete unidentified voice samples.";

// A file in the system's temporary folder, removed when this goes away.
class TempVoiceFile {
 public:
  // Only the name is made here; the extraction creates the file. The uuid keeps recordings handled
  // at the same time apart.
  TempVoiceFile() : path_((fs::temp_directory_path() / fmt::format("orvix-voice-{}.wav", util::uuid_v4())).string()) {}
  ~TempVoiceFile() {
    // The overload with an error code does not throw, which a destructor must not do, and it
    // accepts that the file was never written.
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  TempVoiceFile(const TempVoiceFile&) = delete;
  TempVoiceFile& operator=(const TempVoiceFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A side that is missing or not a number counts as 0, so such a face has area 0 and loses to any
// face with a positive area. A face of 40 by 50 gives 2000.
double face_area(const json& face) {
  auto value = [&](const char* key) {
    auto found = face.find(key);
    return found != face.end() && found->is_number() ? found->get<double>() : 0.0;
  };
  return value("w") * value("h");
}

// The embedding of the largest face of a photo (the earlier on equal areas).
std::optional<std::vector<float>> largest_face_embedding(const std::vector<json>& faces) {
  const json* largest = nullptr;
  for (const auto& face : faces) {
    if (!face.is_object()) continue;
    // The first object is taken whatever its area, so a lone face without a usable size is still
    // chosen.
    if (!largest || face_area(face) > face_area(*largest)) largest = &face;
  }
  if (!largest) return std::nullopt;
  auto embedding = largest->find("embedding");
  // There is no second choice: when the largest face carries no embedding array the photo fails,
  // even if a smaller face has one.
  if (embedding == largest->end() || !embedding->is_array()) return std::nullopt;
  std::vector<float> vector;
  for (const auto& v : *embedding) {
    if (v.is_number()) vector.push_back(static_cast<float>(v.get<double>()));
  }
  return vector;
}

// Throws when neither lookup finds a model. This runs outside the catch around each recording, so
// a missing model fails the whole call and is not blamed on the recordings.
std::string speaker_model(const std::string& data_dir) {
  auto model = diarize::embedding_model_path(data_dir);
  if (!model) model = diarize::speaker_model_fallback(data_dir);
  if (!model) throw Error("speaker model not installed");
  return *model;
}

// The voice embedding of one recording; none when it holds under a second of
// speech or cannot be embedded.
std::optional<std::vector<float>> voice_embedding(const std::string& model, const std::string& recording) {
  // Declared before the try block so that the extracted audio is removed on every way out:
  // success, too little speech or an error.
  TempVoiceFile wav;
  try {
    // A folder, FIFO or device is an unusable sample, judged without waiting
    // on it; only a regular file reaches ffmpeg.
    util::open_regular_file(recording, "open");
    media::extract_audio_wav(recording, wav.path());
    auto regions = vad::detect_for_sample(wav.path());
    std::int64_t speech_ms = 0;
    std::vector<diarize_ort::Window> windows;
    for (const auto& r : regions) {
      // Separate stretches add up: 200 to 700 ms and 1000 to 1600 ms give 500 + 600 = 1100 ms,
      // enough to pass. The windows hold the same bounds in seconds.
      speech_ms += r.end_ms - r.start_ms;
      windows.emplace_back(static_cast<double>(r.start_ms) / 1000.0, static_cast<double>(r.end_ms) / 1000.0);
    }
    if (speech_ms < kMinSpeechMs) return std::nullopt;
    return diarize_ort::embed_speech(model, wav.path(), windows);
  } catch (...) {
    // A failure counts against this recording alone, so the caller can go on and name all the bad
    // ones in one reply. The cause goes to the log.
    log::warn(kTarget, "voice sample {}: {}", recording, current_error().chained());
    return std::nullopt;
  }
}

json rejected(std::string_view message, const std::vector<std::size_t>& bad_photos,
              const std::vector<std::size_t>& bad_voices) {
  return {{"ok", false}, {"error", message}, {"badPhotos", bad_photos}, {"badVoices", bad_voices}};
}

}  // namespace

std::string cut_voice_clip(db::Connection& conn, const std::string& data_dir, std::string_view asset_id,
                           std::int64_t start_ms, std::int64_t end_ms) {
  std::int64_t span_ms = 0;
  // The builtin reports a difference that does not fit 64 bits, where a plain subtraction would be
  // undefined. An end before the start gives a negative span and fails the same test; 2000 to 3000
  // gives exactly 1000 and passes.
  if (__builtin_sub_overflow(end_ms, start_ms, &span_ms) || span_ms < kMinClipMs) throw Error("clip too short");
  auto source = db::asset_path(conn, asset_id);
  if (!source) throw Error("asset not found");
  const auto folder = fs::path(data_dir) / "person-clips";
  std::error_code ec;
  // A folder that is already there is no error, so this can run before each cut.
  fs::create_directories(folder, ec);
  if (ec) throw Error(fmt::format("{}: {}", folder.string(), ec.message()));
  const auto ffmpeg = media::ffmpeg_bin();
  const auto clip = (folder / (util::uuid_v4() + ".wav")).string();
  // The -ss and -t options stand before -i and so apply to the input: ffmpeg seeks there first and
  // reads only the span. Since -t takes a length, it gets span_ms and not end_ms; a cut from 5000
  // to 8000 ms seeks to 5 s and reads 3 s.
  auto out = media::run_ffmpeg(ffmpeg,
                               {"-y", "-v", "error", "-ss", media::seconds_arg(start_ms), "-t",
                                media::seconds_arg(span_ms), "-i", media::file_arg(*source), "-vn", "-ac", "1", "-ar",
                                "16000", media::file_arg(clip)},
                               media::decode_deadline(span_ms));
  if (!out.success() || !fs::exists(clip, ec)) throw Error("could not cut the clip");
  return util::lossy_utf8(clip);
}

json create_person_with_samples(db::Connection& conn, const std::string& data_dir, std::string_view name,
                                const std::vector<std::string>& photos, const std::vector<std::string>& voices) {
  const auto trimmed = std::string(util::trim(name));
  if (trimmed.empty()) throw Error("name required");

  // Both vector lists stay parallel to their inputs, because the insert loops below pair them by
  // index. A refused entry therefore still pushes an empty placeholder, and its zero-based index
  // goes to the bad list.
  std::vector<std::vector<float>> photo_vectors;
  std::vector<std::size_t> bad_photos;
  if (!photos.empty()) {
    auto faces = face_ort::faces_for_frames(photos);
    for (std::size_t i = 0; i < photos.size(); ++i) {
      // A photo for which the detector returned no entry counts as bad instead of being read past
      // the end.
      auto vector = i < faces.size() ? largest_face_embedding(faces[i]) : std::nullopt;
      if (!vector) bad_photos.push_back(i);
      photo_vectors.push_back(vector.value_or(std::vector<float>{}));
    }
  }

  std::vector<std::vector<float>> voice_vectors;
  std::vector<std::size_t> bad_voices;
  std::string voice_model_id;
  // The speaker model is looked up only when there are recordings, so a person with photos alone
  // can be added without one.
  if (!voices.empty()) {
    const auto model = speaker_model(data_dir);
    // The id is the file name without folder and extension: "models/abc.onnx" gives "abc".
    voice_model_id = fs::path(model).stem().string();
    for (std::size_t i = 0; i < voices.size(); ++i) {
      auto vector = voice_embedding(model, voices[i]);
      if (!vector) bad_voices.push_back(i);
      voice_vectors.push_back(vector.value_or(std::vector<float>{}));
    }
  }

  // The reply has room for one message, so photos go first, but the bad recordings are listed with
  // them. Nothing has been written to the database up to here.
  if (!bad_photos.empty()) return rejected(kBadPhotos, bad_photos, bad_voices);
  if (!bad_voices.empty()) return rejected(kBadVoices, {}, bad_voices);

  // Names with the same slug share one row. The conflict clause then changes only the display
  // name, and the new samples join those already stored.
  const auto person_id = "person-named-" + people::name_slug(trimmed);
  conn.execute(
      "INSERT INTO people (id, display_name, source, created_at) VALUES (?1, ?2, 'manual', datetime('now'))\n"
      "         ON CONFLICT(id) DO UPDATE SET display_name = ?2",
      person_id, trimmed);
  for (std::size_t i = 0; i < photos.size(); ++i) {
    insert_sample(conn, person_id, "face", photos[i], photo_vectors[i], kFaceModelId);
  }
  for (std::size_t i = 0; i < voices.size(); ++i) {
    insert_sample(conn, person_id, "voice", voices[i], voice_vectors[i], voice_model_id);
  }
  return {{"ok", true}, {"personId", person_id}, {"photos", photos.size()}, {"voices", voices.size()}};
}

json list_samples(db::Connection& conn, std::string_view person_id) {
  auto stmt = conn.prepare("SELECT id, kind, path, created_at FROM person_samples WHERE person_id = ?1 ORDER BY created_at");
  stmt.bind(1, person_id);
  // Made an array explicitly, so that a person without samples gives [] and not null.
  json items = json::array();
  while (stmt.step()) {
    items.push_back({{"id", db::text_column(stmt, 0)},
                     {"kind", db::text_column(stmt, 1)},
                     {"path", db::text_column(stmt, 2)},
                     {"createdAt", db::text_column(stmt, 3)}});
  }
  return items;
}

json handle_cut_voice_clip(rpc::Call& call) {
  auto asset_id = call.required_text("assetId");
  auto start_ms = call.optional_integer("startMs");
  // A negative start would reach ffmpeg as an option-like "-ss -…".
  if (!start_ms || *start_ms < 0) throw Error("startMs required");
  auto end_ms = call.optional_integer("endMs");
  if (!end_ms) throw Error("endMs required");
  return {{"path", cut_voice_clip(call.conn, call.data_dir, asset_id, *start_ms, *end_ms)}};
}

json handle_create_with_samples(rpc::Call& call) {
  auto name = call.text("name");
  if (!name) throw Error("name required");
  auto reply = create_person_with_samples(call.conn, call.data_dir, *name, call.source_files("photos"),
                                           call.path_list("voices"));
  // A refused reply stored nothing, so listeners are told of a change only after a successful one.
  if (reply.at("ok") == true) runtime::notify::publish("libraryChanged", {{"people", true}});
  return reply;
}

json handle_samples(rpc::Call& call) {
  return {{"items", list_samples(call.conn, call.required_text("personId"))}};
}

}  // namespace orvix::person_samples
