// In-process text reading: the steps on synthetic inputs (band, detection
// size, boxes, crops, decoding), whole frames through generated detectors and
// scripted recognisers (the Latin re-read, the session cache and its budget
// admission), and the real PP-OCRv4 models on generated pictures of text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asr_onnx/runtime.hpp"
#include "error.hpp"
#include "model_budget.hpp"
#include "ocr_fixture.hpp"
#include "ocr_ort.hpp"
#include "support.hpp"

namespace orvix {
namespace ocr_ort_test {

namespace fs = std::filesystem;
namespace fx = testing::ocr;
using ocr::OcrLine;
using ocr_ort::Point;
using ocr_ort::TextBox;
using testing::EnvGuard;
using testing::count_of;
using testing::error_of;


class OcrOrt : public ::testing::Test {
 protected:
  OcrOrt() { model_budget::reset_for_tests(); }
  ~OcrOrt() override { model_budget::reset_for_tests(); }
  static void TearDownTestSuite() { models_.reset(); }

  // The real models' folder, with or without the Latin pair: one of each for
  // the suite, so that consecutive cases reuse the sessions loaded from it.
  static std::string real_models(bool latin) {
    if (!models_) models_.emplace();
    const auto folder = models_->file(latin ? "latin" : "main");
    return fs::exists(folder) ? folder : fx::real_model_folder(folder, latin);
  }

  EnvGuard ort_{"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")};
  testing::ClearedSettings cleared_{fx::kSettings};
  testing::TempDir dir_;
  static inline std::optional<testing::TempDir> models_;
};

// ---- band and detection size ----

TEST_F(OcrOrt, BandOfInterestFollowsItsSettings) {
  struct Case {
    std::optional<std::string> roi, frac;
    std::size_t height, first_row;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 1080, 702},  // trunc(0.65 x 1080)
      {std::nullopt, "0.05", 1000, 900},        // clamped to 0.1
      {std::nullopt, "0.95", 1000, 99},         // clamped to 0.9: trunc(0.0999... x 1000)
      {std::nullopt, "half", 1000, 650},        // unparsable: 0.35
      {std::nullopt, "0.5", 720, 360},
      {" Full ", "0.5", 720, 0},
      {"band", "0.5", 720, 360},
  };
  for (const auto& c : cases) {
    EnvGuard roi("ORVIX_OCR_ROI", c.roi), frac("ORVIX_OCR_ROI_FRAC", c.frac);
    EXPECT_EQ(ocr_ort::band_start(c.height), c.first_row) << c.roi.value_or("-") << " " << c.frac.value_or("-");
  }
}

TEST_F(OcrOrt, DetectionSizeIsWholeBlocksRoundedHalfToEven) {
  struct Case {
    std::size_t w, h, dw, dh;
  };
  const Case cases[] = {
      {1920, 378, 960, 192},  // the band of a 1080p frame: 189 / 32 = 5.9 -> 6 blocks
      {320, 80, 320, 64},     // 2.5 blocks -> 2
      {320, 112, 320, 128},   // 3.5 blocks -> 4
      {10, 10, 32, 32},       // never below one block
      {3000, 1000, 960, 320},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ocr_ort::detection_size(c.w, c.h), std::make_pair(c.dw, c.dh)) << c.w << "x" << c.h;
  }
  // A whole still picture is searched at its own size up to 1920 on the long side.
  const Case pictures[] = {
      {1280, 720, 1280, 704},    // 22.5 blocks -> 22
      {1920, 1080, 1920, 1088}, // 33.75 blocks -> 34
      {4000, 3000, 1920, 1440},  // 0.48: 1920 x 1440
  };
  for (const auto& c : pictures) {
    EXPECT_EQ(ocr_ort::detection_size(c.w, c.h, ocr::FrameArea::whole), std::make_pair(c.dw, c.dh))
        << c.w << "x" << c.h;
  }
}

// ---- boxes ----

struct Map {
  std::size_t w, h;
  std::vector<float> p;
  Map(std::size_t width, std::size_t height) : w(width), h(height), p(width * height, 0.0f) {}
  // Fills columns x0..x1 and rows y0..y1 (inclusive).
  Map& block(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, float value = 0.9f) {
    for (std::size_t y = y0; y <= y1; ++y) {
      for (std::size_t x = x0; x <= x1; ++x) p[y * w + x] = value;
    }
    return *this;
  }
  std::vector<TextBox> boxes(double x_ratio = 1.0, double y_ratio = 1.0) const {
    return ocr_ort::det_boxes(p, w, h, static_cast<double>(w) * x_ratio, static_cast<double>(h) * y_ratio, y_ratio,
                              x_ratio);
  }
};

void expect_corners(const TextBox& box, const std::vector<Point>& want) {
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(box[k].x, want[k].x, 1e-9) << "corner " << k;
    EXPECT_NEAR(box[k].y, want[k].y, 1e-9) << "corner " << k;
  }
}

TEST_F(OcrOrt, RegionsTooSmallThinOrFaintGiveNoBox) {
  struct Case {
    const char* what;
    std::size_t x0, y0, x1, y1;
    float value;
    std::size_t boxes;
  };
  const Case cases[] = {
      {"hull area 4", 10, 10, 12, 12, 0.9f, 0},
      {"2 pixels thin", 10, 10, 60, 11, 0.9f, 0},
      {"3 pixels thin (short side 2)", 10, 10, 60, 12, 0.9f, 0},
      {"4 pixels thick", 10, 10, 60, 13, 0.9f, 1},
      {"mean 0.5", 10, 10, 60, 30, 0.5f, 0},
      {"mean 0.65", 10, 10, 60, 30, 0.65f, 1},
      {"at the threshold (not set)", 10, 10, 60, 30, 0.3f, 0},
  };
  for (const auto& c : cases) {
    Map map(100, 50);
    map.block(c.x0, c.y0, c.x1, c.y1, c.value);
    EXPECT_EQ(map.boxes().size(), c.boxes) << c.what;
  }
}

TEST_F(OcrOrt, BoxIsTheUnclippedRectangleWithOrderedScaledCorners) {
  // A 9 x 9 block spans 8 pixels each way: it grows by 8 x 8 x 1.5 / 32 = 3.
  Map map(60, 40);
  map.block(13, 13, 21, 21);
  auto boxes = map.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  expect_corners(boxes[0], {{10, 10}, {24, 10}, {24, 24}, {10, 24}});

  // Ratios scale the corners into the frame and clamp them to its last pixel.
  Map edge(60, 40);
  edge.block(0, 13, 8, 21);
  auto scaled = ocr_ort::det_boxes(edge.p, 60, 40, 100, 50, 1.25, 2.0);
  ASSERT_EQ(scaled.size(), 1u);
  expect_corners(scaled[0], {{0, 12.5}, {22, 12.5}, {22, 30}, {0, 30}});
}

