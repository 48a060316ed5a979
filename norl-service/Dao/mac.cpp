#include "Dao/mac.h"

#include "Dao/driver.h"
#include "logcore/logger.h"

namespace Dao {
namespace {

constexpr const char* kCollection = "norl_collection";

// A pooled client and a fresh handle on the lists' collection.
class CollectionLease : public driver::CollectionLease {
 public:
  explicit CollectionLease(const Dao::Database& db) : driver::CollectionLease(db, kCollection) {}
};

// Reads every document of the cursor through `each`, which returns an
// error to stop. Under a deadline, the time left is checked before every
// step of the cursor (each may be a round trip).
template <typename Each>
errors::Error ReadAll(mongoc_cursor_t* cursor, const driver::Deadline* deadline, Each each) {
  const bson_t* doc = nullptr;
  for (;;) {
    if (deadline && !deadline->RemainingMs()) return driver::TimeoutError();
    if (!mongoc_cursor_next(cursor, &doc)) break;
    if (auto err = each(doc)) return err;
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) return driver::FromBson(error);
  return {};
}

// Reads every document of the cursor as a MacList.
errors::Error ReadLists(mongoc_cursor_t* cursor, const driver::Deadline* deadline,
                        std::vector<Models::MacList>& out) {
  return ReadAll(cursor, deadline, [&out](const bson_t* doc) {
    Models::MacList list;
    auto err = driver::ReadMacList(doc, list);
    if (!err) out.push_back(std::move(list));
    return err;
  });
}

// Finds the documents that match `filter`, with `opts` and what is left of
// the deadline as maxTimeMS, and reads each as a MacList; the time-out error,
// without a round trip, once the limit has passed.
errors::Error FindLists(mongoc_collection_t* collection, const bson_t* filter, bson_t* opts,
                        const driver::Deadline& deadline, std::vector<Models::MacList>& out) {
  if (!driver::AppendMaxTime(opts, deadline)) return driver::TimeoutError();
  driver::Cursor cursor(mongoc_collection_find_with_opts(collection, filter, opts, nullptr));
  return ReadLists(cursor.get(), &deadline, out);
}

bool AppendNameFilter(bson_t* filter, const std::string& name) {
  return bson_append_utf8(filter, "name", -1, name.data(), static_cast<int>(name.size()));
}

errors::Error TooLarge() { return errors::Error::New("document is too large", errors::Code::InvalidInput); }

}  // namespace

const char* const NoDocumentsText = "no documents in result";

bool IsNoDocuments(const errors::Error& err) { return err.Is(errors::Code::NotFound); }

errors::Error MacDao::CreateNewMacList(const Models::MacList& list) const {
  if (!Database.Valid()) return driver::NotConnected();
  const driver::Deadline deadline(Database.TimeLimit());
  CollectionLease collection(Database);

  driver::Bson doc;
  bson_oid_t id;
  bson_oid_init(&id, nullptr);
  if (!BSON_APPEND_OID(doc.get(), "_id", &id) || !driver::AppendMacList(doc.get(), list)) return TooLarge();

  driver::Bson opts;
  if (!driver::AppendMaxTime(opts.get(), deadline)) return driver::TimeoutError();
  bson_error_t error;
  if (!mongoc_collection_insert_one(collection.get(), doc.get(), opts.get(), nullptr, &error))
    return driver::FromBson(error);
  return {};
}

std::pair<std::vector<Models::MacList>, errors::Error> MacDao::FindAllMacList() const {
  if (!Database.Valid()) return {{}, driver::NotConnected()};
  const driver::Deadline deadline(Database.TimeLimit());
  CollectionLease collection(Database);

  std::vector<Models::MacList> lists;
  driver::Bson filter;
  driver::Bson opts;
  if (auto err = FindLists(collection.get(), filter.get(), opts.get(), deadline, lists)) {
    logcore::Error().Msg("Can't get MAC list");
    return {{}, err};
  }
  return {std::move(lists), {}};
}

std::pair<Models::MacListTable, errors::Error> MacDao::FindAllMacListWithLimit(std::int64_t limit,
                                                                               std::int64_t offset) const {
  return detail::FindAllMacListWithLimit(Database, limit, offset, Database.TimeLimit());
}

namespace detail {

std::pair<Models::MacListTable, errors::Error> FindAllMacListWithLimit(const Dao::Database& db,
                                                                       std::int64_t limit, std::int64_t offset,
                                                                       std::chrono::milliseconds timeLimit) {
  if (!db.Valid()) return {{}, driver::NotConnected()};
  // One deadline for the find, the read and the count together.
  const driver::Deadline deadline(timeLimit);
  CollectionLease collection(db);
  Models::MacListTable table;
  errors::Error err;

  // Find and read the page. The driver sends the find with the first cursor
  // step, so a failing find and a failing read both surface while reading.
  driver::Bson findOpts;
  BSON_APPEND_INT64(findOpts.get(), "skip", offset);
  BSON_APPEND_INT64(findOpts.get(), "limit", limit);
  driver::Bson findFilter;
  err = FindLists(collection.get(), findFilter.get(), findOpts.get(), deadline, table.MacList);
  if (err) {
    logcore::Error().With("err", err).Msg("Can't get MAC list");
    table.MacList.clear();
  }

  // Count every document, with whatever time the page left over; nothing
  // left fails at once, without a round trip.
  errors::Error countErr;
  driver::Bson countOpts;
  if (!driver::AppendMaxTime(countOpts.get(), deadline)) {
    countErr = driver::TimeoutError();
  } else {
    driver::Bson filter;
    bson_error_t error;
    const std::int64_t count =
        mongoc_collection_count_documents(collection.get(), filter.get(), countOpts.get(), nullptr, nullptr, &error);
    if (count < 0) {
      countErr = driver::FromBson(error);
    } else {
      table.Total = count;
    }
  }
  if (countErr) {
    logcore::Error().Msg("Can't get total set macNorlSize");
    table.Total = 0;
    err = countErr;
  }
  return {std::move(table), err};
}

}  // namespace detail

std::pair<std::optional<std::vector<Models::MacList>>, errors::Error> MacDao::GetAllMacListNames() const {
  if (!Database.Valid()) return {std::nullopt, driver::NotConnected()};
  const driver::Deadline deadline(Database.TimeLimit());
  CollectionLease collection(Database);

  driver::Bson filter;
  driver::Bson opts;
  bson_t projection;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
  BSON_APPEND_INT32(&projection, "name", 1);
  bson_append_document_end(opts.get(), &projection);

  std::vector<Models::MacList> names;
  const auto err = FindLists(collection.get(), filter.get(), opts.get(), deadline, names);
  if (err) logcore::Error().Msg("Can't get all MAC list names");
  if (names.empty()) return {std::nullopt, err};
  return {std::move(names), err};
}

std::pair<Models::MacList, errors::Error> MacDao::GetMacList(const std::string& name) const {
  if (!Database.Valid()) return {{}, driver::NotConnected()};
  const driver::Deadline deadline(Database.TimeLimit());
  CollectionLease collection(Database);

  driver::Bson filter;
  if (!AppendNameFilter(filter.get(), name)) return {{}, TooLarge()};
  driver::Bson opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  if (!driver::AppendMaxTime(opts.get(), deadline)) return {{}, driver::TimeoutError()};
  driver::Cursor cursor(mongoc_collection_find_with_opts(collection.get(), filter.get(), opts.get(), nullptr));

  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    Models::MacList list;
    if (auto err = driver::ReadMacList(doc, list)) return {{}, err};
    return {std::move(list), {}};
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return {{}, driver::FromBson(error)};
  return {{}, errors::Error::New(NoDocumentsText, errors::Code::NotFound)};
}

errors::Error MacDao::UpdateMacList(const Models::MacList& list) const {
  if (!Database.Valid()) return driver::NotConnected();
  const driver::Deadline deadline(Database.TimeLimit());
  CollectionLease collection(Database);

  driver::Bson filter;
  driver::Bson update;
  bson_t set;
  if (!AppendNameFilter(filter.get(), list.Name)) return TooLarge();
  if (!BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set)) return TooLarge();
  const bool ok = driver::AppendMacList(&set, list);
  if (!bson_append_document_end(update.get(), &set) || !ok) return TooLarge();
  driver::Bson opts;
  BSON_APPEND_BOOL(opts.get(), "upsert", true);
  // No maxTimeMS here: the driver would put it on the update statement,
  // where the server refuses it. The driver's own time-outs bound the call.
  if (!deadline.RemainingMs()) return driver::TimeoutError();

  // Names are not unique: every document of the name is replaced, so no
  // stale twin is left for a later read. With none, the upsert inserts one.
  bson_error_t error;
  if (!mongoc_collection_update_many(collection.get(), filter.get(), update.get(), opts.get(), nullptr, &error))
    return driver::FromBson(error);
  return {};
}

errors::Error MacDao::RemoveMacList(const std::string& name) const {
  if (!Database.Valid()) return driver::NotConnected();
  const driver::Deadline deadline(Database.TimeLimit());
  CollectionLease collection(Database);

  driver::Bson filter;
  if (!AppendNameFilter(filter.get(), name)) return TooLarge();
  if (!deadline.RemainingMs()) return driver::TimeoutError();  // no maxTimeMS: as for updates
  // Every document of the name goes, so a removed list cannot linger as a
  // twin of the same name.
  bson_error_t error;
  if (!mongoc_collection_delete_many(collection.get(), filter.get(), nullptr, nullptr, &error))
    return driver::FromBson(error);
  return {};
}

}  // namespace Dao
