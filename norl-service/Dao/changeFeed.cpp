/*
 * Publishes MacList changes to a capped collection under consecutive _id numbers and follows that
 * collection on a thread of its own. ChangeFeed::Publish finds the highest number through LastOf,
 * inserts the next one and retries when the unique _id refuses it. FeedFollower::Start takes the
 * feed's end as position_. run then loops on its thread: it repeats begin until that succeeds,
 * calls follow to read a tailable cursor from position_, and calls resync when follow reports the
 * position lost. stop_, mutex_ and wake_ let the destructor interrupt pauses and the cursor loop.
 */
#include "Dao/changeFeed.h"

#include <cstdio>
#include <random>

#include "Dao/driver.h"
#include "Dao/mac.h"
#include "logcore/logger.h"

namespace Dao {
namespace {

// Server error codes the feed answers itself.
constexpr std::uint32_t kDuplicateKey = 11000;
// Create treats this code as success, so two instances creating the collection at once both go on.
constexpr std::uint32_t kNamespaceExists = 48;

std::string RandomInstanceId() {
  std::random_device device;
  std::uniform_int_distribution<unsigned long long> pick;
  char text[17];
  // 64 random bits as 16 hex digits; text has one more byte for the terminator.
  std::snprintf(text, sizeof text, "%016llx", pick(device));
  return text;
}

errors::Error NotNumbered() { return errors::Error::New("change feed document without a numeric _id"); }

// The sequence number of a change document.
std::pair<std::int64_t, errors::Error> SeqOf(const bson_t* doc) {
  bson_iter_t it;
  // Any numeric BSON type is accepted and read as a 64-bit integer.
  if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_NUMBER(&it)) return {0, NotNumbered()};
  return {bson_iter_as_int64(&it), {}};
}

errors::Error Create(mongoc_client_t* client, const Dao::Database& db, std::int64_t sizeBytes) {
  driver::DatabaseHandle database(mongoc_client_get_database(client, db.Name().c_str()));
  driver::Bson opts;
  BSON_APPEND_BOOL(opts.get(), "capped", true);
  BSON_APPEND_INT64(opts.get(), "size", sizeBytes);
  bson_error_t error;
  driver::Collection created(mongoc_database_create_collection(database.get(), ChangesCollection, opts.get(), &error));
  if (created || error.code == kNamespaceExists) return {};
  return driver::FromBson(error);
}

// A change document read back: its number always, its origin and list when
// they could be read (listErr otherwise).
struct Change {
  std::int64_t seq = 0;
  std::string id;  // the document's own ObjectId, as hex
  std::string origin;
  Models::MacList list;
  errors::Error listErr;
};

// Only a missing or non-numeric _id fails the whole read. A missing origin or id is left empty,
// and any trouble with the list goes to listErr, so the follower can still move past that
// document.
std::pair<Change, errors::Error> ReadChange(const bson_t* doc) {
  Change change;
  auto [seq, err] = SeqOf(doc);
  if (err) return {change, err};
  change.seq = seq;
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "origin") && BSON_ITER_HOLDS_UTF8(&it)) change.origin = bson_iter_utf8(&it, nullptr);
  if (bson_iter_init_find(&it, doc, "id") && BSON_ITER_HOLDS_OID(&it)) {
    char hex[25];
    bson_oid_to_string(bson_iter_oid(&it), hex);
    change.id = hex;
  }
  bson_iter_t listIt;
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  bson_t list;
  if (bson_iter_init_find(&listIt, doc, "list") && BSON_ITER_HOLDS_DOCUMENT(&listIt)) {
    bson_iter_document(&listIt, &length, &data);
    if (bson_init_static(&list, data, length)) {
      change.listErr = driver::ReadMacList(&list, change.list);
      return {change, {}};
    }
  }
  change.listErr = errors::Error::New("change feed document without a list");
  return {change, {}};
}

// Sorting on _id descending with limit 1 returns the highest sequence number. No document, as in
// an empty collection, gives nullopt without an error.
std::pair<std::optional<FeedPosition>, errors::Error> LastOf(mongoc_collection_t* collection,
                                                              const driver::Deadline& deadline) {
  driver::Bson filter;
  driver::Bson opts;
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "_id", -1);
  bson_append_document_end(opts.get(), &sort);
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  // maxTimeMS is added before the find, so the server ends the query when the deadline passes.
  if (!driver::AppendMaxTime(opts.get(), deadline)) return {std::nullopt, driver::TimeoutError()};
  driver::Cursor cursor(mongoc_collection_find_with_opts(collection, filter.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    auto [change, err] = ReadChange(doc);
    if (err) return {std::nullopt, err};
    return {FeedPosition{change.seq, change.id}, {}};
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return {std::nullopt, driver::FromBson(error)};
  return {std::nullopt, {}};
}

}  // namespace

