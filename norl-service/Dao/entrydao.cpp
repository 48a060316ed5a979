#include "Dao/entrydao.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "Dao/driver.h"
#include "logcore/logger.h"

namespace Dao {
namespace {

// Threads of the store's lanes. Each blocking call holds one of them and one
// pooled client; the pool may lend more clients (maxPoolSize, 100 unless the
// connection string says otherwise) than there are threads.
constexpr std::int32_t kDriverDefaultPoolSize = 100;
// The driver's own connect time-out when the connection string sets none.
constexpr std::int32_t kDriverDefaultConnectTimeoutMs = 10000;

// Passwords of the connection strings given to Connect, as written and
// percent-decoded. The driver quotes a password in some of its errors (one
// with unescaped characters, say); no such text reaches a log line or a
// caller unmasked.
std::mutex secretsMutex;
std::vector<std::string> secrets;  // GUARDED_BY(secretsMutex)

constexpr std::string_view kMask = "xxxxx";

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The password in the user information of a connection string, as written:
// from the first ":" after the scheme to an "@" before the options. Which
// "@" ends the user information is ambiguous in a malformed string, so both
// the first and the last one give a candidate.
std::vector<std::string_view> PasswordsOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find('?'));
  const auto colon = rest.find(':');
  std::vector<std::string_view> out;
  for (auto at : {rest.find('@'), rest.rfind('@')})
    if (at != std::string_view::npos && colon < at) out.push_back(rest.substr(colon + 1, at - colon - 1));
  return out;
}

void RememberSecret(std::string_view url) {
  std::lock_guard lock(secretsMutex);
  for (auto password : PasswordsOf(url))
    for (std::string secret : {std::string(password), PercentDecoded(password)})
      if (!secret.empty() && std::find(secrets.begin(), secrets.end(), secret) == secrets.end())
        secrets.push_back(std::move(secret));
  // Longest first, so that a password containing another is masked whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string Masked(std::string text) {
  std::lock_guard lock(secretsMutex);
  for (const auto& secret : secrets)
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
      text.replace(at, secret.size(), kMask);
  return text;
}

}  // namespace

namespace driver {

namespace {

// The driver's own messages go through the process-wide logger like every
// other line. What the driver reports at its error level (a connection string
// it refuses, say) it also returns as an error, which the store hands back or
// logs itself; so those lines are warnings here, below the service's usual
// level, and the store's own error line is the one that counts.
void LogFromDriver(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  logcore::Level to = logcore::Level::Debug;
  switch (level) {
    case MONGOC_LOG_LEVEL_CRITICAL: to = logcore::Level::Error; break;
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_WARNING: to = logcore::Level::Warning; break;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO: to = logcore::Level::Info; break;
    case MONGOC_LOG_LEVEL_DEBUG: to = logcore::Level::Debug; break;
    case MONGOC_LOG_LEVEL_TRACE: to = logcore::Level::Trace; break;
  }
  logcore::At(to).With("domain", domain ? domain : "").Msg("MongoDB driver: ", Masked(message ? message : ""));
}

}  // namespace

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(LogFromDriver, nullptr);
    mongoc_init();
  });
}

std::optional<std::int64_t> Deadline::RemainingMs() const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return left.count();
}

std::string MaskSecrets(std::string text) { return Masked(std::move(text)); }

errors::Error TimeoutError() { return errors::Error::New("operation exceeded its time limit"); }

}  // namespace driver

const char* const StoreBusyText = "store is busy";

bool IsStoreBusy(const errors::Error& err) { return err && err.Text() == StoreBusyText; }

namespace detail {

DatabaseState::DatabaseState(driver::ClientPool p, std::string n, std::size_t apiThreads, std::size_t dumpThreads,
                             std::chrono::milliseconds limit)
    : pool(std::move(p)),
      name(std::move(n)),
      timeLimit(limit),
      api(apiThreads, kApiLaneMaxWaiting),
      dump(dumpThreads, kDumpLaneMaxWaiting) {}

DatabaseState::~DatabaseState() {
  if (api.executor->get_executor().running_in_this_thread() ||
      dump.executor->get_executor().running_in_this_thread()) {
    // The last handle went away on a store thread, which cannot join itself.
    // Stopping the lanes here would drop what is left of this very call (its
    // result on the way to its caller) and leave the threads behind: a thread
    // of its own waits for the lanes' work to end, then joins and frees them.
    std::thread([api = std::move(api.executor), dump = std::move(dump.executor)] {
      api->join();
      dump->join();
    }).detach();
    return;
  }
  // Waits for calls in flight, which still hold clients.
  api.executor->join();
  dump.executor->join();
}

}  // namespace detail

