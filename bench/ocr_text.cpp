// How well in-process text reading keeps the words of on-screen text apart:
// pictures drawn by bench/make-text-pictures.py (English and Chinese, several
// faces, 18 to 72 px, top, middle and bottom, light on dark and dark on light)
// read with the real PP-OCRv4 models both ways, over the whole picture (as
// pictures are read) and in the caption band (as video frames are, only the
// pictures whose text lies in that band). For each reading and language it
// prints the lines read exactly, the character error rate with spaces and
// without them, against the goal (at least 90 percent exact, at most 2 percent
// with spaces) and, with --verbose, every line that was not read exactly.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json_line.hpp"
#include "llama_bench.hpp"
#include "ocr_ort.hpp"
#include "process.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace {

namespace fs = std::filesystem;
namespace ocr_ort = orvix::ocr_ort;
using json = nlohmann::json;

constexpr double kExactGoal = 0.90;
constexpr double kCerGoal = 0.02;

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

struct Tally {
  std::size_t lines = 0, exact = 0;
  std::size_t chars = 0, edits = 0;
  std::size_t chars_bare = 0, edits_bare = 0;
  double exact_rate() const { return lines == 0 ? 0.0 : double(exact) / double(lines); }
  double cer() const { return chars == 0 ? 0.0 : double(edits) / double(chars); }
  double cer_bare() const { return chars_bare == 0 ? 0.0 : double(edits_bare) / double(chars_bare); }
  json to_json() const {
    return {{"lines", lines}, {"exact", exact}, {"cer", cer()}, {"cer_without_spaces", cer_bare()}};
  }
};

// One picture's reading against its lines: the lines read are matched to the
// drawn ones in order, and the error rates are taken over both joined by a space.
void score(Tally& tally, const std::vector<std::string>& drawn, const std::vector<orvix::ocr::OcrLine>& read,
           bool verbose, const std::string& file) {
  std::string drawn_text, read_text;
  for (const auto& line : drawn) drawn_text += (drawn_text.empty() ? "" : " ") + line;
  for (const auto& line : read) read_text += (read_text.empty() ? "" : " ") + line.text;
  tally.lines += drawn.size();
  std::size_t exact = 0;
  if (read_text == drawn_text) {
    exact = drawn.size();
  } else {
    for (const auto& line : drawn) {
      exact += std::any_of(read.begin(), read.end(), [&](const auto& r) { return r.text == line; }) ? 1 : 0;
    }
  }
  tally.exact += exact;
  const auto want = orvix::util::to_utf32(drawn_text), got = orvix::util::to_utf32(read_text);
  tally.chars += want.size();
  tally.edits += edit_distance(want, got);
  tally.chars_bare += without_spaces(want).size();
  tally.edits_bare += edit_distance(without_spaces(want), without_spaces(got));
  if (verbose && exact < drawn.size()) std::printf("  %-14s want \"%s\"\n  %-14s read \"%s\"\n", file.c_str(),
                                                   drawn_text.c_str(), "", read_text.c_str());
}

fs::path fixtures(const fs::path& checkout) {
  const char* home = std::getenv("HOME");
  const fs::path dir = fs::path(home != nullptr ? home : "/tmp") / ".cache/orvix-bench/ocr-text";
  const auto script = checkout / "bench/make-text-pictures.py";
  // Made again when the drawing script is newer than the set.
  if (!fs::exists(dir / "manifest.json") || fs::last_write_time(script) > fs::last_write_time(dir / "manifest.json")) {
    orvix::process::Command python("/usr/bin/python3");
    python.args = {script.string(), dir.string()};
    auto out = orvix::process::run(python);
    if (!out.success()) throw std::runtime_error("make-text-pictures.py: " + out.err);
  }
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const bool verbose = argc > 1 && std::strcmp(argv[1], "--verbose") == 0;
    ::setenv("ORT_DYLIB_PATH", orvix::bench::fetched("ort-lib").c_str(), 0);
    const auto det_path = orvix::bench::fetched("ocr-det");
    ::setenv("ORVIX_OCR_ONNX", fs::path(det_path).parent_path().c_str(), 1);
    const auto checkout = fs::path(ORVIX_ENGINE_BIN).parent_path().parent_path();
    const auto dir = fixtures(checkout);
    const auto manifest = json::parse(orvix::util::read_file((dir / "manifest.json").string()).value());

    struct Reading {
      const char* name;
      orvix::ocr::FrameArea area;
      Tally en, zh;
    };
    Reading readings[] = {{"whole picture", orvix::ocr::FrameArea::whole, {}, {}},
                          {"caption band", orvix::ocr::FrameArea::caption_band, {}, {}}};
    for (auto& reading : readings) {
      if (verbose) std::printf("%s:\n", reading.name);
      for (const auto& item : manifest) {
        if (reading.area == orvix::ocr::FrameArea::caption_band && !item.at("band").get<bool>()) continue;
        const auto file = item.at("file").get<std::string>();
        const auto lines = ocr_ort::recognize_frames((dir / file).string(), reading.area);
        auto& tally = item.at("lang") == "zh" ? reading.zh : reading.en;
        score(tally, item.at("lines").get<std::vector<std::string>>(), lines, verbose, file);
      }
    }

    std::printf("%-14s %-4s %6s %6s %8s %9s %11s\n", "reading", "lang", "lines", "exact", "exact%", "cer%",
                "cer_bare%");
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::vector<orvix::bench::Goal> goals;
    bool met = true;
    for (const auto& reading : readings) {
      for (const auto& [lang, tally] : {std::pair{"en", &reading.en}, std::pair{"zh", &reading.zh}}) {
        std::printf("%-14s %-4s %6zu %6zu %8.1f %9.2f %11.2f\n", reading.name, lang, tally->lines, tally->exact,
                    100.0 * tally->exact_rate(), 100.0 * tally->cer(), 100.0 * tally->cer_bare());
        out[reading.area == orvix::ocr::FrameArea::whole ? "whole" : "band"][lang] = tally->to_json();
      }
      met = met && reading.en.exact_rate() >= kExactGoal && reading.en.cer() <= kCerGoal;
      const std::string key = reading.area == orvix::ocr::FrameArea::whole ? "whole" : "band";
      goals.push_back(orvix::bench::at_least(key + "ExactEn", reading.en.exact_rate(), kExactGoal));
      goals.push_back(orvix::bench::at_most(key + "CerEn", reading.en.cer(), kCerGoal));
    }
    std::printf("goal (English, both readings): exact at least %.0f%%, cer with spaces at most %.0f%%: %s\n",
                100.0 * kExactGoal, 100.0 * kCerGoal, met ? "met" : "not met");
    orvix::bench::print_json_line("ocr_text", goals, out);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ocr_text: %s\n", e.what());
    return 1;
  }
}
