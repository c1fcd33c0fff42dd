// What a tree copy in either direction shares: the walk of the source into
// items, where the tree goes, the batches of requests it runs and the queue
// of files under way (tree_push.cpp, tree_pull.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/transfer/options.h"
#include "libs/base/error.h"
#include "libs/tunnel/sftp.h"

namespace tarvale::transfer {

// Files under way at once, and requests under way per file: enough to fill
// the round trip with small files, and a large file's share of the window.
constexpr size_t kFilesAtOnce = 32;
constexpr int kRequestsPerFile = 8;

enum class Kind { kDir, kFile, kLink };

struct Item {
  std::string rel;  // "" for the root, "a/b" below it
  Kind kind = Kind::kFile;
  uint32_t mode = 0;
  uint64_t size = 0;
  std::string link;  // a link's text
  int depth = 0;
};

// dir/rel, or dir alone for the root ("").
std::string JoinRel(const std::string& dir, const std::string& rel);
// A name a server may give for an entry of a directory: one path element.
bool PlainName(std::string_view name);
// Where a tree goes: into target/<name> when target is a directory (or is
// written as one), else to target itself.
std::string TreeDestination(const std::string& source, const std::string& target, bool target_is_dir);

// The first failure ends the copy: no new file starts, those under way
// clean up.
struct Outcome {
  Error first;
  bool stop = false;
  void Fail(Error e) {
    if (first.Empty()) first = std::move(e);
    stop = true;
  }
};

// Runs the requests queued on client until none is left; a stop cancels them.
Result<void> RunBatch(tunnel::SftpClient& client, const CopyOptions& opts, Outcome& out);

// The local tree, parents before children, not following symbolic links
// below the root. Anything but directories, files and links is skipped.
Result<std::vector<Item>> WalkLocal(const std::string& root, uint32_t root_mode, std::vector<std::string>& skipped);
// The remote tree, level by level, each level's listings at once.
Result<std::vector<Item>> WalkRemote(tunnel::SftpClient& client, const std::string& root, uint32_t root_mode,
                                     const CopyOptions& opts, std::vector<std::string>& skipped);
// What a copy says at its end when it passed entries over.
Error SkippedError(const std::vector<std::string>& skipped);

uint64_t TotalSize(const std::vector<Item>& items);
std::vector<const Item*> FilesOf(const std::vector<Item>& items);
// Directories level by level, parents before children: a server may run
// requests of one batch in any order.
std::vector<std::vector<const Item*>> Levels(const std::vector<Item>& items);

// Starts files, at most kFilesAtOnce under way, the next as each ends, none
// after a failure. start calls Started once a file is under way (not when it
// failed to begin), and Ended when it is done.
class FileQueue {
 public:
  FileQueue(Outcome& out, std::function<void(const Item&)> start) : out_(out), start_(std::move(start)) {}
  void Run(const std::vector<const Item*>& files) {
    files_ = &files;
    More();
  }
  void Started() { ++active_; }
  void Ended() {
    --active_;
    More();
  }

 private:
  void More() {
    while (!out_.stop && active_ < kFilesAtOnce && next_ < files_->size()) start_(*(*files_)[next_++]);
  }

  Outcome& out_;
  std::function<void(const Item&)> start_;
  const std::vector<const Item*>* files_ = nullptr;
  size_t next_ = 0, active_ = 0;
};

}  // namespace tarvale::transfer
