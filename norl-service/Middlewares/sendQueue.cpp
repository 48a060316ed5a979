/*
 * Implements each client's send queue. Messages sit in a ring guarded by mutex_ that grows on
 * demand. While holding, offers go to a separate held_ list instead. Two waiter slots let one Put
 * or Release coroutine (putter_) and one Take coroutine (taker_) suspend. Producers change state
 * under the lock and then call wake(taker_) after it is released; Take pops under the lock and
 * then wakes putter_ so a blocked Put or Release tries again. Every change of a guarded field is
 * followed by refreshIdle, so the lock-free idle_ flag stays consistent with them.
 */
#include "Middlewares/sendQueue.h"

#include "wsframe/wsframe.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdint>

namespace Middlewares {

namespace asio = boost::asio;

// The text is encoded from list before list is moved into Data, since the move would empty it. The
// header is sized from that text, and textOffset records where the header ends so Text() skips it.
SharedMessage MakeMessage(Models::MacList list) {
  auto message = std::make_shared<OutgoingMessage>();
  const std::string text = Payload::EncodeMessage(Payload::FromMacList(list));
  message->frame = wsframe::TextFrameHeader(text.size());
  message->textOffset = message->frame.size();
  message->frame += text;
  message->Data = std::move(list);
  return message;
}

// Gives the same shape as the SendApPayload rendering, taking the name and lists from Data and
// adding the fixed service name.
std::ostream& operator<<(std::ostream& os, const OutgoingMessage& message) {
  os << '{';
  Models::PrintMacList(os, message.Data.Name, message.Data.BlackList, message.Data.WhiteList);
  return os << ' ' << Payload::ServiceName << '}';
}

// Keeps one coroutine's completion handler. Resume posts it to the handler's associated executor,
// so the coroutine continues there and not inline on the waking thread.
template <typename Handler>
struct SendQueue::WaiterFor : SendQueue::Waiter {
  explicit WaiterFor(Handler h) : handler(std::move(h)) {}
  void Resume() override {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, std::move(handler));
  }
  Handler handler;
};

template <typename Ready>
asio::awaitable<void> SendQueue::wait(std::unique_ptr<Waiter>& slot, Ready ready) {
  // async_initiate passes the coroutine's handler to this lambda. The handler either parks in slot
  // or, when ready() already holds, resumes at once, outside the lock as Waiter requires.
  auto initiation = [this, &slot, ready](auto handler) {
    using H = decltype(handler);
    auto waiter = std::make_unique<WaiterFor<H>>(std::move(handler));
    {
      std::lock_guard lock(mutex_);
      // Checked again under the lock: a change since the caller looked must
      // not be missed.
      if (!ready()) {
        slot = std::move(waiter);
        // Parking in taker_ can turn idle_ true; parking in putter_ leaves it as it was.
        refreshIdle();
        return;
      }
    }
    waiter->Resume();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                       asio::use_awaitable);
}

// The waiter is moved out under the lock, so it is resumed at most once. A second wake, or one
// with nobody waiting, finds an empty slot and does nothing. Emptying taker_ drops idle_ before
// the coroutine runs.
void SendQueue::wake(std::unique_ptr<Waiter>& slot) {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    waiter = std::move(slot);
    refreshIdle();
  }
  if (waiter) waiter->Resume();
}

void SendQueue::pushBack(SharedMessage message) {
  if (count_ == ring_.size()) {
    // Full ring: unroll it into a larger one.
    std::vector<SharedMessage> larger;
    // The ring grows 0, 4, 8, ..., up to Capacity. For example, a full ring of 4 with head_ 2
    // copies slots 2, 3, 0, 1 into new slots 0 to 3 and is then sized to its reserved capacity.
    larger.reserve(std::min(Capacity, std::max<std::size_t>(4, ring_.size() * 2)));
    for (std::size_t i = 0; i < count_; ++i) larger.push_back(std::move(ring_[(head_ + i) % ring_.size()]));
    larger.resize(larger.capacity());
    ring_ = std::move(larger);
    head_ = 0;
  }
  // The index wraps around: head_ 3 and count_ 2 in a ring of 4 writes slot 1.
  ring_[(head_ + count_) % ring_.size()] = std::move(message);
  ++count_;
  refreshIdle();
}

SharedMessage SendQueue::popFront() {
  SharedMessage message = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  // When the ring runs empty, head_ restarts at 0 and a ring larger than 4 is freed. The next push
  // then allocates 4 slots again.
  if (--count_ == 0) {
    head_ = 0;
    // Keep a small ring for the steady trickle; give back what a burst took.
    if (ring_.size() > 4) ring_ = {};
  }
  refreshIdle();
  return message;
}