TEST_F(OcrOrt, BoxesComeInBandsOfTenRowsThenLeftToRight) {
  // Each 9 x 9 block's box starts 3 above it: tops at 14, 10, 16, 25 and 35.
  Map map(200, 60);
  map.block(10, 17, 18, 25);    // top 14, band 1
  map.block(100, 13, 108, 21);  // top 10, band 1
  map.block(60, 19, 68, 27);    // top 16, band 2
  map.block(30, 28, 38, 36);    // top 25, band 2 (2.5 rounds to even)
  map.block(150, 38, 158, 46);  // top 35, band 4
  std::vector<std::pair<double, double>> order;
  for (const auto& box : map.boxes()) order.emplace_back(box[0].x, box[0].y);
  const std::vector<std::pair<double, double>> want = {{7, 14}, {97, 10}, {27, 25}, {57, 16}, {147, 35}};
  EXPECT_EQ(order, want);
}

// The detector can split one line into boxes given in any order, as it does
// with the words of a large title: they become one box over all of them, and
// the lines come in reading order.
TEST_F(OcrOrt, BoxesOfOneLineAreJoinedWhateverTheirOrder) {
  auto box = [](double left, double top, double right, double bottom) {
    return TextBox{Point{left, top}, Point{right, top}, Point{right, bottom}, Point{left, bottom}};
  };
  // "Please keep every receipt" as four word boxes 40 high, 10 to 30 apart,
  // the second line's two words 100 below.
  const auto please = box(10, 100, 150, 140), keep = box(170, 102, 260, 141), every = box(280, 98, 400, 139),
             receipt = box(420, 101, 600, 142), second_a = box(10, 200, 100, 240), second_b = box(120, 200, 300, 240);
  struct Case {
    const char* what;
    std::vector<TextBox> given;
    std::vector<TextBox> want;
  };
  const Case cases[] = {
      {"in order", {please, keep, every, receipt}, {box(10, 98, 600, 142)}},
      {"backwards", {receipt, every, keep, please}, {box(10, 98, 600, 142)}},
      {"shuffled", {receipt, please, every, keep}, {box(10, 98, 600, 142)}},
      {"joined through a later box", {please, every, keep}, {box(10, 98, 400, 141)}},
      {"second line first", {second_b, keep, second_a, please}, {box(10, 100, 260, 141), box(10, 200, 300, 240)}},
      {"too far apart", {please, box(250, 100, 400, 140)}, {please, box(250, 100, 400, 140)}},
      {"twice as tall", {please, box(170, 80, 260, 161)}, {please, box(170, 80, 260, 161)}},
      // The box of a word with a descender at its end leans by about five
      // degrees, its top-left corner above the word before it.
      {"a word's box leaning on its descender",
       {TextBox{Point{170, 96}, Point{260, 104}, Point{257, 142}, Point{167, 134}}, please},
       {box(10, 96, 260, 142)}},
  };
  for (const auto& c : cases) {
    const auto joined = ocr_ort::join_line_boxes(c.given);
    ASSERT_EQ(joined.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < joined.size(); ++i) {
      for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_DOUBLE_EQ(joined[i][k].x, c.want[i][k].x) << c.what << " " << i << " " << k;
        EXPECT_DOUBLE_EQ(joined[i][k].y, c.want[i][k].y) << c.what << " " << i << " " << k;
      }
    }
  }
  // A slanted box is read as it is.
  const TextBox slanted{Point{160, 100}, Point{260, 120}, Point{258, 160}, Point{158, 140}};
  EXPECT_EQ(ocr_ort::join_line_boxes({please, slanted}).size(), 2u);
}

// The detector's map can fade over a few words in the middle of a subtitle
// line, leaving a box at either end with those words in none and a thin box
// over part of the rest: given the picture, the boxes become one box over the
// whole line where its ink runs on between them. Ink that a blank as wide as
// a line's height parts from the boxes, or no ink at all, leaves them apart.
TEST_F(OcrOrt, BoxesOfOneLineAreJoinedOverTheLinesInkBetweenThem) {
  auto box = [](double left, double top, double right, double bottom) {
    return TextBox{Point{left, top}, Point{right, top}, Point{right, bottom}, Point{left, bottom}};
  };
  // Ten words of five letters, light bars 4 wide and 2 apart on dark rows
  // 12..27, a word every 35 columns from column 20 (7 blank between words);
  // the boxes reach 4 rows and 6 columns past their words' ink.
  // With `patch` some columns are light over every row: the page between two
  // dark buttons.
  auto line = [](std::vector<int> words, std::pair<int, int> patch = {0, 0}) {
    ocr_ort::WorkImage image{400, 40, std::vector<float>(400 * 40 * 3, 30.0f)};
    for (int y = 0; y < 40; ++y) {
      for (int x = patch.first; x < patch.second; ++x) std::fill_n(image.pixels.begin() + (y * 400 + x) * 3, 3, 220.0f);
    }
    for (int word : words) {
      for (int letter = 0; letter < 5; ++letter) {
        const int x0 = 20 + 35 * word + 6 * letter;
        for (int y = 12; y < 28; ++y) {
          for (int x = x0; x < x0 + 4; ++x) std::fill_n(image.pixels.begin() + (y * 400 + x) * 3, 3, 220.0f);
        }
      }
    }
    return image;
  };
  auto words_box = [&](int first, int last, double top = 8, double bottom = 32) {
    return box(20 + 35 * first - 6, top, 20 + 35 * last + 28 + 6, bottom);
  };
  const auto start = words_box(0, 1), end = words_box(7, 9);
  struct Case {
    const char* what;
    std::vector<int> words;
    std::vector<TextBox> given;
    std::vector<TextBox> want;
    std::pair<int, int> patch = {0, 0};
  };
  const Case cases[] = {
      {"the middle words in no box", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {end, start}, {box(14, 8, 369, 32)}},
      {"nothing between", {0, 1, 7, 8, 9}, {start, end}, {start, end}},
      {"two words short, a line's height of blank", {0, 1, 2, 3, 6, 7, 8, 9}, {start, end}, {start, end}},
      {"the page between two buttons", {0, 1, 3, 4, 5}, {start, words_box(3, 5)}, {start, words_box(3, 5)}, {97, 111}},
      {"a thin box overlapping the end's",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {words_box(0, 3), words_box(3, 5, 16, 24)},
       {box(14, 8, 229, 32)}},
      {"a thin box apart from it", {0, 1, 2, 3, 5}, {words_box(0, 3), words_box(5, 5, 16, 24)},
       {words_box(0, 3), words_box(5, 5, 16, 24)}},
  };
  for (const auto& c : cases) {
    const auto joined = ocr_ort::join_line_boxes(c.given, line(c.words, c.patch));
    ASSERT_EQ(joined.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < joined.size(); ++i) {
      for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_DOUBLE_EQ(joined[i][k].x, c.want[i][k].x) << c.what << " " << i << " " << k;
        EXPECT_DOUBLE_EQ(joined[i][k].y, c.want[i][k].y) << c.what << " " << i << " " << k;
      }
    }
  }
}

