// Connecting: the client pool, the driver time-outs derived from the store's
// time limit, and the database handle.
#include "Dao/entrydao.h"

#include <algorithm>
#include <limits>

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

}  // namespace

const std::string& Database::Name() const {
  static const std::string kNone;
  return state_ ? state_->name : kNone;
}

std::chrono::milliseconds Database::TimeLimit() const { return state_ ? state_->timeLimit : kStoreTimeLimit; }

errors::Error Database::Ping() const {
  if (!state_) return driver::NotConnected();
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
  driver::RememberSecrets(settings.Server);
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
