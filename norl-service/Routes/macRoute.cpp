#include "Routes/macRoute.h"

#include <boost/json/stream_parser.hpp>
#include <charconv>

#include "logcore/logger.h"

namespace Routes {

// Store calls: the callable is built in a statement of its own and moved in;
// g++ 12 may destroy a capturing lambda temporary inside a co_await twice.

namespace {

using Middlewares::StatusReply;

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

errors::Error DecodeMacList(const std::string& body, Models::MacList& out) {
  // Ignored members may nest deeper than the parser's default of 32 levels.
  boost::json::parse_options options;
  options.max_depth = 10000;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return errors::Error::New(ec.message());
  out = Models::MacList{};
  return Models::FromJson(parser.release(), out);
}

std::pair<std::int64_t, errors::Error> ParseInt64(const std::string& text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  bool negative = false;
  if (begin != end && (*begin == '+' || *begin == '-')) {
    negative = *begin == '-';
    ++begin;
  }
  auto syntax = [&] { return errors::Error::New("parsing \"" + text + "\": invalid syntax"); };
  if (begin == end || *begin < '0' || *begin > '9') return {0, syntax()};
  // Parsed as an unsigned magnitude so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [stop, ec] = std::from_chars(begin, end, magnitude);
  if (stop != end) return {0, syntax()};
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit)
    return {0, errors::Error::New("parsing \"" + text + "\": value out of range")};
  if (negative) return {magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude), errors::Error()};
  return {static_cast<std::int64_t>(magnitude), errors::Error()};
}

template <typename Write>
boost::asio::awaitable<std::pair<bool, errors::Error>> MacRoute::storeAndAppend(Write write, Models::MacList change) {
  auto call = [write = std::move(write), feed = Feed, change = std::move(change)]() -> std::pair<bool, errors::Error> {
    if (auto err = write()) return {false, err};
    return {true, feed.Publish(change)};
  };
  auto result = co_await Dao::RunOnStore(Dao.Database, std::move(call));
  co_return result;
}

namespace {

void LogFailure(bool stored, const errors::Error& err) {
  logcore::Error().With("err", err).Msg(stored ? "Problems with the change feed" : "Problems with dao");
}

}  // namespace

void MacRoute::SettingRouter(router::Router& router) {
  using Member = boost::asio::awaitable<void> (MacRoute::*)(httpserver::ResponseWriter&, httpserver::Request&);
  auto bind = [self = shared_from_this()](Member member) -> httpserver::Handler {
    return [self, member](httpserver::ResponseWriter& w, httpserver::Request& r) { return ((*self).*member)(w, r); };
  };
  router.HandleFunc("/mac/", bind(&MacRoute::CreateNewMacList)).Methods("POST");
  router.HandleFunc("/mac/", bind(&MacRoute::UpdateMacList)).Methods("PUT");
  router.HandleFunc("/mac/", bind(&MacRoute::RemoveMacList)).Methods("DELETE").Queries("name", "{name}");
  router.HandleFunc("/mac/", bind(&MacRoute::GetAllMacList))
      .Methods("GET")
      .Queries("limit", "{limit}")
      .Queries("offset", "{offset}");
  router.HandleFunc("/mac/names", bind(&MacRoute::GetAllNames)).Methods("GET");
  router.HandleFunc("/mac/", bind(&MacRoute::GetMacList)).Methods("GET").Queries("name", "{name}");
  router.HandleFunc("/connected/devices", bind(&MacRoute::getConnectedApps)).Methods("GET");
}

boost::asio::awaitable<void> MacRoute::CreateNewMacList(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Models::MacList list;
  if (auto err = DecodeMacList(r.message.body(), list)) {
    logcore::Error().With("err", err).Msg("Wrong format of body");
    co_await Responser.ResponseWithError(w, r, 400, StatusReply("Body wrong"));
    co_return;
  }
  auto create = [dao = Dao, list] { return dao.CreateNewMacList(list); };
  auto storing = storeAndAppend(std::move(create), list);
  auto [stored, err] = co_await std::move(storing);
  if (stored) pushToQueue(list);
  if (err) {
    LogFailure(stored, err);
    co_await Responser.ResponseWithError(w, r, 400, StatusReply("Dao is bad"));
    co_return;
  }
  co_await Responser.ResponseWithJSON(w, r, 200, StatusReply("ok"));
}

