// sync against key services that misbehave: silent, slow, cut off, lying
// about lengths and encodings, redirecting where they should not, with bad
// certificates or strange keys, or sending huge texts full of terminal
// escape sequences. Every run must end within the run deadline (plus a
// second for starting and stopping the process) with one short, printable
// error line that gives no credential away and authorized_keys exactly as
// it was, or succeed where the answer, however odd, is a valid list of keys.
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "deadline.h"
#include "external_servers.h"
#include "http_test_server.h"
#include "process_util.h"
#include "state_file.h"
#include "test_names.h"
#include "test_util.h"

namespace haldrin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "s3cretPW";
constexpr const char* kOldKeys = "# managed by hand\nssh-ed25519 AAAAold old@host\n";
constexpr mode_t kOldMode = 0640;
const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHostileTestKey k@h";
// The longest a run that its 10-second deadline ended may take from start
// to exit: the deadline, and room to start and end a process under the
// sanitizers on a loaded machine (11 s was seen exceeded by 13 ms at a load
// of 8 on 2 cores). A run the deadline did not end goes on until the test
// kills it at 20 s.
constexpr double kEndedByDeadline = 12.5;

enum class Setup {
  Plain,             // one scripted server on 127.0.0.1
  RedirectElsewhere, // the base carries a password; its server redirects
                     // to a second server under another host name
  TlsWrongName,      // TLS with a certificate for another name
  TlsExpired,        // TLS with a certificate that has expired
};

struct Scenario {
  std::string name{};
  Setup setup = Setup::Plain;
  test::Handler handler{};    // the (first) server's answers
  int exitStatus = 1;
  std::string errorPart{};    // in the error line when the run fails
  std::string keysAfter{};    // authorized_keys after a successful run
  std::size_t keysReceived = 0;
  long maxMemoryMiB = 0;      // when set, the most memory the run may use
  // The most that standard error may hold: the service's own error message
  // may be 64 KiB, every other text from a server is cut to 200 bytes.
  std::size_t maxErrorBytes = 2048;
};

// Test names in ctest's list show the scenario, not its bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

std::string headOK(std::size_t length, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + extra + "\r\n";
}

Reply trickled(const std::string& bytes, std::chrono::milliseconds every) {
  Reply reply = Reply::nothing();
  for (char c : bytes)
    reply.send(std::string(1, c)).pause(every);
  return reply;
}

std::string manyCopies(const std::string& key, int copies) {
  std::string body = "[";
  for (int i = 0; i < copies; ++i) {
    if (i > 0)
      body += ",";
    body += "\"" + key + "\"";
  }
  return body + "]";
}

// Terminal sequences a hostile server may send: set the window title (OSC),
// clear the screen, colour the rest red (CSI).
const std::string kTerminalEscapes = "\x1b]0;owned\x07\x1b[2J\x1b[31m";

// `unit` repeated up to `size` bytes.
std::string repeated(const std::string& unit, std::size_t size) {
  std::string out;
  while (out.size() + unit.size() <= size)
    out += unit;
  return out;
}

