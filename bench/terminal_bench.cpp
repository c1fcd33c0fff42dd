// Interactive terminal latency and throughput of any client that opens a
// shell: the keystroke round trip (a byte typed to its echo) and the output
// rate of `cat` of a large file, measured on a real pseudo-terminal.
//
//   terminal_bench <keys> <file-in-the-space> -- <client command...>
//   terminal_bench --reattach <server-url> <space-id> <outage-ms> -- <client command...>
//
// Prints: "<median µs> <p99 µs> <MB/s>"; with --reattach, the milliseconds
// from the gateway accepting again after a drop (and an outage of that
// length) to the echo of a key typed during the outage.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int g_master = -1;
std::string g_screen;

void Send(const std::string& s) {
  if (write(g_master, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::exit(2);
}

// Reads until `want` has arrived after `from`; the position after it.
size_t Await(const std::string& want, size_t from, int timeout_ms = 120000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    size_t at = g_screen.find(want, from);
    if (at != std::string::npos) return at + want.size();
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "timed out waiting for %s\n", want.c_str());
      std::exit(3);
    }
    pollfd p{g_master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[1 << 16];
    ssize_t n = read(g_master, buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "the client ended\n");
      std::exit(4);
    }
    // Only the tail matters for finding markers: keep memory flat under bulk output.
    if (g_screen.size() > (1 << 20)) {
      from = from > g_screen.size() - 4096 ? from - (g_screen.size() - 4096) : 0;
      g_screen.erase(0, g_screen.size() - 4096);
    }
    g_screen.append(buf, static_cast<size_t>(n));
  }
}

// Starts the client on a terminal of 200 × 50 and waits for its shell.
pid_t StartClient(char** argv, size_t* pos) {
  winsize size{50, 200, 0, 0};
  pid_t pid = forkpty(&g_master, nullptr, nullptr, &size);
  if (pid == 0) {
    execvp(argv[0], argv);
    _exit(127);
  }
  Send("echo READY$((20+22))\r");
  *pos = Await("READY42", 0);
  return pid;
}

}  // namespace

int Reattach(int argc, char** argv) {
  if (argc < 7 || std::string(argv[5]) != "--") return 1;
  const std::string url = argv[2], space = argv[3];
  const int outage_ms = std::atoi(argv[4]);
  size_t pos = 0;
  pid_t pid = StartClient(argv + 6, &pos);
  const std::string scenario = "curl -sf -o /dev/null -X POST -d '{\"refuse_gateway_ms\":" + std::to_string(outage_ms) +
                               ",\"drop_gateway\":\"" + space + "\"}' " + url + "/_dev/scenario";
  const auto dropped = Clock::now();
  if (std::system(scenario.c_str()) != 0) return 5;
  const auto accepting = dropped + std::chrono::milliseconds(outage_ms);
  pos = Await("reconnecting", pos);
  Send("echo BA\"\"CK\r");
  pos = Await("BACK", pos);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - accepting).count();
  Send("exit\r");
  char drain[1 << 16];
  while (read(g_master, drain, sizeof drain) > 0) {
  }
  waitpid(pid, nullptr, 0);
  std::printf("%.0f\n", ms);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--reattach") return Reattach(argc, argv);
  if (argc < 5 || std::string(argv[3]) != "--") {
    std::fprintf(stderr, "usage: terminal_bench <keys> <file-in-the-space> -- <client command...>\n");
    return 1;
  }
  int keys = std::atoi(argv[1]);
  std::string file = argv[2];
  size_t pos = 0;
  pid_t pid = StartClient(argv + 4, &pos);
  Send("echo GO$((2+3)); cat > /dev/null\r");
  pos = Await("GO5", pos);
  // Let cat start reading: the first keys would otherwise wait for it.
  Send("w");
  pos = Await("w", pos);

  std::vector<double> us;
  for (int i = 0; i < keys; ++i) {
    char key = static_cast<char>('a' + i % 26);
    auto start = Clock::now();
    Send(std::string(1, key));
    pos = Await(std::string(1, key), pos);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Send("\r\x04");
  std::sort(us.begin(), us.end());
  double median = us[us.size() / 2];
  double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];

  // The quotes keep the marker out of the echoed command line.
  Send("echo SI\"\"ZE=$(stat -c %s " + file + ")\r");
  size_t after = Await("SIZE=", pos);
  size_t end = Await("\r", after);
  double bytes = std::atof(g_screen.substr(after, end - after).c_str());
  pos = end;
  auto start = Clock::now();
  // The marker holds a character that base64 output never does.
  Send("cat " + file + "; echo END-$((3+4))\r");
  pos = Await("END-7", pos);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();

  Send("exit\r");
  char drain[1 << 16];
  while (read(g_master, drain, sizeof drain) > 0) {
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("%.0f %.0f %.1f\n", median, p99, bytes / secs / 1e6);
  return 0;
}
