#pragma once
// A HOCON reader for settings files.
//
// Parse a file (or a text) into an immutable Document, then look up the text
// of a value by a dotted key. What the reader accepts:
//   - comments starting with "#" or "//" up to the end of the line;
//   - the root object with or without its braces;
//   - ":" or "=" between a key and its value, or no separator before "{";
//   - members separated by commas or line feeds (one trailing comma allowed);
//   - dotted keys (a.b.c = 1 is a { b { c = 1 } }), quoted key segments;
//   - repeated keys: a later value replaces an earlier one, two objects merge;
//   - "+=" appends to an array;
//   - quoted strings with JSON escapes, unquoted strings, """triple-quoted"""
//     strings, numbers, true/false, null, arrays;
//   - concatenation of simple values on one line ("a" b 10 gives "a b 10"),
//     of arrays, and of objects;
//   - substitutions ${path} and ${?path}, resolved against the whole document
//     after parsing; a path missing from the document is looked up as an
//     environment variable of the same name; ${?path} with neither leaves the
//     field as it was (or unset); a field may refer to its own earlier value;
//   - include "file", include file("file") and include required("file"),
//     relative to the including file's folder; a missing file is skipped
//     unless required.
// Leniency beyond the format: inside an unquoted value the characters
// : @ ? ! * & ^ ` + are ordinary text, and "//" starts a comment only at the
// start of a token, so mongodb://host:27017 reads as one text.
//
// Limits: a file larger than kMaxFileBytes, nesting deeper than kMaxDepth
// (objects, arrays, dotted key segments and substitution chains together),
// or more than kMaxIncludes included files give an error, never a crash.
// Errors read "<file>:<line>:<column>: <what>" (line and column from 1,
// column counted in characters).
//
// A Document is immutable after parsing and may be read from any thread.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.h"

namespace hocon {

inline constexpr std::size_t kMaxFileBytes = 4u << 20;
inline constexpr int kMaxDepth = 64;
inline constexpr int kMaxIncludes = 32;

namespace detail {
struct Node;
}

class Document {
 public:
  explicit Document(std::shared_ptr<const detail::Node> root) : root_(std::move(root)) {}

  // The text at a dotted key. The key is split at every "." and empty
  // segments are ignored (so "a..b" names a, b). A missing path, or a null
  // value, gives the fallback; an object or an array gives the empty text; a
  // number, a boolean or a string gives its text as written (strings without
  // their quotes, escapes decoded).
  std::string GetString(std::string_view dottedKey, std::string_view fallback) const;

 private:
  std::shared_ptr<const detail::Node> root_;
};

using ParseResult = std::pair<std::shared_ptr<const Document>, errors::Error>;

// Reads and parses a file. Errors: the file cannot be opened or read
// ("open <path>: <reason>"), is too large, or does not parse.
ParseResult ParseFile(const std::string& path);

// Parses a text; `name` stands for the file name in errors and `baseDir` is
// the folder that relative includes are resolved against.
ParseResult ParseString(std::string_view text, std::string_view name = "<string>",
                        std::string_view baseDir = ".");

}  // namespace hocon
