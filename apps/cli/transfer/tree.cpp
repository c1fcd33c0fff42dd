/*
 * Copies whole directory trees over one SFTP client. Both directions first list the tree into a
 * flat vector of items, parents before children, then create the directories, copy the files, make
 * the links and finally set directory modes from the deepest level up. Requests are queued with
 * callbacks and driven by RunBatch, and the callbacks report into a shared Outcome whose first
 * error stops further work. TreePusher and TreePuller keep a limited number of files under way,
 * each file being a small state machine that refills its own requests and starts the next file
 * when it ends. Later steps hold pointers into the item vector, so it must not change after the
 * listing.
 */
#include "apps/cli/transfer/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "apps/cli/transfer/progress.h"
#include "apps/cli/transfer/temp_name.h"
#include "libs/base/atomic_file.h"
#include "libs/base/context.h"
#include "libs/base/strings.h"

namespace tarvale::transfer {
namespace {

// Files under way at once, and requests under way per file: enough to fill
// the round trip with small files, and a large file's share of the window.
constexpr size_t kFilesAtOnce = 32;
// Together with kFilesAtOnce this limits a tree copy to 32 * 8 = 256 data requests under way.
constexpr int kRequestsPerFile = 8;

enum class Kind { kDir, kFile, kLink };

struct Item {
  std::string rel;  // "" for the root, "a/b" below it
  // The default matters: WalkLocal sets kind only for directories and links and leaves regular
  // files as they are.
  Kind kind = Kind::kFile;
  uint32_t mode = 0;
  uint64_t size = 0;
  std::string link;  // a link's text
  // The root has 0 and "a/b" has 2; Levels uses it as an index.
  int depth = 0;
};

std::string Join(const std::string& dir, const std::string& rel) {
  // The root's empty rel yields dir itself, without a trailing slash. "src" and "a/b" give
  // "src/a/b", "/" and "a" give "/a", and "." is dropped.
  if (rel.empty()) return dir;
  if (dir.empty() || dir == ".") return rel;
  return HasSuffix(dir, "/") ? dir + rel : dir + "/" + rel;
}

// A name a server may give for an entry of a directory: one path element.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Where a tree goes: into target/<name> when target is a directory (or is
// written as one), else to target itself.
std::string TreeDestination(const std::string& source, const std::string& target, bool target_is_dir) {
  std::string name = PathBase(source);
  bool named = PlainName(name);
  // Pushing "src/photos" to "backup/" gives "backup/photos". A source ending in "." or ".." has no
  // plain name to add, so its contents go straight into the target.
  if ((target_is_dir || HasSuffix(target, "/")) && named) return Join(target, name);
  // A trailing slash gets this far only when the source had no plain name: "out//" becomes "out",
  // a lone "/" is kept, and an empty target becomes ".".
  std::string t = target;
  while (t.size() > 1 && HasSuffix(t, "/")) t.pop_back();
  return t.empty() ? "." : t;
}

// The first failure ends the copy: no new file starts, those under way
// clean up.
struct Outcome {
  Error first;
  bool stop = false;
  void Fail(Error e) {
    // Later errors are often just the result of stopping, so they must not replace the one that
    // caused the stop.
    if (first.Empty()) first = std::move(e);
    stop = true;
  }
};

// Drives the queued requests and turns the outcome into a result. A cancel is recorded like any
// other failure, so the callbacks see stop and clean up. An error from Run itself takes precedence
// over what the callbacks recorded.
Result<void> RunBatch(tunnel::SftpClient& client, const CopyOptions& opts, Outcome& out) {
  auto r = client.Run(CancelFd(opts.stop), [&] { out.Fail(ErrCanceled); });
  if (!r) return r;
  if (!out.first.Empty()) return tl::unexpected(out.first);
  return {};
}

// The local tree, parents before children, not following symbolic links
// below the root. Anything but directories, files and links is skipped.
Result<std::vector<Item>> WalkLocal(const std::string& root, uint32_t root_mode, std::vector<std::string>& skipped) {
  std::vector<Item> items{{.rel = "", .kind = Kind::kDir, .mode = root_mode}};
  // items doubles as the work queue: directories found here are appended and visited later by the
  // same loop, which gives breadth-first order. The index stays valid when the vector reallocates,
  // whereas a reference into it would not.
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind != Kind::kDir) continue;
    // These values are copied out of items[i] because the push_back below may move the elements.
    const std::string dir = Join(root, items[i].rel);
    const int depth = items[i].depth + 1;
    const std::string parent_rel = items[i].rel;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Fail(PathError("open", dir, errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (PlainName(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    // readdir returns names in no fixed order; sorting makes the copy order repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      Item item{.rel = Join(parent_rel, name), .depth = depth};
      const std::string path = Join(root, item.rel);
      struct stat st {};
      // lstat describes a link itself, so a link to a directory is copied as a link and cannot
      // lead the walk into a loop.
      if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
      // Keeps the permission bits along with setuid, setgid and sticky, and drops the file type.
      item.mode = st.st_mode & 07777;
      if (S_ISDIR(st.st_mode)) {
        item.kind = Kind::kDir;
      } else if (S_ISREG(st.st_mode)) {
        item.size = static_cast<uint64_t>(st.st_size);
      } else if (S_ISLNK(st.st_mode)) {
        item.kind = Kind::kLink;
        std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
        if (n < 0) return Fail(PathError("readlink", path, errno));
        // readlink writes no terminator, so the text is cut to the number of bytes it returned.
        text.resize(static_cast<size_t>(n));
        item.link = std::move(text);
      } else {
        skipped.push_back(path);
        continue;
      }
      items.push_back(std::move(item));
    }
  }
  return items;
}

Error SkippedError(const std::vector<std::string>& skipped) {
  // With three skipped paths the message names the first and adds " (and 2 more)". The list must
  // not be empty, since front() is read.
  std::string more = skipped.size() > 1 ? fmt::format(" (and {} more)", skipped.size() - 1) : "";
  return Errorf("{}: not a regular file, directory or symbolic link{}", skipped.front(), more);
}

uint64_t TotalSize(const std::vector<Item>& items) {
  uint64_t total = 0;
  for (const auto& i : items) total += i.kind == Kind::kFile ? i.size : 0;
  return total;
}

// One file of a push under way.
struct PushJob {
  // Points into the caller's item vector, which has to outlive the job.
  const Item* item;
  std::string target, temp, handle;
  int fd = -1;
  bool open = false, failed = false, finished = false;
  // next is the offset of the first byte not yet read from the local file; outstanding counts the
  // writes still waiting for a reply. The file is done when nothing is left to send and
  // outstanding is back at 0.
  uint64_t next = 0;
  int outstanding = 0;
  ~PushJob() {
    // Covers a job whose callbacks are dropped before Done has run; Done sets fd to -1, so the
    // descriptor is not closed twice.
    if (fd >= 0) ::close(fd);
  }
};

// Uploads files in parallel, each through open, writes, chmod, close and rename. Callbacks keep
// the job alive through its shared_ptr but hold this as a bare pointer, so the pusher must outlive
// the batch. The client, options, outcome and file list are borrowed on the same terms.
class TreePusher {
 public:
  TreePusher(tunnel::SftpClient& client, const std::string& local_root, const std::string& dest,
             const CopyOptions& opts, Outcome& out)
      : c_(client), local_(local_root), dest_(dest), opts_(opts), out_(out), chunk_(client.WriteChunk()) {}

  void Files(const std::vector<const Item*>& files) {
    files_ = &files;
    StartMore();
  }

 private:
  // Of 40 files 32 start at once, and each one that ends lets in the next through Done. A Start
  // that fails before counting itself has set stop, which ends the loop.
  void StartMore() {
    while (!out_.stop && active_ < kFilesAtOnce && next_ < files_->size()) Start(*(*files_)[next_++]);
  }

  void Start(const Item& item) {
    auto job = std::make_shared<PushJob>();
    job->item = &item;
    const std::string path = Join(local_, item.rel);
    // The file may have been replaced since the walk: O_NOFOLLOW refuses a link now standing
    // there, and O_NONBLOCK keeps the open from hanging on a FIFO.
    job->fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (job->fd < 0) return out_.Fail(PathError("open", path, errno));
    job->target = Join(dest_, item.rel);
    job->temp = RemoteTempName(job->target);
    // Counted only from here, so the early return above has nothing to undo. From now on the job
    // must reach Done, which takes the count back.
    ++active_;
    if (opts_.progress) opts_.progress->Start(item.rel, total_);
    // A new file's temporary is the owner's alone until its mode is set.
    c_.OpenAsync(job->temp, tunnel::kSftpWrite | tunnel::kSftpCreate | tunnel::kSftpExclusive, 0600,
                 [this, job](Result<std::string> h) {
                   if (!h) {
                     out_.Fail(Errorf("create remote file {}: {}", job->target, h.error()));
                     // No temporary was created by this request, so there is nothing to remove.
                     return Done(job);
                   }
                   job->handle = std::move(*h);
                   job->open = true;
                   Pump(job);
                 });
  }

  // Tops up the file's writes and, once none is outstanding, finishes it. It runs after the open
  // and again after each write reply. An empty file skips the loop and goes straight to finishing.
  void Pump(const std::shared_ptr<PushJob>& job) {
    const uint64_t size = job->item->size;
    while (!out_.stop && !job->failed && job->outstanding < kRequestsPerFile && job->next < size) {
      std::string data(static_cast<size_t>(std::min<uint64_t>(chunk_, size - job->next)), '\0');
      ssize_t n = ::pread(job->fd, data.data(), data.size(), static_cast<off_t>(job->next));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        job->failed = true;
        out_.Fail(PathError("read", Join(local_, job->item->rel), errno));
        break;
      }
      if (n == 0) {  // the file shrank: what there was is copied
        job->next = size;
        break;
      }
      // A short pread is no error: next advances by the n bytes read, so the following round
      // continues from there.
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
          // Progress counts acknowledged bytes, not those merely sent.
          opts_.progress->Add(static_cast<uint64_t>(n));
        }
        Pump(job);
      });
    }
    // On a failure or stop the replies still due are awaited first, so the handle is not closed
    // under pending writes. finished lets the steps below run once per job.
    if (job->outstanding > 0 || job->finished) return;
    job->finished = true;
    if (job->failed || out_.stop) return Abandon(job);
    // The mode goes through the handle, so it must be requested before the close. A failure here
    // sets stop, which the close callback checks before it renames.
    c_.SetPermissionsAsync(job->handle, job->item->mode, [this, job](Result<void> r) {
      if (!r) out_.Fail(Errorf("create remote file {}: {}", job->target, r.error()));
    });
    c_.CloseAsync(job->handle, [this, job](Result<void> r) {
      // The handle is spent whether or not the close succeeded; clearing open keeps Abandon from
      // closing it again.
      job->open = false;
      if (!r) out_.Fail(Errorf("close remote file {}: {}", job->target, r.error()));
      if (out_.stop) return Abandon(job);
      // The rename comes last, so the target's name only ever receives a file whose writes and
      // close were acknowledged.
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
    // The result of the removal is ignored, and Done runs either way so that active_ still falls.
    auto remove = [this, job] { c_.RemoveAsync(job->temp, [this, job](Result<void>) { Done(job); }); };
    if (!job->open) return remove();
    job->open = false;
    c_.CloseAsync(job->handle, [remove](Result<void>) { remove(); });
  }

  // Releases the local descriptor before the next file opens its own, which bounds how many are
  // open at once.
  void Done(const std::shared_ptr<PushJob>& job) {
    if (job->fd >= 0) ::close(job->fd);
    job->fd = -1;
    --active_;
    StartMore();
  }

 public:
  // Has to be set before Files, which passes it to the progress display as soon as the first files
  // start.
  uint64_t total_ = 0;

 private:
  tunnel::SftpClient& c_;
  const std::string local_, dest_;
  const CopyOptions& opts_;
  Outcome& out_;
  const uint32_t chunk_;
  const std::vector<const Item*>* files_ = nullptr;
  size_t next_ = 0, active_ = 0;
};

// Directories level by level, parents before children: a server may run
// requests of one batch in any order.
std::vector<std::vector<const Item*>> Levels(const std::vector<Item>& items) {
  std::vector<std::vector<const Item*>> levels;
  for (const auto& i : items) {
    if (i.kind != Kind::kDir) continue;
    // Depth is the index, so level 0 holds just the root. The stored pointers are into items,
    // which must not grow or move while the levels are in use.
    if (levels.size() <= static_cast<size_t>(i.depth)) levels.resize(static_cast<size_t>(i.depth) + 1);
    levels[static_cast<size_t>(i.depth)].push_back(&i);
  }
  return levels;
}

}  // namespace

