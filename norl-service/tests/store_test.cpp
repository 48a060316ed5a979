// The MAC list store against the real test database (NORL_TEST_MONGO_URL)
// and against a server that cannot be reached.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Dao/driver.h"
#include "Dao/entrydao.h"
#include "Dao/mac.h"
#include "logcore/logger.h"
#include "ownDatabase.h"
#include "testsupport/logcapture.h"
#include "testsupport/service.h"
#include "testsupport/tcprelay.h"

namespace {

using Models::MacList;
using List = std::vector<std::string>;
using Models::AddressList;

// A logged line as the tests look at it: its message and whether it had "err".
struct Logged {
  std::string msg;
  bool hasErr;
  bool operator==(const Logged&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Logged& l) {
  return os << '{' << l.msg << (l.hasErr ? " +err" : "") << '}';
}

// The lines logged at error level; the driver's own lines are below it.
std::vector<Logged> ErrorLines(testsupport::LogCapture& capture) {
  std::vector<Logged> out;
  for (const auto& line : capture.Lines())
    if (line.level == logcore::Level::Error) out.push_back({line.message, line.fields.count("err") > 0});
  return out;
}

class WithLogCapture : public ::testing::Test {
 protected:
  void SetUp() override { log_ = std::make_unique<testsupport::LogCapture>(logcore::Level::Info); }
  void TearDown() override { log_.reset(); }
  std::unique_ptr<testsupport::LogCapture> log_;
};

// ---------------------------------------------------------------------------
// Against the real test database: one database per test.

const char* TestDatabaseUrl() {
  const char* url = std::getenv("NORL_TEST_MONGO_URL");
  return url && *url ? url : nullptr;
}

// A database name of this test's own.
std::string TestDatabaseName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "norl_store_" + std::to_string(getpid()) + "_" + info->name();
}

void DropDatabase(const Dao::Database& handle) {
  if (!handle.Valid()) return;
  Dao::driver::PooledClient client(handle.State()->pool.get());
  mongoc_database_t* db = mongoc_client_get_database(client.get(), handle.Name().c_str());
  mongoc_database_drop(db, nullptr);
  mongoc_database_destroy(db);
}

class StoreTest : public WithLogCapture {
 protected:
  void SetUp() override {
    const char* url = TestDatabaseUrl();
    if (!url) GTEST_SKIP() << "NORL_TEST_MONGO_URL is not set; start a test database with scripts/testdb.sh start";
    WithLogCapture::SetUp();
    name_ = TestDatabaseName();
    auto [db, err] = Dao::SettingsDao{url, name_}.Connect();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(db.Ping()) << "test database does not answer";
    dao_ = Dao::MacDao(db);
  }
  void TearDown() override {
    DropDatabase(dao_.Database);
    WithLogCapture::TearDown();
  }

  std::vector<MacList> All() {
    auto [lists, err] = dao_.FindAllMacList();
    EXPECT_FALSE(err) << err.Text();
    return lists;
  }

