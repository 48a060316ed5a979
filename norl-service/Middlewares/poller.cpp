#include "Middlewares/poller.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace Middlewares {

namespace asio = boost::asio;

asio::io_context::id Poller::id;

struct Poller::Watch {
  int fd;
  std::shared_ptr<Pollable> target;
  Watch* prev = nullptr;
  Watch* next = nullptr;
};

namespace {

// Events taken per epoll_wait: a batch ends and the loop's other work gets
// a turn before the next.
constexpr int batchSize = 256;

void Link(Poller::Watch*& head, Poller::Watch* watch) {
  watch->prev = nullptr;
  watch->next = head;
  if (head) head->prev = watch;
  head = watch;
}

void Unlink(Poller::Watch*& head, Poller::Watch* watch) {
  if (watch->prev)
    watch->prev->next = watch->next;
  else
    head = watch->next;
  if (watch->next) watch->next->prev = watch->prev;
  watch->prev = watch->next = nullptr;
}

void Prefetch(const void* target) {
  const char* p = static_cast<const char*>(target);
  for (int line = 0; line < 4; ++line) __builtin_prefetch(p + 64 * line);
}

int OpenEpoll() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  return fd;
}

void DeleteAll(Poller::Watch*& head) {
  while (head) {
    Poller::Watch* next = head->next;
    delete head;
    head = next;
  }
}

}  // namespace

Poller::Poller(asio::io_context& io)
    : asio::io_context::service(io), epoll_(OpenEpoll()), descriptor_(io, epoll_), strand_(io.get_executor()) {}

Poller::~Poller() { shutdown(); }

void Poller::shutdown() {
  Watch* live = nullptr;
  Watch* removed = nullptr;
  {
    std::lock_guard lock(mutex_);
    live = live_;
    removed = removed_;
    live_ = removed_ = nullptr;
  }
  // The targets may own sockets still watched: their descriptors close
  // with them.
  DeleteAll(live);
  DeleteAll(removed);
  boost::system::error_code ignored;
  descriptor_.close(ignored);  // closes the epoll set too
  epoll_ = -1;
}

Poller::Watch* Poller::Add(int fd, std::shared_ptr<Pollable> target) {
  auto* watch = new Watch{fd, std::move(target)};
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = watch->target.get();
  bool startWaiting = false;
  {
    std::lock_guard lock(mutex_);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      const int error = errno;
      delete watch;
      errno = error;
      return nullptr;
    }
    Link(live_, watch);
    startWaiting = !waiting_;
    waiting_ = true;
  }
  if (startWaiting) asio::post(strand_, [this] { wait(); });
  return watch;
}

void Poller::Remove(Watch* watch) {
  {
    std::lock_guard lock(mutex_);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, watch->fd, nullptr);
    Unlink(live_, watch);
    Link(removed_, watch);
  }
  // Batches run on the strand: this runs after the one under way, and no
  // later batch can report to the watch any more.
  asio::post(strand_, [this] { release(); });
}

void Poller::release() {
  Watch* removed = nullptr;
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    removed = removed_;
    removed_ = nullptr;
    idle = !live_ && waiting_;
  }
  DeleteAll(removed);
  // With nothing watched, no wait stays pending: the context's run() may
  // end for want of work.
  if (idle) {
    boost::system::error_code ignored;
    descriptor_.cancel(ignored);
  }
}

void Poller::wait() {
  descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                         asio::bind_executor(strand_, [this](boost::system::error_code ec) {
                           if (ec && ec != asio::error::operation_aborted) return;  // closed with the context
                           if (!ec) run();
                           {
                             std::lock_guard lock(mutex_);
                             if (!live_) {
                               waiting_ = false;
                               return;
                             }
                           }
                           // Re-arming the set's descriptor in Asio's reactor
                           // reports it at once when events are left over.
                           wait();
                         }));
}

void Poller::run() {
  std::array<epoll_event, batchSize> events;
  const int n = ::epoll_wait(epoll_, events.data(), batchSize, 0);
  // Whatever Add wrote before it made the kernel report a target is seen
  // here (the kernel's own ordering is not visible to race detectors).
  { std::lock_guard lock(mutex_); }
  // A batch's targets are spread over the heap: the lines a target reads
  // first (its table pointer and what its class keeps right behind it) are
  // fetched a few events ahead.
  constexpr int ahead = 3;
  for (int i = 0; i < std::min(n, ahead); ++i) Prefetch(events[i].data.ptr);
  for (int i = 0; i < n; ++i) {
    if (i + ahead < n) Prefetch(events[i + ahead].data.ptr);
    static_cast<Pollable*>(events[i].data.ptr)->Ready(events[i].events);
  }
}

}  // namespace Middlewares
