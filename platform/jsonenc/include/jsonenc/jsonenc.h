#pragma once
// Compact JSON text of a value, as the service's peers expect it: no blanks
// between tokens, no trailing line feed, object members in their stored
// order, and HTML-safe texts ("<", ">", "&" as \u003c, \u003e, \u0026; also
// U+2028 and U+2029 escaped; invalid UTF-8 replaced by U+FFFD).
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace jsonenc {

std::string Encode(const boost::json::value& value);
// Appends one JSON string literal for the text.
void AppendString(std::string& out, std::string_view text);

}  // namespace jsonenc