bool SendQueue::moveToBack(const SharedMessage& message) {
  // The ring of a live client holds a message or two; a scan is cheapest.
  for (std::size_t i = 0; i < count_; ++i) {
    // A match shifts the later entries one place forward and rewrites the last occupied slot;
    // count_ is unchanged. For example, A B C with A offered becomes B C A.
    if (ring_[(head_ + i) % ring_.size()] != message) continue;
    // Close the gap and put the copy last, where the offer would have.
    for (std::size_t j = i; j + 1 < count_; ++j)
      ring_[(head_ + j) % ring_.size()] = std::move(ring_[(head_ + j + 1) % ring_.size()]);
    ring_[(head_ + count_ - 1) % ring_.size()] = message;
    return true;
  }
  auto it = std::find(held_.begin(), held_.end(), message);
  if (it == held_.end()) return false;
  std::rotate(it, it + 1, held_.end());
  return true;
}

bool SendQueue::Offer(SharedMessage message) {
  {
    std::lock_guard lock(mutex_);
    // The closed check comes first, then the repeat check, then holding, then capacity. A repeat
    // is therefore accepted even when the ring is full. Only the path that pushes reaches wake;
    // the others add nothing for Take.
    if (closed_) return false;
    // Still waiting unsent: not a second copy, but the one copy moves to
    // where this offer puts it, so that what a client receives keeps the
    // order of the latest offers (a newer change is never left ahead of an
    // older one).
    if (moveToBack(message)) return true;
    if (holding_) {
      if (held_.size() >= HeldCapacity) return false;
      held_.push_back(std::move(message));
      return true;
    }
    if (count_ >= Capacity) return false;
    pushBack(std::move(message));
  }
  wake(taker_);
  return true;
}

void SendQueue::Hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
  refreshIdle();
}

asio::awaitable<bool> SendQueue::Release() {
  // Each pass moves as many held messages as fit and wakes the taker for them. If some remain, it
  // waits on putter_ until Take frees room or the queue closes. holding_ stays true meanwhile, so
  // new offers append behind the rest of held_. For example, 300 held over an empty ring move 256,
  // then wait with 44 left.
  for (;;) {
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        held_ = {};
        co_return false;
      }
      std::size_t moved = 0;
      while (moved < held_.size() && count_ < Capacity) pushBack(std::move(held_[moved++]));
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(moved));
      if (held_.empty()) {
        holding_ = false;
        held_ = {};
        done = true;
        refreshIdle();
      }
    }
    wake(taker_);
    if (done) co_return true;
    co_await wait(putter_, [this] { return closed_ || count_ < Capacity; });
  }
}

asio::awaitable<bool> SendQueue::Put(SharedMessage message) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Ignores holding_. The break leaves the lock's scope so that wake runs unlocked.
      if (closed_) co_return false;
      if (count_ < Capacity) {
        pushBack(std::move(message));
        break;
      }
    }
    co_await wait(putter_, [this] { return closed_ || count_ < Capacity; });
  }
  wake(taker_);
  co_return true;
}

asio::awaitable<SendQueue::Taken> SendQueue::Take() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // A nudge comes before messages, and messages come before Closed, so a closed queue is still
      // drained.
      if (nudged_) {
        nudged_ = false;
        refreshIdle();
        co_return Taken{Event::Nudged, nullptr};
      }
      if (count_ > 0) {
        SharedMessage message = popFront();
        // wake locks mutex_ itself, so the lock must be released first.
        lock.unlock();
        wake(putter_);
        co_return Taken{Event::Message, std::move(message)};
      }
      if (closed_) co_return Taken{Event::Closed, nullptr};
    }
    co_await wait(taker_, [this] { return nudged_ || count_ > 0 || closed_; });
  }
}

std::size_t SendQueue::TakeWaiting(std::vector<SharedMessage>& out, std::size_t max) {
  std::size_t taken = 0;
  {
    std::lock_guard lock(mutex_);
    // Stopping at a nudge leaves it for Take. putter_ is woken only when room was freed.
    while (taken < max && count_ > 0 && !nudged_) {
      out.push_back(popFront());
      ++taken;
    }
  }
  if (taken > 0) wake(putter_);
  return taken;
}

bool SendQueue::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    // What was set aside was never queued; it goes with the client.
    holding_ = false;
    // Held messages are dropped. Both slots are woken: Take drains the ring and then sees Closed,
    // while Put and Release see closed_ and return false.
    held_ = {};
    refreshIdle();
  }
  wake(taker_);
  wake(putter_);
  return true;
}

void SendQueue::Nudge() {
  {
    std::lock_guard lock(mutex_);
    // Nudges made before Take runs collapse into one.
    nudged_ = true;
    refreshIdle();
  }
  wake(taker_);
}

bool SendQueue::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t SendQueue::Size() const {
  std::lock_guard lock(mutex_);
  // Counts the ring only, not held messages.
  return count_;
}

}  // namespace Middlewares
