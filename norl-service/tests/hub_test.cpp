// The delivery hub in-process: the hub loop, the queue daemon and send
// queues on a real I/O context, observed through clients without a network
// connection (the connection side is covered end to end in ws_test).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Middlewares/apHub.h"
#include "logcore/logger.h"
#include "testsupport/logcapture.h"
#include "testsupport/wait.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Middlewares::Client;
using Middlewares::SendQueue;
using Middlewares::SharedMessage;

using testsupport::WaitFor;

Models::MacList List(std::string name, Models::AddressList black = std::nullopt,
                     Models::AddressList white = std::nullopt) {
  return Models::MacList{std::move(name), std::move(black), std::move(white)};
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines = std::make_unique<testsupport::LogCapture>(logcore::Level::Debug);
    hub = Middlewares::NewHub(io.get_executor(), Dao::Database());
    asio::co_spawn(io, hub->Run(), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    io.stop();
    for (auto& t : threads) t.join();
    // Registered clients and the hub hold each other.
    hub->CloseAll();
  }

  template <typename F>
  auto RunOnIo(F f) {
    return asio::co_spawn(io, f(), asio::use_future).get();
  }
  void StartDaemon(std::int32_t pause, std::int32_t foulTime) {
    asio::co_spawn(io, hub->RunQueueDaemon(pause, foulTime), asio::detached);
  }
  std::shared_ptr<Client> Connect() {
    auto client = std::make_shared<Client>(hub, io.get_executor(), "192.0.2.10:50412");
    RunOnIo([&]() -> asio::awaitable<void> {
      co_await hub->Register.async_send(boost::system::error_code(), client, asio::use_awaitable);
    });
    EXPECT_TRUE(WaitFor([&] { return Registered(client); }));
    return client;
  }
  bool Registered(const std::shared_ptr<Client>& client) { return hub->IsRegistered(client); }
  void Push(Models::MacList list, std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    hub->Append(std::move(list), at);
  }
  std::vector<std::string> QueuedNames() { return hub->QueuedNames(); }
  // Takes what the client's queue holds now: the messages' texts, then
  // "closed" when the queue is closed and empty.
  std::vector<std::string> Drain(Client& client) {
    return RunOnIo([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      for (auto n = client.Send.Size(); n > 0; --n) {
        SendQueue::Taken taken = co_await client.Send.Take();
        out.emplace_back(taken.message->Text());
      }
      if (client.Send.Closed() && client.Send.Size() == 0) {
        SendQueue::Taken taken = co_await client.Send.Take();
        if (taken.event == SendQueue::Event::Closed) out.push_back("closed");
      }
      co_return out;
    });
  }

  asio::io_context io;
  std::vector<std::thread> threads;
  std::unique_ptr<testsupport::LogCapture> lines;
  std::shared_ptr<Middlewares::Hub> hub;
};

const std::string officeOld =
    R"({"Name":"office","BlackList":["00:11:22:33:44:55"],"WhiteList":[],"service":"norl-mac-service"})"
    "\n";
const std::string officeNew = R"({"Name":"office","BlackList":null,"WhiteList":null,"service":"norl-mac-service"})"
                              "\n";

TEST_F(HubTest, TwoChangesOfOneNameAreBothSentAndAcknowledgedOldestFirst) {
  auto client = Connect();
  Push(List("office", std::vector<std::string>{"00:11:22:33:44:55"}, std::vector<std::string>{}));
  Push(List("office"));
  StartDaemon(1, 60);

  // Every sweep offers both entries, oldest first; a copy that still waits
  // unsent in the client's queue is not queued again.
  std::vector<std::string> received;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(WaitFor([&] { return client->Send.Size() == 2; })) << "round " << round;
    for (auto& m : Drain(*client)) received.push_back(std::move(m));
  }
  for (const auto& m : received) EXPECT_TRUE(m == officeOld || m == officeNew) << m;

  hub->DeleteFromQueue("office");
  EXPECT_EQ(QueuedNames(), std::vector<std::string>{"office"});
  // At most the sweep under way still sends the removed entry.
  Drain(*client);
  ASSERT_TRUE(WaitFor([&] { return client->Send.Size() >= 1; }));
  auto messages = Drain(*client);
  for (size_t i = 1; i < messages.size(); ++i) EXPECT_EQ(messages[i], officeNew) << "message " << i;

  hub->DeleteFromQueue("office");
  EXPECT_TRUE(QueuedNames().empty());
  const auto logged = lines->TakeShort();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "debug|Delete from queue"), 2);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "error|Can't find such element"), 0);
}

