#include "Models/jsonRead.h"

#include <boost/json/stream_parser.hpp>

namespace Models {

std::pair<boost::json::value, errors::Error> ReadFirstJsonValue(std::string_view text, Utf8 utf8) {
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  options.allow_invalid_utf8 = utf8 == Utf8::Lenient;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  // Stops at the end of the first value; finish() completes a value the
  // text ends in (a number, say) or reports one that is cut short.
  parser.write_some(text.data(), text.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return {nullptr, errors::Error::New(ec.message(), errors::Code::InvalidInput)};
  return {parser.release(), {}};
}

}  // namespace Models