TEST_F(OcrOrt, RegionSearchStopsAfterAThousandAndKeepsSixtyFour) {
  auto speckled = [](std::size_t specks) {
    Map map(1000, 60);
    for (std::size_t i = 0; i < specks; ++i) map.p[(i / 500) * 2 * 1000 + (i % 500) * 2] = 0.9f;
    map.block(100, 40, 140, 50);
    return map;
  };
  EXPECT_EQ(speckled(999).boxes().size(), 1u);
  EXPECT_EQ(speckled(1000).boxes().size(), 0u);  // the block is the 1001st region

  Map many(1000, 100);
  for (std::size_t i = 0; i < 80; ++i) many.block((i % 40) * 25, (i / 40) * 50, (i % 40) * 25 + 10, (i / 40) * 50 + 10);
  EXPECT_EQ(many.boxes().size(), 64u);
}

// A million pixels: grown by recursion, a region this size would overflow
// any thread's stack.
TEST_F(OcrOrt, OneHugeRegionIsGrownWithoutRecursion) {
  Map map(1000, 1000);
  map.block(0, 0, 999, 999);
  auto boxes = map.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0][2].x, 999.0);
}

TEST_F(OcrOrt, MapShorterThanItsSizeIsRefused) {
  std::vector<float> map(99, 0.9f);
  EXPECT_NE(error_of([&] { ocr_ort::det_boxes(map, 10, 10, 10, 10, 1, 1); }).find("detection map holds 99 values"),
            std::string::npos);
}

// ---- crops ----

ocr_ort::WorkImage gradient(std::size_t w, std::size_t h) {
  ocr_ort::WorkImage image{w, h, std::vector<float>(w * h * 3)};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      float* p = image.pixels.data() + (y * w + x) * 3;
      p[0] = static_cast<float>(x * 3 % 256), p[1] = static_cast<float>(y * 7 % 256), p[2] = 200;
    }
  }
  return image;
}

TEST_F(OcrOrt, UprightBoxCropIsThePixelsItCovers) {
  const auto image = gradient(64, 32);
  auto crop = ocr_ort::crop_box(image, {Point{10, 5}, Point{30, 5}, Point{30, 15}, Point{10, 15}});
  ASSERT_TRUE(crop);
  ASSERT_EQ(crop->width, 20u);
  ASSERT_EQ(crop->height, 10u);
  for (std::size_t y = 0; y < 10; ++y) {
    for (std::size_t x = 0; x < 20; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(crop->pixels[(y * 20 + x) * 3 + c], image.pixels[((y + 5) * 64 + x + 10) * 3 + c]) << x << "," << y;
      }
    }
  }
  EXPECT_FALSE(ocr_ort::crop_box(image, {Point{10, 5}, Point{11.5, 5}, Point{11.5, 15}, Point{10, 15}}));
}

TEST_F(OcrOrt, TallCropsAreTurnedCounterClockwise) {
  struct Case {
    std::size_t w, h;
    bool turned;
  };
  for (const auto& c : {Case{20, 40, true}, Case{40, 50, false}, Case{20, 30, true}, Case{20, 29, false}}) {
    auto crop = gradient(c.w, c.h);
    auto out = ocr_ort::turn_if_tall(crop);
    if (!c.turned) {
      EXPECT_EQ(out.pixels, crop.pixels) << c.w << "x" << c.h;
      continue;
    }
    ASSERT_EQ(out.width, c.h);
    ASSERT_EQ(out.height, c.w);
    // Column x, row y goes to column y, row width - 1 - x.
    for (std::size_t y = 0; y < c.h; ++y) {
      for (std::size_t x = 0; x < c.w; ++x) {
        ASSERT_EQ(out.pixels[((c.w - 1 - x) * out.width + y) * 3], crop.pixels[(y * c.w + x) * 3]);
      }
    }
  }
}

// A picture scaled to its own size is its pixels rounded to whole levels:
// halves away from zero, as the readings were tuned with, and clamped to 0..255.
TEST_F(OcrOrt, ScaledPixelsAreRoundedHalvesAwayFromZeroAndClamped) {
  struct Case {
    float value, level;
  };
  const Case cases[] = {{0.5f, 1},        {1.5f, 2},       {2.5f, 3},         {127.5f, 128},  {253.5f, 254},
                        {254.5f, 255},    {0.49999997f, 0}, {2.4999998f, 2}, {3.5000002f, 4}, {255.49f, 255},
                        {300, 255},       {8388607.5f, 255}, {1e30f, 255},   {-0.6f, 0},      {-3, 0},
                        {0, 0},           {17, 17}};
  ocr_ort::WorkImage row{std::size(cases), 1, {}};
  for (const auto& c : cases) row.pixels.insert(row.pixels.end(), {c.value, c.value, c.value});
  const auto out = ocr_ort::resize_bilinear(row, row.width, 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(out.pixels[i * 3], cases[i].level) << cases[i].value;
  }
  // Every step of 1/4096 over the levels and a little past them (the halves
  // among them), and the floats on either side of each step.
  ocr_ort::WorkImage sweep{0, 1, {}};
  for (int k = 0; k <= 260 * 4096; ++k) {
    const float v = static_cast<float>(k) / 4096.0f;
    sweep.pixels.insert(sweep.pixels.end(), {v, std::nextafter(v, 0.0f), std::nextafter(v, 512.0f)});
  }
  sweep.width = sweep.pixels.size() / 3;
  const auto swept = ocr_ort::resize_bilinear(sweep, sweep.width, 1);
  for (std::size_t i = 0; i < sweep.pixels.size(); ++i) {
    ASSERT_EQ(swept.pixels[i], std::clamp(std::round(sweep.pixels[i]), 0.0f, 255.0f)) << sweep.pixels[i];
  }
}

// Scaled to its own width, each column keeps its own values and only the rows
// are blended: two rows scaled to three give the first, their mean (a half
// rounded up) and the second; scaled to one, the mean.
TEST_F(OcrOrt, ScalingToTheSameWidthBlendsOnlyTheRows) {
  ocr_ort::WorkImage image{3, 2, {}};
  for (std::size_t y = 0; y < 2; ++y) {
    for (std::size_t k = 0; k < 9; ++k) image.pixels.push_back(static_cast<float>(10 * (k + 1) + 11 * y * (k + 1)));
  }
  struct Case {
    std::size_t height;
    std::vector<std::vector<float>> rows;
  };
  const Case cases[] = {
      {3, {{10, 20, 30, 40, 50, 60, 70, 80, 90},
           {16, 31, 47, 62, 78, 93, 109, 124, 140},
           {21, 42, 63, 84, 105, 126, 147, 168, 189}}},
      {1, {{16, 31, 47, 62, 78, 93, 109, 124, 140}}},
  };
  for (const auto& c : cases) {
    const auto out = ocr_ort::resize_bilinear(image, 3, c.height);
    ASSERT_EQ(out.pixels.size(), 9 * c.height);
    for (std::size_t y = 0; y < c.height; ++y) {
      EXPECT_EQ(std::vector<float>(out.pixels.begin() + 9 * y, out.pixels.begin() + 9 * (y + 1)), c.rows[y])
          << c.height << " rows, row " << y;
    }
  }
}

