/*
 * Writes the list of spaces out as an ssh config file and reports on the result. Install runs the
 * whole chain of key, include line, rewrite and editor setting; Rewrite refreshes the managed file
 * alone. Status gathers the same paths, the file's times and the entries, selecting them from a
 * fresh listing rather than parsing the file.
 */
#include "apps/daemon/sshconfig/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include "libs/base/strings.h"
#include "libs/sshconfig/format.h"

namespace tarvale::daemon::sshconfig {

using namespace tarvale::sshconfig;

Manager::Manager(ListSpaces list, Paths paths, std::string tarvale_bin, std::string version,
                 std::function<bool()> enabled, log::Logger* logger)
    : list_(std::move(list)),
      paths_(std::move(paths)),
      tarvale_bin_(std::move(tarvale_bin)),
      version_(std::move(version)),
      enabled_(std::move(enabled)),
      logger_(logger ? logger : &log::Discard()) {}

Result<sdk::daemon::RefreshReply> Manager::Rewrite(const std::string& reason) {
  // An unset switch counts as on. When off, the empty reply is a success, so Install carries on to
  // the editor setting.
  if (enabled_ && !enabled_()) return sdk::daemon::RefreshReply{};
  // Held across listing and writing, so that an older list can't overwrite the file of a newer
  // one.
  std::lock_guard lock(rewrite_mu_);
  auto spaces = list_();
  // Returns before the write, so a failed listing leaves the present file as it was.
  if (!spaces) return Fail(Errorf("list spaces: {}", spaces.error()));
  int count = 0;
  std::string bytes = FilterAndRender(*spaces, Time::Now(), paths_.KeyFile, tarvale_bin_, version_, &count);
  auto changed = writeAtomic(paths_.ManagedConfig, bytes, 0600);
  if (!changed) return Fail(Errorf("write managed config: {}", changed.error()));
  logger_->Info("ssh-config rewrite",
                {{"source", reason}, {"entries", std::to_string(count)}, {"changed", *changed ? "true" : "false"}});
  return sdk::daemon::RefreshReply{count, *changed};
}

Result<void> Manager::Install() {
  // The key comes first because the rendered config names its file. A later step's failure does
  // not undo the earlier ones.
  if (auto r = EnsureKey(paths_); !r) return Fail(r.error());
  if (auto r = InstallInclude(paths_.UserConfig, paths_.ManagedConfig); !r) {
    return Fail(Errorf("install include: {}", r.error()));
  }
  if (auto r = Rewrite("install"); !r) return Fail(Errorf("rewrite: {}", r.error()));
  if (auto changed = EnsureRemotePlatform(); !changed.empty()) {
    logger_->Info("ssh-config: set remote.SSH.remotePlatform", {{"files", Join(changed, ", ")}});
  }
  return {};
}

Result<void> Manager::Uninstall() { return tarvale::sshconfig::Uninstall(paths_); }

sdk::daemon::SSHConfigStatus Manager::Status() {
  sdk::daemon::SSHConfigStatus s;
  s.Enabled = !enabled_ || enabled_();
  s.ManagedFile = s.IncludePath = paths_.ManagedConfig;
  s.UserConfig = paths_.UserConfig;
  s.TarvaleBin = tarvale_bin_;
  s.KeyPath = paths_.KeyFile;
  s.KeyFingerprint = KeyFingerprint(paths_.PubKey);
  s.IncludePresent = IncludePresent(paths_.UserConfig);
  struct stat st{};
  // When stat fails, the existence flag and both times keep their defaults.
  if (::stat(paths_.ManagedConfig.c_str(), &st) == 0) {
    s.ManagedExists = true;
    s.LastWriteUnix = st.st_mtim.tv_sec;
    s.LastWriteTime = Time::FromSystem(std::chrono::system_clock::time_point(
                                           std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                               std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec))))
                          .Local();
  }
  // A failed listing is not reported: the entries stay empty and the rest of the status is still
  // filled in.
  if (auto spaces = list_()) {
    for (const auto& e : selectEntries(*spaces, Time::Now())) {
      s.Entries.push_back({e.Slug, e.OrgSlug, e.Name, e.State, e.Started, e.StartedAbs});
    }
    s.EntryCount = static_cast<int64_t>(s.Entries.size());
  }
  s.EditorsConfigured = EditorsWithRemotePlatform();
  return s;
}

}  // namespace tarvale::daemon::sshconfig
