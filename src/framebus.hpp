// The frame fan-out: one ffmpeg decode of a video feeds both the shot
// detector (every frame at 48 × 27 RGB, written to a temporary file) and the
// camera analysis (gray frames four times a second, measured while ffmpeg is
// still decoding).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "camera/measures.hpp"

namespace orvix::framebus {

// 48 × 27 pixels, 3 bytes a pixel (R, G, B).
inline constexpr std::size_t kTransnetFrameBytes = 48 * 27 * 3;

// Read-only frame bytes: a private mapping of a file (kept valid after the
// file is removed) or an owned buffer.
class FrameBytes {
 public:
  FrameBytes() = default;
  explicit FrameBytes(std::vector<std::uint8_t> bytes);
  // Maps the file's first whole multiple of `unit` bytes; throws with the
  // operating system's error.
  static FrameBytes map_file(const std::string& path, std::size_t unit);

  FrameBytes(FrameBytes&& other) noexcept;
  FrameBytes& operator=(FrameBytes&& other) noexcept;
  FrameBytes(const FrameBytes&) = delete;
  FrameBytes& operator=(const FrameBytes&) = delete;
  ~FrameBytes();

  std::span<const std::uint8_t> bytes() const;
  std::size_t size() const { return bytes().size(); }

 private:
  void unmap();
  std::vector<std::uint8_t> owned_;
  void* mapped_ = nullptr;
  std::size_t mapped_length_ = 0;
  std::size_t length_ = 0;
};

struct Decoded {
  // The "[tn]" frames in decode order, a whole number of frames; absent when
  // they were not asked for.
  std::optional<FrameBytes> transnet_rgb;
  // One entry per "[cam]" image (the k-th at k × 250 ms); absent when not
  // asked for, empty when no image arrived.
  std::optional<std::vector<camera::FrameStat>> camera;
  std::uint64_t decode_ms = 0;
  bool hw = false;  // this decode was given a hardware decoder
};

// How far into the video the decode has come, in ms of media: told for each
// "[cam]" image as it is measured, on the decoding thread.
using Position = std::function<void(std::int64_t media_ms)>;

// Decodes once for the wanted outputs, with a hardware decoder when
// ORVIX_HWDEC and the GPU budget allow it and once more in software when that
// fails. Nothing wanted: an empty result and no child.
Decoded decode(const std::string& video_path, bool want_tn, bool want_cam, const Position& on_position = {});

// One ffmpeg decode; `hwaccel` is passed after "-hwaccel".
Decoded run(const std::string& video_path, bool want_tn, bool want_cam, const std::optional<std::string>& hwaccel,
            const Position& on_position = {});

// The hardware decoder ORVIX_HWDEC asks for: "auto" when unset, empty or
// "auto"; none for "0", "sw", "off", "false" or "none"; otherwise the text,
// trimmed and lower-cased.
std::optional<std::string> hwdec_choice();

// The last three lines of `text`, the last first, joined by " | ".
std::string stderr_tail(std::string_view text);

// Buffered reads from a descriptor it does not own.
class ByteReader {
 public:
  ByteReader(int fd, std::size_t buffer_size);
  // The next byte, or -1 at the end of the stream; throws on a read error.
  int next();
  // Fills `out`; false when the stream ended first.
  bool read_exact(std::span<std::uint8_t> out);
  // Safe to read from another thread.
  std::uint64_t bytes_read() const { return bytes_read_.load(); }

 private:
  bool refill();
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::atomic<std::uint64_t> bytes_read_{0};
};

struct PgmImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width × height gray values, rows top to bottom
};

// The next binary 8-bit PGM image of the stream; none at its end. Throws
// "truncated PGM header", "unsupported PGM header [...]", a number error for
// the width or height, or "truncated PGM frame".
std::optional<PgmImage> read_pgm(ByteReader& reader);
// The same into `image`, reusing its pixel buffer; false at the end.
bool read_pgm_into(ByteReader& reader, PgmImage& image);

// Shortens the time a decode may go without output before ffmpeg is killed
// (5 minutes); for tests only.
void set_stall_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace orvix::framebus
