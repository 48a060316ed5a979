#include "logging/gelf.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "jsonenc/jsonenc.h"

namespace logging {

namespace {

// ---------------------------------------------------------------------------
// A small JSON writer: members are kept as encoded texts by key.

// JSON texts as the service writes them everywhere (HTML-safe, invalid
// UTF-8 replaced).
void appendJsonString(std::string& out, std::string_view s) { jsonenc::AppendString(out, s); }

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

void appendJsonValue(std::string& out, const logcore::Value& v);

struct JsonValueVisitor {
  std::string& out;
  void operator()(const std::string& s) const { appendJsonString(out, s); }
  void operator()(std::int64_t i) const { out += std::to_string(i); }
  void operator()(std::uint64_t u) const { out += std::to_string(u); }
  void operator()(double d) const {
    if (!std::isfinite(d)) {
      appendJsonString(out, logcore::Value(d).Text());
      return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, res.ptr);
  }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(const logcore::Value::ErrorText& e) const { appendJsonString(out, e.text); }
  void operator()(const std::shared_ptr<const logcore::Map>& m) const {
    out += '{';
    bool first = true;
    if (m) {
      for (const auto& [k, val] : *m) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, k);
        out += ':';
        appendJsonValue(out, val);
      }
    }
    out += '}';
  }
};

void appendJsonValue(std::string& out, const logcore::Value& v) { std::visit(JsonValueVisitor{out}, v.Get()); }

std::string jsonValue(const logcore::Value& v) {
  std::string out;
  appendJsonValue(out, v);
  return out;
}

// Members by key, each holding its encoded JSON value.
using Members = std::map<std::string, std::string>;

std::string jsonObject(const Members& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, k);
    out += ':';
    out += v;
  }
  out += '}';
  return out;
}

// Seconds since the epoch as a JSON number with `digits` fraction digits.
std::string jsonSeconds(std::chrono::system_clock::time_point t, int digits, bool trimZeros) {
  using namespace std::chrono;
  std::int64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  const std::int64_t units =
      duration_cast<microseconds>(t.time_since_epoch()).count() / (1000000 / scale);
  std::int64_t secs = units / scale;
  std::int64_t frac = units % scale;
  if (frac < 0) {
    frac += scale;
    secs -= 1;
  }
  std::string out = std::to_string(secs);
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  if (trimZeros) {
    while (!f.empty() && f.back() == '0') f.pop_back();
  }
  if (!f.empty()) out += "." + f;
  return out;
}

// ---------------------------------------------------------------------------

constexpr std::string_view kLevelNames[] = {"EMERGENCY", "ALERT",   "CRITICAL",      "ERROR",
                                            "WARNING",   "NOTICE",  "INFORMATIONAL", "DEBUGGING"};

// Syslog severity of the formatter: panic is an emergency there.
int formatterSeverity(logcore::Level level) {
  switch (level) {
    case logcore::Level::Panic: return 0;
    case logcore::Level::Fatal: return 2;
    case logcore::Level::Error: return 3;
    case logcore::Level::Warning: return 4;
    case logcore::Level::Info: return 6;
    case logcore::Level::Debug: return 7;
    case logcore::Level::Trace: return 6;
  }
  return 6;
}

// Syslog severity of the sender: panic is an alert there.
int senderSeverity(logcore::Level level) {
  switch (level) {
    case logcore::Level::Panic: return 1;
    case logcore::Level::Fatal: return 2;
    case logcore::Level::Error: return 3;
    case logcore::Level::Warning: return 4;
    case logcore::Level::Info: return 6;
    default: return 7;
  }
}

bool isReservedField(std::string_view key) {
  return key == "version" || key == "host" || key == "short_message" || key == "full_message" ||
         key == "timestamp" || key == "level";
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

void writeStdoutLine(std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

errors::Error gzipFast(std::string_view in, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errors::Error::New("can't start gzip compression");
  }
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return errors::Error::New("gzip compression failed");
  return {};
}

// Splits "host:port" and opens a connected UDP socket to it.
errors::Error dialUdp(const std::string& address, int& fdOut) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return errors::Error::New("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos && address.front() != '[') {
    return errors::Error::New("address " + address + ": too many colons in address");
  }
  if (port.empty()) return errors::Error::New("address " + address + ": missing port in address");
  if (host.empty()) host = "localhost";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return errors::Error::New("dial udp " + address + ": " + ::gai_strerror(rc));
  }
  std::string failure = "dial udp " + address + ": no address";
  // IPv4 addresses first: "localhost" often resolves to ::1 before
  // 127.0.0.1, while GELF servers commonly listen on IPv4 only, and a
  // connected UDP socket never tells which one is right.
  std::vector<addrinfo*> candidates;
  for (addrinfo* ai = res; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) candidates.push_back(ai);
  for (addrinfo* ai = res; ai; ai = ai->ai_next)
    if (ai->ai_family != AF_INET) candidates.push_back(ai);
  for (addrinfo* ai : candidates) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      failure = "dial udp " + address + ": " + std::strerror(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      failure = "dial udp " + address + ": " + std::strerror(errno);
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    fdOut = fd;
    return {};
  }
  ::freeaddrinfo(res);
  return errors::Error::New(failure);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string GelfFormatter::Format(const logcore::Entry& entry) {
  const int severity = formatterSeverity(entry.level);
  Members m;
  for (const auto& [k, v] : entry.fields) m[isReservedField(k) ? k : "_" + k] = jsonValue(v);
  m["version"] = jsonString("1.1");
  m["short_message"] = jsonString(entry.message);
  m["level"] = std::to_string(severity);
  m["timestamp"] = jsonSeconds(entry.time, 6, true);
  m["host"] = jsonString(host_);
  m["_level_name"] = jsonString(kLevelNames[severity]);
  return jsonObject(m) + "\n";
}

