// The SFTP client against OpenSSH's own sftp-server on a socketpair.
#include "libs/tunnel/sftp.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gmock/gmock.h>

#include "libs/base/atomic_file.h"
#include "libs/base/context.h"
#include "tests/support/temp_dir.h"
#include "tests/support/random_bytes.h"

namespace tarvale::tunnel {
namespace {

using ::testing::HasSubstr;

// Drives the SFTP client against a real sftp-server child process, and at the end against replies
// written out in advance. The fixture joins client and child by a socketpair; a relay thread can
// sit between them and replace the server's first reply, so that the client sees no extensions.
// Files live in a temporary directory that both sides reach directly, which lets a test check the
// disk without going through the client. Connect and Disconnect can be repeated within a test, and
// the order of the steps in Disconnect is what keeps it from hanging.
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

using ::tarvale::testing::RandomBytes;

std::string Slurp(const std::string& path) {
  // A file that cannot be opened yields an empty string, just as an empty file does.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Passes bytes both ways but answers INIT with a bare VERSION 3, as a server
// without OpenSSH's extensions would.
void RelayHidingExtensions(int client, int server) {
  std::string version;  // the server's reply to INIT, until replaced
  bool replaced = false;
  char buf[64 * 1024];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  while (::poll(fds, 2, -1) > 0) {
    // Tests for any event, not only POLLIN, so that a hang-up also leads to the read that returns
    // 0 and ends the loop.
    if (fds[0].revents) {
      ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0 || !WriteAll(server, buf, static_cast<size_t>(n))) break;
    }
    if (fds[1].revents) {
      ssize_t n = read(server, buf, sizeof buf);
      if (n <= 0) break;
      if (replaced) {
        if (!WriteAll(client, buf, static_cast<size_t>(n))) break;
        continue;
      }
      // The reply may arrive in pieces, so bytes are gathered until the length prefix and then the
      // whole packet are there.
      version.append(buf, static_cast<size_t>(n));
      if (version.size() < 4) continue;
      size_t len = 0;
      // The prefix is big-endian and does not count itself: bytes 0, 0, 1, 4 give 260, so 264
      // bytes must have arrived.
      for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<uint8_t>(version[i]);
      if (version.size() < 4 + len) continue;
      static const char kBare[] = {0, 0, 0, 5, 2, 0, 0, 0, 3};
      // Whatever followed the packet in the same read belongs to the stream and is passed on
      // behind the replacement.
      std::string rest = version.substr(4 + len);
      if (!WriteAll(client, kBare, sizeof kBare) || !WriteAll(client, rest.data(), rest.size())) {
        break;
      }
      replaced = true;
    }
  }
  // Passes the end on to both sides, so neither the server nor the client is left waiting for
  // input.
  shutdown(server, SHUT_WR);
  shutdown(client, SHUT_WR);
}

class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip also leaves out the test body. TearDown still runs, and finds no client and every
    // descriptor and pid at -1.
    if (access(kSftpServer, X_OK) != 0) GTEST_SKIP() << "no sftp-server here";
    Connect(false);
  }
  void TearDown() override { Disconnect(); }

