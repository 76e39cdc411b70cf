// How well in-process text reading keeps the words of on-screen text apart,
// with the real PP-OCRv4 models, on three sets drawn by
// bench/make-text-pictures.py: "tune" (the set the reading's margin, scale and
// word-gap rule were chosen on), "judge" (other seeds, words, every Latin face
// of the installed font packages, noisier backgrounds; never tuned on) and
// "opposite" (text no space may be put into: digit groups, identifiers,
// narrow letters, e-mail addresses, URLs, times, dates, Chinese), and "mixed"
// and "mixed-judge" (punctuation lines and Chinese beside Latin words and
// codes; the rule's punctuation and script boundaries were chosen on the first
// and judged on the second). Pictures go
// through the engine's picture road (`tasks::picture_stills`: the frame read is
// at most 1280 px wide) and are read over the whole frame; videos (H.264,
// 1080p to 360p) go through its keyframe road (`media::sample_video_keyframes`,
// at most 640 px wide) and each keyframe is read in the caption band (the
// videos whose text lies there) and over the whole frame. Only lines at least
// 12 px tall in the frame read are counted (a picture's lines drawn smaller
// than that once it is scaled are left out and their number printed). For each set and reading it prints
// the lines read exactly, the character error rate with spaces and without
// them, the lines read with a space inside a word (their letters right, a
// space more than drawn), the share of the pictures' words a full-text search would find in what
// was read (unicode61 tokens: runs of letters and digits, case folded), and the
// goal; with --verbose every line that was not read exactly, with --set NAME
// only that set. Two further sets, drawn by bench/make-text-pages.py, hold
// text-heavy pages (slides, screenshot-like pages, A4 scans) and 1080p and
// 720p subtitle videos: "pages" (the set the long-line rule was chosen on) and
// "pages-judge" (other seeds and words, never tuned on). A page is scored line
// by line, each drawn line against the line read nearest to it, and its
// figures are also given per kind of page.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "json_line.hpp"
#include "llama_bench.hpp"
#include "media/media.hpp"
#include "ocr_ort.hpp"
#include "process.hpp"
#include "tasks/stages.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace {

namespace fs = std::filesystem;
namespace ocr_ort = orvix::ocr_ort;
using json = nlohmann::json;

constexpr double kExactGoal = 0.95;
constexpr double kCerGoal = 0.01;
constexpr double kSearchGoal = 0.98;
constexpr double kPagesSearchGoal = 0.99;
constexpr int kLeastReadPx = 12;
constexpr double kPictureFrameWidth = 1280.0;

std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::u32string without_spaces(std::u32string text) {
  std::erase(text, U' ');
  return text;
}

