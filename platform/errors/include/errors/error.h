#pragma once
// Error value returned beside results: either none (the default) or an error
// with a text. Cheap to copy; carries no behaviour beyond its text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace errors {

class Error {
 public:
  Error() = default;  // none
  static Error New(std::string text) { return Error(std::move(text)); }

  explicit operator bool() const { return text_.has_value(); }
  bool None() const { return !text_.has_value(); }
  // The error's text; empty for none.
  const std::string& Text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> text_;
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
