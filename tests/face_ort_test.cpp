// In-process faces over generated models: a detector with the twelve named
// outputs that places faces at chosen anchors (each gated by the brightness of
// its cell, so a blank picture has none) and an embedder that projects the
// aligned pixels, so the real scaling, decoding, suppression, alignment,
// embedding and session handling run on generated pictures.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "face_ort.hpp"
#include "model_budget.hpp"
#include "support.hpp"
#include "vision_fixture.hpp"
#include "visual.hpp"

namespace orvix {
namespace face_ort_test {

namespace fs = std::filesystem;
using face_ort::Det;
using json = nlohmann::json;
using testing::EnvGuard;
using testing::count_of;
using testing::error_of;


using testing::face_spec;
using testing::Placed;

// The model budget is shared by the whole process, so it is reset on both sides of a test;
// otherwise sessions admitted by one test would show up among the residents of the next.
class FaceOrt : public ::testing::Test {
 protected:
  FaceOrt() { model_budget::reset_for_tests(); }
  ~FaceOrt() override { model_budget::reset_for_tests(); }

  // Writes a detector model that reports the given faces. With `short_stride` the outputs of that
  // stride come out too small for their anchors, which a test uses to make decoding fail.
  std::string detector(const std::string& name, const std::vector<Placed>& faces,
                       std::optional<int> short_stride = {}) {
    json model_json = {{"kind", "face-detector"}, {"faces", json::array()}};
    for (const auto& f : faces) model_json["faces"].push_back(face_spec(f));
    if (short_stride) model_json["short"] = *short_stride;
    return testing::make_vision_onnx(dir_.file(name), model_json);
  }
  // Unlike the detector helper this takes a full path, because one test has to place the model
  // inside a data directory.
  std::string embedder(const std::string& path, int dim = 16) {
    return testing::make_vision_onnx(path, {{"kind", "face-embedder"}, {"dim", dim}});
  }
  // A picture of `background` with white boxes (x, y, w, h).
  std::string picture(const std::string& name, int w, int h, const std::vector<std::array<int, 4>>& boxes,
                      const std::string& background = "black") {
    // "null" is ffmpeg's pass-through filter. Starting with it keeps the filter list valid when
    // there are no boxes, and lets each box be added with a leading comma.
    std::string filters = "null";
    for (const auto& b : boxes) {
      filters += fmt::format(",drawbox=x={}:y={}:w={}:h={}:color=white:t=fill", b[0], b[1], b[2], b[3]);
    }
    const auto path = dir_.file(name);
    testing::make_media({"-f", "lavfi", "-i", fmt::format("color=c={}:s={}x{}", background, w, h), "-vf", filters,
                         "-frames:v", "1"},
                        path);
    return path;
  }
  // Calling this again replaces the guards: emplace destroys the old one first, and the new one
  // then sets its value, so two guards for one variable do not overlap.
  void use(const std::string& det, const std::string& emb) {
    det_.emplace("ORVIX_YUNET_MODEL", det);
    emb_.emplace("ORVIX_FACE_EMBED_MODEL", emb);
  }
  static std::vector<double> scores(const std::vector<json>& faces) {
    std::vector<double> out;
    for (const auto& f : faces) out.push_back(f.at("score").get<double>());
    return out;
  }

