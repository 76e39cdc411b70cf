/*
 * Picks the spoken rows that need a speaker, passes their time spans to the diarizer in Services
 * and writes the answer back into the same rows. Position is the only link between the two sides:
 * label k belongs to row chosen[k], so the chosen order must not change in between.
 */
#include "tasks/speakers.hpp"

#include "db/segments.hpp"
#include "job_opts.hpp"
#include "log.hpp"
#include "tasks/dual_channel.hpp"

namespace orvix::tasks {
namespace {

constexpr std::string_view kSpeakersLogTarget = "orvix_engine::tasks";

std::vector<diarize::Turn> turns_of(const std::vector<SegmentWrite>& rows, const std::vector<std::size_t>& chosen) {
  std::vector<diarize::Turn> turns;
  turns.reserve(chosen.size());
  for (auto i : chosen) turns.emplace_back(rows[i].start_ms, rows[i].end_ms);
  return turns;
}

}  // namespace

std::optional<std::string> assign_speakers(std::vector<SegmentWrite>& rows, const std::string& audio_path,
                                           const std::string& data_dir, const Services& services) {
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (is_spoken_kind(rows[i].kind)) chosen.push_back(i);
  }
  if (chosen.empty() || !job_opts::current().speakers) return std::nullopt;

  auto result = services.diarize(turns_of(rows, chosen), audio_path, data_dir);
  if (result.engine) {
    log::debug(kSpeakersLogTarget, "diarize assign engine={} n={}", *result.engine, result.labels.size());
  }
  // Bounded by both sizes: with rows 0, 2 and 5 chosen and two labels returned, rows 0 and 2 are
  // set and row 5 keeps what it had.
  for (std::size_t k = 0; k < chosen.size() && k < result.labels.size(); ++k) {
    auto& row = rows[chosen[k]];
    const auto& id = result.labels[k];
    row.speaker_id = id;
    // The diarizer's own display label is preferred; past the end of that list the label is
    // derived from the id.
    if (result.speaker_labels && k < result.speaker_labels->size()) {
      row.speaker_label = (*result.speaker_labels)[k];
    } else {
      row.speaker_label = db::speaker_display_label(id);
    }
  }
  return result.engine;
}

std::optional<std::string> assign_remote_speakers(std::vector<SegmentWrite>& rows, const std::string& remote_path,
                                                  const std::string& data_dir, const Services& services) {
  auto chosen = auto_speaker_row_indices(rows);
  if (chosen.empty() || !job_opts::current().speakers) return std::nullopt;

  auto result = services.diarize(turns_of(rows, chosen), remote_path, data_dir);
  for (std::size_t k = 0; k < chosen.size() && k < result.labels.size(); ++k) {
    auto& row = rows[chosen[k]];
    row.speaker_id = result.labels[k];
    // Unlike assign_speakers, this ignores any display labels the diarizer returned.
    row.speaker_label = other_speaker_label(result.labels[k]);
  }
  return result.engine;
}

std::vector<std::size_t> auto_speaker_row_indices(const std::vector<SegmentWrite>& rows) {
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A row with no speaker id is chosen as well, because an unset optional differs from every
    // value.
    if (is_spoken_kind(rows[i].kind) && rows[i].speaker_id != kLocalSpeakerId) chosen.push_back(i);
  }
  return chosen;
}

}  // namespace orvix::tasks
