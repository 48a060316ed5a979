#pragma once
// A client's send queue: a closable first-in, first-out queue of at most
// Capacity messages between the hub loop and the upgrading request (the
// producers) and the client's writer (the one consumer).
//
// Threads: every operation may be called from any thread. Offer, Close and
// Nudge never wait. Put and Take are awaited by coroutines on any executor;
// they suspend without blocking a thread and resume on the awaiting
// coroutine's executor. REQUIRES: at most one coroutine awaits Put and at
// most one awaits Take at any time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <vector>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "Payload/sendApPayload.h"

namespace Middlewares {

// One message for access points, built once when the change is queued (or
// once per read of the stored lists) and shared read-only by every client's
// send queue. Server frames are not masked, so the whole frame is the same
// bytes for every connection.
struct OutgoingMessage {
  Models::MacList Data;        // the list, for log lines
  std::string frame;           // one WebSocket text frame: header, then the text
  std::size_t textOffset = 0;  // where the text (JSON and a line feed) starts

  std::string_view Text() const { return std::string_view(frame).substr(textOffset); }
};
using SharedMessage = std::shared_ptr<const OutgoingMessage>;

SharedMessage MakeMessage(Models::MacList list);

// Log rendering of the payload: {{office [00:11:22:33:44:55] []} norl-mac-service}.
std::ostream& operator<<(std::ostream& os, const OutgoingMessage& message);

class SendQueue {
 public:
  static constexpr std::size_t Capacity = 256;
  // Messages set aside while holding. They are shared messages, one pointer
  // each, and at most one per queued change; more than this counts as a
  // full queue.
  static constexpr std::size_t HeldCapacity = 16384;

  SendQueue() = default;
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Adds a message unless the queue is full or closed; never waits. A
  // message that still waits here unsent is not added a second time (it
  // counts as offered and moves behind the others, as a new copy would), so
  // a client behind a backlog is not handed the same change by every sweep
  // and what it receives keeps the order of the offers. While holding, the message is set aside instead
  // (at most HeldCapacity of them; more count as a full queue).
  bool Offer(SharedMessage message);
  // Adds a message, waiting while the queue is full; false once the queue is
  // closed, also when it is closed while waiting. Not affected by holding.
  boost::asio::awaitable<bool> Put(SharedMessage message);

  // From now on, offered messages are set aside until Release.
  void Hold();
  // Moves the messages set aside into the queue, in the order they were
  // offered, waiting for room as needed (offers arriving meanwhile follow
  // them), and ends holding. False when the queue was closed.
  boost::asio::awaitable<bool> Release();

  enum class Event { Message, Closed, Nudged };
  struct Taken {
    Event event;
    SharedMessage message;  // set for Event::Message
  };
  // Waits for the next event: a pending nudge first, then the oldest message;
  // after a close the messages left are still yielded, then Closed.
  boost::asio::awaitable<Taken> Take();

  // Moves up to `max` messages that are waiting now into `out`, oldest
  // first, without waiting; stops early at a pending nudge, which Take
  // yields next. For the writer, which sends what waits in one go.
  std::size_t TakeWaiting(std::vector<SharedMessage>& out, std::size_t max);

  // Accepts no further messages and wakes the waiters. Returns false when the
  // queue was already closed.
  bool Close();
  // Wakes Take once with Event::Nudged (the writer's ping ticker).
  void Nudge();

  bool Closed() const;
  std::size_t Size() const;
  // Whether the consumer waits in Take with nothing for it: no message, no
  // nudge, not closed, not holding. A connection whose writer waits so may
  // write a broadcast itself, on the writer's own thread, in place of an
  // Offer.
  // Reads no lock: exact on the consumer's own thread while the queue is
  // not changed elsewhere; a change racing with it is no different from
  // one that came just after.
  bool TakerIdle() const { return idle_.load(std::memory_order_acquire); }
  const void* IdleFlag() const { return &idle_; }

 private:
  // A suspended Put or Take: its completion handler, resumed on the
  // coroutine's own executor. Allocated only while it waits.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Resume() = 0;  // posts the handler; call once, without mutex_
  };
  template <typename Handler>
  struct WaiterFor;
  // Suspends until ready() holds (checked under mutex_) and wake(slot) runs.
  template <typename Ready>
  boost::asio::awaitable<void> wait(std::unique_ptr<Waiter>& slot, Ready ready);
  // Resumes the coroutine waiting in slot, if any.
  void wake(std::unique_ptr<Waiter>& slot);

  // A ring that grows on demand up to Capacity and shrinks back to a few
  // slots when it runs empty, so an idle client's queue holds little storage.
  void pushBack(SharedMessage message);  // REQUIRES: mutex_ held, count_ < Capacity
  SharedMessage popFront();              // REQUIRES: mutex_ held, count_ > 0
  // When the message waits in the ring or among the held ones, moves it
  // behind the others there and returns true. REQUIRES: mutex_ held.
  bool moveToBack(const SharedMessage& message);
  // Brings idle_ up to date after a change. REQUIRES: mutex_ held.
  void refreshIdle() {
    idle_.store(taker_ && count_ == 0 && !nudged_ && !closed_ && !holding_, std::memory_order_release);
  }

  mutable std::mutex mutex_;
  std::vector<SharedMessage> ring_;  // GUARDED_BY(mutex_)
  std::size_t head_ = 0;             // GUARDED_BY(mutex_)
  std::size_t count_ = 0;            // GUARDED_BY(mutex_)
  bool closed_ = false;              // GUARDED_BY(mutex_)
  bool nudged_ = false;              // GUARDED_BY(mutex_)
  bool holding_ = false;             // GUARDED_BY(mutex_)
  std::vector<SharedMessage> held_;  // GUARDED_BY(mutex_)
  std::unique_ptr<Waiter> taker_;    // GUARDED_BY(mutex_)
  std::unique_ptr<Waiter> putter_;   // GUARDED_BY(mutex_)
  // What TakerIdle tells, written under mutex_ whenever one of its parts changes.
  std::atomic<bool> idle_{false};
};

}  // namespace Middlewares
