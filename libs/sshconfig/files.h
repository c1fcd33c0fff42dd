// The files of the managed SSH configuration: what the daemon's writer owns
// or edits, each replaced atomically, and what the client removes or creates
// itself when no daemon runs.
#pragma once

#include <string>
#include <vector>

#include "libs/base/error.h"

namespace tarvale::sshconfig {

struct Paths {
  std::string TarvaleDir, ManagedConfig, SSHDir, UserConfig, KeyDir, KeyFile, PubKey;
};
Result<Paths> DefaultPaths();

// Replaces path with bytes unless it already holds them (the timestamp line
// aside); false when untouched. A symbolic link stays: the file it points to
// is replaced. keep_mode keeps an existing file's mode instead of mode.
Result<bool> writeAtomic(const std::string& path, const std::string& bytes, unsigned mode, bool keep_mode = false);

Result<void> InstallInclude(const std::string& user_config, const std::string& include_path);
Result<void> UninstallInclude(const std::string& user_config);
bool IncludePresent(const std::string& user_config);

Result<void> EnsureDir(const std::string& path);
// An Ed25519 pair: the private key in OpenSSH format with the comment
// "tarvale-daemon" (0600), the public key in authorized-keys form (0644).
Result<void> EnsureKeypair(const std::string& key_file);
// The key directories and the pair at paths.KeyFile, made when missing.
Result<void> EnsureKey(const Paths& paths);
// "SHA256:" and the unpadded base64 digest; empty when unreadable.
std::string KeyFingerprint(const std::string& pub_file);

// The client next to the daemon, else on PATH, else the bare name.
std::string resolveTarvaleBin();

std::vector<std::string> editorSettingsPaths();
std::vector<std::string> EnsureRemotePlatform();
std::vector<std::string> EditorsWithRemotePlatform();
void RemoveRemotePlatform();

// Takes out what an install put in place: the Include block, the managed
// file, the key pair (and its directory when empty) and the editors' line.
Result<void> Uninstall(const Paths& paths);

}  // namespace tarvale::sshconfig
