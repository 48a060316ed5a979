// A client's send queue closed at every step of its producer's work, as the
// hub closes the queue of a client it drops: a producer and the consumer (a
// writer) on two threads of a real I/O context. Whatever step the close
// comes at, the consumer receives exactly the messages accepted before it,
// in order, then the end; nothing waits for ever.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Middlewares/sendQueue.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Middlewares::SendQueue;
using Middlewares::SharedMessage;

SharedMessage Message(const std::string& name) {
  return Middlewares::MakeMessage(Models::MacList{name, std::nullopt, std::nullopt});
}

// Two threads running one I/O context until the test ends.
class Threads {
 public:
  Threads() : work_(asio::make_work_guard(io)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Threads() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Takes every event until the end: the messages' names in order, then
// "closed"; nudges are left out.
asio::awaitable<std::vector<std::string>> Consume(SendQueue& queue) {
  std::vector<std::string> got;
  for (;;) {
    SendQueue::Taken taken = co_await queue.Take();
    if (taken.event == SendQueue::Event::Nudged) continue;
    if (taken.event == SendQueue::Event::Closed) break;
    got.push_back(taken.message->Data.Name);
  }
  got.push_back("closed");
  co_return got;
}

TEST(SendQueueClosedAtStepN, ConsumerGetsWhatWasAcceptedBeforeTheCloseThenTheEnd) {
  // The producer's steps; each says what an accepting queue does with it.
  enum class Op { Offer, Put, Hold, Release, Nudge };
  struct Step {
    const char* name;
    Op op;
    const char* message;  // for Offer and Put
  };
  const std::vector<Step> steps = {
      {"offer a", Op::Offer, "a"},   {"offer b", Op::Offer, "b"},       {"hold", Op::Hold, nullptr},
      {"offer c held", Op::Offer, "c"}, {"put d", Op::Put, "d"},        {"release c", Op::Release, nullptr},
      {"nudge", Op::Nudge, nullptr}, {"offer e", Op::Offer, "e"},       {"offer a again", Op::Offer, "a2"},
  };
  // Close before step n; n == steps.size(): after the last step.
  for (size_t n = 0; n <= steps.size(); ++n) {
    SCOPED_TRACE(n < steps.size() ? std::string("closed before ") + steps[n].name : "closed after the last step");
    Threads threads;
    SendQueue queue;
    auto consumed = asio::co_spawn(asio::make_strand(threads.io), Consume(queue), asio::use_future);

    // The model: what the consumer must see, and what each step returns.
    std::vector<std::string> want;
    std::vector<std::string> held;
    bool closed = false, holding = false;
    auto produce = [&]() -> asio::awaitable<void> {
      for (size_t i = 0; i <= steps.size(); ++i) {
        if (i == n) {
          EXPECT_TRUE(queue.Close());
          EXPECT_FALSE(queue.Close()) << "a second close";
          closed = true;
          holding = false;
          held.clear();
        }
        if (i == steps.size()) break;
        const Step& s = steps[i];
        SCOPED_TRACE(s.name);
        switch (s.op) {
          case Op::Offer: {
            const bool accepted = queue.Offer(Message(s.message));
            EXPECT_EQ(accepted, !closed);
            if (closed) break;
            (holding ? held : want).push_back(s.message);
            break;
          }
          case Op::Put:
            EXPECT_EQ(co_await queue.Put(Message(s.message)), !closed);
            if (!closed) want.push_back(s.message);
            break;
          case Op::Hold:
            queue.Hold();
            holding = !closed;
            break;
          case Op::Release:
            EXPECT_EQ(co_await queue.Release(), !closed);
            want.insert(want.end(), held.begin(), held.end());
            held.clear();
            holding = false;
            break;
          case Op::Nudge:
            queue.Nudge();
            break;
        }
      }
    };
    asio::co_spawn(asio::make_strand(threads.io), produce(), asio::use_future).get();
    ASSERT_EQ(consumed.wait_for(10s), std::future_status::ready) << "the consumer still waits";
    want.push_back("closed");
    EXPECT_EQ(consumed.get(), want);
    EXPECT_EQ(queue.Size(), 0u);
  }
}

}  // namespace
