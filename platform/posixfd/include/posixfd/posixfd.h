#pragma once
// Owned file descriptors and the system calls on them that must be retried
// after a signal. A UniqueFd belongs to one thread at a time, like any
// object; the functions may be called from any thread.
#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace posixfd {

// Owns one descriptor and closes it when destroyed or reset; -1 owns none.
// Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and owns `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What a WriteAll did: the bytes that reached the descriptor and, when it
// stopped short, the errno of the failed write (0 when all were written).
struct WriteResult {
  std::size_t written = 0;
  int error = 0;
};

// Writes all of `bytes`, going on after short writes and interrupted calls.
WriteResult WriteAll(int fd, std::string_view bytes);

// One read(2), repeated while a signal interrupts it: the bytes read, 0 at
// the end, -1 with errno set on failure.
ssize_t Read(int fd, void* buf, std::size_t len);

}  // namespace posixfd
