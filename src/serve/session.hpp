// One client conversation of server mode, whatever carries it: admission by
// "engine.hello", scope and agent checks, audit, the connection-level
// methods, background slots, and every other call handed to the lane
// executor. A transport feeds it requests and gives it a way to write lines.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/reply.hpp"
#include "rpc/request.hpp"
#include "serve/clients.hpp"
#include "serve/shared.hpp"

namespace orvix::serve {

// Line feeds and carriage returns become spaces: a WebSocket message is one
// request line whatever its layout.
void flatten_line_ends(std::string& text);

// Where a session's outgoing lines go. Each line handed over ends with "\n".
class Transport {
 public:
  virtual ~Transport() = default;
  // Called from any thread under the session's outbox lock, only when no
  // line is queued or being written ahead: writes what goes at once without
  // blocking and returns how many bytes that was (`kBroken` when the client
  // can no longer be written to).
  virtual std::size_t write_now(std::string_view) { return 0; }
  // On the session's strand, one at a time: writes the whole line; false
  // when the client can no longer be written to.
  virtual boost::asio::awaitable<bool> write(std::string_view line) = 0;
  // Ends the transport's reading and writing at once.
  virtual void abort() = 0;
  // Whether the transport can tell the client why the engine ends the
  // conversation, in a message of its own after the lines already written
  // (a WebSocket close frame). Without one the engine ends with `abort`.
  virtual bool says_goodbye() const { return false; }
  // On the session's strand, from the writer once the last line is out:
  // sends the goodbye (`code` 0: none, and no reason either). The
  // transport's reading ends once the client has answered it; a client that
  // never said hello (`admitted` false) is waited for only briefly.
  virtual boost::asio::awaitable<void> goodbye(std::uint16_t /*code*/, std::string /*reason*/, bool /*admitted*/) {
    co_return;
  }
  // For a session started without a writer: the conversation is over (every
  // call has queued its reply) and the client no longer counts as
  // connected. Called once, on the thread that queued the last reply.
  virtual void concluded(bool /*admitted*/) {}

  static constexpr std::size_t kBroken = static_cast<std::size_t>(-1);
};

struct TakenLine;

// A session lives on one strand: every member function but `push` and
// `drop_sender` runs there.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Shared> shared, boost::asio::any_io_executor strand, std::shared_ptr<Transport> transport);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Counts the client as connected and starts the writer and the hello
  // time limit.
  void start();
  // The same for a transport whose `write_now` takes every line whole and
  // that says hello itself at once (a POST): no writer task and no time
  // limit. Once `end_input` has been called and every call has queued its
  // reply, the conversation concludes on that thread, without a hand-back
  // to the strand (see `Transport::concluded`).
  void start_direct();
  // For a session started direct: no further request comes.
  void end_input();

  // One incoming line without its line end. False when the conversation
  // ends (the client was refused admission, or the line broke a limit).
  bool on_line(std::string_view line);
  // The same for a line the caller hands over. A long line is checked and
  // read on a blocking thread, so that no connection holds the event loop
  // for the time a large request takes to read; line feeds and carriage
  // returns become spaces first when `flatten` (a WebSocket message).
  // `hold` (a place among the large lines) is kept until the line is read,
  // and by the call it carries until that call has its reply.
  boost::asio::awaitable<bool> take_line(std::string line, bool flatten = false, std::shared_ptr<void> hold = nullptr);
  // Lines from this long on are read on a blocking thread.
  static constexpr std::size_t kPooledLine = 128 * 1024;
  // The same for a text already read (a POST's body).
  bool on_read(rpc::ReadRequest read);
  // A line read off the loop's thread (see take_line), handled as on_line would.
  bool on_taken(TakenLine taken);

  // The longest line accepted now: smaller before "engine.hello".
  std::size_t line_limit() const;
  bool admitted() const { return client_.has_value(); }
  // The client's name for the log (never its token).
  std::string client_name() const;
  bool timed_out() const { return timed_out_; }

  // Tells the client (when it can still be told) that its line was longer
  // than `limit` and logs a warning naming the client; the conversation
  // then ends.
  void refuse_long_line(std::size_t limit);

