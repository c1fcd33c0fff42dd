/*
 * Opens an SFTP session for each copy and picks the routine that does it: single files go through
 * UploadFile and DownloadFile, directories through PushTree and PullTree, and a stream through
 * ReadTo. Each entry point first checks for a stop, then opens the session, then attaches the
 * stopper to the channel's descriptor for the length of the copy. Push opens and checks the local
 * source before it touches the connection, so a bad path costs no session.
 */
#include "apps/cli/transfer/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apps/cli/transfer/file.h"
#include "apps/cli/transfer/progress.h"
#include "apps/cli/transfer/sftp_channel.h"
#include "apps/cli/transfer/tree.h"
#include "libs/base/atomic_file.h"
#include "libs/base/context.h"
#include "libs/base/strings.h"

namespace tarvale::transfer {
namespace {

// Why the local path cannot be pushed (it is no regular file, or a directory
// without -r); an empty error when it can.
Error unpushable(int fd, const std::string& local_path, bool recursive, struct stat& st) {
  // Asks the open descriptor rather than the path, so the check describes the file that a
  // single-file push then reads. st is also the caller's source for the type and size.
  if (::fstat(fd, &st) != 0) return PathError("stat", local_path, errno);
  if (S_ISDIR(st.st_mode) && !recursive) {
    return Errorf("{} — use -r to copy a directory", PathError("open", local_path, EISDIR));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Errorf("open {}: not a regular file", local_path);
  return Error();
}

}  // namespace

Result<void> writeRemote(tunnel::SessionOpener& conn, int src_fd, const std::string& remote_path,
                         Stopper* stop) {
  if (Stopped(stop)) return Fail(ErrCanceled);
  auto sftp = OpenSftp(conn);
  if (!sftp) return Fail(sftp.error());
  // Declared after sftp and so destroyed before it: the attachment ends while the channel that
  // owns this descriptor still exists.
  Attachment attachment(stop, sftp->channel->fd());
  auto r = UploadFile(*sftp->client, src_fd, remote_path, "", {.stop = stop});
  if (!r) return Fail(r.error());
  return {};
}

Result<std::string> Push(tunnel::SessionOpener& conn, const std::string& local_path,
                         const std::string& remote_path, const CopyOptions& opts) {
  // Not blocking on a FIFO without a writer: it is refused below anyway.
  int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Errorf("open local file: {}", PathError("open", local_path, errno)));
  // Closes the source on each return below, including those taken before a session exists.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (Error bad = unpushable(fd, local_path, opts.recursive, st); !bad.Empty()) {
    return Fail(Errorf("open local file: {}", bad));
  }
  if (Stopped(opts.stop)) return Fail(ErrCanceled);
  auto sftp = OpenSftp(conn);
  if (!sftp) return Fail(sftp.error());
  Attachment attachment(opts.stop, sftp->channel->fd());
  // The tree is walked again by path; fd served only for the check above.
  if (S_ISDIR(st.st_mode)) return PushTree(*sftp->client, local_path, remote_path, opts);
  if (opts.progress) opts.progress->Start(PathBase(local_path), static_cast<uint64_t>(st.st_size));
  std::string base = PathBase(local_path);
  // A source such as "/" leaves no usable base name, so the upload is given "file" instead.
  auto r = UploadFile(*sftp->client, fd, remote_path, base.empty() || base == "/" ? "file" : base, opts, &conn,
                      static_cast<uint64_t>(st.st_size));
  if (opts.progress && r) opts.progress->Finish();
  return r;
}

Result<std::string> Pull(tunnel::SessionOpener& conn, const std::string& remote_path,
                         const std::string& local_path, const CopyOptions& opts) {
  if (Stopped(opts.stop)) return Fail(ErrCanceled);
  auto sftp = OpenSftp(conn);
  if (!sftp) return Fail(sftp.error());
  Attachment attachment(opts.stop, sftp->channel->fd());
  auto& client = *sftp->client;
  if (opts.recursive) {
    // A failed Stat or a path that is no directory falls through to the plain download, so -r also
    // works on a single file.
    if (auto st = client.Stat(remote_path); st && st->IsDir()) return PullTree(client, remote_path, local_path, opts);
  }
  return DownloadFile(client, remote_path, local_path, opts);
}

Result<void> PullToFd(tunnel::SessionOpener& conn, const std::string& remote_path, int fd, Stopper* stop) {
  if (Stopped(stop)) return Fail(ErrCanceled);
  auto sftp = OpenSftp(conn);
  if (!sftp) return Fail(sftp.error());
  Attachment attachment(stop, sftp->channel->fd());
  auto& client = *sftp->client;
  auto handle = client.Open(remote_path, tunnel::kSftpRead);
  if (!handle) return Fail(Errorf("open remote file: {}", handle.error()));
  // Chunks must be written in file order because fd may be a pipe, which cannot seek. The handle
  // is closed before the result is looked at, so a failed read gives it back too.
  auto n = client.ReadTo(*handle, fd, {.cancel_fd = CancelFd(stop), .in_order = true});
  (void)client.Close(*handle);
  if (n) return {};
  return Fail(RemoteReadError(client, remote_path, false, Errorf("download: {}", n.error())));
}

}  // namespace tarvale::transfer
