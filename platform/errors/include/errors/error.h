#pragma once
// Error value returned beside results: either none (the default) or an error
// with a text and a small code that says what kind of failure it is, so that
// callers decide by the code and never by the text. Cheap to copy.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace errors {

// What kind of failure an error is. Unknown for anything not told apart.
enum class Code {
  Unknown,
  NotFound,      // what was asked for does not exist
  Timeout,       // a time limit passed
  Unavailable,   // a service or connection is not there
  Busy,          // refused at once for want of room; may work later
  InvalidInput,  // the caller's input cannot be read
  IO,            // a read or write of a file, socket or stream failed
};

class Error {
 public:
  Error() = default;  // none
  static Error New(std::string text, Code code = Code::Unknown) { return Error(std::move(text), code); }

  explicit operator bool() const { return text_.has_value(); }
  bool None() const { return !text_.has_value(); }
  // The error's text; empty for none.
  const std::string& Text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  // The error's code; Unknown for none.
  Code GetCode() const { return code_; }
  // Whether this is an error of the code.
  bool Is(Code code) const { return text_.has_value() && code_ == code; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(std::string text, Code code) : text_(std::move(text)), code_(code) {}
  std::optional<std::string> text_;
  Code code_ = Code::Unknown;
};

// One error whose text is the given texts joined by a line feed; none for an
// empty list.
inline Error Join(const std::vector<std::string>& texts) {
  if (texts.empty()) return Error();
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += '\n';
    joined += texts[i];
  }
  return Error::New(std::move(joined));
}

}  // namespace errors
