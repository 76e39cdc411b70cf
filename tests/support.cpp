/*
 * Gives the tests their surroundings: temporary directories, guards for the environment and
 * stderr, runs of the engine program, and generated audio, video, document and model files. Engine
 * runs start from engine_command; run_engine feeds one whole input and collects the output, while
 * EngineSession keeps a process open and reads its replies through read_line. Fixtures come from
 * outside tools such as espeak-ng, ffmpeg and Python, and a tool that fails becomes a
 * runtime_error carrying its stderr. EnvGuard and CaptureStderr change state of the whole process
 * and restore it when destroyed, so overlapping guards must be released in reverse order.
 */
#include "support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "runtime/notify.hpp"
#include "vector/ann.hpp"

namespace orvix::testing {

namespace {

// Builds zip archives and minimal PDFs from a JSON description on stdin.
constexpr const char* kDocumentFixtureScript = R"PY(
import json, sys, zipfile
command, out = sys.argv[1], sys.argv[2]
contents = json.load(sys.stdin)
if command == "zip":
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in contents:
            archive.writestr(name, bytes.fromhex(data[4:]) if data.startswith("hex:") else data.encode())
elif command == "pdf":
    def esc(text):
        return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)").encode("latin-1")
    objects = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
               3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
               4: b"<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                  b"/BitsPerComponent 8 /Length 1 >>\nstream\n\xff\nendstream"}
    kids = []
    number = 5
    for page in contents:
        if page is None:
            content = b""
        elif page == "IMAGE":
            content = b"q 100 0 0 100 50 50 cm /Im1 Do Q"
        else:
            size, leading = (12, 14) if len(page) < 5000 else (1, 1.2)
            content = b"BT /F1 %d Tf 20 780 Td %g TL " % (size, leading)
            content += b" ".join(b"(" + esc(line) + b") Tj T*" for line in page.split("\n")) + b" ET"
        objects[number + 1] = b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"
        objects[number] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                           b"/Resources << /Font << /F1 3 0 R >> /XObject << /Im1 4 0 R >> >> >>" % (number + 1))
        kids.append(number)
        number += 2
    objects[2] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
        b" ".join(b"%d 0 R" % k for k in kids), len(kids))
    data = b"%PDF-1.4\n"
    offsets = {}
    for key in sorted(objects):
        offsets[key] = len(data)
        data += b"%d 0 obj\n" % key + objects[key] + b"\nendobj\n"
    xref = len(data)
    data += b"xref\n0 %d\n0000000000 65535 f \n" % (number)
    for key in range(1, number):
        data += b"%010d 00000 n \n" % offsets[key]
    data += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (number, xref)
    open(out, "wb").write(data)
)PY";

}  // namespace

