#include "Middlewares/sendQueue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

namespace Middlewares {

namespace asio = boost::asio;

SharedMessage MakeMessage(Payload::SendApPayload payload) {
  auto message = std::make_shared<OutgoingMessage>();
  message->bytes = Payload::EncodeMessage(payload);
  message->payload = std::move(payload);
  return message;
}

SendQueue::SendQueue(asio::any_io_executor executor) : dataReady_(executor, 1), roomReady_(executor, 1) {}

void SendQueue::Raise(Signal& signal) {
  // A signal already pending is enough: the waiter re-checks the state.
  signal.try_send(boost::system::error_code());
}

void SendQueue::pushBack(SharedMessage message) {
  if (count_ == ring_.size()) {
    // Full ring: unroll it into a larger one.
    std::vector<SharedMessage> larger;
    larger.reserve(std::min(Capacity, std::max<std::size_t>(4, ring_.size() * 2)));
    for (std::size_t i = 0; i < count_; ++i) larger.push_back(std::move(ring_[(head_ + i) % ring_.size()]));
    larger.resize(larger.capacity());
    ring_ = std::move(larger);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = std::move(message);
  ++count_;
}

SharedMessage SendQueue::popFront() {
  SharedMessage message = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  if (--count_ == 0) {
    head_ = 0;
    // Keep a small ring for the steady trickle; give back what a burst took.
    if (ring_.size() > 4) ring_ = {};
  }
  return message;
}

bool SendQueue::Offer(SharedMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || count_ >= Capacity) return false;
    pushBack(std::move(message));
  }
  Raise(dataReady_);
  return true;
}

asio::awaitable<bool> SendQueue::Put(SharedMessage message) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      if (count_ < Capacity) {
        pushBack(std::move(message));
        break;
      }
    }
    co_await roomReady_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  Raise(dataReady_);
  co_return true;
}

asio::awaitable<SendQueue::Taken> SendQueue::Take() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (nudged_) {
        nudged_ = false;
        co_return Taken{Event::Nudged, nullptr};
      }
      if (count_ > 0) {
        SharedMessage message = popFront();
        lock.unlock();
        Raise(roomReady_);
        co_return Taken{Event::Message, std::move(message)};
      }
      if (closed_) co_return Taken{Event::Closed, nullptr};
    }
    co_await dataReady_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

bool SendQueue::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    closed_ = true;
  }
  Raise(dataReady_);
  Raise(roomReady_);
  return true;
}

void SendQueue::Nudge() {
  {
    std::lock_guard lock(mutex_);
    nudged_ = true;
  }
  Raise(dataReady_);
}

bool SendQueue::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t SendQueue::Size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace Middlewares
