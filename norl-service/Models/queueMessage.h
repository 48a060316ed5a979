#pragma once
#include <chrono>

#include "Models/macList.h"

namespace Models {

// A change waiting in the retransmission queue for an acknowledgement.
struct QueueMessage {
  MacList Data;
  std::chrono::steady_clock::time_point CreatedAt;
};

}  // namespace Models
