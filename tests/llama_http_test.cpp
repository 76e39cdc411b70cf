// The model-server HTTP client against a raw test socket, base64, the reply
// tape and its key, and the text helpers of the server module (failure
// reasons, thread counts).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "error.hpp"
#include "llm_gguf.hpp"
#include "process.hpp"
#include "providers/llama_server.hpp"
#include "support.hpp"
#include "util/base64.hpp"
#include "util/unique_fd.hpp"

namespace orvix {
namespace llama_http_test {

namespace ls = providers::llama_server;
using namespace std::chrono_literals;

// A listener on 127.0.0.1 that answers one connection with a fixed byte
// string and closes it, keeping the request it read.
class OneShotServer {
 public:
  // The task starts at once and uses listener_ through this, which works because the members are
  // initialised before the constructor body runs. The object must therefore stay where it is until
  // the task ends, and the destructor sees to that.
  explicit OneShotServer(std::string reply) {
    request_ = std::async(std::launch::async, [this, reply = std::move(reply)] {
      util::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
      // An accept ended by the destructor lands here and yields an empty request.
      if (!conn.valid()) return std::string();
      std::string got;
      char buf[4096];
      // Read the head and as much of the body as Content-Length says.
      for (;;) {
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto cl = got.find("Content-Length: ");
          std::size_t length = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
          // The request is complete once the head, its 4-byte end mark and the stated body length
          // have arrived. Reading all of it before replying matters, since closing a TCP socket
          // with unread bytes can reset the connection and lose the reply.
          if (got.size() >= end + 4 + length) break;
        }
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        // If the client closes early or the read fails, the reply is still sent and whatever
        // arrived is kept.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      return got;
    });
  }
  ~OneShotServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends an accept that never got its connection
    // After request() has been called the future is no longer valid and must not be waited on.
    // Otherwise the wait keeps listener_ alive until the task has finished with it.
    if (request_.valid()) request_.wait();
  }
  std::uint16_t port() const { return port_; }
  // Blocks until the one connection has been answered. It can be called once per server, because
  // get() empties the future.
  std::string request() { return request_.get(); }

