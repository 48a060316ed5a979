// GelfSender: the queue, the sending thread and the GELF chunks.
#include "logging/gelf.h"

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstring>
#include <random>

#include "gelfJson.h"
#include "gzip.h"
#include "posixfd/posixfd.h"
#include "udpDial.h"

namespace logging {

// The socket sits behind a pointer so that a sender whose dial failed simply has none. The
// io_context is declared first, so it is destroyed after the socket that uses it.
struct GelfSender::Udp {
  // Never run: the socket is used with blocking calls from the sending
  // thread only.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket{io};
};

namespace {

// Syslog severity of the sender: panic is an alert here.
int senderSeverity(logcore::Level level) {
  // Trace falls to the default 7, as debug does, although Fires keeps trace entries out of the
  // queue.
  switch (level) {
    case logcore::Level::Panic: return 1;
    case logcore::Level::Fatal: return 2;
    case logcore::Level::Error: return 3;
    case logcore::Level::Warning: return 4;
    case logcore::Level::Info: return 6;
    default: return 7;
  }
}

// Removes space, tab, line feed, carriage return, vertical tab and form feed from both ends.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The write result is discarded; this line is the sender's only report of its own failures.
void writeStdoutLine(std::string line) {
  line += '\n';
  (void)posixfd::WriteAll(STDOUT_FILENO, line);
}

}  // namespace

GelfSender::GelfSender(std::unique_ptr<Udp> udp, std::string hostname, logcore::Map extra)
    : udp_(std::move(udp)), hostname_(std::move(hostname)), extra_(std::move(extra)) {
  // No thread is started without a socket. Fire then never queues, and the destructor skips the
  // join because the thread is not joinable.
  if (udp_) thread_ = std::thread([this] { sendLoop(); });
}

std::pair<std::shared_ptr<GelfSender>, errors::Error> GelfSender::New(const std::string& address,
                                                                      logcore::Map extra) {
  char name[256] = {};
  std::string hostname = "localhost";
  // One byte is held back so the name stays NUL-terminated even when gethostname truncates it. A
  // failed or empty lookup keeps "localhost".
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') hostname = name;

  auto udp = std::make_unique<Udp>();
  errors::Error err = DialUdp(address, udp->socket);
  // On a dial error the socket is dropped but the sender is still built, so the caller gets a
  // working hook beside the error.
  if (err) udp.reset();
  std::shared_ptr<GelfSender> sender(new GelfSender(std::move(udp), std::move(hostname), std::move(extra)));
  return {std::move(sender), err};
}

GelfSender::~GelfSender() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the lock so that sendLoop cannot miss the wake-up between testing its
    // predicate and waiting on cv_.
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool GelfSender::Fires(logcore::Level level) const { return level <= logcore::Level::Debug; }

errors::Error GelfSender::Fire(const logcore::Entry& entry) {
  if (!Fires(entry.level)) return {};
  if (!udp_) {
    writeStdoutLine("Can't connect to Graylog");
    return {};
  }
  {
    std::lock_guard lock(mutex_);
    // A full or stopping queue drops the entry silently. Fire returns no error either way, so the
    // logger never sees network trouble.
    if (stopping_ || queue_.size() >= kQueueCapacity) return {};
    // Only the message, level, caller and fields are kept. The entry's time is not, so the GELF
    // timestamp is taken at send time in message().
    queue_.push_back(Item{entry.message, entry.level, entry.caller, entry.fields});
  }
  cv_.notify_one();
  return {};
}

bool GelfSender::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The wait also ends on stopping_, so the trailing test tells a real drain from a shutdown with
  // items left. A timeout returns false too.
  return drained_.wait_for(lock, limit, [this] { return stopping_ || (queue_.empty() && !sending_); }) &&
         queue_.empty() && !sending_;
}

void GelfSender::sendLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping takes priority over queued items, and the remaining entries are abandoned; that is
    // why Flush must come before destruction.
    if (stopping_) break;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    // sending_ keeps Flush from returning while the item popped here is still being sent, even
    // though the queue already looks empty.
    sending_ = true;
    // The lock is released for compression and network I/O, so Fire is never blocked by a send in
    // progress.
    lock.unlock();
    if (auto err = send(item)) writeStdoutLine(err.Text());
    lock.lock();
    sending_ = false;
    // drained_ is signalled only when nothing remains, which matches the predicate Flush waits on.
    if (queue_.empty()) drained_.notify_all();
  }
  // Wakes any Flush still waiting after shutdown; its predicate accepts stopping_.
  drained_.notify_all();
}