  // A fresh sftp-server and a client on it, with the server's extensions
  // hidden from the client on request.
  void Connect(bool hide_extensions) {
    // Ends the previous server first, which lets a test call Connect again in the middle.
    Disconnect();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // The copies made by dup2 do not carry close-on-exec, so only stdin and stdout survive the
      // exec. An inherited sv[0] would keep the server from seeing end of input.
      dup2(sv[1], 0);
      dup2(sv[1], 1);
      if (chdir(dir_.Path().c_str()) != 0) _exit(126);
      execl(kSftpServer, kSftpServer, static_cast<char*>(nullptr));
      // _exit leaves without running the test program's exit handlers or flushing its buffers a
      // second time in the child.
      _exit(127);
    }
    // With the parent's copy closed, the child holds the last one, and its death shows up as end
    // of file on fd_.
    close(sv[1]);
    fd_ = sv[0];
    int client_fd = fd_;
    if (hide_extensions) {
      int cv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cv), 0);
      // The client now talks to cv[0], while the relay thread owns cv[1] and closes it when done.
      // fd_ still belongs to the fixture, which closes it after the join.
      client_fd = relay_fd_ = cv[0];
      relay_ = std::jthread([client = cv[1], server = fd_] {
        RelayHidingExtensions(client, server);
        close(client);
      });
    }
    auto c = SftpClient::Start(client_fd);
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
  }
  void Disconnect() {
    client_.reset();
    if (relay_fd_ >= 0) {
      // Wakes the relay out of its endless poll, without which the join would hang.
      shutdown(relay_fd_, SHUT_RDWR);
      relay_.join();
      close(relay_fd_);
      relay_fd_ = -1;
    }
    // This close is the server's end of input and makes it exit; waiting for the pid before it
    // would block.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Path(const std::string& rel) { return dir_.Path() + "/" + rel; }

  void Upload(const std::string& rel, const std::string& content, SftpTransferOptions opts) {
    std::string src = Path("src.bin");
    // The temporary stream is destroyed at the end of the statement, so the content is on file
    // before it is opened for reading.
    std::ofstream(src, std::ios::binary) << content;
    int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    auto h = client_->Open(Path(rel), kSftpWrite | kSftpCreate | kSftpTruncate);
    ASSERT_TRUE(h) << h.error().Message();
    auto n = client_->WriteFrom(*h, fd, opts);
    close(fd);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, content.size());
    ASSERT_TRUE(client_->Close(*h));
  }

  testing::TempDir dir_;
  pid_t pid_ = -1;
  int fd_ = -1;  // to the server
  int relay_fd_ = -1;
  std::jthread relay_;
  std::unique_ptr<SftpClient> client_;
};

TEST_F(SftpTest, RoundTripsAcrossChunkShapes) {
  struct Case {
    size_t size;
    SftpTransferOptions opts;
  } cases[] = {
      {0, {}},
      {1, {}},
      {3 * 1024 * 1024 + 17, {}},
      // Not a multiple of anything, few requests in flight.
      {1000 * 1000 + 1, {.chunk = 999, .in_flight = 3}},
      // Larger than the server answers at once: replies come back short.
      {5 * 1024 * 1024 + 5, {.chunk = 1024 * 1024, .in_flight = 4}},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // A new seed per case, so bytes left over from the previous file cannot pass for the right
    // ones. With 1000001 bytes in chunks of 999, 1001 full chunks cover 999999 and the last
    // request carries 2.
    std::string content = RandomBytes(c.size, seed++);
    Upload("up.bin", content, c.opts);
    EXPECT_EQ(Slurp(Path("up.bin")), content);

    auto h = client_->Open(Path("up.bin"), kSftpRead);
    ASSERT_TRUE(h) << h.error().Message();
    std::string dst = Path("down.bin");
    int fd = open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto n = client_->ReadTo(*h, fd, c.opts);
    close(fd);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.size);
    EXPECT_TRUE(Slurp(dst) == content);
    ASSERT_TRUE(client_->Close(*h));
  }
}

TEST_F(SftpTest, UploadTruncatesAnExistingFile) {
  Upload("f", std::string(10000, 'x'), {});
  // Without truncation the file would keep 9995 of the old bytes after the new five.
  Upload("f", "short", {});
  EXPECT_EQ(Slurp(Path("f")), "short");
}

TEST_F(SftpTest, MkdirAllMakesMissingParentsAndAcceptsExisting) {
  ASSERT_TRUE(client_->MkdirAll(Path("a/b/c")));
  EXPECT_TRUE(std::filesystem::is_directory(Path("a/b/c")));
  EXPECT_TRUE(client_->MkdirAll(Path("a/b")));  // already there
  // Relative paths start in the server's directory.
  ASSERT_TRUE(client_->MkdirAll("rel/x"));
  EXPECT_TRUE(std::filesystem::is_directory(Path("rel/x")));

  std::ofstream(Path("file")) << "x";
  // A regular file stands where a parent directory is needed, so this must fail and not count as
  // already existing.
  auto r = client_->MkdirAll(Path("file/sub"));
  ASSERT_FALSE(r);
}

