// A small SFTP (version 3) client over any connected byte stream, with many
// read or write requests in flight so that transfers are not bound by the
// round-trip time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One entry of a directory listing; the attributes do not follow a final
// symbolic link.
struct SftpEntry {
  std::string name;
  SftpAttrs attrs;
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
  // Told the bytes done so far (written and acknowledged, or read and
  // stored) after each reply.
  std::function<void(uint64_t)> on_progress;
  // ReadTo a descriptor that cannot seek (a pipe, a terminal): replies are
  // held until the bytes before them were written, then written in order.
  bool in_order = false;
};

template <typename T>
using SftpThen = std::function<void(Result<T>)>;

class SftpClient {
 public:
  // Sends the protocol's INIT on fd (not owned; blocking) and checks the reply.
  static Result<std::unique_ptr<SftpClient>> Start(int fd);
  ~SftpClient();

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
  // The largest requests the server takes (its limits, else the sizes every
  // server must accept).
  uint32_t WriteChunk() const;
  uint32_t ReadChunk() const;

  // Writes everything readable from src_fd to the file from offset 0.
  // Returns the number of bytes written.
  Result<uint64_t> WriteFrom(const std::string& handle, int src_fd,
                             const SftpTransferOptions& opts = {});
  // Writes bytes [begin, end) of src_fd (read where they lie, so several
  // clients can share one source) to the same offsets of the file. Returns
  // the number of bytes written.
  Result<uint64_t> WriteRange(const std::string& handle, int src_fd, uint64_t begin, uint64_t end,
                              const SftpTransferOptions& opts = {});
  // Reads the file until its end and stores it into dst_fd at the same offsets.
  Result<uint64_t> ReadTo(const std::string& handle, int dst_fd,
                          const SftpTransferOptions& opts = {});

  // Pipelined requests, for many small steps at once (a tree of files). Each
  // *Async call queues one request and returns; Run sends the queue, at most
  // a window of requests (and of bytes) awaiting replies at a time, and calls
  // each request's callback with its outcome. Callbacks may queue more; Run
  // returns once nothing is queued or awaited, or the connection failed (the
  // callbacks left are then dropped uncalled). Not to be mixed with the
  // blocking calls above while requests are under way.
  void OpenAsync(const std::string& path, uint32_t flags, std::optional<uint32_t> mode,
                 SftpThen<std::string> then);
  void CloseAsync(const std::string& handle, SftpThen<void> then);
  void WriteAsync(const std::string& handle, uint64_t offset, std::string_view data, SftpThen<void> then);
  // The bytes read; empty at the end of the file.
  void ReadAsync(const std::string& handle, uint64_t offset, uint32_t len, SftpThen<std::string> then);
  void SetPermissionsAsync(const std::string& handle, uint32_t mode, SftpThen<void> then);
  void SetPathPermissionsAsync(const std::string& path, uint32_t mode, SftpThen<void> then);
  void MkdirAsync(const std::string& path, uint32_t mode, SftpThen<void> then);
  void StatAsync(const std::string& path, SftpThen<SftpAttrs> then);
  void LstatAsync(const std::string& path, SftpThen<SftpAttrs> then);
  void RemoveAsync(const std::string& path, SftpThen<void> then);
  // As Rename.
  void RenameAsync(const std::string& from, const std::string& to, SftpThen<void> then);
  // A symbolic link at link_path whose text is target.
  void SymlinkAsync(const std::string& target, const std::string& link_path, SftpThen<void> then);
  void ReadlinkAsync(const std::string& path, SftpThen<std::string> then);
  // Every entry of a directory but "." and "..".
  void ListDirAsync(const std::string& path, SftpThen<std::vector<SftpEntry>> then);
  // When cancel_fd becomes readable, on_cancel runs once and Run goes on
  // (for the callbacks to clean up).
  Result<void> Run(int cancel_fd = -1, const std::function<void()>& on_cancel = {});

 private:
  struct Packet;
  explicit SftpClient(int fd);
  Result<void> ReadLimits();
  Result<void> Send(const std::string& packet);
  Result<Packet> Receive();
  // Waits until a reply can be received; false when cancel_fd became readable first.
  bool AwaitReply(int cancel_fd);
  // The next reply to one of the pipelined requests, taken out of in_flight
  // with what was kept for it; a cancel seen while waiting sets first_error.
  template <class Kept>
  Result<std::pair<Packet, Kept>> NextReply(std::map<uint32_t, Kept>& in_flight, int cancel_fd, Error& first_error);
  // One request, one reply.
  Result<Packet> RoundTrip(const std::string& packet, uint32_t id);
  Result<uint64_t> WriteSpan(const std::string& handle, int src_fd, uint64_t begin, std::optional<uint64_t> end,
                             const SftpTransferOptions& opts);
  // STAT or LSTAT (the request type given).
  Result<SftpAttrs> StatWith(uint8_t type, const std::string& path);
  Result<void> ExpectStatusOk(const std::string& packet, uint32_t id);
  uint32_t NextId() { return next_id_++; }
  // Queues a request; `cost` counts against the window's bytes.
  void Queue(uint32_t id, std::string packet, size_t cost, std::function<void(Result<Packet>)> done);
  void QueueStatus(uint32_t id, std::string packet, SftpThen<void> then);
  void StatWithAsync(uint8_t type, const std::string& path, SftpThen<SftpAttrs> then);


  int fd_;
  uint32_t next_id_ = 1;
  std::string inbuf_;
  size_t inpos_ = 0;
  uint64_t max_read_ = 0, max_write_ = 0;  // 0: not announced
  bool posix_rename_ = false;
  struct Async;
  std::unique_ptr<Async> async_;  // the queue and the callbacks awaiting replies
};

}  // namespace tarvale::tunnel
