// A scriptable HTTP/1.1 server for tests, listening on 127.0.0.1 on a port
// of the kernel's choosing. Each request is answered by a Reply script of
// raw bytes, pauses, and an ending (close, reset, or hold the connection
// open). Every wait is bounded: the server never outlives its object and no
// loop runs longer than a few seconds past the client's going away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace haldrin::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Values of the header `name` (any letter case), in the order received.
  std::vector<std::string> headerValues(std::string_view name) const;
  // The first value of `name`; empty when absent.
  std::string header(std::string_view name) const;
};

class Reply {
public:
  enum class End { Close, Reset, Hold };

  // "HTTP/1.1 <status> <reason>" with Content-Length, Connection: close,
  // the extra header lines (without line ends) and the body.
  static Reply status(int status, std::string_view reason,
                      std::string_view body = {},
                      const std::vector<std::string>& headers = {});
  // Bytes sent exactly as given.
  static Reply raw(std::string bytes);
  // Nothing sent; ends as set by hold/reset (Close by default).
  static Reply nothing();

  Reply& send(std::string bytes);
  Reply& pause(std::chrono::milliseconds span);
  // After the last step, keep the connection open until the client closes
  // it (at most a few seconds past the server's stop).
  Reply& hold();
  // After the last step, reset the connection (RST instead of FIN).
  Reply& reset();

  struct Step {
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };
  const std::vector<Step>& steps() const { return steps_; }
  End end() const { return end_; }

private:
  std::vector<Step> steps_;
  End end_ = End::Close;
};

using Handler = std::function<Reply(const ReceivedRequest&)>;

class HttpTestServer {
public:
  explicit HttpTestServer(Handler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // The requests received so far, in order.
  std::vector<ReceivedRequest> requests() const;

private:
  void acceptLoop();
  void serve(int fd);
  bool waitReadable(int fd, std::chrono::milliseconds span) const;
  bool readRequest(int fd, std::string& pending, ReceivedRequest& request);
  void play(int fd, const Reply& reply);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, for servers that
// must be told their port (proxies, TLS front ends).
int freePort();

// A port on 127.0.0.1 where nothing listens.
int closedPort();

// `data` in the gzip format (stored, uncompressed blocks).
std::string gzipStored(std::string_view data);

// `prefix`, then `unit` `times` over, then `suffix`, in the gzip format,
// deflated by zlib. The repeats are deflated about a mebibyte at a time and
// that piece repeated, so that a gibibyte costs about a megabyte and hardly
// any time: the test itself never holds what the body unpacks to.
std::string gzipRepeated(std::string_view prefix, std::string_view unit,
                         std::uint64_t times, std::string_view suffix);

} // namespace haldrin::test
