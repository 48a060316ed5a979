/*
 * Compresses a whole buffer into gzip format at the fastest level, using a single deflate call.
 */
#include "gzip.h"

#include <zlib.h>

namespace logging {

errors::Error GzipFast(std::string_view in, std::string& out) {
  z_stream zs{};
  // Window bits of 15 + 16 ask zlib for a gzip header and trailer instead of the zlib wrapper.
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errors::Error::New("can't start gzip compression");
  }
  // The output is sized to deflateBound plus some slack, so one Z_FINISH call can complete the
  // stream; any other result is reported as a failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // Trims the buffer to the bytes actually written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return errors::Error::New("gzip compression failed");
  return {};
}

}  // namespace logging
