// BSON form of a MacList.
#include <string_view>

#include "Dao/driver.h"

namespace Dao::driver {
namespace {

// Writes an absent list as BSON null and a present one as an array keyed "0", "1", …; returns
// false as soon as any append fails.
bool AppendList(bson_t* doc, const char* key, const Models::AddressList& list) {
  if (!list) return bson_append_null(doc, key, -1);
  bson_t array;
  if (!bson_append_array_begin(doc, key, -1, &array)) return false;
  bool ok = true;
  for (std::size_t i = 0; ok && i < list->size(); ++i) {
    char buf[16];
    const char* index = nullptr;
    // The index text may come from libbson's own table rather than buf; len is its length either
    // way.
    const std::size_t len = bson_uint32_to_string(static_cast<uint32_t>(i), &index, buf, sizeof buf);
    const auto& text = (*list)[i];
    ok = bson_append_utf8(&array, index, static_cast<int>(len), text.data(), static_cast<int>(text.size()));
  }
  // Closing is needed even after a failed append, to release `array`.
  return bson_append_array_end(doc, &array) && ok;
}

std::string_view TypeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "embedded document";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_OID: return "objectID";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_DATE_TIME: return "UTC datetime";
    case BSON_TYPE_INT32: return "32-bit integer";
    case BSON_TYPE_INT64: return "64-bit integer";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_DECIMAL128: return "128-bit decimal";
    default: return "other BSON";
  }
}

// A 32-bit integer under "name" gives "error decoding key name: cannot decode 32-bit integer into
// a string".
errors::Error TypeError(std::string_view key, bson_type_t type, std::string_view want) {
  return errors::Error::New("error decoding key " + std::string(key) + ": cannot decode " +
                            std::string(TypeName(type)) + " into " + std::string(want));
}

// Copies exactly len bytes, so a string with an embedded NUL is kept whole.
std::string Utf8(const bson_iter_t* it) {
  uint32_t len = 0;
  const char* text = bson_iter_utf8(it, &len);
  return std::string(text, len);
}

// A null field resets out to an absent list. An array must hold strings, and its null items become
// empty strings. Any other item fails with a key such as "black_list.2".
errors::Error ReadList(const bson_iter_t* field, std::string_view key, Models::AddressList& out) {
  const bson_type_t type = bson_iter_type(field);
  if (type == BSON_TYPE_NULL) {
    out.reset();
    return {};
  }
  if (type != BSON_TYPE_ARRAY) return TypeError(key, type, "a list of strings");
  bson_iter_t item;
  if (!bson_iter_recurse(field, &item)) return errors::Error::New("error decoding key " + std::string(key));
  std::vector<std::string> list;
  while (bson_iter_next(&item)) {
    const bson_type_t itemType = bson_iter_type(&item);
    if (itemType == BSON_TYPE_NULL) {
      list.emplace_back();
    } else if (itemType == BSON_TYPE_UTF8) {
      list.push_back(Utf8(&item));
    } else {
      return TypeError(std::string(key) + "." + bson_iter_key(&item), itemType, "a string");
    }
  }
  // out is assigned only after every item has decoded, so a failure leaves it as it was.
  out = std::move(list);
  return {};
}

}  // namespace

// The appends stop at the first failure, which can leave doc partly written.
bool AppendMacList(bson_t* doc, const Models::MacList& list) {
  return bson_append_utf8(doc, "name", -1, list.Name.data(), static_cast<int>(list.Name.size())) &&
         AppendList(doc, "black_list", list.BlackList) && AppendList(doc, "white_list", list.WhiteList);
}

// Decodes into a local copy and hands it over only on success. Keys other than the three (such as
// _id) are skipped, and a missing key keeps the default. When a key repeats, the last one wins.
errors::Error ReadMacList(const bson_t* doc, Models::MacList& out) {
  Models::MacList decoded;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return errors::Error::New("malformed BSON document");
  while (bson_iter_next(&it)) {
    const std::string_view key = bson_iter_key(&it);
    const bson_type_t type = bson_iter_type(&it);
    if (key == "name") {
      if (type == BSON_TYPE_NULL) {
        decoded.Name.clear();
      } else if (type == BSON_TYPE_UTF8) {
        decoded.Name = Utf8(&it);
      } else {
        return TypeError(key, type, "a string");
      }
    } else if (key == "black_list") {
      if (auto err = ReadList(&it, key, decoded.BlackList)) return err;
    } else if (key == "white_list") {
      if (auto err = ReadList(&it, key, decoded.WhiteList)) return err;
    }
  }
  out = std::move(decoded);
  return {};
}

}  // namespace Dao::driver
