// A private D-Bus session bus with a desktop notification service on it that
// records every notification ("<summary>|<body>|<icon>" per line).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "tests/support/temp_dir.h"

namespace tarvale::testing {

class SessionBus {
 public:
  // listener: the notify_listener test program.
  explicit SessionBus(const std::string& listener) {
    bus_ = StartAndReadLine({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, &address_);
    std::string ready;
    listener_ = StartAndReadLine({listener, seen_}, {"DBUS_SESSION_BUS_ADDRESS=" + address_}, &ready);
    ok_ = bus_ > 0 && !address_.empty() && ready == "ready";
  }
  ~SessionBus() {
    StopListener();
    Stop(bus_);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  std::string Seen() const { return ReadFile(seen_).value_or(""); }
  // Takes the notification service off the bus (the bus stays).
  void StopListener() { Stop(listener_); }

 private:
  // Starts argv (extra "NAME=value" added to the environment) and returns
  // once it has printed its first line.
  static pid_t StartAndReadLine(std::vector<std::string> argv, std::vector<std::string> extra, std::string* line) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::optional<std::vector<std::string>> env;
    if (!extra.empty()) {
      env.emplace();
      for (char** e = environ; *e; ++e) env->push_back(*e);
      env->insert(env->end(), extra.begin(), extra.end());
    }
    auto pid = StartProcess({.argv = std::move(argv), .env = env, .capture_output = false, .stdout_fd = fds[1]});
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') *line += c;
    ::close(fds[0]);
    return pid ? *pid : -1;
  }
  static void Stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  TempDir dir_{"session-bus"};
  std::string seen_ = dir_.Path() + "/seen";
  std::string address_;
  pid_t bus_ = -1, listener_ = -1;
  bool ok_ = false;
};

}  // namespace tarvale::testing
