#pragma once
// The MongoDB connection. SettingsDao::Connect makes the one shared client
// pool; Database is the handle every store object works through. No driver
// type appears in this header.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "errors/error.h"

namespace Dao {

// Every store call ends within this time limit, including a call whose
// server stops answering mid-way (see SettingsDao::Connect for the driver
// time-outs derived from it).
inline constexpr std::chrono::seconds kStoreTimeLimit{30};

// The store's two lanes of work. Each has threads of its own and a bounded
// number of calls waiting for one of them, so the HTTP API is never queued
// behind access-point dumps:
//   Api   up to 6 threads (fewer when maxPoolSize is small), 64 waiting calls
//   Dump  up to 2 threads, 16 waiting calls
// A call offered to a lane that already holds as many calls as it has
// threads and waiting places is refused at once with StoreBusyText.
enum class Lane { Api, Dump };
inline constexpr std::size_t kApiLaneThreads = 6;
inline constexpr std::size_t kApiLaneMaxWaiting = 64;
inline constexpr std::size_t kDumpLaneThreads = 2;
inline constexpr std::size_t kDumpLaneMaxWaiting = 16;

// Text of the error of a call refused by a full lane.
extern const char* const StoreBusyText;
bool IsStoreBusy(const errors::Error& err);

namespace detail {

struct DatabaseState;  // client pool, database name, lanes, time limit

// Admission to a lane: counts the calls in it, running or waiting for a
// thread, up to the lane's threads plus its waiting calls. Thread-safe.
class LaneGate {
 public:
  explicit LaneGate(std::size_t capacity) : capacity_(capacity) {}
  // Counts one more call; false, counting nothing, when full.
  bool TryEnter() {
    auto calls = calls_.load();
    do {
      if (calls >= capacity_) return false;
    } while (!calls_.compare_exchange_weak(calls, calls + 1));
    return true;
  }
  // A counted call has ended.
  void Leave() { calls_.fetch_sub(1); }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> calls_{0};
};

// Where a lane's calls run and the gate in front of it.
struct LaneHandle {
  boost::asio::any_io_executor executor;
  std::shared_ptr<LaneGate> gate;
};

}  // namespace detail

// Shared handle of the opened database. Copies share one client pool and the
// store's lanes. Thread-safe.
class Database {
 public:
  Database() = default;
  explicit Database(std::shared_ptr<detail::DatabaseState> state) : state_(std::move(state)) {}

  bool Valid() const { return state_ != nullptr; }
  const std::string& Name() const;
  // The limit every store call on this handle ends within.
  std::chrono::milliseconds TimeLimit() const;
  // Pings the server with read preference primary; waits at most the
  // client's server-selection time-out. Blocking.
  errors::Error Ping() const;
  // The lane's executor, which runs blocking store calls, and its gate. On a
  // handle that was never connected, a one-thread executor on which every
  // store call fails with "no database connection".
  detail::LaneHandle LaneOf(Lane lane) const;

  detail::DatabaseState* State() const { return state_.get(); }

 private:
  std::shared_ptr<detail::DatabaseState> state_;
};

namespace detail {

// A store result that carries only `err`: store calls return either
// errors::Error or a pair of a default-constructible value and an error.
template <typename R>
struct StoreResult;
template <>
struct StoreResult<errors::Error> {
  static errors::Error Failed(errors::Error err) { return err; }
};
template <typename T>
struct StoreResult<std::pair<T, errors::Error>> {
  static std::pair<T, errors::Error> Failed(errors::Error err) { return {T{}, std::move(err)}; }
};

// The error of a call refused by a full lane (code Busy).
errors::Error StoreBusy();

template <typename R, typename F>
boost::asio::awaitable<R> RunOnLane(LaneHandle lane, F f) {
  if (!lane.gate->TryEnter()) co_return StoreResult<R>::Failed(StoreBusy());
  auto call = [f = std::move(f), gate = lane.gate]() mutable -> boost::asio::awaitable<R> {
    struct Leaving {
      LaneGate& gate;
      ~Leaving() { gate.Leave(); }
    } leaving{*gate};
    co_return f();
  };
  auto run = boost::asio::co_spawn(lane.executor, std::move(call), boost::asio::use_awaitable);
  co_return co_await std::move(run);
}

}  // namespace detail

// Runs a blocking store call on a thread of the lane and resumes the awaiting
// coroutine on its own executor, so I/O threads never block on the driver.
// When the lane is full, completes at once with the store-busy error (the
// call does not run). Api is the HTTP handlers' lane; Dump is for reading
// the stored lists for access points.
//
// With g++ 12, a temporary that owns something (a lambda capturing a MacDao
// by copy, say) inside a co_await expression may be destroyed twice. Build
// the callable, or the awaitable, in a statement of its own:
//   auto call = [dao] { return dao.FindAllMacList(); };
//   auto [lists, err] = co_await Dao::RunOnStore(dao.Database, std::move(call));
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> RunOnStore(const Database& db, F f, Lane lane = Lane::Api) {
  return detail::RunOnLane<std::invoke_result_t<F>>(db.LaneOf(lane), std::move(f));
}

struct SettingsDao {
  std::string Server;    // MongoDB connection string
  std::string Database;  // database name

  // Makes the client pool from the connection string, starts the threads of
  // the store's two lanes and returns the database handle, which owns them
  // (the last copy joins them); does not wait for a server. So that a server that stops
  // answering cannot hold a store call past kStoreTimeLimit, the driver's
  // socketTimeoutMS and serverSelectionTimeoutMS are that limit, and its
  // connectTimeoutMS at most that limit (the driver's 10 s otherwise), unless
  // the connection string sets a tighter one; retryReads and retryWrites are
  // off unless it turns them on, since a retry starts the driver's waits
  // afresh. A connection string the driver refuses logs "Problems with
  // connecting to Mongo" with the field "err" and returns the error beside an
  // invalid handle.
  std::pair<Dao::Database, errors::Error> Connect() const;
};

namespace detail {
// SettingsDao::Connect with a time limit of the caller's choice in place of
// kStoreTimeLimit.
std::pair<Dao::Database, errors::Error> Connect(const SettingsDao& settings, std::chrono::milliseconds timeLimit);
}  // namespace detail

}  // namespace Dao
