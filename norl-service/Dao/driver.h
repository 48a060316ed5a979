#pragma once
// Private to Dao: owners of the MongoDB C driver's handles, the shared
// database state, deadlines and the BSON form of a MacList. Nothing outside
// Dao (and its tests) includes this header, so no driver type leaks into the
// rest of the service.
//
// Every mongoc_* and bson_t handle lives in one of the owners below; each has
// exactly one deleter, so no path leaks a handle.
#include <mongoc/mongoc.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Dao/entrydao.h"
#include "Models/macList.h"
#include "errors/error.h"

namespace Dao::driver {

// Starts the driver once per process. The driver is never cleaned up:
// everything made at start-up lives until the process ends.
void InitOnce();

struct UriDeleter {
  void operator()(mongoc_uri_t* p) const { mongoc_uri_destroy(p); }
};
struct ClientPoolDeleter {
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* p) const { mongoc_collection_destroy(p); }
};
struct DatabaseDeleter {
  void operator()(mongoc_database_t* p) const { mongoc_database_destroy(p); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* p) const { mongoc_cursor_destroy(p); }
};
struct ReadPrefsDeleter {
  void operator()(mongoc_read_prefs_t* p) const { mongoc_read_prefs_destroy(p); }
};

using Uri = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using ClientPool = std::unique_ptr<mongoc_client_pool_t, ClientPoolDeleter>;
using Collection = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using DatabaseHandle = std::unique_ptr<mongoc_database_t, DatabaseDeleter>;
using Cursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
using ReadPrefs = std::unique_ptr<mongoc_read_prefs_t, ReadPrefsDeleter>;

// A client popped from the pool for one operation and pushed back when the
// owner goes out of scope. Popping waits while the pool is exhausted.
class PooledClient {
 public:
  explicit PooledClient(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  ~PooledClient() {
    if (client_) mongoc_client_pool_push(pool_, client_);
  }
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// A pooled client and a fresh handle on one collection of the database for
// one operation. The collection is released before the client goes back to
// the pool.
class CollectionLease {
 public:
  CollectionLease(const Dao::Database& db, const char* collection);

  mongoc_client_t* client() const { return client_.get(); }
  mongoc_collection_t* get() const { return collection_.get(); }

 private:
  PooledClient client_;
  Collection collection_;
};

// A BSON document on the stack; also serves as a reply out-parameter, which
// the driver always initialises (an initialised empty bson_t owns no memory,
// so being overwritten leaks nothing).
class Bson {
 public:
  Bson() { bson_init(&doc_); }
  ~Bson() { bson_destroy(&doc_); }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;

  bson_t* get() { return &doc_; }
  const bson_t* get() const { return &doc_; }

 private:
  bson_t doc_;
};

// Keeps the password of a connection string, as written and
// percent-decoded, for MaskSecrets. Thread-safe.
void RememberSecrets(std::string_view url);
// The text with every password remembered so far masked; the driver quotes
// a password in some of its messages. Thread-safe.
std::string MaskSecrets(std::string text);

// The error of a failed driver call, its text unchanged but for masked
// passwords; its code Unavailable when no server could be selected, IO for
// a failed connection, Timeout for a command the server ended at its
// maxTimeMS, else Unknown.
errors::Error FromBson(const bson_error_t& error);

// One time limit for the whole of an operation. The driver has no per-call
// deadline, so an operation under a time limit
//  - checks Remaining() before every driver call (and before every cursor
//    step) and fails with TimeoutError() once the limit is used up, and
//  - hands what is left to the server as maxTimeMS, so that the server ends
//    the command when the limit passes.
// Client-side waits inside one call (server selection, connecting, reading
// the reply) are bounded by serverSelectionTimeoutMS, connectTimeoutMS and
// socketTimeoutMS, which Connect derives from the same limit: a call whose
// server stops answering fails once its socket time-out (the limit) has
// passed since it sent its command, so the next step of the operation finds
// the limit used up and fails without a round trip. Only a round trip begun
// just before the limit passed (a later batch of a long cursor read) can run
// over it, by at most socketTimeoutMS. A call that has started is never
// abandoned, so its pooled client always goes back.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : end_(std::chrono::steady_clock::now() + limit) {}
  // Milliseconds left, at least 1; nullopt once the limit has passed.
  std::optional<std::int64_t> RemainingMs() const;

 private:
  std::chrono::steady_clock::time_point end_;
};

// The error of a call on a handle that was never connected (code
// Unavailable).
errors::Error NotConnected();
// The store's own time-out error (code Timeout).
errors::Error TimeoutError();
// Hands what is left of the deadline to the server as maxTimeMS; false,
// appending nothing, once the limit has passed.
bool AppendMaxTime(bson_t* opts, const Deadline& deadline);

// BSON form of a MacList: "name", "black_list", "white_list" in this order;
// an absent list is null, an empty one []. Appends to `doc`; false when the
// document would grow too large.
bool AppendMacList(bson_t* doc, const Models::MacList& list);
// Reads a stored document: "_id" and unknown fields ignored, a missing field
// or null leaves the field empty; a field of another type is an error.
errors::Error ReadMacList(const bson_t* doc, Models::MacList& out);

}  // namespace Dao::driver

namespace Dao::detail {

// MacDao::FindAllMacListWithLimit under a time limit of the caller's choice.
std::pair<Models::MacListTable, errors::Error> FindAllMacListWithLimit(const Dao::Database& db,
                                                                       std::int64_t limit, std::int64_t offset,
                                                                       std::chrono::milliseconds timeLimit);

// One lane of the store: its threads and the gate in front of them.
struct StoreLane {
  StoreLane(std::size_t threads, std::size_t maxWaiting)
      : executor(std::make_unique<boost::asio::thread_pool>(threads)),
        gate(std::make_shared<LaneGate>(threads + maxWaiting)) {}

  std::unique_ptr<boost::asio::thread_pool> executor;
  std::shared_ptr<LaneGate> gate;
};

// What a Database handle shares: the client pool, the store's lanes and the
// time limit of its calls. The lanes together have no more threads than the
// pool has clients (unless maxPoolSize is 1), so a store thread does not
// wait for a client.
struct DatabaseState {
  DatabaseState(driver::ClientPool pool, std::string name, std::size_t apiThreads, std::size_t dumpThreads,
                std::chrono::milliseconds timeLimit);
  ~DatabaseState();
  DatabaseState(const DatabaseState&) = delete;
  DatabaseState& operator=(const DatabaseState&) = delete;

  driver::ClientPool pool;
  std::string name;
  std::chrono::milliseconds timeLimit;
  StoreLane api;   // stopped and joined before the pool goes
  StoreLane dump;  // likewise
};

}  // namespace Dao::detail

namespace Dao::driver {

inline CollectionLease::CollectionLease(const Dao::Database& db, const char* collection)
    : client_(db.State()->pool.get()),
      collection_(mongoc_client_get_collection(client_.get(), db.Name().c_str(), collection)) {}

}  // namespace Dao::driver
