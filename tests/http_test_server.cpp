/*
 * Serves scripted HTTP replies on a loopback port and builds gzip data for tests. An accept thread
 * gives each connection its own thread, which reads one request, records it, asks the handler for
 * a Reply and plays that Reply's steps before the socket is closed. The threads share the stop
 * flag, and a mutex guards the request log and the thread list. Reads and pauses proceed in slices
 * of at most 50 ms so that they notice a stop.
 */
#include "http_test_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace haldrin::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a connection waits for a request, and how long a held
// connection outlives the server's stop at most.
constexpr auto kRequestWait = 10s;
constexpr auto kHoldLimit = 20s;
constexpr auto kPollStep = 50ms;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// One send may take only part of the bytes, so the loop drops what was taken and goes on.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
// would by default end the test process.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Port 0 lets the system pick a port, and getsockname reads back which one. Failure returns -1 and
// leaves boundPort untouched.
int listenOn(int port, int& boundPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  boundPort = ntohs(addr.sin_port);
  return fd;
}

} // namespace

std::vector<std::string>
ReceivedRequest::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  const std::string want = lower(name);
  for (const auto& [key, value] : headers)
    if (lower(key) == want)
      out.push_back(value);
  return out;
}

// The first value wins when a header repeats. An absent header and an empty one both give an empty
// string.
std::string ReceivedRequest::header(std::string_view name) const {
  auto values = headerValues(name);
  return values.empty() ? std::string() : values.front();
}

Reply Reply::status(int status, std::string_view reason, std::string_view body,
                    const std::vector<std::string>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status);
  if (!reason.empty())
    head += " " + std::string(reason);
  head += "\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n";
  for (const auto& line : headers)
    head += line + "\r\n";
  head += "\r\n";
  head += body;
  return raw(std::move(head));
}

Reply Reply::raw(std::string bytes) {
  Reply reply;
  reply.steps_.push_back({std::move(bytes), 0ms});
  return reply;
}

Reply Reply::nothing() { return Reply(); }

Reply& Reply::send(std::string bytes) {
  steps_.push_back({std::move(bytes), 0ms});
  return *this;
}

Reply& Reply::pause(std::chrono::milliseconds span) {
  steps_.push_back({{}, span});
  return *this;
}

Reply& Reply::hold() {
  end_ = End::Hold;
  return *this;
}

// Sets the same field as hold, so the last call decides.
Reply& Reply::reset() {
  end_ = End::Reset;
  return *this;
}

HttpTestServer::HttpTestServer(Handler handler)
    : handler_(std::move(handler)) {
  // Listening starts before the thread does, so port_ is known and clients can connect once the
  // constructor returns.
  listenFd_ = listenOn(0, port_);
  if (listenFd_ < 0)
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  stopping_ = true;
  // The acceptor ends first, so no connection thread can be added after the swap. The threads are
  // joined without the mutex because serve takes it to record a request, and holding it there
  // could deadlock.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(connections_);
  }
  for (auto& t : threads)
    t.join();
  ::close(listenFd_);
}

std::string HttpTestServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpTestServer::waitReadable(int fd,
                                  std::chrono::milliseconds span) const {
  // End of stream and socket errors also give a positive count, so the caller's recv gets to see
  // them. A timeout or an interrupted poll gives false.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(span.count())) > 0;
}

