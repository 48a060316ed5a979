#pragma once
// gzip compression of a whole message in memory (GELF messages).
#include <string>
#include <string_view>

#include "errors/error.h"

namespace logging {

// `in` compressed as one gzip member at level 1 (fastest) into `out`.
errors::Error GzipFast(std::string_view in, std::string& out);

}  // namespace logging
