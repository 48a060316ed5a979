#pragma once
// The four stages, the readers of HOCON values, the named validators and the
// small parsers they share.
//
// Parse errors read
//   ParseInt: parsing "<text>": invalid syntax
//   ParseInt: parsing "<text>": value out of range
//   ParseBool: parsing "<text>": invalid syntax
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "configure/pipeline.h"
#include "errors/error.h"
#include "hocon/hocon.h"

namespace configure {

// A setting that has no value: the number sentinel and the text sentinel.
inline constexpr std::int64_t NotANumberSentinel = -9999192;
inline constexpr std::string_view NotAStringSentinel = "-912notAString";

// The stages (stage codes 1, 3, 2, 0).
StageResult setupEnvironmentFunction(transeferedTypeBetweenConfiguration& item);
StageResult setupHoconFunction(transeferedTypeBetweenConfiguration& item);
StageResult setupValidationFunction(transeferedTypeBetweenConfiguration& item);
StageResult setupDefaultFunction(transeferedTypeBetweenConfiguration& item);

// The integer at `key`; the number sentinel when it is missing or not a
// decimal integer within 64 bits. `doc` may be null.
std::int64_t getNumberFromConfiguration(const hocon::Document* doc, const std::string& key);
// The boolean at `key`; false when it is missing or not a boolean word.
bool getBooleanFromConfiguration(const hocon::Document* doc, const std::string& key);

// The process-wide table of named text validators. Written without a lock:
// only start-up code, one call after another, touches it.
using TextValidator = std::function<bool(std::string_view)>;
std::map<std::string, TextValidator>& TagValidators();
// Registers "notAStringValidator" and "notANumberValidator", replacing
// earlier entries of the same names.
void createTagValidators();

// The value of `key` in a tag text (key:"value" entries separated by
// blanks); empty when the key is absent.
std::string LookupTag(std::string_view tag, std::string_view key);

// Decimal integer text: optional sign, digits only, within 64 bits
// (textutil::ParseInt64, its errors prefixed with "ParseInt: ").
std::pair<std::int64_t, errors::Error> ParseInteger(std::string_view text);
// Boolean words: 1 t T TRUE true True / 0 f F FALSE false False.
std::pair<bool, errors::Error> ParseBoolean(std::string_view text);

}  // namespace configure
