/*
 * Finds external programs, runs them as children and learns by polling when they are ready or
 * finished. The pid in ChildProcess carries the state: 0 or less means there is nothing to signal
 * or wait for, and reaping the child sets it back to -1. makeCertificates has to succeed before
 * TlsFrontEnd::start, which hands the key and certificate to nghttpx. Both servers start the same
 * way: pick a port, stop the previous child, start a new one and wait until it listens, in up to
 * three attempts.
 */
#include "external_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http_test_server.h"

extern char** environ;

namespace haldrin::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok =
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A file that cannot be opened gives an empty string, so a missing log only shortens the error
// text built from it.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

} // namespace

std::string findProgram(const std::string& program) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    std::string dir;
    while (std::getline(in, dir, ':'))
      if (!dir.empty())
        dirs.push_back(dir);
  }
  // These come after PATH, so a program found there wins; an ordinary user's PATH often lacks the
  // sbin directories.
  dirs.insert(dirs.end(), {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
  for (const auto& dir : dirs) {
    const std::string full = dir + "/" + program;
    if (::access(full.c_str(), X_OK) == 0)
      return full;
  }
  return {};
}

bool haveProgram(const std::string& program) {
  return !findProgram(program).empty();
}

// Replaces pid_ without stopping an earlier child, so a caller that reuses the object calls stop()
// first. argv must hold at least the program's path.
bool ChildProcess::start(const std::vector<std::string>& argv,
                         const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added: stdout must already be the log when stderr is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The pointers refer to the strings in argv, which outlive the call; the list must end with a
  // null pointer.
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr,
                               args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return false;
  pid_ = pid;
  return true;
}

bool ChildProcess::waitListening(int port) {
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    int status = 0;
    // The child is checked before the port: if it died because another process holds the port,
    // that process would accept the connection and look like a ready server.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the pid may be given to another process, so it is forgotten before stop()
      // could signal it.
      pid_ = -1;
      return false;
    }
    if (canConnect(port))
      return true;
    std::this_thread::sleep_for(20ms);
  }
  // After a timeout the child still runs and pid_ is kept, so that stop() or the destructor can
  // end it.
  return false;
}

int ChildProcess::wait(std::chrono::seconds limit) {
  if (pid_ <= 0)
    return -1;
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // An exit status of 3 is returned as 3, while death by a signal gives -1.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  stop();
  return -1;
}

