#pragma once
// What the service counts, and the text of GET /metrics.
//
// Counters() is the process's one set of counters of the delivery path and
// the store: the hub, the access points' connections and the store calls
// add to it with relaxed atomic increments (no lock, no allocation). HTTP
// requests are counted by an HttpMetrics made once the route table is
// complete, since their labels are its route patterns. The gauges (access
// points connected, the retransmission queue) are read from the hub when a
// scrape asks for them.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Dao/entrydao.h"
#include "httpserver/http.h"
#include "metrics/metrics.h"
#include "router/router.h"

namespace Middlewares {

class Hub;

// Why an access point's connection ended.
enum class DisconnectReason : std::uint8_t {
  PeerClose,      // its close frame, its end of stream or a reset
  PongTimeout,    // no pong within the pong wait
  SendQueueFull,  // dropped by the hub: its send queue was full
  WriteError,     // a write failed or did not finish in time
  ProtocolError,  // a bad frame or message (closed with 1002, 1007 or 1009), or an unreadable acknowledgement
  Shutdown,       // closed by the service (1001 when it goes away)
};
inline constexpr std::size_t kDisconnectReasons = 6;

// The store's operations, as counted.
enum class StoreOp : std::uint8_t { Create, Update, Remove, FindPage, Names, Get, FindAll, Ping };
inline constexpr std::size_t kStoreOps = 8;

enum class StoreOutcome : std::uint8_t {
  Ok,
  NotFound,  // a read of one list by name found none
  Error,     // the driver's error or the store's time-out
  Busy,      // refused by a full lane; never ran
};
inline constexpr std::size_t kStoreOutcomes = 4;

struct ServiceCounters {
  metrics::Counter apConnected;  // access points registered after their handshake
  std::array<metrics::Counter, kDisconnectReasons> apDisconnected;
  metrics::Counter changesQueued;  // appended to the retransmission queue
  metrics::Counter acksMatched;    // removed a queued change
  metrics::Counter acksNotFound;   // found no sent change of that name
  metrics::Counter changesFoul;    // dropped from the queue at FoulTime
  metrics::Counter messagesSent;   // list messages written to access points
  metrics::Counter bytesSent;      // their frames' bytes
  std::array<std::array<metrics::Counter, kStoreOutcomes>, kStoreOps> storeCalls;
  std::array<metrics::Histogram, kStoreOps> storeLatency;  // calls that ran

  void Disconnected(DisconnectReason reason) { apDisconnected[static_cast<std::size_t>(reason)].Add(); }
  // latency: how long the call ran on its lane's thread; none when it never ran.
  void StoreCall(StoreOp op, StoreOutcome outcome, std::optional<std::chrono::nanoseconds> latency);
};

// The process's counters. Any thread.
ServiceCounters& Counters();

// HTTP requests by route pattern, method and status, and their latency by
// route and method. Labels come from fixed sets: the route table's paths
// (given at construction) and "unmatched" for a request no route's path
// matched or one the server refused before routing; GET, HEAD, POST, PUT,
// DELETE, OPTIONS, PATCH, else "other"; the statuses the service answers,
// else "other". Record is thread-safe and lock-free.
class HttpMetrics : public std::enable_shared_from_this<HttpMetrics> {
 public:
  explicit HttpMetrics(std::vector<std::string> routes);

  // route: the request's matched route pattern (Request::route); latency:
  // from the handler's start to its end, none for a server refusal.
  void Record(std::string_view route, httpserver::http::verb method, unsigned status,
              std::optional<std::chrono::nanoseconds> latency);

  // A handler that runs `inner` and records each request it answers; an
  // upgraded WebSocket request counts as status 101 once its handler returns.
  httpserver::Handler Instrument(std::shared_ptr<const router::Router> router);

  void WriteTo(metrics::TextWriter& out) const;

 private:
  std::size_t routeIndex(std::string_view route) const;

  const std::vector<std::string> routes_;  // the last index is "unmatched"
  std::unique_ptr<metrics::Counter[]> requests_;    // [route][method][status]
  std::unique_ptr<metrics::Histogram[]> latency_;  // [route][method]
};

// The whole exposition: the process's counters, the hub's gauges (when a
// hub is given), http's requests (when given) and the log lines dropped.
std::string Exposition(const HttpMetrics* http, const Hub* hub);

namespace detail {
inline const errors::Error& ErrorOf(const errors::Error& err) { return err; }
template <typename T>
const errors::Error& ErrorOf(const std::pair<T, errors::Error>& result) {
  return result.second;
}
StoreOutcome OutcomeOf(const errors::Error& err);
}  // namespace detail

// Dao::RunOnStore that counts the call under `op`, with its outcome and the
// time it ran on the lane's thread. Build the callable in a statement of its
// own, as for RunOnStore.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> TimedStoreCall(StoreOp op, Dao::Database db, F f,
                                                               Dao::Lane lane = Dao::Lane::Api) {
  auto timed = [op, f = std::move(f)]() mutable {
    const auto start = std::chrono::steady_clock::now();
    auto result = f();
    Counters().StoreCall(op, detail::OutcomeOf(detail::ErrorOf(result)), std::chrono::steady_clock::now() - start);
    return result;
  };
  auto run = Dao::RunOnStore(db, std::move(timed), lane);
  auto result = co_await std::move(run);
  // A refused call never ran, so it was not counted above.
  if (Dao::IsStoreBusy(detail::ErrorOf(result))) Counters().StoreCall(op, StoreOutcome::Busy, std::nullopt);
  co_return result;
}

}  // namespace Middlewares
