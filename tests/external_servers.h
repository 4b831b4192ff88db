// Real servers that users meet between this program and the key service,
// started by tests on 127.0.0.1: a TLS and HTTP/2 front end (nghttpx) in
// front of a test server, and a forward proxy (tinyproxy). Certificates come
// from a certificate authority made at test time with the openssl command.
// Each process is stopped by its own pid when its object goes away.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace haldrin::test {

// True when `program` is an executable in PATH or in /usr/sbin.
bool haveProgram(const std::string& program);

// The full path of `program` (PATH, then /usr/sbin and /sbin); empty when
// not found.
std::string findProgram(const std::string& program);

// A child process with its output in a log file; killed and reaped in the
// destructor.
class ChildProcess {
public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // Starts argv[0] (a full path) with stdout and stderr in `logPath`.
  bool start(const std::vector<std::string>& argv, const std::string& logPath);
  // Waits (at most a few seconds) until something accepts connections on
  // 127.0.0.1:port; false if the child died first or time ran out.
  bool waitListening(int port);
  // Waits (at most `limit`) for the child to end by itself; its exit status,
  // or -1 when it did not exit normally in time (it is then killed).
  int wait(std::chrono::seconds limit);
  void stop();
  bool running() const { return pid_ > 0; }

private:
  pid_t pid_ = -1;
};

// A CA certificate and a server certificate for 127.0.0.1 and localhost,
// signed by it, written into `dir`.
struct TestCertificates {
  std::string caFile;     // the CA certificate (PEM)
  std::string caDir;      // a hashed directory holding only the CA certificate
  std::string certFile;   // the server certificate (PEM)
  std::string keyFile;    // the server key (PEM)
};

// Runs the openssl command line; false (with the reason in `error`) when it
// fails.
bool makeCertificates(const std::string& dir, TestCertificates& out,
                      std::string& error);

// nghttpx terminating TLS on 127.0.0.1 and passing requests as HTTP/1.1 to
// a backend on 127.0.0.1:backendPort. `alpn` is its ALPN list, such as
// "h2,http/1.1" or "http/1.1".
class TlsFrontEnd {
public:
  bool start(const std::string& dir, const TestCertificates& certs,
             int backendPort, const std::string& alpn, std::string& error);
  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string url() const;

private:
  ChildProcess process_;
  int port_ = 0;
};

// tinyproxy on 127.0.0.1, forwarding http and tunnelling https (CONNECT),
// logging each connection to logFile().
class ForwardProxy {
public:
  bool start(const std::string& dir, std::string& error);
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::string logFile() const { return log_; }

private:
  ChildProcess process_;
  int port_ = 0;
  std::string log_;
};

} // namespace haldrin::test
