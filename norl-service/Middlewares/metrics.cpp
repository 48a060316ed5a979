/*
 * Counts the service's traffic and renders it as one text exposition. Store calls land in the
 * process-wide ServiceCounters through StoreCall. HTTP requests pass through the handler
 * Instrument builds: it runs the router behind a RecordingWriter, then calls Record with the
 * route, method, status and elapsed time. Record turns each label into an index in a fixed set, so
 * counting is one array increment. WriteTo and Exposition walk the same tables to print families
 * and samples.
 */
#include "Middlewares/metrics.h"

#include <algorithm>

#include "Dao/mac.h"
#include "Middlewares/apHub.h"
#include "logging/logging.h"

namespace Middlewares {

namespace {

namespace http = httpserver::http;
using Clock = std::chrono::steady_clock;

// Each name table is indexed by its enum's underlying value, so its order must follow the
// declaration order of DisconnectReason, StoreOp and StoreOutcome.
constexpr std::array<const char*, kDisconnectReasons> kReasonNames{
    "peer_close", "pong_timeout", "send_queue_full", "write_error", "protocol_error", "shutdown"};
constexpr std::array<const char*, kStoreOps> kOpNames{"create", "update", "remove", "find_page",
                                                      "names",  "get",    "find_all", "ping"};
constexpr std::array<const char*, kStoreOutcomes> kOutcomeNames{"ok", "not_found", "error", "busy"};

// A verb's label is its position here; any verb not listed, such as CONNECT, falls to index 7, the
// "other" slot.
constexpr std::array<http::verb, 7> kMethods{http::verb::get,    http::verb::head,    http::verb::post, http::verb::put,
                                             http::verb::delete_, http::verb::options, http::verb::patch};
constexpr std::size_t kMethodLabels = kMethods.size() + 1;  // the last is "other"

// A status not listed, such as 418, falls to index 11, the "other" slot.
constexpr std::array<unsigned, 11> kStatuses{101, 200, 301, 400, 403, 404, 405, 413, 431, 500, 503};
constexpr std::size_t kStatusLabels = kStatuses.size() + 1;  // the last is "other"

constexpr const char* kUnmatched = "unmatched";

template <typename T, std::size_t N>
std::size_t indexIn(const std::array<T, N>& values, T value) {
  // When value is absent, find returns end and the index is N. That is exactly the "other" slot,
  // since each label count is size plus one.
  return static_cast<std::size_t>(std::find(values.begin(), values.end(), value) - values.begin());
}

std::string methodLabel(std::size_t i) {
  if (i == kMethods.size()) return "other";
  // Beast's to_string gives a string_view over static text, copied here into an owned string for
  // the label.
  const auto text = http::to_string(kMethods[i]);
  return std::string(text.data(), text.size());
}

std::string statusLabel(std::size_t i) { return i == kStatuses.size() ? "other" : std::to_string(kStatuses[i]); }

// Records what a handler answered; passes everything through.
class RecordingWriter final : public httpserver::ResponseWriter {
 public:
  // Keeps only a reference: inner must outlive this writer, which serveRecorded ensures by keeping
  // both in the same coroutine frame.
  explicit RecordingWriter(httpserver::ResponseWriter& inner) : inner_(inner) {}

  http::fields& Header() override { return inner_.Header(); }
  boost::asio::awaitable<errors::Error> Write(int status, std::string body) override {
    // Only a write made before anything was written sets the status, so the recorded status is the
    // one the client received.
    if (!inner_.Written()) status_ = status;
    co_return co_await inner_.Write(status, std::move(body));
  }
  bool Written() const override { return inner_.Written(); }
  std::optional<httpserver::Hijacked> Hijack() override {
    auto hijacked = inner_.Hijack();
    // A successful hijack (the WebSocket upgrade) counts as 101; a refused one leaves the status
    // as it was.
    if (hijacked) status_ = 101;
    return hijacked;
  }

  // What the request was answered with; the server answers 200 for a
  // handler that wrote nothing.
  int Status() const { return status_ ? status_ : 200; }

