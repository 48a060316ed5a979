#pragma once
// MAC list records and their JSON forms. An absent list and an empty list
// stay distinct everywhere: absent is JSON null, empty is [].
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace Models {

using AddressList = std::optional<std::vector<std::string>>;

struct MacList {
  std::string Name;
  AddressList BlackList;
  AddressList WhiteList;
  bool operator==(const MacList&) const = default;
};

// Log rendering: {office [00:11:22:33:44:55] []}; an absent list renders [].
std::ostream& operator<<(std::ostream& os, const MacList& list);
// The same rendering from the three parts of a list.
void PrintMacList(std::ostream& os, std::string_view name, const AddressList& blackList,
                  const AddressList& whiteList);

// JSON of one address list: null when absent, else an array of texts.
boost::json::value ToJson(const AddressList& list);

// One page of lists and the number of all stored lists.
struct MacListTable {
  std::vector<Models::MacList> MacList;  // JSON "List"
  std::int64_t Total = 0;                // JSON "Total"
  bool operator==(const MacListTable&) const = default;
};

// JSON forms, members in declaration order.
boost::json::value ToJson(const MacList& list);  // {"Name":..,"BlackList":..,"WhiteList":..}
boost::json::value ToJson(const MacListTable& table);  // {"List":[..],"Total":n}

// Decodes one JSON value into a fresh MacList: members matched exactly or else
// without regard to case, others ignored, null or missing leaves a field
// empty; the value null gives the empty list. A member of the wrong type, or
// a value that is neither an object nor null, is an error.
errors::Error FromJson(const boost::json::value& value, MacList& out);

}  // namespace Models