  EnvGuard ort_{"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")};
  testing::ClearedSettings cleared_{"ORVIX_YUNET_MODEL",  "ORVIX_FACE_EMBED_MODEL", "ORVIX_DATA_DIR",
                                    "ORVIX_FACE_THREADS", "ORVIX_FACE_SCORE",       "ORVIX_FACE_MAX",
                                    "ORVIX_FACE_MIN_PX",  "ORVIX_MODEL_BUDGET_MB",  "ORVIX_ORT_EP",
                                    "ORVIX_VRAM_BUDGET_MB"};
  testing::TempDir dir_;
  // Declared last and therefore destroyed first, so these guards let go of their variables before
  // `cleared_` does.
  std::optional<EnvGuard> det_, emb_;
};

TEST_F(FaceOrt, DetectorInputIsTheShrunkPictureInTheTopLeftCorner) {
  // The longer side of 1280 is brought down to 640, which gives a scale of 0.5 and a picture of
  // 640 x 360. Three different channel values make a swapped colour order visible.
  visual::Rgb8Image wide{1280, 720, std::vector<std::uint8_t>(1280 * 720 * 3)};
  for (std::size_t i = 0; i < wide.pixels.size(); i += 3) {
    wide.pixels[i] = 10, wide.pixels[i + 1] = 20, wide.pixels[i + 2] = 30;
  }
  wide.pixels[(719 * 1280 + 1279) * 3] = 250;  // the bottom-right pixel's red
  auto input = face_ort::detector_input(wide);
  EXPECT_FLOAT_EQ(input.scale, 0.5f);
  const auto& v = input.tensor.floats();
  constexpr std::size_t plane = 640 * 640;
  // The tensor holds one whole plane after another, and a row is 640 values wide whatever the
  // picture's width.
  auto at = [&](std::size_t c, std::size_t row, std::size_t col) { return v[c * plane + row * 640 + col]; };
  EXPECT_EQ(input.tensor.shape, (std::vector<std::int64_t>{1, 3, 640, 640}));
  EXPECT_EQ(at(0, 0, 0), 30.0f);  // blue, green, red planes of raw values
  EXPECT_EQ(at(1, 0, 0), 20.0f);
  EXPECT_EQ(at(2, 0, 0), 10.0f);
  // Doubling the column would give 639 * 2 = 1278 and miss the single pixel set to 250; the
  // sampling has to reach column 1279 and row 719.
  EXPECT_EQ(at(2, 359, 639), 250.0f);  // nearest neighbour of the last source row and column
  EXPECT_EQ(at(2, 360, 0), 0.0f);      // the rows below the picture stay zero
  EXPECT_EQ(at(0, 639, 639), 0.0f);

  // A picture smaller than the input is not enlarged. Its last pixel is at row 239, column 319,
  // and the places just below and to the right of it are zero.
  visual::Rgb8Image small{320, 240, std::vector<std::uint8_t>(320 * 240 * 3, 200)};
  auto unscaled = face_ort::detector_input(small);
  EXPECT_FLOAT_EQ(unscaled.scale, 1.0f);
  EXPECT_EQ(unscaled.tensor.floats()[239 * 640 + 319], 200.0f);
  EXPECT_EQ(unscaled.tensor.floats()[240 * 640 + 319], 0.0f);
  EXPECT_EQ(unscaled.tensor.floats()[239 * 640 + 320], 0.0f);
}

TEST_F(FaceOrt, BoxesOfAShrunkPictureAreScaledBack) {
  struct Case {
    int w, h;
    std::array<int, 4> white;
    Placed face;
    std::array<double, 4> box;  // x, y, w, h in the picture's pixels
  };
  const Case cases[] = {
      // Scaled by 0.5: anchor (8, 5) of stride 32 is centred at (272, 176), a 128-pixel box, twice that.
      {1280, 720, {400, 200, 320, 320}, {32, 8, 5, 0.9f, 128}, {416, 224, 256, 256}},
      // Not scaled: anchor (5, 5) of stride 16 at (88, 88), a 64-pixel box.
      {320, 240, {0, 0, 200, 200}, {16, 5, 5, 0.9f, 64}, {56, 56, 64, 64}},
  };
  // One detector carries both faces, and the brightness of the cells decides which one appears.
  // The first picture is black around (88, 88) and the second around (272, 176), so each shows
  // just its own face.
  use(detector("det.onnx", {cases[0].face, cases[1].face}), embedder(dir_.file("emb.onnx")));
  for (const auto& c : cases) {
    auto path = picture(fmt::format("p{}.png", c.w), c.w, c.h, {c.white});
    auto blank = picture(fmt::format("blank{}.png", c.w), c.w, c.h, {});
    auto faces = face_ort::faces_for_frames({path, blank});
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_TRUE(faces[1].empty()) << "a blank picture has no face";
    ASSERT_EQ(faces[0].size(), 1u) << c.w;
    const auto& f = faces[0][0];
    // Boxes are returned as fractions of the original picture, not of the detector's input: 416 /
    // 1280 = 0.325 for the first case.
    EXPECT_NEAR(f.at("x").get<double>(), c.box[0] / c.w, 1e-6);
    EXPECT_NEAR(f.at("y").get<double>(), c.box[1] / c.h, 1e-6);
    EXPECT_NEAR(f.at("w").get<double>(), c.box[2] / c.w, 1e-6);
    EXPECT_NEAR(f.at("h").get<double>(), c.box[3] / c.h, 1e-6);
    // The exact comparison holds because the score is rounded on its way out; the float 0.9f
    // widened to double would not equal 0.9.
    EXPECT_EQ(f.at("score").get<double>(), 0.9);
    EXPECT_EQ(f.at("modelId"), "auraface-glintr100");
    // The first landmark sits at -0.3, -0.2 of the box from its centre.
    const auto& eye = f.at("landmarks").at(0);
    // Measured from the box's left edge, 0.3 left of the centre is 0.2 of the width. The first
    // case gives (416 + 0.2 * 256) / 1280 = 0.365, and landmarks are rounded to four decimals.
    EXPECT_NEAR(eye.at(0).get<double>(), std::round((c.box[0] + 0.2 * c.box[2]) / c.w * 1e4) / 1e4, 1e-9);
    EXPECT_NEAR(eye.at(1).get<double>(), std::round((c.box[1] + 0.3 * c.box[3]) / c.h * 1e4) / 1e4, 1e-9);
    EXPECT_FALSE(f.contains("demo"));
  }
}

TEST_F(FaceOrt, SuppressionComparesWholePixelOverlapWithTheUnion) {
  auto det = [](float x, float y, float w, float h, float score) { return Det{x, y, w, h, score, {}}; };
  struct Case {
    const char* what;
    Det second;
    bool kept;
  };
  // The first box covers 10 x 6 pixels at the origin (its fractions are cut off).
  const Det first = det(0.7f, 0.4f, 10.9f, 6.8f, 0.9f);
  // In the first case rows 3 to 6 overlap: 10 * 3 = 30 pixels against 60 + 70 - 30 = 100, and
  // exactly 0.3 is still kept. With the fractions left in, the ratio would be about 0.37 and the
  // box would go. In the second case 31 shared rows give 310 / (650 + 660 - 310) = 0.31, which is
  // dropped.
  const Case cases[] = {
      {"overlap exactly 0.3 of the union", det(0, 3, 10, 7, 0.8f), true},                // 30 / 100
      {"overlap 0.31 of the union", det(0, -35, 10, 66, 0.8f), false},                   // against a 10 x 65 box
      {"disjoint", det(20, 0, 10, 6, 0.8f), true},
      {"touching edges", det(10, 0, 10, 6, 0.8f), true},
      {"empty boxes never suppress", det(0, 0, 0.5f, 0.5f, 0.8f), true},
  };
  for (const auto& c : cases) {
    // The taller base box is picked by the text of the case, so that text must be changed in both
    // places or not at all.
    auto base = std::string(c.what) == "overlap 0.31 of the union" ? det(0, 0, 10, 65, 0.9f) : first;
    auto kept = face_ort::nms({base, c.second});
    EXPECT_EQ(kept.size(), c.kept ? 2u : 1u) << c.what;
    EXPECT_EQ(kept.front().score, 0.9f) << c.what;
  }
  // Greedy: a box dropped by the first does not suppress a third.
  auto kept = face_ort::nms({det(0, 0, 10, 10, 0.9f), det(5, 0, 10, 10, 0.8f), det(10, 0, 10, 10, 0.7f)});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].score, 0.7f);
}

