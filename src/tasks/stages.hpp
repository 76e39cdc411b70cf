// The analysis stage runner: probes one claimed asset, makes its thumbnail,
// keyframes, speech audio, voice-activity regions and transcript or screen
// text, and returns what it found as one outcome. It writes only progress.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/write_connection.hpp"
#include "media/media.hpp"
#include "ocr_line.hpp"
#include "providers/asr_router.hpp"
#include "tasks.hpp"
#include "tasks/progress.hpp"
#include "tasks/records.hpp"
#include "tasks/services.hpp"
#include "util/step_count.hpp"

namespace orvix::tasks {

// What a pipeline worker hands the runner: its task and the shared write
// connection, locked only for each progress write. While `stop_requested`
// says so, each progress report throws instead, so that the run ends at the
// next stage.
struct WorkerContext {
  std::string task_id;
  SharedWriteConnection write;
  std::function<bool()> stop_requested;
};

// Runs the stages without holding the write lock; never throws.
PipelineOutcome run_stages(const ClaimedTask& task, const std::string& data_dir, const WorkerContext& worker,
                           const Services& services = engine_services());
// The same on a connection the caller already holds.
PipelineOutcome run_stages_inline(const ClaimedTask& task, const std::string& data_dir, db::Connection& conn,
                                  const Services& services = engine_services());
// The same with any progress reporter.
PipelineOutcome run_stages_with(const ClaimedTask& task, const std::string& data_dir, const ProgressReporter& report,
                                const Services& services = engine_services());

// One picture of `source` at most 1280 pixels wide at `output`; when ffmpeg
// cannot make it, a byte copy of the source. Time 0, index 0.
media::KeyframeSample grab_frame(const std::string& source, const std::string& output);
// A picture's thumbnail (make_thumbnail's) and its keyframe (grab_frame's)
// from one ffmpeg run, each with the bytes of its own run, when the probe
// names a single video stream; none when that does not hold or the run fails
// (the two are then made apart).
std::optional<media::KeyframeSample> picture_stills(const std::string& source, std::string_view probe_json,
                                                   const std::string& thumb, const std::string& frame);

// Screen text of keyframes as "ocr" rows, read over `area` of each frame;
// `on_frame` hears each frame read. The caller holds the "ocr" permit.
std::vector<SegmentWrite> ocr_frame(const std::vector<KeyframeWrite>& keyframes, ocr::FrameArea area,
                                    const util::StepCount& on_frame = {});
std::vector<SegmentWrite> ocr_keyframes(const std::vector<std::pair<std::int64_t, std::string>>& frames,
                                        ocr::FrameArea area = ocr::FrameArea::caption_band,
                                        const util::StepCount& on_frame = {});

// A recogniser's transcript as sentence rows, with its engine and length.
TranscriptResult transcript_from_asr(const providers::AsrTranscript& transcript,
                                     std::optional<std::int64_t> duration_ms);

// What to set up, appended to a recognition failure.
std::string asr_failure_hint(const std::string& data_dir);

}  // namespace orvix::tasks
