/*
 * Works out where the files of one state directory lie, purely by joining strings; EnsureStateDir
 * alone touches the disk. StateDir takes the directory from $HOME, LayoutOf derives the paths from
 * it, and WithEnvironment runs last, so that a socket named by the environment replaces the
 * derived one.
 */
#include "libs/config/layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "libs/base/atomic_file.h"

namespace tarvale::config {

Layout LayoutOf(const std::string& dir) {
  Layout l;
  l.Dir = dir;
  l.ConfigFile = dir + "/config.json";
  l.DaemonSocket = dir + "/daemon.sock";
  l.DaemonPIDFile = dir + "/daemon.pid";
  l.DaemonLogFile = dir + "/daemon.log";
  l.DaemonPortFile = dir + "/daemon.port";
  l.DaemonStateFile = dir + "/daemon-state.json";
  l.NotificationsFile = dir + "/daemon-notifications.json";
  l.MountsDir = dir + "/mounts";
  l.DaemonExecutable = dir + "/" + kDaemonName;
  l.CLIStateFile = dir + "/cli-state.json";
  l.TunnelNamesFile = dir + "/tunnel-names.json";
  l.SeenBannersFile = dir + "/seen-banners";
  l.ManagedSSHConfig = dir + "/ssh_config";
  l.SSHKeyDir = dir + "/ssh";
  l.SSHKeyFile = l.SSHKeyDir + "/id_tarvale";
  return l;
}

Result<std::string> StateDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is refused like a missing one: the path would otherwise come out as /.tarvale,
  // at the root.
  if (!home || !*home) return Fail(Errorf("resolve home dir: {}", Error("$HOME is not defined")));
  return std::string(home) + "/.tarvale";
}

Result<std::string> EnsureStateDir() {
  auto dir = StateDir();
  if (!dir) return Fail(dir.error());
  const std::string home = FileDir(*dir);
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Errorf("create config dir: {}", Error(fmt::format("home directory {} does not exist", home))));
  }
  // No check for existence beforehand: when client and daemon start together, the one that comes
  // second gets EEXIST, which is a success as long as a directory is there.
  if (::mkdir(dir->c_str(), 0700) != 0) {
    const int err = errno;
    if (err != EEXIST) return Fail(Errorf("create config dir: {}", PathError("mkdir", *dir, err)));
    // stat follows links, so a symlink to a directory passes, while a plain file of that name is
    // reported as ENOTDIR.
    if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(Errorf("create config dir: {}", PathError("mkdir", *dir, ENOTDIR)));
    }
  }
  return dir;
}

Layout WithEnvironment(Layout l) {
  if (const char* sock = std::getenv(kDaemonSocketEnv); sock && *sock) l.DaemonSocket = sock;
  return l;
}

Result<Layout> UserLayout() {
  auto dir = StateDir();
  if (!dir) return Fail(dir.error());
  return WithEnvironment(LayoutOf(*dir));
}

Layout UserLayoutOrEmpty() { return WithEnvironment(LayoutOf(StateDir().value_or(""))); }

}  // namespace tarvale::config