TEST_F(FaceOrt, MaximumCountsFacesSkippedAsTooSmall) {
  // Scores 0.99 (a 30-pixel face), 0.95 (60) and 0.9 (80), far apart on a white picture.
  use(detector("det.onnx", {{32, 2, 2, 0.99f, 30}, {32, 8, 2, 0.95f, 60}, {32, 14, 2, 0.9f, 80}}),
      embedder(dir_.file("emb.onnx")));
  const auto path = picture("white.png", 640, 480, {}, "white");
  struct Case {
    // A nullopt leaves the setting unset, so the case runs with the default.
    std::optional<std::string> max, min_px, score;
    std::vector<double> scores;
  };
  // The maximum is applied before the size check, so a face that is too small uses up a place.
  // With "2" the candidates are 0.99 and 0.95, the 30-pixel face is then dropped, and 0.95 alone
  // remains. A maximum of "0" still works as one place, and a threshold that is no number falls
  // back to the default.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {0.95, 0.9}},
      {"2", std::nullopt, std::nullopt, {0.95}},
      {"0", std::nullopt, std::nullopt, {}},  // one place, taken by the small face
      {"100", "20", std::nullopt, {0.99, 0.95, 0.9}},
      {"2", "20", std::nullopt, {0.99, 0.95}},
      {std::nullopt, "20", "0.95", {0.99}},  // a score equal to the threshold is no candidate
      {std::nullopt, "20", "x", {0.99, 0.95, 0.9}},
  };
  for (const auto& c : cases) {
    EnvGuard max("ORVIX_FACE_MAX", c.max), min_px("ORVIX_FACE_MIN_PX", c.min_px), score("ORVIX_FACE_SCORE", c.score);
    auto faces = face_ort::faces_for_frames({path});
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(scores(faces[0]), c.scores) << c.max.value_or("-") << " " << c.min_px.value_or("-") << " "
                                          << c.score.value_or("-");
  }
}

