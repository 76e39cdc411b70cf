// One asset's read side: its row, title and path, the detail answer of the
// asset view with its media info, and the media-facts labels.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <string>

#include "db/assets.hpp"
#include "db/media_facts.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "library.hpp"
#include "support.hpp"

namespace orvix {
namespace asset_detail_test {

using nlohmann::json;
using testing::TempDir;

// Each test gets its own migrated database in a temporary directory, so rows and ids never carry
// over between tests.
class AssetDetail : public ::testing::Test {
 protected:
  AssetDetail() : conn(db::open(dir.file("library.db"))) { db::migrate(conn); }

  // The file name and extension stay "clip.MOV" and "mov" whatever `path` says, so a format that
  // follows the path cannot have come from those columns. A probe or title left out is stored as
  // NULL.
  void add(const std::string& id, const std::string& path, const std::optional<std::string>& probe = std::nullopt,
           const std::optional<std::string>& title = std::nullopt) {
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at, "
        "probe_json, title, duration_ms) VALUES (?1, ?2, 'clip.MOV', 'mov', 42, 'video', 'ready', "
        "'2024-05-01 10:00:00', '2024-05-01 10:00:00', ?3, ?4, 61000)",
        id, path, probe, title);
  }

  // Must stay above `conn`: members are built in the order they are declared, and the connection
  // opens a file inside this directory. They are destroyed in reverse, so the database closes
  // before its directory goes.
  TempDir dir;
  db::Connection conn;
};

// ffprobe's description of a phone video: cover art first, then the picture
// and the sound.
const std::string kClipProbe = R"({
  "streams": [
    {"codec_type": "video", "codec_name": "mjpeg", "width": 320, "height": 320, "disposition": {"attached_pic": 1}},
    {"codec_type": "video", "codec_name": "h264", "width": 1920, "height": 1080, "avg_frame_rate": "30000/1001",
     "disposition": {"attached_pic": 0}},
    {"codec_type": "audio", "codec_name": "aac", "sample_rate": "48000", "channels": 2}
  ],
  "format": {"bit_rate": "999999"}
})";

// The path does not exist, so the media info has to come from the stored probe and the path alone.
TEST_F(AssetDetail, ViewOfMissingFileWithProbe) {
  add("a1", "/x/clip.MOV", kClipProbe, "   ");
  conn.execute("INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, created_at) "
               "VALUES ('s1', 'a1', 0, 1000, 'ocr', 'EXIT', datetime('now'))");
  auto view = library::asset_view(conn, "a1");
  const auto& asset = view.at("asset");
  // 999999 bit/s is 999.999 kbps and rounds to 1000, yet stays in kbps because the value is below
  // one million. Codec and size come from the second stream, as the first is cover art. With no
  // file there is no creation date.
  EXPECT_EQ(asset.at("info").dump(),
            R"({"bitrate":"1000 kbps","created":null,"encoder":"H264","format":"MOV","resolution":"1920x1080"})");
  EXPECT_EQ(asset.at("sourceMissing"), true);
  // A title of blanks only counts as none.
  EXPECT_TRUE(asset.at("title").is_null());
  // The only segment is text read from the picture, not speech, so there is no transcript to
  // analyse.
  EXPECT_EQ(asset.at("deepStatus"), "skipped");
  EXPECT_EQ(asset.at("durationMs"), 61000);
  EXPECT_TRUE(asset.at("derivedAudioPath").is_null());
  EXPECT_EQ(asset.at("memoryChannel"), "media");
  EXPECT_EQ(asset.at("readiness").dump(), R"({"deepAt":null,"searchableAt":null,"visualAt":null})");
  // Keys come out in byte order.
  auto text = view.dump();
  EXPECT_LT(text.find("\"deepStatus\""), text.find("\"derivedAudioPath\""));
  // The search text has no closing quote, so it finds the first key that begins with "size".
  EXPECT_LT(text.find("\"readiness\""), text.find("\"size"));

  // An unknown id is an answer with a null asset, not an error.
  EXPECT_EQ(library::asset_view(conn, "nope").dump(), R"({"asset":null})");
}

// Speech without any stored result is "pending", and a single topic tag is enough to make it
// "done". The status is worked out anew on each read, so no other column has to be updated.
TEST_F(AssetDetail, DeepStatusFollowsTranscriptAndStoredResults) {
  add("a1", "/x/a.mp4");
  conn.execute("INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, created_at) "
               "VALUES ('s1', 'a1', 0, 1000, 'utterance', 'hello', datetime('now'))");
  EXPECT_EQ(library::asset_view(conn, "a1")["asset"]["deepStatus"], "pending");
  conn.execute("INSERT INTO asset_topic_tags (asset_id, tag) VALUES ('a1', 'travel')");
  EXPECT_EQ(library::asset_view(conn, "a1")["asset"]["deepStatus"], "done");
}