std::vector<Scenario> scenarios() {
  const std::string keysBody = "[\"" + kKey + "\"]";
  const std::string withNew = std::string(kOldKeys) + kKey + "\n";
  auto always = [](Reply reply) {
    return [reply](const ReceivedRequest&) { return reply; };
  };
  std::vector<Scenario> out;

  out.push_back({.name = "AcceptsAndNeverAnswers",
                 .handler = always(Reply::nothing().hold()),
                 .errorPart = "/api/Sync/keys?serverKey=***&userKey=***\": "
                              "run deadline exceeded"});
  out.push_back({.name = "TricklesOneByteASecond",
                 .handler = always(trickled(headOK(keysBody.size()) + keysBody,
                                            1000ms)),
                 .errorPart = "\": run deadline exceeded"});
  out.push_back({.name = "SendsTheHeadButNeverTheBody",
                 .handler = always(Reply::raw(headOK(keysBody.size())).hold()),
                 .errorPart = "decode response: run deadline exceeded"});
  out.push_back({.name = "ResetsTheConnectionMidBody",
                 .handler = always(Reply::raw(headOK(keysBody.size()) +
                                              keysBody.substr(0, 20))
                                       .pause(200ms)
                                       .reset()),
                 .errorPart = "decode response: "});
  // The first JSON value is all that is read: a complete array before the
  // promised length runs out is a good answer.
  out.push_back({.name = "ContentLengthLongerThanACompleteArray",
                 .handler = always(Reply::raw(headOK(keysBody.size() + 100) +
                                              keysBody)),
                 .exitStatus = 0,
                 .keysAfter = withNew,
                 .keysReceived = 1});
  out.push_back({.name = "ContentLengthLongerThanACutArray",
                 .handler = always(Reply::raw(headOK(keysBody.size() + 100) +
                                              keysBody.substr(0, 30))),
                 .errorPart = "decode response: "});
  out.push_back({.name = "ContentLengthShorterThanTheArray",
                 .handler = always(Reply::raw(headOK(10) + keysBody)),
                 .errorPart = "decode response: unexpected end of JSON input"});
  out.push_back(
      {.name = "BrokenChunkedEncoding",
       .handler = always(Reply::raw(
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
           "Connection: close\r\n\r\nzz\r\n" + keysBody + "\r\n0\r\n\r\n")),
       .errorPart = "decode response: "});
  // A megabyte that unpacks to a gibibyte, one line of 'a': refused once
  // 64 MiB are unpacked, and nothing past that is held. (Made on the first
  // request, not for every test of this binary.)
  out.push_back({.name = "GzipAnswerThatUnpacksToAGibibyte",
                 .handler =
                     [](const ReceivedRequest&) {
                       static const std::string bomb = test::gzipRepeated(
                           "[\"", "a", std::uint64_t{1} << 30, "\"]");
                       return Reply::raw(
                           headOK(bomb.size(), "Content-Encoding: gzip\r\n") +
                           bomb);
                     },
                 .errorPart = "decode response: answer larger than 64 MiB",
                 .maxMemoryMiB = 256});
  // 64 MiB of one-letter keys would be 16 million strings: a gigabyte of
  // memory and seconds of work. Refused at the million and first.
  out.push_back({.name = "SixteenMillionOneLetterKeys",
                 .handler =
                     [](const ReceivedRequest&) {
                       static const std::string keys = test::gzipRepeated(
                           "[", "\"a\",", (std::uint64_t{16} << 20) - 1,
                           "\"a\"]");
                       return Reply::raw(
                           headOK(keys.size(), "Content-Encoding: gzip\r\n") +
                           keys);
                     },
                 .errorPart =
                     "decode response: answer holds more than 1000000 keys",
                 .maxMemoryMiB = 256});
  out.push_back({.name = "CorruptGzipBody",
                 .handler = always(Reply::raw(
                     headOK(24, "Content-Encoding: gzip\r\n") +
                     std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03") +
                     "not deflate!!!")),
                 .errorPart = "decode response: "});
  out.push_back({.name = "RedirectLoop",
                 .handler = always(Reply::status(
                     302, "Found", "", {"Location: /api/Sync/keys?again=1"})),
                 .errorPart = "stopped after 10 redirects"});
  out.push_back({.name = "RedirectToAFileURL",
                 .handler = always(Reply::status(
                     302, "Found", "", {"Location: file:///etc/passwd"})),
                 .errorPart = "unsupported protocol scheme \"file\""});
  out.push_back({.name = "RedirectToAnotherHostDropsThePassword",
                 .setup = Setup::RedirectElsewhere,
                 .exitStatus = 0,
                 .keysAfter = withNew,
                 .keysReceived = 1});
  out.push_back({.name = "CertificateForAnotherName",
                 .setup = Setup::TlsWrongName,
                 .handler = always(Reply::status(200, "OK", keysBody)),
                 .errorPart = "certificate"});
  out.push_back({.name = "ExpiredCertificate",
                 .setup = Setup::TlsExpired,
                 .handler = always(Reply::status(200, "OK", keysBody)),
                 .errorPart = "certificate has expired"});
  // Keys are not checked beyond blanks and line breaks: a NUL byte is
  // passed on as it came.
  const std::string nulKey = "ssh-ed25519 AAAA" + std::string(1, '\0') + "x";
  out.push_back({.name = "KeyWithANulByte",
                 .handler = always(Reply::status(
                     200, "OK", "[\"ssh-ed25519 AAAA\\u0000x\"]")),
                 .exitStatus = 0,
                 .keysAfter = std::string(kOldKeys) + nulKey + "\n",
                 .keysReceived = 1});
  out.push_back({.name = "KeyWithInvalidUTF8",
                 .handler = always(Reply::status(
                     200, "OK", "[\"ssh-ed25519 AAAA\xff\xfe x\"]")),
                 .errorPart = "error: decode response: syntax error: The "
                              "input is not valid UTF-8\n"});
  // A key that never ends: an error line that quoted the answer would
  // quote all of it.
  out.push_back({.name = "UnterminatedHugeKey",
                 .handler = always(Reply::status(
                     200, "OK",
                     "[\"ssh-ed25519 " + std::string(2'000'000, 'A') +
                         "\n\"]")),
                 .errorPart = "error: decode response: syntax error: Within "
                              "strings, some characters must be escaped, we "
                              "found unescaped characters\n"});
  const std::string hugeEscapes = repeated("x" + kTerminalEscapes, 90'000);
  out.push_back({.name = "HugeStatusLineWithTerminalEscapes",
                 .handler = always(Reply::raw(
                     "HTTP/1.1 403 " + hugeEscapes +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")),
                 .errorPart = "error: api request failed: 403 x\\x1b]0;owned"
                              "\\x07\\x1b[2J\\x1b[31mx"});
  out.push_back({.name = "HugeLocationWithTerminalEscapes",
                 .handler = always(Reply::status(
                     302, "Found", "", {"Location: /x" + hugeEscapes})),
                 .errorPart = "failed to parse Location header \"/xx\\x1b]0;"
                              "owned\\x07\\x1b[2J\\x1b[31mx"});
  // The port is picked when the request comes, so that nothing else has
  // had the time to take it.
  out.push_back({.name = "HugeLocationToAClosedPort",
                 .handler =
                     [](const ReceivedRequest&) {
                       return Reply::status(
                           302, "Found", "",
                           {"Location: http://127.0.0.1:" +
                            std::to_string(test::closedPort()) + "/" +
                            std::string(90'000, 'p')});
                     },
                 .errorPart = "ppp...(cut)\": "});
  // The service's own message keeps its 64 KiB; its escapes are written
  // out, and the line is cut where they make it longer than 68 KiB.
  out.push_back({.name = "HugeErrorBodyWithTerminalEscapes",
                 .handler = always(Reply::status(
                     403, "Forbidden",
                     "denied" + repeated(kTerminalEscapes + "y", 65536))),
                 .errorPart = "error: api request failed: 403 Forbidden: "
                              "denied\\x1b]0;owned\\x07",
                 .maxErrorBytes = 70'000});
  out.push_back({.name = "KeyWithALineBreakInside",
                 .handler = always(Reply::status(
                     200, "OK",
                     "[\"ssh-ed25519 AAAA one\\nssh-rsa BBBB two\"]")),
                 .errorPart = "server returned an SSH key with a line break"});
  out.push_back({.name = "OneKeyAHundredThousandTimes",
                 .handler = always(Reply::status(200, "OK",
                                                 manyCopies(kKey, 100000))),
                 .exitStatus = 0,
                 .keysAfter = withNew,
                 .keysReceived = 1});
  return out;
}

class HostileServiceTest : public test::TempDirTest,
                           public ::testing::WithParamInterface<Scenario> {
protected:
  std::string keysPath() const { return path("home/.ssh/authorized_keys"); }
  std::string statePath() const { return path("state.json"); }

  test::RunOptions env() const {
    test::RunOptions o = test::isolatedOptions(dir().string());
    if (!caFile_.empty())
      o.env["SSL_CERT_FILE"] = caFile_;
    o.timeoutSeconds = 20;
    return o;
  }

  void writeState(const std::string& base) {
    test::writeFile(statePath(), serializeState({.APIBaseURL = base,
                                                 .UserKey = kUserKey,
                                                 .ServerKey = kServerKey,
                                                 .Name = "web",
                                                 .CreatedAt = {}}));
  }

  // Signs the CSR that makeCertificates left behind with the test CA,
  // with `ext` as the extensions and `days` of validity (negative: expired).
  bool signServerCertificate(const std::string& ext, int days,
                             test::TestCertificates& certs,
                             std::string& error) {
    if (!test::makeCertificates(dir().string(), certs, error))
      return false;
    const std::string d = dir().string();
    test::writeFile(d + "/other.ext", ext);
    certs.certFile = d + "/other.pem";
    auto r = test::runProgram(
        test::findProgram("openssl"),
        {"x509", "-req", "-in", d + "/server.csr", "-CA", certs.caFile,
         "-CAkey", d + "/ca.key", "-CAcreateserial", "-out", certs.certFile,
         "-days", std::to_string(days), "-extfile", d + "/other.ext"});
    if (r.exitStatus != 0) {
      error = "openssl x509: " + r.err;
      return false;
    }
    caFile_ = certs.caFile;
    return true;
  }

  std::string caFile_;
};

TEST_P(HostileServiceTest, EndsInTimeWithAClearOutcome) {
  const Scenario& s = GetParam();
  test::writeFile(keysPath(), kOldKeys);
  ASSERT_EQ(::chmod(keysPath().c_str(), kOldMode), 0);

  std::optional<HttpTestServer> server;
  std::optional<HttpTestServer> elsewhere;
  test::TlsFrontEnd tls;
  std::string base;
  switch (s.setup) {
  case Setup::Plain:
    server.emplace(s.handler);
    base = server->url() + "/";
    break;
  case Setup::RedirectElsewhere: {
    elsewhere.emplace([](const ReceivedRequest&) {
      return Reply::status(200, "OK", "[\"" + kKey + "\"]");
    });
    const std::string target = "http://localhost:" +
                               std::to_string(elsewhere->port()) +
                               "/api/Sync/keys";
    server.emplace([target](const ReceivedRequest& r) {
      const auto query = r.target.find('?');
      return Reply::status(
          302, "Found", "",
          {"Location: " + target +
           (query == std::string::npos ? "" : r.target.substr(query))});
    });
    base = "http://alice:" + std::string(kPassword) + "@127.0.0.1:" +
           std::to_string(server->port()) + "/";
    break;
  }
  case Setup::TlsWrongName:
  case Setup::TlsExpired: {
    if (!test::haveProgram("openssl") || !test::haveProgram("nghttpx"))
      GTEST_SKIP() << "openssl or nghttpx missing";
    test::TestCertificates certs;
    std::string error;
    const bool wrongName = s.setup == Setup::TlsWrongName;
    ASSERT_TRUE(signServerCertificate(
        wrongName ? "subjectAltName=DNS:wrong.example\n"
                  : "subjectAltName=IP:127.0.0.1,DNS:localhost\n",
        wrongName ? 2 : -1, certs, error))
        << error;
    server.emplace(s.handler);
    ASSERT_TRUE(tls.start(dir().string(), certs, server->port(),
                          "h2,http/1.1", error))
        << error;
    base = tls.url() + "/";
    break;
  }
  }
  writeState(base);

  const auto r = test::runClient(
      {"sync", "--state", statePath(), "--authorized-keys", keysPath()}, env());

  EXPECT_LT(r.seconds, kEndedByDeadline) << "the run outlived its deadline";
  EXPECT_EQ(r.signal, 0);
  if (s.maxMemoryMiB > 0) {
    // AddressSanitizer's shadow memory and its quarantine of freed blocks
    // add to every allocation of the run; the bound still tells a run that
    // holds the answer in hand from one that buffers the unpacked gigabyte.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kOverhead = 3;
#else
    constexpr long kOverhead = 1;
#endif
    EXPECT_GT(r.maxResidentKiB, 0);
    EXPECT_LT(r.maxResidentKiB, s.maxMemoryMiB * 1024 * kOverhead)
        << "peak resident memory of the run, KiB";
  }
  for (const char* secret : {kUserKey, kServerKey, kPassword}) {
    EXPECT_THAT(r.err, Not(HasSubstr(secret)));
    EXPECT_THAT(r.out, Not(HasSubstr(secret)));
  }
  ASSERT_EQ(r.exitStatus, s.exitStatus) << r.err;
  // Printable ASCII up to the one line end: no server's byte reaches the
  // terminal as it came, and no text of a server's runs on.
  EXPECT_LE(r.err.size(), s.maxErrorBytes);
  EXPECT_EQ(test::firstUnprintable(r.err), std::string::npos)
      << r.err.substr(0, 2000);
  if (s.exitStatus != 0) {
    EXPECT_THAT(r.err, ::testing::StartsWith("error: "));
    EXPECT_THAT(r.err, HasSubstr(s.errorPart));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(test::readFile(keysPath()), kOldKeys);
  } else {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Synced " + std::to_string(s.keysReceived) +
                         " SSH keys into " + keysPath() + "\n");
    EXPECT_EQ(test::readFile(keysPath()), s.keysAfter);
  }
  EXPECT_EQ(test::fileMode(keysPath()), kOldMode);
  for (const auto& entry :
       std::filesystem::directory_iterator(path("home/.ssh")))
    EXPECT_THAT(entry.path().filename().string(),
                AnyOf("authorized_keys", test::lockFileOf("authorized_keys")))
        << "left behind: " << entry.path();

  if (s.setup == Setup::RedirectElsewhere) {
    const auto first = server->requests();
    const auto second = elsewhere->requests();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_THAT(first[0].header("Authorization"), ::testing::StartsWith("Basic "));
    EXPECT_EQ(second[0].header("Authorization"), "")
        << "the password followed the redirect to another host";
    EXPECT_THAT(second[0].target,
                HasSubstr(std::string("serverKey=") + kServerKey));
  }
  if (s.name == "RedirectLoop") {
    EXPECT_EQ(server->requests().size(), 10u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Services, HostileServiceTest, ::testing::ValuesIn(scenarios()),
    [](const ::testing::TestParamInfo<Scenario>& scenario) {
      return scenario.param.name;
    });

// ------------------------------------------ a name server that never answers

// What became of a run of the client in a network of its own whose one name
// server takes every query and answers none.
struct SilentResolverRun {
  std::string skipReason; // set when such a network could not be made
  test::RunResult run;
  long queries = 0; // the queries the name server took
};

// Brings up the loopback interface of the current network namespace.
bool bringUpLoopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return ok;
}

// A UDP socket on 127.0.0.1:53; -1 when it cannot be had.
int nameServerSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(53);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Inside the namespaces, in the child process: everything but the
// reporting. Returns why the network could not be made, or empty.
std::string runInsideSilentNetwork(const std::string& dir,
                                   const std::vector<std::string>& args,
                                   const test::RunOptions& options,
                                   SilentResolverRun& out) {
  const auto failed = [](const std::string& what) {
    return what + ": " + std::strerror(errno);
  };
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
    return failed("unshare");
  // Mounts made from here on stay in this namespace; without this they
  // would show through to the machine's own name resolution.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("making the mounts private");
  if (!bringUpLoopback())
    return failed("bringing up lo");
  // The name server on loopback, asked with a patience of 30 s a try and
  // three tries; names are looked up in /etc/hosts and by DNS only.
  for (const auto& [file, target] :
       {std::pair{"resolv.conf", "/etc/resolv.conf"},
        std::pair{"nsswitch.conf", "/etc/nsswitch.conf"}})
    if (::mount((dir + "/" + file).c_str(), target, nullptr, MS_BIND,
                nullptr) != 0)
      return failed(std::string("bind-mounting ") + target);
  const int server = nameServerSocket();
  if (server < 0)
    return failed("binding 127.0.0.1:53");

  // Takes the queries and answers none, until the client has ended, and
  // never longer than the client may run.
  std::atomic<bool> clientEnded{false};
  std::thread swallower([&] {
    using Clock = std::chrono::steady_clock;
    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(
                               options.timeoutSeconds + 5));
    while (!clientEnded && Clock::now() < until) {
      pollfd p{server, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0)
        continue;
      char query[1024];
      if (::recv(server, query, sizeof query, 0) > 0)
        ++out.queries;
    }
  });
  out.run = test::runClient(args, options);
  clientEnded = true;
  swallower.join();
  ::close(server);
  return {};
}

SilentResolverRun runWithSilentResolver(const std::string& dir,
                                        const std::vector<std::string>& args,
                                        const test::RunOptions& options) {
  SilentResolverRun result;
  test::writeFile(dir + "/resolv.conf",
                  "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n");
  test::writeFile(dir + "/nsswitch.conf", "hosts: files dns\n");
  // The namespaces are made in a child, so that this process and the
  // machine keep their own network and mounts.
  const std::string report = dir + "/silent-resolver.report";
  const pid_t child = ::fork();
  if (child < 0) {
    result.skipReason = "fork failed";
    return result;
  }
  if (child == 0) {
    SilentResolverRun inside;
    const std::string skip = runInsideSilentNetwork(dir, args, options, inside);
    std::ofstream out(report, std::ios::binary | std::ios::trunc);
    out << skip << '\n'
        << inside.run.exitStatus << ' ' << inside.run.signal << ' '
        << inside.run.seconds << ' ' << inside.queries << ' '
        << inside.run.out.size() << ' ' << inside.run.err.size() << '\n'
        << inside.run.out << inside.run.err;
    out.close();
    ::_exit(out ? 0 : 1);
  }
  // The child ends by itself once the client has (which it kills after
  // options.timeoutSeconds); this waits a good deal longer, but not for
  // ever.
  int status = 0;
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration<double>(options.timeoutSeconds + 30);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(report, std::ios::binary);
  std::string skip;
  std::size_t outSize = 0;
  std::size_t errSize = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !std::getline(in, skip) ||
      !(in >> result.run.exitStatus >> result.run.signal >>
        result.run.seconds >> result.queries >> outSize >> errSize) ||
      in.get() != '\n') {
    result.skipReason = "the child reported nothing";
    return result;
  }
  result.skipReason = skip;
  result.run.out.resize(outSize);
  result.run.err.resize(errSize);
  in.read(result.run.out.data(), static_cast<std::streamsize>(outSize));
  in.read(result.run.err.data(), static_cast<std::streamsize>(errSize));
  return result;
}

class SilentResolverTest : public test::TempDirTest {};

TEST_F(SilentResolverTest, SyncEndsAtTheDeadline) {
  // libcurl looks names up in a thread of its own and, unless told not
  // to, waits for that thread when a transfer ends, even by a timeout:
  // here for the resolver's own 90 s.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for a network and mount namespace";
  const std::string keysPath = path("home/.ssh/authorized_keys");
  const std::string statePath = path("state.json");
  test::writeFile(keysPath, kOldKeys);
  ASSERT_EQ(::chmod(keysPath.c_str(), kOldMode), 0);
  test::writeFile(statePath, serializeState({.APIBaseURL = "http://unused/",
                                             .UserKey = kUserKey,
                                             .ServerKey = kServerKey,
                                             .Name = "web",
                                             .CreatedAt = {}}));
  test::RunOptions options = test::isolatedOptions(dir().string());
  options.timeoutSeconds = 20;

  const SilentResolverRun r = runWithSilentResolver(
      dir().string(),
      {"sync", "--api", "http://keys.invalid.test/", "--state", statePath,
       "--authorized-keys", keysPath},
      options);
  if (!r.skipReason.empty())
    GTEST_SKIP() << "no network namespace: " << r.skipReason;

  EXPECT_GT(r.queries, 0) << "the name server was never asked";
  EXPECT_LT(r.run.seconds, kEndedByDeadline)
      << "the run outlived its deadline";
  EXPECT_EQ(r.run.signal, 0);
  EXPECT_EQ(r.run.exitStatus, 1) << r.run.err;
  EXPECT_EQ(r.run.err,
            "error: Get \"http://keys.invalid.test/api/Sync/keys?serverKey=***"
            "&userKey=***\": run deadline exceeded\n");
  EXPECT_EQ(r.run.out, "");
  EXPECT_EQ(test::readFile(keysPath), kOldKeys);
  EXPECT_EQ(test::fileMode(keysPath), kOldMode);
  for (const auto& entry :
       std::filesystem::directory_iterator(path("home/.ssh")))
    EXPECT_THAT(entry.path().filename().string(),
                AnyOf("authorized_keys", test::lockFileOf("authorized_keys")))
        << "left behind: " << entry.path();
}

} // namespace
} // namespace haldrin
