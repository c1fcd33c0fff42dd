/*
 * Keeps the user's configuration as a JSON file and maps it to the Config struct through the
 * Schema tables. Writers take an exclusive lock on a separate file and replace the configuration
 * by rename. Load takes no lock, since the rename lets it see either the old file or the new one
 * in full. Update reads, changes and writes under a single lock; Save writes what it is given.
 */
#include "libs/config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "libs/base/atomic_file.h"
#include "libs/base/rfc3339.h"
#include "libs/config/layout.h"
#include "libs/sdk/codec.h"

namespace tarvale::config {

// Judges by the stored values alone, without asking the server. A token with a missing or
// unreadable expiry counts as logged in; one that expires exactly now does not.
bool Config::IsLoggedIn(Time now) const {
  if (Token.empty()) return false;
  if (TokenExpiresAt.empty()) return true;
  auto expiry = ParseRFC3339(TokenExpiresAt);
  if (!expiry) return true;
  return now < *expiry;
}

std::string Config::ActiveOrgID() const { return User ? User->OrgID : ""; }

namespace {

Result<std::string> configPath() {
  auto layout = UserLayout();
  if (!layout) return Fail(layout.error());
  return layout->ConfigFile;
}

}  // namespace

}  // namespace tarvale::config

namespace tarvale::sdk::codec {
template <>
struct Schema<config::SSHConfigSettings> {
  static constexpr auto fields = std::make_tuple(Field{"enabled", &config::SSHConfigSettings::Enabled});
};
template <>
struct Schema<config::Config> {
  using C = config::Config;
  // These strings are the keys in the file on disk, so renaming one disconnects the values that
  // users have already saved.
  static constexpr auto fields = std::make_tuple(
      Field{"api_url", &C::APIURL}, Field{"gateway_url", &C::GatewayURL}, Field{"token", &C::Token, kOmitEmpty},
      Field{"token_expires_at", &C::TokenExpiresAt, kOmitEmpty},
      Field{"refresh_token", &C::RefreshToken, kOmitEmpty}, Field{"user", &C::User, kOmitEmpty},
      Field{"allowed_origins", &C::AllowedOrigins, kOmitEmpty}, Field{"ssh_config", &C::SSHConfig, kOmitEmpty},
      Field{"insecure", &C::Insecure, kOmitEmpty}, Field{"share_idle", &C::ShareIdle, kOmitEmpty});
};
}  // namespace tarvale::sdk::codec

namespace tarvale::config {

std::string Encode(const Config& cfg) { return sdk::MarshalIndent(sdk::codec::EncodeRecord(cfg), 2); }

// Found by argument lookup from sdk::Decode.
static void FromJson(const sdk::Json& j, std::string_view raw, Config& c) {
  sdk::codec::DecodeRecord(j, raw, c);
}

Result<Config> Decode(std::string_view text) {
  auto cfg = sdk::Decode<Config>(text);
  if (!cfg) return Fail(Errorf("parse config: {}", cfg.error()));
  // Covers both a missing key and an empty one, matching what Load gives when there is no file.
  if (cfg->GatewayURL.empty()) cfg->GatewayURL = kDefaultGatewayURL;
  return cfg;
}

Result<Config> Load() {
  auto path = configPath();
  if (!path) return Fail(path.error());
  auto data = ReadFile(*path, kMaxConfigBytes);
  if (!data) {
    // Only a missing file yields defaults. Other read errors are passed on, which also stops
    // Update from replacing a file it could not read.
    if (Is(data.error(), ErrNotExist)) {
      Config fresh;
      fresh.GatewayURL = kDefaultGatewayURL;
      return fresh;
    }
    return Fail(Errorf("read config: {}", data.error()));
  }
  return Decode(*data);
}

namespace {

// flock on config.json.lock, released when the object goes.
class FileLock {
 public:
  static Result<FileLock> Acquire(const std::string& config_path) {
    if (auto dir = EnsureStateDir(); !dir) return Fail(dir.error());
    // The lock has its own file because each write replaces config.json by rename; a lock on the
    // replaced file would not hold back a process opening the new one.
    std::string path = config_path + ".lock";
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and holding the
    // lock after this process closes it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Errorf("lock config: {}", PathError("open", path, errno)));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved first, as close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(Errorf("lock config: {}", PathError("flock", path, err)));
    }
    return FileLock(fd);
  }
  // The source is left with -1, so that just one destructor closes the descriptor.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// The write goes through a temporary file and a rename so that a crash or a full
// disk never leaves a truncated config.json; the daemon reads it concurrently.
Result<void> WriteLocked(const std::string& path, const Config& cfg) {
  if (auto r = WriteFileAtomic(path, Encode(cfg), 0600); !r) {
    return Fail(Errorf("write config: {}", r.error()));
  }
  return {};
}

}  // namespace

// Replaces the whole file with cfg, including settings another process changed since cfg was
// loaded; use Update to alter single values.
Result<void> Save(const Config& cfg) {
  auto path = configPath();
  if (!path) return Fail(path.error());
  auto lock = FileLock::Acquire(*path);
  if (!lock) return Fail(lock.error());
  return WriteLocked(*path, cfg);
}

// change must not call Save or Update: they would open the lock file again and wait for the lock
// held here.
Result<Config> Update(const std::function<void(Config&)>& change) {
  auto path = configPath();
  if (!path) return Fail(path.error());
  auto lock = FileLock::Acquire(*path);
  if (!lock) return Fail(lock.error());
  // Read after the lock is taken, so that no other writer using it can slip in between this read
  // and the write below.
  auto cfg = Load();
  if (!cfg) return Fail(cfg.error());
  change(*cfg);
  if (auto r = WriteLocked(*path, *cfg); !r) return Fail(r.error());
  return cfg;
}

}  // namespace tarvale::config