  std::string name_;
  Dao::MacDao dao_;
};

TEST_F(StoreTest, EmptyCollection) {
  auto [lists, err] = dao_.FindAllMacList();
  EXPECT_FALSE(err);
  EXPECT_TRUE(lists.empty());

  auto [table, tableErr] = dao_.FindAllMacListWithLimit(5, 0);
  EXPECT_FALSE(tableErr);
  EXPECT_EQ(table, Models::MacListTable{});

  auto [names, namesErr] = dao_.GetAllMacListNames();
  EXPECT_FALSE(namesErr);
  EXPECT_FALSE(names.has_value()) << "no names is an absent sequence, not an empty one";
  EXPECT_TRUE(ErrorLines(*log_).empty());
}

TEST_F(StoreTest, Paging) {
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(dao_.CreateNewMacList({"list" + std::to_string(i), List{}, {}}));
  struct Case {
    const char* name;
    std::int64_t limit, offset;
    size_t want;
    bool wantErr;
  };
  const Case cases[] = {
      {"offset 10 limit 5", 5, 10, 2, false},
      {"offset 20 past the end", 5, 20, 0, false},
      {"limit 0 is no limit", 0, 0, 12, false},
      {"first page", 5, 0, 5, false},
      {"negative limit refused by the server", -3, 0, 0, true},
      {"negative offset refused by the server", 5, -1, 0, true},
  };
  for (const auto& c : cases) {
    auto [table, err] = dao_.FindAllMacListWithLimit(c.limit, c.offset);
    EXPECT_EQ(bool(err), c.wantErr) << c.name << ": " << err.Text();
    EXPECT_EQ(table.MacList.size(), c.want) << c.name;
    EXPECT_EQ(table.Total, 12) << c.name;
  }
  auto [page, err] = dao_.FindAllMacListWithLimit(0, 0);
  auto all = All();
  EXPECT_EQ(page.MacList, all) << "a page keeps the server's order";
}

TEST_F(StoreTest, AbsentAndEmptyListsSurviveTheStore) {
  const MacList lists[] = {
      {"absent black", std::nullopt, List{}},
      {"absent white", List{"00:11:22:33:44:55"}, std::nullopt},
      {"both absent", std::nullopt, std::nullopt},
      {"", List{"a", "a"}, List{"b"}},
  };
  for (const auto& list : lists) {
    ASSERT_FALSE(dao_.CreateNewMacList(list)) << list.Name;
    auto [got, err] = dao_.GetMacList(list.Name);
    EXPECT_FALSE(err) << list.Name;
    EXPECT_EQ(got, list) << "create, " << list.Name;

    // Replacing swaps the two states of each list.
    MacList swapped{list.Name, list.BlackList ? std::nullopt : AddressList(List{}),
                    list.WhiteList ? std::nullopt : AddressList(List{})};
    ASSERT_FALSE(dao_.UpdateMacList(swapped)) << list.Name;
    std::tie(got, err) = dao_.GetMacList(list.Name);
    EXPECT_FALSE(err) << list.Name;
    EXPECT_EQ(got, swapped) << "replace, " << list.Name;
  }
  EXPECT_EQ(All().size(), std::size(lists));
}

TEST_F(StoreTest, UpsertInsertsOneListForAnUnknownName) {
  const MacList first{"lab", List{"a"}, std::nullopt};
  ASSERT_FALSE(dao_.UpdateMacList(first));
  EXPECT_EQ(All(), std::vector<MacList>{first});

  const MacList second{"lab", std::nullopt, List{"b"}};
  ASSERT_FALSE(dao_.UpdateMacList(second));
  EXPECT_EQ(All(), std::vector<MacList>{second});
}

TEST_F(StoreTest, UnknownNames) {
  EXPECT_FALSE(dao_.RemoveMacList("nobody")) << "removing an unknown name is no error";

  auto [got, err] = dao_.GetMacList("nobody");
  EXPECT_TRUE(Dao::IsNoDocuments(err)) << err.Text();
  EXPECT_EQ(got, MacList{});
  EXPECT_TRUE(ErrorLines(*log_).empty()) << "single reads and writes leave logging to their callers";
}

TEST_F(StoreTest, DuplicateNames) {
  const MacList one{"office", List{"a"}, List{}};
  const MacList two{"office", List{"b"}, std::nullopt};
  ASSERT_FALSE(dao_.CreateNewMacList(one));
  ASSERT_FALSE(dao_.CreateNewMacList(two));
  ASSERT_FALSE(dao_.CreateNewMacList({"other", {}, {}}));

  auto [table, err] = dao_.FindAllMacListWithLimit(0, 0);
  EXPECT_FALSE(err);
  EXPECT_EQ(table.Total, 3) << "a second list of a stored name is a second document";
  auto [got, getErr] = dao_.GetMacList("office");
  EXPECT_FALSE(getErr);
  EXPECT_TRUE(got == one || got == two) << got;

  // A replace reaches every document of the name: no stale twin is left.
  const MacList replaced{"office", std::nullopt, List{"c"}};
  ASSERT_FALSE(dao_.UpdateMacList(replaced));
  auto all = All();
  EXPECT_EQ(std::count(all.begin(), all.end(), replaced), 2);

  // A removal takes every document of the name.
  ASSERT_FALSE(dao_.RemoveMacList("office"));
  EXPECT_TRUE(Dao::IsNoDocuments(dao_.GetMacList("office").second));
  EXPECT_EQ(All(), (std::vector<MacList>{{"other", {}, {}}}));
}

TEST_F(StoreTest, NamesComeWithoutLists) {
  ASSERT_FALSE(dao_.CreateNewMacList({"office", List{"a"}, List{"b"}}));
  ASSERT_FALSE(dao_.UpdateMacList({"lab", List{}, List{}}));
  auto [names, err] = dao_.GetAllMacListNames();
  EXPECT_FALSE(err);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<MacList>{{"office", {}, {}}, {"lab", {}, {}}}));
}