TEST_F(FaceOrt, TemplateLandmarksGiveTheIdentityAlignment) {
  const std::array<std::array<float, 2>, 5> tpl = {
      {{38.2946f, 51.6963f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f}, {41.5493f, 92.3655f}, {70.7299f, 92.2041f}}};
  auto same = face_ort::similarity_to_template(tpl);
  EXPECT_NEAR(same.a, 1.0, 1e-9);
  EXPECT_NEAR(same.b, 0.0, 1e-9);
  EXPECT_NEAR(same.tx, 0.0, 1e-6);
  EXPECT_NEAR(same.ty, 0.0, 1e-6);

  // Twice as large and moved by (10, 20): the transform halves and moves back.
  auto doubled = tpl;
  // Undoing x' = 2x + 10 gives x = 0.5x' - 5, and for y the shift is -20 / 2 = -10. The transform
  // thus leads from picture coordinates to those of the cut-out face.
  for (auto& [x, y] : doubled) x = 2 * x + 10, y = 2 * y + 20;
  auto half = face_ort::similarity_to_template(doubled);
  EXPECT_NEAR(half.a, 0.5, 1e-6);
  EXPECT_NEAR(half.b, 0.0, 1e-6);
  EXPECT_NEAR(half.tx, -5.0, 1e-4);
  EXPECT_NEAR(half.ty, -10.0, 1e-4);

  // The identity cuts out the top-left 112 x 112 pixels unchanged; outside the picture is 0.
  visual::Rgb8Image image{100, 120, std::vector<std::uint8_t>(100 * 120 * 3)};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
  auto face = face_ort::aligned_face(image, same);
  ASSERT_EQ(face.size(), 112u * 112u * 3u);
  for (std::size_t y = 0; y < 112; ++y) {
    // Column 99 is left out: the fitted transform is the identity only to within rounding, and a
    // sample at the picture's last column can mix in the zeros beyond it.
    for (std::size_t x = 0; x < 99; ++x) {
      ASSERT_NEAR(face[(y * 112 + x) * 3 + 1], image.pixels[(y * 100 + x) * 3 + 1], 1e-3) << x << "," << y;
    }
    ASSERT_EQ(face[(y * 112 + 111) * 3], 0.0f);
  }
}

