#pragma once
// The MongoDB connection. SettingsDao::Connect makes the one shared client
// pool; Database is the handle every store object works through. No driver
// type appears in this header.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <type_traits>

#include "errors/error.h"

namespace Dao {

namespace detail {
struct DatabaseState;  // client pool, database name, store executor
}

// Shared handle of the opened database. Copies share one client pool and one
// store executor. Thread-safe.
class Database {
 public:
  Database() = default;
  explicit Database(std::shared_ptr<detail::DatabaseState> state) : state_(std::move(state)) {}

  bool Valid() const { return state_ != nullptr; }
  const std::string& Name() const;
  // Pings the server with read preference primary; waits at most the
  // client's server-selection time-out. Blocking.
  errors::Error Ping() const;
  // The executor that runs blocking store calls; sized to the client pool.
  // On a handle that was never connected, a one-thread executor on which
  // every store call fails with "no database connection".
  boost::asio::any_io_executor StoreExecutor() const;

  detail::DatabaseState* State() const { return state_.get(); }

 private:
  std::shared_ptr<detail::DatabaseState> state_;
};

// Runs a blocking store call on the store's executor and resumes the awaiting
// coroutine on its own executor, so I/O threads never block on the driver.
//
// With g++ 12, a temporary that owns something (a lambda capturing a MacDao
// by copy, say) inside a co_await expression may be destroyed twice. Build
// the callable, or the awaitable, in a statement of its own:
//   auto call = [dao] { return dao.FindAllMacList(); };
//   auto [lists, err] = co_await Dao::RunOnStore(dao.Database, std::move(call));
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> RunOnStore(const Database& db, F f) {
  using R = std::invoke_result_t<F>;
  auto call = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
  return boost::asio::co_spawn(db.StoreExecutor(), std::move(call), boost::asio::use_awaitable);
}

struct SettingsDao {
  std::string Server;    // MongoDB connection string
  std::string Database;  // database name

  // Makes the client pool from the connection string (nothing else set) and
  // returns the database handle; does not wait for a server. A connection
  // string the driver refuses logs "Problems with connecting to Mongo" with
  // the field "err" and returns the error beside an invalid handle.
  std::pair<Dao::Database, errors::Error> Connect() const;
};

}  // namespace Dao
