// Pulling a tree: the remote tree walked, directories made below a root
// descriptor without following links, files many at once, links, then the
// directories' own modes.
#include "apps/cli/transfer/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "apps/cli/transfer/progress.h"
#include "apps/cli/transfer/temp_name.h"
#include "apps/cli/transfer/tree_plan.h"
#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"

namespace tarvale::transfer {
namespace {

// Directory descriptors below the root of a pull, each reached from its
// parent without following a symbolic link.
class LocalDirs {
 public:
  // Takes over root: the destructor closes it along with the cached descriptors.
  explicit LocalDirs(int root) : root_(root) {}
  ~LocalDirs() {
    for (auto& [rel, fd] : open_) ::close(fd);
    ::close(root_);
  }
  int Root() const { return root_; }
  // The directory that holds rel.
  int Parent(const std::string& rel) {
    // For "a/b/c" this is Get("a/b"), for a top-level "f" the root itself. The descriptor stays
    // owned by this class and a later Get may close it, so a caller that keeps it needs its own
    // duplicate.
    const size_t slash = rel.rfind('/');
    return Get(slash == std::string::npos ? "" : rel.substr(0, slash));
  }
  // -1 with errno set when rel is not a directory reached that way.
  int Get(const std::string& rel) {
    if (rel.empty()) return root_;
    if (auto it = open_.find(rel); it != open_.end()) return it->second;
    const size_t slash = rel.rfind('/');
    int parent = Get(slash == std::string::npos ? "" : rel.substr(0, slash));
    if (parent < 0) return -1;
    // One path element is opened at a time, because O_NOFOLLOW covers just the last element of a
    // path. Opening "a/b" in one call would follow a link at "a".
    int fd = ::openat(parent, rel.substr(slash == std::string::npos ? 0 : slash + 1).c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    // The new fd is open by now and does not depend on its parent's, so the cache can go. The root
    // is not in the map and stays open.
    if (open_.size() >= 256) {
      // A wide tree: start again rather than hold a descriptor per directory.
      for (auto& [r, f] : open_) ::close(f);
      open_.clear();
    }
    open_.emplace(rel, fd);
    return fd;
  }

 private:
  int root_;
  std::map<std::string, int> open_;
};

// Shared by the callbacks of one file and destroyed with the last of them. next is the offset of
// the next new request, size the end of the furthest data received, outstanding the number of
// reads not yet answered.
struct PullJob {
  const Item* item;
  std::string source, name, temp, handle;
  int dir = -1, fd = -1;
  bool failed = false, finished = false;
  uint64_t next = 0, size = 0;
  int outstanding = 0;
  ~PullJob() {
    if (fd >= 0) ::close(fd);
    if (dir >= 0) ::close(dir);
  }
};

// The files of one pull, many under way at once (FileQueue::Run).
class TreePuller : public FileQueue {
 public:
  TreePuller(tunnel::SftpClient& client, const std::string& remote_root, const std::string& dest, LocalDirs& dirs,
             const CopyOptions& opts, Outcome& out, uint64_t total)
      : FileQueue(out, [this](const Item& item) { Start(item); }),
        c_(client), remote_(remote_root), dest_(dest), dirs_(dirs), opts_(opts), out_(out), total_(total),
        chunk_(client.ReadChunk()) {}

