/*
 * Converts MAC lists between the model, JSON and log text. Absent lists become JSON null and empty
 * ones [], and decoding keeps the same distinction. FromJson builds a local MacList and assigns
 * out only on success, so an error leaves out as it was. Member lookup, kind names and error texts
 * are helpers in the anonymous namespace.
 */
#include "Models/macList.h"

#include <boost/json.hpp>
#include <string_view>

#include "textutil/textutil.h"

namespace Models {
namespace {

// Absent and empty lists both print []. Entries are separated by spaces: {"a","b"} prints [a b].
void PrintList(std::ostream& os, const AddressList& list) {
  os << '[';
  if (list) {
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) os << ' ';
      os << (*list)[i];
    }
  }
  os << ']';
}

// The member that fills the field `key`: the one named exactly so, else the
// last one whose name differs only in letter case; nullptr when none.
const boost::json::value* Member(const boost::json::object& object, std::string_view key) {
  const auto it =
      textutil::FindFold(object.begin(), object.end(), key, [](const auto& member) { return member.key(); });
  return it == object.end() ? nullptr : &it->value();
}

// The three numeric kinds all map to "number", so messages use JSON type names. The trailing
// return covers any kind outside the switch.
std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// For example, a number in BlackList gives: json: cannot unmarshal number into field
// MacList.BlackList of type []string.
errors::Error TypeError(std::string_view got, std::string_view field, std::string_view want) {
  return errors::Error::New("json: cannot unmarshal " + std::string(got) + " into field MacList." +
                            std::string(field) + " of type " + std::string(want));
}

// Null or missing leaves out untouched, which is nullopt in a fresh MacList. A bad element names
// the type string, not []string. Entries are collected locally, so out changes only on success.
// For example, ["a", null] gives {"a", ""}.
errors::Error DecodeList(const boost::json::value* v, std::string_view field, AddressList& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return TypeError(KindName(*v), field, "[]string");
  std::vector<std::string> list;
  list.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) {
    if (item.is_null()) {
      list.emplace_back();  // a null element is the empty text
    } else if (item.is_string()) {
      list.emplace_back(item.get_string());
    } else {
      return TypeError(KindName(item), field, "string");
    }
  }
  out = std::move(list);
  return {};
}

}  // namespace

// A present list becomes an array even when empty, so [] and null round-trip apart.
boost::json::value ToJson(const AddressList& list) {
  if (!list) return nullptr;
  boost::json::array out;
  out.reserve(list->size());
  for (const auto& address : *list) out.emplace_back(address);
  return out;
}

void PrintMacList(std::ostream& os, std::string_view name, const AddressList& blackList,
                  const AddressList& whiteList) {
  os << '{' << name << ' ';
  PrintList(os, blackList);
  os << ' ';
  PrintList(os, whiteList);
  os << '}';
}

std::ostream& operator<<(std::ostream& os, const MacList& list) {
  PrintMacList(os, list.Name, list.BlackList, list.WhiteList);
  return os;
}

boost::json::value ToJson(const MacList& list) {
  boost::json::object out;
  out.reserve(3);
  out.emplace("Name", list.Name);
  out.emplace("BlackList", ToJson(list.BlackList));
  out.emplace("WhiteList", ToJson(list.WhiteList));
  return out;
}

// Total is copied as given; it is not derived from the page size.
boost::json::value ToJson(const MacListTable& table) {
  boost::json::array lists;
  lists.reserve(table.MacList.size());
  for (const auto& list : table.MacList) lists.push_back(ToJson(list));
  boost::json::object out;
  out.reserve(2);
  out.emplace("List", std::move(lists));
  out.emplace("Total", table.Total);
  return out;
}

errors::Error FromJson(const boost::json::value& value, MacList& out) {
  MacList decoded;
  // A null value yields an empty name and two absent lists.
  if (value.is_null()) {
    out = std::move(decoded);
    return {};
  }
  if (!value.is_object())
    return errors::Error::New("json: cannot unmarshal " + std::string(KindName(value)) +
                              " into value of type MacList");
  const auto& object = value.get_object();
  // A null Name is skipped like a missing one, leaving the empty string.
  if (const auto* name = Member(object, "Name"); name && !name->is_null()) {
    if (!name->is_string()) return TypeError(KindName(*name), "Name", "string");
    decoded.Name = std::string(name->get_string());
  }
  if (auto err = DecodeList(Member(object, "BlackList"), "BlackList", decoded.BlackList)) return err;
  if (auto err = DecodeList(Member(object, "WhiteList"), "WhiteList", decoded.WhiteList)) return err;
  out = std::move(decoded);
  return {};
}

}  // namespace Models
