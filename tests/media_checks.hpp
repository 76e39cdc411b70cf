// For the tests of the features that run ffmpeg in the background: checks of
// the media files it wrote (the streams that ffprobe reads, the order of an
// MP4 file's top-level boxes), shell scripts that stand in for ffmpeg, and
// the runs that the recording ffmpeg of tests/doubles logged.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "media/media.hpp"
#include "support.hpp"

namespace orvix::testing {

// The type names of an MP4 file's top-level boxes, in file order.
inline std::vector<std::string> top_level_boxes(const std::string& path) {
  std::string data = read_text(path);
  std::vector<std::string> boxes;
  std::size_t pos = 0;
  while (pos + 8 <= data.size()) {
    std::uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(data[pos + i]);
    boxes.push_back(data.substr(pos + 4, 4));
    if (size == 1 && pos + 16 <= data.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | static_cast<unsigned char>(data[pos + i]);
    }
    if (size < 8) break;
    pos += size;
  }
  return boxes;
}

// ffprobe's stream objects by "codec_type" (the first of each type).
inline std::map<std::string, nlohmann::json> streams_by_type(const std::string& path) {
  std::map<std::string, nlohmann::json> out;
  auto doc = nlohmann::json::parse(media::probe(path).json);
  for (const auto& stream : doc.at("streams")) {
    out.emplace(stream.value("codec_type", ""), stream);
  }
  return out;
}

// An executable shell script in ffmpeg's place.
inline void write_script(const std::string& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Shell lines that hand every run without "-progress" (the encoder and
// filter lists) to the real ffmpeg and put the output path, without "file:",
// in $out.
inline const std::string kProgressRunsOnly =
    "case \" $* \" in *\" -progress \"*) ;; *) exec /usr/bin/ffmpeg \"$@\" ;; esac\n"
    "for a in \"$@\"; do out=$a; done\nout=${out#file:}\n";

inline std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The runs with "-progress" that the recording ffmpeg logged (FAKE_FFMPEG_LOG),
// each argument vector without the program.
inline std::vector<std::vector<std::string>> logged_progress_runs(const std::string& log) {
  std::vector<std::vector<std::string>> runs;
  for (const auto& line : lines_of(log)) {
    auto argv = nlohmann::json::parse(line).at("argv").get<std::vector<std::string>>();
    if (std::find(argv.begin(), argv.end(), "-progress") != argv.end()) runs.push_back(argv);
  }
  return runs;
}

}  // namespace orvix::testing