TEST_F(AssetDetail, ExistingFileHasCreationDateAndTitle) {
  auto file = dir.file("holiday.mp4");
  // The content is irrelevant; the file only has to exist, so that it is not missing and has a
  // date.
  testing::write_text(file, "x");
  add("a1", file, std::nullopt, "  Summer  ");
  auto asset = library::asset_view(conn, "a1")["asset"];
  EXPECT_EQ(asset["sourceMissing"], false);
  EXPECT_EQ(asset["title"], "  Summer  ");  // stored text, unchanged
  // The file was made just now: its birth (or modification) date is today's.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The date is expected in local time; a UTC date would differ for part of the day in most time
  // zones.
  localtime_r(&now, &local);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &local);
  EXPECT_EQ(asset["info"]["created"], today);
  // Without a probe the format still follows from the path, while the three values that only a
  // probe can give are null.
  EXPECT_EQ(asset["info"]["format"], "MP4");
  EXPECT_TRUE(asset["info"]["resolution"].is_null());
  EXPECT_TRUE(asset["info"]["encoder"].is_null());
  EXPECT_TRUE(asset["info"]["bitrate"].is_null());
}

TEST_F(AssetDetail, MediaInfoFromProbeVariants) {
  struct Case {
    std::string path;
    std::optional<std::string> probe;
    // The four values as JSON text joined by blanks. Strings keep their quotes, so an empty format
    // ("") and a missing one (null) stay apart.
    std::string info;  // format, resolution, encoder, bitrate
  };
  // The paths also test the extension: "/m/d." has an empty one, while "/m/c" and "/m/.hidden"
  // have none. From 1000000 bit/s on the unit is Mbps. A bit rate of "fast" or "inf", or a probe
  // that is not JSON, gives null instead of an error.
  const std::vector<Case> cases = {
      // Music with only cover art: no picture stream, the sound's codec.
      {"/m/song.mp3",
       R"({"streams":[{"codec_type":"video","codec_name":"png","width":500,"height":500,"disposition":{"attached_pic":1}},
           {"codec_type":"audio","codec_name":"mp3"}],"format":{"bit_rate":"1000000"}})",
       R"("MP3" null "MP3" "1.0 Mbps")"},
      // A float height is no integer.
      {"/m/a.mp4", R"({"streams":[{"codec_type":"video","codec_name":"hevc","width":1920,"height":1080.0}]})",
       R"("MP4" null "HEVC" null)"},
      // A floating attached_pic is no cover mark; a numeric bit_rate is no text.
      {"/m/b.mkv",
       R"({"streams":[{"codec_type":"video","codec_name":"vp9","width":-4,"height":3,"disposition":{"attached_pic":1.0}}],
           "format":{"bit_rate":128500}})",
       R"("MKV" "-4x3" "VP9" null)"},
      // kbps rounds half to even.
      {"/m/c", R"({"streams":[],"format":{"bit_rate":"128500"}})", R"(null null null "128 kbps")"},
      {"/m/d.", R"({"format":{"bit_rate":"129500"}})", R"("" null null "130 kbps")"},
      {"/m/.hidden", R"({"format":{"bit_rate":"fast"}})", R"(null null null null)"},
      {"/m/e.wav", "not json", R"("WAV" null null null)"},
      {"/m/f.ogg", std::nullopt, R"("OGG" null null null)"},
      {"/m/g.flac", R"({"streams":[{"codec_type":"audio","codec_name":7}],"format":{"bit_rate":"inf"}})",
       R"("FLAC" null null null)"},
  };
  // Gives each case an asset id of its own, since all of them share one database.
  int n = 0;
  for (const auto& c : cases) {
    auto id = "id" + std::to_string(n++);
    add(id, c.path, c.probe);
    auto info = db::asset_media_info(conn, id, c.path);
    auto got = info["format"].dump() + " " + info["resolution"].dump() + " " + info["encoder"].dump() + " " +
               info["bitrate"].dump();
    EXPECT_EQ(got, c.info) << c.path;
    // The fifth key is "created", which the joined text leaves out.
    EXPECT_EQ(info.size(), 5u);
  }
}

