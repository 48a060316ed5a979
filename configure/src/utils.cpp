/*
 * Fills one configuration field at a time by writing through a type-erased Ref whose RefKind
 * selects a Boolean, a 16-, 32- or 64-bit signed integer, or a text slot. Four stage functions
 * each take a transeferedTypeBetweenConfiguration item and return a StageResult. The environment
 * stage reads the variable named in the field's tag. The HOCON stage reads Prefix.Name from the
 * document. The validation stage falls back to the default while the field still holds its kind's
 * sentinel, and the default stage parses the tag's default text. NotANumberSentinel and
 * NotAStringSentinel mark a missing or unreadable value for the later stages and for the named
 * validators.
 */
#include "configure/utils.h"

#include <cstdlib>

#include "logcore/logger.h"
#include "textutil/textutil.h"

namespace configure {
namespace {

// Only the three signed widths count, so any other kind skips the integer branch of every stage
// below.
bool IsInteger(Kind k) { return k == Kind::Int16 || k == Kind::Int32 || k == Kind::Int64; }

// Stores a 64-bit value keeping the low-order bits of the field's width.
void StoreInteger(const Ref& ref, std::int64_t v) {
  switch (ref.RefKind) {
    // Example: 65537 written to an Int16 field keeps the low 16 bits and reads back as 1.
    case Kind::Int16: *static_cast<std::int16_t*>(ref.Ptr) = static_cast<std::int16_t>(v); break;
    // Example: 4294967301 written to an Int32 field keeps the low 32 bits, giving 5.
    case Kind::Int32: *static_cast<std::int32_t*>(ref.Ptr) = static_cast<std::int32_t>(v); break;
    case Kind::Int64: *static_cast<std::int64_t*>(ref.Ptr) = v; break;
    default: break;
  }
}

// Widens by sign extension. Non-integer kinds read as 0, so the validation stage checks the kind
// before comparing with the sentinel.
std::int64_t ReadInteger(const Ref& ref) {
  switch (ref.RefKind) {
    case Kind::Int16: return *static_cast<const std::int16_t*>(ref.Ptr);
    case Kind::Int32: return *static_cast<const std::int32_t*>(ref.Ptr);
    case Kind::Int64: return *static_cast<const std::int64_t*>(ref.Ptr);
    default: return 0;
  }
}

// Ptr is cast without checking the kind, so callers must have confirmed that RefKind is Boolean or
// Text.
bool& BoolAt(const Ref& ref) { return *static_cast<bool*>(ref.Ptr); }
std::string& TextAt(const Ref& ref) { return *static_cast<std::string*>(ref.Ptr); }

// Prefix and name are joined with one dot and nothing is trimmed, so a prefix that already ends in
// a dot gives a doubled dot in the key.
std::string HoconKey(const transeferedTypeBetweenConfiguration& item) {
  return item.Prefix + "." + item.StructuField.Name;
}

// A null document gives the string sentinel, the same text GetString returns for a missing key, so
// later code cannot tell the two apart.
std::string LookupText(const hocon::Document* doc, const std::string& key) {
  return doc ? doc->GetString(key, NotAStringSentinel) : std::string(NotAStringSentinel);
}

errors::Error SyntaxError(std::string_view func, std::string_view text, std::string_view reason) {
  return errors::Error::New(std::string(func) + ": parsing \"" + std::string(text) + "\": " + std::string(reason),
                            errors::Code::InvalidInput);
}

// Undoes the escapes of a tag value in double quotes (without its quotes).
std::optional<std::string> Unquote(std::string_view q) {
  // Only five escapes are known. Any other escape, or a lone backslash at the end, invalidates the
  // whole value.
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    switch (q[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// Scans space-separated name:"value" pairs and returns the unescaped value of the first pair whose
// name equals key. An absent key, a malformed tag and a bad escape all give an empty string, the
// same as an explicit empty value.
std::string LookupTag(std::string_view tag, std::string_view key) {
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    i = 0;
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' && tag[i] != '"' &&
           tag[i] != 0x7f)
      ++i;
    // A malformed pair stops the whole scan, so later pairs are never found. For example, default:
    // "x" has a blank after the colon and yields empty.
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 1);
    i = 1;
    // A backslash skips the next character, so an escaped quote does not close the value.
    while (i < tag.size() && tag[i] != '"') {
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) break;
    std::string_view quoted = tag.substr(1, i - 1);
    tag.remove_prefix(i + 1);
    // The first matching pair wins, and later duplicates are ignored.
    if (name == key) {
      auto v = Unquote(quoted);
      return v ? *v : std::string();
    }
  }
  return std::string();
}

// Delegates to textutil::ParseInt64, prefixes its error text with ParseInt: and keeps its code. On
// error the value is 0.
std::pair<std::int64_t, errors::Error> ParseInteger(std::string_view text) {
  auto [n, err] = textutil::ParseInt64(text);
  if (err) return {0, errors::Error::New("ParseInt: " + err.Text(), err.GetCode())};
  return {n, {}};
}

// Only these exact spellings match. Text such as " true" or "tRUE" returns false with a syntax
// error.
std::pair<bool, errors::Error> ParseBoolean(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True")
    return {true, errors::Error()};
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False")
    return {false, errors::Error()};
  return {false, SyntaxError("ParseBool", text, "invalid syntax")};
}

// ---------------------------------------------------------------------------
// Stages.

StageResult setupEnvironmentFunction(transeferedTypeBetweenConfiguration& item) {
  // The environment stage returns false with no error when there is no usable variable, and false
  // with the error when the value is unreadable. In both cases the later stages still run. It
  // returns true, ending the field, once the field is written.
  logcore::Debug().Msg("starting setting up environment function configuration: ");
  std::string name = LookupTag(item.StructuField.Tag, "environment");
  const char* raw = name.empty() ? nullptr : std::getenv(name.c_str());
  std::string value = raw ? raw : "";
  // Names under three characters are ignored, so environment:"CF" never reads CF. An empty value
  // counts as unset.
  if (name.size() < 3 || value.empty()) return {false, errors::Error()};

  const Ref& ref = item.Value;
  auto logValue = [&] {
    logcore::Debug().Msg("starting up setup value to field: ", item.StructuField.Name, " with os value: ",
                         textutil::MaskConnectionPassword(value));
  };
  if (ref.RefKind == Kind::Boolean) {
    logValue();
    auto [b, err] = ParseBoolean(value);
    if (err) return {false, err};
    BoolAt(ref) = b;
    return {true, errors::Error()};
  }
  if (IsInteger(ref.RefKind)) {
    logValue();
    auto [n, err] = ParseInteger(value);
    if (err) return {false, err};
    StoreInteger(ref, n);
    return {true, errors::Error()};
  }
  if (ref.RefKind == Kind::Text) {
    logValue();
    TextAt(ref) = value;
    return {true, errors::Error()};
  }
  return {false, errors::Error()};
}

StageResult setupHoconFunction(transeferedTypeBetweenConfiguration& item) {
  const Ref& ref = item.Value;
  const std::string key = HoconKey(item);
  if (ref.RefKind == Kind::Boolean) {
    logcore::Debug().Msg("prefix: ", key);
    // Always returns true, so a missing or unreadable key writes false and ends the field before
    // any default applies.
    BoolAt(ref) = getBooleanFromConfiguration(item.ConfigHocon, key);
    return {true, errors::Error()};
  }
  if (IsInteger(ref.RefKind)) {
    logcore::Debug().Msg("prefix:", key);
    std::int64_t n = getNumberFromConfiguration(item.ConfigHocon, key);
    // The sentinel is stored as well, so the validation stage can find it in the field and apply
    // the default.
    StoreInteger(ref, n);
    // The untruncated value is compared, so a file value equal to the sentinel also counts as
    // missing.
    if (n == NotANumberSentinel) return {false, errors::Error()};
    return {true, errors::Error()};
  }
  if (ref.RefKind == Kind::Text) {
    logcore::Debug().Msg("prefix:", key);
    std::string text = LookupText(item.ConfigHocon, key);
    // Neither failure writes the field. The error is kept, and the default stage later supplies
    // the value.
    if (text.empty()) return {false, errors::Error::New("empty value")};
    if (text == NotAStringSentinel) return {false, errors::Error::New("notAString value")};
    TextAt(ref) = std::move(text);
    return {true, errors::Error()};
  }
  // The tests show unsigned, floating-point, list and 8-bit fields getting this error and staying
  // at their initial values.
  return {false, errors::Error::New("not supported type")};
}

StageResult setupValidationFunction(transeferedTypeBetweenConfiguration& item) {
  // Validator names are compared case-sensitively. A match hands over to the default stage, so a
  // bad default is reported here and again when the default stage itself runs.
  std::string validator = LookupTag(item.StructuField.Tag, "valid");
  logcore::Debug().Msg("starting validtion function for field: ", item.StructuField.Name);
  const Ref& ref = item.Value;
  if (validator == "notANumberValidator") {
    logcore::Debug().Msg("value starting validation by not a number validator");
    // Only integer fields can hold the number sentinel; on any other kind
    // this validator never matches.
    if (IsInteger(ref.RefKind) && ReadInteger(ref) == NotANumberSentinel) return setupDefaultFunction(item);
  } else if (validator == "notAStringValidator") {
    logcore::Debug().Msg("value starting validation by not a string validator");
    // Matches only when the field itself holds the string sentinel, which the HOCON stage never
    // writes. A missing text is filled by the default stage instead.
    if (ref.RefKind == Kind::Text && TextAt(ref) == NotAStringSentinel) return setupDefaultFunction(item);
  }
  return {false, errors::Error()};
}

StageResult setupDefaultFunction(transeferedTypeBetweenConfiguration& item) {
  logcore::Debug().Msg("setting up default function configuration");
  std::string def = LookupTag(item.StructuField.Tag, "default");
  // An absent default and the placeholder - both fail here, and the field keeps what it holds,
  // such as the number sentinel.
  if (def.empty() || def == "-") return {false, errors::Error::New("in tag setting notEntryTag value")};
  const Ref& ref = item.Value;
  if (ref.RefKind == Kind::Boolean) {
    auto [b, err] = ParseBoolean(def);
    if (err) return {false, err};
    logcore::Debug().Msg("setting up to field bool value: ", def);
    BoolAt(ref) = b;
    return {true, errors::Error()};
  }
  if (IsInteger(ref.RefKind)) {
    auto [n, err] = ParseInteger(def);
    if (err) return {false, err};
    logcore::Debug().Msg("setting up to field int value: ", def);
    StoreInteger(ref, n);
    return {true, errors::Error()};
  }
  if (ref.RefKind == Kind::Text) {
    logcore::Debug().Msg("setting up to field string value: ", def);
    TextAt(ref) = def;
    return {true, errors::Error()};
  }
  return {false, errors::Error()};
}

// ---------------------------------------------------------------------------
// Readers and validators.

std::int64_t getNumberFromConfiguration(const hocon::Document* doc, const std::string& key) {
  // Every failure, a null document included, collapses into the number sentinel, and the parse
  // error is dropped.
  auto [n, err] = ParseInteger(LookupText(doc, key));
  return err ? NotANumberSentinel : n;
}

bool getBooleanFromConfiguration(const hocon::Document* doc, const std::string& key) {
  auto [b, err] = ParseBoolean(LookupText(doc, key));
  return err ? false : b;
}

std::map<std::string, TextValidator>& TagValidators() {
  static std::map<std::string, TextValidator> table;
  return table;
}

// Assignment replaces existing entries, so calling this again restores the two validators without
// adding names.
void createTagValidators() {
  auto& table = TagValidators();
  table["notAStringValidator"] = [](std::string_view text) { return text != NotAStringSentinel; };
  table["notANumberValidator"] = [](std::string_view text) {
    auto [n, err] = ParseInteger(text);
    return !err && n != NotANumberSentinel;
  };
}

}  // namespace configure
