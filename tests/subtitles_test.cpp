// Subtitle export: the cue rules and the three formats as one table of exact
// texts, then "export.subtitles" over the real engine's standard streams.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "error.hpp"
#include "library_fixture.hpp"
#include "subtitles.hpp"

namespace orvix {
namespace subtitles_test {

using json = nlohmann::json;
using subtitles::SubtitleCue;

// Every field is taken as json, so a case can put null, a number or a fraction where text or a
// time belongs. All five keys are written each time; a row that lacks a key has to be spelled out
// as a json literal instead.
json row(json kind, json text, json label, json start, json end) {
  return {{"kind", kind}, {"text", text}, {"speakerLabel", label}, {"startMs", start}, {"endMs", end}};
}

// Turning a thrown Error into text lets one string comparison cover both a rendered file and a
// refused format. Other exception types pass through and fail the test.
std::string render_or_error(std::string_view format, const std::vector<SubtitleCue>& cues) {
  try {
    return subtitles::render_subtitles(format, cues);
  } catch (const Error& error) {
    return std::string("error: ") + error.what();
  }
}

TEST(Subtitles, CueRulesAndFormats) {
  struct Case {
    std::string name;
    std::vector<json> rows;
    std::string srt, vtt, txt;
  };
  // The texts are compared byte for byte, including how each format ends: SRT closes the last cue
  // with one line feed, VTT with a blank line, TXT with nothing. Times split by plain division:
  // 363723456 ms is 101 h (363600000) plus 123456 ms, so 2 min 3.456 s, printed as 101:02:03,456.
  // The hour field simply grows wider past 99.
  const std::vector<Case> cases = {
      {"two lines, one with a speaker",
       {row("utterance", "Hello", "Speaker 1", 0, 1500), row("utterance", "World", nullptr, 1500, 3000)},
       "1\n00:00:00,000 --> 00:00:01,500\n[Speaker 1] Hello\n\n2\n00:00:01,500 --> 00:00:03,000\nWorld\n",
       "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\n[Speaker 1] Hello\n\n00:00:01.500 --> 00:00:03.000\nWorld\n\n",
       "[Speaker 1] Hello\nWorld"},
      {"no rows", {}, "", "WEBVTT\n\n", ""},
      {"kinds: three kept, null and missing kept, others and case variants left out",
       {row("speech", "a", nullptr, 0, 1), row("document_body", "b", nullptr, 1, 2), row("correct", "x", nullptr, 2, 3),
        row("Utterance", "x", nullptr, 2, 3), row(nullptr, "c", nullptr, 3, 4),
        json{{"text", "d"}, {"startMs", 4}, {"endMs", 5}}, row(7, "e", nullptr, 5, 6)},
       "1\n00:00:00,000 --> 00:00:00,001\na\n\n2\n00:00:00,001 --> 00:00:00,002\nb\n\n"
       "3\n00:00:00,003 --> 00:00:00,004\nc\n\n4\n00:00:00,004 --> 00:00:00,005\nd\n\n"
       "5\n00:00:00,005 --> 00:00:00,006\ne\n",
       "WEBVTT\n\n00:00:00.000 --> 00:00:00.001\na\n\n00:00:00.001 --> 00:00:00.002\nb\n\n"
       "00:00:00.003 --> 00:00:00.004\nc\n\n00:00:00.004 --> 00:00:00.005\nd\n\n00:00:00.005 --> 00:00:00.006\ne\n\n",
       "a\nb\nc\nd\ne"},
      {"blank texts take no number; labels trimmed or dropped when blank",
       {row("utterance", " \u3000", "A", 0, 10), row("utterance", nullptr, "A", 0, 10),
        row("utterance", "\u00a0hi\n", "  Ann  ", 10, 20), row("utterance", "yo", " \t", 20, 30),
        row("utterance", "x", 5, 30, 40)},
       "1\n00:00:00,010 --> 00:00:00,020\n[Ann] hi\n\n2\n00:00:00,020 --> 00:00:00,030\nyo\n\n"
       "3\n00:00:00,030 --> 00:00:00,040\nx\n",
       "WEBVTT\n\n00:00:00.010 --> 00:00:00.020\n[Ann] hi\n\n00:00:00.020 --> 00:00:00.030\nyo\n\n"
       "00:00:00.030 --> 00:00:00.040\nx\n\n",
       "[Ann] hi\nyo\nx"},
      {"ends at or before the start last 1 ms; unreadable times",
       {row("utterance", "eq", nullptr, 5000, 5000), row("utterance", "back", nullptr, 5000, 10),
        row("utterance", "frac", nullptr, 2.5, "9"), row("utterance", "huge", nullptr, 18446744073709551615ull, 7),
        json{{"kind", "speech"}, {"text", "bare"}}},
       "1\n00:00:05,000 --> 00:00:05,001\neq\n\n2\n00:00:05,000 --> 00:00:05,001\nback\n\n"
       "3\n00:00:00,000 --> 00:00:00,001\nfrac\n\n4\n00:00:00,000 --> 00:00:00,007\nhuge\n\n"
       "5\n00:00:00,000 --> 00:00:00,001\nbare\n",
       "WEBVTT\n\n00:00:05.000 --> 00:00:05.001\neq\n\n00:00:05.000 --> 00:00:05.001\nback\n\n"
       "00:00:00.000 --> 00:00:00.001\nfrac\n\n00:00:00.000 --> 00:00:00.007\nhuge\n\n"
       "00:00:00.000 --> 00:00:00.001\nbare\n\n",
       "eq\nback\nfrac\nhuge\nbare"},
      {"hours without bound, rows kept in their order and overlaps, markup and line feeds as they are",
       {row("utterance", "<b>late</b> --> x", nullptr, 360000000, 363723456),
        row("utterance", "two\nlines", nullptr, 61001, 3599999),
        row("utterance", "two\nlines", nullptr, 61001, 3599999)},
       "1\n100:00:00,000 --> 101:02:03,456\n<b>late</b> --> x\n\n2\n00:01:01,001 --> 00:59:59,999\ntwo\nlines\n\n"
       "3\n00:01:01,001 --> 00:59:59,999\ntwo\nlines\n",
       "WEBVTT\n\n100:00:00.000 --> 101:02:03.456\n<b>late</b> --> x\n\n00:01:01.001 --> 00:59:59.999\ntwo\nlines\n\n"
       "00:01:01.001 --> 00:59:59.999\ntwo\nlines\n\n",
       "<b>late</b> --> x\ntwo\nlines\ntwo\nlines"},
  };
  // One cue list feeds all three renderers, so the cue rules must hold before any format is
  // chosen. The mixed-case names show that the format is matched without regard to case, and the
  // error repeats it in lower case. The space in "SRT " is kept and makes it unknown. The "no
  // rows" case runs the refusals too, so a bad format fails even when there is nothing to write.
  for (const auto& c : cases) {
    const auto cues = subtitles::cues_from_segments(c.rows);
    EXPECT_EQ(render_or_error("srt", cues), c.srt) << c.name;
    EXPECT_EQ(render_or_error("VTT", cues), c.vtt) << c.name;
    EXPECT_EQ(render_or_error("Txt", cues), c.txt) << c.name;
    EXPECT_EQ(render_or_error("ass", cues), "error: unsupported export format: ass") << c.name;
    EXPECT_EQ(render_or_error("", cues), "error: unsupported export format: ") << c.name;
    EXPECT_EQ(render_or_error("SRT ", cues), "error: unsupported export format: srt ") << c.name;
  }
}

TEST(Subtitles, CuesNeverEndAtOrBeforeTheirStart) {
  const auto cues = subtitles::cues_from_segments(std::vector<json>{
      row("utterance", "max", nullptr, INT64_MAX, INT64_MAX), row("utterance", "neg", nullptr, -5, -10)});
  // Stopping here on a wrong count keeps the indexed checks below from reading past the end.
  ASSERT_EQ(cues.size(), 2u);
  // One millisecond after INT64_MAX would overflow, so at this limit the end stays equal to the
  // start.
  EXPECT_EQ(cues[0], (SubtitleCue{"max", INT64_MAX, INT64_MAX}));
  // An end of -10 lies before the start of -5, so the end is moved to one millisecond after the
  // start: -5 + 1 = -4.
  EXPECT_EQ(cues[1], (SubtitleCue{"neg", -5, -4}));
  // A negative time prints as 0 (the library never stores one).
  EXPECT_EQ(subtitles::render_subtitles("srt", {cues[1]}), "1\n00:00:00,000 --> 00:00:00,000\nneg\n");
}

TEST(Subtitles, ExportOverStdio) {
  testing::Library lib;
  lib.add_asset("a1", "talk.m4a");
  // The rows go in out of time order and with creation times that disagree with it: 'World' is
  // inserted and created before 'Hello', and 'late' is created first of the utterances. The
  // expected order follows start_ms. The chapter row must not become a cue, and the spaces around
  // the speaker label must be trimmed.
  lib.conn.exec(
      "INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-1', 'a1', ' Speaker 1 ');"
      "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, speaker_id, created_at) VALUES "
      "('s2', 'a1', 1500, 3000, 'utterance', 'World', NULL, '2024-01-01 00:00:01'),"
      "('s1', 'a1', 0, 1500, 'utterance', 'Hello', 'spk-1', '2024-01-01 00:00:02'),"
      "('c1', 'a1', 0, 1500, 'chapter', 'Intro', NULL, '2024-01-01 00:00:00'),"
      "('h1', 'a1', 400000000, 400000000, 'speech', 'late', NULL, '2024-01-01 00:00:00');");
  struct Case {
    json params;
    json reply;
  };
  // The reply echoes a text format as the client wrote it ("SRT"), while a number or a missing
  // format falls back to "srt". An asset id without rows gives an empty export and not an error,
  // but a missing or non-text id is refused. 400000000 ms is 111 h (399600000) plus 400 s, hence
  // 111:06:40, and its equal end is stretched by 1 ms.
  const std::vector<Case> cases = {
      {{{"assetId", "a1"}, {"format", "SRT"}},
       {{"format", "SRT"},
        {"content",
         "1\n00:00:00,000 --> 00:00:01,500\n[Speaker 1] Hello\n\n2\n00:00:01,500 --> 00:00:03,000\nWorld\n\n"
         "3\n111:06:40,000 --> 111:06:40,001\nlate\n"},
        {"cueCount", 3}}},
      {{{"assetId", "a1"}, {"format", "txt"}},
       {{"format", "txt"}, {"content", "[Speaker 1] Hello\nWorld\nlate"}, {"cueCount", 3}}},
      {{{"assetId", "a1"}, {"format", 5}},
       {{"format", "srt"},
        {"content",
         "1\n00:00:00,000 --> 00:00:01,500\n[Speaker 1] Hello\n\n2\n00:00:01,500 --> 00:00:03,000\nWorld\n\n"
         "3\n111:06:40,000 --> 111:06:40,001\nlate\n"},
        {"cueCount", 3}}},
      {{{"assetId", "nobody"}, {"format", "vtt"}}, {{"format", "vtt"}, {"content", "WEBVTT\n\n"}, {"cueCount", 0}}},
      {{{"assetId", "nobody"}}, {{"format", "srt"}, {"content", ""}, {"cueCount", 0}}},
      {{{"assetId", "a1"}, {"format", "ASS"}}, {{"error", "unsupported export format: ass"}}},
      {{{"format", "srt"}}, {{"error", "assetId required"}}},
      {{{"assetId", 1}}, {{"error", "assetId required"}}},
  };
  std::string input;
  // The request id is the index of its case, so a reply finds its case by id and not by its
  // position in the output. dump() without an indent writes no raw line feed, which keeps each
  // request on one line.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    input += json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "export.subtitles"}, {"params", cases[i].params}}.dump() +
             "\n";
  }
  // The whole input is handed over at once and the output is read after the engine has ended. On a
  // bad exit code its error stream becomes the failure message.
  auto out = testing::run_engine({}, input, {{"ORVIX_DATA_DIR", lib.data}});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::istringstream lines(out.out);
  // Counts the reply lines; without it a request that got no answer would pass unnoticed, since
  // the loop checks only the lines that came.
  std::size_t seen = 0;
  for (std::string line; std::getline(lines, line); ++seen) {
    auto reply = json::parse(line);
    auto i = reply["id"].get<std::size_t>();
    // The id comes from the engine, so it is checked before it is used as an index.
    ASSERT_LT(i, cases.size());
    // An error is reduced to its message so that both kinds of reply fit the one expected json;
    // the error code is not compared.
    json got = reply.contains("error") ? json{{"error", reply["error"]["message"]}} : reply["result"];
    EXPECT_EQ(got, cases[i].reply) << cases[i].params;
  }
  EXPECT_EQ(seen, cases.size());
}

}  // namespace subtitles_test
}  // namespace orvix
