#pragma once
// Reading outside JSON: request bodies and access points' messages. Pure
// functions; any thread.
#include <boost/json/value.hpp>
#include <cstddef>
#include <string_view>
#include <utility>

#include "errors/error.h"

namespace Models {

// The deepest nesting read. Members the service ignores may still nest
// deeply; the parser keeps its own stack, so depth costs no native stack
// while reading. An access point's message (at most 512 bytes) never
// reaches it.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Whether text that is not UTF-8 inside JSON strings is refused.
enum class Utf8 { Strict, Lenient };

// The first JSON value of text; whatever follows it is ignored. An empty or
// malformed text, or one nested deeper than kMaxJsonDepth, is an error
// (code InvalidInput) with the parser's message.
std::pair<boost::json::value, errors::Error> ReadFirstJsonValue(std::string_view text, Utf8 utf8);

}  // namespace Models
