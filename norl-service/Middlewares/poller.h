// Readiness of the access points' sockets, watched by an epoll set of our
// own per I/O context.
//
// Asio's reactor makes every read a queued operation: after a successful
// read it tries the next one at once and meets an empty socket (one failed
// recv per acknowledgement), and a plain wait for readiness re-arms the
// descriptor with epoll_ctl each time. A connection that gets a few bytes
// now and then pays more for that than for the read itself. Here each
// socket is registered once, edge-triggered; a batch of readiness events is
// taken with one epoll_wait whenever the set's own descriptor turns
// readable in Asio's reactor, and each event goes straight to its target,
// which reads until the socket is drained.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

namespace Middlewares {

// What a watched socket reports to.
class Pollable {
 public:
  virtual ~Pollable() = default;
  // events: the epoll bits (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLERR,
  // EPOLLHUP) at the time they were taken. Runs on the poller's strand of
  // the I/O context, on one of the threads that run it; with edge-triggered
  // events the target must read (or write) until the socket would block.
  virtual void Ready(std::uint32_t events) = 0;
};

class Poller : public boost::asio::io_context::service {
 public:
  static boost::asio::io_context::id id;

  // The poller of io, made on first use.
  static Poller& Of(boost::asio::io_context& io) { return boost::asio::use_service<Poller>(io); }

  explicit Poller(boost::asio::io_context& io);
  ~Poller() override;

  struct Watch;
  // Watches fd for input, output and the peer's end, edge-triggered, until
  // Remove; holds target until then. Readiness present at the time of the
  // call is reported too. Null when the kernel refuses (errno tells why).
  Watch* Add(int fd, std::shared_ptr<Pollable> target);
  // Stops watching; call before the descriptor is closed. The target is let
  // go once the batch of events under way (which may still report to it)
  // has ended. Any thread.
  void Remove(Watch* watch);

 private:
  void shutdown() override;
  void wait();
  void run();
  void release();

  int epoll_ = -1;
  boost::asio::posix::stream_descriptor descriptor_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::mutex mutex_;
  // Every watch, live or removed and not yet released, on one of two lists.
  Watch* live_ = nullptr;
  Watch* removed_ = nullptr;
  bool waiting_ = false;  // a wait on the set's descriptor is pending
};

}  // namespace Middlewares
