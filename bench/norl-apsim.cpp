// norl-apsim: N simulated access points against a running service, and a
// publisher that changes lists through the HTTP API while they listen. It
// measures what a fleet sees (publish to last delivery, deliveries per
// second, time to the first dump) and, given the service's PID, what the
// service spends (RSS per connection, CPU per delivery). Progress goes to
// standard error; the last line on standard output is a JSON summary.
//
// One thread and one io_context: a coroutine per client reads, and its
// acknowledgements go out through completion handlers, so that tens of
// thousands of clients stay cheap next to the service under test.
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <limits>
#include <optional>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "apsim/messages.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
// Lets a bind to a source address leave the port unpicked until connect, so many clients can share
// one source address; defined here for system headers that lack it.
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace std::chrono_literals;

// Printed by main whenever ParseArgs answers false, -h and --help included; the defaults in
// parentheses are those of Options.
constexpr const char* kUsage =
    "usage: norl-apsim [options]\n"
    "  --url URL            service address, http://HOST:PORT (or --host, --port)\n"
    "  --host HOST          service host (127.0.0.1)\n"
    "  --port PORT          service port (9095)\n"
    "  --publish-port PORT  publish (PUT) through the instance on this port of the same\n"
    "                       host, the access points staying on --port (0: --port)\n"
    "  -n, --n N            simulated access points (1000)\n"
    "  --sources LIST       source addresses to spread clients over: 127.0.0.2-127.0.0.9\n"
    "                       (default on loopback), 127.0.0.2-9, a,b,c, or none\n"
    "  --ack-delay MS       wait before acknowledging each message (0)\n"
    "  --stalled COUNT|P%   clients that stop reading in the stalled phase (1%)\n"
    "  --stall-burst K      PUTs right after the stall, to fill the stalled queues (100)\n"
    "  --burst-macs M       addresses per burst list (8)\n"
    "  --publish-rate R     PUTs per second in the sustained phase; 0: back to back (0)\n"
    "  --lists L            lists stored before connecting (20)\n"
    "  --macs M             addresses per published list (8)\n"
    "  --rounds R           publish rounds, and rounds with stalled clients (10)\n"
    "  --duration S         seconds of sustained publishing; 0 skips it (10)\n"
    "  --inflight K         handshakes at once (256)\n"
    "  --server-pid PID     the service's process, for memory and CPU figures\n"
    "  --round-timeout-ms T a round without every delivery ends after T (10000)\n"
    "  --phase-timeout-ms T bound of the connect and drain phases (300000)\n"
    "  --gap-ms T           pause between rounds (200)\n"
    "  --settle-ms T        quiet time before measuring memory (1000)\n"
    "  --tag TEXT           names of created lists start with apsim-TEXT- (random)\n"
    "  --cleanup            delete the lists this run created at the end\n"
    "Exit status: 0 clean; 3 deliveries missing or healthy clients closed by the\n"
    "server; 1 a phase failed; 2 bad usage.\n";

// Command-line settings; ParseArgs fills them, and main may still fill sources and tag.
struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 9095;
  std::uint16_t publish_port = 0;
  std::size_t n = 1000;
  // Empty when --sources is not given; main then fills in the loopback range for a loopback host,
  // and Fleet treats a missing or empty list as no bind.
  std::optional<std::vector<asio::ip::address_v4>> sources;
  int ack_delay_ms = 0;
  // Kept as text because a percentage needs n; ParseArgs checks it only after every option is
  // read, so -n may come after --stalled.
  std::string stalled = "1%";
  std::size_t stall_burst = 100;
  std::size_t burst_macs = 8;
  // Also parsed through Number, so it cannot be negative.
  double publish_rate = 0;
  std::size_t lists = 20;
  std::size_t macs = 8;
  std::size_t rounds = 10;
  double duration_s = 10;
  std::size_t inflight = 256;
  // 0 leaves out every memory and CPU figure of the service.
  int server_pid = 0;
  int round_timeout_ms = 10000;
  int phase_timeout_ms = 300000;
  int gap_ms = 200;
  int settle_ms = 1000;
  // ParseArgs accepts only lowercase letters and digits; main sets a hex tag when it is empty, so
  // list names need no escaping in URLs.
  std::string tag;
  bool cleanup = false;
};

// std::endl flushes each line, so progress shows at once even when standard error is piped.
void Progress(const std::string& line) { std::cerr << "apsim: " << line << std::endl; }

