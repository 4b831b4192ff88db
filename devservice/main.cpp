// haldrin-dev-service: a stand-in for the Haldrin key service on 127.0.0.1,
// for the demo, the end-to-end tests and anyone trying the client out.
// See devservice/README.md.

#include "http_api.h"
#include "key_store.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sys/socket.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace haldrin::devservice {
namespace {

constexpr const char* kHost = "127.0.0.1";

constexpr const char* kUsage =
    "usage: haldrin-dev-service [--port N] [--cert FILE --key FILE]\n"
    "                           [--authorize-all] [--max-seconds N]\n"
    "\n"
    "  --port N          port on 127.0.0.1; 0 (the default) picks a free one\n"
    "  --cert FILE       PEM certificate chain; with --key, serve HTTPS\n"
    "  --key FILE        PEM private key for --cert\n"
    "  --authorize-all   authorize every server as it registers\n"
    "  --max-seconds N   stop by itself after N seconds (0: never)\n"
    "\n"
    "Prints \"listening on URL\" on standard output once it accepts\n"
    "connections; stops on SIGTERM or SIGINT.\n";

struct Options {
  int port = 0;
  std::string certFile;
  std::string keyFile;
  Authorization onRegister = Authorization::Pending;
  int maxSeconds = 0;
};

std::optional<int> parseNumber(std::string_view text, int max) {
  int value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > max)
    return std::nullopt;
  return value;
}

// Parses the command line; on a bad one, returns the problem as text.
std::expected<Options, std::string> parseOptions(int argc, char** argv) {
  Options options;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--authorize-all") {
      options.onRegister = Authorization::Authorized;
      continue;
    }
    if (arg != "--port" && arg != "--cert" && arg != "--key" &&
        arg != "--max-seconds")
      return std::unexpected("unknown argument: " + std::string(arg));
    if (i + 1 == args.size())
      return std::unexpected(std::string(arg) + " needs a value");
    const std::string_view value = args[++i];
    if (arg == "--cert") {
      options.certFile = value;
    } else if (arg == "--key") {
      options.keyFile = value;
    } else {
      const auto number = parseNumber(value, arg == "--port" ? 65535 : 1 << 30);
      if (!number)
        return std::unexpected("bad number for " + std::string(arg) + ": " +
                               std::string(value));
      (arg == "--port" ? options.port : options.maxSeconds) = *number;
    }
  }
  if (options.certFile.empty() != options.keyFile.empty())
    return std::unexpected("--cert and --key go together");
  return options;
}

std::expected<std::unique_ptr<httplib::Server>, std::string>
makeServer(const Options& options) {
  if (options.certFile.empty())
    return std::make_unique<httplib::Server>();
  for (const auto& file : {options.certFile, options.keyFile}) {
    if (::access(file.c_str(), R_OK) != 0)
      return std::unexpected("open " + file + ": " + std::strerror(errno));
  }
  auto server = std::make_unique<httplib::SSLServer>(options.certFile.c_str(),
                                                     options.keyFile.c_str());
  if (!server->is_valid())
    return std::unexpected("cannot use certificate " + options.certFile +
                           " with key " + options.keyFile);
  return server;
}

// Runs on its own thread while the server listens: waits for SIGTERM or
// SIGINT (blocked in every thread, so only sigtimedwait sees them) or for
// the time limit, then stops the server once. stop() must be called only
// while the server runs, and only once.
void stopWhenAsked(httplib::Server& server, const sigset_t& signals,
                   const std::atomic<bool>& listenReturned, int maxSeconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(maxSeconds);
  bool stopWanted = false;
  while (!listenReturned) {
    if (!stopWanted) {
      timespec tick{0, 100'000'000};
      const int signal = ::sigtimedwait(&signals, nullptr, &tick);
      if (signal > 0) {
        std::fprintf(stderr, "stopping on %s\n", ::strsignal(signal));
        stopWanted = true;
      } else if (maxSeconds > 0 && Clock::now() >= deadline) {
        std::fprintf(stderr, "stopping after %d seconds\n", maxSeconds);
        stopWanted = true;
      }
    } else if (server.is_running()) {
      server.stop();
      return;
    } else {
      // Asked to stop before listening began; wait until it has begun.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

int run(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 ||
                    std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "error: %s (see --help)\n", options.error().c_str());
    return 2;
  }

  // Block the stop signals before any thread exists, so that every thread
  // inherits the mask and the signals wait for stopWhenAsked. A client
  // hanging up mid-answer must not kill the service.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto server = makeServer(*options);
  if (!server) {
    std::fprintf(stderr, "error: %s\n", server.error().c_str());
    return 1;
  }
  KeyStore store(options->onRegister);
  installRoutes(**server, store);
  // Short keep-alive, so that stopping never waits long for idle clients.
  (*server)->set_keep_alive_timeout(1);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // service silently share a port that is in use and take half its
  // requests; a busy port must be an error instead.
  (*server)->set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  int port = options->port;
  if (port == 0) {
    port = (*server)->bind_to_any_port(kHost);
  } else if (!(*server)->bind_to_port(kHost, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "error: cannot listen on %s:%d\n", kHost,
                 options->port);
    return 1;
  }

  std::printf("listening on %s://%s:%d/\n",
              options->certFile.empty() ? "http" : "https", kHost, port);
  std::fflush(stdout);

  std::atomic<bool> listenReturned = false;
  std::thread stopper(stopWhenAsked, std::ref(**server), std::cref(signals),
                      std::cref(listenReturned), options->maxSeconds);
  const bool ok = (*server)->listen_after_bind();
  listenReturned = true;
  stopper.join();
  if (!ok) {
    std::fprintf(stderr, "error: accepting connections failed\n");
    return 1;
  }
  return 0;
}

} // namespace
} // namespace haldrin::devservice

int main(int argc, char** argv) {
  return haldrin::devservice::run(argc, argv);
}
