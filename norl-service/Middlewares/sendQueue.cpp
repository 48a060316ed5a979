#include "Middlewares/sendQueue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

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

bool SendQueue::Offer(SharedMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || messages_.size() >= Capacity) return false;
    messages_.push_back(std::move(message));
  }
  Raise(dataReady_);
  return true;
}

asio::awaitable<bool> SendQueue::Put(SharedMessage message) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      if (messages_.size() < Capacity) {
        messages_.push_back(std::move(message));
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
      if (!messages_.empty()) {
        SharedMessage message = std::move(messages_.front());
        messages_.pop_front();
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
  return messages_.size();
}

}  // namespace Middlewares
