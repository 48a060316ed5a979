#pragma once
// The change feed that makes several instances on one database one service.
//
// ChangeFeed appends every change an instance makes to the capped collection
// "norl_changes"; FeedFollower follows that collection on a thread of its
// own and hands every change another instance made to a callback (the hub's
// retransmission queue). No driver type appears in this header.
//
// Each change document is
//   {_id: n, id: ObjectId, list: {name, black_list, white_list},
//    origin: instance id, at: date}
// where n is the feed's sequence number: an appender reads the highest
// number and inserts the next one; the unique _id refuses a number taken by
// another appender in between, and the appender tries again with the next.
// So a number is only ever written after every smaller one, and the
// collection's natural order is the numbers' order without gaps: a follower
// resumes with the filter {_id: {$gte: last seen}} and knows it missed
// nothing when the first document it reads is the last one it saw (same
// number, same id).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Dao/entrydao.h"
#include "Models/macList.h"
#include "errors/error.h"

namespace Dao {

inline constexpr const char* ChangesCollection = "norl_changes";
// Size of the capped collection when the settings give none usable.
inline constexpr std::int64_t DefaultChangeFeedSize = 16 * 1024 * 1024;
// The smallest size the feed asks for; MongoDB rounds small sizes up anyway.
inline constexpr std::int64_t MinChangeFeedSize = 4096;

// A change's place in the feed: its sequence number and the document's own
// id, which tells it from a change of the same number in a collection that
// was dropped and made anew.
struct FeedPosition {
  std::int64_t Seq = 0;
  std::string Id;
  bool operator==(const FeedPosition&) const = default;
};

// The appending side, and what the follower shares with it. A
// default-constructed feed is off. Copy freely; every operation is a
// blocking driver call: run it on the store (RunOnStore), never on an I/O
// thread. Safe from several threads at once.
class ChangeFeed {
 public:
  ChangeFeed() = default;
  // instanceId: this process's id in the documents it appends; empty: a
  // random one.
  ChangeFeed(Dao::Database db, std::int64_t sizeBytes, std::string instanceId = {});

  bool On() const { return database_.Valid(); }
  const std::string& InstanceId() const { return instanceId_; }
  const Dao::Database& Database() const { return database_; }
  std::int64_t SizeBytes() const { return sizeBytes_; }

  // Creates the capped collection unless it exists already.
  errors::Error EnsureCollection() const;
  // Appends the change under the next sequence number, within the store's
  // time limit. Creates the collection first when it holds nothing (so that
  // an insert never creates it uncapped).
  errors::Error Publish(const Models::MacList& list) const;
  // The newest change's position; nullopt when the collection is empty or
  // missing.
  std::pair<std::optional<FeedPosition>, errors::Error> Last() const;

 private:
  Dao::Database database_;
  std::int64_t sizeBytes_ = DefaultChangeFeedSize;
  std::string instanceId_;
};

// Follows the feed with a tailable, await-data cursor on a thread of its
// own. Changes of other instances go to onChange, in the feed's order; its
// own are passed over. Whenever the cursor is no longer alive (a server that
// closes it after its first batch, as the test database does; an error; a
// restart of the server), it is opened again from the last change seen
// after Timing::reopenPause (Timing::failurePause after a failure). When
// the last change seen is no longer in the collection (it fell off the end
// of the capped collection, or the collection was dropped), the follower
// hands every stored list to onChange once (a resync) and logs one warning.
//
// Start once; the destructor stops and joins the thread (within the await
// time, or the store's time limit while a server hangs). onChange runs on
// the follower's thread and must not block for long.
class FeedFollower {
 public:
  struct Timing {
    std::chrono::milliseconds reopenPause{20};
    std::chrono::milliseconds failurePause{500};
    std::chrono::milliseconds awaitTime{100};  // maxAwaitTimeMS of each getMore
  };

  FeedFollower(ChangeFeed feed, std::function<void(Models::MacList)> onChange, Timing timing);
  FeedFollower(ChangeFeed feed, std::function<void(Models::MacList)> onChange)
      : FeedFollower(std::move(feed), std::move(onChange), Timing{}) {}
  ~FeedFollower();
  FeedFollower(const FeedFollower&) = delete;
  FeedFollower& operator=(const FeedFollower&) = delete;

  // Makes the collection if missing and takes the feed's end as the
  // starting position, blocking, then starts the thread. Call it before the
  // service accepts access points: whatever is appended from then on
  // reaches them through the feed, whatever came before is in the stored
  // lists they read when they connect. Should that first step fail, the
  // thread repeats it (logged as any failure of the feed).
  void Start();

  // Changes of other instances handed to onChange, and resyncs done so far.
  std::uint64_t Received() const { return received_.load(std::memory_order_relaxed); }
  std::uint64_t Resyncs() const { return resyncs_.load(std::memory_order_relaxed); }

 private:
  enum class Outcome { Closed, Lost, Failed, Stopped };

  void run();
  // One cursor from the position to its end; err set when Failed.
  Outcome follow(errors::Error& err);
  // Every stored list to onChange; the position becomes the feed's end.
  errors::Error resync();
  // Waits for the pause or a stop; false once stopping.
  bool pause(std::chrono::milliseconds d);
  bool stopping() const { return stop_.load(); }

  const ChangeFeed feed_;
  const std::function<void(Models::MacList)> onChange_;
  const Timing timing_;

  // Takes the starting position; true once it has.
  bool begin(errors::Error& err);

  // The last change seen; nullopt: from the start of the collection.
  std::optional<FeedPosition> position_;  // Start, then the follower thread only
  bool started_ = false;                  // likewise: the starting position is taken

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> resyncs_{0};
  std::thread thread_;
};

}  // namespace Dao