TEST_F(StoreTest, StoredDocumentOfAnotherShapeIsAReadFailure) {
  {
    Dao::driver::PooledClient client(dao_.Database.State()->pool.get());
    Dao::driver::Collection collection(
        mongoc_client_get_collection(client.get(), name_.c_str(), "norl_collection"));
    Dao::driver::Bson doc;
    BSON_APPEND_INT32(doc.get(), "name", 7);
    ASSERT_TRUE(mongoc_collection_insert_one(collection.get(), doc.get(), nullptr, nullptr, nullptr));
  }
  auto [lists, err] = dao_.FindAllMacList();
  EXPECT_TRUE(err);
  EXPECT_TRUE(lists.empty());
  auto [table, tableErr] = dao_.FindAllMacListWithLimit(0, 0);
  EXPECT_TRUE(tableErr);
  EXPECT_TRUE(table.MacList.empty());
  EXPECT_EQ(table.Total, 1);
  EXPECT_EQ(ErrorLines(*log_), (std::vector<Logged>{{"Can't get MAC list", false}, {"Can't get MAC list", true}}));
}

TEST_F(StoreTest, RunOnStoreResumesOnTheCallersExecutor) {
  ASSERT_FALSE(dao_.CreateNewMacList({"office", {}, {}}));
  boost::asio::io_context io;
  std::vector<MacList> got;
  errors::Error gotErr;
  bool resumedOnIo = false;
  std::thread::id storeThread;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto dao = dao_;
        auto call = [dao, &storeThread] {  // a named callable: see RunOnStore
          storeThread = std::this_thread::get_id();
          return dao.FindAllMacList();
        };
        std::tie(got, gotErr) = co_await Dao::RunOnStore(dao.Database, std::move(call));
        resumedOnIo = io.get_executor().running_in_this_thread();
      },
      boost::asio::detached);
  io.run();
  EXPECT_FALSE(gotErr);
  EXPECT_EQ(got, (std::vector<MacList>{{"office", {}, {}}}));
  EXPECT_TRUE(resumedOnIo);
  EXPECT_NE(storeThread, std::this_thread::get_id()) << "the driver call ran on the store executor";
}

TEST_F(StoreTest, LastHandleGoesOnAStoreThread) {
  // A store call that holds the only handle of its database and lets it go
  // on the store's own thread, as a call does whose caller has gone: the
  // store cannot join that thread from itself; the call's result still
  // reaches its caller, and the process goes on.
  auto [own, err] = Dao::SettingsDao{TestDatabaseUrl(), name_}.Connect();
  ASSERT_FALSE(err) << err.Text();
  boost::asio::io_context io;
  std::optional<errors::Error> pinged;
  std::thread::id storeThread;
  boost::asio::co_spawn(
      io,
      [&, db = std::move(own)]() mutable -> boost::asio::awaitable<void> {
        auto lane = db.LaneOf(Dao::Lane::Api);  // the executor and gate only, no handle
        auto call = [db = std::move(db), &storeThread]() mutable {
          storeThread = std::this_thread::get_id();
          const Dao::Database last = std::move(db);
          return last.Ping();  // the handle goes with this frame, on the store thread
        };
        pinged = co_await Dao::detail::RunOnLane<errors::Error>(std::move(lane), std::move(call));
      },
      boost::asio::detached);
  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(pinged.has_value()) << "the call's result did not come back";
  EXPECT_FALSE(*pinged) << pinged->Text();
  EXPECT_NE(storeThread, std::this_thread::get_id());
  // The other handle of the test still works on a store of its own.
  auto call = [dao = dao_] { return dao.FindAllMacList(); };
  boost::asio::io_context again;
  std::optional<errors::Error> found;
  boost::asio::co_spawn(
      again,
      [&]() -> boost::asio::awaitable<void> {
        auto [lists, findErr] = co_await Dao::RunOnStore(dao_.Database, std::move(call));
        found = findErr;
      },
      boost::asio::detached);
  again.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found) << found->Text();
}

TEST_F(StoreTest, ManyCallersShareThePool) {
  // More callers at once than the store has threads; each waits for its turn
  // on the store executor, never on an I/O thread.
  constexpr int kCallers = 40;
  boost::asio::io_context io;
  std::atomic<int> failures = 0;
  for (int i = 0; i < kCallers; ++i) {
    boost::asio::co_spawn(
        io,
        [this, i, &failures]() -> boost::asio::awaitable<void> {
          auto dao = dao_;
          auto create = [dao, i] { return dao.CreateNewMacList({"list" + std::to_string(i), List{}, {}}); };
          if (co_await Dao::RunOnStore(dao.Database, std::move(create))) ++failures;
        },
        boost::asio::detached);
  }
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  EXPECT_EQ(failures, 0);
  auto [table, err] = dao_.FindAllMacListWithLimit(0, 0);
  EXPECT_FALSE(err);
  EXPECT_EQ(table.Total, kCallers);
}