TEST_F(FaceOrt, EmbeddingsAreUnitVectorsOfTheEmbeddersWidth) {
  // The anchors are centred at (88, 88) and (400, 112), each inside one of the white boxes of the
  // picture below, so both faces are reported.
  const auto det = detector("det.onnx", {{16, 5, 5, 0.9f, 64}, {32, 12, 3, 0.95f, 90}});
  const auto path = picture("two.png", 640, 480, {{60, 60, 60, 60}, {360, 80, 100, 100}});
  // The second round changes the embedder alone. The reported width has to follow the model in
  // use, which a fixed size or a session kept from the first round would not do.
  for (int dim : {16, 24}) {
    use(det, embedder(dir_.file(fmt::format("emb{}.onnx", dim)), dim));
    auto faces = face_ort::faces_for_frames({path});
    ASSERT_EQ(faces.at(0).size(), 2u);
    for (const auto& f : faces[0]) {
      EXPECT_EQ(f.at("dim"), dim);
      double sum = 0.0;
      for (double v : f.at("embedding")) sum += v * v;
      EXPECT_EQ(f.at("embedding").size(), static_cast<std::size_t>(dim));
      EXPECT_NEAR(sum, 1.0, 1e-5);
    }
    // The two faces are cut from different surroundings, so equal vectors would mean that the same
    // pixels had been embedded twice.
    EXPECT_NE(faces[0][0].at("embedding"), faces[0][1].at("embedding"));
  }
}

TEST_F(FaceOrt, OnePicturesFailureLeavesTheOthers) {
  use(detector("det.onnx", {{32, 2, 2, 0.9f, 60}}), embedder(dir_.file("emb.onnx")));
  const auto good = picture("good.png", 640, 480, {}, "white");
  testing::write_text(dir_.file("broken.jpg"), "not a picture");
  testing::CaptureStderr log;
  // The broken file stands between two good ones to show that the results keep their places and
  // that the picture after a failure gets the same answer as the one before it.
  auto faces = face_ort::faces_for_frames({good, dir_.file("broken.jpg"), good});
  ASSERT_EQ(faces.size(), 3u);
  EXPECT_EQ(faces[0].size(), 1u);
  EXPECT_TRUE(faces[1].empty());
  EXPECT_EQ(faces[2], faces[0]);
  EXPECT_EQ(count_of(log.text(), "face: "), 1u) << log.text();
  EXPECT_NE(log.text().find("face: " + dir_.file("broken.jpg") + ": decode " + dir_.file("broken.jpg")),
            std::string::npos);

  // A detector output shorter than its anchors need fails that picture only.
  use(detector("short.onnx", {{32, 2, 2, 0.9f, 60}}, 16), dir_.file("emb.onnx"));
  faces = face_ort::faces_for_frames({good});
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_TRUE(faces[0].empty());
  // Stride 16 on a 640-pixel input has 40 * 40 = 1600 anchors with four box values each, so 6400
  // are needed and 6396 is one anchor short. The placed face belongs to stride 32, yet the whole
  // picture ends up without faces.
  EXPECT_NE(log.text().find("output bbox_16 holds 6396 values, 6400 needed"), std::string::npos) << log.text();
}

TEST_F(FaceOrt, ModelsAreRequiredAndFoundByTheirSettings) {
  const auto good = picture("good.png", 640, 480, {}, "white");
  // A missing model throws for the whole batch, unlike a picture that fails. The detector is
  // looked for first, so its message comes while both models are absent.
  EXPECT_EQ(error_of([&] { face_ort::faces_for_frames({good}); }), "no ORVIX_YUNET_MODEL");
  EnvGuard det("ORVIX_YUNET_MODEL", detector("det.onnx", {{32, 2, 2, 0.9f, 60}}));
  EXPECT_EQ(error_of([&] { face_ort::faces_for_frames({good}); }), "no AuraFace model");
  EXPECT_FALSE(face_ort::embed_model_path());

  const auto data = dir_.file("data");
  fs::create_directories(data + "/models/face/auraface");
  const auto installed = embedder(data + "/models/face/auraface/glintr100.onnx");
  EnvGuard data_dir("ORVIX_DATA_DIR", data);
  EXPECT_EQ(face_ort::embed_model_path(), installed);
  // An .aria2 file beside a download is aria2's control file. Its presence alone hides the model,
  // even though the model file here is complete and the control file is empty.
  testing::write_text(installed + ".aria2", "");  // still downloading
  EXPECT_FALSE(face_ort::embed_model_path());
  fs::remove(installed + ".aria2");
  const auto chosen = embedder(dir_.file("chosen.onnx"));
  {
    // A setting that names an existing file goes before the installed model.
    EnvGuard emb("ORVIX_FACE_EMBED_MODEL", chosen);
    EXPECT_EQ(face_ort::embed_model_path(), chosen);
  }
  // A setting that names a missing file is passed over in favour of the installed model, and
  // detection goes on with that.
  EnvGuard missing("ORVIX_FACE_EMBED_MODEL", dir_.file("none.onnx"));
  EXPECT_EQ(face_ort::embed_model_path(), installed);
  EXPECT_EQ(face_ort::faces_for_frames({good}).at(0).size(), 1u);
}

