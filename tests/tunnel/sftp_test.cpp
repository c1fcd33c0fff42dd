// The SFTP client against OpenSSH's own sftp-server on a socketpair.
#include "libs/tunnel/sftp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gmock/gmock.h>

#include "tests/support/temp_dir.h"

namespace tarvale::tunnel {
namespace {

using ::testing::HasSubstr;

constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSftpServer, X_OK) != 0) GTEST_SKIP() << "no sftp-server here";
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(sv[1], 0);
      dup2(sv[1], 1);
      if (chdir(dir_.Path().c_str()) != 0) _exit(126);
      execl(kSftpServer, kSftpServer, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(sv[1]);
    fd_ = sv[0];
    auto c = SftpClient::Start(fd_);
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
  }
  void TearDown() override {
    client_.reset();
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  std::string Path(const std::string& rel) { return dir_.Path() + "/" + rel; }

  void Upload(const std::string& rel, const std::string& content, SftpTransferOptions opts) {
    std::string src = Path("src.bin");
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
  int fd_ = -1;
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
  auto r = client_->MkdirAll(Path("file/sub"));
  ASSERT_FALSE(r);
}

TEST_F(SftpTest, ErrorsCarryTheServerStatus) {
  auto st = client_->Stat(Path("missing"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrSftpNoSuchFile));
  EXPECT_THAT(st.error().Message(), HasSubstr("SSH_FX_NO_SUCH_FILE"));

  auto h = client_->Open(Path("missing/x"), kSftpWrite | kSftpCreate);
  ASSERT_FALSE(h);
  EXPECT_TRUE(Is(h.error(), ErrSftpNoSuchFile));

  auto dir = client_->Open(dir_.Path(), kSftpWrite | kSftpCreate | kSftpTruncate);
  EXPECT_FALSE(dir);
}

TEST_F(SftpTest, ALostServerEndsTransfersWithAnError) {
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  auto st = client_->Stat(Path("x"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("connection lost"));
}

}  // namespace
}  // namespace tarvale::tunnel