 private:
  httpserver::ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace

// storeCalls is indexed [op][outcome]. The latency histogram only gets calls that ran: a Busy
// refusal passes no latency, so its count never reaches storeLatency.
void ServiceCounters::StoreCall(StoreOp op, StoreOutcome outcome, std::optional<std::chrono::nanoseconds> latency) {
  const auto o = static_cast<std::size_t>(op);
  storeCalls[o][static_cast<std::size_t>(outcome)].Add();
  if (latency) storeLatency[o].Observe(*latency);
}

ServiceCounters& Counters() {
  // A function-local static is initialised once, thread-safely, on first call and lives until the
  // process exits.
  static ServiceCounters counters;
  return counters;
}

StoreOutcome detail::OutcomeOf(const errors::Error& err) {
  // Never yields Busy; TimedStoreCall counts a refusal itself after RunOnStore returns.
  if (!err) return StoreOutcome::Ok;
  if (Dao::IsNoDocuments(err)) return StoreOutcome::NotFound;
  return StoreOutcome::Error;
}

// ---------------------------------------------------------------------------
// HTTP requests.

HttpMetrics::HttpMetrics(std::vector<std::string> routes)
    : routes_([&] {
        // "unmatched" is appended last, so its index is routes_.size() - 1, which routeIndex
        // relies on. The tables are sized from it: 5 routes become 6, giving 6 × 8 × 12 = 576
        // request counters and 48 histograms.
        routes.emplace_back(kUnmatched);
        return std::move(routes);
      }()),
      requests_(std::make_unique<metrics::Counter[]>(routes_.size() * kMethodLabels * kStatusLabels)),
      latency_(std::make_unique<metrics::Histogram[]>(routes_.size() * kMethodLabels)) {}

std::size_t HttpMetrics::routeIndex(std::string_view route) const {
  // A handful of short patterns: comparing them is cheaper than hashing.
  const std::size_t unmatched = routes_.size() - 1;
  // An empty route means no route matched or the server refused the request before routing.
  if (route.empty()) return unmatched;
  for (std::size_t i = 0; i < unmatched; ++i)
    if (routes_[i] == route) return i;
  return unmatched;
}

void HttpMetrics::Record(std::string_view route, http::verb method, unsigned status,
                         std::optional<std::chrono::nanoseconds> latency) {
  // Flat index [route][method][status]: route 2, HEAD (m = 1) and 200 (s = 1) give (2 × 8 + 1) ×
  // 12 + 1 = 205.
  const std::size_t r = routeIndex(route);
  const std::size_t m = indexIn(kMethods, method);
  const std::size_t s = indexIn(kStatuses, status);
  requests_[(r * kMethodLabels + m) * kStatusLabels + s].Add();
  // Latency is absent for a server refusal, which is then counted but not timed.
  if (latency) latency_[r * kMethodLabels + m].Observe(*latency);
}

namespace {

// The request's coroutine; it owns what it uses, so it does not depend on
// the lifetime of the handler object that started it.
boost::asio::awaitable<void> serveRecorded(std::shared_ptr<HttpMetrics> metrics,
                                           std::shared_ptr<const router::Router> router,
                                           httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Started before routing, so the duration covers matching as well as the handler.
  const auto start = Clock::now();
  RecordingWriter recording(w);
  co_await router->ServeHTTP(recording, r);
  // r.route is read after ServeHTTP returns, so it holds whatever pattern routing matched. A
  // handler that wrote nothing counts as 200.
  metrics->Record(r.route, r.message.method(), static_cast<unsigned>(recording.Status()), Clock::now() - start);
}

}  // namespace

httpserver::Handler HttpMetrics::Instrument(std::shared_ptr<const router::Router> router) {
  // shared_from_this needs this object already owned by a shared_ptr when Instrument is called.
  // Capturing it, and the router, keeps both alive for every request in flight.
  return [self = shared_from_this(), router = std::move(router)](httpserver::ResponseWriter& w,
                                                                  httpserver::Request& r) {
    // The shared_ptrs are copied into the coroutine frame, but w and r are references: the server
    // must keep them alive until the returned awaitable completes.
    return serveRecorded(self, router, w, r);
  };
}

void HttpMetrics::WriteTo(metrics::TextWriter& out) const {
  out.Family("norl_http_requests_total", "counter",
             "HTTP requests answered, by matched route pattern, method and status.");
  // Loops in the same order as Record's index formula, so each counter is printed with its own
  // labels.
  for (std::size_t r = 0; r < routes_.size(); ++r)
    for (std::size_t m = 0; m < kMethodLabels; ++m)
      for (std::size_t s = 0; s < kStatusLabels; ++s) {
        const auto n = requests_[(r * kMethodLabels + m) * kStatusLabels + s].Value();
        // Combinations never seen are left out, so the family's header may stand with no samples.
        if (n == 0) continue;
        out.Sample("norl_http_requests_total",
                   {{"route", routes_[r]}, {"method", methodLabel(m)}, {"status", statusLabel(s)}}, n);
      }
  out.Family("norl_http_request_duration_seconds", "histogram",
             "Time from the start of a request's handler to its end, by route pattern and method.");
  for (std::size_t r = 0; r < routes_.size(); ++r)
    for (std::size_t m = 0; m < kMethodLabels; ++m) {
      const auto snapshot = latency_[r * kMethodLabels + m].Read();
      // The last cumulative bucket holds every observation, so zero means this route and method
      // were never timed.
      if (snapshot.cumulative.back() == 0) continue;
      out.Histogram("norl_http_request_duration_seconds", {{"route", routes_[r]}, {"method", methodLabel(m)}},
                    snapshot);
    }
}

// ---------------------------------------------------------------------------
// The exposition.

std::string Exposition(const HttpMetrics* http, const Hub* hub) {
  const ServiceCounters& c = Counters();
  metrics::TextWriter out;

  // Without a hub, the three gauge families are left out of the exposition.
  if (hub) {
    // The hub's lock is held only while it copies these numbers.
    const Hub::Snapshot numbers = hub->Numbers();
    const double age =
        numbers.oldest ? std::chrono::duration<double>(Clock::now() - *numbers.oldest).count() : 0.0;
    out.Family("norl_ap_connected", "gauge", "Access points connected now.");
    out.Sample("norl_ap_connected", {}, std::uint64_t{numbers.clients});
    out.Family("norl_retransmission_queue_length", "gauge", "Changes in the retransmission queue.");
    out.Sample("norl_retransmission_queue_length", {}, std::uint64_t{numbers.queued});
    out.Family("norl_retransmission_queue_oldest_age_seconds", "gauge",
               "Age of the oldest change in the retransmission queue; 0 when it is empty.");
    // The clamp keeps the gauge from reporting a negative age.
    out.Sample("norl_retransmission_queue_oldest_age_seconds", {}, std::max(0.0, age));
  }

  out.Family("norl_ap_connections_total", "counter", "Access points connected (WebSocket handshake done).");
  out.Sample("norl_ap_connections_total", {}, c.apConnected.Value());
  out.Family("norl_ap_disconnections_total", "counter", "Access points disconnected, by reason.");
  // Unlike the HTTP counters, every reason is printed, zero or not, so the label set is fixed.
  for (std::size_t i = 0; i < kDisconnectReasons; ++i)
    out.Sample("norl_ap_disconnections_total", {{"reason", kReasonNames[i]}}, c.apDisconnected[i].Value());
  out.Family("norl_changes_queued_total", "counter", "Changes appended to the retransmission queue.");
  out.Sample("norl_changes_queued_total", {}, c.changesQueued.Value());
  out.Family("norl_acknowledgements_total", "counter",
             "Acknowledgements from access points: matched a sent change, or found none.");
  out.Sample("norl_acknowledgements_total", {{"result", "matched"}}, c.acksMatched.Value());
  out.Sample("norl_acknowledgements_total", {{"result", "not_found"}}, c.acksNotFound.Value());
  out.Family("norl_changes_foul_total", "counter", "Changes dropped from the retransmission queue as foul.");
  out.Sample("norl_changes_foul_total", {}, c.changesFoul.Value());
  out.Family("norl_ap_messages_sent_total", "counter", "List messages written to access points.");
  out.Sample("norl_ap_messages_sent_total", {}, c.messagesSent.Value());
  out.Family("norl_ap_sent_bytes_total", "counter", "Bytes of the list messages' frames written to access points.");
  out.Sample("norl_ap_sent_bytes_total", {}, c.bytesSent.Value());

  // HTTP families appear only when a metrics object is given.
  if (http) http->WriteTo(out);

  out.Family("norl_store_calls_total", "counter", "Store calls, by operation and outcome.");
  // All 8 × 4 = 32 operation and outcome pairs are printed, including zeros.
  for (std::size_t o = 0; o < kStoreOps; ++o)
    for (std::size_t k = 0; k < kStoreOutcomes; ++k)
      out.Sample("norl_store_calls_total", {{"operation", kOpNames[o]}, {"outcome", kOutcomeNames[k]}},
                 c.storeCalls[o][k].Value());
  out.Family("norl_store_call_duration_seconds", "histogram",
             "Time a store call ran on a store thread, by operation.");
  for (std::size_t o = 0; o < kStoreOps; ++o)
    out.Histogram("norl_store_call_duration_seconds", {{"operation", kOpNames[o]}}, c.storeLatency[o].Read());

  out.Family("norl_log_lines_dropped_total", "counter",
             "Log lines dropped because the sink's buffer was full, by sink.");
  // Each sink reports its own count of lines dropped when its buffer was full.
  out.Sample("norl_log_lines_dropped_total", {{"sink", "stdout"}}, logging::DroppedEntries(logging::StdoutHook));
  out.Sample("norl_log_lines_dropped_total", {{"sink", "file"}}, logging::DroppedEntries(logging::FileHook));
  return out.Take();
}

}  // namespace Middlewares