// ---------------------------------------------------------------------------
// Against a server that cannot be reached: a closed loopback port with a
// short server-selection time-out.

constexpr const char* kUnreachable = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300";

class UnreachableTest : public WithLogCapture {
 protected:
  void SetUp() override {
    WithLogCapture::SetUp();
    auto [db, err] = Dao::SettingsDao{kUnreachable, "norl_unreachable"}.Connect();
    ASSERT_FALSE(err) << "making a client does not wait for a server: " << err.Text();
    dao_ = Dao::MacDao(db);
  }
  Dao::MacDao dao_;
};

// Every call of the store, each checking what a failure leaves besides its
// error, and the error lines the failure logs.
struct StoreCall {
  const char* name;
  std::function<errors::Error(const Dao::MacDao&)> run;
  std::vector<Logged> loggedOnFailure;
};

const std::vector<StoreCall>& StoreCalls() {
  static const std::vector<StoreCall> calls = {
      {"ping", [](const Dao::MacDao& d) { return d.Database.Ping(); }, {}},
      {"create", [](const Dao::MacDao& d) { return d.CreateNewMacList({"x", {}, {}}); }, {}},
      {"find all",
       [](const Dao::MacDao& d) {
         auto [lists, err] = d.FindAllMacList();
         if (err) {
           EXPECT_TRUE(lists.empty());
         }
         return err;
       },
       {{"Can't get MAC list", false}}},
      {"page",
       [](const Dao::MacDao& d) {
         auto [table, err] = d.FindAllMacListWithLimit(0, 0);
         if (err) {
           EXPECT_EQ(table, Models::MacListTable{});
         }
         return err;
       },
       {{"Can't get MAC list", true}, {"Can't get total set macNorlSize", false}}},
      {"names",
       [](const Dao::MacDao& d) {
         auto [names, err] = d.GetAllMacListNames();
         if (err) {
           EXPECT_FALSE(names.has_value());
         }
         return err;
       },
       {{"Can't get all MAC list names", false}}},
      {"get",
       [](const Dao::MacDao& d) {
         auto [list, err] = d.GetMacList("x");
         if (err) {
           EXPECT_EQ(list, MacList{});
         }
         return Dao::IsNoDocuments(err) ? errors::Error() : err;
       },
       {}},
      {"update", [](const Dao::MacDao& d) { return d.UpdateMacList({"x", {}, {}}); }, {}},
      {"remove", [](const Dao::MacDao& d) { return d.RemoveMacList("x"); }, {}},
  };
  return calls;
}

TEST_F(UnreachableTest, EveryOperationFails) {
  for (const auto& c : StoreCalls()) {
    log_->Take();
    auto err = c.run(dao_);
    EXPECT_TRUE(err) << c.name;
    EXPECT_FALSE(err.Text().empty()) << c.name;
    EXPECT_EQ(ErrorLines(*log_), c.loggedOnFailure) << c.name;
  }
}

TEST_F(UnreachableTest, PageIsEmptyWithTotalZeroAndTheCountsError) {
  auto [table, err] = dao_.FindAllMacListWithLimit(5, 0);
  EXPECT_TRUE(err);
  EXPECT_NE(err, Dao::driver::TimeoutError()) << "the count's own error, not a time-out";
  EXPECT_EQ(table, Models::MacListTable{});
  EXPECT_EQ(ErrorLines(*log_),
            (std::vector<Logged>{{"Can't get MAC list", true}, {"Can't get total set macNorlSize", false}}));
}

TEST_F(UnreachableTest, CountFailsAtOnceWhenTheFindUsedUpTheDeadline) {
  // The find waits out the 300 ms server selection, longer than the 100 ms
  // limit; nothing is left for the count.
  auto [table, err] = Dao::detail::FindAllMacListWithLimit(dao_.Database, 5, 0, std::chrono::milliseconds(100));
  EXPECT_EQ(err, Dao::driver::TimeoutError()) << err.Text();
  EXPECT_EQ(table, Models::MacListTable{});
  EXPECT_EQ(ErrorLines(*log_),
            (std::vector<Logged>{{"Can't get MAC list", true}, {"Can't get total set macNorlSize", false}}));
}

// ---------------------------------------------------------------------------
// A database that stops answering, or goes away and comes back. The store
// gets a short time limit, from which its driver time-outs are derived, so
// that the tests are quick; what they wait for they wait for generously.