TEST_F(HubTest, NewerChangeIsLastWhateverTheClientKeptUnsent) {
  auto client = Connect();
  Push(List("office", std::vector<std::string>{"00:11:22:33:44:55"}, std::vector<std::string>{}));
  Push(List("office"));
  StartDaemon(0, 60);
  // The client reads at its own pace while sweeps run back to back, so a
  // sweep often finds one of the two still unsent.
  std::vector<std::string> received;
  for (int i = 0; i < 200; ++i) {
    for (auto& m : Drain(*client)) received.push_back(std::move(m));
    if (i % 3 == 0) std::this_thread::yield();
  }
  hub->DeleteFromQueue("office");
  hub->DeleteFromQueue("office");
  // A change queued now is offered by a sweep that began after the removals;
  // once it has arrived, every earlier sweep is over.
  Push(List("lab"));
  ASSERT_TRUE(WaitFor([&] {
    for (auto& m : Drain(*client)) received.push_back(std::move(m));
    return !received.empty() && received.back().find("\"lab\"") != std::string::npos;
  }));
  for (auto& m : Drain(*client)) received.push_back(std::move(m));
  // The last copy of the list that the client got is the newer version.
  auto last = std::find_if(received.rbegin(), received.rend(), [](const std::string& m) { return m == officeOld || m == officeNew; });
  ASSERT_NE(last, received.rend());
  EXPECT_EQ(*last, officeNew);
}

// The queue daemon on an I/O context of its own, so that a test can hold
// sweeps back and let them go again.
class Sweeps {
 public:
  Sweeps(Middlewares::Hub& hub, std::int32_t pause) {
    asio::co_spawn(io_, hub.RunQueueDaemon(pause, 60), asio::detached);
    Resume();
  }
  ~Sweeps() { Pause(); }
  void Pause() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void Resume() {
    io_.restart();
    thread_ = std::thread([this] { io_.run(); });
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(HubTest, AcknowledgementRemovesOnlyAChangeThatWasSent) {
  auto client = Connect();
  Push(List("office", std::vector<std::string>{"00:11:22:33:44:55"}, std::vector<std::string>{}));
  // No sweep has sent it yet: an acknowledgement (of an older copy, say)
  // leaves it queued.
  hub->DeleteFromQueue("office");
  EXPECT_EQ(QueuedNames(), std::vector<std::string>{"office"});
  EXPECT_EQ(lines->TakeShort(), (std::vector<std::string>{"debug|Delete from queue", "error|Can't find such element"}));

  Sweeps sweeps(*hub, 1);
  ASSERT_TRUE(WaitFor([&] { return client->Send.Size() == 1; }));
  EXPECT_EQ(Drain(*client), std::vector<std::string>{officeOld});
  sweeps.Pause();

  // A newer version queued after the last sweep, then two acknowledgements of
  // the old one (an access point answering two copies): the first removes
  // the old entry, the surplus one must not take the new version.
  Push(List("office"));
  hub->DeleteFromQueue("office");
  hub->DeleteFromQueue("office");
  EXPECT_EQ(QueuedNames(), std::vector<std::string>{"office"});
  lines->TakeShort();

  sweeps.Resume();
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& m : Drain(*client))
      if (m == officeNew) return true;
    return false;
  })) << "the new version reaches the access point";
  hub->DeleteFromQueue("office");
  EXPECT_TRUE(QueuedNames().empty());
}

TEST_F(HubTest, AcknowledgementOfUnqueuedNameChangesNothing) {
  Push(List("office"));
  Push(List("lab"));
  struct Case {
    const char* label;
    std::string name;
  };
  for (const auto& c : {Case{"unknown name", "garage"}, Case{"other case", "Office"}, Case{"empty name", ""}}) {
    lines->TakeShort();
    hub->DeleteFromQueue(c.name);
    EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"office", "lab"})) << c.label;
    EXPECT_EQ(lines->TakeShort(), (std::vector<std::string>{"debug|Delete from queue", "error|Can't find such element"}))
        << c.label;
  }
}