TEST_F(SftpTest, ErrorsCarryTheServerStatus) {
  auto st = client_->Stat(Path("missing"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrSftpNoSuchFile));
  EXPECT_THAT(st.error().Message(), HasSubstr("SSH_FX_NO_SUCH_FILE"));

  // Create makes the file but not its missing parent directory, hence the same status as for Stat.
  auto h = client_->Open(Path("missing/x"), kSftpWrite | kSftpCreate);
  ASSERT_FALSE(h);
  EXPECT_TRUE(Is(h.error(), ErrSftpNoSuchFile));

  auto dir = client_->Open(dir_.Path(), kSftpWrite | kSftpCreate | kSftpTruncate);
  EXPECT_FALSE(dir);
}

TEST_F(SftpTest, RenameReplacesAnExistingFile) {
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "plain RENAME" : "posix-rename");
    Connect(hidden);
    EXPECT_EQ(client_->HasPosixRename(), !hidden);
    Upload("from", "new", {});
    Upload("to", "old", {});
    // Plain RENAME in SFTP version 3 refuses an existing target, so in the second round the client
    // has to replace the file by other means.
    ASSERT_TRUE(client_->Rename(Path("from"), Path("to")));
    EXPECT_EQ(Slurp(Path("to")), "new");
    EXPECT_FALSE(std::filesystem::exists(Path("from")));
    // Onto nothing.
    ASSERT_TRUE(client_->Rename(Path("to"), Path("fresh")));
    EXPECT_EQ(Slurp(Path("fresh")), "new");
    // Clears the name for the next round, which again needs a target that does not exist.
    std::filesystem::remove(Path("fresh"));
  }
}

TEST_F(SftpTest, AStoppedTransferCollectsItsRepliesAndLeavesTheClientUsable) {
  std::string content = RandomBytes(1024 * 1024, 9);
  std::ofstream(Path("remote.bin"), std::ios::binary) << content;
  std::ofstream(Path("local.bin"), std::ios::binary) << content;
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    std::string written = Path(upload ? "up.bin" : "down.bin");
    auto h = upload ? client_->Open(written, kSftpWrite | kSftpCreate | kSftpTruncate)
                    : client_->Open(Path("remote.bin"), kSftpRead);
    ASSERT_TRUE(h) << h.error().Message();
    int local = upload ? open(Path("local.bin").c_str(), O_RDONLY | O_CLOEXEC)
                       : open(written.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int cancel = eventfd(0, EFD_CLOEXEC);
    // The server holds still until the stop, so requests are in flight when it comes.
    kill(pid_, SIGSTOP);
    int status;
    // WUNTRACED returns once the child has really stopped; kill alone only sends the signal.
    waitpid(pid_, &status, WUNTRACED);
    std::jthread stopper([&] {
      int queued = 0;
      // SIOCOUTQ counts bytes sent on fd_ that the server has not read. Anything above 0 shows
      // that a request is waiting; the loop gives up after about 10 s.
      for (int i = 0; i < 10000 && ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      uint64_t one = 1;
      (void)!write(cancel, &one, sizeof one);
      // Resumes the server only after the cancel is written, so its replies come when the transfer
      // has already been told to stop.
      kill(pid_, SIGCONT);
    });
    // Four chunks of 32 KiB put at most 128 KiB in flight out of 1 MiB, so a stopped transfer is
    // clearly short of the whole.
    SftpTransferOptions opts{.chunk = 32 * 1024, .in_flight = 4, .cancel_fd = cancel};
    auto n = upload ? client_->WriteFrom(*h, local, opts) : client_->ReadTo(*h, local, opts);
    stopper.join();
    close(local);
    close(cancel);
    ASSERT_FALSE(n) << "the transfer did not stop";
    EXPECT_TRUE(Is(n.error(), ErrCanceled)) << n.error().Message();
    auto size = std::filesystem::file_size(written);
    EXPECT_LT(size, content.size());
    // The writes already sent were carried out.
    if (upload) {
      EXPECT_GT(size, 0u);
    }
    // Every reply owed was read: the next requests get their own.
    EXPECT_TRUE(client_->Close(*h));
    // A reply left unread would be taken for the answer to this request or to the Close before it.
    EXPECT_TRUE(client_->Stat(Path("remote.bin")));
  }
}

TEST_F(SftpTest, ALostServerEndsTransfersWithAnError) {
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  // The child has been waited for already; with -1 Disconnect does not wait for that pid again.
  pid_ = -1;
  auto st = client_->Stat(Path("x"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("connection lost"));
}

}  // namespace
}  // namespace tarvale::tunnel

