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
};

// Open flags of the protocol.
enum SftpOpenFlags : uint32_t {
  kSftpRead = 0x01,
  kSftpWrite = 0x02,
  kSftpCreate = 0x08,
  kSftpTruncate = 0x10,
};

struct SftpTransferOptions {
  // Bytes per request; 0 takes the server's limits when it announces them,
  // else 32 KiB, the size every server must accept.
  uint32_t chunk = 0;
  int in_flight = 64;  // requests awaiting their reply
};

class SftpClient {
 public:
  // Sends the protocol's INIT on fd (not owned; blocking) and checks the reply.
  static Result<std::unique_ptr<SftpClient>> Start(int fd);

  Result<SftpAttrs> Stat(const std::string& path);
  Result<void> Mkdir(const std::string& path);
  // Creates path and its missing parents; existing directories are fine.
  Result<void> MkdirAll(const std::string& path);

  // Opens a file and returns its handle. No attributes are sent, so the
  // server applies its default permissions to new files.
  Result<std::string> Open(const std::string& path, uint32_t flags);
  Result<void> Close(const std::string& handle);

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
  // One request, one reply.
  Result<Packet> RoundTrip(const std::string& packet, uint32_t id);
  Result<void> ExpectStatusOk(const std::string& packet, uint32_t id);
  uint32_t NextId() { return next_id_++; }

  int fd_;
  uint32_t next_id_ = 1;
  std::string inbuf_;
  size_t inpos_ = 0;
  uint64_t max_read_ = 0, max_write_ = 0;  // 0: not announced
};

}  // namespace tarvale::tunnel