TEST_F(AssetDetail, RowLookups) {
  add("a1", "/x/clip.MOV", std::nullopt, "Trip");
  auto row = db::get_asset(conn, "a1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path, "/x/clip.MOV");
  EXPECT_EQ(row->size_bytes, 42);
  EXPECT_EQ(row->memory_channel, "media");
  EXPECT_EQ(row->duration_ms, 61000);
  EXPECT_EQ(db::asset_path(conn, "a1"), "/x/clip.MOV");
  EXPECT_EQ(db::asset_title(conn, "a1"), "Trip");
  // An unknown id gives an empty result from all three lookups, not an exception.
  EXPECT_FALSE(db::get_asset(conn, "zz"));
  EXPECT_FALSE(db::asset_path(conn, "zz"));
  EXPECT_FALSE(db::asset_title(conn, "zz"));

  // A value of the wrong type fails the whole read with the column's name.
  conn.execute("UPDATE assets SET duration_ms = 'long' WHERE id = 'a1'");
  // SQLite keeps 'long' as text even in an integer column, because it cannot be turned into a
  // number. That is how a wrong type can reach the reader.
  try {
    (void)db::get_asset(conn, "a1");
    FAIL() << "a text duration was read";
  } catch (const Error& e) {
    // The index is the column's place in the query, counted from 0, so a column added before
    // duration_ms changes this message.
    EXPECT_STREQ(e.what(), "Invalid column type Text at index: 9, name: duration_ms");
  }
  // The detail and the view pass the same failure on instead of showing a partial asset.
  EXPECT_THROW((void)db::asset_detail(conn, "a1"), Error);
  EXPECT_THROW((void)library::asset_view(conn, "a1"), Error);
  // The title lookup does not read the damaged column and so still works.
  EXPECT_EQ(db::asset_title(conn, "a1"), "Trip");
}

// Tags are compared in order: size class, frame rate, orientation, codecs. Sample rate and
// channels are named only for files without a real picture stream, so the clip shows "AAC" but not
// "48kHz".
TEST(MediaFacts, Labels) {
  struct Case {
    std::string probe;
    std::vector<std::string> tags;
  };
  // 30000/1001 is 29.97 and becomes "30FPS"; "25" without a slash and "0/0" give no rate. A square
  // picture counts as landscape. 22050 Hz shows as 22.1kHz. A missing height leaves "SD" without
  // an orientation, and an empty codec name still yields an empty tag. A numeric sample rate, one
  // with a leading blank, zero channels and 2.0 channels are all passed over.
  const std::vector<Case> cases = {
      {kClipProbe, {"FHD", "30FPS", "Landscape", "H264", "AAC"}},
      {R"({"streams":[{"codec_type":"video","codec_name":"mjpeg","width":600,"height":600,"disposition":{"attached_pic":1}},
          {"codec_type":"audio","codec_name":"mp3","sample_rate":"44100","channels":2}]})",
       {"44.1kHz", "Stereo", "MP3"}},
      {R"({"streams":[{"codec_type":"video","width":2160,"height":3840}]})", {"4K", "Portrait"}},
      {R"({"streams":[{"codec_type":"video","width":1920,"height":1440,"avg_frame_rate":"25/1"}]})",
       {"2K", "25FPS", "Landscape"}},
      {R"({"streams":[{"codec_type":"video","width":1280,"height":720,"avg_frame_rate":"25"}]})", {"HD", "Landscape"}},
      {R"({"streams":[{"codec_type":"video","width":1920,"codec_name":""}]})", {"SD", ""}},
      {R"({"streams":[{"codec_type":"video","width":4000,"height":3000,"avg_frame_rate":"0/0","codec_name":"mjpeg"}]})",
       {"4K", "Landscape", "MJPEG"}},
      {R"({"streams":[{"codec_type":"video","width":700,"height":700,"avg_frame_rate":"59.94/1"}]})",
       {"SD", "60FPS", "Landscape"}},
      {R"({"streams":[{"codec_type":"audio","codec_name":"ac3","sample_rate":"48000","channels":6}]})",
       {"48kHz", "6ch", "AC3"}},
      {R"({"streams":[{"codec_type":"audio","sample_rate":"22050","channels":1}]})", {"22.1kHz", "Mono"}},
      {R"({"streams":[{"codec_type":"audio","sample_rate":48000,"channels":0}]})", {}},
      {R"({"streams":[{"codec_type":"audio","sample_rate":" 8000","channels":2.0}]})", {}},
      {R"({"format":{"bit_rate":"1"}})", {}},
      {R"([1,2])", {}},
  };
  // The probe is parsed here, so each case must be valid JSON; a document that is not an object,
  // such as [1,2], simply has no tags.
  for (const auto& c : cases) {
    EXPECT_EQ(db::media_facts(json::parse(c.probe)), c.tags) << c.probe;
  }
}

}  // namespace asset_detail_test
}  // namespace orvix