// ---- decoding ----

TEST_F(OcrOrt, GreedyDecodingOfScriptedSteps) {
  namespace rt = asr_onnx::runtime;
  const auto keys = fx::main_keys();
  const int space = static_cast<int>(keys.size()) + 1;
  struct Case {
    const char* what;
    std::vector<fx::Step> steps;
    int extra_classes;
    std::string text;
    float score;
  };
  const Case cases[] = {
      {"k k blank k: twice", {{1, 0.9f}, {1, 0.5f}, {0, 1.0f}, {1, 0.7f}}, 0, "aa", 0.8f},
      {"k k k: once", {{1, 0.6f}, {1, 0.9f}, {1, 0.9f}}, 0, "a", 0.6f},
      {"space between", {{1, 0.9f}, {space, 0.6f}, {2, 0.9f}}, 0, "a b", 0.8f},
      {"spaces at the ends trimmed, still scored", {{space, 0.3f}, {3, 0.9f}, {space, 0.3f}}, 0, "\u4e2d", 0.5f},
      {"a class past the space is not emitted but splits repeats", {{1, 0.8f}, {space + 1, 0.9f}, {1, 0.8f}}, 1, "aa",
       0.8f},
      {"only blanks", {{0, 1.0f}, {0, 1.0f}}, 0, "", 0.0f},
  };
  const std::vector<float> pixels(16 * 48 * 3, 128.0f);
  const ocr_ort::WorkImage crop{16, 48, pixels};
  for (const auto& c : cases) {
    auto path = fx::scripted_recogniser(dir_.file("rec.onnx"), c.steps, space + 1 + c.extra_classes);
    auto session = rt::load_session(path, 1);
    auto [text, score] = ocr_ort::ctc_decode(session, keys, crop);
    EXPECT_EQ(text, c.text) << c.what;
    EXPECT_NEAR(score, c.score, 1e-6) << c.what;
  }
  auto flat = rt::load_session(fx::scripted_recogniser(dir_.file("flat.onnx"), {{1, 0.9f}}, space + 1, true), 1);
  EXPECT_NE(error_of([&] { ocr_ort::ctc_decode(flat, keys, crop); }).find("has 2 dimensions"), std::string::npos);
}

// Where two Latin characters read next to each other stand apart by a word's
// gap in the crop, a space goes between them: a gap wide against the ink's
// height and the line's own spacing between letters, on dark and on light.
// A gap no wider than a few letters' spacing is none; a space the recogniser
// emitted stays; and Chinese characters never get one.
TEST_F(OcrOrt, WordGapsComeFromTheInkOfTheLine) {
  namespace rt = asr_onnx::runtime;
  const auto keys = fx::main_keys();
  const int space = static_cast<int>(keys.size()) + 1;
  constexpr std::size_t kWidth = 440, kHeight = 40, kSteps = 22;  // a step is 20 columns
  // Blocks of ink 20 columns wide in rows 8..31, the first at column 20, each
  // next one `gaps[k]` columns after the one before; the classes are read at
  // the steps over the blocks' middles, with `spoken` a space step after one.
  struct Case {
    const char* what;
    std::vector<int> classes;
    std::vector<std::size_t> gaps;
    std::string text;
    std::optional<std::size_t> spoken = std::nullopt;
  };
  const Case cases[] = {
      {"a word's gap", {1, 2, 1, 2, 1, 2}, {20, 20, 20, 100, 20}, "abab ab"},
      {"two gaps", {1, 2, 1, 2, 1, 2}, {20, 100, 20, 100, 20}, "ab ab ab"},
      {"a little wider than the letters' spacing", {1, 2, 1, 2, 1, 2}, {20, 20, 20, 40, 20}, "ababab"},
      {"no gap", {1, 2, 1, 2}, {20, 20, 20}, "abab"},
      {"the recogniser's own space", {1, 2, 1, 2}, {20, 20, 20}, "ab ab", 1},
      {"Chinese", {3, 3, 3, 3, 3, 3}, {20, 20, 20, 100, 20}, "\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d\u4e2d"},
  };
  for (const bool dark : {false, true}) {
    for (const auto& c : cases) {
      ocr_ort::WorkImage crop{kWidth, kHeight, std::vector<float>(kWidth * kHeight * 3, dark ? 0.0f : 255.0f)};
      std::vector<fx::Step> steps(kSteps, fx::Step{0, 1.0f});
      std::size_t left = 20;
      for (std::size_t k = 0; k < c.classes.size(); ++k) {
        if (k > 0) left += 20 + c.gaps[k - 1];
        for (std::size_t y = 8; y < 32; ++y) {
          std::fill_n(crop.pixels.begin() + static_cast<std::ptrdiff_t>((y * kWidth + left) * 3), 20 * 3,
                      dark ? 255.0f : 0.0f);
        }
        steps.at((left + 10) / 20) = {c.classes[k], 0.9f};
        if (c.spoken == k) steps.at((left + 10) / 20 + 1) = {space, 0.9f};
      }
      auto session = rt::load_session(fx::scripted_recogniser(dir_.file("rec.onnx"), steps, space + 1), 1);
      EXPECT_EQ(ocr_ort::ctc_decode(session, keys, crop).first, c.text) << c.what << (dark ? " on dark" : "");
    }
  }
}

// A line is given a margin of a quarter of its height above and below (a tenth
// under 24 rows; its edge rows repeated) and scaled with its aspect kept to 48 rows, within 8..3200 columns.
TEST_F(OcrOrt, RecogniserInputKeepsTheAspectOfTheLineWithItsMargin) {
  struct Case {
    std::size_t w, h;
    std::int64_t width;
  };
  // 24 rows + 2 x 6 = 36: 100 x 48 / 36 = 133.3; 48 + 2 x 12 = 72: 101 x 48 / 72 = 67.3. A line
  // under 24 rows gets a tenth of its height: 20 + 2 x 2 = 24: 100 x 48 / 24 = 200.
  for (const auto& c :
       {Case{100, 24, 134}, Case{10, 100, 8}, Case{5000, 20, 3200}, Case{101, 48, 68}, Case{100, 20, 200}}) {
    ocr_ort::WorkImage crop{c.w, c.h, std::vector<float>(c.w * c.h * 3, 255.0f)};
    auto tensor = ocr_ort::recognition_tensor(crop);
    EXPECT_EQ(tensor.shape, (std::vector<std::int64_t>{1, 3, 48, c.width})) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(tensor.floats().front(), 1.0f);
  }
  // A crop black in its top row and white below: the margin above repeats the black row.
  ocr_ort::WorkImage crop{100, 24, std::vector<float>(100 * 24 * 3, 255.0f)};
  std::fill_n(crop.pixels.begin(), 100 * 3, 0.0f);
  auto tensor = ocr_ort::recognition_tensor(crop);
  EXPECT_FLOAT_EQ(tensor.floats().front(), -1.0f);
  EXPECT_FLOAT_EQ(tensor.floats().back(), 1.0f);
}

