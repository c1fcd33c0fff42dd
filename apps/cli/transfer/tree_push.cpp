// Pushing a tree: directories made level by level, files many at once,
// links, then the directories' own modes.
#include "apps/cli/transfer/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "apps/cli/transfer/progress.h"
#include "apps/cli/transfer/temp_name.h"
#include "apps/cli/transfer/tree_plan.h"
#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"

namespace tarvale::transfer {
namespace {

// One file of a push under way.
struct PushJob {
  const Item* item;
  std::string target, temp, handle;
  int fd = -1;
  // open says that the server holds a handle Abandon must close; finished keeps the closing steps
  // in Pump from running twice.
  bool open = false, failed = false, finished = false;
  uint64_t next = 0;
  int outstanding = 0;
  ~PushJob() {
    if (fd >= 0) ::close(fd);
  }
};

// The files of one push, many under way at once (FileQueue::Run).
class TreePusher : public FileQueue {
 public:
  TreePusher(tunnel::SftpClient& client, const std::string& local_root, const std::string& dest,
             const CopyOptions& opts, Outcome& out, uint64_t total)
      : FileQueue(out, [this](const Item& item) { Start(item); }),
        c_(client), local_(local_root), dest_(dest), opts_(opts), out_(out), total_(total),
        chunk_(client.WriteChunk()) {}

 private:
  void Start(const Item& item) {
    auto job = std::make_shared<PushJob>();
    job->item = &item;
    const std::string path = JoinRel(local_, item.rel);
    // The walk saw a regular file here, but it may have been replaced since: O_NOFOLLOW refuses a
    // link, and O_NONBLOCK keeps the open from hanging on a FIFO.
    job->fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (job->fd < 0) return out_.Fail(PathError("open", path, errno));
    job->target = JoinRel(dest_, item.rel);
    job->temp = RemoteTempName(job->target);
    // From here on the job has to reach Done, which gives its place in the queue back. The return
    // above comes before the file is counted.
    Started();
    if (opts_.progress) opts_.progress->Start(item.rel, total_);
    // A new file's temporary is the owner's alone until its mode is set.
    c_.OpenAsync(job->temp, tunnel::kSftpWrite | tunnel::kSftpCreate | tunnel::kSftpExclusive, 0600,
                 [this, job](Result<std::string> h) {
                   // Creation is exclusive, so after a failed open there is no temporary known to
                   // be this job's, and Done is enough.
                   if (!h) {
                     out_.Fail(Errorf("create remote file {}: {}", job->target, h.error()));
                     return Done(job);
                   }
                   job->handle = std::move(*h);
                   job->open = true;
                   Pump(job);
                 });
  }

