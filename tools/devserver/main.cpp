// tarvale-devserver: a local stand-in for the hosted service.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/atomic_file.h"
#include "libs/net/http_server.h"
#include "tools/devserver/sandbox.h"
#include "tools/devserver/server.h"
#include "tools/devserver/ssh_port.h"

namespace {

constexpr const char* kUsage =
    "Usage: tarvale-devserver [--host ADDR] [--port N] [--tls] [--fixture FILE] [--control]\n"
    "                         [--version-text TEXT] [--server-api N] [--token-ttl SECONDS]\n"
    "                         [--provision-step-ms MS] [--data-dir DIR]\n"
    "                         [--gateway-delay-ms MS]\n"
    "                         [--ssh-port N --ssh-space ID --ssh-authorized-keys FILE]\n"
    "                         [--release-file [ARCH=]PATH ... --release-version V]\n"
    "\n"
    "Serves the service API on loopback. --port 0 (the default) picks a free port; the\n"
    "address is printed on the first line of standard output. --tls serves HTTPS with a\n"
    "self-signed certificate made at start. --control enables the /_dev/ test controls.\n"
    "--provision-step-ms sets the pace of simulated provisioning and run output (300).\n"
    "--data-dir holds one directory per space (default: a temporary one removed at exit).\n"
    "--gateway-delay-ms holds every space gateway message for MS in each direction (0).\n"
    "--ssh-port also serves space ID's SSH on a plain loopback TCP port, with the same\n"
    "delay, to the keys of an authorized_keys FILE only (for measuring the gateway).\n"
    "--release-file offers PATH as the linux/ARCH client (amd64 when ARCH= is left out);\n"
    "repeat it for each platform.\n";

// Returns the exit status so that main can report and leave in one statement. Status 2 covers bad
// arguments and the files or settings they name; a failed HTTP start gives 1 instead.
int Usage(const std::string& problem) {
  std::cerr << "tarvale-devserver: " << problem << "\n\n" << kUsage;
  return 2;
}

}  // namespace