// The recogniser's input is the line with its margin scaled as resize_bilinear
// scales it, each channel in a plane of its own, levels 0..255 put on -1..1:
// scaled to another width, and kept at its own (32 rows with 8 above and 8
// below make the 48).
TEST_F(OcrOrt, RecogniserInputHoldsTheScaledLineChannelByChannel) {
  struct Case {
    std::size_t w, h, margin;
  };
  for (const auto& c : {Case{30, 24, 6}, Case{40, 32, 8}}) {
    ocr_ort::WorkImage crop{c.w, c.h, {}};
    for (std::size_t y = 0; y < c.h; ++y) {
      for (std::size_t x = 0; x < c.w; ++x) {
        for (std::size_t ch = 0; ch < 3; ++ch) {
          crop.pixels.push_back(static_cast<float>((7 * x + 13 * y + 50 * ch) % 256));
        }
      }
    }
    ocr_ort::WorkImage margined{c.w, c.h + 2 * c.margin, {}};
    for (std::size_t y = 0; y < margined.height; ++y) {
      const std::size_t from = std::min(y < c.margin ? 0 : y - c.margin, c.h - 1);
      const auto row = crop.pixels.begin() + static_cast<std::ptrdiff_t>(from * c.w * 3);
      margined.pixels.insert(margined.pixels.end(), row, row + static_cast<std::ptrdiff_t>(c.w * 3));
    }
    const auto tensor = ocr_ort::recognition_tensor(crop);
    ASSERT_EQ(tensor.shape.size(), 4U);
    const auto width = static_cast<std::size_t>(tensor.shape[3]);
    const auto scaled = ocr_ort::resize_bilinear(margined, width, 48);
    const std::size_t plane = width * 48;
    const auto& values = tensor.floats();
    ASSERT_EQ(values.size(), plane * 3);
    for (std::size_t i = 0; i < plane; ++i) {
      for (std::size_t ch = 0; ch < 3; ++ch) {
        ASSERT_EQ(values[ch * plane + i], (scaled.pixels[i * 3 + ch] / 255.0f - 0.5f) * 2.0f)
            << c.w << "x" << c.h << " pixel " << i << " channel " << ch;
      }
    }
  }
}

// ---- whole frames ----

TEST_F(OcrOrt, LatinRecogniserReplacesCloseReadsOfLatinLinesOnly) {
  const auto picture = fx::bar_picture(dir_.file("bar.png"));
  EnvGuard full("ORVIX_OCR_ROI", "full");
  struct Case {
    const char* what;
    std::vector<fx::Step> main;
    std::optional<std::vector<fx::Step>> latin;
    std::vector<OcrLine> lines;
  };
  const Case cases[] = {
      {"within the margin", {{1, 0.8f}, {2, 0.8f}}, {{{1, 0.71f}, {2, 0.71f}}}, {{"xy", 0.71f}}},
      {"outside the margin", {{1, 0.8f}, {2, 0.8f}}, {{{1, 0.69f}, {2, 0.69f}}}, {{"ab", 0.8f}}},
      {"a Chinese character", {{3, 0.8f}, {1, 0.8f}}, {{{1, 1.0f}, {2, 1.0f}}}, {{"\u4e2da", 0.8f}}},
      {"an empty Latin read", {{1, 0.8f}}, {{{0, 1.0f}}}, {{"a", 0.8f}}},
      {"no Latin pair", {{1, 0.8f}}, std::nullopt, {{"a", 0.8f}}},
      {"below the minimum score", {{1, 0.4f}}, {{{1, 1.0f}}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder per case: the sessions are cached by the recogniser's path.
    auto folder = fx::model_folder(dir_.file("m" + std::to_string(n++)), c.main);
    if (c.latin) fx::add_latin(folder, *c.latin);
    EnvGuard onnx("ORVIX_OCR_ONNX", folder);
    auto lines = ocr_ort::recognize_frames(picture);
    ASSERT_EQ(lines.size(), c.lines.size()) << c.what;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, c.lines[i].text) << c.what;
      EXPECT_NEAR(lines[i].score, c.lines[i].score, 1e-6) << c.what;
    }
  }
  // "0" switches the Latin pair off; the minimum score is a setting.
  auto folder = fx::model_folder(dir_.file("off"), {{1, 0.45f}});
  fx::add_latin(folder, {{1, 1.0f}});
  EnvGuard onnx("ORVIX_OCR_ONNX", folder);
  EnvGuard latin_off("ORVIX_OCR_LATIN", " 0 "), floor("ORVIX_OCR_MIN_SCORE", "0.4");
  EXPECT_EQ(ocr_ort::recognize_frames(picture), (std::vector<OcrLine>{{"a", 0.45f}}));
}

// The recogniser's full-width punctuation becomes ASCII in a Latin line only.
TEST_F(OcrOrt, LatinLinesGetAsciiPunctuation) {
  const auto picture = fx::bar_picture(dir_.file("bar.png"));
  auto keys = fx::main_keys();
  keys[3] = "\uff1f";  // class 4: "？"
  keys[4] = "\uff0c";  // class 5: "，"
  struct Case {
    const char* folder;
    std::vector<fx::Step> steps;
    std::string text;
  };
  const Case cases[] = {
      {"latin", {{1, 0.9f}, {5, 0.9f}, {2, 0.9f}, {4, 0.9f}}, "a,b?"},
      {"chinese", {{3, 0.9f}, {5, 0.9f}, {1, 0.9f}, {4, 0.9f}}, "\u4e2d\uff0ca\uff1f"},
  };
  EnvGuard full("ORVIX_OCR_ROI", "full");
  for (const auto& c : cases) {
    const auto folder = fx::model_folder(dir_.file(c.folder), c.steps);
    fx::write_keys(folder + "/ppocr_keys_v1.txt", keys);
    EnvGuard onnx("ORVIX_OCR_ONNX", folder);
    const auto lines = ocr_ort::recognize_frames(picture);
    ASSERT_EQ(lines.size(), 1u) << c.folder;
    EXPECT_EQ(lines[0].text, c.text) << c.folder;
  }
}