 private:
  // Must stay declared before port_, whose initialiser reads it.
  util::UniqueFd listener_ = testing::loopback_socket(true);
  std::uint16_t port_ = testing::port_of(listener_);
  std::future<std::string> request_;
};

TEST(LlamaHttp, RepliesOverARawSocket) {
  struct Case {
    std::string name, reply;
    std::uint16_t status;
    std::string body;
  };
  // A status that is no number, or does not fit 16 bits like 70000, becomes 0 and is not an error.
  // Chunk sizes are hexadecimal, so A promises 10 bytes; just 5 follow, and the chunk is dropped.
  // " +3 " still counts as 3, but "3;x=1" is no size and ends the decoding with what came before.
  // The header must have exactly one space before "chunked", or the body stays raw. The literal
  // "a\xff" "b" is split because the b would otherwise be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"head only", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, ""},
      {"plain body, Content-Length ignored", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{\"a\":1}", 404,
       "{\"a\":1}"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "hello"},
      {"chunked, header case ignored", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "abcde"},
      {"two spaces: kept raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding:  chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200,
       "5\r\nhello\r\n0\r\n\r\n"},
      {"short last chunk dropped", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nA\r\nshort", 200,
       "ab"},
      {"chunk extension stops", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3;x=1\r\ncde\r\n", 200,
       "ab"},
      {"plus sign and padding in size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n +3 \r\nxyz\r\n", 200,
       "xyz"},
      {"status not a number", "HTTP/1.1 abc\r\n\r\nbody", 0, "body"},
      {"status with plus", "HTTP/1.1 +201 Created\r\n\r\n", 201, ""},
      {"status out of range", "HTTP/1.1 70000 Big\r\n\r\n", 0, ""},
      {"no status word", "HTTP/1.1\r\n\r\n", 0, ""},
      {"invalid UTF-8 replaced", "HTTP/1.1 200 OK\r\n\r\na\xff" "b", 200, "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server answers a single connection, so each case needs its own.
    OneShotServer server(c.reply);
    auto reply = ls::http_request(server.port(), "GET", "/health", std::nullopt, 2s);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(LlamaHttp, RequestCarriesItsHeadersAndBody) {
  OneShotServer get("HTTP/1.1 200 OK\r\n\r\n");
  ls::http_request(get.port(), "GET", "/health", std::nullopt, 2s);
  // A call without a body still sends its content type and a length of 0. The whole text is
  // compared, so a change in header order fails here as well.
  EXPECT_EQ(get.request(),
            "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");

  OneShotServer post("HTTP/1.1 200 OK\r\n\r\n");
  // The accented letter takes two bytes, so this body has 18 characters but 19 bytes, and
  // Content-Length has to say 19.
  const std::string body = "{\"content\":[\"h\xC3\xA9\"]}";
  ls::http_request(post.port(), "POST", "/embeddings", body, 2s);
  EXPECT_EQ(post.request(), "POST /embeddings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST(LlamaHttp, FailuresAreErrorsOfTheCall) {
  {
    // The server closes without ever sending the blank line that ends the head. That is an error,
    // unlike an unreadable status, which gives 0.
    OneShotServer server("HTTP/1.1 200 OK\r\nno end of head");
    try {
      ls::http_request(server.port(), "GET", "/health", std::nullopt, 2s);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "bad http response");
    }
  }
  // A port nobody listens on: bound once, then closed.
  const std::uint16_t closed_port = testing::free_port();
  try {
    ls::http_request(closed_port, "GET", "/health", std::nullopt, 2s);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // The message is the bare system text for the error number, with no prefix.
    EXPECT_STREQ(e.what(), std::strerror(ECONNREFUSED));
  }
}

TEST(LlamaHttp, ReadTimeOutBoundsEachRead) {
  // A listener that accepts nothing: the connection completes in the backlog
  // and no byte ever comes.
  const util::UniqueFd listener = testing::loopback_socket(true);
  const std::uint16_t port = testing::port_of(listener);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(ls::http_request(port, "GET", "/health", std::nullopt, 200ms), Error);
  // The lower bound shows that the error came from waiting and not from an immediate failure. It
  // sits below the 200 ms limit to leave some slack for timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(LlamaHttp, Base64) {
  // One leftover byte gives two padding signs and two leftover bytes give one. The last two cases
  // produce / and +, which pins the standard alphabet and not the URL variant. Their lengths are
  // passed explicitly because a plain literal would stop at the zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ls::base64_encode(in), out) << in;
  // Long input stays on one line and decodes back.
  std::string bytes;
  // Since 7 is odd, the first 256 steps reach every byte value once. The 300 bytes encode to 400
  // characters, well past the point where line-wrapping encoders break.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 7));
  auto encoded = ls::base64_encode(bytes);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  auto decoded = util::decode_base64(encoded);
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), bytes);
}

TEST(LlamaText, FailureReason) {
  const std::string long_text(300, 'x');
  struct Case {
    std::string name, log, reason;
  };
  // A line about memory wins even when an error line follows it; otherwise the last line with an
  // error marker is taken, and without one the last line. A leading time stamp and level letter
  // are removed with one space after the letter, which is why " warn: bad failed" keeps a space.
  // The cut counts characters: "error " is 6, so 234 more fit, and with the two-byte letter 1 +
  // 233 fit, making 241 bytes.
  const std::vector<Case> cases = {
      {"empty log", "", "llama-server exited"},
      {"allocation line before the exit line",
       "load_tensors: loading model\n"
       "0.01.234.567 E ggml_backend_cuda_buffer_type_alloc_buffer: allocating 4200.00 MiB on device 0: cudaMalloc "
       "failed: out of memory\n"
       "main: exiting due to model loading error\n",
       "ggml_backend_cuda_buffer_type_alloc_buffer: allocating 4200.00 MiB on device 0: cudaMalloc failed: out of "
       "memory"},
      {"memory marker beats a later error", "W failed to allocate buffer\nerror: something else\n",
       "failed to allocate buffer"},
      {"last error line", "info line\nE error: first\nW load failed again\nbye\n", "load failed again"},
      {"no marker: the last line", "one\n12.5  last line\n", "last line"},
      {"white space before the level letter", "  W  warn: bad failed\n", " warn: bad failed"},
      {"crlf lines", "a\r\nE error loading\r\n", "error loading"},
      {"cut to 240 characters", "E error " + long_text, "error " + long_text.substr(0, 234)},
      {"characters, not bytes", "error \xC3\xA9" + std::string(300, 'a'), "error \xC3\xA9" + std::string(233, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(ls::failure_reason(c.log), c.reason) << c.name;
  // Two characters are three bytes here, so the cut never splits a letter. Asking for more than
  // there is returns the whole text.
  EXPECT_EQ(ls::take_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(ls::take_chars("ab", 5), "ab");
}

TEST(LlamaText, ThreadsByRoleAndOffload) {
  struct Case {
    std::string role;
    std::vector<std::string> gpu;
    unsigned cores, threads;
  };
  // Without offload, chat gets 11 of 16 cores and embed gets 8, while chat with 99 layers
  // offloaded gets all 16. The role is matched in full: embed-pic gets 5 of 8 cores, not the half
  // that embed would. The result does not fall below 2, even on one core, and a core count of 0
  // gives 4.
  const std::vector<Case> cases = {
      {"chat", {"-ngl", "0"}, 16, 11},
      {"embed", {"-ngl", "0"}, 16, 8},
      {"chat", {"-ngl", "99"}, 16, 16},
      {"chat", {"-ngl", "0", "--device", "none"}, 16, 11},
      {"rerank", {"-fit", "on"}, 32, 16},
      {"chat", {"-ngl", "0"}, 1, 2},
      {"embed", {"-ngl", "0"}, 3, 2},
      {"embed-pic", {"-ngl", "0"}, 8, 5},
      {"chat", {"-ngl", "20"}, 0, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ls::server_threads(c.role, c.gpu, c.cores), c.threads) << c.role << " " << c.cores;
}

TEST(LlamaTape, KeyMatchesSha256OfTheFramedCall) {
  // The limit 0x01020304 has four different bytes, so a key built with the wrong byte order could
  // not match.
  const std::vector<std::tuple<std::string, std::string, std::uint32_t>> calls = {
      {"", "", 0}, {"sys", "prompt", 64}, {"S\xC3\xA9", "line\nbreak", 0x01020304u}};
  for (const auto& [system, prompt, limit] : calls) {
    // Python computes the hash independently: system text, zero byte, prompt, zero byte, then the
    // limit as four little-endian bytes, so 64 becomes 40 00 00 00.
    process::Command py("/usr/bin/python3");
    py.args = {"-c",
               "import hashlib,struct,sys\n"
               "s,p,n=sys.stdin.buffer.read().split(b'\\x01SEP\\x01')\n"
               "print(hashlib.sha256(s+b'\\0'+p+b'\\0'+struct.pack('<I',int(n))).hexdigest())"};
    py.stdin_mode = process::Stream::pipe;
    // The parts go through standard input and are read as bytes, so empty texts, line breaks and
    // UTF-8 arrive unchanged. The separator must not occur in a test text, as the script expects
    // exactly three parts.
    auto out = process::run(py, system + "\x01SEP\x01" + prompt + "\x01SEP\x01" + std::to_string(limit));
    ASSERT_TRUE(out.success()) << out.err;
    // The newline is added because print ends its output with one.
    EXPECT_EQ(llm_gguf::tape_key(system, prompt, limit) + "\n", out.out);
  }
}

TEST(LlamaTape, RecordAndReplayOnTheCallingThreadOnly) {
  EXPECT_EQ(llm_gguf::replay_from_tape("s", "p", 1), std::nullopt);  // off
  llm_gguf::record_on_tape("s", "p", 1, std::string("ignored"));      // off: nothing kept
  // From here the tape records, and lookups still find nothing, so a real call would go ahead.
  llm_gguf::reset_tape();
  EXPECT_EQ(llm_gguf::replay_from_tape("s", "p", 1), std::nullopt);  // recording
  llm_gguf::record_on_tape("s", "p", 1, std::string("first"));
  // A repeated call replaces the earlier reply under the same key, and a call without a reply
  // leaves no entry. That is why one entry is expected below.
  llm_gguf::record_on_tape("s", "p", 1, std::string("second"));
  llm_gguf::record_on_tape("s", "failed", 1, std::nullopt);
  // Another thread has a tape of its own (off).
  std::async(std::launch::async, [] { EXPECT_EQ(llm_gguf::take_tape(), std::nullopt); }).get();
  // Taking the tape also switches it off, so the second take below finds nothing. Had the other
  // thread shared this tape, its take would have emptied it and the next assertion would fail.
  auto taken = llm_gguf::take_tape();
  ASSERT_TRUE(taken);
  const std::map<std::string, std::string> expected = {{llm_gguf::tape_key("s", "p", 1), "second"}};
  EXPECT_EQ(taken->replies, expected);
  EXPECT_EQ(llm_gguf::take_tape(), std::nullopt);

  llm_gguf::start_replay(taken->replies);
  EXPECT_EQ(llm_gguf::replay_from_tape("s", "p", 1), "second");
  const std::string long_prompt(100, 'q');
  try {
    // In replay an unknown call throws and does not return nullopt, so it cannot quietly turn into
    // a real model call.
    llm_gguf::replay_from_tape("s", long_prompt, 1);
    ADD_FAILURE() << "no miss";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "not on the tape");
  }
  // The miss was noted before the error was thrown, so it can still be read after the catch.
  auto replayed = llm_gguf::take_tape();
  ASSERT_TRUE(replayed);
  ASSERT_EQ(replayed->misses.size(), 1u);
  // A miss holds the key, a space and the start of the prompt, here 80 of its 100 characters.
  EXPECT_EQ(replayed->misses[0], llm_gguf::tape_key("s", long_prompt, 1) + " " + std::string(80, 'q'));
}

}  // namespace llama_http_test
}  // namespace orvix
