/*
 * Decodes a video with an ffmpeg child process whose single pass can feed two consumers: small RGB
 * frames go to a temporary file, and grey images go through a pipe into the camera analyser.
 * decode() chooses hardware or software decoding and reserves GPU memory where needed, and run()
 * carries out one attempt. During a run the calling thread parses and measures the images, a
 * second thread drains standard error, and a third kills the child when output stops growing. The
 * RGB frames are returned as a memory mapping, so they are never copied onto the heap.
 */
#include "framebus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "config.hpp"
#include "error.hpp"
#include "log.hpp"
#include "media/media.hpp"
#include "model_budget.hpp"
#include "process.hpp"
#include "util.hpp"
#include "util/unique_fd.hpp"

namespace orvix::framebus {
namespace {

constexpr std::string_view kTarget = "orvix_engine::framebus";
constexpr std::size_t kReadBufferBytes = 1 << 20;
// Must stay 1000 divided by the fps value in filter_graph: at 4 images a second, image 6 is
// stamped 6 * 250 = 1500 ms.
constexpr std::int64_t kCameraStepMs = 250;
constexpr std::uint64_t kHwdecEstimateMb = 550;
constexpr std::string_view kHwdecKey = "hwdec";
constexpr std::chrono::milliseconds kDefaultStallLimit = std::chrono::minutes(5);

// Atomic because watch threads read it. Each watch loads it once at its start, so a new limit
// applies only to later runs.
std::atomic<std::int64_t> stall_limit_ms{kDefaultStallLimit.count()};

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Removes the file when the run ends, whatever the path out of it.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    // The error code overload keeps the destructor from throwing, and a file ffmpeg never created
    // is no problem.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

// Runs `body` on its own thread; joined when the owner ends.
class JoinedThread {
 public:
  template <typename F>
  explicit JoinedThread(F&& body) : thread_(std::forward<F>(body)) {}
  ~JoinedThread() { join(); }
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  // Can be called more than once: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// A file that does not exist yet, or was never asked for, counts as 0, so the stall check then
// rests on the pipe alone.
std::uint64_t file_size_or_zero(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

// Kills the child when neither its standard output nor the "[tn]" file has
// grown for the stall limit; a stalled decode would otherwise hold its lane
// forever.
class StallWatch {
 public:
  StallWatch(const process::Child& child, const ByteReader& output, std::string tn_path)
      : pid_(child.pid()), output_(output), tn_path_(std::move(tn_path)), thread_([this] { watch(); }) {}
  ~StallWatch() { stop(); }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // Ends the watch; the child must not have been reaped yet.
  void stop() {
    {
      // Setting the flag under the mutex keeps the watcher from missing the wake-up between
      // testing the flag and going to sleep.
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  // Counts bytes taken off the pipe, not bytes ffmpeg produced. A position callback that blocks
  // for the whole stall limit therefore looks like a stall too.
  std::uint64_t progress() const { return output_.bytes_read() + file_size_or_zero(tn_path_); }

  void watch() {
    const auto limit = std::chrono::milliseconds(stall_limit_ms.load());
    // Polls ten times per limit within bounds: a limit of 200 ms gives 20 ms, while five minutes
    // would give 30 s and is cut to 1 s.
    const auto interval = std::clamp(limit / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    auto last = progress();
    auto since = Clock::now();
    std::unique_lock lock(mutex_);
    // Returns false on a timeout, which runs one check, and true as soon as stop() sets the flag,
    // which ends the watch without waiting out the interval.
    while (!changed_.wait_for(lock, interval, [this] { return stopped_; })) {
      const auto now_progress = progress();
      if (now_progress != last) {
        last = now_progress;
        since = Clock::now();
      } else if (Clock::now() - since >= limit) {
        log::warn(kTarget, "ffmpeg decode stalled for {} ms; killing it", limit.count());
        ::kill(pid_, SIGKILL);
        // The kill closes the child's end of the pipe, so the reader in run() sees the end of the
        // stream and the failure is reported from the wait status.
        return;
      }
    }
  }

  pid_t pid_;
  // Held by reference, so the reader must outlive the watch; run() declares it first.
  const ByteReader& output_;
  std::string tn_path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  // Declared last so that the mutex, the flag and the other members exist before watch() starts
  // using them.
  JoinedThread thread_;
};

// With both outputs the graph splits the decoded stream, giving
// "[0:v:0]split=2[a][b];[a]...[tn];[b]...[cam]". With one output there is no split, since ffmpeg
// rejects a split branch that leads nowhere. With neither flag set it would build the camera
// graph, so callers must want at least one.
std::string filter_graph(bool want_tn, bool want_cam) {
  const std::string tn = "scale=48:27:flags=bicubic,format=rgb24[tn]";
  const std::string cam = fmt::format("fps={},format=gray[cam]", 4);
  if (want_tn && want_cam) return fmt::format("[0:v:0]split=2[a][b];[a]{};[b]{}", tn, cam);
  return fmt::format("[0:v:0]{}", want_tn ? tn : cam);
}

process::Command decode_command(const std::string& ffmpeg, const std::string& video_path, bool want_tn,
                                bool want_cam, const std::optional<std::string>& hwaccel, const std::string& tn_path) {
  // A bare name was checked as a file in the working folder, never one to look up on PATH.
  process::Command command(ffmpeg.find('/') == std::string::npos ? "./" + ffmpeg : ffmpeg);
  command.arg("-v").arg("error").arg("-nostdin");
  // An input option, so it has to come before the "-i" it applies to.
  if (hwaccel) command.arg("-hwaccel").arg(*hwaccel);
  command.arg("-i").arg(media::file_arg(video_path)).arg("-filter_complex").arg(filter_graph(want_tn, want_cam));
  if (want_tn) command.arg("-map").arg("[tn]").arg("-f").arg("rawvideo").arg("-y").arg(tn_path);
  if (want_cam) {
    // Each PGM image carries its own width and height, so the reader needs no frame size in
    // advance.
    command.arg("-map").arg("[cam]").arg("-c:v").arg("pgm").arg("-f").arg("image2pipe").arg("pipe:1");
  }
  config::apply_setting_overrides(command);
  command.stdin_mode = process::Stream::null;
  command.stdout_mode = process::Stream::pipe;
  command.stderr_mode = process::Stream::pipe;
  return command;
}

// Returns whatever arrived before the end or a read error; a negative descriptor gives an empty
// string.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[16384];
  while (fd >= 0) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Feeds every "[cam]" image to the camera analyser as it arrives.
std::vector<camera::FrameStat> analyse_images(ByteReader& reader, const Position& on_position) {
  // Created on the first image, because the dimensions are not known earlier. A stream without
  // images yields an empty result.
  std::optional<camera::Analyzer> analyser;
  PgmImage image;  // one pixel buffer for every image
  for (std::int64_t k = 0; read_pgm_into(reader, image); ++k) {
    if (!analyser) analyser.emplace(camera::fft_setup(image.width, image.height));
    camera::measure_frame(*analyser, k * kCameraStepMs, image.pixels, image.width, image.height);
    if (on_position) on_position(k * kCameraStepMs);
  }
  if (!analyser) return {};
  return std::move(*analyser).finish();
}

bool is_whitespace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The range check comes before the narrowing cast, so an oversized number is refused instead of
// wrapping to a small one.
std::uint32_t parse_dimension(const std::string& token, std::string_view what) {
  auto value = util::parse_unsigned(token);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
    throw Error(fmt::format("invalid PGM {} \"{}\"", what, token));
  }
  return static_cast<std::uint32_t>(*value);
}

// Holds the "hwdec" reservation from before the first attempt until after
// the last one.
struct HwdecReservation {
  std::optional<model_budget::UseGuard> guard;
  // No guard means nothing was reserved, so the key is left alone. Otherwise the key is
  // unregistered while the guard is still held.
  ~HwdecReservation() {
    if (!guard) return;
    model_budget::unregister(kHwdecKey);
    guard.reset();
  }
};

}  // namespace

// Takes the length from owned_ because the parameter has already been moved from; this needs
// owned_ to be declared before length_.
FrameBytes::FrameBytes(std::vector<std::uint8_t> bytes) : owned_(std::move(bytes)), length_(owned_.size()) {}

// Maps the file read-only and exposes only whole units. With a unit of 3888 bytes, a file of 10000
// bytes shows 10000 - 2224 = 7776 bytes, or two frames; a unit of 0 shows everything. The mapping
// stays valid after the descriptor closes and after the file is removed.
FrameBytes FrameBytes::map_file(const std::string& path, std::size_t unit) {
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw os_error("open " + path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw os_error("stat " + path, errno);
  FrameBytes frames;
  const auto size = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file becomes an empty object with no mapping.
  if (size > 0) {
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (address == MAP_FAILED) throw os_error("map " + path, errno);
    frames.mapped_ = address;
    // The full size is kept apart from the visible length because munmap needs the length that was
    // mapped.
    frames.mapped_length_ = size;
    frames.length_ = unit == 0 ? size : size - size % unit;
  }
  return frames;
}

// Clearing the source leaves a single owner of the mapping, so it is unmapped once.
FrameBytes::FrameBytes(FrameBytes&& other) noexcept
    : owned_(std::move(other.owned_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_length_(std::exchange(other.mapped_length_, 0)),
      length_(std::exchange(other.length_, 0)) {}

FrameBytes& FrameBytes::operator=(FrameBytes&& other) noexcept {
  // Without this check, assigning an object to itself would unmap its own data.
  if (this != &other) {
    unmap();
    owned_ = std::move(other.owned_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    mapped_length_ = std::exchange(other.mapped_length_, 0);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

FrameBytes::~FrameBytes() { unmap(); }

// Safe to repeat because the pointer is cleared. It leaves length_ as it was, so a caller that
// keeps using the object must set that itself.
void FrameBytes::unmap() {
  if (mapped_ != nullptr) ::munmap(mapped_, mapped_length_);
  mapped_ = nullptr;
  mapped_length_ = 0;
}

// The span borrows from this object and must not be used after it is destroyed or assigned to.
std::span<const std::uint8_t> FrameBytes::bytes() const {
  if (mapped_ != nullptr) return {static_cast<const std::uint8_t*>(mapped_), length_};
  return {owned_.data(), length_};
}

// At least one byte, because a read into an empty buffer returns 0 and would pass for the end of
// the stream.
ByteReader::ByteReader(int fd, std::size_t buffer_size) : fd_(fd), buffer_(std::max<std::size_t>(buffer_size, 1)) {}

// Discards the buffer, so it may be called only once every buffered byte is consumed. Returns
// false at the end of the stream and throws on a read error; interrupted reads are retried.
bool ByteReader::refill() {
  pos_ = end_ = 0;
  while (fd_ >= 0) {
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error("read ffmpeg output", errno);
    end_ = static_cast<std::size_t>(n);
    bytes_read_ += end_;
    return n > 0;
  }
  return false;
}

// Returns a byte as 0 to 255, or -1 at the end of the stream.
int ByteReader::next() {
  if (pos_ == end_ && !refill()) return -1;
  return buffer_[pos_++];
}

// On false the bytes before the end have already been consumed and copied, so the caller cannot
// retry.
bool ByteReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    if (pos_ == end_ && !refill()) return false;
    const auto n = std::min(out.size() - filled, end_ - pos_);
    std::copy_n(buffer_.data() + pos_, n, out.data() + filled);
    pos_ += n;
    filled += n;
  }
  return true;
}

std::optional<PgmImage> read_pgm(ByteReader& reader) {
  PgmImage image;
  if (!read_pgm_into(reader, image)) return std::nullopt;
  return image;
}

// Reads one image and reuses the pixel buffer of the last. For "P5\n1920 1080\n255\n" it collects
// four tokens, then reads 1920 * 1080 = 2073600 bytes. Returns false if the stream ends before the
// first token, which is the normal end; an end any later throws. After a throw the image may be
// half updated.
bool read_pgm_into(ByteReader& reader, PgmImage& image) {
  std::vector<std::string> tokens;
  std::string token;
  bool in_token = false;
  while (tokens.size() < 4) {
    const int c = reader.next();
    if (c < 0) {
      if (in_token || !tokens.empty()) throw Error("truncated PGM header");
      return false;
    }
    if (is_whitespace(c)) {
      // The fourth token is completed by exactly one whitespace byte, which ends the loop.
      // Skipping further whitespace here would eat pixels that happen to have such values.
      if (in_token) tokens.push_back(std::exchange(token, {}));
      in_token = false;
    } else if (c == '#' && !in_token) {
      int skipped = 0;
      while (skipped >= 0 && skipped != '\n') skipped = reader.next();
      if (skipped < 0 && !tokens.empty()) throw Error("truncated PGM header");
      if (skipped < 0) return false;
    } else {
      token.push_back(static_cast<char>(c));
      in_token = true;
    }
  }
  // A maximum of 255 means one byte per pixel, which the size computed below relies on.
  if (tokens[0] != "P5" || tokens[3] != "255") {
    throw Error(fmt::format("unsupported PGM header [\"{}\"]", fmt::join(tokens, "\", \"")));
  }
  image.width = parse_dimension(tokens[1], "width");
  image.height = parse_dimension(tokens[2], "height");
  // Widened before multiplying, as two 32-bit dimensions can overflow 32 bits.
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
  if (!reader.read_exact(image.pixels)) throw Error({"truncated PGM frame", "unexpected end of stream"});
  return true;
}

// Keeps the last three lines, newest first: "a\nb\nc\nd\n" becomes "d | c | b". Blank lines count
// as lines.
std::string stderr_tail(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  std::vector<std::string_view> tail;
  for (auto it = lines.rbegin(); it != lines.rend() && tail.size() < 3; ++it) tail.push_back(*it);
  return fmt::format("{}", fmt::join(tail, " | "));
}

void set_stall_limit_for_tests(std::chrono::milliseconds limit) { stall_limit_ms.store(limit.count()); }

Decoded run(const std::string& video_path, bool want_tn, bool want_cam, const std::optional<std::string>& hwaccel,
            const Position& on_position) {
  const auto started = Clock::now();
  const std::string ffmpeg = media::ffmpeg_bin();
  RemoveOnExit tn_file{
      (std::filesystem::temp_directory_path() / fmt::format("orvix-framebus-{}.rgb", util::uuid_v4())).string()};

  const auto command = decode_command(ffmpeg, video_path, want_tn, want_cam, hwaccel, tn_file.path);
  std::optional<process::Child> spawned;
  try {
    spawned.emplace(process::Child::spawn(command));
  } catch (...) {
    rethrow_with_context("spawn ffmpeg: " + ffmpeg);
  }
  auto& child = *spawned;

  // Written by the reader thread, so it is declared before that thread and read only after the
  // join.
  std::string errors;
  // Standard error is drained while the images are read; otherwise ffmpeg could block on a full
  // error pipe and never finish its output.
  JoinedThread error_reader([&errors, fd = child.stderr_fd()] {
    try {
      errors = read_to_end(fd);
    } catch (...) {
      errors.clear();
    }
  });

  // Leaving early (a thread that cannot start) ends the child first, so the
  // standard-error reader sees its end and can be joined.
  struct KillOnUnwind {
    process::Child& child;
    bool armed = true;
    ~KillOnUnwind() {
      if (armed) child.kill(SIGKILL);
    }
  } kill_on_unwind{child};

  ByteReader output(child.stdout_fd(), kReadBufferBytes);
  StallWatch watch(child, output, tn_file.path);
  // Kept rather than thrown at once, so that the child is shut down in order and its own failure
  // is reported first.
  std::optional<Error> reading_error;
  std::vector<camera::FrameStat> stats;
  try {
    // When no camera images are wanted nothing arrives here, and the call just waits until ffmpeg
    // closes the pipe.
    stats = analyse_images(output, on_position);
  } catch (...) {
    reading_error = current_error();
  }
  // If parsing stopped early, closing the read end makes ffmpeg's next write fail instead of
  // blocking forever on a full pipe.
  child.close_stdout();
  // Waits for the exit without reaping. The pid stays reserved until the watch has stopped, so its
  // kill cannot hit an unrelated process that was given the same number; only then does wait()
  // collect the status.
  child.wait_exited();
  watch.stop();
  const int status = child.wait();
  // The child is reaped, so its pid must not be signalled any more.
  kill_on_unwind.armed = false;
  error_reader.join();

  // A child killed by the stall watch ends up here as well, as it did not exit normally.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw Error(fmt::format("ffmpeg decode failed ({}): {}", process::wait_status_text(status), stderr_tail(errors)));
  }
  if (reading_error) throw *reading_error;

  Decoded decoded;
  if (want_tn) {
    try {
      decoded.transnet_rgb = FrameBytes::map_file(tn_file.path, kTransnetFrameBytes);
    } catch (...) {
      rethrow_with_context("read transnet frames");
    }
  }
  if (want_cam) decoded.camera = std::move(stats);
  decoded.decode_ms = elapsed_ms(started);
  // Records that acceleration was requested, not that ffmpeg really used it.
  decoded.hw = hwaccel.has_value();
  return decoded;
}

// Unset or blank means "auto", the listed off words mean software (nullopt), and anything else
// goes to ffmpeg in lower case: " CUDA " becomes "cuda".
std::optional<std::string> hwdec_choice() {
  const auto raw = config::setting_or_env("ORVIX_HWDEC");
  const auto choice = util::to_lower_ascii(util::trim(raw.value_or("")));
  if (choice.empty() || choice == "auto") return "auto";
  if (choice == "0" || choice == "sw" || choice == "off" || choice == "false" || choice == "none") return std::nullopt;
  return choice;
}

Decoded decode(const std::string& video_path, bool want_tn, bool want_cam, const Position& on_position) {
  if (!want_tn && !want_cam) return {};
  auto choice = hwdec_choice();
  HwdecReservation reservation;
  // Only these choices consult the GPU memory budget. Another one, such as "vaapi", is tried
  // without a reservation.
  if (choice && (*choice == "auto" || *choice == "cuda" || *choice == "nvdec")) {
    const auto estimate = model_budget::measured_vram_mb(kHwdecKey, kHwdecEstimateMb);
    if (!model_budget::gpu_allowed(kHwdecKey, estimate)) {
      // No room on the GPU: go straight to software decoding.
      choice.reset();
    } else {
      reservation.guard = model_budget::plan_vram_room(std::string(kHwdecKey), estimate);
    }
  }

  Decoded decoded;
  try {
    decoded = run(video_path, want_tn, want_cam, choice, on_position);
  } catch (...) {
    // Without a choice the failed attempt was already in software, so a retry would only repeat
    // it.
    if (!choice) throw;
    log::warn(kTarget, "hardware decode ({}) failed, retrying in software: {}", *choice, current_error().chained());
    // Starts again from the first frame, so on_position can jump back to 0. The reported decode
    // time covers this attempt alone.
    decoded = run(video_path, want_tn, want_cam, std::nullopt, on_position);
  }
  log::info(kTarget, "framebus decode decode_ms={} hw={} transnet_frames={} camera_frames={}", decoded.decode_ms,
            decoded.hw, decoded.transnet_rgb ? decoded.transnet_rgb->size() / kTransnetFrameBytes : 0,
            decoded.camera ? decoded.camera->size() : 0);
  return decoded;
}

}  // namespace orvix::framebus