Result<std::string> PushTree(tunnel::SftpClient& client, const std::string& local_root, const std::string& remote,
                             const CopyOptions& opts) {
  struct stat st {};
  if (::stat(local_root.c_str(), &st) != 0) return Fail(Errorf("open local file: {}", PathError("stat", local_root, errno)));
  std::vector<std::string> skipped;
  auto items = WalkLocal(local_root, st.st_mode & 07777, skipped);
  if (!items) return Fail(Errorf("open local file: {}", items.error()));

  // Stat follows links, so a remote link to a directory counts as a directory and receives the
  // tree inside it.
  auto existing = client.Stat(remote.empty() ? "." : remote);
  const std::string dest = TreeDestination(local_root, remote, existing && existing->IsDir());
  const std::string parent = PathDir(dest);
  // Only a parent that names a directory of its own is created; "." and "/" need no request.
  if (parent != "." && parent != "/" && parent != dest) {
    if (auto r = client.MkdirAll(parent); !r) return Fail(Errorf("mkdir {}: {}", parent, r.error()));
  }

  Outcome out;
  // Directories open to their owner while filled; their own modes at the end.
  auto levels = Levels(*items);
  for (const auto& level : levels) {
    for (const Item* d : level) {
      const std::string path = Join(dest, d->rel);
      client.MkdirAsync(path, 0700, [&client, &out, path](Result<void> made) {
        if (made) return;
        // mkdir also fails when the name exists, so the path is examined before this counts as an
        // error. An existing directory is reused and its contents merged. Lstat does not follow
        // links, so a link is refused here even if it leads to a directory.
        client.LstatAsync(path, [&out, path, made](Result<tunnel::SftpAttrs> a) {
          if (a && a->IsDir()) return;
          out.Fail(a ? Errorf("mkdir {}: not a directory", path) : Errorf("mkdir {}: {}", path, made.error()));
        });
      });
    }
    // Each level has to be complete before the next is queued, because its children need it to
    // exist.
    if (auto r = RunBatch(client, opts, out); !r) return Fail(r.error());
  }

  std::vector<const Item*> files;
  for (const auto& i : *items) {
    if (i.kind == Kind::kFile) files.push_back(&i);
  }
  TreePusher pusher(client, local_root, dest, opts, out);
  pusher.total_ = TotalSize(*items);
  if (opts.progress) opts.progress->Start(PathBase(local_root), pusher.total_);
  pusher.Files(files);
  for (const auto& i : *items) {
    // A file that could not be opened locally may already have set stop; then no links are queued.
    if (i.kind != Kind::kLink || out.stop) continue;
    const std::string target = Join(dest, i.rel), temp = RemoteTempName(target);
    // The link is made under a temporary name and renamed, as the files are; if the rename fails,
    // the temporary is removed. Links share the batch below with the files.
    client.SymlinkAsync(i.link, temp, [&client, &out, target, temp](Result<void> made) {
      if (!made) return out.Fail(Errorf("symlink {}: {}", target, made.error()));
      client.RenameAsync(temp, target, [&client, &out, target, temp](Result<void> moved) {
        if (moved) return;
        out.Fail(Errorf("symlink {}: {}", target, moved.error()));
        client.RemoveAsync(temp, [](Result<void>) {});
      });
    });
  }
  if (auto r = RunBatch(client, opts, out); !r) return Fail(r.error());

  // Deepest first: a mode such as 0600 lacks the search bit, and setting it on a parent early
  // would cut off the path to its children.
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    for (const Item* d : *level) {
      const std::string path = Join(dest, d->rel);
      client.SetPathPermissionsAsync(path, d->mode, [&out, path](Result<void> r) {
        if (!r) out.Fail(Errorf("chmod {}: {}", path, r.error()));
      });
    }
    if (auto r = RunBatch(client, opts, out); !r) return Fail(r.error());
  }
  if (opts.progress) opts.progress->Finish();
  // Reported only now, so everything that could be copied is in place even though the call returns
  // an error.
  if (!skipped.empty()) return Fail(SkippedError(skipped));
  return dest;
}