// ---------------------------------------------------------------------------

GelfSender::GelfSender(int fd, std::string hostname, logcore::Map extra)
    : fd_(fd), hostname_(std::move(hostname)), extra_(std::move(extra)) {
  if (fd_ >= 0) thread_ = std::thread([this] { sendLoop(); });
}

std::pair<std::shared_ptr<GelfSender>, errors::Error> GelfSender::New(const std::string& address,
                                                                      logcore::Map extra) {
  char name[256] = {};
  std::string hostname = "localhost";
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') hostname = name;

  int fd = -1;
  errors::Error err = dialUdp(address, fd);
  std::shared_ptr<GelfSender> sender(new GelfSender(err ? -1 : fd, std::move(hostname), std::move(extra)));
  return {std::move(sender), err};
}

GelfSender::~GelfSender() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool GelfSender::Fires(logcore::Level level) const { return level <= logcore::Level::Debug; }

errors::Error GelfSender::Fire(const logcore::Entry& entry) {
  if (!Fires(entry.level)) return {};
  if (fd_ < 0) {
    writeStdoutLine("Can't connect to Graylog");
    return {};
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= kQueueCapacity) return {};
    queue_.push_back(Item{entry.message, entry.level, entry.caller, entry.fields});
  }
  cv_.notify_one();
  return {};
}

void GelfSender::sendLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (auto err = send(item)) writeStdoutLine(err.Text());
    lock.lock();
  }
}

std::string GelfSender::message(const Item& item) const {
  const std::string_view trimmed = trimSpace(item.message);
  std::string_view shortMessage = trimmed;
  std::string_view fullMessage;
  if (auto nl = trimmed.find('\n'); nl != std::string_view::npos) {
    shortMessage = trimmed.substr(0, nl);
    fullMessage = trimmed;
  }

  Members m;
  // Entry fields first, so that the caller frame and the extra fields
  // cannot be overwritten by them.
  for (const auto& [k, v] : item.fields) m["_" + k] = jsonValue(v);
  if (item.caller) {
    m["_file"] = jsonString(item.caller->file);
    m["_line"] = std::to_string(item.caller->line);
    m["_function"] = jsonString(item.caller->function);
  }
  for (const auto& [k, v] : extra_) m["_" + k] = jsonValue(v);
  m["version"] = jsonString("1.1");
  m["host"] = jsonString(hostname_);
  m["short_message"] = jsonString(shortMessage);
  m["full_message"] = jsonString(fullMessage);
  m["timestamp"] = jsonSeconds(std::chrono::system_clock::now(), 3, false);
  m["level"] = std::to_string(senderSeverity(item.level));
  m["facility"] = jsonString("");
  m["file"] = jsonString(item.caller ? item.caller->file : std::string());
  m["line"] = std::to_string(item.caller ? item.caller->line : 0);
  return jsonObject(m);
}

std::vector<std::string> GelfSender::Chunks(std::string_view compressed,
                                            const std::array<std::uint8_t, 8>& id) {
  if (compressed.size() <= kMaxDatagram) return {std::string(compressed)};
  const size_t count = (compressed.size() + kMaxChunkPayload - 1) / kMaxChunkPayload;
  if (count > kMaxChunks) return {};
  std::vector<std::string> chunks;
  chunks.reserve(count);
  for (size_t seq = 0; seq < count; ++seq) {
    std::string chunk;
    chunk.reserve(12 + kMaxChunkPayload);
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
  if (auto err = gzipFast(message(item), compressed)) return err;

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
    if (::send(fd_, datagram.data(), datagram.size(), 0) < 0) {
      return errors::Error::New("write udp: " + std::string(std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace logging
