/*
 * Implements UniqueFd::reset, plus write and read wrappers that retry after EINTR.
 */
#include "posixfd/posixfd.h"

#include <unistd.h>

#include <cerrno>

namespace posixfd {

void UniqueFd::reset(int fd) {
  // When reset is given the descriptor already held, it does not close it, so reset(get()) keeps
  // it open.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

WriteResult WriteAll(int fd, std::string_view bytes) {
  WriteResult result;
  while (result.written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + result.written, bytes.size() - result.written);
    if (n < 0) {
      // Retries the same remaining range, since an interrupted call wrote nothing.
      if (errno == EINTR) continue;
      result.error = errno;
      break;
    }
    result.written += static_cast<std::size_t>(n);
  }
  return result;
}

ssize_t Read(int fd, void* buf, std::size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace posixfd
