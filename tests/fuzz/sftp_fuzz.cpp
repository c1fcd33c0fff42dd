// The SFTP client against a hostile server: the input is everything the
// server says (its VERSION reply, then replies with any lengths and ids),
// while the client starts, stats, resolves a path, opens a file and reads it,
// then lists a directory, reads a link and more with pipelined requests.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libs/base/atomic_file.h"
#include "libs/tunnel/sftp.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvale;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // Requests go unread into the server end: room for all of them.
  int big = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (!WriteAll(sv[1], reinterpret_cast<const char*>(data), size)) {
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
  }
  ::shutdown(sv[1], SHUT_WR);  // then the server falls silent: the client reads the end
  if (auto client = tunnel::SftpClient::Start(sv[0])) {
    auto& c = **client;
    (void)c.Stat("/workspace/a");
    (void)c.RealPath(".");
    if (auto handle = c.Open("/workspace/a", tunnel::kSftpRead)) {
      const int out = ::memfd_create("sftp-fuzz", MFD_CLOEXEC);
      (void)c.ReadTo(*handle, out, {.chunk = 4096, .in_flight = 4});
      ::close(out);
      (void)c.Close(*handle);
    }
    size_t entries = 0;
    c.ListDirAsync("/workspace", [&](Result<std::vector<tunnel::SftpEntry>> e) { entries += e ? e->size() : 0; });
    c.ReadlinkAsync("/workspace/link", [](Result<std::string>) {});
    c.ReadAsync("handle", 0, 4096, [](Result<std::string>) {});
    c.LstatAsync("/workspace/b", [](Result<tunnel::SftpAttrs>) {});
    c.RenameAsync("/workspace/.b.tmp", "/workspace/b", [](Result<void>) {});
    (void)c.Run();
  }
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