void HttpTestServer::acceptLoop() {
  while (!stopping_) {
    if (!waitReadable(listenFd_, kPollStep))
      continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

// Reads one request: head up to the blank line, then a body by
// Content-Length or chunked transfer coding. False on timeout or EOF.
bool HttpTestServer::readRequest(int fd, std::string& pending,
                                 ReceivedRequest& request) {
  // One deadline covers the whole request, not each read, so a client that trickles bytes still
  // runs out of time.
  const auto until = Clock::now() + kRequestWait;
  auto fill = [&]() {
    while (!stopping_ && Clock::now() < until) {
      if (!waitReadable(fd, kPollStep))
        continue;
      std::array<char, 16384> buf{};
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0)
        return false;
      pending.append(buf.data(), static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  std::size_t headEnd;
  // The search starts over after each read because the blank line may be split between two reads.
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill())
      return false;
  std::string_view head(pending.data(), headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  // For "GET /a HTTP/1.1", s1 is 3 and s2 is 6, so the target is the 2 characters from 4 and the
  // version starts at 7.
  const std::size_t s1 = first.find(' ');
  const std::size_t s2 = first.rfind(' ');
  request.method = std::string(first.substr(0, s1));
  request.target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
  request.version = std::string(first.substr(s2 + 1));
  while (lineEnd != std::string_view::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(start, lineEnd == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trimmed(line.substr(colon + 1))));
  }
  // head points into pending, so the erase must come after the fields are copied out. What remains
  // is the start of the body.
  pending.erase(0, headEnd + 4);

  if (lower(request.header("Transfer-Encoding")) == "chunked") {
    while (true) {
      std::size_t eol;
      while ((eol = pending.find("\r\n")) == std::string::npos)
        if (!fill())
          return false;
      const std::size_t size = std::stoul(pending.substr(0, eol), nullptr, 16);
      // Waits for the size line, the data and the line break after it. A chunk of 5 bytes has eol
      // at 1, so 1 + 2 + 5 + 2 = 10 bytes are awaited and later erased.
      while (pending.size() < eol + 2 + size + 2)
        if (!fill())
          return false;
      request.body += pending.substr(eol + 2, size);
      pending.erase(0, eol + 2 + size + 2);
      if (size == 0)
        return true; // trailers are not used by the clients under test
    }
  }
  const std::string length = request.header("Content-Length");
  const std::size_t size = length.empty() ? 0 : std::stoul(length);
  while (pending.size() < size)
    if (!fill())
      return false;
  request.body = pending.substr(0, size);
  pending.erase(0, size);
  return true;
}

void HttpTestServer::play(int fd, const Reply& reply) {
  for (const auto& step : reply.steps()) {
    if (!step.bytes.empty() && !sendAll(fd, step.bytes))
      return;
    const auto until = Clock::now() + step.pause;
    // A stop cuts pauses short, but the bytes of later steps are still sent.
    while (!stopping_ && Clock::now() < until)
      std::this_thread::sleep_for(std::min<Clock::duration>(
          kPollStep, until - Clock::now()));
  }
  switch (reply.end()) {
  case Reply::End::Close:
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes away.
    for (auto until = Clock::now() + 2s; Clock::now() < until;) {
      // Closing a socket with unread input can send a reset that destroys reply data the client
      // has not read yet, so input is drained until the client closes or 2 seconds pass.
      if (!waitReadable(fd, kPollStep))
        continue;
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0)
        break;
    }
    break;
  case Reply::End::Reset: {
    // Lingering with a time of zero makes the close after serve drop the connection with a reset.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    break;
  }
  case Reply::End::Hold: {
    // Until the client closes; a stop of the server cuts it short.
    auto until = Clock::now() + kHoldLimit;
    while (Clock::now() < until) {
      // Once a stop is seen, at most 2 more seconds are left. Taking the minimum keeps later
      // passes from pushing the limit out again.
      if (stopping_)
        until = std::min(until, Clock::now() + 2s);
      if (!waitReadable(fd, kPollStep))
        continue;
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0)
        break;
    }
    break;
  }
  }
}

void HttpTestServer::serve(int fd) {
  std::string pending;
  ReceivedRequest request;
  if (!readRequest(fd, pending, request))
    return;
  {
    // Recorded before the handler runs, so a client that has its reply will find the request in
    // requests(). The handler runs outside the lock and, with parallel connections, on several
    // threads at once.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  play(fd, handler_(request));
}

int freePort() {
  int port = 0;
  const int fd = listenOn(0, port);
  if (fd >= 0)
    ::close(fd);
  return port;
}

int closedPort() { return freePort(); }

// Wraps data in gzip without compressing it, in stored blocks of at most 65535 bytes because their
// length field has 16 bits. 70000 bytes become blocks of 65535 and 4465, and only the second is
// marked last. Empty data still yields one empty last block, since the loop body runs before its
// test.
std::string gzipStored(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : data) {
    crc ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  auto put16 = [&](std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  auto put32 = [&](std::uint32_t v) {
    put16(static_cast<std::uint16_t>(v & 0xFFFF));
    put16(static_cast<std::uint16_t>(v >> 16));
  };
  std::size_t offset = 0;
  do {
    const std::size_t n = std::min<std::size_t>(data.size() - offset, 65535);
    const bool last = offset + n == data.size();
    out += static_cast<char>(last ? 1 : 0);
    put16(static_cast<std::uint16_t>(n));
    // The format wants the complement of the length as a check: 4465 is 0x1171, so 0xEE8E follows
    // it.
    put16(static_cast<std::uint16_t>(~n & 0xFFFF));
    out.append(data.substr(offset, n));
    offset += n;
  } while (offset < data.size());
  put32(crc);
  put32(static_cast<std::uint32_t>(data.size()));
  return out;
}

namespace {

// `data` as raw deflate blocks that end on a byte boundary and are not the
// last of a stream (a full flush): such pieces can follow one another in any
// order and number, since none refers back to data before it.
std::string deflatePiece(std::string_view data) {
  if (data.empty())
    return {};
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // The extra 16 bytes leave room for the marker that the flush appends.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FULL_FLUSH);
  // erase rather than resize, whose zero fill GCC 12 at -O2 (with the
  // precompiled header) takes for a write of a negative size.
  out.erase(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_OK || z.avail_in != 0)
    throw std::runtime_error("deflate failed");
  return out;
}

} // namespace

// Compresses a run of units once and appends the result as often as needed, so the expanded data
// is never held in memory as a whole. With a 1000-byte unit a piece holds 1048 units, and 5000
// repeats give 4 pieces and a tail of 808 units.
std::string gzipRepeated(std::string_view prefix, std::string_view unit,
                         std::uint64_t times, std::string_view suffix) {
  // A piece of whole units, about a mebibyte.
  const std::uint64_t perPiece =
      unit.empty() ? 1 : std::max<std::uint64_t>(1, (1 << 20) / unit.size());
  std::string piece;
  for (std::uint64_t i = 0; i < perPiece; ++i)
    piece += unit;
  std::string tail;
  for (std::uint64_t i = 0; i < times % perPiece; ++i)
    tail += unit;
  const std::string pieceDeflated = deflatePiece(piece);

  auto crcOf = [](std::string_view data) {
    return crc32(0L, reinterpret_cast<const Bytef*>(data.data()),
                 static_cast<uInt>(data.size()));
  };
  // The CRC of the whole is combined from those of its parts.
  uLong crc = crcOf(prefix);
  const uLong pieceCrc = crcOf(piece);
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += deflatePiece(prefix);
  for (std::uint64_t i = 0; i < times / perPiece; ++i) {
    out += pieceDeflated;
    // Joins the two CRCs using only the length of the second part, so the piece is not read again
    // on each pass.
    crc = crc32_combine(crc, pieceCrc, static_cast<z_off_t>(piece.size()));
  }
  for (const std::string_view part : {std::string_view(tail), suffix}) {
    out += deflatePiece(part);
    crc = crc32_combine(crc, crcOf(part), static_cast<z_off_t>(part.size()));
  }
  // The last block: empty, fixed codes, marked final.
  out += std::string("\x03\x00", 2);
  const std::uint64_t size =
      prefix.size() + times * unit.size() + suffix.size();
  // Each value goes out as its low 4 bytes, lowest first. The size therefore wraps at 4 GiB, as
  // gzip defines it: 5 GiB is stored as 1 GiB.
  for (const std::uint64_t v : {static_cast<std::uint64_t>(crc), size})
    for (int shift = 0; shift < 32; shift += 8)
      out += static_cast<char>((v >> shift) & 0xFF);
  return out;
}

} // namespace haldrin::test