 private:
  void Start(const Item& item) {
    auto job = std::make_shared<PullJob>();
    job->item = &item;
    job->source = JoinRel(remote_, item.rel);
    job->name = PathBase(item.rel);
    int dir = dirs_.Parent(item.rel);
    // The duplicate lasts as long as the job, whereas LocalDirs may close its own descriptor when
    // the cache fills up.
    if (dir < 0 || (job->dir = ::fcntl(dir, F_DUPFD_CLOEXEC, 0)) < 0) {
      return out_.Fail(PathError("open", JoinRel(dest_, item.rel), errno));
    }
    // O_EXCL insists on a new file, so a name clash is the one error worth another try, with a
    // fresh name. Mode 0600 holds until Finish sets the item's own.
    for (int attempt = 0; attempt < 3 && job->fd < 0; ++attempt) {
      job->temp = TempName(job->name);
      job->fd = ::openat(job->dir, job->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (job->fd < 0 && errno != EEXIST) break;
    }
    if (job->fd < 0) return out_.Fail(Errorf("create local file: {}", PathError("open", JoinRel(dest_, item.rel), errno)));
    // Counted before the request goes out, to match the Ended in Finish. The failures above return
    // uncounted.
    Started();
    if (opts_.progress) opts_.progress->Start(item.rel, total_);
    c_.OpenAsync(job->source, tunnel::kSftpRead, std::nullopt, [this, job](Result<std::string> h) {
      if (!h) {
        out_.Fail(Errorf("open remote file {}: {}", job->source, h.error()));
        return Finish(job);
      }
      job->handle = std::move(*h);
      Pump(job);
    });
  }

  void Read(const std::shared_ptr<PullJob>& job, uint64_t offset, uint32_t len) {
    ++job->outstanding;
    c_.ReadAsync(job->handle, offset, len, [this, job, offset, len](Result<std::string> data) {
      --job->outstanding;
      if (!data) {
        job->failed = true;
        out_.Fail(Errorf("download {}: {}", job->source, data.error()));
      } else if (!data->empty() && !job->failed) {
        size_t done = 0;
        while (done < data->size()) {
          // The write names its offset, since several reads are under way and their answers need
          // not come in order.
          ssize_t n = ::pwrite(job->fd, data->data() + done, data->size() - done, static_cast<off_t>(offset + done));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            job->failed = true;
            out_.Fail(Errorf("download: {}", PathError("write", JoinRel(dest_, job->item->rel), errno)));
            break;
          }
          done += static_cast<size_t>(n);
        }
        job->size = std::max<uint64_t>(job->size, offset + data->size());
        if (opts_.progress) opts_.progress->Add(data->size());
        // A short read is not the end: ask again for what is missing.
        if (!job->failed && data->size() < len) {
          // If 32768 bytes are asked for at 65536 and 20000 come, the next read takes 12768 at
          // 85536. It is counted in outstanding before Pump runs below, so the file is not
          // finished early.
          Read(job, offset + data->size(), len - static_cast<uint32_t>(data->size()));
        }
      }
      Pump(job);
    });
  }

  // Reads what the listing said the file holds; a file that changes while
  // it is copied is copied as it was listed.
  void Pump(const std::shared_ptr<PullJob>& job) {
    // next moves when a request is sent, not when it is answered. With 100 bytes listed and a
    // chunk of 40 the reads are 40, 40 and 20; an empty file sends none and goes straight to
    // Finish.
    while (!out_.stop && !job->failed && job->outstanding < kRequestsPerFile && job->next < job->item->size) {
      const auto len = static_cast<uint32_t>(std::min<uint64_t>(chunk_, job->item->size - job->next));
      const uint64_t offset = job->next;
      job->next += len;
      Read(job, offset, len);
    }
    // After a failure no new reads start, but those already sent must be answered before the file
    // is closed. finished keeps this call, and so Ended, from being repeated.
    if (job->outstanding == 0 && !job->finished) Finish(job);
  }

  void Finish(const std::shared_ptr<PullJob>& job) {
    job->finished = true;
    if (!job->handle.empty()) c_.CloseAsync(job->handle, [](Result<void>) {});
    // A failure in another file sets out_.stop, and this file's temporary is then dropped too,
    // even if its data is whole.
    bool ok = !job->failed && !out_.stop;
    if (ok && (::ftruncate(job->fd, static_cast<off_t>(job->size)) != 0 || ::fchmod(job->fd, job->item->mode) != 0)) {
      out_.Fail(Errorf("download: {}", PathError("write", JoinRel(dest_, job->item->rel), errno)));
      ok = false;
    }
    // close can report a late write error, so it is checked before the rename. Setting fd to -1
    // keeps the destructor from closing it again.
    int rc = ::close(job->fd);
    job->fd = -1;
    if (ok && rc != 0) {
      out_.Fail(Errorf("close local file: {}", PathError("close", JoinRel(dest_, job->item->rel), errno)));
      ok = false;
    }
    // Both names lie in one directory, so the rename replaces the target in a single step and a
    // partial file does not show under the final name.
    if (ok && ::renameat(job->dir, job->temp.c_str(), job->dir, job->name.c_str()) != 0) {
      out_.Fail(Errorf("close local file: {}", PathError("rename", JoinRel(dest_, job->item->rel), errno)));
      ok = false;
    }
    if (!ok) ::unlinkat(job->dir, job->temp.c_str(), 0);
    Ended();
  }