// The words a unicode61 full-text index makes of a text: runs of letters and
// digits (anything outside ASCII counts as a letter), ASCII case folded.
std::vector<std::u32string> tokens(const std::string& text) {
  std::vector<std::u32string> out(1);
  for (char32_t c : orvix::util::to_utf32(text)) {
    const bool word = c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (word) out.back() += (c >= 'A' && c <= 'Z') ? c + 32 : c;
    else if (!out.back().empty()) out.emplace_back();
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

struct Tally {
  std::size_t lines = 0, exact = 0;
  std::size_t chars = 0, edits = 0;
  std::size_t chars_bare = 0, edits_bare = 0;
  std::size_t words = 0, found = 0;
  std::size_t zh_lines = 0, zh_exact = 0;
  std::size_t spaced = 0;  // drawn lines read with a space the drawing has not
  double exact_rate() const { return lines == 0 ? 0.0 : double(exact) / double(lines); }
  double cer() const { return chars == 0 ? 0.0 : double(edits) / double(chars); }
  double cer_bare() const { return chars_bare == 0 ? 0.0 : double(edits_bare) / double(chars_bare); }
  double found_rate() const { return words == 0 ? 0.0 : double(found) / double(words); }
  json to_json() const {
    return {{"lines", lines},           {"exact", exact},       {"cer", cer()}, {"cer_without_spaces", cer_bare()},
            {"words", words},           {"wordsFound", found},  {"zhLines", zh_lines}, {"zhExact", zh_exact},
            {"spacedInsideWords", spaced}};
  }
};

// One frame's reading against its lines: the lines read are matched to the
// drawn ones, and the error rates are taken over both joined by a space.
void score(Tally& tally, const json& item, const std::vector<orvix::ocr::OcrLine>& read, bool verbose) {
  const auto drawn = item.at("lines").get<std::vector<std::string>>();
  const bool zh = item.at("lang") == "zh";
  std::string drawn_text, read_text;
  for (const auto& line : drawn) drawn_text += (drawn_text.empty() ? "" : " ") + line;
  for (const auto& line : read) read_text += (read_text.empty() ? "" : " ") + line.text;
  std::size_t exact = 0;
  if (read_text == drawn_text) {
    exact = drawn.size();
  } else {
    for (const auto& line : drawn) {
      exact += std::any_of(read.begin(), read.end(), [&](const auto& r) { return r.text == line; }) ? 1 : 0;
    }
  }
  for (const auto& line : drawn) {
    const auto want_line = orvix::util::to_utf32(line);
    tally.spaced += std::any_of(read.begin(), read.end(), [&](const auto& r) {
                      const auto got_line = orvix::util::to_utf32(r.text);
                      return without_spaces(got_line) == without_spaces(want_line) &&
                             std::count(got_line.begin(), got_line.end(), U' ') >
                                 std::count(want_line.begin(), want_line.end(), U' ');
                    })
                        ? 1
                        : 0;
  }
  tally.lines += drawn.size();
  tally.exact += exact;
  if (zh) {
    tally.zh_lines += drawn.size();
    tally.zh_exact += exact;
  }
  const auto want = orvix::util::to_utf32(drawn_text), got = orvix::util::to_utf32(read_text);
  tally.chars += want.size();
  tally.edits += edit_distance(want, got);
  tally.chars_bare += without_spaces(want).size();
  tally.edits_bare += edit_distance(without_spaces(want), without_spaces(got));
  const auto read_words = tokens(read_text);
  const std::set<std::u32string> index(read_words.begin(), read_words.end());
  for (const auto& word : tokens(drawn_text)) {
    ++tally.words;
    tally.found += index.contains(word) ? 1 : 0;
  }
  if (verbose && exact < drawn.size()) {
    std::printf("  %-13s %2dpx %-38s want \"%s\"\n  %-13s %4s %-38s read \"%s\"\n",
                item.at("file").get<std::string>().c_str(), item.at("read_px").get<int>(),
                item.at("font").get<std::string>().c_str(), drawn_text.c_str(), "", "", "", read_text.c_str());
  }
}

bool pages_set(const std::string& set) { return set.starts_with("pages"); }

// A page's lines, each scored against the line read nearest to it (the least
// edits): a page's reading order is the detector's, not the drawing's. Lines
// under 12 px in the frame read are left out and counted.
void score_page(Tally& tally, Tally& kind, std::size_t& too_small, const json& item,
                const std::vector<orvix::ocr::OcrLine>& read, bool verbose) {
  const auto drawn = item.at("lines").get<std::vector<std::string>>();
  const auto px = item.at("line_px").get<std::vector<int>>();
  std::vector<std::u32string> got;
  std::string read_text;
  for (const auto& line : read) {
    got.push_back(orvix::util::to_utf32(line.text));
    read_text += " " + line.text;
  }
  const auto read_words = tokens(read_text);
  const std::set<std::u32string> index(read_words.begin(), read_words.end());
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    if (px.at(k) < kLeastReadPx) {
      ++too_small;
      continue;
    }
    const auto want = orvix::util::to_utf32(drawn[k]);
    std::size_t best = want.size(), best_bare = without_spaces(want).size();
    const std::u32string* nearest = nullptr;
    for (const auto& line : got) {
      const auto edits = edit_distance(want, line);
      if (edits >= best) continue;
      best = edits;
      nearest = &line;
      best_bare = edit_distance(without_spaces(want), without_spaces(line));
    }
    const bool spaced = nearest != nullptr && without_spaces(*nearest) == without_spaces(want) &&
                        std::count(nearest->begin(), nearest->end(), U' ') > std::count(want.begin(), want.end(), U' ');
    std::size_t words = 0, found = 0;
    for (const auto& word : tokens(drawn[k])) {
      ++words;
      found += index.contains(word) ? 1 : 0;
    }
    for (Tally* t : {&tally, &kind}) {
      ++t->lines;
      t->exact += best == 0 ? 1 : 0;
      t->chars += want.size();
      t->edits += best;
      t->chars_bare += without_spaces(want).size();
      t->edits_bare += best_bare;
      t->spaced += spaced ? 1 : 0;
      t->words += words;
      t->found += found;
    }
    if (verbose && best != 0) {
      std::printf("  %-17s %2dpx %-30s want \"%s\"\n  %-17s %4s %-30s read \"%s\"\n",
                  item.at("file").get<std::string>().c_str(), px[k], item.at("fonts").at(k).get<std::string>().c_str(),
                  drawn[k].c_str(), "", "", "", nearest == nullptr ? "" : orvix::util::to_utf8(*nearest).c_str());
    }
  }
}

fs::path fixtures(const fs::path& checkout, const std::string& set) {
  const char* home = std::getenv("HOME");
  const fs::path dir = fs::path(home != nullptr ? home : "/tmp") / (".cache/orvix-bench/ocr-text-" + set);
  const auto script = checkout / (pages_set(set) ? "bench/make-text-pages.py" : "bench/make-text-pictures.py");
  // Made again when the drawing script is newer than the set. The set is
  // drawn in a folder of this run's own and put in place whole, so that two
  // runs drawing it at once neither remove the other's files nor read a set
  // half drawn.
  if (!fs::exists(dir / "manifest.json") || fs::last_write_time(script) > fs::last_write_time(dir / "manifest.json")) {
    const auto drawing = fs::path(dir.string() + fmt::format(".drawing-{}", ::getpid()));
    fs::remove_all(drawing);
    orvix::process::Command python("/usr/bin/python3");
    python.args = {script.string(), drawing.string(), set};
    auto out = orvix::process::run(python);
    if (!out.success()) {
      fs::remove_all(drawing);
      throw std::runtime_error(script.filename().string() + ": " + out.err);
    }
    const auto stale = fs::path(dir.string() + fmt::format(".stale-{}", ::getpid()));
    std::error_code ec;
    fs::rename(dir, stale, ec);
    fs::rename(drawing, dir, ec);
    if (ec) fs::remove_all(drawing);
    fs::remove_all(stale);
  }
  return dir;
}

struct Readings {
  Tally pictures, band, whole;
  std::size_t too_small = 0;
  // A pages set's figures per kind of page and reading.
  std::map<std::string, Tally> kinds;
};

Readings read_set(const fs::path& dir, bool verbose, bool pictures_only) {
  const auto manifest = json::parse(orvix::util::read_file((dir / "manifest.json").string()).value());
  const auto keyframes = fs::temp_directory_path() / ("bench-ocr-text-keyframes-" + std::to_string(::getpid()));
  Readings r;
  for (const auto& item : manifest) {
    const auto file = (dir / item.at("file").get<std::string>()).string();
    const bool page = item.contains("page");
    auto scored = [&](Tally& tally, const char* reading, const std::vector<orvix::ocr::OcrLine>& read) {
      if (!page) return score(tally, item, read, verbose);
      auto& kind = r.kinds[item.at("page").get<std::string>() + " " + reading];
      std::size_t too_small = 0;
      score_page(tally, kind, too_small, item, read, verbose);
      if (&tally == &r.pictures || &tally == &r.whole) r.too_small += too_small;
    };
    if (item.at("kind") == "picture" && page) {
      const auto frame = (keyframes / "picture.jpg").string();
      fs::create_directories(keyframes);
      const auto still = orvix::tasks::picture_stills(file, orvix::media::probe(file).json,
                                                      (keyframes / "thumb.jpg").string(), frame);
      if (!still) throw std::runtime_error("no frame of " + file);
      if (verbose) std::printf(" picture %s\n", item.at("file").get<std::string>().c_str());
      scored(r.pictures, "pictures", ocr_ort::recognize_frames(frame, orvix::ocr::FrameArea::whole));
      continue;
    }
    if (item.at("kind") == "picture") {
      // The picture's frame is scaled to at most 1280 px wide: its print with it.
      const double scale = std::min(1.0, kPictureFrameWidth / item.at("width").get<double>());
      if (item.at("read_px").get<double>() * scale < kLeastReadPx) {
        r.too_small += item.at("lines").size();
        continue;
      }
      const auto frame = (keyframes / "picture.jpg").string();
      fs::create_directories(keyframes);
      const auto still = orvix::tasks::picture_stills(file, orvix::media::probe(file).json,
                                                      (keyframes / "thumb.jpg").string(), frame);
      if (!still) throw std::runtime_error("no frame of " + file);
      if (verbose) std::printf(" picture\n");
      score(r.pictures, item, ocr_ort::recognize_frames(frame, orvix::ocr::FrameArea::whole), verbose);
      continue;
    }
    if (pictures_only) continue;
    const auto samples = orvix::media::sample_video_keyframes(file, keyframes.string(), 2000);
    if (samples.empty()) throw std::runtime_error("no keyframe of " + file);
    const auto& frame = samples.front().path;
    if (item.at("band").get<bool>()) {
      if (verbose) std::printf(" video band\n");
      scored(r.band, "videoBand", ocr_ort::recognize_frames(frame, orvix::ocr::FrameArea::caption_band));
    }
    if (verbose) std::printf(" video whole frame\n");
    scored(r.whole, "videoWhole", ocr_ort::recognize_frames(frame, orvix::ocr::FrameArea::whole));
  }
  fs::remove_all(keyframes);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    bool verbose = false, pictures_only = false;
    std::vector<std::string> sets = {"tune", "judge", "opposite", "mixed", "mixed-judge", "pages", "pages-judge"};
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--verbose") == 0) verbose = true;
      else if (std::strcmp(argv[i], "--pictures") == 0) pictures_only = true;
      else if (std::strcmp(argv[i], "--set") == 0 && i + 1 < argc) sets = {argv[++i]};
      else throw std::runtime_error(std::string("unknown argument ") + argv[i]);
    }
    ::setenv("ORT_DYLIB_PATH", orvix::bench::fetched("ort-lib").c_str(), 0);
    // The sessions' threads are fixed, not taken from the machine's cores, so
    // that machines of other sizes run the same computation.
    ::setenv("ORVIX_OCR_THREADS", "2", 0);
    const auto det_path = orvix::bench::fetched("ocr-det");
    ::setenv("ORVIX_OCR_ONNX", fs::path(det_path).parent_path().c_str(), 1);
    const auto checkout = fs::path(ORVIX_ENGINE_BIN).parent_path().parent_path();

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::vector<orvix::bench::Goal> goals;
    std::printf("%-11s %-18s %6s %6s %7s %7s %10s %8s %6s %7s\n", "set", "reading", "lines", "exact", "exact%", "cer%",
                "cer_bare%", "words%", "zh", "spaced");
    for (const auto& set : sets) {
      const auto dir = fixtures(checkout, set);
      if (verbose) std::printf("%s:\n", set.c_str());
      const auto start = std::chrono::steady_clock::now();
      const auto r = read_set(dir, verbose, pictures_only);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      for (const auto& [name, key, tally] : {std::tuple{"pictures", "pictures", &r.pictures},
                                             std::tuple{"video band", "videoBand", &r.band},
                                             std::tuple{"video whole frame", "videoWhole", &r.whole}}) {
        std::printf("%-11s %-18s %6zu %6zu %7.1f %7.2f %10.2f %8.1f %3zu/%zu %7zu\n", set.c_str(), name, tally->lines,
                    tally->exact, 100.0 * tally->exact_rate(), 100.0 * tally->cer(), 100.0 * tally->cer_bare(),
                    100.0 * tally->found_rate(), tally->zh_exact, tally->zh_lines, tally->spaced);
        out[set][key] = tally->to_json();
        goals.push_back(orvix::bench::at_least(set + "." + key + ".exact", tally->exact_rate(), kExactGoal));
        goals.push_back(orvix::bench::at_most(set + "." + key + ".cer", tally->cer(), kCerGoal));
        goals.push_back(orvix::bench::at_most(set + "." + key + ".spacedInsideWords",
                                              static_cast<double>(tally->spaced), 0.0));
      }
      goals.push_back(orvix::bench::at_least(set + ".pictures.wordsFound", r.pictures.found_rate(),
                                             pages_set(set) ? kPagesSearchGoal : kSearchGoal));
      for (const auto& [kind, tally] : r.kinds) {
        std::printf("%-11s   %-16s %6zu %6zu %7.1f %7.2f %10.2f %8.1f %7s %7zu\n", set.c_str(), kind.c_str(),
                    tally.lines, tally.exact, 100.0 * tally.exact_rate(), 100.0 * tally.cer(),
                    100.0 * tally.cer_bare(), 100.0 * tally.found_rate(), "", tally.spaced);
        out[set]["byPage"][kind] = tally.to_json();
      }
      out[set]["seconds"] = orvix::bench::rounded(secs);
      out[set]["picturesLinesUnder12px"] = r.too_small;
      std::printf("%-6s %zu picture line(s) under %d px in the frame read left out; %.1f s\n", set.c_str(),
                  r.too_small, kLeastReadPx, secs);
    }
    std::printf("goal (each set and reading, lines 12 px and taller in the frame read): exact at least %.0f%%, cer "
                "with spaces at most %.0f%%; pictures' words found at least %.0f%% (%.0f%% on pages)\n",
                100.0 * kExactGoal, 100.0 * kCerGoal, 100.0 * kSearchGoal, 100.0 * kPagesSearchGoal);
    orvix::bench::print_json_line("ocr_text", goals, out);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ocr_text: %s\n", e.what());
    return 1;
  }
}