TEST_F(OcrOrt, ModelFilesAreFoundByTheirSettingsAndNames) {
  auto folder = fx::model_folder(dir_.file("m"), {{1, 0.9f}});
  EXPECT_FALSE(ocr_ort::model_paths());
  EXPECT_FALSE(ocr_ort::available());
  {
    EnvGuard model("ORVIX_OCR_MODEL", folder);
    auto files = ocr_ort::model_paths();
    ASSERT_TRUE(files);
    EXPECT_EQ(files->det, folder + "/det.onnx");
    EXPECT_EQ(files->keys, folder + "/ppocr_keys_v1.txt");
    EXPECT_FALSE(files->latin);
    EXPECT_TRUE(ocr_ort::available());
  }
  EnvGuard onnx("ORVIX_OCR_ONNX", folder);
  fx::add_latin(folder, {{1, 0.9f}});
  auto other = dir_.file("explicit.onnx");
  fs::copy_file(folder + "/rec.onnx", other);
  {
    EnvGuard rec("ORVIX_OCR_REC", other), missing_det("ORVIX_OCR_DET", dir_.file("none.onnx"));
    auto files = ocr_ort::model_paths();
    ASSERT_TRUE(files);
    EXPECT_EQ(files->rec, other);
    EXPECT_EQ(files->det, folder + "/det.onnx");
    EXPECT_FALSE(files->latin);  // the Latin pair is looked for beside the recogniser
  }
  ASSERT_TRUE(ocr_ort::model_paths()->latin);
  EXPECT_EQ(ocr_ort::model_paths()->latin->rec, folder + "/latin_rec.onnx");
  for (auto [name, value] : {std::pair{"ORVIX_OCR_ORT", "Off"}, {"ORVIX_OCR_DEMO", "1"}, {"ORVIX_OCR_DECODE", "no"}}) {
    EnvGuard off(name, value);
    EXPECT_FALSE(ocr_ort::available()) << name;
  }
  fs::remove(folder + "/rec.onnx");
  EXPECT_FALSE(ocr_ort::available());
}

// The recogniser's classes are the CTC blank, one per key and the space: a key
// list of any other length is refused, with its reason, before any picture
// is read with it; the real recogniser's file declares its 6,625 classes.
TEST_F(OcrOrt, KeyListMustNameEachClassOfTheRecogniser) {
  EXPECT_EQ(asr_onnx::runtime::declared_output_shape(testing::runtime_path("ocr-rec")),
            (std::vector<std::int64_t>{-1, -1, 6625}));
  EXPECT_FALSE(asr_onnx::runtime::declared_output_shape(testing::runtime_path("ocr-keys")));
  EXPECT_FALSE(asr_onnx::runtime::declared_output_shape(dir_.file("none.onnx")));

  while (ocr_ort::take_ready_again()) {
    // what earlier loads left to hear
  }
  const auto picture = fx::bar_picture(dir_.file("bar.png"));
  const auto folder = fx::model_folder(dir_.file("m"), {{1, 0.9f}}, 1200);  // 1,202 classes
  const auto keys = folder + "/ppocr_keys_v1.txt";
  EnvGuard onnx("ORVIX_OCR_ONNX", folder), full("ORVIX_OCR_ROI", "full");
  EXPECT_EQ(ocr_ort::key_list_problem(), std::nullopt);
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> keys;  // none: no key file
    std::string problem;
  };
  const Case cases[] = {
      {"absent", std::nullopt,
       "key list absent: none of ppocr_keys_v1.txt, keys.txt, charset.txt in " + folder},
      {"empty", std::vector<std::string>{}, "key list blank: " + keys + " holds no key"},
      {"blank lines", std::vector<std::string>(1200, " "), "key list blank: " + keys + " holds no key"},
      {"short", fx::main_keys(1100),
       "key list short: " + keys + " holds 1100 keys, the recogniser reads 1200 (1202 classes)"},
      {"mismatched", fx::main_keys(1201),
       "key list mismatched: " + keys + " holds 1201 keys, the recogniser reads 1200 (1202 classes)"},
  };
  for (const auto& c : cases) {
    fs::remove(keys);
    if (c.keys) fx::write_keys(keys, *c.keys);
    EXPECT_EQ(ocr_ort::key_list_problem(), c.problem) << c.what;
    if (c.keys) {
      EXPECT_EQ(error_of([&] { ocr_ort::recognize_frames(picture); }), c.problem) << c.what;
    }
  }
  // Mended, the list reads; the refusal it had is heard of once.
  fx::write_keys(keys, fx::main_keys(1200));
  EXPECT_EQ(ocr_ort::key_list_problem(), std::nullopt);
  EXPECT_TRUE(ocr_ort::take_ready_again());
  EXPECT_FALSE(ocr_ort::take_ready_again());
  EXPECT_EQ(ocr_ort::recognize_frames(picture), (std::vector<OcrLine>{{"a", 0.9f}}));
  EXPECT_FALSE(ocr_ort::take_ready_again());
}

TEST_F(OcrOrt, SessionsAreAdmittedOnTheCpuAndReloadedAfterEvictionOrAFailedFrame) {
  const auto picture = fx::bar_picture(dir_.file("bar.png"));
  auto folder = fx::model_folder(dir_.file("m"), {{1, 0.9f}});
  EnvGuard onnx("ORVIX_OCR_ONNX", folder), full("ORVIX_OCR_ROI", "full");
  const auto mb = (fs::file_size(folder + "/det.onnx") + fs::file_size(folder + "/rec.onnx")) / 1048576 + 300;
  const std::string loaded = "ocr sessions loaded rec=" + folder + "/rec.onnx";

  testing::CaptureStderr log;
  EXPECT_EQ(ocr_ort::recognize_frames(picture).size(), 1u);
  EXPECT_EQ(ocr_ort::recognize_frames(picture).size(), 1u);
  auto residents = model_budget::status_json().at("residents");
  ASSERT_EQ(residents.size(), 1u) << residents.dump();
  EXPECT_EQ(residents[0].at("key"), "ocr-onnx");
  EXPECT_EQ(residents[0].at("mb"), mb);
  EXPECT_EQ(residents[0].at("vram"), false);
  EXPECT_EQ(count_of(log.text(), loaded), 1u);

  {
    EnvGuard budget("ORVIX_MODEL_BUDGET_MB", "100");
    model_budget::make_room("test", 100);
  }
  EXPECT_FALSE(model_budget::is_resident("ocr-onnx"));
  EXPECT_EQ(ocr_ort::recognize_frames(picture).size(), 1u);
  EXPECT_EQ(count_of(log.text(), loaded), 2u);

  // A frame failing while it holds the sessions leaves them to be loaded afresh.
  testing::write_text(dir_.file("broken.png"), "not a picture");
  EXPECT_NE(error_of([&] { ocr_ort::recognize_frames(dir_.file("broken.png")); }).find("decode"), std::string::npos);
  EXPECT_EQ(ocr_ort::recognize_frames(picture).size(), 1u);
  EXPECT_EQ(count_of(log.text(), loaded), 3u);
}