std::string GelfSender::message(const Item& item) const {
  const std::string_view trimmed = trimSpace(item.message);
  std::string_view shortMessage = trimmed;
  std::string_view fullMessage;
  // A multi-line message keeps its first line as short_message and the whole trimmed text as
  // full_message; a single-line message leaves full_message empty.
  if (auto nl = trimmed.find('\n'); nl != std::string_view::npos) {
    shortMessage = trimmed.substr(0, nl);
    fullMessage = trimmed;
  }

  GelfDocument doc;
  // Entry fields first, so that the caller frame and the extra fields
  // cannot be overwritten by them.
  for (const auto& [k, v] : item.fields) doc.Set("_" + k, GelfValue(v));
  if (item.caller) {
    doc.Set("_file", boost::json::string(item.caller->file));
    doc.Set("_line", item.caller->line);
    doc.Set("_function", boost::json::string(item.caller->function));
  }
  // Extra fields are set after the caller frame, so an extra named file, line or function replaces
  // that member.
  for (const auto& [k, v] : extra_) doc.Set("_" + k, GelfValue(v));
  doc.Set("version", "1.1");
  doc.Set("host", boost::json::string(hostname_));
  doc.Set("short_message", boost::json::string(shortMessage));
  doc.Set("full_message", boost::json::string(fullMessage));
  // The time is taken when the item is sent, not when it was logged, and is cut to milliseconds.
  doc.Set("timestamp", GelfSeconds(std::chrono::system_clock::now(), 3));
  doc.Set("level", senderSeverity(item.level));
  doc.Set("facility", "");
  doc.Set("file", boost::json::string(item.caller ? item.caller->file : std::string()));
  doc.Set("line", item.caller ? item.caller->line : 0);
  return doc.Encode();
}

std::vector<std::string> GelfSender::Chunks(std::string_view compressed,
                                            const std::array<std::uint8_t, 8>& id) {
  // For example, 3000 bytes need (3000 + 1407) / 1408 = 3 chunks, with payloads of 1408, 1408 and
  // 184 bytes; a message of 1420 bytes or fewer goes out whole.
  if (compressed.size() <= kMaxDatagram) return {std::string(compressed)};
  const size_t count = (compressed.size() + kMaxChunkPayload - 1) / kMaxChunkPayload;
  // The sequence number and the count each take one header byte, so a message needing more than
  // 255 chunks is refused as a whole.
  if (count > kMaxChunks) return {};
  std::vector<std::string> chunks;
  chunks.reserve(count);
  for (size_t seq = 0; seq < count; ++seq) {
    std::string chunk;
    chunk.reserve(12 + kMaxChunkPayload);
    // Each chunk has a 12-byte header: two marker bytes, the 8-byte message id, the sequence
    // number and the chunk count.
    chunk += '\x1e';
    chunk += '\x0f';
    chunk.append(reinterpret_cast<const char*>(id.data()), id.size());
    chunk += static_cast<char>(seq);
    chunk += static_cast<char>(count);
    chunk.append(compressed.substr(seq * kMaxChunkPayload, kMaxChunkPayload));
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

errors::Error GelfSender::send(const Item& item) {
  std::string compressed;
  if (auto err = GzipFast(message(item), compressed)) return err;

  // Each thread seeds its own generator once, so message ids vary from message to message without
  // any shared state.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::array<std::uint8_t, 8> id{};
  const std::uint64_t r = random();
  std::memcpy(id.data(), &r, id.size());

  const auto chunks = Chunks(compressed, id);
  if (chunks.empty()) {
    return errors::Error::New("msg too large, would need more than " + std::to_string(kMaxChunks) +
                              " chunks: " + std::to_string(compressed.size()) + " bytes");
  }
  for (const auto& datagram : chunks) {
    boost::system::error_code ec;
    udp_->socket.send(boost::asio::buffer(datagram), 0, ec);
    // A failed datagram ends the message; its remaining chunks are not sent.
    if (ec) return errors::Error::New("write udp: " + ec.message(), errors::Code::IO);
  }
  return {};
}

}  // namespace logging
