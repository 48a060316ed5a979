#pragma once
// GELF 1.1: a formatter for the logger's own output and an asynchronous UDP
// sender that works as a logger hook. The sender owns one thread, started by
// New, and its UDP socket.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "logcore/logger.h"

namespace logging {

// Formats an entry as one GELF JSON document and a line feed, with the
// entry's own time and the given host text.
class GelfFormatter : public logcore::Formatter {
 public:
  explicit GelfFormatter(std::string host) : host_(std::move(host)) {}
  std::string Format(const logcore::Entry& entry) override;

 private:
  std::string host_;
};

// Sends entries of the levels panic through debug (never trace) to a GELF
// server over UDP, one gzip-compressed message per entry, chunked when it is
// longer than one datagram may be.
//
// Fire only copies the entry into a bounded queue; a thread owned by the
// sender builds and sends the messages in logging order. When the queue is
// full the new entry is dropped, so a logging call never waits for the
// network. Send failures are written as one line to standard output.
// Fire, Fires and Flush may be called from any thread.
class GelfSender : public logcore::Hook {
 public:
  static constexpr std::size_t kQueueCapacity = 4096;
  static constexpr std::size_t kMaxDatagram = 1420;      // larger messages are chunked
  static constexpr std::size_t kMaxChunkPayload = 1408;  // payload bytes per chunk
  static constexpr std::size_t kMaxChunks = 255;

  // Reads the host name and opens a UDP socket to `address` (host:port).
  // When that fails the error is returned beside a sender that only writes
  // "Can't connect to Graylog" to standard output for every entry.
  static std::pair<std::shared_ptr<GelfSender>, errors::Error> New(const std::string& address,
                                                                   logcore::Map extra);
  // Stops the sending thread; entries still queued are lost (Flush first).
  ~GelfSender() override;
  GelfSender(const GelfSender&) = delete;
  GelfSender& operator=(const GelfSender&) = delete;

  bool Fires(logcore::Level level) const override;
  errors::Error Fire(const logcore::Entry& entry) override;

  // How long Flush() waits at most.
  static constexpr std::chrono::milliseconds kFlushLimit{2000};
  // Waits until every entry queued before the call has been sent (or failed
  // to send), or until `limit` has passed; true when nothing is left. For an
  // orderly end of the process: logcore::Flush calls it through the hook.
  bool Flush(std::chrono::milliseconds limit);
  void Flush() override { Flush(kFlushLimit); }

  // Splits a compressed message into GELF chunks sharing `id`; empty when it
  // would need more than kMaxChunks. A message of at most kMaxDatagram bytes
  // is one datagram without a chunk header.
  static std::vector<std::string> Chunks(std::string_view compressed, const std::array<std::uint8_t, 8>& id);

 private:
  struct Item {
    std::string message;
    logcore::Level level;
    std::optional<logcore::Caller> caller;
    logcore::Fields fields;
  };

  struct Udp;  // the connected socket and its I/O context

  GelfSender(std::unique_ptr<Udp> udp, std::string hostname, logcore::Map extra);

  void sendLoop();
  std::string message(const Item& item) const;
  errors::Error send(const Item& item);

  const std::unique_ptr<Udp> udp_;  // null when the sender could not be created
  const std::string hostname_;
  const logcore::Map extra_;

  std::mutex mutex_;
  std::condition_variable cv_;       // work for the sending thread
  std::condition_variable drained_;  // the queue went empty with nothing in flight
  std::deque<Item> queue_;           // GUARDED_BY(mutex_)
  bool sending_ = false;             // GUARDED_BY(mutex_): an item taken from the queue is being sent
  bool stopping_ = false;            // GUARDED_BY(mutex_)
  std::thread thread_;
};

}  // namespace logging
