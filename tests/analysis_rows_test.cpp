// A small library analysed end to end by the real engine ("tasks.processNext"
// on stdio, with the real Silero and PP-OCR models): the rows and derived
// files that depend on neither clocks nor random ids must equal the recorded
// copy in tests/golden/analysis_rows.json, so a change meant to make the
// analysis cheaper cannot change what it produces.
//
// ORVIX_WRITE_GOLDEN=1 writes the copy instead of comparing (for a change that
// is meant to alter the results).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "support.hpp"
#include "util.hpp"

namespace orvix {
namespace analysis_rows_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

std::string golden_path() { return std::string(testing::source_dir()) + "/tests/golden/analysis_rows.json"; }

void speak(const std::string& out, const std::string& text) {
  process::Command command("espeak-ng");
  command.args = {"-s", "160", "-w", out, text};
  auto result = process::run(command, {}, std::chrono::seconds(60));
  if (!result.success()) throw std::runtime_error("espeak-ng: " + result.err);
}

// A caption burned into a picture or video, from a text file.
std::string caption(const testing::TempDir& dir, const std::string& name, const std::string& text, int size) {
  const auto file = dir.file(name + ".txt");
  testing::write_text(file, text);
  return "drawtext=fontfile=" + std::string(kFont) + ":textfile=" + file + ":fontsize=" + std::to_string(size) +
         ":fontcolor=white:box=1:boxcolor=black@0.7:x=(w-tw)/2:y=h-th-20";
}

// Every input is made with one encoder thread, so the files are the same on
// every machine.
struct SmallLibrary {
  testing::TempDir dir;
  std::string media = dir.file("media");
  std::string data = dir.file("data");
  std::vector<std::string> files;

  SmallLibrary() {
    fs::create_directories(media);
    const auto speech = dir.file("speech.wav");
    speak(speech, "The garden plan is ready. We start on Friday, before the rain comes back.");
    files.push_back(media + "/talk.wav");
    testing::make_media({"-i", speech, "-af", "apad=pad_dur=2", "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le"},
                        files.back());

    files.push_back(media + "/silent.mp4");
    testing::make_media({"-f", "lavfi", "-t", "3", "-i", "testsrc2=s=640x360:r=25", "-f", "lavfi", "-t", "3", "-i",
                         "smptehdbars=s=640x360:r=25", "-filter_complex",
                         "[0:v]" + caption(dir, "c0", "OPENING TITLE 2026", 36) + "[a];[1:v]" +
                             caption(dir, "c1", "SECOND SCENE", 36) + "[b];[a][b]concat=n=2:v=1:a=0,format=yuv420p[v]",
                         "-map", "[v]", "-c:v", "libx264", "-threads", "1", "-preset", "veryfast", "-an"},
                        files.back());

    // Lossless, so its decoded frames are the pattern's own on every machine:
    // a lossy encoder's choices (and so the frames between its key frames)
    // follow the machine's floating point.
    files.push_back(media + "/spoken.mp4");
    testing::make_media({"-f", "lavfi", "-t", "5", "-i", "testsrc2=s=480x270:r=25", "-i", speech, "-map", "0:v",
                         "-map", "1:a", "-c:v", "libx264", "-threads", "1", "-preset", "veryfast", "-qp", "0",
                         "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
                        files.back());

    files.push_back(media + "/notice.png");
    testing::make_media({"-f", "lavfi", "-i", "color=c=0x203040:s=800x450", "-frames:v", "1", "-vf",
                         caption(dir, "c2", "Library closed on Monday", 40)},
                        files.back());

    fs::create_directories(data + "/models/vad");
    fs::copy_file(testing::runtime_path("silero-vad"), data + "/models/vad/silero_vad.onnx");
    fs::create_directories(data + "/models/ocr");
    for (const char* name : {"ocr-det", "ocr-rec", "ocr-keys"}) {
      const auto from = testing::runtime_path(name);
      fs::copy_file(from, data + "/models/ocr/" + fs::path(from).filename().string());
    }
  }

  json call(const std::string& method, const json& params = json::object()) {
    const json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    auto out = testing::run_engine({}, request.dump() + "\n",
                                   {{"ORVIX_DATA_DIR", data},
                                    {"ORVIX_PIPELINE_WORKER", "off"},
                                    {"ORVIX_ASR", "off"},
                                    {"ORVIX_OCR_ONNX", data + "/models/ocr"},
                                    {"ORVIX_OCR_THREADS", "1"},
                                    {"ORVIX_HWDEC", "off"},
                                    {"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")}});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    auto reply = json::parse(out.out.substr(0, out.out.find('\n')));
    EXPECT_TRUE(reply.contains("result")) << reply.dump() << out.err;
    return reply["result"];
  }
};

// Asset ids are random: every text names an asset by its file name instead.
class Names {
 public:
  void add(const std::string& id, const std::string& file) { by_id_[id] = file; }
  std::string operator()(std::string text) const {
    for (const auto& [id, file] : by_id_) {
      for (auto at = text.find(id); at != std::string::npos; at = text.find(id, at + file.size())) {
        text.replace(at, id.size(), file);
      }
    }
    return text;
  }

