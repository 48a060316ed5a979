/*
 * Implements the MAC list HTTP handlers. Reads run one Dao call through TimedStoreCall and render
 * the result as JSON. Create and update go through ChangeFromBody; remove builds its own change.
 * All three then pass through CommitChange. That runs storeAndAppend, which does the store write
 * and then the feed publish in one store call. When the write took, it queues the change on the
 * hub before answering. Route variables are read with var, which yields an empty string for a
 * missing one.
 */
#include "Routes/macRoute.h"

#include "Middlewares/metrics.h"
#include "Models/jsonRead.h"
#include "logcore/logger.h"
#include "textutil/textutil.h"

namespace Routes {

// Store calls: the callable is built in a statement of its own and moved in;
// g++ 12 may destroy a capturing lambda temporary inside a co_await twice.

namespace {

using Middlewares::StatusReply;

// Copies every route variable into a log map, so error records show what the request asked for.
logcore::Map varsField(const httpserver::Request& r) {
  logcore::Map vars;
  for (const auto& [name, value] : r.vars) vars.emplace(name, logcore::Value(value));
  return vars;
}

std::string var(const httpserver::Request& r, const std::string& name) {
  auto it = r.vars.find(name);
  return it == r.vars.end() ? std::string() : it->second;
}

}  // namespace

// out is reset only once a JSON value was read, so a read error leaves the caller's list as it
// was.
errors::Error DecodeMacList(const std::string& body, Models::MacList& out) {
  auto [value, err] = Models::ReadFirstJsonValue(body, Models::Utf8::Strict);
  if (err) return err;
  out = Models::MacList{};
  return Models::FromJson(value, out);
}

template <typename Write>
boost::asio::awaitable<std::pair<bool, errors::Error>> MacRoute::storeAndAppend(Middlewares::StoreOp op, Write write,
                                                                               Models::MacList change) {
  // The lambda owns copies of the feed handle and the change, because it runs on the store's
  // executor after this frame may have moved on.
  auto call = [write = std::move(write), feed = Feed, change = std::move(change)]() -> std::pair<bool, errors::Error> {
    // A failed write returns stored=false and never touches the feed. A successful one returns
    // stored=true plus the feed's result, which is empty when publishing worked.
    if (auto err = write()) return {false, err};
    return {true, feed.Publish(change)};
  };
  auto run = Middlewares::TimedStoreCall(op, Dao.Database, std::move(call));
  auto result = co_await std::move(run);
  co_return result;
}

namespace {

void LogFailure(bool stored, const errors::Error& err) {
  logcore::Error().With("err", err).Msg(stored ? "Problems with the change feed" : "Problems with dao");
}

}  // namespace

void MacRoute::SettingRouter(router::Router& router) {
  using Member = boost::asio::awaitable<void> (MacRoute::*)(httpserver::ResponseWriter&, httpserver::Request&);
  // Each bound handler holds a shared_ptr to this route and dispatches through the member pointer,
  // which is how the router keeps the object alive.
  auto bind = [self = shared_from_this()](Member member) -> httpserver::Handler {
    return [self, member](httpserver::ResponseWriter& w, httpserver::Request& r) { return ((*self).*member)(w, r); };
  };
  router.HandleFunc("/mac/", bind(&MacRoute::CreateNewMacList)).Methods("POST");
  router.HandleFunc("/mac/", bind(&MacRoute::UpdateMacList)).Methods("PUT");
  router.HandleFunc("/mac/", bind(&MacRoute::RemoveMacList)).Methods("DELETE").Queries("name", "{name}");
  // The two GET "/mac/" routes are told apart only by their required query variables: limit and
  // offset for a page, name for one list.
  router.HandleFunc("/mac/", bind(&MacRoute::GetAllMacList))
      .Methods("GET")
      .Queries("limit", "{limit}")
      .Queries("offset", "{offset}");
  router.HandleFunc("/mac/names", bind(&MacRoute::GetAllNames)).Methods("GET");
  router.HandleFunc("/mac/", bind(&MacRoute::GetMacList)).Methods("GET").Queries("name", "{name}");
  router.HandleFunc("/connected/devices", bind(&MacRoute::getConnectedApps)).Methods("GET");
}

namespace {

// Runs a change on the store and the change feed; once the store took it,
// queues `notice` for the access points; answers ok when both took it, else
// `failStatus` "Dao is bad".
template <typename Change>
boost::asio::awaitable<void> CommitChange(MacRoute& route, httpserver::ResponseWriter& w, httpserver::Request& r,
                                          Middlewares::StoreOp op, Change change, int failStatus,
                                          Models::MacList notice) {
  // notice is copied into the store call, and the original is kept here for the queue.
  auto storing = route.storeAndAppend(op, std::move(change), notice);
  auto [stored, err] = co_await std::move(storing);
  // Stored is stored: the access points hear of it even when the feed failed.
  if (stored) route.pushToQueue(notice);
  // err may be the feed's even when stored is true; LogFailure picks the log message from stored.
  if (err) {
    LogFailure(stored, err);
    co_await route.Responser.ResponseWithError(w, r, failStatus, StatusReply("Dao is bad"));
    co_return;
  }
  co_await route.Responser.ResponseWithJSON(w, r, 200, StatusReply("ok"));
}

// How a change handler whose request carries a list answers failures.
struct BodyChange {
  Middlewares::StoreOp op;
  // The Dao write to run, called on a copy of the route's Dao with the decoded list.
  errors::Error (Dao::MacDao::*store)(const Models::MacList&) const;
  const char* badBodyLog;    // logged for a body that does not decode
  const char* badBodyReply;  // its 400 reply
  int storeFailStatus;
};

boost::asio::awaitable<void> ChangeFromBody(MacRoute& route, httpserver::ResponseWriter& w, httpserver::Request& r,
                                            BodyChange how) {
  Models::MacList list;
  // An empty body or invalid JSON is rejected here with 400 and the per-route reply; nothing
  // reaches the store or the queue.
  if (auto err = DecodeMacList(r.message.body(), list)) {
    logcore::Error().With("err", err).Msg(how.badBodyLog);
    co_await route.Responser.ResponseWithError(w, r, 400, StatusReply(how.badBodyReply));
    co_return;
  }
  auto change = [dao = route.Dao, list, store = how.store] { return (dao.*store)(list); };
  // The decoded list serves both as the write's argument and as the notice queued for the access
  // points.
  auto commit = CommitChange(route, w, r, how.op, std::move(change), how.storeFailStatus, list);
  co_await std::move(commit);
}

}  // namespace

boost::asio::awaitable<void> MacRoute::CreateNewMacList(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // For create, a bad body and a store failure both answer 400.
  auto change = ChangeFromBody(*this, w, r, {Middlewares::StoreOp::Create, &Dao::MacDao::CreateNewMacList, "Wrong format of body", "Body wrong", 400});
  co_await std::move(change);
}

boost::asio::awaitable<void> MacRoute::UpdateMacList(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // For update, a bad body answers 400 "body format error" and a store failure answers 500.
  auto change =
      ChangeFromBody(*this, w, r, {Middlewares::StoreOp::Update, &Dao::MacDao::UpdateMacList, "Problems with decode", "body format error", 500});
  co_await std::move(change);
}

boost::asio::awaitable<void> MacRoute::RemoveMacList(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string name = var(r, "name");
  auto remove = [dao = Dao, name] { return dao.RemoveMacList(name); };
  // The deletion notice: the name alone, both lists absent.
  auto commit = CommitChange(*this, w, r, Middlewares::StoreOp::Remove, std::move(remove), 500, Models::MacList{name, std::nullopt, std::nullopt});
  co_await std::move(commit);
}

boost::asio::awaitable<void> MacRoute::GetAllMacList(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Each of limit and offset must parse as a 64-bit integer. For example, limit=abc stops here
  // with 400 "key format error", and the route variables are logged.
  auto [limit, limitErr] = textutil::ParseInt64(var(r, "limit"));
  if (limitErr) {
    logcore::Error().With("err", limitErr).With("vars", varsField(r)).Msg("key format error");
    co_await Responser.ResponseWithError(w, r, 400, StatusReply("key format error"));
    co_return;
  }
  auto [offset, offsetErr] = textutil::ParseInt64(var(r, "offset"));
  if (offsetErr) {
    logcore::Error().With("err", offsetErr).With("vars", varsField(r)).Msg("key format error");
    co_await Responser.ResponseWithError(w, r, 400, StatusReply("key format error"));
    co_return;
  }
  // The init-captures copy the parsed numbers into the lambda that runs on the store's executor.
  auto page = [dao = Dao, limit = limit, offset = offset] { return dao.FindAllMacListWithLimit(limit, offset); };
  auto [table, err] = co_await Middlewares::TimedStoreCall(Middlewares::StoreOp::FindPage, Dao.Database, std::move(page));
  if (err) {
    logcore::Error().With("err", err).Msg("Problems with dao");
    co_await Responser.ResponseWithError(w, r, 400, StatusReply("Dao is bad"));
    co_return;
  }
  co_await Responser.ResponseWithJSON(w, r, 200, Models::ToJson(table));
}

boost::asio::awaitable<void> MacRoute::GetAllNames(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto readNames = [dao = Dao] { return dao.GetAllMacListNames(); };
  auto [lists, err] = co_await Middlewares::TimedStoreCall(Middlewares::StoreOp::Names, Dao.Database, std::move(readNames));
  if (err) {
    logcore::Error().With("err", err).Msg("Dao is bad");
    co_await Responser.ResponseWithError(w, r, 400, StatusReply("dao is bad"));
    co_return;
  }
  // A store answer with no list at all is treated the same as one with no names.
  std::vector<std::string> names = lists ? transform(*lists) : std::vector<std::string>();
  // No names at all is null, not an empty list.
  boost::json::value body;
  if (!names.empty()) body = boost::json::array(names.begin(), names.end());
  co_await Responser.ResponseWithJSON(w, r, 200, std::move(body));
}

boost::asio::awaitable<void> MacRoute::GetMacList(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string name = var(r, "name");
  auto read = [dao = Dao, name] { return dao.GetMacList(name); };
  auto [list, err] = co_await Middlewares::TimedStoreCall(Middlewares::StoreOp::Get, Dao.Database, std::move(read));
  if (err) {
    logcore::Error().With("err", err).With("vars", varsField(r)).Msg("Dao is bad");
    co_await Responser.ResponseWithError(w, r, 400, StatusReply("dao is bad"));
    co_return;
  }
  co_await Responser.ResponseWithJSON(w, r, 200, Models::ToJson(list));
}

boost::asio::awaitable<void> MacRoute::getConnectedApps(httpserver::ResponseWriter& w, httpserver::Request& r) {
  boost::json::array addresses;
  // The addresses are moved out of the vector that ConnectedAddresses returned, one JSON string
  // each.
  for (auto& address : hub->ConnectedAddresses()) addresses.emplace_back(std::move(address));
  boost::json::object body;
  // With no connected access points the reply is an empty object, without an "addresses" key.
  if (!addresses.empty()) body["addresses"] = std::move(addresses);
  co_await Responser.ResponseWithJSON(w, r, 200, std::move(body));
}

// The hub does the queuing; this route only forwards the model.
void MacRoute::pushToQueue(const Models::MacList& model) { hub->Append(model); }

std::vector<std::string> MacRoute::transform(const std::vector<Models::MacList>& lists) {
  std::vector<std::string> names;
  names.reserve(lists.size());
  // The order is kept and duplicates are not removed, so a store holding two lists named "a"
  // yields ["a","a"].
  for (const auto& list : lists) names.push_back(list.Name);
  return names;
}

}  // namespace Routes
