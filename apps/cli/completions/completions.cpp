/*
 * Installs shell completions by making a start-up file run the generator, so the completion script
 * itself is not stored. Setup resolves $HOME, picks the shell by name and hands zsh and bash to
 * the append-once routine, while fish gets a file of its own and PowerShell only printed
 * instructions. Repeated runs are recognised by a marker text found in what an earlier run wrote.
 */
#include "apps/cli/completions/completions.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"

namespace tarvale::completions {
namespace {

// Must remain a substring of the zsh, bash and fish texts below; otherwise a second run would not
// recognise the first and would install again.
constexpr std::string_view kMarker = "tarvale completions";
constexpr std::string_view kZshLine = "source <(tarvale completions generate zsh)";
constexpr std::string_view kBashLine = "source <(tarvale completions generate bash)";
constexpr std::string_view kFishContent = "tarvale completions generate fish | source\n";
// A new ~/.bash_profile hides ~/.profile from login shells; keep reading it.
constexpr std::string_view kProfileLine = "[ -f ~/.profile ] && . ~/.profile";

Result<std::string> homeDir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return Fail(Errorf("home dir: {}", Error("$HOME is not defined")));
  return std::string(h);
}

// True only when the path does not exist. Another stat failure, such as a denied directory, gives
// false, so the caller keeps this path and the error surfaces when the file is opened.
bool missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string indented(std::string_view text) {
  std::string out;
  for (const auto& l : Split(text, "\n")) out += "  " + l + "\n";
  return out;
}

Result<void> setupRCFile(const std::string& path, std::string_view line, bool dry_run, std::ostream& out) {
  auto appended = appendToRCFile(path, line, kMarker, dry_run, out);
  if (!appended) return Fail(appended.error());
  if (*appended && !dry_run) out << "installed completions in " << path << "\nrun: source " << path << "\n";
  return {};
}

Result<void> setupZsh(const std::string& home, bool dry_run, std::ostream& out) {
  return setupRCFile(home + "/.zshrc", kZshLine, dry_run, out);
}

// Prefers an existing ~/.bashrc, then an existing ~/.bash_profile. With neither present it creates
// ~/.bash_profile with two lines, the one reading ~/.profile first.
Result<void> setupBash(const std::string& home, bool dry_run, std::ostream& out) {
  std::string path = home + "/.bashrc";
  std::string line(kBashLine);
  if (missing(path)) {
    path = home + "/.bash_profile";
    if (missing(path)) line = std::string(kProfileLine) + "\n" + line;
  }
  return setupRCFile(path, line, dry_run, out);
}

Result<void> setupFish(const std::string& home, bool dry_run, std::ostream& out) {
  const std::string dir = home + "/.config/fish/completions";
  const std::string path = dir + "/tarvale.fish";
  // A read that fails counts as not installed. Unlike the rc files, a fish file without the marker
  // is replaced whole, because it is dedicated to this program.
  if (auto existing = ReadFile(path, 1 << 20); existing && existing->find(kMarker) != std::string::npos) {
    out << "completions already installed in " << path << "\n";
    return {};
  }
  if (dry_run) {
    out << "[dry-run] would write to " << path << ":\n  " << kFishContent;
    return {};
  }
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Errorf("create dir {}: {}", dir, r.error()));
  if (auto r = WriteFileAtomic(path, kFishContent, 0644); !r) return Fail(Errorf("write {}: {}", path, r.error()));
  out << "installed completions in " << path << "\nfish will pick these up automatically in new sessions\n";
  return {};
}

void setupPowerShell(std::ostream& out) {
  out << "PowerShell auto-setup is not supported due to profile path variability across PS versions.\n"
      << "To install completions manually, add this line to your PowerShell profile ($PROFILE):\n"
      << "\n"
      << "  Invoke-Expression (& tarvale completions generate powershell | Out-String)\n";
}

}  // namespace

Error unsupportedShell(std::string_view shell) {
  return Errorf("unsupported shell {}; supported: zsh, bash, fish, powershell", Quote(shell));
}

Result<std::string> DetectShell() {
  const char* shell = std::getenv("SHELL");
  if (!shell || !*shell) return Fail(Error("cannot detect shell: $SHELL is not set; use --shell to specify"));
  std::string_view s(shell);
  // Without a slash the whole value is taken. A value ending in a slash gives an empty name, which
  // Setup then rejects as unsupported.
  return std::string(s.substr(s.rfind('/') == std::string_view::npos ? 0 : s.rfind('/') + 1));
}

// $HOME is resolved before the shell is looked at, so it must be set even for PowerShell, which
// writes no file. The error for an unknown shell quotes the name as given, not in lower case.
Result<void> Setup(std::string_view shell, bool dry_run, std::ostream& out) {
  auto home = homeDir();
  if (!home) return Fail(home.error());
  const std::string name = ToLower(shell);
  if (name == "zsh") return setupZsh(*home, dry_run, out);
  if (name == "bash") return setupBash(*home, dry_run, out);
  if (name == "fish") return setupFish(*home, dry_run, out);
  if (name == "pwsh" || name == "powershell") {
    setupPowerShell(out);
    return {};
  }
  return Fail(unsupportedShell(shell));
}

Result<bool> appendToRCFile(const std::string& path, std::string_view line, std::string_view marker,
                            bool dry_run, std::ostream& out) {
  std::string content;
  // A file that does not exist counts as empty and is created below. Other read errors stop here,
  // because the marker might be present unseen and the line would be added twice.
  if (auto r = ReadFile(path); r) {
    content = std::move(*r);
  } else if (!Is(r.error(), ErrNotExist)) {
    return Fail(Errorf("read {}: {}", path, r.error()));
  }
  // Comes before the dry-run branch so that a dry run also reports an existing installation.
  if (content.find(marker) != std::string::npos) {
    out << "completions already installed in " << path << "\n";
    return false;
  }
  if (dry_run) {
    out << "[dry-run] would append to " << path << ":\n" << indented(line);
    return true;
  }
  // O_APPEND puts the text at the end even if the file has grown since it was read. The mode
  // applies only when the file is created here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, PathError("open", path, errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // If the last line has no line feed, the new text would join it: `alias a=b` would become `alias
  // a=bsource ...`. An empty file needs none.
  if (!content.empty() && content.back() != '\n' && !WriteAll(fd, "\n", 1)) {
    return Fail(PathError("write", path, errno));
  }
  const std::string text = std::string(line) + "\n";
  if (!WriteAll(fd, text.data(), text.size())) return Fail(Errorf("write {}: {}", path, PathError("write", path, errno)));
  return true;
}

}  // namespace tarvale::completions