  void Pump(const std::shared_ptr<PushJob>& job) {
    const uint64_t size = job->item->size;
    // Each pass reads one chunk and sends it, up to kRequestsPerFile unanswered writes. With 100
    // bytes listed and a chunk of 40 the writes are 40, 40 and 20. Bytes added to the file after
    // the walk are not sent.
    while (!out_.stop && !job->failed && job->outstanding < kRequestsPerFile && job->next < size) {
      std::string data(static_cast<size_t>(std::min<uint64_t>(chunk_, size - job->next)), '\0');
      ssize_t n = ::pread(job->fd, data.data(), data.size(), static_cast<off_t>(job->next));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        job->failed = true;
        out_.Fail(PathError("read", JoinRel(local_, job->item->rel), errno));
        break;
      }
      if (n == 0) {  // the file shrank: what there was is copied
        job->next = size;
        break;
      }
      // pread may return less than asked; next moves by n, so the rest is read on the next pass.
      data.resize(static_cast<size_t>(n));
      ++job->outstanding;
      const uint64_t offset = job->next;
      job->next += static_cast<uint64_t>(n);
      c_.WriteAsync(job->handle, offset, data, [this, job, n](Result<void> r) {
        --job->outstanding;
        if (!r) {
          job->failed = true;
          out_.Fail(Errorf("upload {}: {}", job->target, r.error()));
        } else if (opts_.progress) {
          opts_.progress->Add(static_cast<uint64_t>(n));
        }
        Pump(job);
      });
    }
    // The handle must stay open while writes are unanswered, even after a failure; the last answer
    // calls Pump again and gets past this line. An empty file comes here straight from the open.
    if (job->outstanding > 0 || job->finished) return;
    job->finished = true;
    if (job->failed || out_.stop) return Abandon(job);
    // The mode is set on the temporary, before the final name is touched. The close is queued
    // without waiting for it; a failure recorded by the time the close is answered shows there as
    // out_.stop and prevents the rename.
    c_.SetPermissionsAsync(job->handle, job->item->mode, [this, job](Result<void> r) {
      if (!r) out_.Fail(Errorf("create remote file {}: {}", job->target, r.error()));
    });
    c_.CloseAsync(job->handle, [this, job](Result<void> r) {
      // The handle counts as gone whatever the answer, so that Abandon does not close it a second
      // time.
      job->open = false;
      if (!r) out_.Fail(Errorf("close remote file {}: {}", job->target, r.error()));
      // The stop may come from another file; this one is then dropped too instead of being renamed
      // into a failed copy.
      if (out_.stop) return Abandon(job);
      c_.RenameAsync(job->temp, job->target, [this, job](Result<void> r) {
        if (!r) {
          out_.Fail(Errorf("close remote file: rename {}: {}", job->target, r.error()));
          return Abandon(job);
        }
        Done(job);
      });
    });
  }

  // Closes and removes the temporary; the target stays as it was.
  void Abandon(const std::shared_ptr<PushJob>& job) {
    // The answer to the remove is ignored: the first error is already in out_, and Done must run
    // either way so that the queue's count stays right.
    auto remove = [this, job] { c_.RemoveAsync(job->temp, [this, job](Result<void>) { Done(job); }); };
    if (!job->open) return remove();
    job->open = false;
    // The remove waits for the close to be answered, as some servers refuse to delete an open
    // file.
    c_.CloseAsync(job->handle, [remove](Result<void>) { remove(); });
  }

  void Done(const std::shared_ptr<PushJob>& job) {
    // fd is reset so that the destructor does not close it again. Ended comes last, as it may
    // start the next file.
    if (job->fd >= 0) ::close(job->fd);
    job->fd = -1;
    Ended();
  }

  tunnel::SftpClient& c_;
  const std::string local_, dest_;
  const CopyOptions& opts_;
  Outcome& out_;
  const uint64_t total_;
  const uint32_t chunk_;
};

using DirLevels = std::vector<std::vector<const Item*>>;

// Directories open to their owner while filled; their own modes at the end.
Result<void> MakeRemoteDirs(tunnel::SftpClient& client, const DirLevels& levels, const std::string& dest,
                            const CopyOptions& opts, Outcome& out) {
  // Level 0 is included, unlike in MakeLocalDirs: this is where dest itself is made.
  for (const auto& level : levels) {
    for (const Item* d : level) {
      const std::string path = JoinRel(dest, d->rel);
      client.MkdirAsync(path, 0700, [&client, &out, path](Result<void> made) {
        if (made) return;
        // A failed mkdir may just mean that the directory exists, which SFTP servers often report
        // as a plain failure, so the path is looked up. Lstat does not follow links, so a link to
        // a directory does not pass for one.
        client.LstatAsync(path, [&out, path, made](Result<tunnel::SftpAttrs> a) {
          if (a && a->IsDir()) return;
          // If the lookup fails as well, mkdir's own error is the one reported.
          out.Fail(a ? Errorf("mkdir {}: not a directory", path) : Errorf("mkdir {}: {}", path, made.error()));
        });
      });
    }
    if (auto r = RunBatch(client, opts, out); !r) return r;
  }
  return {};
}

// Queued beside the files: each link under a temporary name, renamed into place.
void QueueRemoteLinks(tunnel::SftpClient& client, const std::vector<Item>& items, const std::string& dest,
                      Outcome& out) {
  for (const auto& i : items) {
    if (i.kind != Kind::kLink || out.stop) continue;
    const std::string target = JoinRel(dest, i.rel), temp = RemoteTempName(target);
    client.SymlinkAsync(i.link, temp, [&client, &out, target, temp](Result<void> made) {
      if (!made) return out.Fail(Errorf("symlink {}: {}", target, made.error()));
      // Sent from the symlink's callback, so the temporary exists by the time it is renamed.
      client.RenameAsync(temp, target, [&client, &out, target, temp](Result<void> moved) {
        if (moved) return;
        out.Fail(Errorf("symlink {}: {}", target, moved.error()));
        client.RemoveAsync(temp, [](Result<void>) {});
      });
    });
  }
}

// Deepest first: a parent's own mode may bar the way to its children.
Result<void> SetRemoteDirModes(tunnel::SftpClient& client, const DirLevels& levels, const std::string& dest,
                               const CopyOptions& opts, Outcome& out) {
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    for (const Item* d : *level) {
      const std::string path = JoinRel(dest, d->rel);
      client.SetPathPermissionsAsync(path, d->mode, [&out, path](Result<void> r) {
        if (!r) out.Fail(Errorf("chmod {}: {}", path, r.error()));
      });
    }
    // Modes are set by path, so a parent closed to its owner would block its children. Waiting
    // here puts "a/b" before "a", where a single batch could be run in either order.
    if (auto r = RunBatch(client, opts, out); !r) return r;
  }
  return {};
}

