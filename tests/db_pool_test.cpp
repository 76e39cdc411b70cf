// The read pool: read-only connections shared by concurrent readers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "db_pool.hpp"
#include "support.hpp"

namespace orvix {
namespace db_pool_test {

using namespace std::chrono_literals;
using testing::TempDir;

// Members are built in declaration order, so the folder exists before the path is formed and the
// path before the writer opens it. The single row ('k', 'v') is what the counts and texts in the
// tests below start from.
struct Fixture {
  TempDir dir;
  std::string path = dir.file("library.db");
  db::Connection writer = db::open(path);
  Fixture() {
    db::migrate(writer);
    writer.exec("INSERT INTO app_settings (key, value) VALUES ('k', 'v')");
  }
};

TEST(ReadPool, WritesAreRefusedAndChangeNothing) {
  Fixture f;
  db_pool::ReadPool pool(f.path, 2);
  // Three refusals go through a pool of two connections, so a connection kept after a refusal
  // would leave the third call with none to run on.
  for (const char* sql : {"INSERT INTO app_settings (key, value) VALUES ('x', 'y')", "UPDATE app_settings SET value = 'w'",
                          "DELETE FROM app_settings"}) {
    try {
      pool.with([&](db::Connection& conn) { return conn.execute(sql); });
      FAIL() << sql;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "attempt to write a readonly database") << sql;
      EXPECT_TRUE(db::is_readonly_error(e)) << e.code();
    }
  }
  // The joined text shows each kind of damage: an insert would add ",xy", the update would give
  // "kw" and the delete would give NULL.
  EXPECT_EQ(f.writer.query_text("SELECT group_concat(key || value) FROM app_settings"), "kv");
}

TEST(ReadPool, ReadsWhileTheWriterHoldsItsTransaction) {
  Fixture f;
  db_pool::ReadPool pool(f.path, 2);
  // Immediate mode takes the write lock at once. In WAL mode a reader still sees the last
  // committed state, so the pool counts 1 row until the commit and 2 after it.
  db::Transaction tx(f.writer, db::Transaction::Mode::immediate);
  f.writer.execute("INSERT INTO app_settings (key, value) VALUES ('pending', 'p')");
  auto count = pool.with([](db::Connection& conn) { return conn.query_int64("SELECT COUNT(1) FROM app_settings"); });
  EXPECT_EQ(count, 1);
  tx.commit();
  EXPECT_EQ(pool.with([](db::Connection& conn) { return conn.query_int64("SELECT COUNT(1) FROM app_settings"); }), 2);
}

TEST(ReadPool, AtMostSizeOperationsRunAtOnce) {
  Fixture f;
  for (std::size_t size : {1u, 2u}) {
    db_pool::ReadPool pool(f.path, size);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto op = [&](db::Connection& conn) {
      int now = ++running;
      int seen = most.load();
      // Raises `most` to `now` without losing a higher value from another thread: a failed
      // exchange reloads `seen`, and the loop ends once `seen` is at least `now`.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Held until every caller either runs or waits for a connection.
      released.wait();
      auto v = conn.query_int64("SELECT COUNT(1) FROM app_settings");
      --running;
      return v;
    };
    // Two callers more than connections: with size 1 three threads give one running and two
    // waiting, with size 2 four threads give two and two.
    const int callers = static_cast<int>(size) + 2;
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) threads.emplace_back([&] { pool.with(op); });
    // A pool that let one too many through would have every caller running.
    bool settled = testing::eventually(
        [&] { return running.load() + static_cast<int>(pool.waiting()) == callers; }, 30s);
    EXPECT_TRUE(settled) << "size " << size;
    EXPECT_EQ(running.load(), static_cast<int>(size)) << "size " << size;
    EXPECT_EQ(pool.waiting(), 2u) << "size " << size;
    // Must come before the joins, because the running operations block on this future and the
    // waiters need their connections.
    release.set_value();
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), static_cast<int>(size)) << "size " << size;
    EXPECT_EQ(pool.waiting(), 0u);
  }
}

TEST(ReadPool, AWaiterRunsOnlyAfterAConnectionComesBack) {
  Fixture f;
  db_pool::ReadPool pool(f.path, 1);
  std::promise<void> release;
  std::promise<void> holding;
  std::thread holder([&] {
    pool.with([&](db::Connection&) {
      holding.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  // Waits until the holder is inside its operation; otherwise the waiter could take the only
  // connection first.
  holding.get_future().wait();
  std::atomic<bool> ran{false};
  std::thread waiter([&] { pool.with([&](db::Connection&) { return ran = true; }); });
  // Once the waiter is counted as waiting it has really asked for a connection, so `ran` being
  // false below means it was held back and not merely slow to start.
  EXPECT_TRUE(testing::eventually([&] { return pool.waiting() == 1; }, 30s));
  EXPECT_FALSE(ran.load());
  release.set_value();
  holder.join();
  waiter.join();
  EXPECT_TRUE(ran.load());
}

TEST(ReadPool, AThrowingOperationGivesItsConnectionBack) {
  Fixture f;
  // With one connection, a failed operation that kept it would leave the next call waiting. Both a
  // plain C++ exception and an SQL error are tried before the final read.
  db_pool::ReadPool pool(f.path, 1);
  EXPECT_THROW(pool.with([](db::Connection&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_THROW(pool.with([](db::Connection& conn) { return conn.query_int64("SELECT * FROM no_such_table"); }), Error);
  EXPECT_EQ(pool.with([](db::Connection& conn) { return conn.query_text("SELECT value FROM app_settings"); }), "v");
}

TEST(ReadPool, TheLastReturnedConnectionIsReusedFirst) {
  Fixture f;
  db_pool::ReadPool pool(f.path, 3);
  auto first = pool.with([](db::Connection& conn) { return conn.handle(); });
  auto second = pool.with([](db::Connection& conn) { return conn.handle(); });
  EXPECT_EQ(first, second);
  EXPECT_EQ(pool.size(), 3u);
}

TEST(ReadPool, OpenFailureCarriesItsContext) {
  TempDir dir;
  try {
    db_pool::ReadPool pool(dir.path(), 2);  // a folder is not a database
    FAIL();
  } catch (const Error& e) {
    // The text is the context given to the open and names library.db, although the path passed
    // here is the folder itself.
    EXPECT_STREQ(e.what(), "open library.db (read)");
  }
}

}  // namespace db_pool_test
}  // namespace orvix