TEST_F(OcrOrt, FramesFailWithTheirCause) {
  const auto picture = fx::bar_picture(dir_.file("bar.png"));
  EXPECT_EQ(error_of([&] { ocr_ort::recognize_frames(picture); }), "ocr models not configured");

  auto few = fx::model_folder(dir_.file("few"), {{1, 0.9f}}, 999);
  {
    EnvGuard onnx("ORVIX_OCR_ONNX", few);
    EXPECT_EQ(error_of([&] { ocr_ort::recognize_frames(picture); }),
              "key list short: " + few + "/ppocr_keys_v1.txt holds 999 keys, at least 1000 needed");
  }
  auto half = fx::model_folder(dir_.file("half"), {{1, 0.9f}}, 1000, true);
  EnvGuard onnx("ORVIX_OCR_ONNX", half), full("ORVIX_OCR_ROI", "full");
  // 320 x 256 input pixels, a map of 160 x 128.
  EXPECT_NE(error_of([&] { ocr_ort::recognize_frames(picture); }).find("output maps holds 20480 values, 81920 needed"),
            std::string::npos);

  // The lines of a frame are read side by side: a line failing on any of the
  // readers fails the frame with its cause.
  const auto bars = dir_.file("bars.png");
  std::string four_bars = "null";
  for (int y : {20, 70, 120, 170}) {
    four_bars += ",drawbox=x=40:y=" + std::to_string(y) + ":w=240:h=24:color=white:t=fill";
  }
  testing::make_media({"-f", "lavfi", "-i", "color=c=black:s=320x240", "-vf", four_bars, "-frames:v", "1"}, bars);
  auto flat = fx::model_folder(dir_.file("flat"), {{1, 0.9f}});
  fx::scripted_recogniser(flat + "/rec.onnx", {{1, 0.9f}}, 1002, true);
  EnvGuard flat_onnx("ORVIX_OCR_ONNX", flat), readers("ORVIX_OCR_THREADS", "3");
  EXPECT_NE(error_of([&] { ocr_ort::recognize_frames(bars); }).find("recogniser output y has 2 dimensions"),
            std::string::npos);
}

// ---- the real PP-OCRv4 models ----

TEST_F(OcrOrt, RealModelsReadTextInTheBottomBandOfAFrameAndAllOfAPicture) {
  const auto bottom = dir_.file("bottom.jpg"), top = dir_.file("top.jpg");
  testing::make_text_picture(bottom, 1280, 720, {{"ORVIX 2024", 0.85, 80}});
  testing::make_text_picture(top, 1280, 720, {{"ORVIX 2024", 0.2, 80}});
  testing::make_text_picture(dir_.file("blank.jpg"), 1280, 720, {});
  EnvGuard onnx("ORVIX_OCR_ONNX", real_models(true));

  auto lines = ocr_ort::recognize_frames(bottom);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "ORVIX 2024");
  EXPECT_GT(lines[0].score, 0.8f);
  EXPECT_TRUE(ocr_ort::recognize_frames(top).empty());
  EXPECT_TRUE(ocr_ort::recognize_frames(dir_.file("blank.jpg")).empty());
  {
    // A still picture is read over all of it, whatever the band settings say.
    EnvGuard narrow("ORVIX_OCR_ROI_FRAC", "0.1");
    auto whole = ocr_ort::recognize_frames(top, ocr::FrameArea::whole);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].text, "ORVIX 2024");
    EXPECT_TRUE(ocr_ort::recognize_frames(top, ocr::FrameArea::caption_band).empty());
  }
  EnvGuard full("ORVIX_OCR_ROI", "full");
  lines = ocr_ort::recognize_frames(top);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "ORVIX 2024");
}

TEST_F(OcrOrt, RealModelsReadSeveralLinesInReadingOrder) {
  const auto picture = dir_.file("lines.png");
  testing::make_text_picture(picture, 1280, 720, {{"Second line here", 0.92, 40}, {"FIRST 123", 0.78, 48}});
  EnvGuard onnx("ORVIX_OCR_ONNX", real_models(false));
  auto lines = ocr_ort::recognize_frames(picture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "FIRST 123");
  EXPECT_EQ(lines[1].text, "Second line here");

  // Large titles over a whole picture, which the detector finds word by word,
  // are read as one line each, in order.
  struct Title {
    const char* file;
    int width, height;
    fx::Caption caption;
  };
  const Title titles[] = {
      {"jazz.png", 1080, 1350, {"Jazz Night Lisbon", "dejavu/DejaVuSans.ttf", 80, 0.3}},
      {"receipt.png", 1280, 720, {"Please keep every receipt", "dejavu/DejaVuSans.ttf", 72, 0.5, "black", "white"}},
  };
  for (const auto& t : titles) {
    const auto title = fx::caption_picture(dir_.file(t.file), t.width, t.height, t.caption);
    EXPECT_EQ(fx::texts_read(title, ocr::FrameArea::whole), std::vector<std::string>{t.caption.text}) << t.file;
  }

  // A page of lines, read side by side and of unlike lengths, comes out top to
  // bottom however the reads end.
  const std::vector<std::string> page_lines = {"Market opens at nine",     "TICKETS 48",
                                               "River stone garden bakery", "Door",
                                               "Winter music festival",    "Camera rocket summer velvet harvest"};
  std::vector<testing::DrawnText> drawn;
  for (std::size_t i = 0; i < page_lines.size(); ++i) {
    drawn.push_back({page_lines[i], 0.1 + 0.15 * static_cast<double>(i), 36});
  }
  const auto page = dir_.file("page.png");
  testing::make_text_picture(page, 1280, 720, drawn);
  EXPECT_EQ(fx::texts_read(page, ocr::FrameArea::whole), page_lines);
}

// Lines in several faces and sizes, light on dark and dark on light, read with
// the spaces between their words: pictures over the whole of them (text at the
// top and in the middle too), video frames in their caption band.
TEST_F(OcrOrt, RealModelsKeepTheGapsBetweenWords) {
  using ocr::FrameArea;
  struct Case {
    const char* file;
    int width, height;
    fx::Caption caption;
    FrameArea area;
  };
  const Case cases[] = {
      {"chef.jpg", 1280, 720, {"Interview with the head chef", "dejavu/DejaVuSans-Bold.ttf", 58, 0.85},
       FrameArea::caption_band},
      {"harbour.png", 960, 540,
       {"Harbour warehouse lease", "dejavu/DejaVuSerifCondensed.ttf", 24, 0.88, "white", "navy"},
       FrameArea::caption_band},
      {"lake.jpg", 1280, 720, {"A quiet morning by the lake", "dejavu/DejaVuSans.ttf", 22, 0.9},
       FrameArea::caption_band},
      {"part.jpg", 1920, 1080, {"Part four: the harbour", "dejavu/DejaVuSans.ttf", 72, 0.84, "yellow", "0x283040"},
       FrameArea::caption_band},
      {"notes.png", 1280, 720,
       {"Meeting notes for the spring term", "dejavu/DejaVuSansMono.ttf", 24, 0.12, "black", "white"},
       FrameArea::whole},
      {"tickets.jpg", 960, 540,
       {"Tickets 12.50 at the door", "dejavu/DejaVuSerifCondensed.ttf", 20, 0.5, "0x141440", "0xF0E8D0"},
       FrameArea::whole},
      {"market.png", 1080, 1350, {"Market opens at nine", "dejavu/DejaVuSans-Oblique.ttf", 58, 0.15},
       FrameArea::whole},
      {"library.jpg", 1280, 720, {"\u6b22\u8fce\u6765\u5230\u56fe\u4e66\u9986", "wqy/wqy-microhei.ttc", 40, 0.5},
       FrameArea::whole},
      {"station.jpg", 1280, 720,
       {"\u4e0b\u4e00\u7ad9\u4e2d\u592e\u8f66\u7ad9", "wqy/wqy-microhei.ttc", 36, 0.88, "white", "0x203040"},
       FrameArea::caption_band},
  };
  EnvGuard onnx("ORVIX_OCR_ONNX", real_models(false));
  for (const auto& c : cases) {
    const auto picture = fx::caption_picture(dir_.file(c.file), c.width, c.height, c.caption);
    EXPECT_EQ(fx::texts_read(picture, c.area), std::vector<std::string>{c.caption.text}) << c.file;
  }
}

