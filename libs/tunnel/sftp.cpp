/*
 * Speaks SFTP version 3 as a client over a connected socket, with blocking calls and queued calls
 * that share the packet format, the ids, the receive buffer and the server features found by
 * Start. Out builds requests, In parses replies, and Receive cuts the byte stream into packets
 * that are matched to requests by id. Simple blocking calls exchange one request and one reply,
 * while the file transfers keep several in flight. The Async methods only queue; Run sends them
 * within a window and calls their callbacks on its own thread. Blocking calls must not be made
 * while queued requests await replies, because a reply with an unexpected id is an error.
 */
#include "libs/tunnel/sftp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/context.h"
#include "libs/base/strings.h"

namespace tarvale::tunnel {

const Error ErrSftpNoSuchFile = Error::Sentinel("no such file");
const Error ErrSftpPermissionDenied = Error::Sentinel("permission denied");

namespace {

// Packet types as they go over the wire, so the values cannot be renumbered.
enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kExtended = 200,
  kExtendedReply = 201,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
};

// The codes this client treats specially; other codes become a general error in StatusError.
enum : uint32_t { kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3 };

// Receive refuses a longer reply, and ReadChunk asks for at most half of it, which leaves room for
// the header of a DATA reply.
constexpr uint32_t kMaxPacket = 1024 * 1024;
// The size used for reads and writes when neither the caller nor the server gave one.
constexpr uint32_t kPortableChunk = 32 * 1024;
// OpenSSH's server drops the connection on a request above 256 KiB.
constexpr uint32_t kMaxWriteChunk = 255 * 1024;
// Each bit says that its field follows the flags word, in this order.
constexpr uint32_t kAttrSize = 0x1, kAttrUidGid = 0x2, kAttrPermissions = 0x4,
                   kAttrTimes = 0x8, kAttrExtended = 0x80000000;

// The position in the table is the code, so the order matters: 3 gives SSH_FX_PERMISSION_DENIED,
// and 9, just past the end, gives SSH_FX_UNKNOWN.
const char* CodeName(uint32_t code) {
  static const char* const kNames[] = {
      "SSH_FX_OK",          "SSH_FX_EOF",           "SSH_FX_NO_SUCH_FILE",
      "SSH_FX_PERMISSION_DENIED", "SSH_FX_FAILURE", "SSH_FX_BAD_MESSAGE",
      "SSH_FX_NO_CONNECTION",     "SSH_FX_CONNECTION_LOST", "SSH_FX_OP_UNSUPPORTED"};
  return code < std::size(kNames) ? kNames[code] : "SSH_FX_UNKNOWN";
}

// Request builder: the length prefix is filled in by Done.
class Out {
 public:
  // Leaves four bytes for the length. INIT is sent without an id, as its version number stands in
  // that place.
  Out(uint8_t type, uint32_t id, bool with_id = true) {
    buf_.assign(4, '\0');
    buf_.push_back(static_cast<char>(type));
    if (with_id) U32(id);
  }
  Out& U32(uint32_t v) {
    // High byte first, the order of the protocol: 3 becomes the bytes 0, 0, 0, 3.
    for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<char>(v >> shift));
    return *this;
  }
  Out& U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    return U32(static_cast<uint32_t>(v));
  }
  Out& Str(std::string_view s) {
    // The length goes in front and nothing ends the string, so paths, handles and file data may
    // hold any bytes.
    U32(static_cast<uint32_t>(s.size()));
    buf_.append(s);
    return *this;
  }
  // The length does not count its own four bytes. One string "/a" after type and id makes a buffer
  // of 15 bytes and a length of 11: 1 for the type, 4 for the id, 6 for the string. The buffer is
  // moved out, so the builder is used up.
  std::string Done() {
    uint32_t len = static_cast<uint32_t>(buf_.size() - 4);
    for (int i = 0; i < 4; ++i) buf_[i] = static_cast<char>(len >> (24 - 8 * i));
    return std::move(buf_);
  }

 private:
  std::string buf_;
};