// Sizes below MinChangeFeedSize are raised to it, e.g. 1000 becomes 4096; an empty instance id is
// replaced by a random one.
ChangeFeed::ChangeFeed(Dao::Database db, std::int64_t sizeBytes, std::string instanceId)
    : database_(std::move(db)),
      sizeBytes_(std::max(sizeBytes, MinChangeFeedSize)),
      instanceId_(instanceId.empty() ? RandomInstanceId() : std::move(instanceId)) {}

errors::Error ChangeFeed::EnsureCollection() const {
  if (!On()) return {};
  driver::PooledClient client(database_.State()->pool.get());
  return Create(client.get(), database_, sizeBytes_);
}

std::pair<std::optional<FeedPosition>, errors::Error> ChangeFeed::Last() const {
  if (!On()) return {std::nullopt, {}};
  const driver::Deadline deadline(database_.TimeLimit());
  driver::CollectionLease collection(database_, ChangesCollection);
  return LastOf(collection.get(), deadline);
}

errors::Error ChangeFeed::Publish(const Models::MacList& list) const {
  if (!On()) return {};
  const driver::Deadline deadline(database_.TimeLimit());
  driver::CollectionLease collection(database_, ChangesCollection);
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Each turn reads the highest number and tries the next; a turn lost to
  // another appender costs one more turn, within the time limit.
  for (;;) {
    auto [last, lastErr] = LastOf(collection.get(), deadline);
    if (lastErr) return lastErr;
    // Create also succeeds when the collection exists but is empty, since the server then answers
    // kNamespaceExists.
    if (!last)
      if (auto err = Create(collection.client(), database_, sizeBytes_)) return err;

    driver::Bson doc;
    bson_t listDoc;
    bson_oid_t id;
    bson_oid_init(&id, nullptr);
    // The next number is one past the highest, e.g. 41 gives 42, or 1 in an empty collection. A
    // fresh ObjectId each turn tells this document from one with the same number in a remade
    // collection.
    bool ok = BSON_APPEND_INT64(doc.get(), "_id", last ? last->Seq + 1 : 1) && BSON_APPEND_OID(doc.get(), "id", &id) &&
              BSON_APPEND_DOCUMENT_BEGIN(doc.get(), "list", &listDoc);
    if (ok) {
      ok = driver::AppendMacList(&listDoc, list);
      // The list subdocument is closed even when filling it failed, and ok keeps the earlier
      // failure.
      ok = bson_append_document_end(doc.get(), &listDoc) && ok;
    }
    ok = ok && bson_append_utf8(doc.get(), "origin", -1, instanceId_.data(), static_cast<int>(instanceId_.size())) &&
         BSON_APPEND_DATE_TIME(doc.get(), "at", at);
    if (!ok) return errors::Error::New("document is too large");

    driver::Bson opts;
    // This check bounds the retry loop: once the deadline has passed, the turn ends with
    // TimeoutError.
    if (!driver::AppendMaxTime(opts.get(), deadline)) return driver::TimeoutError();
    bson_error_t error;
    if (mongoc_collection_insert_one(collection.get(), doc.get(), opts.get(), nullptr, &error)) return {};
    // A duplicate key means another appender took the number in between; the loop reads the new
    // highest and tries again.
    if (error.code != kDuplicateKey) return driver::FromBson(error);
  }
}

// ---------------------------------------------------------------------------

FeedFollower::FeedFollower(ChangeFeed feed, std::function<void(Models::MacList)> onChange, Timing timing)
    : feed_(std::move(feed)), onChange_(std::move(onChange)), timing_(timing) {}

FeedFollower::~FeedFollower() {
  {
    std::lock_guard lock(mutex_);
    // Setting stop_ under mutex_ keeps pause from checking the predicate, missing the store and
    // then sleeping its full pause.
    stop_.store(true);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FeedFollower::Start() {
  if (!feed_.On() || thread_.joinable()) return;
  errors::Error ignored;  // the thread tries again and logs it
  // A failure leaves started_ false, and run repeats begin on its thread.
  begin(ignored);
  thread_ = std::thread([this] { run(); });
}

bool FeedFollower::begin(errors::Error& err) {
  err = feed_.EnsureCollection();
  // A nullopt position, from an empty collection, makes follow read the collection from its start.
  if (!err) std::tie(position_, err) = feed_.Last();
  started_ = !err;
  return started_;
}

bool FeedFollower::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, d, [this] { return stopping(); });
  return !stopping();
}