TEST_F(FaceOrt, SessionsAreAdmittedOnTheCpuCachedAndLoadedAgainWhenNeeded) {
  const auto det = detector("det.onnx", {{32, 2, 2, 0.9f, 60}});
  const auto other = detector("other.onnx", {{32, 2, 2, 0.9f, 60}});
  const auto emb = embedder(dir_.file("emb.onnx"));
  const auto good = picture("good.png", 640, 480, {}, "white");
  // The expected charge is both file sizes added up, cut to whole mebibytes, plus 250. The sizes
  // are added before the division, so two small remainders can still make up one more.
  const auto mb = (fs::file_size(det) + fs::file_size(emb)) / 1048576 + 250;
  testing::CaptureStderr log;

  use(det, emb);
  face_ort::faces_for_frames({good});
  face_ort::faces_for_frames({good});
  EXPECT_EQ(count_of(log.text(), "face sessions loaded"), 1u);
  auto residents = model_budget::status_json().at("residents");
  ASSERT_EQ(residents.size(), 1u) << residents.dump();
  EXPECT_EQ(residents[0].at("key"), "face-onnx");
  EXPECT_EQ(residents[0].at("mb"), mb);
  EXPECT_EQ(residents[0].at("vram"), false);

  // One pair of sessions is kept at a time. Changing the detector replaces the pair, and going
  // back to the first one is therefore a third load, not a hit in the cache.
  use(other, emb);  // another detector reloads both sessions
  face_ort::faces_for_frames({good});
  EXPECT_EQ(count_of(log.text(), "face sessions loaded det=" + other + " emb=" + emb), 1u);
  use(det, emb);
  face_ort::faces_for_frames({good});
  EXPECT_EQ(count_of(log.text(), "face sessions loaded"), 3u);

  {
    // Asking for 50 under a budget of 50 leaves no room for the face sessions, so they are
    // evicted. The guard ends with the block, and the load that follows runs under the usual
    // budget again.
    EnvGuard budget("ORVIX_MODEL_BUDGET_MB", "50");
    model_budget::make_room("test", 50);
  }
  EXPECT_FALSE(model_budget::is_resident("face-onnx"));
  EXPECT_EQ(face_ort::faces_for_frames({good}).at(0).size(), 1u);
  EXPECT_EQ(count_of(log.text(), "face sessions loaded"), 4u);

  // An embedder that cannot be loaded fails the batch while it holds the
  // cache; once the file is whole again the next batch loads and works.
  const auto flaky = dir_.file("flaky.onnx");
  // The file exists, so it passes as the chosen embedder and fails only when it is loaded.
  testing::write_text(flaky, std::string(4096, 'x'));
  use(det, flaky);
  EXPECT_NE(error_of([&] { face_ort::faces_for_frames({good}); }).find("load onnx model " + flaky), std::string::npos);
  // The whole model goes to the same path, so the next call succeeds only if the failure was not
  // remembered for that path. Without overwrite_existing the copy would fail, because the target
  // is already there.
  fs::copy_file(emb, flaky, fs::copy_options::overwrite_existing);
  EXPECT_EQ(face_ort::faces_for_frames({good}).at(0).size(), 1u);
}

}  // namespace face_ort_test
}  // namespace orvix
