#include "tools/devserver/sandbox.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libs/base/strings.h"
#include "tools/devserver/listening.h"

extern char** environ;

namespace tarvale::devserver {
namespace {

constexpr const char* kBwrap = "/usr/bin/bwrap";
constexpr const char* kSpaceHome = "/home/agent";

// A sanitized build of the client run inside a space (the session holder)
// reads the sanitizers' suppressions and writes its reports where the
// server's own environment says: those files are seen there as here, so
// that a report from inside a space is never lost.
void SanitizerFiles(std::vector<std::string>& a, const std::string& space_dir) {
  for (const char* var : {"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(var);
    if (!value) continue;
    std::string opts = value;
    for (char& c : opts) {
      if (c == ':') c = ' ';
    }
    std::istringstream words(opts);
    for (std::string word; words >> word;) {
      auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = word.substr(0, eq), path = word.substr(eq + 1);
      if (path.empty() || path[0] != '/') continue;
      std::error_code ec;
      if (key == "suppressions" && std::filesystem::is_regular_file(path, ec)) {
        a.insert(a.end(), {"--ro-bind", path, path});
      } else if (key == "log_path") {
        // Only a folder of its own: never one that holds the spaces or the
        // system, which a space must not see into.
        const std::string parent = path.substr(0, path.rfind('/'));
        static const std::set<std::string> kSystem = {"/tmp", "/usr", "/etc", "/bin", "/lib", "/proc",
                                                      "/dev", "/home", "/root", "/var"};
        const bool own = parent.size() > 1 && !kSystem.count(parent) && !space_dir.starts_with(parent + "/");
        if (own && std::filesystem::is_directory(parent, ec)) a.insert(a.end(), {"--bind", parent, parent});
      }
    }
  }
}

// A root made of the host's system directories, read-only, so that the space
// sees only its own home and workspace as writable.
std::vector<std::string> BwrapPrefix(const std::string& dir) {
  std::vector<std::string> a = {kBwrap, "--die-with-parent", "--ro-bind", "/usr", "/usr"};
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(top, ec);
    if (ec) continue;
    if (std::filesystem::is_symlink(st)) {
      a.insert(a.end(), {"--symlink", std::filesystem::read_symlink(top, ec).string(), top});
    } else if (std::filesystem::is_directory(st)) {
      a.insert(a.end(), {"--ro-bind", top, top});
    }
  }
  a.insert(a.end(), {"--ro-bind", "/etc", "/etc", "--proc", "/proc", "--dev", "/dev", "--tmpfs",
                     "/tmp", "--bind", dir, kSpaceHome, "--bind", dir + "/workspace",
                     "/workspace"});
  SanitizerFiles(a, dir);
  a.insert(a.end(), {"--chdir", kSpaceHome, "--"});
  return a;
}

std::vector<std::string> Environment(const std::string& home, const std::string& term,
                                     const std::string& tag) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Dropped so that the values added below are the only ones. PWD is not replaced, since it
    // would name the server's own directory.
    if (v.starts_with("HOME=") || v.starts_with("TERM=") || v.starts_with("USER=") ||
        v.starts_with("LOGNAME=") || v.starts_with("PWD="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + home);
  env.push_back("USER=agent");
  env.push_back("LOGNAME=agent");
  if (!term.empty()) env.push_back("TERM=" + term);
  env.push_back(tag);
  return env;
}

// The pointers refer into v, which must outlive the result and stay unchanged. The final null ends
// the array for execve.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool SandboxAvailable() {
  // Evaluated on the first call and kept for the life of the process, so installing bwrap later
  // takes effect after a restart.
  static const bool ok = [] {
    if (access(kBwrap, X_OK) != 0) return false;
    // An executable file is not enough: the host may forbid the namespaces bwrap needs, so a trial
    // run of /bin/true decides.
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl(kBwrap, kBwrap, "--ro-bind", "/", "/", "--", "/bin/true", nullptr);
      _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return ok;
}

Result<SpaceSandbox> PrepareSpaceDir(const std::string& data_dir, const std::string& space_id,
                                     bool sandbox) {
  // Ids come from fixtures too: one must not lead out of data_dir.
  if (space_id.empty() || space_id == "." || space_id == ".." ||
      space_id.find('/') != std::string::npos) {
    return Fail(Errorf("unusable space id {}", Quote(space_id)));
  }
  SpaceSandbox box{data_dir + "/" + space_id, sandbox && SandboxAvailable()};
  std::error_code ec;
  // Existing directories are accepted, so preparing the same space again is harmless. The
  // workspace must exist because bwrap binds it by path.
  for (const char* sub : {"/shared", "/workspace"}) {
    std::filesystem::create_directories(box.dir + sub, ec);
    if (ec) return Fail(Errorf("create space directory: {}", ec.message()));
  }
  return box;
}

namespace {
// The server blocks its stop signals and ignores SIGPIPE; a space's commands
// must not inherit either, nor its descriptors. Async-signal-safe, for use between fork and exec.
void ResetSignalsInChild() {
  // The server's own sockets (its listener, other clients' connections) are
  // not all close-on-exec: a space must not inherit them.
  ::close_range(3, ~0U, 0);
  // exec keeps the blocked mask and ignored signals, so both must be undone before it.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
}
}  // namespace

// Without bwrap, argv must not be empty and its first entry must be a path, as execve does not
// search PATH.
Result<ChildProcess> SpawnInSpace(const SpaceSandbox& box, const std::vector<std::string>& argv,
                                  const PtySize* pty, const std::string& term) {
  // Everything the child needs is built before fork: only async-signal-safe
  // calls may follow it in a threaded process.
  std::vector<std::string> args = box.bwrap ? BwrapPrefix(box.dir) : std::vector<std::string>{};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<std::string> env =
      Environment(box.bwrap ? kSpaceHome : box.dir, term, SpaceTag(box.dir));
  // From here on args and env must not change, as these arrays point into their strings.
  std::vector<char*> cargs = CStrings(args), cenv = CStrings(env);
  const char* chdir_to = box.dir.c_str();

  ChildProcess child;
  if (pty) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(pty->cols);
    ws.ws_row = static_cast<unsigned short>(pty->rows);
    int master = -1;
    // forkpty already gives the child its own session with the terminal on descriptors 0 to 2, so
    // this branch needs no setsid or dup2.
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return Fail(Errorf("forkpty: {}", std::strerror(errno)));
    if (pid == 0) {
      ResetSignalsInChild();
      // Failures after the fork reach the parent only as an exit status: 126 for the directory,
      // 127 for the exec.
      if (chdir(chdir_to) != 0) _exit(126);
      execve(cargs[0], cargs.data(), cenv.data());
      _exit(127);
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, O_NONBLOCK);
    child.pid = pid;
    // Both directions share one descriptor, so it must be closed only once.
    child.in = child.out = master;
    return child;
  }

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return Fail(Errorf("pipe: {}", std::strerror(errno)));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return Fail(Errorf("pipe: {}", std::strerror(errno)));
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    setsid();
    // Must follow the dup2 calls, because it closes everything from 3 up, including the original
    // pipe ends. The copies on 0 to 2 do not carry close-on-exec and survive.
    ResetSignalsInChild();
    if (chdir(chdir_to) != 0) _exit(126);
    execve(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
  // If the parent kept these ends open, it would not see end of file on the output pipes after the
  // child exits.
  close(in[0]), close(out[1]), close(err[1]);
  if (pid < 0) {
    close(in[1]), close(out[0]), close(err[0]);
    return Fail(Errorf("fork: {}", std::strerror(errno)));
  }
  // Only the parent's ends become non-blocking; the child's ends are separate and still block as
  // ordinary programs expect.
  for (int fd : {in[1], out[0], err[0]}) fcntl(fd, F_SETFL, O_NONBLOCK);
  child.pid = pid;
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  return child;
}

}  // namespace tarvale::devserver