TempDir::TempDir() {
  // mkdtemp needs the six X at the end and overwrites them in place with the name it picked, so
  // the string must be a writable copy and holds the real path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "orvix-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps remove_all from throwing out of a destructor; a directory that
  // cannot be removed is left behind without notice.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A search made in this process may leave a thread making the vector index's
// whole copy; it reads settings from the environment, and setenv beside a
// getenv on another thread can free the block that getenv is reading.
EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  vector::ann::wait_for_copies();
  // The value is copied at once, since the pointer from getenv may not survive the setenv below.
  // old_ stays empty for an unset variable, which is different from one set to an empty text.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  // Passing no value removes the variable for the life of the guard.
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

EnvGuard::~EnvGuard() {
  // A search made while the guard was alive may have started a new copy, so the wait in the
  // constructor does not cover this change.
  vector::ann::wait_for_copies();
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Redirects descriptor 2 itself and not just the C stream, so direct writes and child processes
// that inherit the descriptor are captured too. The first flush sends text buffered earlier to the
// old target, not into the capture.
CaptureStderr::CaptureStderr() {
  std::fflush(stderr);
  // Keeps the original target open under another number; after dup2 replaces descriptor 2 this is
  // the way back to it.
  saved_ = ::dup(2);
  int fd = ::open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
}

CaptureStderr::~CaptureStderr() {
  // Must come before the descriptor is switched back, or captured text still in the buffer would
  // appear on the real stderr.
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
}

// Returns what was written so far and leaves the capture running, so it can be called repeatedly;
// each call reads the file from its start.
std::string CaptureStderr::text() const {
  std::fflush(stderr);
  return read_text(dir_.file("stderr"));
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // A failed open also leaves the stream in a failed state, so this check covers both opening and
  // writing.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that is missing or cannot be opened gives an empty string, not an error. process_ends
// relies on that to notice that a process is gone.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Returns a TCP socket bound to 127.0.0.1. Without listen it holds a port number but accepts no
// connections.
util::UniqueFd loopback_socket(bool listen) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // The zeroed address leaves the port at 0, which asks the kernel to choose a free one; port_of
  // finds out which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  if (listen && ::listen(fd.get(), 16) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  return fd;
}

// Reads back the port the kernel assigned. It arrives in network byte order, hence ntohs.
std::uint16_t port_of(const util::UniqueFd& fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
  return ntohs(addr.sin_port);
}

// The temporary socket closes at the end of this expression, so the caller can bind the port
// itself. The number is not a reservation.
std::uint16_t free_port() { return port_of(loopback_socket(false)); }

std::string write_cuda_llama_server(const std::string& data_dir, const std::string& body) {
  namespace fs = std::filesystem;
  fs::path folder = fs::path(data_dir) / "dev-tools" / "llama-cuda";
  fs::create_directories(folder);
  write_text((folder / "libggml-cuda.so").string(), "");
  auto exe = (folder / "llama-server").string();
  write_text(exe, "#!/bin/sh\n" + body + "\n");
  // A newly written file is not executable; this sets read, write and execute for the owner and
  // nothing for others.
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

// Polls /proc every 10 ms until the process has ended or the limit passes. A zombie counts as
// ended: it runs no more code, and its entry stays just until the parent reaps it.
bool process_ends(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself contain spaces or a parenthesis, so
    // the search is for the last one. The state letter follows after one space: in "42 (sh) Z 1"
    // the parenthesis is at index 6 and the Z at 8.
    auto close = stat.rfind(')');
    bool zombie = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
    // Checked before the deadline, so even a limit of zero gets one real look.
    if (stat.empty() || zombie) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string engine_bin() { return ORVIX_ENGINE_BIN; }

const char* source_dir() { return ORVIX_SOURCE_DIR; }

bool sanitized_build() { return ORVIX_SANITIZED_BUILD; }

process::Command engine_command(const std::vector<std::string>& args) {
  process::Command command(engine_bin());
  command.args = args;
  command.stdin_mode = process::Stream::pipe;
  return command;
}

// Runs the engine once to its end, bounded by kEngineLimit. The variables are set on the command,
// not in this process, so no EnvGuard is needed for them.
process::Output run_engine(const std::vector<std::string>& args, const std::string& input,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  auto command = engine_command(args);
  for (const auto& [name, value] : env) command.set_env(name, value);
  return process::run(command, input, kEngineLimit);
}

// Sends all requests in one run and returns the raw reply lines in request order. Each request's
// index serves as its id, so the engine may answer in any order.
std::vector<std::string> stdio_reply_lines(const std::string& data_dir, const std::vector<nlohmann::json>& requests,
                                           std::vector<std::pair<std::string, std::string>> env) {
  std::string input;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Works on a copy, as the caller's request is const; a jsonrpc or id it already carries is
    // overwritten.
    nlohmann::json request = requests[i];
    request["jsonrpc"] = "2.0";
    request["id"] = i;
    input += request.dump() + "\n";
  }
  env.emplace_back("ORVIX_DATA_DIR", data_dir);
  auto out = run_engine({}, input, env);
  if (out.exit_code != 0) throw std::runtime_error("engine ended with " + out.status_text() + ": " + out.err);
  // Sized up front so that replies can be placed by id. A request that got no reply leaves an
  // empty string in its place.
  std::vector<std::string> lines(requests.size());
  std::istringstream in(out.out);
  for (std::string line; std::getline(in, line);) {
    // Each output line must be JSON with a numeric id; anything else throws here, and an id beyond
    // the requests throws in at().
    auto id = nlohmann::json::parse(line)["id"].get<std::size_t>();
    lines.at(id) = line;
  }
  return lines;
}

// Collects the payloads of one named event. The callback holds this, so the recorder must stay at
// its address until it unsubscribes in the destructor. The mutex lets events arrive on another
// thread while a test reads.
EventRecorder::EventRecorder(std::string name) {
  id_ = runtime::notify::subscribe(std::vector<std::string>{std::move(name)}, [this](std::string text) {
    std::lock_guard lock(mutex_);
    payloads_.push_back(nlohmann::json::parse(text)["params"]["payload"]);
    return true;
  });
}

EventRecorder::~EventRecorder() { runtime::notify::unsubscribe(id_); }

// Hands out a copy made under the lock, so the caller can walk through it while further events
// come in.
std::vector<nlohmann::json> EventRecorder::payloads() {
  std::lock_guard lock(mutex_);
  return payloads_;
}

// Asks fetch-runtimes.sh for the path, so the tests and the script cannot disagree about it. The
// line break that ends the printed text is stripped, or it would become part of the path.
std::string runtime_path(const std::string& name) {
  process::Command script("bash");
  script.arg(std::string(ORVIX_SOURCE_DIR) + "/scripts/fetch-runtimes.sh").arg("--print").arg(name);
  auto out = process::run(script, {}, std::chrono::seconds(60));
  if (!out.success()) throw std::runtime_error(out.err.empty() ? "fetch-runtimes.sh --print " + name + " failed" : out.err);
  while (!out.out.empty() && (out.out.back() == '\n' || out.out.back() == '\r')) out.out.pop_back();
  return out.out;
}

// Writes a 44-byte header followed by the samples as 32-bit floats. The samples are interleaved
// and their count covers all channels, so two channels with 100 frames need 200 values.
void write_wav_f32(const std::string& path, std::uint32_t rate, std::uint16_t channels, const std::vector<float>& samples) {
  // Appends the lowest byte first whatever the host's byte order: 16 in four bytes becomes 10 00
  // 00 00 in hex.
  auto le = [](std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  const std::uint64_t data = samples.size() * 4;
  std::string out = "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so it is 36 header bytes plus the data. Three
  // samples give 12 data bytes, a size of 48 and a file of 56 bytes.
  le(out, 36 + data, 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, 3, 2);  // IEEE float
  le(out, channels, 2);
  le(out, rate, 4);
  // Bytes per second: 16000 Hz with 2 channels gives 16000 x 2 x 4 = 128000. The product is formed
  // in 64 bits, so it cannot wrap before it is cut to the field.
  le(out, std::uint64_t{rate} * channels * 4, 4);
  le(out, channels * 4U, 2);
  le(out, 32, 2);
  out += "data";
  le(out, data, 4);
  // Copies the floats as they lie in memory, which fits the format on a little-endian host.
  out.append(reinterpret_cast<const char*>(samples.data()), data);
  write_text(path, out);
}

// Speaks the sentence with espeak-ng, then lets ffmpeg turn it into mono 16 kHz floats. Both files
// have fixed names in work_dir, so calls that run at the same time need separate directories.
std::vector<float> spoken_16k(const std::string& work_dir, const std::string& sentence) {
  std::string wav = work_dir + "/espeak.wav";
  std::string raw = work_dir + "/espeak.f32";
  auto speak = process::run(process::Command("espeak-ng").arg("-w").arg(wav).arg(sentence));
  if (!speak.success()) throw std::runtime_error("espeak-ng failed: " + speak.err);
  auto convert = process::run(process::Command("/usr/bin/ffmpeg").arg("-v").arg("error").arg("-y").arg("-i").arg(wav)
                                  .arg("-ac").arg("1").arg("-ar").arg("16000").arg("-f").arg("f32le").arg(raw));
  if (!convert.success()) throw std::runtime_error("ffmpeg failed: " + convert.err);
  std::string bytes = read_text(raw);
  // The f32le output has no header, so the file size divided by four is the number of samples.
  std::vector<float> samples(bytes.size() / sizeof(float));
  // memcpy moves the bytes into real float storage; reading the string through a float pointer
  // could break alignment and aliasing rules.
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

void convert_wav(const std::string& from, const std::string& to, int rate, int channels) {
  auto convert = process::run(process::Command("/usr/bin/ffmpeg").arg("-v").arg("error").arg("-y").arg("-i").arg(from)
                                  .arg("-ac").arg(std::to_string(channels)).arg("-ar").arg(std::to_string(rate))
                                  .arg("-c:a").arg("pcm_s16le").arg(to));
  if (!convert.success()) throw std::runtime_error("ffmpeg failed: " + convert.err);
}

// The model description travels as one command-line argument holding the JSON text. The path is
// returned so that the call can be used inline.
std::string make_tiny_onnx(const std::string& out_path, const nlohmann::json& model_json) {
  process::Command script("/usr/bin/python3");
  script.arg(std::string(ORVIX_SOURCE_DIR) + "/scripts/make-tiny-onnx.py").arg(out_path).arg(model_json.dump());
  auto out = process::run(script, {}, std::chrono::seconds(120));
  if (!out.success()) throw std::runtime_error("make-tiny-onnx.py failed: " + out.err);
  return out_path;
}

std::string make_transnet_onnx(const std::string& out_path, const std::string& kind) {
  // Creates the folder first, so a test may name a path in a model directory that does not exist
  // yet.
  std::filesystem::create_directories(std::filesystem::path(out_path).parent_path());
  process::Command script("/usr/bin/python3");
  script.arg(std::string(ORVIX_SOURCE_DIR) + "/scripts/make-transnet-onnx.py").arg(out_path).arg(kind);
  auto out = process::run(script, {}, std::chrono::seconds(120));
  if (!out.success()) throw std::runtime_error("make-transnet-onnx.py failed: " + out.err);
  return out_path;
}

// Returns the next line without its newline, or nothing on timeout, end of input or a read error.
// Bytes beyond the line stay in pending, so the caller must pass the same string for the same
// descriptor each time.
std::optional<std::string> read_line(int fd, std::string& pending, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before the clock is checked, so a line that has already arrived is
    // returned even when no time is left.
    auto nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout or a signal ends up here. The loop works out the remaining time again, so an
    // interrupted wait does not extend the limit.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An unfinished last line is not returned, but it remains in pending.
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

process::Child spawn_session(const std::vector<std::pair<std::string, std::string>>& env) {
  auto command = engine_command({});
  for (const auto& [name, value] : env) command.set_env(name, value);
  command.stdin_mode = process::Stream::pipe;
  // Nothing reads the engine's stderr during a session; a pipe there could fill up and block the
  // engine.
  command.stderr_mode = process::Stream::null;
  return process::Child::spawn(command);
}

}  // namespace

EngineSession::EngineSession(const std::vector<std::pair<std::string, std::string>>& env)
    : child_(spawn_session(env)) {}

EngineSession::~EngineSession() {
  // An exception leaving a destructor would end the test program, so a failed or late shutdown is
  // swallowed.
  try {
    child_.communicate({}, std::chrono::seconds(60));
  } catch (...) {
    // The child handle still kills and reaps the engine.
  }
}

// Takes the next output line as the reply without comparing ids, so requests must be sent one at a
// time. The line must contain no line break of its own, as the newline marks its end.
std::string EngineSession::request(const std::string& line) {
  child_.write_stdin(line + "\n");
  auto reply = read_line(child_.stdout_fd(), pending_, std::chrono::seconds(60));
  if (!reply) throw std::runtime_error("no reply to " + line);
  return *reply;
}

}  // namespace orvix::testing

namespace orvix::testing {

// Runs the script above with the JSON on stdin. For zip it is a list of name and data pairs, where
// "hex:504b" stands for the two bytes 50 4b and other data is stored as text. For pdf it is a list
// of pages: null for a blank one, "IMAGE" for a picture, otherwise text that must fit Latin-1. A
// text of 5000 characters or more is set in a 1-point font.
void write_document_fixture(const std::string& command, const std::string& out, const std::string& spec_json) {
  process::Command python("/usr/bin/python3");
  python.arg("-c").arg(kDocumentFixtureScript).arg(command).arg(out);
  python.stdin_mode = process::Stream::pipe;
  auto result = process::run(python, spec_json, std::chrono::seconds(60));
  if (!result.success()) throw std::runtime_error("document fixture " + out + ": " + result.err);
}

// Runs ffmpeg with the output path last, so options placed after the inputs in args apply to the
// output. With -v error its stderr holds just the errors, which go into the exception.
void make_media(const std::vector<std::string>& args, const std::string& out) {
  process::Command command("/usr/bin/ffmpeg");
  command.args = {"-nostdin", "-y", "-v", "error"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.args.push_back(out);
  auto result = process::run(command, {}, std::chrono::seconds(120));
  if (!result.success()) throw std::runtime_error("ffmpeg fixture " + out + ": " + result.err);
}

void make_picture(const std::string& out, int width, int height) {
  make_media({"-f", "lavfi", "-i", "testsrc2=s=" + std::to_string(width) + "x" + std::to_string(height),
              "-frames:v", "1"},
             out);
}

// At 5 frames per second the clip stays small: 2 seconds are 10 frames. There is no audio track at
// all, which is not the same as a silent one.
void make_silent_video(const std::string& out, int seconds) {
  make_media({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=5:d=" + std::to_string(seconds), "-c:v", "mpeg4", "-an"},
             out);
}

// Picture and tone are generated with the same length, and -shortest ends the file with whichever
// stream stops first.
void make_tone_video(const std::string& out, int seconds) {
  auto d = std::to_string(seconds);
  make_media({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=5:d=" + d, "-f", "lavfi", "-i", "sine=f=440:d=" + d,
              "-c:v", "mpeg4", "-c:a", "aac", "-shortest"},
             out);
}

// Gives each line a slot of equal length: shorter speech is padded with silence and longer speech
// is cut off. Line i therefore starts at i x slot_seconds, whatever the voice's speed.
void make_conversation(const std::vector<SpokenLine>& lines, double slot_seconds, const std::string& out) {
  // Holds the spoken parts until the function returns; ffmpeg reads them in the last step.
  TempDir work;
  std::vector<std::string> args;
  std::string filter;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto wav = work.file(std::to_string(i) + ".wav");
    auto made = process::run(process::Command("espeak-ng").arg("-v").arg(lines[i].voice).arg("-p")
                                 .arg(std::to_string(lines[i].pitch)).arg("-w").arg(wav).arg(lines[i].text),
                             {}, std::chrono::seconds(60));
    if (!made.success()) throw std::runtime_error("espeak-ng: " + made.err);
    args.insert(args.end(), {"-i", wav});
    // For the first line and a slot of 3.5 this adds
    // [0:a]aresample=16000,apad=whole_dur=3.5,atrim=0:3.5[a0]; to the filter. The input number
    // equals i because each pass adds exactly one -i.
    filter += fmt::format("[{}:a]aresample=16000,apad=whole_dur={},atrim=0:{}[a{}];", i, slot_seconds, slot_seconds, i);
  }
  // Lists the padded parts in speaking order ahead of concat, for two lines
  // [a0][a1]concat=n=2:v=0:a=1.
  for (std::size_t i = 0; i < lines.size(); ++i) filter += fmt::format("[a{}]", i);
  filter += fmt::format("concat=n={}:v=0:a=1", lines.size());
  args.insert(args.end(), {"-filter_complex", filter, "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"});
  make_media(args, out);
}

// Two voices take turns over four lines. The result carries the lines and their time spans, so a
// test can compare who spoke when.
TwoVoiceTalk make_two_voice_talk(const std::string& out) {
  TwoVoiceTalk talk;
  talk.lines = {{"en", 0, "Hello there, my name is Ann and I like long walks."},
                {"en+f5", 99, "Hi Ann, I am Bob, and I like to sit at home."},
                {"en", 0, "It is so nice to meet you today, Bob, really."},
                {"en+f5", 99, "It is nice to meet you too, Ann, thank you."}};
  // Used for both the audio slots and the spans, so the two cannot drift apart.
  constexpr std::int64_t kSlotMs = 3500;
  make_conversation(talk.lines, static_cast<double>(kSlotMs) / 1000.0, out);
  for (std::size_t i = 0; i < talk.lines.size(); ++i) {
    const auto start = static_cast<std::int64_t>(i) * kSlotMs;
    // Spans are in milliseconds: the third line starts at 2 x 3500 = 7000 and its span ends at
    // 9800, which leaves 700 before the next.
    talk.spans.emplace_back(start, start + 2800);
  }
  return talk;
}

void make_tiny_diarize_models(const std::string& data_dir, int frames) {
  process::Command script("/usr/bin/python3");
  script.arg(std::string(ORVIX_SOURCE_DIR) + "/scripts/make-tiny-diarize-models.py").arg(data_dir).arg("--frames")
      .arg(std::to_string(frames));
  auto out = process::run(script, {}, std::chrono::seconds(120));
  if (!out.success()) throw std::runtime_error("make-tiny-diarize-models.py failed: " + out.err);
}

// With two channels the local speaker is on the left and the other party on the right. Any other
// count carries the local voice alone, copied to each channel.
void make_call_recording(const std::string& out, int channels) {
  TempDir work;
  auto speak = [&](const std::string& voice, const std::string& text, const std::string& wav) {
    auto made = process::run(process::Command("espeak-ng").arg("-v").arg(voice).arg("-w").arg(wav).arg(text), {},
                             std::chrono::seconds(60));
    if (!made.success()) throw std::runtime_error("espeak-ng: " + made.err);
  };
  speak("en", "Hello, this is the local speaker talking.", work.file("me.wav"));
  speak("en+f3", "And this is somebody on the other end.", work.file("others.wav"));
  // Brings each voice to exactly 3 seconds of mono at 16 kHz. amerge needs equal sample rates and
  // stops at the shorter input, so without the padding the longer sentence would lose its end.
  const std::string pad = "apad=whole_dur=3,atrim=0:3,aresample=16000,aformat=sample_fmts=s16:channel_layouts=mono";
  if (channels == 2) {
    make_media({"-i", work.file("me.wav"), "-i", work.file("others.wav"), "-filter_complex",
                "[0:a]" + pad + "[a];[1:a]" + pad + "[b];[a][b]amerge=inputs=2", "-ac", "2"},
               out);
  } else {
    // Six channels get the named 5.1 layout, other counts a bare number. For three the filter
    // reads pan=3c|c0=c0|c1=c0|c2=c0, with each output taken from the one mono input.
    std::string pan = channels == 6 ? "pan=5.1" : "pan=" + std::to_string(channels) + "c";
    for (int c = 0; c < channels; ++c) pan += "|c" + std::to_string(c) + "=c0";
    make_media({"-i", work.file("me.wav"), "-af", pad + "," + pan}, out);
  }
}

}  // namespace orvix::testing