namespace {

// Directory descriptors below the root of a pull, each reached from its
// parent without following a symbolic link.
class LocalDirs {
 public:
  explicit LocalDirs(int root) : root_(root) {}
  // Takes over the root descriptor and closes it along with the cached ones.
  ~LocalDirs() {
    for (auto& [rel, fd] : open_) ::close(fd);
    ::close(root_);
  }
  int Root() const { return root_; }
  // -1 with errno set when rel is not a directory reached that way.
  int Get(const std::string& rel) {
    if (rel.empty()) return root_;
    if (auto it = open_.find(rel); it != open_.end()) return it->second;
    const size_t slash = rel.rfind('/');
    int parent = Get(slash == std::string::npos ? "" : rel.substr(0, slash));
    if (parent < 0) return -1;
    int fd = ::openat(parent, rel.substr(slash == std::string::npos ? 0 : slash + 1).c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    // Done after openat, because clearing may also close the parent that call used. The root is
    // not in the map and stays open.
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

struct PullJob {
  const Item* item;
  std::string source, name, temp, handle;
  // dir is the job's own duplicate of the parent directory, needed until the final rename.
  int dir = -1, fd = -1;
  bool failed = false, finished = false;
  // next is the offset of the next read to request, while size is the end of the furthest data
  // received and becomes the file's final length.
  uint64_t next = 0, size = 0;
  int outstanding = 0;
  ~PullJob() {
    if (fd >= 0) ::close(fd);
    if (dir >= 0) ::close(dir);
  }
};

// The download counterpart of TreePusher, with the same limits and the same lifetime needs. Local
// names are resolved against directory descriptors rather than full paths, so a directory swapped
// for a link during the copy does not redirect a file.
class TreePuller {
 public:
  TreePuller(tunnel::SftpClient& client, const std::string& remote_root, const std::string& dest, LocalDirs& dirs,
             const CopyOptions& opts, Outcome& out)
      : c_(client), remote_(remote_root), dest_(dest), dirs_(dirs), opts_(opts), out_(out),
        chunk_(client.ReadChunk()) {}

  void Files(const std::vector<const Item*>& files) {
    files_ = &files;
    StartMore();
  }

  uint64_t total_ = 0;

 private:
  void StartMore() {
    while (!out_.stop && active_ < kFilesAtOnce && next_ < files_->size()) Start(*(*files_)[next_++]);
  }

  void Start(const Item& item) {
    auto job = std::make_shared<PullJob>();
    job->item = &item;
    job->source = Join(remote_, item.rel);
    job->name = PathBase(item.rel);
    const size_t slash = item.rel.rfind('/');
    int dir = dirs_.Get(slash == std::string::npos ? "" : item.rel.substr(0, slash));
    // Duplicated because LocalDirs may close its copy when the cache fills up while this file is
    // still being copied.
    if (dir < 0 || (job->dir = ::fcntl(dir, F_DUPFD_CLOEXEC, 0)) < 0) {
      return out_.Fail(PathError("open", Join(dest_, item.rel), errno));
    }
    // Only a name collision is worth another random name, and three tries are the limit; other
    // errors end the loop at once.
    for (int attempt = 0; attempt < 3 && job->fd < 0; ++attempt) {
      job->temp = TempName(job->name);
      job->fd = ::openat(job->dir, job->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (job->fd < 0 && errno != EEXIST) break;
    }
    if (job->fd < 0) return out_.Fail(Errorf("create local file: {}", PathError("open", Join(dest_, item.rel), errno)));
    ++active_;
    if (opts_.progress) opts_.progress->Start(item.rel, total_);
    c_.OpenAsync(job->source, tunnel::kSftpRead, std::nullopt, [this, job](Result<std::string> h) {
      if (!h) {
        out_.Fail(Errorf("open remote file {}: {}", job->source, h.error()));
        // The handle is still empty and stop is set, so Finish sends no close and removes the
        // temporary.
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
          // Replies may arrive in any order, so each chunk is written at its own offset. The loop
          // carries on after partial writes.
          ssize_t n = ::pwrite(job->fd, data->data() + done, data->size() - done, static_cast<off_t>(offset + done));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            job->failed = true;
            out_.Fail(Errorf("download: {}", PathError("write", Join(dest_, job->item->rel), errno)));
            break;
          }
          done += static_cast<size_t>(n);
        }
        job->size = std::max<uint64_t>(job->size, offset + data->size());
        if (opts_.progress) opts_.progress->Add(data->size());
        // A short read is not the end: ask again for what is missing.
        if (!job->failed && data->size() < len) {
          // If 32768 bytes were asked at 65536 and 20000 came, this asks for 12768 at 85536. It
          // runs before Pump so that outstanding is above 0 again and the file is not finished
          // early. An empty reply asks for nothing more.
          Read(job, offset + data->size(), len - static_cast<uint32_t>(data->size()));
        }
      }
      Pump(job);
    });
  }

  // Reads what the listing said the file holds; a file that changes while
  // it is copied is copied as it was listed.
  void Pump(const std::shared_ptr<PullJob>& job) {
    while (!out_.stop && !job->failed && job->outstanding < kRequestsPerFile && job->next < job->item->size) {
      // With a chunk of 32768, a file of 100000 bytes is read at 0, 32768, 65536 and 98304, the
      // last read being 1696 bytes.
      const auto len = static_cast<uint32_t>(std::min<uint64_t>(chunk_, job->item->size - job->next));
      const uint64_t offset = job->next;
      job->next += len;
      Read(job, offset, len);
    }
    if (job->outstanding == 0 && !job->finished) Finish(job);
  }

  void Finish(const std::shared_ptr<PullJob>& job) {
    job->finished = true;
    if (!job->handle.empty()) c_.CloseAsync(job->handle, [](Result<void>) {});
    // stop also counts here, so a file still under way is discarded when another one fails.
    bool ok = !job->failed && !out_.stop;
    // Setting the mode on the descriptor is not subject to the umask, unlike the mode given to
    // openat.
    if (ok && (::ftruncate(job->fd, static_cast<off_t>(job->size)) != 0 || ::fchmod(job->fd, job->item->mode) != 0)) {
      out_.Fail(Errorf("download: {}", PathError("write", Join(dest_, job->item->rel), errno)));
      ok = false;
    }
    // Some file systems report a failed write only at close, so the result is checked before the
    // rename makes the file visible.
    int rc = ::close(job->fd);
    job->fd = -1;
    if (ok && rc != 0) {
      out_.Fail(Errorf("close local file: {}", PathError("close", Join(dest_, job->item->rel), errno)));
      ok = false;
    }
    if (ok && ::renameat(job->dir, job->temp.c_str(), job->dir, job->name.c_str()) != 0) {
      out_.Fail(Errorf("close local file: {}", PathError("rename", Join(dest_, job->item->rel), errno)));
      ok = false;
    }
    // Each failure above ends here, so the temporary goes and an existing target is left alone.
    if (!ok) ::unlinkat(job->dir, job->temp.c_str(), 0);
    --active_;
    StartMore();
  }

  tunnel::SftpClient& c_;
  const std::string remote_, dest_;
  LocalDirs& dirs_;
  const CopyOptions& opts_;
  Outcome& out_;
  const uint32_t chunk_;
  const std::vector<const Item*>* files_ = nullptr;
  size_t next_ = 0, active_ = 0;
};

// The remote tree, level by level, each level's listings at once.
Result<std::vector<Item>> WalkRemote(tunnel::SftpClient& client, const std::string& root, uint32_t root_mode,
                                     const CopyOptions& opts, std::vector<std::string>& skipped) {
  std::vector<Item> items{{.rel = "", .kind = Kind::kDir, .mode = root_mode}};
  Outcome out;
  size_t level_start = 0;
  // Each round lists the directories among the items the previous round added; when a round adds
  // nothing, level_start reaches the end and the loop stops.
  while (level_start < items.size()) {
    const size_t level_end = items.size();
    // Listed into their own vectors: items grows meanwhile.
    std::vector<std::pair<const std::string, std::vector<tunnel::SftpEntry>>> listings;
    // The callbacks hold references to these slots. Reserving one per item of the level keeps
    // emplace_back from reallocating and leaving them dangling.
    listings.reserve(level_end - level_start);
    for (size_t i = level_start; i < level_end; ++i) {
      if (items[i].kind != Kind::kDir) continue;
      auto& slot = listings.emplace_back(items[i].rel, std::vector<tunnel::SftpEntry>{});
      const std::string path = Join(root, items[i].rel);
      client.ListDirAsync(path, [&out, &slot, path](Result<std::vector<tunnel::SftpEntry>> entries) {
        if (!entries) return out.Fail(Errorf("list {}: {}", path, entries.error()));
        slot.second = std::move(*entries);
      });
    }
    if (auto r = RunBatch(client, opts, out); !r) return Fail(r.error());
    level_start = level_end;
    // Items of one level share a depth, so the last of them speaks for the whole level.
    const int depth = items[level_start - 1].depth + 1;
    for (auto& [parent, entries] : listings) {
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
      for (auto& e : entries) {
        const std::string rel = Join(parent, e.name);
        // Names come from the server and become local paths, so one such as "../x" ends the
        // listing before an item is made from it.
        if (!PlainName(e.name)) return Fail(Errorf("list {}: the server gave a bad file name", Join(root, parent)));
        Item item{.rel = rel, .mode = e.attrs.permissions.value_or(0) & 07777, .size = e.attrs.size.value_or(0),
                  .depth = depth};
        if (e.attrs.IsDir()) {
          item.kind = Kind::kDir;
        } else if (e.attrs.IsSymlink()) {
          item.kind = Kind::kLink;
        } else if (e.attrs.permissions && (*e.attrs.permissions & 0170000) == 0100000) {
          item.kind = Kind::kFile;
        } else {
          skipped.push_back(Join(root, rel));
          continue;
        }
        items.push_back(std::move(item));
      }
    }
  }
  // Link texts are fetched once the list is complete, because the callbacks keep references to
  // items that further growth would invalidate.
  for (auto& i : items) {
    if (i.kind != Kind::kLink) continue;
    const std::string path = Join(root, i.rel);
    client.ReadlinkAsync(path, [&out, &i, path](Result<std::string> text) {
      if (!text) return out.Fail(Errorf("readlink {}: {}", path, text.error()));
      i.link = std::move(*text);
    });
  }
  if (auto r = RunBatch(client, opts, out); !r) return Fail(r.error());
  return items;
}

}  // namespace

Result<std::string> PullTree(tunnel::SftpClient& client, const std::string& remote_root, const std::string& local,
                             const CopyOptions& opts) {
  auto root = client.Stat(remote_root);
  if (!root) return Fail(Errorf("open remote file: {}", root.error()));
  std::vector<std::string> skipped;
  // A server that sends no permissions for the root gets 0755 assumed.
  auto items = WalkRemote(client, remote_root, root->permissions.value_or(0755) & 07777, opts, skipped);
  if (!items) return Fail(items.error());

  struct stat st {};
  const bool local_is_dir = ::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const std::string dest = TreeDestination(remote_root, local, local_is_dir);
  // An existing name is accepted here; O_DIRECTORY in the open below refuses it if it is not a
  // directory.
  if (::mkdir(dest.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("create local file: {}", PathError("mkdir", dest, errno)));
  }
  int root_fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Fail(Errorf("create local file: {}", PathError("open", dest, errno)));
  LocalDirs dirs(root_fd);

  Outcome out;
  auto levels = Levels(*items);
  // Starts at 1 because the root was created above.
  for (size_t depth = 1; depth < levels.size(); ++depth) {
    for (const Item* d : levels[depth]) {
      const size_t slash = d->rel.rfind('/');
      int parent = dirs.Get(slash == std::string::npos ? "" : d->rel.substr(0, slash));
      const std::string name = PathBase(d->rel);
      // mkdirat also reports EEXIST for a file or a link; the Get that follows opens the name
      // without following links and so accepts only a real directory.
      if (parent < 0 || (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) || dirs.Get(d->rel) < 0) {
        return Fail(Errorf("create local file: {}", PathError("mkdir", Join(dest, d->rel), errno)));
      }
    }
  }

  std::vector<const Item*> files;
  for (const auto& i : *items) {
    if (i.kind == Kind::kFile) files.push_back(&i);
  }
  TreePuller puller(client, remote_root, dest, dirs, opts, out);
  puller.total_ = TotalSize(*items);
  if (opts.progress) opts.progress->Start(PathBase(remote_root), puller.total_);
  puller.Files(files);
  // The files are finished before the first link is made, and an error here leaves the links and
  // final modes undone.
  if (auto r = RunBatch(client, opts, out); !r) return Fail(r.error());

  for (const auto& i : *items) {
    if (i.kind != Kind::kLink) continue;
    const size_t slash = i.rel.rfind('/');
    int dir = dirs.Get(slash == std::string::npos ? "" : i.rel.substr(0, slash));
    const std::string name = PathBase(i.rel), temp = TempName(name);
    // symlinkat fails if the name exists, so the link gets a temporary name and renameat then
    // replaces whatever file or link had the final one.
    if (dir < 0 || ::symlinkat(i.link.c_str(), dir, temp.c_str()) != 0) {
      return Fail(Errorf("create local file: {}", PathError("symlink", Join(dest, i.rel), errno)));
    }
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
      // Saved because unlinkat may overwrite errno before the message is built.
      int err = errno;
      ::unlinkat(dir, temp.c_str(), 0);
      return Fail(Errorf("create local file: {}", PathError("rename", Join(dest, i.rel), err)));
    }
  }
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    for (const Item* d : *level) {
      // The cache may have dropped this directory, and reopening it goes through its parents.
      // Working from the deepest level up means those still have the mode they were filled under.
      int fd = dirs.Get(d->rel);
      if (fd < 0 || ::fchmod(fd, d->mode) != 0) {
        return Fail(Errorf("create local file: {}", PathError("chmod", Join(dest, d->rel), errno)));
      }
    }
  }
  // One flush for the whole tree rather than one per file.
  (void)::syncfs(dirs.Root());
  if (opts.progress) opts.progress->Finish();
  if (!skipped.empty()) return Fail(SkippedError(skipped));
  return dest;
}

}  // namespace tarvale::transfer
