// The store's executor: the lanes of threads that run blocking store calls
// and the gates in front of them.
#include <thread>

#include "Dao/driver.h"

namespace Dao {

const char* const StoreBusyText = "store is busy";

bool IsStoreBusy(const errors::Error& err) { return err.Is(errors::Code::Busy); }

namespace detail {

errors::Error StoreBusy() { return errors::Error::New(StoreBusyText, errors::Code::Busy); }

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

}  // namespace Dao