const std::string& Database::Name() const {
  static const std::string kNone;
  return state_ ? state_->name : kNone;
}

std::chrono::milliseconds Database::TimeLimit() const { return state_ ? state_->timeLimit : kStoreTimeLimit; }

errors::Error Database::Ping() const {
  if (!state_) return errors::Error::New("no database connection");
  driver::PooledClient client(state_->pool.get());
  driver::ReadPrefs primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  driver::Bson command;
  BSON_APPEND_INT32(command.get(), "ping", 1);
  driver::Bson reply;
  bson_error_t error;
  if (!mongoc_client_command_simple(client.get(), "admin", command.get(), primary.get(), reply.get(), &error))
    return driver::FromBson(error);
  return {};
}

detail::LaneHandle Database::LaneOf(Lane lane) const {
  if (state_) {
    auto& chosen = lane == Lane::Dump ? state_->dump : state_->api;
    return {chosen.executor->get_executor(), chosen.gate};
  }
  // A handle that was never connected still runs calls, which then fail
  // with "no database connection" instead of crashing the caller.
  static boost::asio::thread_pool unconnected(1);
  static const auto gate = std::make_shared<detail::LaneGate>(1 + kApiLaneMaxWaiting);
  return {unconnected.get_executor(), gate};
}

namespace {

// Bounds the driver's waits by the store's time limit: a time-out the
// connection string leaves unset, sets to 0 (no time-out) or sets above the
// limit becomes the limit (connectTimeoutMS: the driver's own 10 s when that
// is shorter); a tighter one is kept. A driver retry would start its waits
// afresh, so retries are off unless the connection string turns them on.
void BoundTimeouts(mongoc_uri_t* uri, std::chrono::milliseconds timeLimit) {
  const auto limitMs = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(timeLimit.count(), 1, std::numeric_limits<std::int32_t>::max()));
  const struct {
    const char* key;
    std::int32_t unset;
  } timeouts[] = {
      {MONGOC_URI_SOCKETTIMEOUTMS, limitMs},
      {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, limitMs},
      {MONGOC_URI_CONNECTTIMEOUTMS, std::min(kDriverDefaultConnectTimeoutMs, limitMs)},
  };
  for (const auto& t : timeouts) {
    const std::int32_t set = mongoc_uri_get_option_as_int32(uri, t.key, 0);
    if (!mongoc_uri_has_option(uri, t.key))
      mongoc_uri_set_option_as_int32(uri, t.key, t.unset);
    else if (set <= 0 || set > limitMs)
      mongoc_uri_set_option_as_int32(uri, t.key, limitMs);
  }
  for (const char* key : {MONGOC_URI_RETRYREADS, MONGOC_URI_RETRYWRITES})
    if (!mongoc_uri_has_option(uri, key)) mongoc_uri_set_option_as_bool(uri, key, false);
}

}  // namespace

std::pair<Dao::Database, errors::Error> SettingsDao::Connect() const { return detail::Connect(*this, kStoreTimeLimit); }

std::pair<Dao::Database, errors::Error> detail::Connect(const SettingsDao& settings,
                                                        std::chrono::milliseconds timeLimit) {
  driver::InitOnce();
  RememberSecret(settings.Server);
  auto fail = [](const bson_error_t& error) {
    auto err = driver::FromBson(error);
    logcore::Error().With("err", err).Msg("Problems with connecting to Mongo");
    return std::pair<Dao::Database, errors::Error>{Dao::Database(), err};
  };

  bson_error_t error;
  driver::Uri uri(mongoc_uri_new_with_error(settings.Server.c_str(), &error));
  if (!uri) return fail(error);
  BoundTimeouts(uri.get(), timeLimit);
  // Creating the pool does not wait for a server.
  driver::ClientPool pool(mongoc_client_pool_new_with_error(uri.get(), &error));
  if (!pool) return fail(error);
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);

  // The lanes share the pool's clients: the dump lane keeps its threads
  // small, the API lane has the rest, and both at least one.
  const auto poolSize = static_cast<std::size_t>(
      std::max(mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, kDriverDefaultPoolSize), 1));
  const std::size_t dumpThreads = poolSize >= 4 ? kDumpLaneThreads : 1;
  const std::size_t apiThreads = std::clamp<std::size_t>(poolSize - std::min(poolSize, dumpThreads), 1, kApiLaneThreads);
  return {Dao::Database(std::make_shared<detail::DatabaseState>(std::move(pool), settings.Database, apiThreads,
                                                                dumpThreads, timeLimit)),
          {}};
}

}  // namespace Dao