void FeedFollower::run() {
  logcore::Info()
      .With("instance", feed_.InstanceId())
      .With("collection", ChangesCollection)
      .Msg("Change feed followed");
  bool resyncDue = false;   // the position was lost
  bool failing = false;     // the last step failed (logged once)
  while (!stopping()) {
    errors::Error err;
    Outcome outcome = Outcome::Closed;
    // Only one step runs per turn: taking the start position first, then a resync when one is due,
    // otherwise one cursor.
    if (!started_) {
      begin(err);
    } else if (resyncDue) {
      err = resync();
      resyncDue = static_cast<bool>(err);
    } else {
      outcome = follow(err);
    }
    if (err) outcome = Outcome::Failed;

    if (outcome == Outcome::Failed) {
      // Only the first failure of a run of failures is logged, and recovery is logged once.
      if (!failing) logcore::Error().With("err", err).Msg("Change feed cannot be read");
      failing = true;
      if (!pause(timing_.failurePause)) break;
      continue;
    }
    if (failing) logcore::Info().Msg("Change feed read again");
    failing = false;
    // Lost skips the reopen pause below, so the next turn resyncs at once.
    if (outcome == Outcome::Lost) resyncDue = true;
    if (outcome == Outcome::Stopped) break;
    // A cursor that ended is opened again after a short pause; the steps
    // before the first cursor go on at once.
    if (outcome == Outcome::Closed && started_ && !resyncDue && !pause(timing_.reopenPause)) break;
  }
}

// With a position, the filter is _id >= its number, so the resume point itself is the first
// document expected back.
FeedFollower::Outcome FeedFollower::follow(errors::Error& err) {
  driver::CollectionLease collection(feed_.Database(), ChangesCollection);
  driver::Bson filter;
  if (position_) {
    bson_t range;
    BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &range);
    BSON_APPEND_INT64(&range, "$gte", position_->Seq);
    bson_append_document_end(filter.get(), &range);
  }
  driver::Bson opts;
  BSON_APPEND_BOOL(opts.get(), "tailable", true);
  BSON_APPEND_BOOL(opts.get(), "awaitData", true);
  // Each getMore waits at most awaitTime for new documents, which bounds how long a stop takes to
  // be noticed.
  BSON_APPEND_INT64(opts.get(), "maxAwaitTimeMS", timing_.awaitTime.count());
  driver::Cursor cursor(mongoc_collection_find_with_opts(collection.get(), filter.get(), opts.get(), nullptr));

  // The resume point must come back first: otherwise what followed it may
  // have fallen off the collection unseen.
  bool confirmed = !position_;
  const bson_t* doc = nullptr;
  while (!stopping()) {
    if (!mongoc_cursor_next(cursor.get(), &doc)) {
      bson_error_t error;
      if (mongoc_cursor_error(cursor.get(), &error)) {
        err = driver::FromBson(error);
        return Outcome::Failed;
      }
      // A dead cursor gives Closed once the resume point has come back. If the cursor ended before
      // that, the point is gone and the outcome is Lost.
      if (!mongoc_cursor_more(cursor.get())) return confirmed ? Outcome::Closed : Outcome::Lost;
      continue;  // the await time passed with nothing new
    }
    auto [change, readErr] = ReadChange(doc);
    if (readErr) {
      err = readErr;
      return Outcome::Failed;
    }
    if (!confirmed) {
      // The same number in a collection made anew is another change.
      if (change.seq != position_->Seq || change.id != position_->Id) return Outcome::Lost;
      confirmed = true;
      continue;
    }
    // Any gap is a loss: after position 7, a document numbered 9 returns Lost.
    if (position_ && change.seq != position_->Seq + 1) return Outcome::Lost;
    position_ = FeedPosition{change.seq, change.id};
    if (change.origin == feed_.InstanceId()) continue;
    if (change.listErr) {
      logcore::Error().With("err", change.listErr).With("seq", change.seq).Msg("Change feed document cannot be read");
      continue;
    }
    received_.fetch_add(1, std::memory_order_relaxed);
    logcore::Debug().With("seq", change.seq).With("origin", change.origin).Msg("Change from the feed: ", change.list);
    onChange_(std::move(change.list));
  }
  return Outcome::Stopped;
}

errors::Error FeedFollower::resync() {
  // The collection may have been dropped: make it again before taking the
  // position, then read the lists. Whatever is appended after that position
  // comes through the feed; whatever came before it is in the lists read.
  if (auto err = feed_.EnsureCollection()) return err;
  auto [last, lastErr] = feed_.Last();
  if (lastErr) return lastErr;
  auto [lists, err] = Dao::MacDao(feed_.Database()).FindAllMacList();
  if (err) return err;
  logcore::Warn()
      .With("lists", static_cast<std::int64_t>(lists.size()))
      .Msg("Change feed position lost; every stored list queued again");
  resyncs_.fetch_add(1, std::memory_order_relaxed);
  // A nullopt end, from an empty collection, makes the next follow read from the collection's
  // start.
  position_ = last;
  for (auto& list : lists) onChange_(std::move(list));
  return {};
}

}  // namespace Dao
