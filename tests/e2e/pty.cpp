/*
 * Starts a program on a new pseudo-terminal and, in a single loop, collects its output and plays
 * the scripted steps in order, each once its expected text appears. The loop ends at end of
 * output, a failed write or the deadline; then the child is reaped.
 */
#include "tests/e2e/pty.h"

#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvale::e2e {
namespace {

// The pointers borrow from v, so v must outlive the result unchanged; the final null ends the
// array as execve requires.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

PtyResult RunInPty(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::vector<PtyStep>& steps, std::chrono::milliseconds timeout, int rows, int cols) {
  PtyResult result;
  auto args = CStrings(argv);
  auto envp = CStrings(env);
  int master = -1;
  winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return result;
  if (pid == 0) {
    execve(args[0], args.data(), envp.data());
    // Skips the exit handlers and stdio buffers copied from the parent by the fork.
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t step = 0;
  size_t searched_from = 0;
  while (true) {
    if (step < steps.size()) {
      size_t at = result.screen.find(steps[step].expect, searched_from);
      if (at != std::string::npos) {
        if (steps[step].action) steps[step].action(pid);
        if (steps[step].rows > 0) {
          winsize ws{static_cast<unsigned short>(steps[step].rows), static_cast<unsigned short>(steps[step].cols), 0, 0};
          ioctl(master, TIOCSWINSZ, &ws);  // the kernel signals the terminal's foreground group
        }
        const std::string& s = steps[step].send;
        if (write(master, s.data(), s.size()) < 0) break;
        // Consumes the match: with "a$ b$ " on screen, "$ " matches at 1, so the next search
        // starts at 3 and finds 4.
        searched_from = at + steps[step].expect.size();
        ++step;
        // The next expected text may already be in the buffer, so look before blocking in poll.
        continue;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    result.screen.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, including the timeout's SIGKILL, leaves exit_code at -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace tarvale::e2e