// Pictures read at their own size and videos read as their analysis reads
// them (H.264 at a usual bitrate, keyframes at most 640 pixels wide, the
// caption band or, with the text elsewhere, the whole frame): words and digit
// groups keep their spaces in several faces and sizes, from small print to
// large titles, and Chinese lines come out whole.
TEST_F(OcrOrt, RealModelsReadPicturesAndVideoKeyframesWithTheirSpaces) {
  using ocr::FrameArea;
  struct Case {
    const char* file;
    int width, height;
    fx::Caption caption;
    const char* bitrate;  // empty for a picture
    FrameArea area;  // for a video, whole: the caption band widened by ORVIX_OCR_ROI=full
  };
  const Case cases[] = {
      {"bakery.png", 1280, 720, {"BAKERY OPEN DAILY", "dejavu/DejaVuSans-Bold.ttf", 48, 0.3}, "", FrameArea::whole},
      {"festival.jpg", 1920, 1080,
       {"SUMMER MUSIC FESTIVAL", "dejavu/DejaVuSerif-Bold.ttf", 40, 0.5, "0x141440", "0xF0E8D0"}, "",
       FrameArea::whole},
      {"small.png", 1920, 1080, {"Copper lantern 1440 meadow", "dejavu/DejaVuSerif.ttf", 14, 0.7}, "",
       FrameArea::whole},
      {"digits.png", 960, 540, {"8654 8152", "dejavu/DejaVuSansMono.ttf", 30, 0.4}, "", FrameArea::whole},
      {"garage.jpg", 1280, 720, {"Garage and Forest", "dejavu/DejaVuSansCondensed-Oblique.ttf", 18, 0.2}, "",
       FrameArea::whole},
      {"festival-zh.png", 1280, 720, {"\u590f\u5b63\u97f3\u4e50\u8282", "wqy/wqy-microhei.ttc", 28, 0.6}, "",
       FrameArea::whole},
      {"camera.mp4", 1920, 1080, {"Camera rocket", "dejavu/DejaVuSans.ttf", 72, 0.85}, "5M",
       FrameArea::caption_band},
      {"numbers.mp4", 1280, 720, {"8654 8152", "dejavu/DejaVuSans-Bold.ttf", 60, 0.88, "white", "navy"}, "2500k",
       FrameArea::caption_band},
      {"harvest.mp4", 854, 480,
       {"Summer near velvet Harvest garden harvest", "dejavu/DejaVuSans.ttf", 33, 0.86}, "1200k",
       FrameArea::caption_band},
      {"news-zh.mp4", 640, 360,
       {"\u6b22\u8fce\u6536\u770b\u665a\u95f4\u65b0\u95fb", "wqy/wqy-microhei.ttc", 30, 0.85}, "700k",
       FrameArea::caption_band},
      {"title.mp4", 1280, 720, {"Garage and Forest", "dejavu/DejaVuSans.ttf", 48, 0.15, "black", "0xC8D2E1"},
       "2500k", FrameArea::whole},
  };
  EnvGuard onnx("ORVIX_OCR_ONNX", real_models(false));
  for (const auto& c : cases) {
    std::string frame = dir_.file(c.file);
    if (std::string_view(c.bitrate).empty()) {
      fx::caption_picture(frame, c.width, c.height, c.caption);
    } else {
      frame = fx::caption_keyframe(frame, c.width, c.height, c.caption, c.bitrate);
      ASSERT_FALSE(frame.empty()) << c.file;
    }
    // A video frame's text beyond the caption band is read with the band widened to the whole frame.
    const bool video = !std::string_view(c.bitrate).empty();
    std::optional<EnvGuard> full;
    if (video && c.area == FrameArea::whole) full.emplace("ORVIX_OCR_ROI", "full");
    EXPECT_EQ(fx::texts_read(frame, video ? FrameArea::caption_band : c.area), std::vector<std::string>{c.caption.text})
        << c.file;
  }
}

// Narrow and doubled letters that fall into a neighbour's step of the
// recogniser ("Lobby mil", "https:/") come back from a wider read of their
// stretch, and single letters beside doubled ones stay single: dark lines on
// a light picture in several faces and sizes.
TEST_F(OcrOrt, RealModelsKeepNarrowAndDoubledLetters) {
  struct Case {
    const char* file;
    fx::Caption caption;
  };
  const Case cases[] = {
      {"mill-sans.png", {"Lobby mill", "dejavu/DejaVuSans.ttf", 16, 0.5, "black", "white"}},
      {"mill-serif.png", {"Lobby mill", "dejavu/DejaVuSerif.ttf", 23, 0.5, "black", "white"}},
      {"address.png", {"https://example.com/help", "dejavu/DejaVuSerif.ttf", 23, 0.5, "black", "white"}},
      {"account.png", {"reason account", "liberation/LiberationSans-Regular.ttf", 19, 0.5, "black", "white"}},
      {"kettle.png", {"little kettle", "dejavu/DejaVuSans.ttf", 19, 0.5, "black", "white"}},
      {"ribbon.png", {"ribbon satellite", "liberation/LiberationSerif-Regular.ttf", 16, 0.5, "black", "white"}},
      {"fossil.png", {"fossil artist", "dejavu/DejaVuSerif.ttf", 13, 0.5, "black", "white"}},
  };
  EnvGuard onnx("ORVIX_OCR_ONNX", real_models(false));
  for (const auto& c : cases) {
    const auto picture = fx::caption_picture(dir_.file(c.file), 640, 200, c.caption);
    EXPECT_EQ(fx::texts_read(picture, ocr::FrameArea::whole), std::vector<std::string>{c.caption.text}) << c.file;
  }
}

}  // namespace ocr_ort_test
}  // namespace orvix