namespace tarvale::tunnel {
namespace {

// A server that lies: its whole side of the conversation written up front,
// then silence. Every lie ends the operation with a clear error.
std::string Packet(uint8_t type, const std::string& body) {
  // The length counts the type byte and the body but not its own four bytes: a 4-byte body gives
  // 5, and 9 bytes in all.
  const uint32_t len = static_cast<uint32_t>(body.size() + 1);
  std::string out = {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                     static_cast<char>(len), static_cast<char>(type)};
  return out + body;
}
std::string U32(uint32_t v) {
  // Big-endian: 1000 becomes the bytes 0, 0, 3, 232.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A length followed by the bytes, so "h" takes five bytes.
std::string Str(const std::string& s) { return U32(static_cast<uint32_t>(s.size())) + s; }

TEST(SftpHostileServerTest, LiesEndInClearErrors) {
  const std::string version = Packet(2, U32(3));
  // Request numbers are fixed in advance: Open or Stat is the client's first request and gets 1,
  // and the read after an Open gets 2.
  const std::string handle = Packet(102, U32(1) + Str("h"));  // the reply to OPEN (request 1)
  struct Case {
    std::string name, server;
    bool read;  // open and read the file, else stat it
    std::string error;
  } cases[] = {
      {"a length beyond any packet", version + U32(0x7fffffff) + "x", false, "sftp: reply of a bad length"},
      {"a reply to a request never sent", version + Packet(105, U32(99) + U32(0)), false,
       "sftp: reply to an unknown request"},
      {"attributes shorter than their flags say", version + Packet(105, U32(1) + U32(0x1)), false,
       "sftp: malformed reply from the server"},
      {"a reply cut off by the end of the connection", version + Packet(105, U32(1)).substr(0, 7), false,
       "sftp: connection lost"},
      {"more data than asked for", version + handle + Packet(103, U32(2) + Str(std::string(9, 'd'))), true,
       "sftp: malformed reply from the server"},
      {"a data length beyond its packet", version + handle + Packet(103, U32(2) + U32(1000) + "dd"), true,
       "sftp: malformed reply from the server"},
  };
  // The lies in numbers: the cut-off reply is 9 bytes long and stops after 7, inside its request
  // number; the oversized one brings 9 bytes where 4 were asked for; another announces 1000 bytes
  // and holds 2.
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Nobody reads yet, but the few bytes fit in the socket buffer. Ending the sending side
    // afterwards gives the client end of file where it would otherwise wait.
    ASSERT_TRUE(WriteAll(sv[1], c.server.data(), c.server.size()));
    ::shutdown(sv[1], SHUT_WR);
    auto client = SftpClient::Start(sv[0]);
    // The version reply is honest in each case, so Start has to succeed and the error can come
    // only from the operation under test.
    ASSERT_TRUE(client) << c.name << ": " << client.error().Message();
    Error err;
    if (c.read) {
      auto h = (*client)->Open("/f", kSftpRead);
      ASSERT_TRUE(h) << c.name << ": " << h.error().Message();
      const int file = ::memfd_create("lie", MFD_CLOEXEC);
      // One request of 4 bytes at a time, so the prepared reply numbered 2 answers exactly this
      // read.
      auto r = (*client)->ReadTo(*h, file, {.chunk = 4, .in_flight = 1});
      ::close(file);
      ASSERT_FALSE(r) << c.name;
      err = r.error();
    } else {
      auto r = (*client)->Stat("/f");
      ASSERT_FALSE(r) << c.name;
      err = r.error();
    }
    EXPECT_EQ(err.Message(), c.error) << c.name;
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

}  // namespace
}  // namespace tarvale::tunnel