  tunnel::SftpClient& c_;
  const std::string remote_, dest_;
  LocalDirs& dirs_;
  const CopyOptions& opts_;
  Outcome& out_;
  const uint64_t total_;
  const uint32_t chunk_;
};

using DirLevels = std::vector<std::vector<const Item*>>;

// The local directory the tree goes to, made when missing, opened.
Result<int> OpenLocalDestination(const std::string& dest) {
  if (::mkdir(dest.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("create local file: {}", PathError("mkdir", dest, errno)));
  }
  // O_DIRECTORY catches an existing non-directory that EEXIST let pass. The destination itself may
  // be a symbolic link to a directory, as O_NOFOLLOW is not set here.
  int root_fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Fail(Errorf("create local file: {}", PathError("open", dest, errno)));
  return root_fd;
}

// Directories open to their owner while filled; their own modes at the end.
Result<void> MakeLocalDirs(LocalDirs& dirs, const DirLevels& levels, const std::string& dest) {
  for (size_t depth = 1; depth < levels.size(); ++depth) {
    for (const Item* d : levels[depth]) {
      int parent = dirs.Parent(d->rel);
      const std::string name = PathBase(d->rel);
      // EEXIST may stand for a file or a link as well; Get then fails on it, because it opens with
      // O_DIRECTORY and O_NOFOLLOW.
      if (parent < 0 || (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) || dirs.Get(d->rel) < 0) {
        return Fail(Errorf("create local file: {}", PathError("mkdir", JoinRel(dest, d->rel), errno)));
      }
    }
  }
  return {};
}

// Each link under a temporary name, renamed into place.
Result<void> MakeLocalLinks(LocalDirs& dirs, const std::vector<Item>& items, const std::string& dest) {
  for (const auto& i : items) {
    if (i.kind != Kind::kLink) continue;
    int dir = dirs.Parent(i.rel);
    const std::string name = PathBase(i.rel), temp = TempName(name);
    if (dir < 0 || ::symlinkat(i.link.c_str(), dir, temp.c_str()) != 0) {
      return Fail(Errorf("create local file: {}", PathError("symlink", JoinRel(dest, i.rel), errno)));
    }
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
      // Kept because unlinkat may overwrite errno.
      int err = errno;
      ::unlinkat(dir, temp.c_str(), 0);
      return Fail(Errorf("create local file: {}", PathError("rename", JoinRel(dest, i.rel), err)));
    }
  }
  return {};
}

// Deepest first: a parent's own mode may bar the way to its children.
Result<void> SetLocalDirModes(LocalDirs& dirs, const DirLevels& levels, const std::string& dest) {
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    for (const Item* d : *level) {
      // For "a/b" the order is a/b, a, then the root. Get may have to reopen a directory the cache
      // dropped, which needs its ancestors still open to the owner.
      int fd = dirs.Get(d->rel);
      if (fd < 0 || ::fchmod(fd, d->mode) != 0) {
        return Fail(Errorf("create local file: {}", PathError("chmod", JoinRel(dest, d->rel), errno)));
      }
    }
  }
  return {};
}

}  // namespace

Result<std::string> PullTree(tunnel::SftpClient& client, const std::string& remote_root, const std::string& local,
                             const CopyOptions& opts) {
  auto root = client.Stat(remote_root);
  if (!root) return Fail(Errorf("open remote file: {}", root.error()));
  std::vector<std::string> skipped;
  // The whole tree is listed before anything local is made, so a bad name or a failed listing
  // leaves the disk untouched.
  auto items = WalkRemote(client, remote_root, root->permissions.value_or(0755) & 07777, opts, skipped);
  if (!items) return Fail(items.error());

  struct stat st {};
  const bool local_is_dir = ::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const std::string dest = TreeDestination(remote_root, local, local_is_dir);
  auto root_fd = OpenLocalDestination(dest);
  if (!root_fd) return Fail(root_fd.error());
  LocalDirs dirs(*root_fd);

  auto levels = Levels(*items);
  if (auto r = MakeLocalDirs(dirs, levels, dest); !r) return Fail(r.error());
  Outcome out;
  const auto files = FilesOf(*items);
  TreePuller puller(client, remote_root, dest, dirs, opts, out, TotalSize(*items));
  if (opts.progress) opts.progress->Start(PathBase(remote_root), TotalSize(*items));
  // Run starts the first files and returns; the transfers advance inside RunBatch, whose callbacks
  // start the rest. items and files must stay in place until then, as the queue and its jobs point
  // into them.
  puller.Run(files);
  if (auto r = RunBatch(client, opts, out); !r) return Fail(r.error());
  // Modes come last, since a directory its owner may not write to would refuse the renames of
  // files and links. A return before that point leaves newly made directories at 0700.
  if (auto r = MakeLocalLinks(dirs, *items, dest); !r) return Fail(r.error());
  if (auto r = SetLocalDirModes(dirs, levels, dest); !r) return Fail(r.error());
  // One flush for the whole tree rather than one per file.
  (void)::syncfs(dirs.Root());
  if (opts.progress) opts.progress->Finish();
  // The rest of the tree is in place by now, yet skipped entries still turn the result into a
  // failure.
  if (!skipped.empty()) return Fail(SkippedError(skipped));
  return dest;
}

}  // namespace tarvale::transfer