boost::asio::awaitable<void> MacRoute::UpdateMacList(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Models::MacList list;
  if (auto err = DecodeMacList(r.message.body(), list)) {
    logcore::Error().With("err", err).Msg("Problems with decode");
    co_await Responser.ResponseWithError(w, r, 400, StatusReply("body format error"));
    co_return;
  }
  auto update = [dao = Dao, list] { return dao.UpdateMacList(list); };
  auto storing = storeAndAppend(std::move(update), list);
  auto [stored, err] = co_await std::move(storing);
  if (stored) pushToQueue(list);
  if (err) {
    LogFailure(stored, err);
    co_await Responser.ResponseWithError(w, r, 500, StatusReply("Dao is bad"));
    co_return;
  }
  co_await Responser.ResponseWithJSON(w, r, 200, StatusReply("ok"));
}

boost::asio::awaitable<void> MacRoute::RemoveMacList(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string name = var(r, "name");
  auto remove = [dao = Dao, name] { return dao.RemoveMacList(name); };
  // The deletion notice: the name alone, both lists absent.
  const Models::MacList notice{name, std::nullopt, std::nullopt};
  auto storing = storeAndAppend(std::move(remove), notice);
  auto [stored, err] = co_await std::move(storing);
  if (stored) pushToQueue(notice);
  if (err) {
    LogFailure(stored, err);
    co_await Responser.ResponseWithError(w, r, 500, StatusReply("Dao is bad"));
    co_return;
  }
  co_await Responser.ResponseWithJSON(w, r, 200, StatusReply("ok"));
}

boost::asio::awaitable<void> MacRoute::GetAllMacList(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto [limit, limitErr] = ParseInt64(var(r, "limit"));
  if (limitErr) {
    logcore::Error().With("err", limitErr).With("vars", varsField(r)).Msg("key format error");
    co_await Responser.ResponseWithError(w, r, 400, StatusReply("key format error"));
    co_return;
  }
  auto [offset, offsetErr] = ParseInt64(var(r, "offset"));
  if (offsetErr) {
    logcore::Error().With("err", offsetErr).With("vars", varsField(r)).Msg("key format error");
    co_await Responser.ResponseWithError(w, r, 400, StatusReply("key format error"));
    co_return;
  }
  auto page = [dao = Dao, limit = limit, offset = offset] { return dao.FindAllMacListWithLimit(limit, offset); };
  auto [table, err] = co_await Dao::RunOnStore(Dao.Database, std::move(page));
  if (err) {
    logcore::Error().With("err", err).Msg("Problems with dao");
    co_await Responser.ResponseWithError(w, r, 400, StatusReply("Dao is bad"));
    co_return;
  }
  co_await Responser.ResponseWithJSON(w, r, 200, Models::ToJson(table));
}

boost::asio::awaitable<void> MacRoute::GetAllNames(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto readNames = [dao = Dao] { return dao.GetAllMacListNames(); };
  auto [lists, err] = co_await Dao::RunOnStore(Dao.Database, std::move(readNames));
  if (err) {
    logcore::Error().With("err", err).Msg("Dao is bad");
    co_await Responser.ResponseWithError(w, r, 400, StatusReply("dao is bad"));
    co_return;
  }
  std::vector<std::string> names = lists ? transform(*lists) : std::vector<std::string>();
  // No names at all is null, not an empty list.
  boost::json::value body;
  if (!names.empty()) body = boost::json::array(names.begin(), names.end());
  co_await Responser.ResponseWithJSON(w, r, 200, std::move(body));
}

boost::asio::awaitable<void> MacRoute::GetMacList(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string name = var(r, "name");
  auto read = [dao = Dao, name] { return dao.GetMacList(name); };
  auto [list, err] = co_await Dao::RunOnStore(Dao.Database, std::move(read));
  if (err) {
    logcore::Error().With("err", err).With("vars", varsField(r)).Msg("Dao is bad");
    co_await Responser.ResponseWithError(w, r, 400, StatusReply("dao is bad"));
    co_return;
  }
  co_await Responser.ResponseWithJSON(w, r, 200, Models::ToJson(list));
}

boost::asio::awaitable<void> MacRoute::getConnectedApps(httpserver::ResponseWriter& w, httpserver::Request& r) {
  boost::json::array addresses;
  for (auto& address : hub->ConnectedAddresses()) addresses.emplace_back(std::move(address));
  boost::json::object body;
  if (!addresses.empty()) body["addresses"] = std::move(addresses);
  co_await Responser.ResponseWithJSON(w, r, 200, std::move(body));
}

void MacRoute::pushToQueue(const Models::MacList& model) { hub->Append(model); }

std::vector<std::string> MacRoute::transform(const std::vector<Models::MacList>& lists) {
  std::vector<std::string> names;
  names.reserve(lists.size());
  for (const auto& list : lists) names.push_back(list.Name);
  return names;
}

}  // namespace Routes