  // The engine ends the conversation, on the session's strand: no further
  // line is queued, and once the lines queued already are out (dropped when
  // `drop_queued`) the client gets the transport's goodbye with `code` and
  // `reason`, or the connection is cut when the transport has none.
  void end(std::uint16_t code, std::string reason, bool drop_queued);

  // The engine ends the conversation at once, without a goodbye, on the
  // session's strand: whatever waits to be written is dropped, the
  // transport is aborted, and the reader and the writer both finish.
  void cut();

  // A connection counted by the server's intake: once the client has said
  // hello the entry knows it has shown a token; until then the intake may
  // close it to make room (it is cut). Called before `start`.
  void watch_entry(std::shared_ptr<Entry> entry);

  // Back-pressure: completes once little enough output waits for the client
  // and few enough calls run.
  boost::asio::awaitable<void> wait_for_room();

  // Queues one complete line ("\n" included) from any thread; false once the
  // writer has ended.
  bool push(std::string line);

  // A running call holds the writer open until its reply is queued; any
  // thread.
  void add_sender();
  void drop_sender();

  // The conversation's end: the subscription goes, every running call's
  // reply is written (or dropped when the client is gone), and only then the
  // client stops counting as connected.
  boost::asio::awaitable<void> finish();

 private:
  bool admit(rpc::JsonRpcRequest& request);
  void call_step(rpc::JsonRpcRequest request);
  void dispatch(rpc::JsonRpcRequest request);
  void reply(const nlohmann::json& id, nlohmann::json result);
  void refuse(const nlohmann::json& id, std::int32_t code, std::string message);
  void audit(std::string_view method, const nlohmann::json& params, std::string_view outcome, std::uint64_t ms);

  // The outbox: lines waiting for the writer, under `mutex_`.
  // Posts the timer's cancel to the strand, waking the waiter that sleeps on it.
  void wake(boost::asio::steady_timer& timer);
  boost::asio::awaitable<void> write_loop();
  boost::asio::awaitable<void> flush(std::chrono::milliseconds limit);
  bool room() const;
  void leave();

  std::shared_ptr<Shared> shared_;
  boost::asio::any_io_executor strand_;
  std::shared_ptr<Transport> transport_;
  std::optional<Client> client_;
  std::optional<std::uint64_t> subscription_;
  bool timed_out_ = false;
  bool ending_ = false;
  std::shared_ptr<Entry> entry_;
  // What the line being taken holds, handed to the call it carries.
  std::shared_ptr<void> line_hold_;
  // Past the event backlog: the subscription made `generation`-th is gone,
  // and the connection is ended.
  void overflowed(std::uint64_t generation);
  std::uint64_t subscriptions_made_ = 0;
  // Set before the session starts; a direct session has no writer task.
  bool direct_ = false;

  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::size_t queued_bytes_ = 0;
  std::size_t peak_bytes_ = 0;
  std::size_t senders_ = 1;  // the reader, and each running call
  std::uint64_t enqueued_ = 0;
  std::uint64_t written_ = 0;
  bool writing_ = false;
  bool done_ = false;
  // Set by `end`: no line is queued any more; the goodbye goes once the
  // outbox is empty (`goodbye_sent_`).
  bool closing_ = false;
  // Set by `cut`: nothing more is written, and the writer ends.
  bool cut_ = false;
  bool goodbye_sent_ = false;
  std::uint16_t goodbye_code_ = 0;
  std::string goodbye_reason_;
  // Which strand waiter sleeps; a thread that wakes it posts the timer's
  // cancel to the strand.
  bool writer_parked_ = false;
  bool reader_parked_ = false;
  // The strand's waits, made by `start` only: a direct session never waits.
  struct Waits {
    explicit Waits(const boost::asio::any_io_executor& strand);
    boost::asio::steady_timer hello;
    boost::asio::steady_timer writer_wake;
    boost::asio::steady_timer room_wake;
    boost::asio::steady_timer flushed;
    boost::asio::steady_timer finished;
  };
  std::optional<Waits> waits_;
  std::uint64_t flush_target_ = 0;
};

}  // namespace orvix::serve
