#include "libs/share/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "libs/base/peer_user.h"
#include "libs/share/protocol.h"

namespace tarvale::share {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// The daemon may have to dial the space first: as long as a dial may take.
constexpr milliseconds kOpenTimeout(20000);

const char* ModeName(tunnel::SessionOptions::Stderr mode) {
  switch (mode) {
    case tunnel::SessionOptions::Stderr::kMerge:
      return "merge";
    case tunnel::SessionOptions::Stderr::kDiscard:
      return "discard";
    case tunnel::SessionOptions::Stderr::kSeparate:
      break;
  }
  return "separate";
}

Result<int> Dial(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Fail(Error("no usable socket path"));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", ErrnoText(errno)));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Errorf("connect: {}", ErrnoText(e)));
  }
  // Files and input go to whoever listens there: it must be this user's daemon.
  if (!PeerIsThisUser(fd)) {
    ::close(fd);
    return Fail(Error("the sharing socket belongs to another user"));
  }
  return fd;
}

// A channel lent by the daemon: the bytes go over the sockets it passed, the
// requests and the exit over the connection that asked for it.
class SharedChannel final : public tunnel::Channel {
 public:
  SharedChannel(int control, std::unique_ptr<LineReader> reader, int data, int err)
      : control_(control), reader_(std::move(reader)), data_(data), err_(err) {}
  ~SharedChannel() override {
    for (int fd : {data_, err_, control_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Result<void> RequestPty(const tunnel::PtyRequest& pty) override {
    return Ask({{"op", "pty"}, {"term", pty.term}, {"cols", pty.cols}, {"rows", pty.rows}});
  }
  Result<void> SetEnv(const std::string& name, const std::string& value) override {
    return Ask({{"op", "env"}, {"name", name}, {"value", value}});
  }
  Result<void> Exec(const std::string& command_line) override {
    return Ask({{"op", "exec"}, {"command", command_line}});
  }
  Result<void> Shell() override { return Ask({{"op", "shell"}}); }
  Result<void> Subsystem(const std::string& name) override { return Ask({{"op", "subsystem"}, {"name", name}}); }

  void CloseStdin() override {
    if (data_ >= 0) ::shutdown(data_, SHUT_WR);
  }
  void Resize(int cols, int rows) override {
    std::lock_guard lock(send_mu_);
    (void)SendLine(control_, {{"op", "resize"}, {"cols", cols}, {"rows", rows}});
  }
  int fd() const override { return data_; }
  int stderr_fd() const override { return err_; }
  std::pair<int, int> TakeFds() override { return {std::exchange(data_, -1), std::exchange(err_, -1)}; }
  int ExitFd() const override { return -1; }
  // Nobody reads standard error: once its socket is gone, the daemon's side
  // drops what comes.
  void DropStderr() {
    if (err_ >= 0) ::close(err_);
    err_ = -1;
  }

  tunnel::ChannelExit Wait() override {
    while (!exit_) {
      auto msg = reader_->Next();
      if (!msg) {
        exit_.emplace();
        exit_->error = Error("ssh connection closed");
        break;
      }
      Take(*msg);
    }
    return *exit_;
  }

 private:
  // Sends a request and waits for its answer.
  Result<void> Ask(const json& request) {
    {
      std::lock_guard lock(send_mu_);
      if (auto r = SendLine(control_, request); !r) return Fail(Error("ssh connection closed"));
    }
    while (true) {
      auto msg = reader_->Next();
      if (!msg) return Fail(Error("ssh connection closed"));
      if (Take(*msg)) continue;
      if (msg->value("ok", false)) return {};
      std::string why = Text(*msg, "error");
      return Fail(Error(why.empty() ? "ssh request failed" : why));
    }
  }

  // Keeps an exit message; false for anything else.
  bool Take(const json& msg) {
    auto it = msg.find("exit");
    if (it == msg.end() || !it->is_object()) return false;
    tunnel::ChannelExit exit;
    if (auto s = it->find("status"); s != it->end() && s->is_number_integer()) exit.status = Number(*it, "status", 0);
    exit.signal = Text(*it, "signal");
    if (std::string e = Text(*it, "error"); !e.empty()) exit.error = Error(e);
    exit_ = std::move(exit);
    return true;
  }

  int control_;
  std::unique_ptr<LineReader> reader_;
  int data_, err_;
  std::mutex send_mu_;  // Resize comes from another thread
  std::optional<tunnel::ChannelExit> exit_;
};

Result<std::unique_ptr<tunnel::Channel>> Open(const Target& t, tunnel::SessionOptions::Stderr mode) {
  auto fd = Dial(t.socket);
  if (!fd) return Fail(fd.error());
  auto reader = std::make_unique<LineReader>(*fd);
  auto fail = [&](Error e) -> tl::unexpected<Error> {
    ::close(*fd);
    return Fail(std::move(e));
  };
  if (auto r = SendLine(*fd, {{"op", "open"},
                                  {"api_url", t.api_url},
                                  {"user", t.user_id},
                                  {"insecure", t.insecure},
                                  {"space", t.space_id},
                                  {"stderr", ModeName(mode)}});
      !r) {
    return fail(r.error());
  }
  auto reply = reader->Next(kOpenTimeout);
  if (!reply) return fail(reply.error());
  std::vector<int> fds = reader->TakeFds();
  const size_t want = mode == tunnel::SessionOptions::Stderr::kSeparate ? 2 : 1;
  if (!reply->value("ok", false) || fds.size() != want) {
    for (int f : fds) ::close(f);
    std::string why = Text(*reply, "error");
    return fail(Error(why.empty() ? "the daemon lent no channel" : why));
  }
  return std::unique_ptr<tunnel::Channel>(
      std::make_unique<SharedChannel>(*fd, std::move(reader), fds[0], want == 2 ? fds[1] : -1));
}

}  // namespace

Result<std::unique_ptr<SharedSessions>> SharedSessions::Connect(const Target& target) {
  auto first = Open(target, tunnel::SessionOptions::Stderr::kSeparate);
  if (!first) return Fail(first.error());
  std::unique_ptr<SharedSessions> s(new SharedSessions(target));
  s->first_ = std::move(*first);
  return s;
}

Result<std::unique_ptr<tunnel::Channel>> SharedSessions::OpenSession(const tunnel::SessionOptions& opts) {
  if (first_ && opts.stderr_mode != tunnel::SessionOptions::Stderr::kMerge) {
    auto ch = std::move(first_);
    if (opts.stderr_mode == tunnel::SessionOptions::Stderr::kDiscard) {
      // Nobody reads it: the daemon's side drops what comes once it is gone.
      static_cast<SharedChannel&>(*ch).DropStderr();
    }
    return ch;
  }
  first_.reset();
  return Open(target_, opts.stderr_mode);
}

}  // namespace tarvale::share
