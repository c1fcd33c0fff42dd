// The daemon's shared connections and its sharing socket, with the client's
// side of it, against the development server's SSH server.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <array>
#include <atomic>
#include <cstring>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "apps/daemon/sharing/connections.h"
#include "apps/daemon/sharing/server.h"
#include "libs/base/process.h"
#include "libs/share/client.h"
#include "libs/share/protocol.h"
#include "tests/support/temp_dir.h"
#include "tools/devserver/ssh_server.h"

namespace tarvale::daemon::sharing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kAPI = "http://127.0.0.1:1";
constexpr const char* kSpace = "3b5d7f91-a2c4-4e6f-8a0b-c1d3e5f7a9b2";
constexpr const char* kUser = "user-ada";

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Carries bytes between a connection and its server until stopped or one
// side ends. Frozen, it carries nothing and closes nothing: a link that died
// without a word.
void Relay(std::stop_token stop, int a, int b, const std::atomic<bool>& frozen) {
  char buf[65536];
  while (!stop.stop_requested()) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 20) <= 0 || frozen) continue;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::shutdown(a, SHUT_RDWR);
        ::shutdown(b, SHUT_RDWR);
        return;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(p[1 - i].fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

// Spaces served in-process; each dial is a new server behind a relay.
class Spaces {
 public:
  ~Spaces() { CutAll(); }
  Result<std::unique_ptr<tunnel::SshConnection>> Dial() {
    ++dials;
    if (refuse) return Fail(Error("connect space: refused"));
    int near[2], far[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, near) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, far) != 0) {
      return Fail(Error("socketpair"));
    }
    {
      std::lock_guard lock(mu_);
      auto& s = servers_.emplace_back();
      s.fds = {near[0], near[1], far[0], far[1]};
      s.server = std::jthread([fd = far[1], dir = dir_.Path()] { devserver::ServeSpaceSsh(fd, {.dir = dir, .bwrap = false}); });
      s.frozen = std::make_unique<std::atomic<bool>>(false);
      s.relay = std::jthread(Relay, near[1], far[0], std::cref(*s.frozen));
    }
    return tunnel::ConnectSSHOverFd(near[0]);
  }
  // Drops every connection made so far, as a gateway that went away.
  void CutAll() {
    std::lock_guard lock(mu_);
    for (auto& s : servers_) ::shutdown(s.fds[3], SHUT_RDWR);
    for (auto& s : servers_) {
      s.server.join();
      s.relay.request_stop();
      s.relay.join();
      for (int i = 1; i < 4; ++i) ::close(s.fds[i]);
    }
    servers_.clear();  // the client ends stay open: their connections see EOF
  }
  // Every connection made so far stops answering; those made later work.
  void FreezeAll() {
    std::lock_guard lock(mu_);
    for (auto& s : servers_) *s.frozen = true;
  }
  std::atomic<int> dials{0};
  std::atomic<bool> refuse{false};

 private:
  struct Server {
    std::array<int, 4> fds;  // the connection's end, the relay's two, the server's
    std::unique_ptr<std::atomic<bool>> frozen;
    std::jthread server, relay;
  };
  tarvale::testing::TempDir dir_;
  std::mutex mu_;
  std::vector<Server> servers_;
};

class SharingTest : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds idle = 10min, std::chrono::milliseconds quiet = 5s,
             std::chrono::milliseconds answer = 5s) {
    conns_.emplace(Deps{.dial = [this](const std::string&) { return spaces_.Dial(); },
                        .idle = idle,
                        .quiet = quiet,
                        .answer = answer});
    auto s = Server::Listen(socket_, {.connections = &*conns_,
                                      .api_url = kAPI,
                                      .user_id = [this] {
                                        std::lock_guard lock(user_mu_);
                                        return user_;
                                      }});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  Result<std::unique_ptr<share::SharedSessions>> Connect(const std::string& api = kAPI,
                                                         const std::string& space = kSpace,
                                                         const std::string& user = kUser) {
    return share::SharedSessions::Connect({socket_, api, space, user});
  }
  // One command over a borrowed channel: its word comes back.
  void Echo(const std::string& word, const std::string& user = kUser) {
    auto shared = Connect(kAPI, kSpace, user);
    ASSERT_TRUE(shared) << shared.error().Message();
    EXPECT_EQ(Run(**shared, "echo " + word).out, word + "\n");
  }
  // Until the daemon has seen its connections end (a drop is noticed as it
  // arrives, not before).
  void AwaitNoneLive() {
    for (int i = 0; i < 500 && conns_->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(conns_->Live(), 0u);
  }
  struct Ran {
    std::string out, err;
    tunnel::ChannelExit exit;
  };
  Ran Run(tunnel::SessionOpener& opener, const std::string& command) {
    Ran r;
    auto ch = opener.OpenSession();
    if (!ch) {
      r.exit.error = ch.error();
      return r;
    }
    if (auto ok = (*ch)->Exec(command); !ok) {
      r.exit.error = ok.error();
      return r;
    }
    (*ch)->CloseStdin();
    std::thread err([&] { r.err = ReadAll((*ch)->stderr_fd()); });
    r.out = ReadAll((*ch)->fd());
    err.join();
    r.exit = (*ch)->Wait();
    return r;
  }

  tarvale::testing::TempDir dir_;
  std::string socket_ = dir_.Path() + "/daemon-share.sock";
  std::mutex user_mu_;
  std::string user_ = kUser;  // who the daemon is signed in as
  Spaces spaces_;
  std::optional<Connections> conns_;
  std::unique_ptr<Server> server_;  // before the connections it lends from
};

TEST_F(SharingTest, CommandsShareOneConnectionWithTheirStreamsApart) {
  Start();
  struct Case {
    std::string command, out, err;
    std::optional<int> status;
    std::string signal;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3, ""},
      {"seq 1 20000 | tail -1", "20000\n", "", 0, ""},
      {"kill -TERM $$", "", "", std::nullopt, "TERM"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      auto shared = Connect();
      ASSERT_TRUE(shared) << shared.error().Message();
      auto r = Run(**shared, c.command);
      EXPECT_TRUE(r.exit.error.Empty()) << r.exit.error.Message();
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.exit.status, c.status);
      EXPECT_EQ(r.exit.signal, c.signal);
    }
  }
  EXPECT_EQ(spaces_.dials, 1);
  EXPECT_EQ(conns_->Live(), 1u);
}

