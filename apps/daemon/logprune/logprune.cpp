/*
 * Filters the log into a temporary file beside it, then copies the surviving lines back over the
 * start of the original. Writing into the same file instead of renaming keeps the writer's open
 * descriptor attached to the live log. The order matters: filter up to the noted size, sync the
 * temporary file, copy back, move up the lines added meanwhile, then truncate. A failure before
 * the copy back leaves the log's contents untouched.
 */
#include "apps/daemon/logprune/logprune.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"

namespace tarvale::daemon::logprune {
namespace {

constexpr auto kKeep = std::chrono::hours(12);
constexpr size_t kMaxLine = 1 << 20;

Error Errno(std::string_view what) { return Errorf("{}: {}", what, ErrnoText(errno)); }

// Closes the descriptor on every way out of the scope. Code that closes it by hand sets fd to -1,
// or a number reused since then could be closed here.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies src from its current offset to dst at offset `at` until EOF; the
// count copied, or an error.
Result<off_t> CopyAt(int src, int dst, off_t at, const char* what) {
  char buf[65536];
  off_t total = 0;
  while (true) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno(what));
    if (n == 0) return total;
    ssize_t off = 0;
    while (off < n) {
      // The target offset is explicit and counts what is already written: with at 400, total 65536
      // and off 100 the next byte goes to 66036.
      ssize_t w = ::pwrite(dst, buf + off, static_cast<size_t>(n - off), at + total + off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Fail(Errno(what));
      off += w;
    }
    total += n;
  }
}

}  // namespace

// Malformed JSON, a missing or non-string "time" and an unparsable timestamp all give nullopt,
// which PruneOnce treats as a line to drop.
std::optional<Time> extractSlogTime(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("time");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto t = ParseRFC3339(it->get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

Result<void> PruneOnce(const std::string& path, Time now) {
  FILE* in = std::fopen(path.c_str(), "re");
  if (!in) {
    if (errno == ENOENT) return {};
    return Fail(Errorf("open: {}", Errno(path)));
  }
  const Time cutoff = now.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kKeep));
  const std::string tmp = path + ".prune.tmp";
  Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.fd < 0) {
    std::fclose(in);
    return Fail(Errorf("open tmp: {}", Errno(tmp)));
  }
  auto fail = [&](Error err) -> Result<void> {
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  // The pass covers the file as it is now; whatever is appended from here on
  // is carried over unfiltered below (a write lands whole, so this is a line
  // boundary).
  struct stat st {};
  if (::fstat(fileno(in), &st) != 0) {
    std::fclose(in);
    ::unlink(tmp.c_str());
    return Fail(Errno("stat original"));
  }
  const off_t noted = st.st_size;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  off_t consumed = 0;
  bool write_failed = false;
  // Stops at the noted size even if more can be read: with 300 bytes noted and lines of 100, the
  // third read ends the pass.
  while (consumed < noted && (n = ::getline(&line, &cap, in)) > 0) {
    consumed += n;
    std::string_view text(line, static_cast<size_t>(n));
    bool complete = text.back() == '\n';
    if (complete) text.remove_suffix(1);
    if (text.size() > kMaxLine) continue;
    auto t = extractSlogTime(text);
    // At 15:00 the cutoff is 03:00; a line stamped exactly 03:00 stays, because the comparison is
    // strict.
    if (!t || *t < cutoff) continue;
    if (!WriteAll(out.fd, text.data(), text.size()) || !WriteAll(out.fd, "\n", 1)) {
      write_failed = true;
      break;
    }
  }
  // getline returns -1 for end of file and for an error alike, so the stream's flag must be read
  // before fclose.
  bool read_failed = std::ferror(in) != 0;
  std::free(line);
  std::fclose(in);
  if (write_failed) return fail(Errno("write line"));
  if (read_failed) return fail(Error("scan: read error"));
  if (::fsync(out.fd) != 0) return fail(Errno("flush"));
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return fail(Errno("close tmp"));
  }
  out.fd = -1;

  // CopyAt reads from the current offset, so it needs a readable descriptor that starts at zero;
  // the earlier one was write-only.
  Fd kept{::open(tmp.c_str(), O_RDONLY | O_CLOEXEC)};
  if (kept.fd < 0) return fail(Errno("reopen tmp"));
  // Opened without O_APPEND, since on Linux pwrite on an append-mode descriptor ignores its
  // offset.
  Fd dst{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (dst.fd < 0) return fail(Errno("open dst"));
  auto copied = CopyAt(kept.fd, dst.fd, 0, "copy back");
  if (!copied) return fail(copied.error());
  // Lines the daemon logged during the pass follow the kept ones.
  off_t appended = 0;
  // With 1000 bytes noted, 400 kept and a size of 1150 now, the 150 new bytes move from offset
  // 1000 to 400 and the file is cut to 550.
  if (::fstat(dst.fd, &st) == 0 && st.st_size > noted) {
    Fd src{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (src.fd < 0 || ::lseek(src.fd, noted, SEEK_SET) < 0) return fail(Errno("copy back"));
    // Never overtakes the reader: the kept part is no longer than what it replaces.
    auto more = CopyAt(src.fd, dst.fd, *copied, "copy back");
    if (!more) return fail(more.error());
    appended = *more;
  }
  if (::ftruncate(dst.fd, *copied + appended) != 0) return fail(Errno("truncate"));
  ::unlink(tmp.c_str());
  return {};
}

}  // namespace tarvale::daemon::logprune