 private:
  std::map<std::string, std::string> by_id_;
};

json rows(db::Connection& conn, const std::string& sql, const Names& names) {
  json out = json::array();
  auto stmt = conn.prepare(sql);
  while (stmt.step()) {
    json row = json::array();
    for (int c = 0; c < stmt.column_count(); ++c) {
      if (stmt.is_null(c)) {
        row.push_back(nullptr);
      } else {
        row.push_back(names(stmt.column_text(c)));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The library's results: the rows of the analysis without ids and times, and
// every file the analysis wrote into the data folder with its digest.
json results(const SmallLibrary& lib, const Names& names) {
  auto conn = db::open(lib.data + "/library.db");
  json out;
  out["assets"] = rows(conn, "SELECT file_name, kind, status, duration_ms FROM assets ORDER BY file_name", names);
  out["tasks"] = rows(conn,
                      "SELECT a.file_name, t.status, t.message FROM tasks t JOIN assets a ON a.id = t.asset_id "
                      "ORDER BY a.file_name",
                      names);
  // spoken.mp4 has no caption: what the text reader makes of its test pattern's frame counter is
  // noise, and its frames are not the same picture on every machine (its keyframe files say so).
  out["segments"] = rows(conn,
                         "SELECT a.file_name, s.kind, s.start_ms, s.end_ms, s.text, s.speaker_id FROM segments s "
                         "JOIN assets a ON a.id = s.asset_id WHERE NOT (a.file_name = 'spoken.mp4' AND s.kind = 'ocr') "
                         "ORDER BY a.file_name, s.kind, s.start_ms, s.end_ms, s.text",
                         names);
  out["keyframes"] = rows(conn,
                          "SELECT a.file_name, k.time_ms, k.shot_index, k.frame_path FROM keyframes k "
                          "JOIN assets a ON a.id = k.asset_id ORDER BY a.file_name, k.time_ms",
                          names);
  out["classes"] = rows(conn,
                        "SELECT a.file_name, c.facet, c.label FROM asset_classes c JOIN assets a ON a.id = c.asset_id "
                        "ORDER BY a.file_name, c.facet, c.label",
                        names);
  out["faceAppearances"] = rows(conn, "SELECT COUNT(*) FROM person_appearances WHERE speaker_id LIKE 'face@%'", names);

  json files = json::object();
  for (const auto& entry : fs::recursive_directory_iterator(lib.data)) {
    if (!entry.is_regular_file()) continue;
    const auto relative = fs::relative(entry.path(), lib.data).string();
    // The databases (their rows carry random ids), the settings, the logs and
    // the models placed by the test are not results.
    if (relative.starts_with("library.db") || relative.starts_with("vectors.db") || relative.starts_with("models/") ||
        relative.starts_with("config/") || relative.starts_with("logs/") || entry.path().extension() == ".log") {
      continue;
    }
    files[names(relative)] = util::sha256_hex(testing::read_text(entry.path().string()));
  }
  out["files"] = std::move(files);
  return out;
}

TEST(AnalysisRows, ASmallLibraryGivesTheRecordedRowsAndFiles) {
  SmallLibrary lib;
  json paths = json::array();
  for (const auto& f : lib.files) paths.push_back(f);
  auto imported = lib.call("library.importPaths", {{"paths", paths}});
  ASSERT_EQ(imported.at("imported").size(), lib.files.size()) << imported.dump();
  Names names;
  names.add(lib.data, "<data>");
  for (const auto& item : imported.at("imported")) {
    const auto id = item.at("id").get<std::string>();
    auto conn = db::open(lib.data + "/library.db");
    names.add(id, "<" + conn.query_text("SELECT file_name FROM assets WHERE id = ?1", id).value_or("?") + ">");
    if (item.contains("taskId")) names.add(item.at("taskId").get<std::string>(), "<task>");
  }
  for (std::size_t i = 0; i < lib.files.size(); ++i) lib.call("tasks.processNext");

  const auto got = results(lib, names);
  for (const auto& row : got.at("tasks")) EXPECT_EQ(row.at(1), "completed") << row.dump();
  if (const char* write = std::getenv("ORVIX_WRITE_GOLDEN"); write && std::string(write) == "1") {
    fs::create_directories(fs::path(golden_path()).parent_path());
    std::ofstream out(golden_path());
    out << got.dump(2) << "\n";
    ASSERT_TRUE(out.flush()) << "cannot write " << golden_path();
    GTEST_SKIP() << "wrote " << golden_path();
  }
  const auto expected = json::parse(testing::read_text(golden_path()));
  for (const auto& [part, value] : expected.items()) {
    EXPECT_EQ(got.value(part, json()), value) << part << ":\n" << got.value(part, json()).dump(2);
  }
}

}  // namespace analysis_rows_test
}  // namespace orvix