TEST_F(HubTest, FoulEntryIsRemovedAndLoggedWhileOthersAreSent) {
  auto client = Connect();
  Push(List("office", std::vector<std::string>{"00:11:22:33:44:55"}), std::chrono::steady_clock::now() - 61s);
  Push(List("lab"));
  StartDaemon(1, 60);
  ASSERT_TRUE(WaitFor([&] { return client->Send.Size() >= 1 && QueuedNames() == std::vector<std::string>{"lab"}; }));
  for (const auto& message : Drain(*client)) EXPECT_EQ(message.find("office"), std::string::npos) << message;

  const auto logged = lines->TakeShort();
  const std::vector<std::string> foul{"debug|Delete from queue", "debug|Delete foul element{office [00:11:22:33:44:55] []}"};
  EXPECT_EQ(std::search(logged.begin(), logged.end(), foul.begin(), foul.end()) == logged.end(), false);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), foul[1]), 1);
}

TEST_F(HubTest, DeletionNoticeRendersWithEmptyLists) {
  Push(List("office"), std::chrono::steady_clock::now() - 2s);
  StartDaemon(1, 1);
  // The entry leaves the queue before its line is logged: wait for the line.
  const std::string line = "debug|Delete foul element{office [] []}";
  std::vector<std::string> logged;
  ASSERT_TRUE(WaitFor([&] {
    for (auto& one : lines->TakeShort()) logged.push_back(std::move(one));
    return std::count(logged.begin(), logged.end(), line) > 0;
  }));
  EXPECT_TRUE(QueuedNames().empty());
  for (auto& one : lines->TakeShort()) logged.push_back(std::move(one));
  EXPECT_EQ(std::count(logged.begin(), logged.end(), line), 1);
}

TEST_F(HubTest, EmptyQueueSendsAndLogsNothing) {
  auto client = Connect();
  lines->TakeShort();
  StartDaemon(1, 60);
  // Sweeps run every millisecond; give them time to do something wrong.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client->Send.Size(), 0u);
  EXPECT_TRUE(lines->TakeShort().empty());
}

TEST_F(HubTest, PauseOfZeroOrLessSweepsWithoutPauseAndYieldsTheThread) {
  for (std::int32_t pause : {0, -5}) {
    SCOPED_TRACE(pause);
    // One thread only: a daemon that never gave the thread back would starve
    // the timer below.
    asio::io_context single;
    auto quiet = Middlewares::NewHub(single.get_executor(), Dao::Database());
    asio::co_spawn(single, quiet->Run(), asio::detached);
    asio::co_spawn(single, quiet->RunQueueDaemon(pause, 60), asio::detached);
    bool fired = false;
    asio::steady_timer timer(single, 20ms);
    timer.async_wait([&](boost::system::error_code) {
      fired = true;
      single.stop();
    });
    single.run_for(5s);
    EXPECT_TRUE(fired);
  }

  // Without a pause, sweeps follow each other: every copy taken is offered
  // again at once.
  auto client = Connect();
  Push(List("office"));
  StartDaemon(0, 60);
  for (int copy = 0; copy < 20; ++copy) {
    ASSERT_TRUE(WaitFor([&] { return client->Send.Size() == 1; })) << "copy " << copy;
    EXPECT_EQ(Drain(*client), std::vector<std::string>{officeNew}) << "copy " << copy;
  }
}

TEST_F(HubTest, UnsentCopyIsNotOfferedAgainAndOrderIsKept) {
  auto client = Connect();
  // Sweeps offer both changes for a second, office first; then they go foul
  // and the offers end. lab goes foul half a second after office, so the
  // last sweep that offers office offers lab behind it.
  const auto now = std::chrono::steady_clock::now();
  Push(List("office"), now);
  Push(List("lab"), now + 500ms);
  StartDaemon(1, 1);
  // A client that does not read keeps one copy of each change, however many
  // sweeps pass, and is not dropped for its own duplicates.
  ASSERT_TRUE(WaitFor([&] { return client->Send.Size() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return QueuedNames().empty(); })) << "the changes went foul";
  EXPECT_EQ(client->Send.Size(), 2u);
  EXPECT_TRUE(Registered(client));
  // The hub hands broadcasts over in order: once this one is queued, every
  // earlier offer has been made.
  const auto marker = Middlewares::MakeMessage(List("marker"));
  RunOnIo([&]() -> asio::awaitable<void> {
    co_await hub->Broadcast.async_send(boost::system::error_code(), marker, asio::use_awaitable);
  });
  ASSERT_TRUE(WaitFor([&] { return client->Send.Size() == 3; }));
  const auto messages = Drain(*client);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], officeNew);
  EXPECT_NE(messages[1].find("\"lab\""), std::string::npos);
  EXPECT_EQ(messages[2], marker->Text());
}