// Asks with SIGTERM, polls for up to three seconds, then kills. Without a child it does nothing,
// so repeated calls and the destructor's call after one are harmless.
void ChildProcess::stop() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGTERM);
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so a blocking wait is enough here, and it leaves no
  // zombie behind.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool makeCertificates(const std::string& dir, TestCertificates& out,
                      std::string& error) {
  const std::string openssl = findProgram("openssl");
  if (openssl.empty()) {
    error = "openssl not found";
    return false;
  }
  out.caFile = dir + "/ca.pem";
  out.caDir = dir + "/ca.d";
  out.certFile = dir + "/server.pem";
  out.keyFile = dir + "/server.key";
  const std::string log = dir + "/openssl.log";
  {
    std::ofstream ext(dir + "/server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n";
  }
  std::filesystem::create_directories(out.caDir);
  // The order is fixed: the CA's key and certificate, then the server's key and request, then the
  // signing, which reads files from both earlier steps.
  const std::vector<std::vector<std::string>> steps = {
      {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/ca.key",
       "-out", out.caFile, "-days", "2", "-subj", "/CN=haldrin test CA",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {openssl, "req", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out.keyFile,
       "-out", dir + "/server.csr", "-subj", "/CN=localhost"},
      {openssl, "x509", "-req", "-in", dir + "/server.csr", "-CA", out.caFile,
       "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out", out.certFile,
       "-days", "2", "-extfile", dir + "/server.ext"},
  };
  for (const auto& argv : steps) {
    ChildProcess child;
    if (!child.start(argv, log)) {
      error = "cannot start openssl";
      return false;
    }
    if (child.wait(30s) != 0) {
      error = "openssl " + argv[1] + " failed: " + slurp(log);
      return false;
    }
  }
  // A hashed directory as OpenSSL looks certificates up in one.
  const std::string hashLog = dir + "/hash.txt";
  // The hash gets a file of its own, since its whole content is read back below and becomes a file
  // name.
  ChildProcess hasher;
  if (!hasher.start({openssl, "x509", "-noout", "-subject_hash", "-in",
                     out.caFile},
                    hashLog) ||
      hasher.wait(30s) != 0) {
    error = "openssl x509 -subject_hash failed: " + slurp(hashLog);
    return false;
  }
  std::string hash = slurp(hashLog);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
    hash.pop_back();
  if (hash.empty()) {
    error = "openssl x509 -subject_hash gave nothing";
    return false;
  }
  // OpenSSL looks for the subject hash plus a counter from 0, so a hash of 1a2b3c4d gives
  // 1a2b3c4d.0. copy_file throws when the target exists, so `dir` has to be fresh.
  std::filesystem::copy_file(out.caFile, out.caDir + "/" + hash + ".0");
  return true;
}

bool TlsFrontEnd::start(const std::string& dir, const TestCertificates& certs,
                        int backendPort, const std::string& alpn,
                        std::string& error) {
  const std::string nghttpx = findProgram("nghttpx");
  if (nghttpx.empty()) {
    error = "nghttpx not found";
    return false;
  }
  const std::string log = dir + "/nghttpx.log";
  // The port is picked before nghttpx binds it; another test may take it in
  // between, so a failed start is tried again on a new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freePort();
    // A previous attempt that timed out leaves its child running, and start() would overwrite its
    // pid.
    process_.stop();
    // The empty configuration file keeps the machine's own nghttpx settings out of the test.
    const std::vector<std::string> argv = {
        nghttpx,
        "--conf=/dev/null",
        "--single-process",
        "--workers=1",
        "--no-ocsp",
        // By default nghttpx turns a Location to the backend's host into
        // one to its own scheme, host and port: a test of redirects must
        // see what the backend sent.
        "--no-location-rewrite",
        "--frontend=127.0.0.1," + std::to_string(port_),
        "--backend=127.0.0.1," + std::to_string(backendPort),
        "--npn-list=" + alpn,
        "--errorlog-file=" + log,
        "--accesslog-file=" + dir + "/nghttpx-access.log",
        certs.keyFile,
        certs.certFile,
    };
    if (process_.start(argv, log) && process_.waitListening(port_))
      return true;
  }
  // The log is opened for appending, so this text can hold the output of all three attempts.
  error = "nghttpx did not start: " + slurp(log);
  return false;
}

std::string TlsFrontEnd::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

bool ForwardProxy::start(const std::string& dir, std::string& error) {
  const std::string tinyproxy = findProgram("tinyproxy");
  if (tinyproxy.empty()) {
    error = "tinyproxy not found";
    return false;
  }
  log_ = dir + "/tinyproxy.log";
  const std::string config = dir + "/tinyproxy.conf";
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freePort();
    process_.stop();
    {
      // Written anew for each attempt because it contains the port, and closed by the block before
      // tinyproxy reads it.
      std::ofstream conf(config, std::ios::trunc);
      conf << "Port " << port_ << "\n"
           << "Listen 127.0.0.1\n"
           << "Timeout 30\n"
           << "MaxClients 20\n"
           << "LogLevel Connect\n"
           << "LogFile \"" << log_ << "\"\n"
           << "Allow 127.0.0.1\n"
           << "ViaProxyName \"tinyproxy\"\n";
    }
    // With -d tinyproxy stays in the foreground; as a daemon it would fork, and pid_ would name a
    // process that has already ended.
    if (process_.start({tinyproxy, "-d", "-c", config}, dir + "/tinyproxy.out") &&
        process_.waitListening(port_))
      return true;
  }
  error = "tinyproxy did not start: " + slurp(dir + "/tinyproxy.out") +
          slurp(log_);
  return false;
}

std::string ForwardProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

} // namespace haldrin::test