// Fractional milliseconds, so short deliveries are not rounded to zero.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy to sort; an even count averages the middle two: {9,1,5,3} sorts to 1,3,5,9, m is 2,
// giving (3+5)/2 = 4. Empty gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// VmRSS of a process in kB; 0 when it cannot be read.
long RssKb(int pid) {
  // A vanished process fails the open, the loop reads nothing and 0 comes back; Phases takes that
  // 0 to mean no such process.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // strtol skips the spaces after "VmRSS:" and stops at " kB".
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// User plus system CPU time of a process in microseconds; 0 when unreadable.
double CpuUs(int pid) {
  // Reads the whole stat line in one go; an unreadable file leaves it empty, so no ')' is found
  // and 0 comes back.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping ") " makes the first word read field 3, so the counter i matches the field numbers of
  // proc(5): 14 is utime, 15 is stime, both in clock ticks.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Ticks to microseconds: 250 ticks at 100 ticks per second give 2.5e6 us.
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// This process's own user and system CPU, used to show how much load the simulator itself adds.
double SelfCpuUs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// One published list: when it left, who must receive it, who did.
struct Published {
  // Stamped in Publish before the PUT goes out.
  Clock::time_point sent;
  Clock::time_point answered{};  // the PUT's answer arrived
  std::size_t target = 0;       // counted clients open when it was published
  bool count_stalled = true;    // stalled clients count towards the target
  std::size_t received = 0;     // counted clients holding it
  // median_at is stamped when half the target holds the list, last_at when all of it does; both
  // stay unset until then.
  Clock::time_point median_at{}, last_at{};
};

// One simulated access point. Clients live behind unique_ptr in clients_, so their addresses stay
// fixed for the handlers and DelayedAck entries that keep &c.
struct Client {
  explicit Client(asio::io_context& io) : ws(io) {}
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer in;
  std::string out;                   // the acknowledgement being written
  std::vector<std::string> pending;  // acknowledgements waiting for the write
  // Bit sets filled by TestAndSet: dump_held by position in dump_names_, seq_held by round number,
  // so a list seen twice is counted once.
  std::vector<std::uint64_t> dump_held, seq_held;
  std::uint32_t index = 0;
  // Distinct dump lists received; on reaching the size of dump_names_ the client counts once in
  // dump_done_.
  std::uint32_t dump_count = 0;
  bool stall_member = false;  // stops reading when the stalled phase begins
  // Set by Stalled for stall members: Read stops after its current read and Send drops their
  // acknowledgements.
  bool stalling = false;
  bool open = false;
  // A WebSocket stream allows one write in flight; while this is set, Send queues into pending.
  bool writing = false;
  bool left = false;  // closed by us
};

// Grows the words on demand and answers the bit's earlier value; i = 70 lands in word 1, bit 6,
// growing the vector to two words.
bool TestAndSet(std::vector<std::uint64_t>& bits, std::size_t i) {
  if (bits.size() <= i / 64) bits.resize(i / 64 + 1, 0);
  std::uint64_t mask = std::uint64_t{1} << (i % 64);
  bool was = bits[i / 64] & mask;
  bits[i / 64] |= mask;
  return was;
}

// A keep-alive HTTP/1.1 client for the service's API, one request at a time.
class Api {
 public:
  // The socket connects lazily in Once, on the first request and again after any close.
  Api(asio::io_context& io, tcp::endpoint ep, std::string host) : io_(io), ep_(ep), host_(std::move(host)), sock_(io) {}

  struct Answer {
    int status = 0;  // 0: no answer (the error says why)
    std::string body;
    error_code ec;
  };

  // Only a request without any status is repeated, which covers a keep-alive connection the server
  // closed in between; an HTTP error status such as 404 comes back as it is, and a second failure
  // answers status 0 with its error.
  asio::awaitable<Answer> Request(http::verb verb, std::string target, std::string body = {}) {
    Answer a = co_await Once(verb, target, body);
    if (a.status == 0) a = co_await Once(verb, target, body);  // a closed keep-alive connection: once more
    co_return a;
  }

 private:
  asio::awaitable<Answer> Once(http::verb verb, const std::string& target, const std::string& body) {
    Answer a;
    // Closing the socket makes a pending connect, write or read fail, so a hung service costs at
    // most 15 seconds per attempt; cancel on success makes the wait end with an error, which
    // leaves the socket alone.
    asio::steady_timer limit(io_, 15s);
    limit.async_wait([this](error_code ec) {
      if (!ec) sock_.close();
    });
    // Errors land in a.ec instead of being thrown out of the coroutine.
    auto tok = asio::redirect_error(asio::use_awaitable, a.ec);
    if (!sock_.is_open()) {
      co_await sock_.async_connect(ep_, tok);
      if (a.ec) {
        sock_.close();
        co_return a;
      }
      // Small requests go out at once instead of waiting on Nagle's algorithm.
      sock_.set_option(tcp::no_delay(true));
    }
    // 11 is HTTP/1.1, whose default keep-alive lets one connection serve every request.
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, host_);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    // Sets Content-Length from the body, which the server needs to find the end of a keep-alive
    // request.
    req.prepare_payload();
    co_await http::async_write(sock_, req, tok);
    http::response<http::string_body> res;
    // Reads only when the write worked; buf_ keeps bytes read past one response for the next one
    // on the same connection.
    if (!a.ec) co_await http::async_read(sock_, buf_, res, tok);
    limit.cancel();
    if (a.ec) {
      error_code ignore;
      sock_.close(ignore);
      // Stray buffered bytes would otherwise be parsed as the start of the next connection's
      // answer.
      buf_.clear();
      co_return a;
    }
    a.status = static_cast<int>(res.result_int());
    a.body = std::move(res.body());
    // The server said it will close; the next Once reconnects.
    if (!res.keep_alive()) sock_.close();
    co_return a;
  }

  asio::io_context& io_;
  tcp::endpoint ep_;
  std::string host_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

// Runs the phases against one service and owns every client. Everything runs on the single
// io_context thread, so the counters below are shared by coroutines and handlers without locks.
class Fleet {
 public:
  // The initialisers of api_, publisher_ and prefix_ read opt_, which is declared before them and
  // so is already set.
  Fleet(asio::io_context& io, Options opt)
      : io_(io),
        opt_(std::move(opt)),
        api_(io, Endpoint(), HostHeader()),
        publisher_(io, PublishEndpoint(), opt_.host + ":" + std::to_string(PublishEndpoint().port())),
        prefix_("apsim-" + opt_.tag + "-") {}

  int exit_status() const { return exit_status_; }
  const json::object& summary() const { return summary_; }

  // An exception from any phase becomes a failure; closing every client and cancelling the
  // acknowledgement timer lets the reads, writes and timer chain end, so io.run() in main can
  // return.
  asio::awaitable<void> Run() {
    try {
      co_await Phases();
    } catch (const std::exception& e) {
      Fail(e.what());
    }
    stopping_ = true;
    for (auto& c : clients_) Leave(*c);
    delayed_.cancel();
    Finish();
  }

 private:
  // main has already checked that the host is an IPv4 address, so this does not throw.
  tcp::endpoint Endpoint() const { return {asio::ip::make_address(opt_.host), opt_.port}; }
  tcp::endpoint PublishEndpoint() const {
    return {asio::ip::make_address(opt_.host), opt_.publish_port ? opt_.publish_port : opt_.port};
  }
  // Used both as the HTTP Host field and in the WebSocket handshake.
  std::string HostHeader() const { return opt_.host + ":" + std::to_string(opt_.port); }

  // The first error stays in the summary; later ones are only printed. Status 1 makes Phases stop
  // after its current phase.
  void Fail(const std::string& why) {
    Progress("failed: " + why);
    if (!summary_.contains("error")) summary_["error"] = why;
    exit_status_ = 1;
  }

  // Polls cheaply (the figures are stamped by the clients, not here).
  asio::awaitable<bool> WaitFor(const std::function<bool()>& done, Clock::time_point deadline) {
    asio::steady_timer t(io_);
    while (!done()) {
      if (Clock::now() >= deadline) co_return false;
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return true;
  }

  asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(io_, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // Stores a list that carries a new round number; the number is the index
  // into published_. Answers the PUT's time in ms, or a negative on failure.
  asio::awaitable<double> Publish(bool count_stalled, std::size_t macs) {
    auto seq = static_cast<std::uint32_t>(published_.size());
    Published p;
    p.count_stalled = count_stalled;
    for (auto& c : clients_)
      if (Counted(*c, count_stalled) && c->open) ++p.target;
    p.sent = Clock::now();
    published_.push_back(p);
    auto a = co_await publisher_.Request(http::verb::put, "/mac/",
                                         apsim::RoundListBody(prefix_ + std::to_string(seq), seq, macs));
    // p is a local copy, so the stored record is updated through its index.
    published_[seq].answered = Clock::now();
    if (a.status != 200) {
      Fail("PUT /mac/ answered " + std::to_string(a.status) + " " + a.body + a.ec.message());
      co_return -1;
    }
    // Only lists whose PUT answered 200 are deleted by Cleanup.
    created_.push_back(prefix_ + std::to_string(seq));
    co_return Ms(Clock::now() - p.sent);
  }

  // A stalled-phase list, published with count_stalled false, waits only for clients outside the
  // stall group.
  static bool Counted(const Client& c, bool count_stalled) { return count_stalled || !c.stall_member; }

  // ">=" makes a list with a target of 0 complete at once.
  bool Complete(std::size_t seq) const { return published_[seq].received >= published_[seq].target; }

  // ---- the clients ----

  asio::awaitable<void> Connect(Client& c) {
    auto& sock = c.ws.next_layer();
    error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    sock.open(tcp::v4(), ec);
    if (ec) {
      ++connect_failures_;
      if (connect_error_.empty()) connect_error_ = "socket: " + ec.message();
      co_return;
    }
    if (!sources_.empty()) {
      int one = 1;
      ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sock.bind({sources_[c.index % sources_.size()], 0}, ec);
    }
    // A stalled client's small receive buffer fills soon, so the service
    // meets back-pressure after few messages instead of megabytes.
    if (!ec && c.stall_member) sock.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    // Each step runs only while no earlier step failed, so ec holds the first error.
    if (!ec) co_await sock.async_connect(Endpoint(), tok);
    if (!ec) sock.set_option(tcp::no_delay(true), ec);
    // A 1 MiB message limit, a small write buffer and no fragmenting keep per-client memory low; a
    // fast, non-cryptographic generator makes the masking keys.
    c.ws.read_message_max(1 << 20);
    c.ws.write_buffer_bytes(256);
    c.ws.auto_fragment(false);
    c.ws.secure_prng(false);
    if (!ec) co_await c.ws.async_handshake(HostHeader(), "/MacLists", tok);
    // left is set when Run closed this client during its handshake; that counts as a failure too.
    if (ec || c.left) {
      ++connect_failures_;
      if (connect_error_.empty()) connect_error_ = ec ? ec.message() : "stopped";
      error_code ignore;
      sock.close(ignore);
      co_return;
    }
    c.open = true;
    ++connected_;
    last_handshake_ = Clock::now();
    // With nothing in the dump, a new client already holds all of it.
    if (dump_names_.empty()) DumpDone();
    // Detached, so Connect returns and its worker moves on to the next client.
    asio::co_spawn(io_, Read(c), asio::detached);
  }

  asio::awaitable<void> Read(Client& c) {
    error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    // Checked again after each message; a client whose stalling is set while a read is pending
    // returns from that read without handling its message.
    while (!c.stalling) {
      co_await c.ws.async_read(c.in, tok);
      if (ec) break;
      if (c.stalling) co_return;  // this one stays unread and unacknowledged
      auto data = c.in.cdata();
      OnMessage(c, std::string_view(static_cast<const char*>(data.data()), data.size()));
      // Empties the buffer so the next message starts at its front.
      c.in.consume(c.in.size());
    }
    // Errors after our own Leave are not the service's doing, and a stall member the service
    // closes is not a healthy one.
    if (ec && !c.left) {
      c.open = false;
      if (!c.stall_member) ++healthy_closed_;
    }
  }

  void OnMessage(Client& c, std::string_view text) {
    auto now = Clock::now();
    // ConnectAll waits for this to go quiet before measuring memory.
    last_message_ = now;
    auto m = apsim::ScanListMessage(text);
    // Without a Name string there is nothing to acknowledge or count.
    if (!m) return;
    // Every list is acknowledged, ours or not, using the raw JSON name so escapes stay valid.
    if (opt_.ack_delay_ms > 0)
      Delay(c, apsim::AckText(m->name));
    else
      Send(c, apsim::AckText(m->name));
    std::string decoded;
    std::string_view name = m->name;
    // Escaped names are decoded by parsing them as a JSON string, to match the decoded names from
    // GET /mac/names; an undecodable name is acknowledged but not counted.
    if (m->name_escaped) {
      error_code ec;
      auto v = json::parse("\"" + std::string(m->name) + "\"", ec);
      if (ec || !v.is_string()) return;
      decoded = std::string(v.as_string());
      name = decoded;
    }
    // A round needs a published number and the matching name: seq 7 must come as apsim-TAG-7;
    // anything else, such as apsim-TAG-p3, is looked up in the dump.
    if (m->seq && *m->seq < published_.size() && name.starts_with(prefix_) &&
        name.substr(prefix_.size()) == std::to_string(*m->seq)) {
      OnRound(c, *m->seq, now);
      return;
    }
    // Each dump list counts once per client, however often it arrives.
    if (auto it = dump_index_.find(std::string(name)); it != dump_index_.end() && !TestAndSet(c.dump_held, it->second))
      if (++c.dump_count == dump_names_.size()) DumpDone();
  }

  void OnRound(Client& c, std::uint32_t seq, Clock::time_point now) {
    // Within the sustained window every copy counts towards sustained_copies_, repeats included;
    // only first copies count as deliveries.
    bool in_window = sustained_from_ && seq >= *sustained_from_ && now <= window_end_;
    if (in_window) ++sustained_copies_;
    if (TestAndSet(c.seq_held, seq)) return;
    if (in_window) ++sustained_deliveries_;
    Published& p = published_[seq];
    // Uncounted clients still add to the sustained figures above but not to the round's target.
    if (!Counted(c, p.count_stalled)) return;
    ++p.received;
    // (target + 1) / 2 is the middle client: a target of 5 stamps on the 3rd, one of 4 on the 2nd.
    if (p.received == (p.target + 1) / 2) p.median_at = now;
    if (p.received == p.target) p.last_at = now;
  }

  void DumpDone() {
    // Counts clients holding the whole dump; the time is that of the latest one.
    ++dump_done_;
    dump_done_at_ = Clock::now();
  }

  // Queued texts go out in order, one at a time, from the write handler; texts for closed or
  // stalling clients are dropped.
  void Send(Client& c, std::string text) {
    if (!c.open || c.stalling) return;
    if (c.writing) {
      c.pending.push_back(std::move(text));
      return;
    }
    c.out = std::move(text);
    c.writing = true;
    c.ws.async_write(asio::buffer(c.out), [this, &c](error_code ec, std::size_t) {
      c.writing = false;
      // After a failed write the queued acknowledgements are dropped as well.
      if (ec) {
        c.pending.clear();
        return;
      }
      if (!c.pending.empty()) {
        std::string next = std::move(c.pending.front());
        c.pending.erase(c.pending.begin());
        Send(c, std::move(next));
      }
    });
  }

  // Acknowledgements held back for --ack-delay: one timer for all, as the
  // delay is the same for every one and the queue is in due order.
  void Delay(Client& c, std::string text) {
    // The due time is taken when the message arrives; with a fixed delay the deque stays in due
    // order.
    delayed_queue_.push_back({Clock::now() + std::chrono::milliseconds(opt_.ack_delay_ms), &c, std::move(text)});
    // Only an empty queue needs arming; otherwise the running timer chain re-arms itself.
    if (delayed_queue_.size() == 1) ArmDelayed();
  }

  // A wait ended by an error, such as the cancel in Run, does not re-arm.
  void ArmDelayed() {
    delayed_.expires_at(delayed_queue_.front().due);
    delayed_.async_wait([this](error_code ec) {
      if (ec) return;
      auto now = Clock::now();
      // Sends every entry already due, so one wake-up covers all acknowledgements sharing a due
      // time.
      while (!delayed_queue_.empty() && delayed_queue_.front().due <= now) {
        auto d = std::move(delayed_queue_.front());
        delayed_queue_.pop_front();
        Send(*d.client, std::move(d.text));
      }
      if (!delayed_queue_.empty()) ArmDelayed();
    });
  }

  // Closing the socket fails the client's pending read; left keeps that from counting as a close
  // by the service.
  void Leave(Client& c) {
    c.left = true;
    c.open = false;
    error_code ignore;
    c.ws.next_layer().close(ignore);
  }

  // ---- the phases ----

  asio::awaitable<void> Phases() {
    // RssKb answers 0 when the status file cannot be read.
    if (opt_.server_pid > 0 && RssKb(opt_.server_pid) == 0) {
      Fail("no process " + std::to_string(opt_.server_pid));
      co_return;
    }
    auto stalled = apsim::ParseCountOrPercent(opt_.stalled, opt_.n);
    // ParseArgs has already checked the value, so the 0 fallback is not reached after it.
    stall_count_ = stalled ? *stalled : 0;
    if (!co_await Prepare()) co_return;
    if (!co_await ConnectAll()) co_return;
    if (opt_.rounds > 0) summary_["rounds"] = co_await Rounds("rounds", false);
    if (exit_status_ == 1) co_return;
    // The stalled phase reuses --rounds for its rounds, so it is skipped when that is 0.
    if (stall_count_ > 0 && opt_.rounds > 0) co_await Stalled();
    if (exit_status_ == 1) co_return;
    if (opt_.duration_s > 0) co_await Sustained();
    if (exit_status_ == 1) co_return;
    if (opt_.cleanup) co_await Cleanup();
  }

  // The dump a new client must receive is every list the service holds, read back from GET
  // /mac/names, not just the ones stored here.
  asio::awaitable<bool> Prepare() {
    for (std::size_t i = 0; i < opt_.lists; ++i) {
      std::string name = prefix_ + "p" + std::to_string(i);
      auto a = co_await api_.Request(http::verb::put, "/mac/",
                                     apsim::StoredListBody(name, static_cast<std::uint32_t>(i), opt_.macs));
      if (a.status != 200) {
        Fail("PUT /mac/ answered " + std::to_string(a.status) + " " + a.body + a.ec.message());
        co_return false;
      }
      created_.push_back(name);
    }
    auto a = co_await api_.Request(http::verb::get, "/mac/names");
    error_code ec;
    auto v = json::parse(a.body, ec);
    // A null answer is taken as an empty dump.
    if (a.status != 200 || ec || !(v.is_array() || v.is_null())) {
      Fail("GET /mac/names answered " + std::to_string(a.status) + " " + a.body + a.ec.message());
      co_return false;
    }
    if (v.is_array())
      for (auto& n : v.as_array())
        if (n.is_string()) dump_names_.emplace_back(n.as_string());
    // The position of a name becomes its bit in each client's dump_held.
    for (std::size_t i = 0; i < dump_names_.size(); ++i) dump_index_.emplace(dump_names_[i], i);
    summary_["dump_lists"] = dump_names_.size();
    Progress("stored " + std::to_string(opt_.lists) + " lists; the dump holds " + std::to_string(dump_names_.size()));
    co_return true;
  }

  asio::awaitable<bool> ConnectAll() {
    struct Keep {  // the connect figures reach the summary on every way out
      Fleet* f;
      ~Keep() { f->summary_["connect"] = f->connect_summary_; }
    } keep{this};
    clients_.reserve(opt_.n);
    for (std::size_t i = 0; i < opt_.n; ++i) {
      clients_.push_back(std::make_unique<Client>(io_));
      clients_.back()->index = static_cast<std::uint32_t>(i);
    }
    // Stalled clients spread evenly over the fleet (and so over the sources).
    for (std::size_t k = 0; k < stall_count_; ++k) clients_[k * opt_.n / stall_count_]->stall_member = true;

    long rss_before = opt_.server_pid > 0 ? RssKb(opt_.server_pid) : 0;
    auto start = Clock::now();
    auto deadline = start + std::chrono::milliseconds(opt_.phase_timeout_ms);
    // At most --inflight handshakes at once: as many workers, each taking
    // the next client when its handshake is done.
    std::size_t workers = std::max<std::size_t>(1, std::min(opt_.inflight, opt_.n));
    for (std::size_t w = 0; w < workers; ++w) {
      ++connecting_;
      asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
        while (!stopping_ && next_connect_ < clients_.size()) co_await Connect(*clients_[next_connect_++]);
        --connecting_;
      }, asio::detached);
    }
    // On timeout the workers keep connecting; only Run's stopping_ ends them.
    bool all = co_await WaitFor([&] { return connecting_ == 0; }, deadline);
    json::object& out = connect_summary_;
    out["connected"] = connected_;
    out["failed"] = connect_failures_;
    // From the start to the last successful handshake, not to when the workers ended.
    out["ms"] = connected_ ? Ms(last_handshake_ - start) : 0.0;
    // A single client that did not connect fails the phase.
    if (!all || connected_ < opt_.n) {
      Fail("connected " + std::to_string(connected_) + " of " + std::to_string(opt_.n) +
           (connect_error_.empty() ? "" : " (" + connect_error_ + ")"));
      co_return false;
    }
    Progress("connected " + std::to_string(connected_) + " in " + std::to_string(Ms(last_handshake_ - start)) + " ms");
    if (!co_await WaitFor([&] { return dump_done_ >= opt_.n; }, deadline)) {
      Fail("only " + std::to_string(dump_done_) + " clients hold the whole dump");
      co_return false;
    }
    out["dump_done_ms"] = Ms(dump_done_at_ - start);
    Progress("every client holds the dump after " + std::to_string(Ms(dump_done_at_ - start)) + " ms");
    // Memory once the fleet is idle: no message for 300 ms, then settle.
    co_await WaitFor([&] { return Clock::now() - last_message_ > 300ms; }, Clock::now() + 30s);
    co_await Sleep(std::chrono::milliseconds(opt_.settle_ms));
    if (opt_.server_pid > 0) {
      long rss_after = RssKb(opt_.server_pid);
      auto& rss = summary_["rss"].emplace_object();
      rss["before_kb"] = rss_before;
      rss["after_kb"] = rss_after;
      // Growth spread over the fleet: 20000 kB before and 120000 kB after with n = 1000 gives
      // 100000 * 1024 / 1000 = 102400 bytes.
      rss["per_conn_bytes"] = static_cast<double>(rss_after - rss_before) * 1024.0 / static_cast<double>(opt_.n);
    }
    co_return true;
  }

  // Publishes one list per round and waits for every counted client.
  asio::awaitable<json::object> Rounds(const char* what, bool stalled_phase) {
    json::object out;
    std::vector<double> last, median, put, answered;
    std::size_t missing = 0;
    for (std::size_t r = 0; r < opt_.rounds; ++r) {
      std::size_t seq = published_.size();
      double put_ms = co_await Publish(!stalled_phase, opt_.macs);
      // A failed PUT already set status 1; the figures gathered so far are dropped.
      if (put_ms < 0) co_return out;
      put.push_back(put_ms);
      auto deadline = published_[seq].sent + std::chrono::milliseconds(opt_.round_timeout_ms);
      if (co_await WaitFor([&] { return Complete(seq); }, deadline)) {
        last.push_back(Ms(published_[seq].last_at - published_[seq].sent));
        answered.push_back(Ms(published_[seq].last_at - published_[seq].answered));
        median.push_back(Ms(published_[seq].median_at - published_[seq].sent));
      } else {
        // The shortfall at the deadline; deliveries arriving later are not counted here.
        missing += published_[seq].target - published_[seq].received;
      }
      co_await Sleep(std::chrono::milliseconds(opt_.gap_ms));
    }
    out["last_ms_median"] = Median(last);
    out["last_ms_max"] = last.empty() ? 0.0 : *std::max_element(last.begin(), last.end());
    out["median_ms_median"] = Median(median);
    out["put_ms_median"] = Median(put);
    // From the PUT's answer to the last delivery: with --publish-port, the
    // way between two instances.
    out["answered_to_last_ms_median"] = Median(answered);
    out["answered_to_last_ms_max"] = answered.empty() ? 0.0 : *std::max_element(answered.begin(), answered.end());
    out["complete_rounds"] = last.size();
    out["missing"] = missing;
    // Missing deliveries raise the status to 3, never lower it from 1.
    if (missing > 0) exit_status_ = std::max(exit_status_, 3);
    Progress(std::string(what) + ": publish to last client " + std::to_string(Median(last)) + " ms (median of " +
             std::to_string(last.size()) + "), missing " + std::to_string(missing));
    co_return out;
  }

  asio::awaitable<void> Stalled() {
    json::object out;
    out["clients"] = stall_count_;
    // Set before the burst, so stall members read at most what a pending read brings in and
    // acknowledge nothing more.
    for (auto& c : clients_)
      if (c->stall_member) c->stalling = true;
    auto stalled_at = Clock::now();
    std::size_t first = published_.size();
    auto burst_start = Clock::now();
    // The burst goes out back to back, with burst_macs addresses per list, and waits on no client
    // per PUT.
    for (std::size_t k = 0; k < opt_.stall_burst; ++k)
      if (co_await Publish(false, opt_.burst_macs) < 0) co_return;
    bool burst_done = co_await WaitFor(
        [&] {
          for (std::size_t s = first; s < published_.size(); ++s)
            if (!Complete(s)) return false;
          return true;
        },
        Clock::now() + std::chrono::milliseconds(opt_.phase_timeout_ms));
    std::size_t burst_missing = 0;
    // The shortfall over all burst lists, taken after the wait however it ended.
    for (std::size_t s = first; s < published_.size(); ++s) burst_missing += published_[s].target - published_[s].received;
    out["burst"] = opt_.stall_burst;
    out["burst_delivered_ms"] = burst_done ? Ms(Clock::now() - burst_start) : -1.0;
    out["burst_missing"] = burst_missing;
    if (burst_missing > 0) exit_status_ = std::max(exit_status_, 3);
    json::object rounds = co_await Rounds("stalled rounds", true);
    // The round figures join this object next to the burst figures.
    for (auto& kv : rounds) out[kv.key()] = kv.value();
    // Stalled clients the service let go of: ours still open minus its registry.
    auto a = co_await api_.Request(http::verb::get, "/connected/devices");
    error_code ec;
    auto v = json::parse(a.body, ec);
    std::size_t registered = 0;
    if (!ec && v.is_object())
      if (auto* list = v.as_object().if_contains("addresses"); list && list->is_array()) registered = list->as_array().size();
    std::size_t open = 0;
    for (auto& c : clients_)
      if (c->open) ++open;
    // 1000 still open on our side against 995 registered gives 5.
    out["dropped_by_server"] = open > registered ? open - registered : 0;
    out["stalled_for_ms"] = Ms(Clock::now() - stalled_at);
    if (opt_.server_pid > 0) out["rss_kb"] = RssKb(opt_.server_pid);
    summary_["stalled"] = std::move(out);
  }

  asio::awaitable<void> Sustained() {
    json::object out;
    // Stall members are closed first, so only reading clients take part in the window.
    for (auto& c : clients_)
      if (c->stall_member) Leave(*c);
    co_await Sleep(500ms);
    // The first round number of the window; OnRound counts only numbers from here on.
    sustained_from_ = published_.size();
    auto start = Clock::now();
    window_end_ = start + std::chrono::milliseconds(static_cast<long>(opt_.duration_s * 1000));
    double cpu0 = opt_.server_pid > 0 ? CpuUs(opt_.server_pid) : 0, self0 = SelfCpuUs();
    std::size_t puts = 0;
    while (Clock::now() < window_end_) {
      if (co_await Publish(false, opt_.macs) < 0) co_return;
      ++puts;
      if (opt_.publish_rate > 0) {
        // Pacing from the start, not from the last PUT, so slow PUTs are caught up: at 50 per
        // second the 10th PUT waits until start + 200 ms, never past the window's end.
        auto due = start + std::chrono::microseconds(static_cast<long>(static_cast<double>(puts) * 1e6 / opt_.publish_rate));
        if (due > window_end_) due = window_end_;
        // The cast to milliseconds truncates, so a PUT may go out up to a millisecond early.
        if (due > Clock::now()) co_await Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()));
      }
    }
    // With the loop ended by a failed pace, this waits out the window so wall time covers all of
    // it.
    if (Clock::now() < window_end_) co_await Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(window_end_ - Clock::now()));
    double wall_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    double cpu1 = opt_.server_pid > 0 ? CpuUs(opt_.server_pid) : 0, self1 = SelfCpuUs();
    // Only deliveries stamped within the window; rates divide by the set duration, not the wall
    // time.
    std::size_t deliveries = sustained_deliveries_;
    out["seconds"] = opt_.duration_s;
    out["puts"] = puts;
    out["puts_per_s"] = static_cast<double>(puts) / opt_.duration_s;
    out["deliveries"] = deliveries;
    out["deliveries_per_s"] = static_cast<double>(deliveries) / opt_.duration_s;
    // Copies per first delivery: 1200 copies for 1000 deliveries give 1.2.
    out["messages_per_delivery"] = deliveries ? static_cast<double>(sustained_copies_) / static_cast<double>(deliveries) : 0.0;
    if (opt_.server_pid > 0) {
      out["server_cpu_us_per_delivery"] = deliveries ? (cpu1 - cpu0) / static_cast<double>(deliveries) : 0.0;
      // CPU time over wall time, in cores: 5e6 us over 1e7 us is 0.5.
      out["server_cpu_load"] = (cpu1 - cpu0) / wall_us;
    }
    out["apsim_cpu_load"] = (self1 - self0) / wall_us;
    Progress("sustained: " + std::to_string(deliveries / opt_.duration_s) + " deliveries/s from " + std::to_string(puts) + " PUTs");
    auto drain_start = Clock::now();
    // Waits for every list published in the window, deliveries after the window included, so
    // missing counts only what never arrived.
    bool drained = co_await WaitFor(
        [&] {
          for (std::size_t s = *sustained_from_; s < published_.size(); ++s)
            if (!Complete(s)) return false;
          return true;
        },
        drain_start + std::chrono::milliseconds(opt_.phase_timeout_ms));
    std::size_t missing = 0;
    for (std::size_t s = *sustained_from_; s < published_.size(); ++s) missing += published_[s].target - published_[s].received;
    out["drain_ms"] = drained ? Ms(Clock::now() - drain_start) : -1.0;
    out["missing"] = missing;
    if (missing > 0) exit_status_ = std::max(exit_status_, 3);
    summary_["sustained"] = std::move(out);
  }

  // Names hold only lowercase letters, digits and dashes, so they go into the query unescaped; a
  // failed delete is only counted.
  asio::awaitable<void> Cleanup() {
    std::size_t failed = 0;
    for (auto& name : created_) {
      auto a = co_await api_.Request(http::verb::delete_, "/mac/?name=" + name);
      if (a.status != 200) ++failed;
    }
    summary_["cleanup_failed"] = failed;
    Progress("deleted " + std::to_string(created_.size() - failed) + " lists");
  }

  void Finish() {
    summary_["apsim"] = "norl-apsim";
    summary_["n"] = opt_.n;
    summary_["tag"] = opt_.tag;
    summary_["healthy_closed_by_server"] = healthy_closed_;
    if (opt_.server_pid > 0) {
      std::ifstream in("/proc/" + std::to_string(opt_.server_pid) + "/status");
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) summary_["server_rss_hwm_kb"] = std::strtol(line.c_str() + 6, nullptr, 10);
    }
    // A healthy client closed by the service sets status 3, unless the run already failed.
    if (healthy_closed_ > 0) exit_status_ = std::max(exit_status_, 3);
    summary_["exit_status"] = exit_status_;
  }

  // client points into clients_, which outlives the queue.
  struct DelayedAck {
    Clock::time_point due;
    Client* client;
    std::string text;
  };

  asio::io_context& io_;
  Options opt_;
  Api api_;
  Api publisher_;  // the PUTs of Publish, through --publish-port when given
  std::string prefix_;
  // Built from opt_, declared earlier and so already set.
  std::vector<asio::ip::address_v4> sources_ = opt_.sources.value_or(std::vector<asio::ip::address_v4>{});
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::string> dump_names_;
  // Name to bit position in each client's dump_held.
  std::unordered_map<std::string, std::size_t> dump_index_;
  // Indexed by round number; entries are only appended.
  std::vector<Published> published_;
  std::vector<std::string> created_;
  std::size_t stall_count_ = 0;
  // next_connect_ is the next client any worker takes; connecting_ counts workers still running.
  std::size_t next_connect_ = 0, connecting_ = 0;
  bool stopping_ = false;
  json::object connect_summary_;
  std::size_t connected_ = 0, connect_failures_ = 0, dump_done_ = 0, healthy_closed_ = 0;
  std::string connect_error_;
  Clock::time_point last_handshake_{}, dump_done_at_{}, last_message_{};
  // Empty until Sustained starts, so no earlier round counts in the window.
  std::optional<std::size_t> sustained_from_;
  Clock::time_point window_end_{};
  std::size_t sustained_deliveries_ = 0, sustained_copies_ = 0;
  std::deque<DelayedAck> delayed_queue_;
  // Built from io_, declared first.
  asio::steady_timer delayed_{io_};
  json::object summary_;
  int exit_status_ = 0;
};

