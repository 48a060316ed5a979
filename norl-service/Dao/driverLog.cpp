// The bridge from the driver's own log messages to the process-wide logger,
// set up with the driver itself.
#include <mutex>

#include "Dao/driver.h"
#include "logcore/logger.h"

namespace Dao::driver {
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
  logcore::At(to).With("domain", domain ? domain : "").Msg("MongoDB driver: ", MaskSecrets(message ? message : ""));
}

}  // namespace

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(LogFromDriver, nullptr);
    mongoc_init();
  });
}

}  // namespace Dao::driver