// Reply parser; every read is bounds-checked.
class In {
 public:
  // Keeps a view, not a copy: the data has to outlive the parser and the strings that Str returns.
  explicit In(std::string_view data) : d_(data) {}
  bool U32(uint32_t& v) {
    if (d_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(d_[pos_++]);
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t hi, lo;
    if (!U32(hi) || !U32(lo)) return false;
    v = (uint64_t{hi} << 32) | lo;
    return true;
  }
  bool Str(std::string_view& s) {
    uint32_t n;
    // The length is compared with what is left rather than added to pos_, so a huge value from the
    // wire cannot wrap around.
    if (!U32(n) || d_.size() - pos_ < n) return false;
    s = d_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // Fields that are not kept, such as owner and times, are still read past, because in a directory
  // listing the next entry follows directly. A field the server did not flag leaves its value in a
  // unchanged.
  bool Attrs(SftpAttrs& a) {
    uint32_t flags, x;
    uint64_t size;
    std::string_view s;
    if (!U32(flags)) return false;
    if (flags & kAttrSize) {
      if (!U64(size)) return false;
      a.size = size;
    }
    if ((flags & kAttrUidGid) && !(U32(x) && U32(x))) return false;
    if (flags & kAttrPermissions) {
      if (!U32(x)) return false;
      a.permissions = x;
    }
    if ((flags & kAttrTimes) && !(U32(x) && U32(x))) return false;
    if (flags & kAttrExtended) {
      uint32_t count;
      if (!U32(count)) return false;
      // A count larger than the data stops at the first string that runs out.
      for (uint32_t i = 0; i < count; ++i) {
        if (!Str(s) || !Str(s)) return false;
      }
    }
    return true;
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

Error BadReply() { return Error("sftp: malformed reply from the server"); }

// OPEN with the mode as the only attribute, when one is given.
std::string OpenRequest(uint32_t id, const std::string& path, uint32_t flags, std::optional<uint32_t> mode) {
  Out req(kOpen, id);
  req.Str(path).U32(flags);
  if (mode) {
    req.U32(kAttrPermissions).U32(*mode);
  } else {
    // The attribute block is not optional in OPEN; zero flags make an empty one.
    req.U32(0);
  }
  return req.Done();
}

// A timeout of 0 only looks and does not wait. A failed poll counts as not readable.
bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

// The two wrapped codes let callers test with Is, whatever text the server sent. An empty message
// with code 2 gives just "SSH_FX_NO_SUCH_FILE"; otherwise the name follows the message in
// brackets.
Error StatusError(uint32_t code, std::string_view message) {
  std::string text = message.empty() ? std::string(CodeName(code))
                                     : fmt::format("{} ({})", message, CodeName(code));
  if (code == kNoSuchFile) return Error::Wrap(text, ErrSftpNoSuchFile);
  if (code == kPermissionDenied) return Error::Wrap(text, ErrSftpPermissionDenied);
  return Error(text);
}

}  // namespace

// One reply, copied out of the receive buffer so that it stays valid when more is read. A VERSION
// reply has no id: id stays 0 and the body starts with the version number.
struct SftpClient::Packet {
  uint8_t type = 0;
  uint32_t id = 0;
  std::string body;  // after type and id

  // A STATUS reply as an error (empty when OK).
  Result<uint32_t> Status() const {
    // Fails only for a reply that is no proper STATUS. A refusal by the server is a successful
    // result here, holding a code for the caller to judge.
    In in(body);
    uint32_t code;
    std::string_view message;
    if (type != kStatus || !in.U32(code)) return Fail(BadReply());
    in.Str(message);  // optional in old servers
    return code;
  }
  // Does not check the type and makes an error of any code, even SSH_FX_OK. That suits the callers
  // who got a status where a handle, a name or attributes were due.
  Error StatusErr() const {
    In in(body);
    uint32_t code = 0;
    std::string_view message;
    if (!in.U32(code)) return BadReply();
    in.Str(message);
    return StatusError(code, message);
  }
};

Result<std::unique_ptr<SftpClient>> SftpClient::Start(int fd) {
  std::unique_ptr<SftpClient> c(new SftpClient(fd));
  if (auto r = c->Send(Out(kInit, 0, false).U32(3).Done()); !r) return Fail(r.error());
  auto reply = c->Receive();
  if (!reply) return Fail(reply.error());
  if (reply->type != kVersion) return Fail(Error("sftp: the server did not answer INIT"));
  In in(reply->body);
  uint32_t version;
  std::string_view name, data;
  bool limits = false;
  if (!in.U32(version)) return Fail(BadReply());
  // The extensions are pairs of strings up to the end of the body, so the loop ends at the first
  // pair that cannot be read.
  while (in.Str(name) && in.Str(data)) {
    limits |= name == "limits@openssh.com";
    c->posix_rename_ |= name == "posix-rename@openssh.com";
  }
  if (limits) {
    if (auto r = c->ReadLimits(); !r) return Fail(r.error());
  }
  return c;
}

// Both limits are stored together or not at all. Where a limit is zero the client uses
// kPortableChunk. The packet limit is read only to reach the two behind it.
Result<void> SftpClient::ReadLimits() {
  uint32_t id = NextId();
  auto reply = RoundTrip(Out(kExtended, id).Str("limits@openssh.com").Done(), id);
  if (!reply) return Fail(reply.error());
  if (reply->type != kExtendedReply) return {};  // not usable after all
  In in(reply->body);
  uint64_t max_packet, max_read, max_write;
  if (in.U64(max_packet) && in.U64(max_read) && in.U64(max_write)) {
    max_read_ = max_read;
    max_write_ = max_write;
  }
  return {};
}

// send may take only part of a packet, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that could end the process. After a failure part of a packet may be
// out, so the stream cannot be used further.
Result<void> SftpClient::Send(const std::string& packet) {
  size_t off = 0;
  while (off < packet.size()) {
    ssize_t n = ::send(fd_, packet.data() + off, packet.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Errorf("sftp: connection lost: {}", ErrnoText(errno)));
    off += static_cast<size_t>(n);
  }
  return {};
}

// Makes at least need unread bytes available from inpos_ on. One read may bring several packets;
// the surplus stays in inbuf_ for later calls, which is why AwaitReply looks there before it
// polls.
Result<SftpClient::Packet> SftpClient::Receive() {
  auto fill = [&](size_t need) -> Result<void> {
    while (inbuf_.size() - inpos_ < need) {
      if (inpos_ > 0 && inpos_ == inbuf_.size()) {
        inbuf_.clear();
        inpos_ = 0;
      }
      char buf[256 * 1024];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return Fail(Error("sftp: connection lost"));
      if (n < 0) return Fail(Errorf("sftp: connection lost: {}", ErrnoText(errno)));
      // The used front is cut off only when more has to be read, so packets already in the buffer
      // are handed out without moving the rest.
      if (inpos_ > 0) {
        inbuf_.erase(0, inpos_);
        inpos_ = 0;
      }
      inbuf_.append(buf, static_cast<size_t>(n));
    }
    return {};
  };
  if (auto r = fill(4); !r) return Fail(r.error());
  uint32_t len = 0;
  In(std::string_view(inbuf_).substr(inpos_, 4)).U32(len);
  // Checked before the rest is read, so a broken length cannot make the buffer grow without limit.
  // A length of 0 would leave no type byte.
  if (len < 1 || len > kMaxPacket) return Fail(Error("sftp: reply of a bad length"));
  if (auto r = fill(4 + size_t{len}); !r) return Fail(r.error());
  // Points into inbuf_, so the body is copied below, before another fill can move the bytes.
  std::string_view data(inbuf_.data() + inpos_ + 4, len);
  inpos_ += 4 + size_t{len};
  Packet p;
  p.type = static_cast<uint8_t>(data[0]);
  In in(data.substr(1));
  if (p.type == kVersion) {
    p.body.assign(data.substr(1));
    return p;
  }
  if (!in.U32(p.id)) return Fail(BadReply());
  // One byte of type and four of id come first. The id was just read, so position 5 is within the
  // data or exactly at its end.
  p.body.assign(data.substr(5));
  return p;
}

// Takes one reply, in whatever order the server answers, and returns it with what was kept for its
// request. Cancellation only sets first_error; the reply is still awaited, because answers left
// unread would meet the next call as unknown ones.
template <class Kept>
Result<std::pair<SftpClient::Packet, Kept>> SftpClient::NextReply(std::map<uint32_t, Kept>& in_flight, int cancel_fd,
                                                                  Error& first_error) {
  if (cancel_fd >= 0 && first_error.Empty() && !AwaitReply(cancel_fd)) first_error = ErrCanceled;
  auto reply = Receive();
  if (!reply) return Fail(reply.error());
  auto it = in_flight.find(reply->id);
  if (it == in_flight.end()) return Fail(Error("sftp: reply to an unknown request"));
  std::pair<Packet, Kept> out{std::move(*reply), it->second};
  in_flight.erase(it);
  return out;
}

// True means that Receive should be called, false that the cancellation came first.
bool SftpClient::AwaitReply(int cancel_fd) {
  size_t have = inbuf_.size() - inpos_;
  // A whole packet may already be in the buffer. The socket could then stay silent, and polling it
  // would wait for something that has arrived.
  if (have >= 4) {
    uint32_t len = 0;
    In(std::string_view(inbuf_).substr(inpos_, 4)).U32(len);
    if (have >= 4 + size_t{len}) return true;
  }
  pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return true;  // Receive reports the trouble
  }
  // When both are ready the reply goes first. Nothing here reads cancel_fd, so the cancellation is
  // still seen on a later call.
  return fds[0].revents != 0 || fds[1].revents == 0;
}

// Takes the next packet for the answer, so no other request may be outstanding when this is
// called.
Result<SftpClient::Packet> SftpClient::RoundTrip(const std::string& packet, uint32_t id) {
  if (auto r = Send(packet); !r) return Fail(r.error());
  auto reply = Receive();
  if (!reply) return Fail(reply.error());
  if (reply->id != id) return Fail(Error("sftp: reply to an unknown request"));
  return reply;
}

Result<void> SftpClient::ExpectStatusOk(const std::string& packet, uint32_t id) {
  auto reply = RoundTrip(packet, id);
  if (!reply) return Fail(reply.error());
  auto code = reply->Status();
  if (!code) return Fail(code.error());
  if (*code != kOk) return Fail(reply->StatusErr());
  return {};
}

// The type decides about symbolic links: STAT follows them and LSTAT describes the link itself.
// Any status in reply is a failure, since success comes as ATTRS.
Result<SftpAttrs> SftpClient::StatWith(uint8_t type, const std::string& path) {
  uint32_t id = NextId();
  auto reply = RoundTrip(Out(type, id).Str(path).Done(), id);
  if (!reply) return Fail(reply.error());
  if (reply->type == kStatus) return Fail(reply->StatusErr());
  SftpAttrs attrs;
  if (reply->type != kAttrs || !In(reply->body).Attrs(attrs)) return Fail(BadReply());
  return attrs;
}

Result<SftpAttrs> SftpClient::Stat(const std::string& path) { return StatWith(kStat, path); }

Result<SftpAttrs> SftpClient::Lstat(const std::string& path) { return StatWith(kLstat, path); }

Result<std::string> SftpClient::RealPath(const std::string& path) {
  uint32_t id = NextId();
  auto reply = RoundTrip(Out(kRealpath, id).Str(path).Done(), id);
  if (!reply) return Fail(reply.error());
  if (reply->type == kStatus) return Fail(reply->StatusErr());
  In in(reply->body);
  uint32_t count;
  std::string_view name;
  // Exactly one name is expected; what follows it in the reply is not looked at.
  if (reply->type != kName || !in.U32(count) || count != 1 || !in.Str(name)) {
    return Fail(BadReply());
  }
  return std::string(name);
}

Result<void> SftpClient::Mkdir(const std::string& path) {
  uint32_t id = NextId();
  return ExpectStatusOk(Out(kMkdir, id).Str(path).U32(0).Done(), id);
}

// Works upwards until a directory exists and creates the missing ones on the way back. For
// "/a/b/c" with only "/a" present, the calls for "/a/b/c" and "/a/b" find nothing, the one for
// "/a" returns, and then "/a/b" and "/a/b/c" are made. A Stat that fails for another reason also
// counts as missing, and the Mkdir reports the trouble.
Result<void> SftpClient::MkdirAll(const std::string& path) {
  auto st = Stat(path);
  if (st) {
    if (st->IsDir()) return {};
    return Fail(Errorf("{}: not a directory", path));
  }
  std::string parent = PathDir(path);
  // The comparison with path ends the recursion where a path is its own parent.
  if (parent != "." && parent != "/" && parent != path) {
    if (auto r = MkdirAll(parent); !r) return r;
  }
  if (auto r = Mkdir(path); !r) {
    // Someone else may have made it meanwhile.
    auto again = Stat(path);
    if (again && again->IsDir()) return {};
    return r;
  }
  return {};
}

// The handle is a string of bytes that only the server understands. It stays open until the caller
// passes it to Close.
Result<std::string> SftpClient::Open(const std::string& path, uint32_t flags,
                                     std::optional<uint32_t> mode) {
  uint32_t id = NextId();
  auto reply = RoundTrip(OpenRequest(id, path, flags, mode), id);
  if (!reply) return Fail(reply.error());
  if (reply->type == kStatus) return Fail(reply->StatusErr());
  std::string_view handle;
  if (reply->type != kHandle || !In(reply->body).Str(handle)) return Fail(BadReply());
  return std::string(handle);
}

Result<void> SftpClient::Close(const std::string& handle) {
  uint32_t id = NextId();
  return ExpectStatusOk(Out(kClose, id).Str(handle).Done(), id);
}

Result<void> SftpClient::SetPermissions(const std::string& handle, uint32_t mode) {
  uint32_t id = NextId();
  return ExpectStatusOk(Out(kFsetstat, id).Str(handle).U32(kAttrPermissions).U32(mode).Done(), id);
}

Result<void> SftpClient::Remove(const std::string& path) {
  uint32_t id = NextId();
  return ExpectStatusOk(Out(kRemove, id).Str(path).Done(), id);
}

Result<void> SftpClient::Rename(const std::string& from, const std::string& to) {
  // The extension replaces an existing target in a single step, and is used only if the server
  // named it in its VERSION reply.
  if (posix_rename_) {
    uint32_t id = NextId();
    return ExpectStatusOk(
        Out(kExtended, id).Str("posix-rename@openssh.com").Str(from).Str(to).Done(), id);
  }
  // Version 3's RENAME refuses an existing target, so it goes first. Not
  // atomic: for a moment there is no file at `to`, and a failure between the
  // two steps leaves only `from`.
  if (auto r = Remove(to); !r && !Is(r.error(), ErrSftpNoSuchFile)) return r;
  uint32_t id = NextId();
  return ExpectStatusOk(Out(kRename, id).Str(from).Str(to).Done(), id);
}

// A server limit of 100000 is used as it is, while one of 1 MiB is cut to 261120, which is
// kMaxWriteChunk.
uint32_t SftpClient::WriteChunk() const {
  return max_write_ ? static_cast<uint32_t>(std::min<uint64_t>(max_write_, kMaxWriteChunk)) : kPortableChunk;
}

uint32_t SftpClient::ReadChunk() const {
  return max_read_ ? static_cast<uint32_t>(std::min<uint64_t>(max_read_, kMaxPacket / 2)) : kPortableChunk;
}

Result<uint64_t> SftpClient::WriteFrom(const std::string& handle, int src_fd,
                                       const SftpTransferOptions& opts) {
  // The source is read from its current position, while the remote file is written from offset 0.
  return WriteSpan(handle, src_fd, 0, std::nullopt, opts);
}

Result<uint64_t> SftpClient::WriteRange(const std::string& handle, int src_fd, uint64_t begin, uint64_t end,
                                        const SftpTransferOptions& opts) {
  // The offsets are the same in both files, and end is the first byte no longer sent.
  return WriteSpan(handle, src_fd, begin, end, opts);
}

// Alternates between filling the window and taking one reply. The first error stops new writes
// only; the loop goes on until in_flight is empty, so that no late reply is left for the next
// call.
Result<uint64_t> SftpClient::WriteSpan(const std::string& handle, int src_fd, uint64_t begin,
                                       std::optional<uint64_t> end, const SftpTransferOptions& opts) {
  uint32_t chunk = opts.chunk ? opts.chunk : max_write_ ? static_cast<uint32_t>(max_write_) : kPortableChunk;
  if (max_write_) chunk = static_cast<uint32_t>(std::min<uint64_t>(chunk, max_write_));
  // Without a server limit, a requested chunk of 1 MiB is cut here to 261120 bytes; with a limit
  // of 100000 it was already cut to that.
  std::vector<char> buf(std::min(chunk, kMaxWriteChunk));
  std::map<uint32_t, uint64_t> in_flight;  // request id → length
  uint64_t offset = begin, acked = 0;
  bool src_done = false;
  Error first_error;
  while (true) {
    // Keep the pipe full; the replies are small, so sending never waits on them.
    while (!src_done && first_error.Empty() &&
           in_flight.size() < static_cast<size_t>(opts.in_flight)) {
      // Looked at before each write too, because filling a wide window can take a while before
      // NextReply waits on cancel_fd.
      if (opts.cancel_fd >= 0 && Readable(opts.cancel_fd, 0)) {
        first_error = ErrCanceled;
        break;
      }
      // A span is read where it lies; the whole source as it streams.
      ssize_t n = end ? ::pread(src_fd, buf.data(),
                                static_cast<size_t>(std::min<uint64_t>(buf.size(), *end - offset)),
                                static_cast<off_t>(offset))
                      : ::read(src_fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        first_error = Errorf("read: {}", ErrnoText(errno));
        break;
      }
      // A span ends here as well: once offset reaches end, zero bytes are asked for. A source that
      // is shorter than the span ends it early, which shows in the returned count.
      if (n == 0) {
        src_done = true;
        break;
      }
      uint32_t id = NextId();
      auto sent = Send(Out(kWrite, id)
                           .Str(handle)
                           .U64(offset)
                           .Str(std::string_view(buf.data(), static_cast<size_t>(n)))
                           .Done());
      // Returns at once, as on a broken connection there are no replies to wait for.
      if (!sent) return Fail(sent.error());
      in_flight[id] = static_cast<uint64_t>(n);
      offset += static_cast<uint64_t>(n);
    }
    if (in_flight.empty()) break;
    auto next = NextReply(in_flight, opts.cancel_fd, first_error);
    if (!next) return Fail(next.error());
    const Packet* reply = &next->first;
    const uint64_t len = next->second;
    auto code = reply->Status();
    if (!code) return Fail(code.error());
    if (*code != kOk && first_error.Empty()) first_error = reply->StatusErr();
    // Counts bytes the server has confirmed, not bytes sent, so it grows in the order of the
    // replies.
    if (*code == kOk && opts.on_progress) opts.on_progress(acked += len);
  }
  if (!first_error.Empty()) return Fail(first_error);
  // Reached only when each write was acknowledged without an error.
  return offset - begin;
}

// The size of the file is not asked for: requests run ahead until the server reports the end.
// Replies may come in any order; each is written at its own offset, or, with in_order, held until
// the bytes before it have been written.
Result<uint64_t> SftpClient::ReadTo(const std::string& handle, int dst_fd,
                                    const SftpTransferOptions& opts) {
  struct Req {
    uint64_t offset;
    uint32_t len;
  };
  std::map<uint32_t, Req> in_flight;
  uint32_t chunk = opts.chunk ? opts.chunk
                   : max_read_ ? static_cast<uint32_t>(std::min<uint64_t>(max_read_, kMaxPacket / 2))
                               : kPortableChunk;
  // next is the offset of the next request, size the furthest byte received, and stored the sum of
  // bytes received, which is what progress reports.
  uint64_t next = 0, size = 0, stored = 0;
  uint64_t written = 0;                  // in_order: bytes written so far
  std::map<uint64_t, std::string> held;  // in_order: replies ahead of them
  bool eof = false;
  Error first_error;
  auto request = [&](uint64_t offset, uint32_t len) -> Result<void> {
    uint32_t id = NextId();
    in_flight[id] = {offset, len};
    return Send(Out(kRead, id).Str(handle).U64(offset).U32(len).Done());
  };
  while (true) {
    while (!eof && first_error.Empty() && in_flight.size() < static_cast<size_t>(opts.in_flight)) {
      if (opts.cancel_fd >= 0 && Readable(opts.cancel_fd, 0)) {
        first_error = ErrCanceled;
        break;
      }
      if (auto r = request(next, chunk); !r) return Fail(r.error());
      next += chunk;
    }
    if (in_flight.empty()) break;
    // Hides the offset of the same name for the rest of this pass.
    auto next = NextReply(in_flight, opts.cancel_fd, first_error);
    if (!next) return Fail(next.error());
    const Packet* reply = &next->first;
    const Req req = next->second;
    if (reply->type == kData) {
      std::string_view data;
      // More data than asked for would run into the range of another request, so it is refused.
      if (!In(reply->body).Str(data) || data.size() > req.len) return Fail(BadReply());
      // After an error the replies are taken only to empty in_flight; their data is dropped.
      if (!first_error.Empty()) continue;
      if (opts.in_order) {
        // With chunks of 100 and replies for 100, 0 and 200: the first is held, the second writes
        // 0 and then the held 100, which moves written to 200, and the third is written at once.
        // After a short reply the later ones wait until the missing piece has come.
        held.emplace(req.offset, std::string(data));
        while (first_error.Empty() && !held.empty() && held.begin()->first == written) {
          const std::string& part = held.begin()->second;
          if (!WriteAll(dst_fd, part.data(), part.size())) first_error = Errorf("write: {}", ErrnoText(errno));
          written += part.size();
          held.erase(held.begin());
        }
      }
      // In order, the data was written or held above, so starting at its end skips the loop below.
      size_t done = opts.in_order ? data.size() : 0;
      while (done < data.size()) {
        ssize_t n = ::pwrite(dst_fd, data.data() + done, data.size() - done,
                             static_cast<off_t>(req.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          first_error = Errorf("write: {}", ErrnoText(errno));
          break;
        }
        done += static_cast<size_t>(n);
      }
      size = std::max<uint64_t>(size, req.offset + data.size());
      stored += data.size();
      if (opts.on_progress && first_error.Empty()) opts.on_progress(stored);
      // A short read is not the end: ask again for what is missing.
      if (first_error.Empty() && !data.empty() && data.size() < req.len) {
        // Asked for 100 bytes at 300 and given 60, this asks for 40 at 360. It takes the place of
        // the request just answered, so the window does not grow.
        if (auto r = request(req.offset + data.size(), req.len - static_cast<uint32_t>(data.size()));
            !r) {
          return Fail(r.error());
        }
      } else if (data.empty()) {
        eof = true;
      }
      continue;
    }
    auto code = reply->Status();
    if (!code) return Fail(code.error());
    if (*code == kEof) {
      // Stops new requests only. Earlier ones still in flight may bring data from before the end.
      eof = true;
    } else if (first_error.Empty()) {
      first_error = reply->StatusErr();
    }
  }
  if (!first_error.Empty()) return Fail(first_error);
  return size;
}

struct SftpClient::Async {
  struct Request {
    uint32_t id;
    std::string packet;
    // Bytes counted against kWindowBytes while the request awaits its reply.
    size_t cost;
  };
  std::deque<Request> queue;
  // Every queued or sent request's callback, by id.
  std::map<uint32_t, std::function<void(Result<Packet>)>> callbacks;
  std::map<uint32_t, size_t> sent;  // id → cost, of those awaiting replies
  size_t sent_bytes = 0;
};

SftpClient::SftpClient(int fd) : fd_(fd), async_(std::make_unique<Async>()) {}

// Defined here because unique_ptr needs the complete Async to delete it.
SftpClient::~SftpClient() = default;

namespace {

// Requests and bytes awaiting replies at most: enough to cover the round
// trip at the gateway's rates, few enough to keep memory small.
constexpr size_t kWindowRequests = 128;
constexpr size_t kWindowBytes = 16 * 1024 * 1024;

}  // namespace

// Sends nothing itself. Callbacks may call it while Run is going, and the new request then joins
// the same loop.
void SftpClient::Queue(uint32_t id, std::string packet, size_t cost, std::function<void(Result<Packet>)> done) {
  async_->callbacks.emplace(id, std::move(done));
  // The fixed 64 gives requests without data a price too: a stat costs 64, a read of 32768 bytes
  // costs 32832.
  async_->queue.push_back({id, std::move(packet), cost + 64});
}

void SftpClient::QueueStatus(uint32_t id, std::string packet, SftpThen<void> then) {
  Queue(id, std::move(packet), 0, [then = std::move(then)](Result<Packet> reply) {
    if (!reply) return then(Fail(reply.error()));
    auto code = reply->Status();
    if (!code) return then(Fail(code.error()));
    if (*code != kOk) return then(Fail(reply->StatusErr()));
    then({});
  });
}

// Returns once nothing is queued or sent, including what callbacks added on the way. Its error
// means a broken connection or stream; a request the server refused is reported to that request's
// callback.
Result<void> SftpClient::Run(int cancel_fd, const std::function<void()>& on_cancel) {
  Async& a = *async_;
  // Without a descriptor to watch this starts as true, which skips AwaitReply and lets Receive
  // block.
  bool canceled = cancel_fd < 0;
  // Destroys the pending callbacks without calling them, so after such an end the caller learns of
  // it from Run's result alone.
  auto drop = [&](Error err) {
    a.queue.clear();
    a.sent.clear();
    a.sent_bytes = 0;
    a.callbacks.clear();
    return Fail(std::move(err));
  };
  while (!a.queue.empty() || !a.sent.empty()) {
    // Both limits apply, except that a request costing more than the whole byte window goes out
    // when nothing else is in flight; otherwise it would block the queue for ever.
    while (!a.queue.empty() && a.sent.size() < kWindowRequests &&
           (a.sent.empty() || a.sent_bytes + a.queue.front().cost <= kWindowBytes)) {
      auto req = std::move(a.queue.front());
      a.queue.pop_front();
      if (auto r = Send(req.packet); !r) return drop(r.error());
      a.sent.emplace(req.id, req.cost);
      a.sent_bytes += req.cost;
    }
    if (!canceled && !AwaitReply(cancel_fd)) {
      // on_cancel is called once, and the queue is not emptied. The loop goes on until the
      // requests already there are answered and the callbacks add no more.
      canceled = true;
      if (on_cancel) on_cancel();
      continue;
    }
    auto reply = Receive();
    if (!reply) return drop(reply.error());
    auto it = a.sent.find(reply->id);
    if (it == a.sent.end()) return drop(Error("sftp: reply to an unknown request"));
    a.sent_bytes -= it->second;
    a.sent.erase(it);
    auto cb = a.callbacks.find(reply->id);
    // Taken out of the map before it is called, because it may queue further requests and so
    // change the map.
    auto done = std::move(cb->second);
    a.callbacks.erase(cb);
    done(std::move(*reply));
  }
  return {};
}

void SftpClient::OpenAsync(const std::string& path, uint32_t flags, std::optional<uint32_t> mode,
                           SftpThen<std::string> then) {
  uint32_t id = NextId();
  Queue(id, OpenRequest(id, path, flags, mode), 0, [then = std::move(then)](Result<Packet> reply) {
    if (!reply) return then(Fail(reply.error()));
    if (reply->type == kStatus) return then(Fail(reply->StatusErr()));
    std::string_view handle;
    if (reply->type != kHandle || !In(reply->body).Str(handle)) return then(Fail(BadReply()));
    then(std::string(handle));
  });
}

void SftpClient::CloseAsync(const std::string& handle, SftpThen<void> then) {
  uint32_t id = NextId();
  QueueStatus(id, Out(kClose, id).Str(handle).Done(), std::move(then));
}

// The data is copied into the packet at once, so the caller may reuse its buffer on return. One
// call makes one WRITE; nothing is split here.
void SftpClient::WriteAsync(const std::string& handle, uint64_t offset, std::string_view data,
                            SftpThen<void> then) {
  uint32_t id = NextId();
  std::string packet = Out(kWrite, id).Str(handle).U64(offset).Str(data).Done();
  const size_t cost = packet.size();
  Queue(id, std::move(packet), cost, [then = std::move(then)](Result<Packet> reply) {
    if (!reply) return then(Fail(reply.error()));
    auto code = reply->Status();
    if (!code) return then(Fail(code.error()));
    if (*code != kOk) return then(Fail(reply->StatusErr()));
    then({});
  });
}

void SftpClient::ReadAsync(const std::string& handle, uint64_t offset, uint32_t len, SftpThen<std::string> then) {
  uint32_t id = NextId();
  // Costs len although the request is small, because the reply to it is what fills memory.
  Queue(id, Out(kRead, id).Str(handle).U64(offset).U32(len).Done(), len,
        [then = std::move(then), len](Result<Packet> reply) {
          if (!reply) return then(Fail(reply.error()));
          if (reply->type == kData) {
            std::string_view data;
            if (!In(reply->body).Str(data) || data.size() > len) return then(Fail(BadReply()));
            return then(std::string(data));
          }
          auto code = reply->Status();
          if (!code) return then(Fail(code.error()));
          // An empty string tells the caller that the file has ended. A short read is passed on as
          // it is, so asking for the rest is up to the caller, unlike in ReadTo.
          if (*code == kEof) return then(std::string());
          then(Fail(reply->StatusErr()));
        });
}

void SftpClient::SetPermissionsAsync(const std::string& handle, uint32_t mode, SftpThen<void> then) {
  uint32_t id = NextId();
  QueueStatus(id, Out(kFsetstat, id).Str(handle).U32(kAttrPermissions).U32(mode).Done(), std::move(then));
}

void SftpClient::SetPathPermissionsAsync(const std::string& path, uint32_t mode, SftpThen<void> then) {
  uint32_t id = NextId();
  QueueStatus(id, Out(kSetstat, id).Str(path).U32(kAttrPermissions).U32(mode).Done(), std::move(then));
}

void SftpClient::MkdirAsync(const std::string& path, uint32_t mode, SftpThen<void> then) {
  uint32_t id = NextId();
  QueueStatus(id, Out(kMkdir, id).Str(path).U32(kAttrPermissions).U32(mode).Done(), std::move(then));
}

void SftpClient::StatWithAsync(uint8_t type, const std::string& path, SftpThen<SftpAttrs> then) {
  uint32_t id = NextId();
  Queue(id, Out(type, id).Str(path).Done(), 0, [then = std::move(then)](Result<Packet> reply) {
    if (!reply) return then(Fail(reply.error()));
    if (reply->type == kStatus) return then(Fail(reply->StatusErr()));
    SftpAttrs attrs;
    if (reply->type != kAttrs || !In(reply->body).Attrs(attrs)) return then(Fail(BadReply()));
    then(attrs);
  });
}

void SftpClient::StatAsync(const std::string& path, SftpThen<SftpAttrs> then) {
  StatWithAsync(kStat, path, std::move(then));
}

void SftpClient::LstatAsync(const std::string& path, SftpThen<SftpAttrs> then) {
  StatWithAsync(kLstat, path, std::move(then));
}

void SftpClient::RemoveAsync(const std::string& path, SftpThen<void> then) {
  uint32_t id = NextId();
  QueueStatus(id, Out(kRemove, id).Str(path).Done(), std::move(then));
}

void SftpClient::RenameAsync(const std::string& from, const std::string& to, SftpThen<void> then) {
  uint32_t id = NextId();
  if (posix_rename_) {
    return QueueStatus(id, Out(kExtended, id).Str("posix-rename@openssh.com").Str(from).Str(to).Done(),
                       std::move(then));
  }
  // As Rename: version 3's RENAME refuses an existing target.
  QueueStatus(id, Out(kRemove, id).Str(to).Done(), [this, from, to, then = std::move(then)](Result<void> r) {
    // A target that was not there is fine. With any other failure the rename is not tried and from
    // stays as it was.
    if (!r && !Is(r.error(), ErrSftpNoSuchFile)) return then(r);
    uint32_t next = NextId();
    // Queued only from the callback of the removal, so the rename cannot reach the server before
    // the removal has been answered.
    QueueStatus(next, Out(kRename, next).Str(from).Str(to).Done(), then);
  });
}

void SftpClient::SymlinkAsync(const std::string& target, const std::string& link_path, SftpThen<void> then) {
  uint32_t id = NextId();
  // OpenSSH's server takes the link's text first and the new link second, the
  // reverse of the draft's order; other servers followed it.
  QueueStatus(id, Out(kSymlink, id).Str(target).Str(link_path).Done(), std::move(then));
}

void SftpClient::ReadlinkAsync(const std::string& path, SftpThen<std::string> then) {
  uint32_t id = NextId();
  Queue(id, Out(kReadlink, id).Str(path).Done(), 0, [then = std::move(then)](Result<Packet> reply) {
    if (!reply) return then(Fail(reply.error()));
    if (reply->type == kStatus) return then(Fail(reply->StatusErr()));
    In in(reply->body);
    uint32_t count;
    std::string_view name;
    if (reply->type != kName || !in.U32(count) || count != 1 || !in.Str(name)) return then(Fail(BadReply()));
    then(std::string(name));
  });
}

void SftpClient::ListDirAsync(const std::string& path, SftpThen<std::vector<SftpEntry>> then) {
  // What the callbacks of one listing share; it is freed when the last of them is gone.
  struct Listing {
    std::string handle;
    std::vector<SftpEntry> entries;
    Error error;
    SftpThen<std::vector<SftpEntry>> then;
  };
  auto l = std::make_shared<Listing>();
  l->then = std::move(then);
  uint32_t id = NextId();
  Queue(id, Out(kOpendir, id).Str(path).Done(), 0, [this, l](Result<Packet> reply) {
    if (!reply) return l->then(Fail(reply.error()));
    if (reply->type == kStatus) return l->then(Fail(reply->StatusErr()));
    std::string_view handle;
    if (reply->type != kHandle || !In(reply->body).Str(handle)) return l->then(Fail(BadReply()));
    l->handle = std::string(handle);
    // One READDIR after another until the server says EOF, then CLOSE.
    auto finish = [this, l] {
      // The result of the CLOSE is ignored: by then the entries are complete, or error already
      // says why they are not.
      CloseAsync(l->handle, [l](Result<void>) {
        if (!l->error.Empty()) return l->then(Fail(l->error));
        l->then(std::move(l->entries));
      });
    };
    // The pending READDIR's callback holds the step; the step itself holds
    // it weakly, so nothing is left over when the listing ends or is dropped.
    auto next = std::make_shared<std::function<void()>>();
    *next = [this, l, finish, weak = std::weak_ptr<std::function<void()>>(next)] {
      // Not null here, because whoever runs the step holds it: next below for the first time, the
      // callback of the previous READDIR afterwards.
      auto self = weak.lock();
      uint32_t rid = NextId();
      Queue(rid, Out(kReaddir, rid).Str(l->handle).Done(), 0, [l, finish, self](Result<Packet> reply) {
        if (!reply) return l->then(Fail(reply.error()));
        if (reply->type == kStatus) {
          auto code = reply->Status();
          // EOF is the normal end. Another status fails the listing, which still goes through
          // finish so that the handle is closed.
          if (!code || *code != kEof) l->error = code ? reply->StatusErr() : code.error();
          return finish();
        }
        In in(reply->body);
        uint32_t count;
        bool ok = reply->type == kName && in.U32(count);
        for (uint32_t i = 0; ok && i < count; ++i) {
          std::string_view name, longname;
          SftpEntry e;
          // The long name and the attributes are parsed for "." and ".." as well, since the next
          // entry starts right behind them.
          ok = in.Str(name) && in.Str(longname) && in.Attrs(e.attrs);
          if (ok && name != "." && name != "..") {
            e.name = std::string(name);
            l->entries.push_back(std::move(e));
          }
        }
        if (!ok) {
          // With error set, the entries gathered so far are not delivered.
          l->error = BadReply();
          return finish();
        }
        (*self)();
      });
    };
    (*next)();
  });
}

}  // namespace tarvale::tunnel
