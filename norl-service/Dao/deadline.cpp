// Time limits of store operations and the errors of the driver's calls.
#include "Dao/driver.h"

namespace Dao::driver {

std::optional<std::int64_t> Deadline::RemainingMs() const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return left.count();
}

bool AppendMaxTime(bson_t* opts, const Deadline& deadline) {
  const auto remaining = deadline.RemainingMs();
  return remaining && BSON_APPEND_INT64(opts, "maxTimeMS", *remaining);
}

errors::Error TimeoutError() {
  return errors::Error::New("operation exceeded its time limit", errors::Code::Timeout);
}

errors::Error NotConnected() { return errors::Error::New("no database connection", errors::Code::Unavailable); }

errors::Error FromBson(const bson_error_t& error) {
  // The server's code for a command that ran past its maxTimeMS.
  constexpr std::uint32_t kMaxTimeMSExpired = 50;
  errors::Code code = errors::Code::Unknown;
  if (error.domain == MONGOC_ERROR_SERVER_SELECTION)
    code = errors::Code::Unavailable;
  else if (error.domain == MONGOC_ERROR_STREAM)
    code = errors::Code::IO;
  else if (error.domain == MONGOC_ERROR_SERVER && error.code == kMaxTimeMSExpired)
    code = errors::Code::Timeout;
  return errors::Error::New(MaskSecrets(error.message), code);
}

}  // namespace Dao::driver