TEST_F(HubTest, ClientWithFullQueueIsDroppedAndClosedOnce) {
  auto slow = Connect();
  auto fast = Connect();
  // fast reads as a writer does: a coroutine on the hub's threads takes each
  // message as soon as it is offered. slow never reads.
  std::atomic<size_t> fastReceived{0};
  asio::co_spawn(
      io,
      [&fastReceived, fast]() -> asio::awaitable<void> {
        for (;;) {
          SendQueue::Taken taken = co_await fast->Send.Take();
          if (taken.event == SendQueue::Event::Closed) co_return;
          if (taken.event == SendQueue::Event::Message) ++fastReceived;
        }
      },
      asio::detached);
  // One change more than a send queue holds.
  for (size_t i = 0; i <= SendQueue::Capacity; ++i) Push(List("list" + std::to_string(i)));
  StartDaemon(1, 60);
  ASSERT_TRUE(WaitFor([&] { return !Registered(slow); }));
  EXPECT_TRUE(Registered(fast));
  EXPECT_TRUE(slow->Send.Closed());
  EXPECT_FALSE(fast->Send.Closed());

  // The dropped client still gets what was queued before, then the close.
  auto left = Drain(*slow);
  ASSERT_EQ(left.size(), SendQueue::Capacity + 1);
  EXPECT_EQ(left.back(), "closed");

  // Its reader's unregister finds it gone and changes nothing.
  RunOnIo([&]() -> asio::awaitable<void> { co_await hub->Unregister(slow); });
  EXPECT_TRUE(Registered(fast));
  EXPECT_FALSE(slow->Send.Close()) << "queue was closed exactly once, by the hub";

  // fast keeps receiving: every sweep offers every change again.
  const size_t received = fastReceived;
  EXPECT_TRUE(WaitFor([&] { return fastReceived > received + SendQueue::Capacity; }));
  EXPECT_TRUE(Registered(fast));
}

TEST_F(HubTest, UnregisterClosesTheQueueOfARegisteredClient) {
  auto client = Connect();
  RunOnIo([&]() -> asio::awaitable<void> { co_await hub->Unregister(client); });
  // The hand-over completes when the hub loop takes the client; removal follows.
  ASSERT_TRUE(WaitFor([&] { return !Registered(client); }));
  EXPECT_EQ(Drain(*client), std::vector<std::string>{"closed"});
}

// The send queue on its own: Put waits for room and gives up on a close.
TEST(SendQueueTest, PutWaitsForRoomAndFailsOnceClosed) {
  asio::io_context io;
  auto message = [] { return Middlewares::MakeMessage(Models::MacList{"office", {}, {}}); };
  SendQueue queue;
  for (size_t i = 0; i < SendQueue::Capacity; ++i) ASSERT_TRUE(queue.Offer(message()));
  EXPECT_FALSE(queue.Offer(message())) << "full";

  std::vector<std::string> events;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    events.push_back(co_await queue.Put(message()) ? "put" : "put failed");
    events.push_back(co_await queue.Put(message()) ? "put" : "put failed");  // waits until the close
    events.push_back(co_await queue.Put(message()) ? "put" : "put failed");
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await asio::post(io, asio::use_awaitable);
    events.push_back("take");
    co_await queue.Take();  // makes room for the first put
    for (int i = 0; i < 3; ++i) co_await asio::post(io, asio::use_awaitable);
    events.push_back("close");
    queue.Close();
  }, asio::detached);
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"take", "put", "close", "put failed", "put failed"}));
  EXPECT_EQ(queue.Size(), SendQueue::Capacity);
  EXPECT_FALSE(queue.Offer(message())) << "closed";
}