constexpr std::chrono::milliseconds kShortLimit{2000};
constexpr std::chrono::seconds kGenerous{30};

std::uint16_t PortOf(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// Runs every store call at once, each on a thread of its own, and expects
// each to return an error within kGenerous.
void ExpectEveryCallFailsInTime(const Dao::MacDao& dao, const char* when) {
  std::vector<std::future<errors::Error>> running;
  for (const auto& c : StoreCalls()) running.push_back(std::async(std::launch::async, [&c, dao] { return c.run(dao); }));
  for (size_t i = 0; i < running.size(); ++i) {
    const char* name = StoreCalls()[i].name;
    ASSERT_EQ(running[i].wait_for(kGenerous), std::future_status::ready) << when << ", " << name << " did not return";
    EXPECT_TRUE(running[i].get()) << when << ", " << name;
  }
}

// Repeats `call` until it succeeds, for at most kGenerous; its last error.
errors::Error SucceedsInTime(const std::function<errors::Error()>& call) {
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  errors::Error err = call();
  while (err && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    err = call();
  }
  return err;
}

// Waits for every store call to succeed again, each within kGenerous.
void ExpectEveryCallRecovers(const Dao::MacDao& dao, const char* when) {
  for (const auto& c : StoreCalls()) {
    auto err = SucceedsInTime([&] { return c.run(dao); });
    EXPECT_FALSE(err) << when << ", " << c.name << ": " << err.Text();
  }
}

// The store reaches the test database through a relay that can hang.
class HungDatabaseTest : public WithLogCapture {
 protected:
  void SetUp() override {
    const char* url = TestDatabaseUrl();
    if (!url) GTEST_SKIP() << "NORL_TEST_MONGO_URL is not set; start a test database with scripts/testdb.sh start";
    WithLogCapture::SetUp();
    relay_ = std::make_unique<testsupport::TcpRelay>(PortOf(url));
    const std::string relayed = "mongodb://127.0.0.1:" + std::to_string(relay_->Port()) + "/";
    auto [db, err] = Dao::detail::Connect({relayed, TestDatabaseName()}, kShortLimit);
    ASSERT_FALSE(err) << err.Text();
    dao_ = Dao::MacDao(db);
    // The limit is short: on a busy machine a first call may run out of it.
    ASSERT_FALSE(SucceedsInTime([this] { return dao_.CreateNewMacList({"kept", {}, {}}); }));
  }
  void TearDown() override {
    if (const char* url = TestDatabaseUrl()) DropDatabase(Dao::SettingsDao{url, TestDatabaseName()}.Connect().first);
    WithLogCapture::TearDown();
  }

  std::unique_ptr<testsupport::TcpRelay> relay_;
  Dao::MacDao dao_;
};

TEST_F(HungDatabaseTest, EveryCallEndsByItsLimitAndTheStoreRecovers) {
  relay_->Hang();
  ExpectEveryCallFailsInTime(dao_, "hung");
  relay_->Resume();
  ExpectEveryCallRecovers(dao_, "resumed");
  EXPECT_EQ(dao_.GetMacList("kept").first, (MacList{"kept", {}, {}}));
}

TEST_F(HungDatabaseTest, PageReadHasOneDeadline) {
  // The find waits for its reply until the socket time-out, which is the
  // whole limit; the count then has nothing left and fails before it sends
  // anything: with our own time-out error, not the driver's.
  relay_->Hang();
  log_->Take();
  auto page = std::async(std::launch::async, [this] { return dao_.FindAllMacListWithLimit(0, 0); });
  ASSERT_EQ(page.wait_for(kGenerous), std::future_status::ready);
  auto [table, err] = page.get();
  EXPECT_EQ(err, Dao::driver::TimeoutError()) << err.Text();
  EXPECT_EQ(table, Models::MacListTable{});
  EXPECT_EQ(ErrorLines(*log_),
            (std::vector<Logged>{{"Can't get MAC list", true}, {"Can't get total set macNorlSize", false}}));
}

using testsupport::OwnDatabase;

TEST_F(WithLogCapture, StoreRecoversWhenTheDatabaseIsKilledAndRestarted) {
  if (!TestDatabaseUrl()) GTEST_SKIP() << "NORL_TEST_MONGO_URL is not set; the test database tools are not set up";
  OwnDatabase server;
  server.Start();
  auto [db, err] = Dao::detail::Connect({server.Url(), "norl_restart"}, kShortLimit);
  ASSERT_FALSE(err) << err.Text();
  const Dao::MacDao dao(db);
  ExpectEveryCallRecovers(dao, "started");
  ASSERT_FALSE(SucceedsInTime([&dao] { return dao.CreateNewMacList({"kept", List{"a"}, {}}); }));

  server.Stop();
  ExpectEveryCallFailsInTime(dao, "killed");

  server.Start();
  ExpectEveryCallRecovers(dao, "restarted");
  EXPECT_EQ(dao.GetMacList("kept").first, (MacList{"kept", List{"a"}, {}})) << "same data folder";
}

// ---------------------------------------------------------------------------
// The store's lanes.

// A store call that blocks until released, counting its starts.
// Destroying it releases the calls still held.
struct Gate {
  ~Gate() {
    if (!isReleased) Release();
  }
  void Release() {
    isReleased = true;
    release.set_value();
  }

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool isReleased = false;
  std::atomic<int> started = 0;

  std::function<errors::Error()> Call() {
    return [this] {
      ++started;
      released.wait();
      return errors::Error();
    };
  }
};

// An io_context on a thread of its own; going away, it waits for the
// coroutines spawned on it to end.
struct IoThread {
  IoThread() : thread([this] { io.run(); }) {}
  ~IoThread() {
    work.reset();
    thread.join();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread thread;
};

// Waits, within kGenerous, for `done` to hold.
template <typename Done>
bool Eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(StoreTest, FullLaneRefusesAtOnce) {
  struct Case {
    const char* name;
    Dao::Lane lane;
    size_t threads, maxWaiting;
  };
  const Case cases[] = {
      {"api", Dao::Lane::Api, Dao::kApiLaneThreads, Dao::kApiLaneMaxWaiting},
      {"dump", Dao::Lane::Dump, Dao::kDumpLaneThreads, Dao::kDumpLaneMaxWaiting},
  };
  for (const auto& c : cases) {
    IoThread ioThread;
    auto& io = ioThread.io;
    Gate gate;
    std::atomic<int> ok = 0, busy = 0;
    auto offer = [&](std::function<errors::Error()> call) {
      boost::asio::co_spawn(
          io,
          [&, db = dao_.Database, call]() mutable -> boost::asio::awaitable<void> {
            auto err = co_await Dao::RunOnStore(db, std::move(call), c.lane);
            ++(Dao::IsStoreBusy(err) ? busy : ok);
          },
          boost::asio::detached);
    };
    // Calls that hold every thread of the lane and every waiting place, in
    // whatever order the threads take them; then one more.
    for (size_t i = 0; i < c.threads + c.maxWaiting; ++i) offer(gate.Call());
    offer(gate.Call());
    EXPECT_TRUE(Eventually([&] { return busy == 1; })) << c.name << ": one more is refused without waiting";
    EXPECT_TRUE(Eventually([&] { return gate.started == int(c.threads); })) << c.name;
    EXPECT_EQ(ok, 0) << c.name;

    gate.Release();
    EXPECT_TRUE(Eventually([&] { return ok == int(c.threads + c.maxWaiting); })) << c.name;
    offer([dao = dao_] { return dao.CreateNewMacList({"after", {}, {}}); });
    EXPECT_TRUE(Eventually([&] { return ok == int(c.threads + c.maxWaiting) + 1; })) << c.name << ": room again";
    EXPECT_EQ(busy, 1) << c.name;
  }
}

TEST_F(StoreTest, ApiCallsCompleteWhileTheDumpLaneIsFull) {
  // Dump calls on this store's lane that read through a hung relay: each
  // holds its thread until the relay resumes (their own limit is long).
  testsupport::TcpRelay relay(PortOf(TestDatabaseUrl()));
  auto [relayed, err] = Dao::detail::Connect(
      {"mongodb://127.0.0.1:" + std::to_string(relay.Port()) + "/", name_}, std::chrono::seconds(120));
  ASSERT_FALSE(err);
  ASSERT_FALSE(relayed.Ping());
  const Dao::MacDao slow(relayed);
  relay.Hang();

  IoThread ioThread;
  auto& io = ioThread.io;
  constexpr size_t kDumps = Dao::kDumpLaneThreads + Dao::kDumpLaneMaxWaiting;
  std::atomic<int> dumpsStarted = 0, dumpsOk = 0, dumpsFailed = 0, dumpsBusy = 0, apiOk = 0;
  for (size_t i = 0; i <= kDumps; ++i) {
    boost::asio::co_spawn(
        io,
        [&, db = dao_.Database, slow]() -> boost::asio::awaitable<void> {
          auto dump = [slow, &dumpsStarted] {
            ++dumpsStarted;
            return slow.FindAllMacList();
          };
          auto [lists, err] = co_await Dao::RunOnStore(db, std::move(dump), Dao::Lane::Dump);
          ++(Dao::IsStoreBusy(err) ? dumpsBusy : err ? dumpsFailed : dumpsOk);
        },
        boost::asio::detached);
  }
  EXPECT_TRUE(Eventually([&] { return dumpsBusy == 1; })) << "the dump lane is full";
  EXPECT_TRUE(Eventually([&] { return dumpsStarted == int(Dao::kDumpLaneThreads); }));

  constexpr int kApiCalls = 20;
  for (int i = 0; i < kApiCalls; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i, dao = dao_]() -> boost::asio::awaitable<void> {
          auto create = [dao, i] { return dao.CreateNewMacList({"api" + std::to_string(i), {}, {}}); };
          if (!co_await Dao::RunOnStore(dao.Database, std::move(create))) ++apiOk;
        },
        boost::asio::detached);
  }
  EXPECT_TRUE(Eventually([&] { return apiOk == kApiCalls; }));
  EXPECT_EQ(dumpsOk, 0) << "the dumps were still held by the hung relay";

  relay.Resume();
  EXPECT_TRUE(Eventually([&] { return dumpsOk == int(kDumps); })) << "the dumps complete once it answers";
  EXPECT_EQ(dumpsFailed, 0);
}

