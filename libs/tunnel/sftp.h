// A small SFTP (version 3) client over any connected byte stream, with many
// read or write requests in flight so that transfers are not bound by the
// round-trip time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/error.h"

namespace tarvale::tunnel {

// Causes of status errors, reachable with Is().
extern const Error ErrSftpNoSuchFile;
extern const Error ErrSftpPermissionDenied;

struct SftpAttrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> permissions;
  bool IsDir() const { return permissions && (*permissions & 0170000) == 0040000; }
  bool IsSymlink() const { return permissions && (*permissions & 0170000) == 0120000; }
};

// Open flags of the protocol.
enum SftpOpenFlags : uint32_t {
  kSftpRead = 0x01,
  kSftpWrite = 0x02,
  kSftpCreate = 0x08,
  kSftpTruncate = 0x10,
  kSftpExclusive = 0x20,
};

struct SftpTransferOptions {
  // Bytes per request; 0 takes the server's limits when it announces them,
  // else 32 KiB, the size every server must accept.
  uint32_t chunk = 0;
  int in_flight = 64;  // requests awaiting their reply
  // Once this descriptor is readable the transfer sends no more requests,
  // collects the replies it is owed, so that the client stays usable for the
  // cleanup, and fails with ErrCanceled.
  int cancel_fd = -1;
};

class SftpClient {
 public:
  // Sends the protocol's INIT on fd (not owned; blocking) and checks the reply.
  static Result<std::unique_ptr<SftpClient>> Start(int fd);

  Result<SftpAttrs> Stat(const std::string& path);
  // Stat without following a final symbolic link.
  Result<SftpAttrs> Lstat(const std::string& path);
  // The server's absolute form of path, symbolic links resolved.
  Result<std::string> RealPath(const std::string& path);
  Result<void> Mkdir(const std::string& path);
  // Creates path and its missing parents; existing directories are fine.
  Result<void> MkdirAll(const std::string& path);

  // Opens a file and returns its handle. A new file gets mode less the
  // server's umask; without a mode, the server's default permissions.
  Result<std::string> Open(const std::string& path, uint32_t flags,
                           std::optional<uint32_t> mode = std::nullopt);
  Result<void> Close(const std::string& handle);
  // Sets an open file's permissions exactly (no umask applies).
  Result<void> SetPermissions(const std::string& handle, uint32_t mode);
  Result<void> Remove(const std::string& path);
  // Moves from over to, replacing an existing file: atomically when the
  // server offers posix-rename@openssh.com.
  Result<void> Rename(const std::string& from, const std::string& to);
  bool HasPosixRename() const { return posix_rename_; }

  // Writes everything readable from src_fd to the file from offset 0.
  // Returns the number of bytes written.
  Result<uint64_t> WriteFrom(const std::string& handle, int src_fd,
                             const SftpTransferOptions& opts = {});
  // Reads the file until its end and stores it into dst_fd at the same offsets.
  Result<uint64_t> ReadTo(const std::string& handle, int dst_fd,
                          const SftpTransferOptions& opts = {});

 private:
  struct Packet;
  explicit SftpClient(int fd) : fd_(fd) {}
  Result<void> ReadLimits();
  Result<void> Send(const std::string& packet);
  Result<Packet> Receive();
  // Waits until a reply can be received; false when cancel_fd became readable first.
  bool AwaitReply(int cancel_fd);
  // One request, one reply.
  Result<Packet> RoundTrip(const std::string& packet, uint32_t id);
  // STAT or LSTAT (the request type given).
  Result<SftpAttrs> StatWith(uint8_t type, const std::string& path);
  Result<void> ExpectStatusOk(const std::string& packet, uint32_t id);
  uint32_t NextId() { return next_id_++; }

  int fd_;
  uint32_t next_id_ = 1;
  std::string inbuf_;
  size_t inpos_ = 0;
  uint64_t max_read_ = 0, max_write_ = 0;  // 0: not announced
  bool posix_rename_ = false;
};

}  // namespace tarvale::tunnel
