// Where a line's reading puts a space: from the gap in the line's ink between
// two characters read next to each other, judged by what stands on either
// side (letters and digits, marks such as , : . ( ), Chinese beside Latin),
// on drawn glyphs read by scripted recognisers, and with the real PP-OCRv4
// models on generated pictures and video keyframes: spaces beside
// punctuation and between the scripts come back, and none goes into digit
// groups, times, dates, addresses or words.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "asr_onnx/runtime.hpp"
#include "model_budget.hpp"
#include "ocr_fixture.hpp"
#include "ocr_ort.hpp"
#include "support.hpp"
#include "util/unicode.hpp"

namespace orvix {
namespace ocr_gaps_test {

namespace fx = testing::ocr;
using testing::EnvGuard;

class OcrGaps : public ::testing::Test {
 protected:
  OcrGaps() { model_budget::reset_for_tests(); }
  ~OcrGaps() override { model_budget::reset_for_tests(); }

  EnvGuard ort_{"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")};
  testing::ClearedSettings cleared_{fx::kSettings};
  testing::TempDir dir_;
};

// The keys the drawn lines are read with (decoding takes any list that fits
// the recogniser's classes).
std::vector<std::string> gap_keys() {
  return {"a", "b", "4", "6", ".", ":", "(", ")", "_", "-", "$", "\u4e2d", "\uff0c"};
}

// How a drawn character's ink lies in a crop 40 rows high: letters and digits
// fill rows 8..31 (the band of the line's ink), a full stop its bottom rows, a
// colon its top and bottom rows, a dash its middle rows, brackets and Chinese
// rise above and below the band, an underscore lies under it.
struct Glyph {
  std::string text;
  std::size_t gap_before = 0;  // blank columns after the glyph before
  bool spoken_space_before = false;  // the recogniser emits a space before it
  float heard_before = 0.0f;  // short of that, the space class's value in the step before it
  std::size_t late = 0;  // steps past its middle the recogniser reads it at
  std::size_t early = 0;  // steps before its middle the recogniser reads it at
  std::string heard_as;  // what the recogniser emits at its step, where not the glyph itself
  std::string rated_beside;  // a class the recogniser rates second at that step, at 0.05
};

struct Shape {
  std::size_t width;
  std::vector<std::pair<std::size_t, std::size_t>> rows;  // [first, last]
};

Shape shape_of(const std::string& text) {
  if (text == "." || text == "\uff0c") return {4, {{28, 31}}};
  if (text == ":") return {4, {{8, 11}, {28, 31}}};
  if (text == "-") return {8, {{18, 21}}};
  if (text == "(" || text == ")") return {4, {{4, 35}}};
  if (text == "_") return {16, {{34, 36}}};
  if (text == "\u4e2d") return {28, {{4, 35}}};
  return {16, {{8, 31}}};
}

// A patch of the scene behind the line: columns [from, to) over the crop's
// whole height at `level`.
struct Patch {
  std::size_t from = 0, to = 0;
  float level = 255.0f;
};

// The line drawn dark on light (over `patch`, if any) with a step every 4
// columns, read by a recogniser that emits each glyph at the step over its
// middle; with `edge_rows` the crop's bottom rows are dark all across, as
// where it takes in the edge of a box the line is set on.
std::string read_drawn(const std::string& folder, const std::vector<Glyph>& glyphs,
                       std::optional<Patch> patch = std::nullopt, std::size_t edge_rows = 0) {
  namespace rt = asr_onnx::runtime;
  constexpr std::size_t kHeight = 40, kStep = 4, kEdge = 12;
  const auto keys = gap_keys();
  auto key = [&](const std::string& text) {
    return static_cast<int>(std::find(keys.begin(), keys.end(), text) - keys.begin()) + 1;
  };
  std::size_t width = 2 * kEdge;
  for (const auto& g : glyphs) width += g.gap_before + shape_of(g.text).width;
  width = (width + kStep - 1) / kStep * kStep;
  ocr_ort::WorkImage crop{width, kHeight, std::vector<float>(width * kHeight * 3, 255.0f)};
  if (patch) {
    for (std::size_t y = 0; y < kHeight; ++y) {
      for (std::size_t x = patch->from; x < std::min(patch->to, width); ++x) {
        std::fill_n(crop.pixels.begin() + static_cast<std::ptrdiff_t>((y * width + x) * 3), 3, patch->level);
      }
    }
  }
  std::fill(crop.pixels.end() - static_cast<std::ptrdiff_t>(edge_rows * width * 3), crop.pixels.end(), 0.0f);
  std::vector<fx::Step> steps(width / kStep, fx::Step{0, 1.0f});
  const int space = static_cast<int>(keys.size()) + 1;
  std::size_t left = kEdge;
  for (const auto& g : glyphs) {
    left += g.gap_before;
    const auto shape = shape_of(g.text);
    for (const auto& [first, last] : shape.rows) {
      for (std::size_t y = first; y <= last; ++y) {
        std::fill_n(crop.pixels.begin() + static_cast<std::ptrdiff_t>((y * width + left) * 3), shape.width * 3, 0.0f);
      }
    }
    const std::size_t step = (left + shape.width / 2) / kStep + g.late - g.early;
    if (g.spoken_space_before) steps.at(step - 1) = {space, 0.9f};
    if (g.heard_before > 0.0f) steps.at(step - 1) = {0, 0.9f, space, g.heard_before};
    const int cls = g.heard_as.empty() ? key(g.text) : g.heard_as == " " ? space : key(g.heard_as);
    steps.at(step) = g.rated_beside.empty() ? fx::Step{cls, 0.9f} : fx::Step{cls, 0.9f, key(g.rated_beside), 0.05f};
    left += shape.width;
  }
  auto session = rt::load_session(fx::scripted_recogniser(folder + "/rec.onnx", steps, space + 1), 1);
  return ocr_ort::ctc_decode(session, keys, crop).first;
}

// Glyphs of a text as drawn: each character `tight` columns after the one
// before, a space in the text drawn as `wide` columns.
std::vector<Glyph> drawn(const std::string& text, std::size_t tight = 4, std::size_t wide = 14) {
  std::vector<Glyph> out;
  std::size_t gap = 0;
  for (char32_t c : util::to_utf32(text)) {
    if (c == U' ') {
      gap = wide;
      continue;
    }
    std::string piece;
    util::append_utf8(piece, c);
    out.push_back({piece, out.empty() ? 0 : gap == 0 ? tight : gap});
    gap = 0;
  }
  return out;
}

// A word's gap after , : . ) and before ( or beside a dash is a space, and a
// gap between Chinese and Latin is one when it is wider than the gaps between
// the Chinese characters; gaps no wider than the line's own letter spacing
// are none, nor is a word's gap between two Chinese characters, nor a
// moderate one inside a number ("4.6", "4-6"). After a full stop a gap a
// space's width wider than the gap before it is one too, however narrow
// against the letter spacing, and the rows of a box's edge under the line
// change none of this. A space the recogniser emits where an underscore's
// ink runs on unbroken is dropped.
TEST_F(OcrGaps, SpacesFollowTheInkBesideMarksAndBetweenScripts) {
  struct Case {
    const char* what;
    std::vector<Glyph> glyphs;
    std::string text;
    std::size_t edge_rows = 0;
  };
  auto underscore_spoken = drawn("ab_ab", 0);
  underscore_spoken[2].spoken_space_before = true;
  // A full stop read a step past its ink, in the gap after it.
  auto stop_read_late = drawn("ab. ab", 4, 10);
  stop_read_late[2].late = 1;
  auto address_stop_read_late = drawn("ab.ab");
  address_stop_read_late[2].late = 1;
  // Letters set 6 apart: a full stop 2 after its word, a space's width
  // further from the next than from the word (a gap under twice the
  // spacing), and one set as far from either side (an address in a wide
  // bold face, its gaps under twice the spacing of 7).
  const std::vector<Glyph> spaced_stop = {{"a"}, {"b", 6}, {".", 2}, {"a", 10}, {"b", 6}};
  const std::vector<Glyph> wide_address_stop = {{"a"}, {"b", 7}, {".", 10}, {"a", 12}, {"b", 7}};
  auto spaced_stop_read_early = std::vector<Glyph>{{"a"}, {"b", 7}, {".", 4}, {"a", 12}, {"b", 7}};
  spaced_stop_read_early[2].early = 1;
  const Case cases[] = {
      {"after a colon", drawn("ab: ab"), "ab: ab"},
      {"after a colon, before a dollar", drawn("ab: $46"), "ab: $46"},
      {"a colon inside a time", drawn("46:46"), "46:46"},
      {"a full stop inside an address", drawn("ab.ab"), "ab.ab"},
      {"after an abbreviation's full stop", drawn("ab. ab"), "ab. ab"},
      {"after a full stop read past its ink", stop_read_late, "ab. ab"},
      {"a full stop inside an address read past its ink", address_stop_read_late, "ab.ab"},
      {"a full stop a space further from the next word than from its own", spaced_stop, "ab. ab"},
      {"a full stop as far from either side of it", wide_address_stop, "ab.ab"},
      {"a full stop read before its ink", spaced_stop_read_early, "ab. ab"},
      {"after a full stop over the edge of a box", drawn("ab. ab"), "ab. ab", 4},
      {"a full stop inside an address over the edge of a box", drawn("ab.ab"), "ab.ab", 4},
      {"decimal point with a moderate gap stays a number", {{"4"}, {"6", 4}, {".", 4}, {"4", 14}, {"6", 4}}, "46.46"},
      {"before and after brackets", drawn("ab (ab) ab"), "ab (ab) ab"},
      {"brackets close up", drawn("ab(ab)"), "ab(ab)"},
      {"a dash between words", drawn("ab - ab"), "ab - ab"},
      {"a dash inside a date", drawn("46-46-46"), "46-46-46"},
      {"Chinese then Latin", drawn("\u4e2d\u4e2d ab", 3, 10), "\u4e2d\u4e2d ab"},
      {"Latin then Chinese", drawn("ab \u4e2d\u4e2d", 3, 10), "ab \u4e2d\u4e2d"},
      {"Chinese beside Latin, set tight", drawn("\u4e2d\u4e2dab\u4e2d", 3), "\u4e2d\u4e2dab\u4e2d"},
      {"two Chinese characters far apart", drawn("\u4e2d\u4e2d \u4e2d", 3, 20), "\u4e2d\u4e2d\u4e2d"},
      {"a full-width comma in a Latin line", drawn("ab\uff0c ab"), "ab\uff0c ab"},
      {"a full-width comma in a Chinese line", drawn("\u4e2d\uff0c ab", 3), "\u4e2d\uff0cab"},
      {"a digit group's gap", drawn("4646 4646", 4, 18), "4646 4646"},
      {"an underscore the recogniser heard as a space", underscore_spoken, "ab_ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_drawn(dir_.path(), c.glyphs, std::nullopt, c.edge_rows), c.text) << c.what;
}

// One blank run is one gap: where the recogniser reads the second of a
// doubled letter past its ink, the pairs either side of it find the same run,
// and it goes to the pair the recogniser leaned further towards a space in; a
// word's gap between two of one letter stays.
TEST_F(OcrGaps, OneBlankRunIsOneGap) {
  struct Case {
    const char* what;
    std::vector<Glyph> glyphs;
    std::string text;
  };
  auto lean = [](std::vector<Glyph> glyphs, std::size_t at, float heard) {
    glyphs.at(at).heard_before = heard;
    return glyphs;
  };
  auto doubled = drawn("abaa bab");
  doubled.at(3).late = 4;
  doubled.at(3).heard_before = 0.05f;
  doubled.at(4).heard_before = 0.2f;
  auto leaning_before_the_second = doubled;
  leaning_before_the_second.at(3).heard_before = 0.2f;
  leaning_before_the_second.at(4).heard_before = 0.05f;
  const Case cases[] = {
      {"a doubled letter's second read past its ink", doubled, "abaa bab"},
      {"the recogniser leaning towards a space before the second", leaning_before_the_second, "aba abab"},
      {"a word's gap between two of one letter", lean(drawn("aba abab"), 3, 0.05f), "aba abab"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_drawn(dir_.path(), c.glyphs), c.text) << c.what;
}

// Between two letters a gap is a word's by the ink and by the space class
// together: the more the recogniser leaned towards a space, the narrower the
// gap may be, and a gap barely wider than the letters' own stays none
// whatever was heard. The ink is told from the background by the background
// beside it: a patch of the scene as dark as half the letters' contrast,
// behind some of the words, hides none of the gaps it lies behind.
TEST_F(OcrGaps, WordGapsBetweenLettersWeighTheInkAndTheSpaceHeard) {
  struct Case {
    const char* what;
    std::vector<Glyph> glyphs;
    std::string text;
    std::optional<Patch> patch;
  };
  auto heard = [](std::vector<Glyph> glyphs, std::size_t at, float value) {
    glyphs.at(at).heard_before = value;
    return glyphs;
  };
  const Case cases[] = {
      {"a gap under twice the letters' heard faintly", heard(drawn("abab abab", 4, 7), 4, 0.05f), "abab abab"},
      {"the same gap heard barely", heard(drawn("abab abab", 4, 7), 4, 0.012f), "abababab"},
      {"a gap barely wider than the letters' heard faintly", heard(drawn("abab abab", 4, 5), 4, 0.05f),
       "abababab"},
      {"a word's gap over a dark patch of the scene", drawn("abab abab abab", 4, 20), "abab abab abab",
       Patch{40, 200, 110.0f}},
      {"letters over a dark patch of the scene", drawn("abababab abab", 4, 20), "abababab abab",
       Patch{40, 200, 110.0f}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_drawn(dir_.path(), c.glyphs, c.patch), c.text) << c.what;
}

// Lines of punctuation, of Chinese beside Latin words and codes (outlined
// over a patch of the scene as dark or as light as the outline, and after a
// doubled letter), and of text no space may go into, drawn in several faces
// and read as pictures and as video keyframes through the real models.
TEST_F(OcrGaps, RealModelsReadPunctuationScriptsAndUnbrokenText) {
  struct Case {
    const char* file;
    fx::Caption caption;
    const char* bitrate;  // empty for a picture
  };
  const Case cases[] = {
      {"price.png", {"Price: $48.65 (incl. tax)", "dejavu/DejaVuSans.ttf", 36, 0.5}, ""},
      {"contact.png", {"Contact: anna.berg@example.com", "dejavu/DejaVuSerif.ttf", 32, 0.3, "black", "white"}, ""},
      {"opens.png", {"Opens 09:45, closes 18:30.", "dejavu/DejaVuSans-Bold.ttf", 32, 0.7}, ""},
      {"flight.png", {"\u822a\u73ed CA1107 \u767b\u673a\u53e3 B8", "wqy/wqy-microhei.ttc", 40, 0.5}, ""},
      {"room.mp4", {"\u4f1a\u8bae\u5ba4 Room 301", "wqy/wqy-microhei.ttc", 64, 0.85}, "2500k"},
      {"invoice.png", {"Invoice number 48213", "dejavu/DejaVuSans.ttf", 30, 0.5, "black", "0xF0E8D0"}, ""},
      {"wallet.png", {"Wallet lobby 5881 1160", "dejavu/DejaVuSerif.ttf", 30, 0.5}, ""},
      {"date.mp4", {"2024-05-01 09:45", "dejavu/DejaVuSans-Bold.ttf", 56, 0.85, "white", "navy"}, "2500k"},
      {"names.png", {"user_id file_name", "dejavu/DejaVuSerif.ttf", 52, 0.5}, ""},
      {"count.png", {"user_id total_count", "dejavu/DejaVuSans-Oblique.ttf", 64, 0.4, "black", "white"}, ""},
      {"values.mp4", {"user_id max_value", "dejavu/DejaVuSerif-BoldItalic.ttf", 40, 0.85}, "2500k"},
      {"notes.png", {"\u4f1a\u8bae\u8bb0\u5f55\u5df2\u7ecf\u4fdd\u5b58", "wqy/wqy-microhei.ttc", 36, 0.5}, ""},
      // Outlined letters over a patch of the scene as dark (or as light) as
      // their outline, running behind the gaps between the scripts.
      {"outlined.png",
       {"\u8f66\u6b21 D7 \u5019\u8f66\u5ba4", "wqy/wqy-microhei.ttc", 72, 0.5, "white", "0x96786E", "black",
        "drawbox=x=0:y=362:w=1280:h=24:color=black:t=fill"},
       ""},
      {"outlined-dark.png",
       {"\u8f66\u6b21 D7 \u5019\u8f66\u5ba4", "wqy/wqy-microhei.ttc", 72, 0.5, "black", "0x96786E", "white",
        "drawbox=x=0:y=362:w=1280:h=24:color=white:t=fill"},
       ""},
      // A doubled letter before the gap: the recogniser reads its second
      // letter past its ink.
      {"hall.png", {"Hall \u68c0\u7968\u53e3", "wqy/wqy-microhei.ttc", 24, 0.5}, ""},
      {"hall-entrance.png", {"Hall \u5165\u53e3", "wqy/wqy-microhei.ttc", 44, 0.5, "white", "0x283040"}, ""},
  };
  EnvGuard onnx("ORVIX_OCR_ONNX", fx::real_model_folder(dir_.file("models"), false));
  for (const auto& c : cases) {
    std::string frame = dir_.file(c.file);
    const bool video = !std::string_view(c.bitrate).empty();
    if (video) {
      frame = fx::caption_keyframe(frame, 1280, 720, c.caption, c.bitrate);
      ASSERT_FALSE(frame.empty()) << c.file;
    } else {
      fx::caption_picture(frame, 1280, 720, c.caption);
    }
    EXPECT_EQ(fx::texts_read(frame, video ? ocr::FrameArea::caption_band : ocr::FrameArea::whole),
              std::vector<std::string>{c.caption.text})
        << c.file;
  }
}

// An underscore the recogniser hears as a space: the stroke along the line's
// foot joins the words, and the character it rated beside the space is read
// there; where it rated none, its space stays and the words are still apart.
TEST_F(OcrGaps, AStrokeAlongTheFootReadsAsTheCharacterRatedBesideTheSpace) {
  struct Case {
    const char* what;
    std::string rated_beside;
    const char* text;
  };
  const Case cases[] = {
      {"underscore rated beside the space", "_", "ab_ba"},
      {"nothing else rated", "", "ab ba"},
  };
  for (const auto& c : cases) {
    auto glyphs = drawn("ab_ba");
    for (auto& g : glyphs) {
      if (g.text != "_") continue;
      g.heard_as = " ";
      g.rated_beside = c.rated_beside;
    }
    EXPECT_EQ(read_drawn(dir_.path(), glyphs), c.text) << c.what;
  }
}

// Identifiers at 12 and 13 px in an 854 x 480 H.264 video over a grainy
// scene, whose underscore the recogniser hears as a space; the ink still
// shows the stroke along the foot joining the words. The word space beside
// an underscore stays.
TEST_F(OcrGaps, RealModelsKeepUnderscoresTooFaintToRead) {
  struct Case {
    const char* file;
    const char* text;
    const char* font;
    int font_px;
  };
  const Case cases[] = {
      {"load-total.mp4", "load_total(items)", "dejavu/DejaVuSans-Oblique.ttf", 12},
      {"next-size.mp4", "next_size(buf)", "dejavu/DejaVuSerif-Bold.ttf", 12},
      {"copy-list.mp4", "copy_list", "dejavu/DejaVuSansCondensed-BoldOblique.ttf", 12},
      {"send-data.mp4", "send_data row_index", "dejavu/DejaVuSansCondensed-BoldOblique.ttf", 13},
      {"user-port.mp4", "user_port path", "dejavu/DejaVuSans-Oblique.ttf", 12},
  };
  EnvGuard onnx("ORVIX_OCR_ONNX", fx::real_model_folder(dir_.file("models"), false));
  for (const auto& c : cases) {
    const fx::Caption caption{c.text, c.font, c.font_px, 0.85, "white", "0x283040", "", "noise=alls=24:allf=t"};
    const auto frame = fx::caption_keyframe(dir_.file(c.file), 854, 480, caption, "1200k");
    ASSERT_FALSE(frame.empty()) << c.file;
    EXPECT_EQ(fx::texts_read(frame, ocr::FrameArea::caption_band), std::vector<std::string>{c.text}) << c.file;
  }
}

// Long lines of a page in a regular face at 19 and 22 px, 80 to 100
// characters across a 1280 x 720 picture: read in one run, the recogniser
// hears next to no space along them, and the ink alone left words run
// together ("close,field", "project,double").
TEST_F(OcrGaps, RealModelsKeepTheWordGapsOfLongLines) {
  struct Case {
    const char* file;
    fx::Caption caption;
  };
  const Case cases[] = {
      {"pocket.png",
       {"country city source 1825 carry early single pocket. Quick collect today against weather return",
        "liberation/LiberationSans-Regular.ttf", 19, 0.5, "black", "white"}},
      {"village.png",
       {"timber again health capital. Create under village, signal mother ground. Growth course train wonder",
        "liberation/LiberationSans-Regular.ttf", 19, 0.5, "black", "white"}},
      {"field.png",
       {"Clear final social street member close, field doctor level morning include. Before around",
        "liberation/LiberationSans-Regular.ttf", 22, 0.5, "black", "white"}},
      {"double.png",
       {"region period project, double. Camera early city teacher house beyond include trade",
        "liberation/LiberationSans-Regular.ttf", 19, 0.5, "black", "white"}},
      {"camera.png",
       {"region period project, double. Camera early city teacher house beyond include trade",
        "liberation/LiberationSans-Regular.ttf", 22, 0.5, "black", "white"}},
      {"leader.png",
       {"Office daily today moment centre branch include create water leader. After forward second",
        "liberation/LiberationSans-Regular.ttf", 19, 0.5, "black", "white"}},
  };
  EnvGuard onnx("ORVIX_OCR_ONNX", fx::real_model_folder(dir_.file("models"), false));
  for (const auto& c : cases) {
    const auto frame = fx::caption_picture(dir_.file(c.file), 1280, 720, c.caption);
    EXPECT_EQ(fx::texts_read(frame, ocr::FrameArea::whole), std::vector<std::string>{c.caption.text}) << c.file;
  }
}

// Subtitles over a scene that changes along the line, read as video
// keyframes through the real models: a patch of the scene lighter than the
// rest lies behind some of the words, and the gaps in front of it stay
// words' gaps.
TEST_F(OcrGaps, RealModelsKeepWordGapsOverAPatchOfTheScene) {
  struct Case {
    const char* file;
    fx::Caption caption;
  };
  const Case cases[] = {
      {"service.mp4",
       {"Today printer service power market manager", "dejavu/DejaVuSans.ttf", 14, 0.5, "white", "0x701828", "black",
        "drawbox=x=290:y=0:w=110:h=360:color=0xE078A8:t=fill"}},
      {"service-narrow.mp4",
       {"Today printer service power market manager", "dejavu/DejaVuSans.ttf", 14, 0.5, "white", "0x701828", "black",
        "drawbox=x=300:y=0:w=80:h=360:color=0xE078A8:t=fill"}},
  };
  EnvGuard onnx("ORVIX_OCR_ONNX", fx::real_model_folder(dir_.file("models"), false));
  for (const auto& c : cases) {
    const auto frame = fx::caption_keyframe(dir_.file(c.file), 640, 360, c.caption, "700k");
    ASSERT_FALSE(frame.empty()) << c.file;
    EXPECT_EQ(fx::texts_read(frame, ocr::FrameArea::whole), std::vector<std::string>{c.caption.text}) << c.file;
  }
}

// Lines that end in a full stop or a comma right after their last word, as
// the paragraph lines of a page and subtitles do, read through the real
// models: the detector's box can end short of the mark, which stands apart
// from the word, or right at its ink, and the recogniser keeps the mark only
// with some background after it. Lines ending in a letter gain no mark. The
// short lines (read in one run) lost the mark or read their comma as a full
// stop.
TEST_F(OcrGaps, RealModelsKeepTheMarkAtALinesEnd) {
  struct Case {
    const char* file;
    fx::Caption caption;
  };
  const Case cases[] = {
      {"water.png",
       {"Owner distance section direct simple second course power large picture example upper water.",
        "liberation/LiberationSans-Regular.ttf", 22, 0.5, "0x202020", "0xE8ECEC"}},
      {"police.png",
       {"safety growth behind surface 1769 number follow period settle beyond student police.",
        "liberation/LiberationSans-Regular.ttf", 22, 0.5, "0x202020", "0xE8ECEC"}},
      {"player.png",
       {"bridge autumn safety answer action garden change double player.", "dejavu/DejaVuSans.ttf", 23, 0.5,
        "0x202020", "0xE8ECEC"}},
      {"village.png",
       {"holiday police coast action report holiday forward. Contract building present village,",
        "dejavu/DejaVuSans.ttf", 23, 0.5, "0x202020", "0xE8ECEC"}},
      {"fiction.png",
       {"Empire hammer tablet, thunder fabric fiction.", "dejavu/DejaVuSans.ttf", 20, 0.5, "white", "0x303030",
        "black"}},
      {"olive.png",
       {"Thread spider novel editor falcon wooden olive,", "liberation/LiberationSans-Regular.ttf", 16, 0.5,
        "white", "0x303030", "black"}},
      {"compare.png",
       {"below close history river 1713, customer colour. Friend inside final before player season compare",
        "liberation/LiberationSans-Regular.ttf", 22, 0.5, "0x202020", "0xE8ECEC"}},
      {"upper.png",
       {"corner safety against table. Budget summer upper", "liberation/LiberationSans-Regular.ttf", 20, 0.5,
        "white", "0x303030", "black"}},
      {"mill.png",
       {"The river runs past the mill.", "liberation/LiberationSerif-Regular.ttf", 24, 0.5, "0x202020",
        "0xE8ECEC"}},
      {"six.png", {"Opens at nine, closes at six.", "dejavu/DejaVuSans.ttf", 24, 0.5, "0x202020", "0xE8ECEC"}},
      {"honey.png", {"Fresh bread and honey,", "dejavu/DejaVuSerif.ttf", 24, 0.5, "white", "0x303030", "black"}},
      {"teacher.png", {"Ask the teacher,", "dejavu/DejaVuSans-ExtraLight.ttf", 18, 0.5, "0x202020", "0xE8ECEC"}},
      {"hotel.png",
       {"Meet me at the hotel,", "liberation/LiberationSerif-Regular.ttf", 24, 0.5, "0xD0D8FF", "0x202848"}},
      {"basket.png",
       {"Bring the small basket", "liberation/LiberationSerif-Regular.ttf", 24, 0.5, "0x202020", "0xE8ECEC"}},
  };
  EnvGuard onnx("ORVIX_OCR_ONNX", fx::real_model_folder(dir_.file("models"), false));
  for (const auto& c : cases) {
    const auto frame = fx::caption_picture(dir_.file(c.file), 1280, 720, c.caption);
    EXPECT_EQ(fx::texts_read(frame, ocr::FrameArea::whole), std::vector<std::string>{c.caption.text}) << c.file;
  }
}

}  // namespace ocr_gaps_test
}  // namespace orvix