// Goes through strtod, so "1e3" is accepted for any type; negatives and trailing text are
// rejected.
template <class T>
bool Number(const char* text, T& out) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  if (errno || end == text || *end || v < 0) return false;
  if constexpr (std::is_integral_v<T>) {
    // Integral targets reject fractions and overflow: "2.5" fails for size_t, "70000" for a
    // uint16_t.
    if (v != static_cast<double>(static_cast<long long>(v)) || v > static_cast<double>(std::numeric_limits<T>::max()))
      return false;
  }
  out = static_cast<T>(v);
  return true;
}

// Fills opt from the command line; false (with a message) on bad usage.
bool ParseArgs(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returning false makes main print the usage and exit with 2.
    if (a == "-h" || a == "--help") return false;
    if (a == "--cleanup") {
      opt.cleanup = true;
      continue;
    }
    // Every option but --cleanup and help takes the next argument as its value.
    if (i + 1 >= argc) {
      std::cerr << "norl-apsim: " << a << " needs a value\n";
      return false;
    }
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--url") {
      auto hp = apsim::ParseUrl(v);
      ok = hp.has_value();
      // A later --host or --port overrides what --url set, since options apply in order.
      if (ok) opt.host = hp->host, opt.port = hp->port;
    } else if (a == "--host") {
      opt.host = v;
    } else if (a == "--port") {
      ok = Number(v, opt.port) && opt.port > 0;
    } else if (a == "--publish-port") {
      ok = Number(v, opt.publish_port);
    } else if (a == "-n" || a == "--n") {
      ok = Number(v, opt.n) && opt.n > 0;
    } else if (a == "--sources") {
      opt.sources = apsim::ParseSources(v);
      ok = opt.sources.has_value();
    } else if (a == "--ack-delay") {
      ok = Number(v, opt.ack_delay_ms);
    } else if (a == "--stalled") {
      opt.stalled = v;
    } else if (a == "--stall-burst") {
      ok = Number(v, opt.stall_burst);
    } else if (a == "--burst-macs") {
      ok = Number(v, opt.burst_macs) && opt.burst_macs > 0;
    } else if (a == "--publish-rate") {
      ok = Number(v, opt.publish_rate);
    } else if (a == "--lists") {
      ok = Number(v, opt.lists);
    } else if (a == "--macs") {
      ok = Number(v, opt.macs) && opt.macs > 0;
    } else if (a == "--rounds") {
      ok = Number(v, opt.rounds);
    } else if (a == "--duration") {
      ok = Number(v, opt.duration_s);
    } else if (a == "--inflight") {
      ok = Number(v, opt.inflight) && opt.inflight > 0;
    } else if (a == "--server-pid") {
      ok = Number(v, opt.server_pid);
    } else if (a == "--round-timeout-ms") {
      ok = Number(v, opt.round_timeout_ms);
    } else if (a == "--phase-timeout-ms") {
      ok = Number(v, opt.phase_timeout_ms);
    } else if (a == "--gap-ms") {
      ok = Number(v, opt.gap_ms);
    } else if (a == "--settle-ms") {
      ok = Number(v, opt.settle_ms);
    } else if (a == "--tag") {
      opt.tag = v;
      ok = !opt.tag.empty() && opt.tag.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
    } else {
      std::cerr << "norl-apsim: unknown option " << a << "\n";
      return false;
    }
    if (!ok) {
      std::cerr << "norl-apsim: bad value for " << a << ": " << v << "\n";
      return false;
    }
  }
  // Checked last, once -n is known: "--stalled 2000 -n 1000" fails as more than n.
  if (!apsim::ParseCountOrPercent(opt.stalled, opt.n)) {
    std::cerr << "norl-apsim: bad value for --stalled: " << opt.stalled << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, opt)) {
    std::cerr << kUsage;
    return 2;
  }
  error_code ec;
  auto addr = asio::ip::make_address(opt.host, ec);
  // Only IPv4, as the clients open tcp::v4 sockets and bind to IPv4 sources.
  if (ec || !addr.is_v4()) {
    std::cerr << "norl-apsim: --host must be an IPv4 address: " << opt.host << "\n";
    return 2;
  }
  // Applies only when --sources was not given at all.
  if (!opt.sources && addr.is_loopback()) opt.sources = apsim::ParseSources("127.0.0.2-127.0.0.9");
  if (opt.tag.empty()) {
    char buf[32];
    // The process id and the low 24 bits of the clock in lowercase hex, which fit the characters
    // ParseArgs allows.
    std::snprintf(buf, sizeof buf, "%x%x", static_cast<unsigned>(getpid()),
                  static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count() & 0xffffff));
    opt.tag = buf;
  }
  // Every client is a descriptor: take all the hard limit allows.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  // 64 descriptors are kept spare for the API connections and the process's own files.
  if (lim.rlim_cur != RLIM_INFINITY && opt.n + 64 > lim.rlim_cur) {
    std::cerr << "norl-apsim: " << opt.n << " clients need more descriptors than this process may open ("
              << lim.rlim_cur << "); run several processes with -n each below that\n";
    return 2;
  }

  // A concurrency hint of one: everything runs on the thread that calls run.
  asio::io_context io(1);
  Fleet fleet(io, opt);
  asio::co_spawn(io, fleet.Run(), asio::detached);
  // Returns once Run has finished and its closes and cancels have let every handler end.
  io.run();
  // The summary is printed whatever happened, as the last line on standard output.
  std::cout << json::serialize(fleet.summary()) << std::endl;
  return fleet.exit_status();
}