// Reads the flags, blocks the stop signals, builds the server and its fixture, starts HTTP and
// then the optional SSH port, and sleeps until a stop signal. The server is declared before the
// HTTP server, whose handler refers to it, so it is also destroyed after it.
int main(int argc, char** argv) {
  using namespace tarvale;
  devserver::Options options;
  net::ServerOptions net_options;
  std::string fixture;
  bool tls = false;
  // Optional, so that an explicit port 0 still counts as asking for SSH.
  std::optional<int> ssh_port;
  std::string ssh_space, ssh_keys;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i past the value so the loop does not read it as a flag. Gives null when the flag is
    // the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    // The number parsers throw on text that is no number or does not fit; the handler below turns
    // that into a usage error naming the flag.
    try {
      if (arg == "--help" || arg == "-h") {
        std::cout << kUsage;
        return 0;
      } else if (arg == "--tls") {
        tls = true;
        options.tls = true;
      } else if (arg == "--control") {
        options.control = true;
      } else if (arg == "--host" || arg == "--port" || arg == "--fixture" ||
                 arg == "--version-text" || arg == "--server-api" || arg == "--token-ttl" ||
                 arg == "--provision-step-ms" || arg == "--data-dir" ||
                 arg == "--gateway-delay-ms" || arg == "--ssh-port" || arg == "--ssh-space" ||
                 arg == "--ssh-authorized-keys" || arg == "--release-file" || arg == "--release-version") {
        // The value is taken once here for the whole group, before the flag is told apart. A new
        // flag with a value must be added to the condition above as well as to the assignments
        // below.
        const char* v = value();
        if (!v) return Usage("flag needs an argument: " + arg);
        if (arg == "--host") net_options.host = v;
        if (arg == "--port") net_options.port = static_cast<uint16_t>(std::stoi(v));
        if (arg == "--fixture") fixture = v;
        if (arg == "--version-text") options.version = v;
        if (arg == "--server-api") options.server_api = std::stoll(v);
        if (arg == "--token-ttl") options.token_ttl_seconds = std::stoll(v);
        if (arg == "--provision-step-ms") options.provision_step_ms = std::stoll(v);
        if (arg == "--data-dir") options.data_dir = v;
        if (arg == "--gateway-delay-ms") options.gateway_delay_ms = std::stoll(v);
        if (arg == "--ssh-port") ssh_port = std::stoi(v);
        if (arg == "--ssh-space") ssh_space = v;
        if (arg == "--ssh-authorized-keys") ssh_keys = v;
        if (arg == "--release-file") {
          std::string_view spec = v;
          const auto eq = spec.find('=');
          // An "=" separates the platform only when no "/" comes before it. "arm64=/tmp/client" is
          // stored under arm64, while "/tmp/a=b/client" is a whole path stored under amd64. Naming
          // a platform twice keeps the later path.
          const bool named = eq != std::string_view::npos && spec.substr(0, eq).find('/') == std::string_view::npos;
          options.release_files[std::string(named ? spec.substr(0, eq) : "amd64")] =
              std::string(named ? spec.substr(eq + 1) : spec);
        }
        if (arg == "--release-version") options.release_version = v;
      } else {
        return Usage("unknown argument: " + arg);
      }
    } catch (const std::exception&) {
      return Usage("invalid value for " + arg);
    }
  }

  // Checks wait until all the flags are read, since they may come in any order.
  if (options.provision_step_ms < 0) return Usage("--provision-step-ms must not be negative");
  if (options.gateway_delay_ms < 0) return Usage("--gateway-delay-ms must not be negative");
  if (ssh_port && (ssh_space.empty() || ssh_keys.empty())) {
    return Usage("--ssh-port needs --ssh-space and --ssh-authorized-keys");
  }
  // Block the stop signals before any thread starts (the server's scheduler is one) so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads inherit this mask from the thread that creates them, so a thread started earlier could
  // still take the signal and end the process without the shutdown below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a connection the client has closed would otherwise kill the process; now the write
  // just fails.
  std::signal(SIGPIPE, SIG_IGN);

  devserver::DevServer server(options);
  if (!fixture.empty()) {
    auto text = ReadFile(fixture);
    if (!text) return Usage(text.error().Message());
    // Loaded before HTTP starts, so the first request already sees the fixture's data.
    if (auto r = server.LoadFixture(*text); !r) return Usage(r.error().Message());
  }
  if (tls) {
    auto cert = net::SelfSignedCertificate();
    if (!cert) return Usage("tls: " + cert.error().Message());
    net_options.tls_cert_pem = cert->first;
    net_options.tls_key_pem = cert->second;
  }

  net::HttpServer http(net_options, [&server](net::HttpRequest& req, net::ResponseWriter& w) {
    server.Serve(req, w);
  });
  if (auto r = http.Start(); !r) {
    std::cerr << "tarvale-devserver: " << r.error().Message() << "\n";
    return 1;
  }
  std::unique_ptr<devserver::SshPort> ssh;
  if (ssh_port) {
    auto dir = devserver::PrepareSpaceDir(server.DataDir(), ssh_space, options.sandbox);
    if (!dir) return Usage(dir.error().Message());
    auto started = devserver::SshPort::Start({.port = *ssh_port,
                                              .space_dir = dir->dir,
                                              .sandbox = options.sandbox,
                                              .authorized_keys_file = ssh_keys,
                                              .delay_ms = options.gateway_delay_ms});
    if (!started) return Usage(started.error().Message());
    ssh = std::move(*started);
  }
  // Printed once HTTP, and SSH if asked for, has started, so a script can wait for this line and
  // then connect. std::endl flushes it even into a pipe, and the warning below goes to standard
  // error to keep it apart.
  std::cout << "tarvale-devserver listening on " << http.URL() << std::endl;
  if (!devserver::SandboxAvailable()) {
    std::cerr << "tarvale-devserver: bubblewrap is not available; space commands run "
                 "unsandboxed in each space's directory\n";
  }
  int sig = 0;
  // A stop signal that came during start-up has stayed pending, because it is blocked, and ends
  // this wait at once.
  sigwait(&stop, &sig);
  // SSH works in a directory prepared under the server's data directory, so it ends before the
  // server shuts down.
  ssh.reset();
  server.Shutdown();
  http.Stop();
  return 0;
}