TEST(DriverTimeouts, DerivedFromTheTimeLimit) {
  // What the driver's client is configured with after Connect; no server is
  // needed to make the client.
  struct Options {
    std::int32_t socket, selection, connect;
    bool retryReads, retryWrites;
    bool operator==(const Options&) const = default;
  };
  struct Case {
    const char* name;
    const char* query;
    Options want;
  };
  const Case cases[] = {
      {"none set", "", {30000, 30000, 10000, false, false}},
      {"tighter ones kept", "socketTimeoutMS=5000&serverSelectionTimeoutMS=700&connectTimeoutMS=300",
       {5000, 700, 300, false, false}},
      {"no time-out becomes the limit", "socketTimeoutMS=0&serverSelectionTimeoutMS=0&connectTimeoutMS=0",
       {30000, 30000, 30000, false, false}},
      {"longer ones become the limit", "socketTimeoutMS=300000&serverSelectionTimeoutMS=60000&connectTimeoutMS=40000",
       {30000, 30000, 30000, false, false}},
      {"connect time-out up to the limit kept", "connectTimeoutMS=20000", {30000, 30000, 20000, false, false}},
      {"retries as the connection string says", "retryReads=true&retryWrites=false", {30000, 30000, 10000, true, false}},
  };
  for (const auto& c : cases) {
    auto [db, err] = Dao::SettingsDao{std::string("mongodb://127.0.0.1:1/?") + c.query, "norl"}.Connect();
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    Dao::driver::PooledClient client(db.State()->pool.get());
    const mongoc_uri_t* uri = mongoc_client_get_uri(client.get());
    const Options got{mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, -1),
                      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, -1),
                      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, -1),
                      mongoc_uri_get_option_as_bool(uri, MONGOC_URI_RETRYREADS, true),
                      mongoc_uri_get_option_as_bool(uri, MONGOC_URI_RETRYWRITES, true)};
    EXPECT_TRUE(got == c.want) << c.name << ": socket " << got.socket << ", selection " << got.selection
                               << ", connect " << got.connect << ", retryReads " << got.retryReads
                               << ", retryWrites " << got.retryWrites;
  }
}