TEST_F(SharingTest, ADroppedConnectionIsDialledAgainAndAFailedDialIsTheCallersToHandle) {
  Start();
  Echo("one");
  spaces_.CutAll();
  AwaitNoneLive();
  Echo("two");
  EXPECT_EQ(spaces_.dials, 2);

  spaces_.CutAll();
  AwaitNoneLive();
  spaces_.refuse = true;
  auto refused = Connect();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("refused"));
}

TEST_F(SharingTest, RequestsForAnotherServiceOrNoSpaceAreRefused) {
  Start();
  struct Case {
    std::string api, space, user, err;
  } cases[] = {
      {"http://elsewhere.example", kSpace, kUser, "the daemon works with another service"},
      {kAPI, kSpace, "user-bob", "the daemon works for another account"},
      {kAPI, kSpace, "", "the daemon works for another account"},
      {kAPI, "../../etc", kUser, "not a session ID"},
      {kAPI, "", kUser, "not a session ID"},
  };
  for (const auto& c : cases) {
    auto r = Connect(c.api, c.space, c.user);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // Garbage and overlong lines end the conversation without an answer.
  for (std::string garbage : {std::string("not json\n"), std::string(share::kMaxLine + 10, 'x')}) {
    auto fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_.data(), socket_.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    EXPECT_EQ(ReadAll(fd), "");
    ::close(fd);
  }
  EXPECT_EQ(spaces_.dials, 0);
}

// The lent channel is the client's: when the client goes, its command goes.
TEST_F(SharingTest, AClientThatGoesAwayEndsItsCommand) {
  Start();
  auto shared = Connect();
  ASSERT_TRUE(shared);
  auto ch = (*shared)->OpenSession();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->Exec("exec sleep 987.25"));
  auto running = [] {
    auto r = RunProcess({.argv = {"pgrep", "-f", "sleep 987.25"}});
    return r && r->exit_code == 0;
  };
  for (int i = 0; i < 500 && !running(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(running());
  ch->reset();
  shared->reset();
  for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running());
  // The connection stays for the next command.
  Echo("next");
  EXPECT_EQ(spaces_.dials, 1);
}

// A link that died without a word (no reset, no end of stream) is found
// out when a command comes after a quiet spell, and dialled again.
TEST_F(SharingTest, AConnectionThatStoppedAnsweringIsDialledAgain) {
  Start(10min, 0ms, 300ms);
  Echo("before");
  spaces_.FreezeAll();
  Echo("after");
  EXPECT_EQ(spaces_.dials, 2);
}

// Stopping never waits for a connection that does not answer.
TEST_F(SharingTest, StoppingFreesAConversationWaitingOnTheConnection) {
  Start(10min, 0ms, 10min);
  Echo("x");
  spaces_.FreezeAll();
  auto waiting = std::async(std::launch::async, [this] { return Connect(); });
  std::this_thread::sleep_for(200ms);  // it waits for the open's answer now
  server_.reset();
  EXPECT_FALSE(waiting.get());
}

// The daemon's connections are its account's: after it signs in as
// another, that account's commands get connections of their own.
TEST_F(SharingTest, AnotherAccountGetsConnectionsOfItsOwn) {
  Start();
  for (const char* user : {kUser, "user-bob", kUser}) {
    {
      std::lock_guard lock(user_mu_);
      user_ = user;
    }
    Echo("hi", user);
  }
  EXPECT_EQ(spaces_.dials, 2);
}

TEST_F(SharingTest, AnUnusedConnectionClosesAfterTheIdleLimit) {
  Start(200ms);
  Echo("x");
  for (int i = 0; i < 500 && conns_->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(conns_->Live(), 0u);
  Echo("y");
  EXPECT_EQ(spaces_.dials, 2);
}

}  // namespace
}  // namespace tarvale::daemon::sharing