// The remote directory the tree goes to, its parents made.
Result<std::string> RemoteDestination(tunnel::SftpClient& client, const std::string& local_root,
                                      const std::string& remote) {
  auto existing = client.Stat(remote.empty() ? "." : remote);
  // An empty remote is looked up as ".", so when that is a directory a source "proj" goes to
  // "proj".
  std::string dest = TreeDestination(local_root, remote, existing && existing->IsDir());
  const std::string parent = PathDir(dest);
  // dest itself is left to MakeRemoteDirs. "." and "/" need no making, and a parent equal to dest
  // means there is nothing above it.
  if (parent != "." && parent != "/" && parent != dest) {
    if (auto r = client.MkdirAll(parent); !r) return Fail(Errorf("mkdir {}: {}", parent, r.error()));
  }
  return dest;
}

}  // namespace

Result<std::string> PushTree(tunnel::SftpClient& client, const std::string& local_root, const std::string& remote,
                             const CopyOptions& opts) {
  struct stat st {};
  if (::stat(local_root.c_str(), &st) != 0) return Fail(Errorf("open local file: {}", PathError("stat", local_root, errno)));
  std::vector<std::string> skipped;
  // The local tree is read whole before the server is changed, so an unreadable directory fails
  // the push with nothing made remotely.
  auto items = WalkLocal(local_root, st.st_mode & 07777, skipped);
  if (!items) return Fail(Errorf("open local file: {}", items.error()));
  auto dest = RemoteDestination(client, local_root, remote);
  if (!dest) return Fail(dest.error());

  Outcome out;
  auto levels = Levels(*items);
  if (auto r = MakeRemoteDirs(client, levels, *dest, opts, out); !r) return Fail(r.error());
  const auto files = FilesOf(*items);
  TreePusher pusher(client, local_root, *dest, opts, out, TotalSize(*items));
  if (opts.progress) opts.progress->Start(PathBase(local_root), TotalSize(*items));
  // Run and QueueRemoteLinks get the work started; files and links then advance together in
  // RunBatch. Directory modes wait until it is done, as a directory its owner may not write to
  // would refuse the renames.
  pusher.Run(files);
  QueueRemoteLinks(client, *items, *dest, out);
  if (auto r = RunBatch(client, opts, out); !r) return Fail(r.error());
  if (auto r = SetRemoteDirModes(client, levels, *dest, opts, out); !r) return Fail(r.error());
  if (opts.progress) opts.progress->Finish();
  if (!skipped.empty()) return Fail(SkippedError(skipped));
  return *dest;
}

}  // namespace tarvale::transfer