TEST_F(WithLogCapture, RefusedConnectionStrings) {
  struct Case {
    const char* url;
    const char* password;  // must appear in no log line and no error
  };
  const Case cases[] = {
      {"", ""},
      {"localhost:27017", ""},
      {"mongodb://", ""},
      {"mongodb://user:s3cret@/norl", "s3cret"},
      {"mongodb://user:s3cret@host:notaport/", "s3cret"},
      {"mongodb+srv://user:s3cret@a/", "s3cret"},
      {"mongodb://user:s3%@host/", "s3%"},
      {"mongodb://user:s3cret@host/?serverSelectionTimeoutMS=abc", "s3cret"},
      {"mongodb://user:se:cr@et@host/", "se:cr"},  // quoted by the driver's error
      {"mongodb://user:pa%3Ass:w@host/", "pa%3Ass:w"},
      {"mongodb://user:s3cret@host/?authMechanism=MONGODB-X509", "s3cret"},
  };
  for (const auto& c : cases) {
    log_->Take();
    auto [db, err] = Dao::SettingsDao{c.url, "norl"}.Connect();
    EXPECT_TRUE(err) << c.url;
    EXPECT_FALSE(db.Valid()) << c.url;
    EXPECT_EQ(ErrorLines(*log_), (std::vector<Logged>{{"Problems with connecting to Mongo", true}})) << c.url;
    if (!*c.password) continue;
    EXPECT_EQ(err.Text().find(c.password), std::string::npos) << err.Text();
    for (const auto& line : log_->Lines()) EXPECT_EQ(line.text.find(c.password), std::string::npos) << line.text;
  }
}