// Offers while holding are set aside and follow what is put meanwhile.
TEST(SendQueueTest, HeldOffersFollowPutsAndDuplicatesAreSkipped) {
  asio::io_context io;
  auto message = [](std::string name) { return Middlewares::MakeMessage(Models::MacList{std::move(name), {}, {}}); };
  SendQueue queue;
  auto change = message("change");
  queue.Hold();
  EXPECT_TRUE(queue.Offer(change));
  EXPECT_TRUE(queue.Offer(change)) << "a duplicate counts as offered";
  EXPECT_EQ(queue.Size(), 0u) << "held back";

  std::vector<std::string> taken;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // More stored lists than the queue holds: the puts wait for the taker.
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(co_await queue.Put(message("stored" + std::to_string(i))));
    EXPECT_TRUE(queue.Offer(message("late")));  // still held: follows the first held one
    EXPECT_TRUE(co_await queue.Release());
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (taken.size() < 302) {
      SendQueue::Taken t = co_await queue.Take();
      taken.push_back(t.message->Data.Name);
    }
  }, asio::detached);
  io.run();
  ASSERT_EQ(taken.size(), 302u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(taken[i], "stored" + std::to_string(i));
  EXPECT_EQ(std::vector<std::string>(taken.begin() + 300, taken.end()), (std::vector<std::string>{"change", "late"}));
  // Taken and sent: the same change may be offered again.
  EXPECT_TRUE(queue.Offer(change));
  EXPECT_EQ(queue.Size(), 1u);

  // Held back past the capacity counts as full; a close drops what was held.
  SendQueue holding;
  holding.Hold();
  for (size_t i = 0; i < SendQueue::HeldCapacity; ++i) ASSERT_TRUE(holding.Offer(message(std::to_string(i))));
  EXPECT_FALSE(holding.Offer(message("one more")));
  holding.Close();
  EXPECT_EQ(holding.Size(), 0u);
}

}  // namespace

namespace {

// Order holds while the queue's storage grows, wraps and shrinks.
TEST(SendQueueTest, KeepsOrderWhileGrowingAndWrapping) {
  asio::io_context io;
  SendQueue queue;
  auto message = [](int i) {
    return Middlewares::MakeMessage(Models::MacList{std::to_string(i), {}, {}});
  };
  std::vector<std::string> taken;
  auto take = [&](int n) {
    asio::co_spawn(io, [&, n]() -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) {
        SendQueue::Taken t = co_await queue.Take();
        taken.push_back(t.message->Data.Name);
      }
    }, asio::detached);
    io.restart();
    io.run();
  };
  int next = 0;
  std::vector<std::string> want;
  // Steps of (offers, takes): small trickles, a burst to capacity, wrap-arounds.
  for (auto [offers, takes] : std::vector<std::pair<int, int>>{{3, 2}, {5, 6}, {256, 100}, {100, 200}, {7, 7}, {1, 0}, {2, 3}}) {
    for (int i = 0; i < offers; ++i, ++next) {
      ASSERT_TRUE(queue.Offer(message(next))) << next;
      want.push_back(std::to_string(next));
    }
    take(takes);
  }
  take(static_cast<int>(queue.Size()));
  EXPECT_EQ(taken, want);
  EXPECT_EQ(queue.Size(), 0u);
}

}  // namespace

namespace {

// The writer's batch: what waits now, oldest first, but never past a nudge.
TEST(SendQueueTest, TakeWaitingTakesWhatWaitsUpToANudge) {
  asio::io_context io;
  SendQueue queue;
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(queue.Offer(Middlewares::MakeMessage(Models::MacList{name, {}, {}})));
  std::vector<SharedMessage> out;
  EXPECT_EQ(queue.TakeWaiting(out, 2), 2u);
  queue.Nudge();
  EXPECT_EQ(queue.TakeWaiting(out, 10), 0u) << "the nudge comes first";
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await queue.Take()).event, SendQueue::Event::Nudged);
  }, asio::detached);
  io.run();
  EXPECT_EQ(queue.TakeWaiting(out, 10), 1u);
  std::vector<std::string> names;
  for (const auto& m : out) names.push_back(m->Data.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(queue.TakeWaiting(out, 10), 0u);
}

}  // namespace
