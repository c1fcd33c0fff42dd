/*
 * Turns a source tree, local or remote, into one flat list of items that both copy directions work
 * from. A walk starts with the root, whose rel is empty, and appends what it finds, so the list
 * doubles as the queue of directories still to read and parents stand before children. FilesOf and
 * Levels hand out pointers into a finished list, which must therefore outlive them and not grow.
 * Remote requests are queued first and carried through in RunBatch, with their failures gathered
 * in a shared Outcome.
 */
#include "apps/cli/transfer/tree_plan.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "apps/cli/transfer/stopper.h"
#include "libs/base/atomic_file.h"
#include "libs/base/context.h"
#include "libs/base/strings.h"

namespace tarvale::transfer {

std::string JoinRel(const std::string& dir, const std::string& rel) {
  if (rel.empty()) return dir;
  if (dir.empty() || dir == ".") return rel;
  return HasSuffix(dir, "/") ? dir + rel : dir + "/" + rel;
}

bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// With source "src/app", target "backup/" gives "backup/app", while "backup" stays "backup" unless
// it is a directory. A source whose last element is no plain name, such as "..", has nothing to
// add, so the tree goes to target itself.
std::string TreeDestination(const std::string& source, const std::string& target, bool target_is_dir) {
  std::string name = PathBase(source);
  bool named = PlainName(name);
  if ((target_is_dir || HasSuffix(target, "/")) && named) return JoinRel(target, name);
  // Trailing slashes go, but a lone "/" stays the root, and an empty target becomes ".".
  std::string t = target;
  while (t.size() > 1 && HasSuffix(t, "/")) t.pop_back();
  return t.empty() ? "." : t;
}

Result<void> RunBatch(tunnel::SftpClient& client, const CopyOptions& opts, Outcome& out) {
  // Callbacks record their failures in out, so both Run's result and out are checked. A cancel is
  // recorded there too, but an earlier failure keeps its place as the one reported.
  auto r = client.Run(CancelFd(opts.stop), [&] { out.Fail(ErrCanceled); });
  if (!r) return r;
  if (!out.first.Empty()) return tl::unexpected(out.first);
  return {};
}

Result<std::vector<Item>> WalkLocal(const std::string& root, uint32_t root_mode, std::vector<std::string>& skipped) {
  std::vector<Item> items{{.rel = "", .kind = Kind::kDir, .mode = root_mode}};
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind != Kind::kDir) continue;
    const std::string dir = JoinRel(root, items[i].rel);
    const int depth = items[i].depth + 1;
    // A copy, not a reference: push_back below may reallocate items.
    const std::string parent_rel = items[i].rel;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Fail(PathError("open", dir, errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (PlainName(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      Item item{.rel = JoinRel(parent_rel, name), .depth = depth};
      const std::string path = JoinRel(root, item.rel);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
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
        text.resize(static_cast<size_t>(n));
        item.link = std::move(text);
      } else {
        // Passed over without failing the walk; SkippedError names it once the copy is done.
        skipped.push_back(path);
        continue;
      }
      items.push_back(std::move(item));
    }
  }
  return items;
}

Error SkippedError(const std::vector<std::string>& skipped) {
  // skipped must not be empty, as front() is read. Three entries give the first path and " (and 2
  // more)".
  std::string more = skipped.size() > 1 ? fmt::format(" (and {} more)", skipped.size() - 1) : "";
  return Errorf("{}: not a regular file, directory or symbolic link{}", skipped.front(), more);
}

uint64_t TotalSize(const std::vector<Item>& items) {
  uint64_t total = 0;
  // WalkRemote fills in size for directories and links as well, so they are left out here.
  for (const auto& i : items) total += i.kind == Kind::kFile ? i.size : 0;
  return total;
}

std::vector<const Item*> FilesOf(const std::vector<Item>& items) {
  std::vector<const Item*> files;
  for (const auto& i : items) {
    if (i.kind == Kind::kFile) files.push_back(&i);
  }
  return files;
}

std::vector<std::vector<const Item*>> Levels(const std::vector<Item>& items) {
  std::vector<std::vector<const Item*>> levels;
  for (const auto& i : items) {
    if (i.kind != Kind::kDir) continue;
    // Directories "", "a", "b" and "a/c" give three levels: the root, then a and b, then a/c.
    if (levels.size() <= static_cast<size_t>(i.depth)) levels.resize(static_cast<size_t>(i.depth) + 1);
    levels[static_cast<size_t>(i.depth)].push_back(&i);
  }
  return levels;
}

Result<std::vector<Item>> WalkRemote(tunnel::SftpClient& client, const std::string& root, uint32_t root_mode,
                                     const CopyOptions& opts, std::vector<std::string>& skipped) {
  std::vector<Item> items{{.rel = "", .kind = Kind::kDir, .mode = root_mode}};
  Outcome out;
  size_t level_start = 0;
  // Each round lists the directories between level_start and level_end and appends their entries
  // as the next level. A level that adds nothing leaves level_start at the end of items, and the
  // loop stops.
  while (level_start < items.size()) {
    const size_t level_end = items.size();
    // Listed into their own vectors: items grows meanwhile.
    std::vector<std::pair<const std::string, std::vector<tunnel::SftpEntry>>> listings;
    // The callbacks hold references to their slots, so this vector must not reallocate. The number
    // of items in the level is an upper bound on its directories.
    listings.reserve(level_end - level_start);
    for (size_t i = level_start; i < level_end; ++i) {
      if (items[i].kind != Kind::kDir) continue;
      auto& slot = listings.emplace_back(items[i].rel, std::vector<tunnel::SftpEntry>{});
      const std::string path = JoinRel(root, items[i].rel);
      client.ListDirAsync(path, [&out, &slot, path](Result<std::vector<tunnel::SftpEntry>> entries) {
        if (!entries) return out.Fail(Errorf("list {}: {}", path, entries.error()));
        slot.second = std::move(*entries);
      });
    }
    if (auto r = RunBatch(client, opts, out); !r) return Fail(r.error());
    level_start = level_end;
    const int depth = items[level_start - 1].depth + 1;
    for (auto& [parent, entries] : listings) {
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
      for (auto& e : entries) {
        const std::string rel = JoinRel(parent, e.name);
        if (!PlainName(e.name)) return Fail(Errorf("list {}: the server gave a bad file name", JoinRel(root, parent)));
        Item item{.rel = rel, .mode = e.attrs.permissions.value_or(0) & 07777, .size = e.attrs.size.value_or(0),
                  .depth = depth};
        // A regular file is recognised by its type bits, so an entry sent without permissions is
        // skipped unless one of the first two tests knows it.
        if (e.attrs.IsDir()) {
          item.kind = Kind::kDir;
        } else if (e.attrs.IsSymlink()) {
          item.kind = Kind::kLink;
        } else if (e.attrs.permissions && (*e.attrs.permissions & 0170000) == 0100000) {
          item.kind = Kind::kFile;
        } else {
          skipped.push_back(JoinRel(root, rel));
          continue;
        }
        items.push_back(std::move(item));
      }
    }
  }
  // Link texts are fetched once the walk is over: the callbacks keep references into items, which
  // no longer grows.
  for (auto& i : items) {
    if (i.kind != Kind::kLink) continue;
    const std::string path = JoinRel(root, i.rel);
    client.ReadlinkAsync(path, [&out, &i, path](Result<std::string> text) {
      if (!text) return out.Fail(Errorf("readlink {}: {}", path, text.error()));
      i.link = std::move(*text);
    });
  }
  if (auto r = RunBatch(client, opts, out); !r) return Fail(r.error());
  return items;
}

}  // namespace tarvale::transfer