// ---------------------------------------------------------------------------
// The service at start-up, without a usable database.

// Runs the service binary with a settings file that does not exist, logging
// to standard output, and the given connection string; waits for its end.
testsupport::ServiceRun RunService(const std::string& mongoUrl) {
  return testsupport::RunService({NORL_SERVICE_BINARY,
                                  {"-config", "/nonexistent/none.hocon"},
                                  {{"LogEnvironment", "k8s"}, {"MongoUrl", mongoUrl}, {"ServicePort", "0"}}});
}

TEST(StartUp, EndsWithStatusTwoWithoutADatabase) {
  struct Case {
    const char* name;
    const char* url;
    const char* logged;    // the error line, with the field "err"
    const char* password;  // must not show anywhere
  };
  const Case cases[] = {
      {"nothing listens", "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300", "msg=\"Can't connect to MongoDB\"",
       ""},
      {"refused connection string", "mongodb://user:se:cr@et@127.0.0.1:1/",
       "msg=\"Problems with connecting to Mongo\"", "se:cr"},
      {"not a connection string", "127.0.0.1:27017", "msg=\"Problems with connecting to Mongo\"", ""},
  };
  for (const auto& c : cases) {
    const testsupport::ServiceRun run = RunService(c.url);
    EXPECT_EQ(run.status, 2) << c.name << "\n" << run.out << run.err;
    const auto line = run.out.find(c.logged);
    ASSERT_NE(line, std::string::npos) << c.name << "\n" << run.out;
    const std::string logged = run.out.substr(line, run.out.find('\n', line) - line);
    EXPECT_NE(logged.find(" err="), std::string::npos) << c.name << ": " << logged;
    EXPECT_EQ(run.out.find("Starting Korvu"), std::string::npos) << c.name << ": no banner, no listener";
    EXPECT_FALSE(run.err.empty()) << c.name << ": the error's text goes to standard error";
    if (*c.password) {
      EXPECT_EQ(run.out.find(c.password), std::string::npos) << c.name << "\n" << run.out;
      EXPECT_EQ(run.err.find(c.password), std::string::npos) << c.name << "\n" << run.err;
    }
  }
}

TEST(Unconnected, EveryCallFailsWithoutCrashing) {
  const Dao::MacDao dao;  // never connected
  EXPECT_TRUE(dao.Database.Ping());
  boost::asio::io_context io;
  errors::Error err;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto call = [dao] { return dao.FindAllMacListWithLimit(5, 0); };
        auto [table, tableErr] = co_await Dao::RunOnStore(dao.Database, std::move(call));
        err = tableErr;
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(err, errors::Error::New("no database connection", errors::Code::Unavailable));
}

TEST(MacListBson, ReadsStoredDocuments) {
  struct Case {
    const char* name;
    const char* json;  // MongoDB extended JSON
    MacList want;
    bool wantErr;
  };
  const Case cases[] = {
      {"id and unknown fields ignored",
       R"({"_id":{"$oid":"65a000000000000000000001"},"name":"office","black_list":["a"],"white_list":[],"x":1})",
       {"office", List{"a"}, List{}}, false},
      {"null and missing fields", R"({"name":null,"black_list":null})", {}, false},
      {"name of another type", R"({"name":7})", {}, true},
      {"list of another type", R"({"name":"a","white_list":"b"})", {}, true},
      {"list holding a number", R"({"name":"a","black_list":["b",1]})", {}, true},
  };
  for (const auto& c : cases) {
    bson_error_t error;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(c.json), -1, &error);
    ASSERT_NE(doc, nullptr) << c.name << ": " << error.message;
    MacList got;
    auto err = Dao::driver::ReadMacList(doc, got);
    bson_destroy(doc);
    EXPECT_EQ(bool(err), c.wantErr) << c.name << ": " << err.Text();
    if (!c.wantErr) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

}  // namespace
