#include "libs/sshconfig/files.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/config/layout.h"
#include "libs/sshconfig/format.h"

namespace tarvale::sshconfig {
namespace {

std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string base64(const std::string& s) {
  return base64(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::optional<std::string> unbase64(const std::string& s) {
  std::string out(3 * (s.size() / 4) + 3, '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (len < 0) return std::nullopt;
  size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(len) - pad);
  return out;
}

// SSH wire encoding: a string is its length (4 bytes, big-endian) and bytes.
void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

std::string home() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

}  // namespace

Result<Paths> DefaultPaths() {
  auto dir = config::StateDir();
  if (!dir) return Fail(Errorf("resolve home: {}", Error("$HOME is not defined")));
  const auto files = config::LayoutOf(*dir);
  Paths p;
  p.TarvaleDir = files.Dir;
  p.ManagedConfig = files.ManagedSSHConfig;
  p.SSHDir = home() + "/.ssh";
  p.UserConfig = p.SSHDir + "/config";
  p.KeyDir = files.SSHKeyDir;
  p.KeyFile = files.SSHKeyFile;
  p.PubKey = p.KeyFile + ".pub";
  return p;
}

Result<bool> writeAtomic(const std::string& path, const std::string& bytes, unsigned mode, bool keep_mode) {
  if (auto current = ReadFile(path, 64u << 20); current && sameIgnoringStamp(*current, bytes)) return false;
  const std::string dir = FileDir(path);
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(Errorf("mkdir {}: {}", dir, r.error()));
  struct stat st{};
  if (keep_mode && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto r = WriteFileAtomic(path, bytes, static_cast<mode_t>(mode)); !r) return Fail(r.error());
  return true;
}

Result<void> InstallInclude(const std::string& user_config, const std::string& include_path) {
  if (!include_path.starts_with('/')) {
    return Fail(Error(fmt::format("include path must be absolute, got \"{}\"", include_path)));
  }
  std::string current;
  if (auto text = ReadFile(user_config, 64u << 20)) {
    current = *text;
  } else if (!Is(text.error(), ErrNotExist)) {
    return Fail(Errorf("read ssh config: {}", text.error()));
  }
  if (current.find(kBeginMarker) != std::string::npos) return {};
  if (auto r = MkdirAll(FileDir(user_config), 0700); !r) return Fail(Errorf("mkdir ssh dir: {}", r.error()));
  if (!current.empty()) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    if (auto r = WriteFileAtomic(fmt::format("{}.bak.tarvale-{}", user_config, stamp), current, 0600); !r) {
      return Fail(Errorf("write backup: {}", r.error()));
    }
  }
  std::string text = includeBlock(include_path) + (current.empty() ? "" : "\n" + current);
  if (auto r = writeAtomic(user_config, text, 0600); !r) return Fail(Errorf("write ssh config: {}", r.error()));
  return {};
}

Result<void> UninstallInclude(const std::string& user_config) {
  auto text = ReadFile(user_config, 64u << 20);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return {};
    return Fail(Errorf("read ssh config: {}", text.error()));
  }
  if (text->find(kBeginMarker) == std::string::npos) return {};
  auto stripped = stripTarvaleBlock(*text);
  if (!stripped) return Fail(stripped.error());
  if (auto r = writeAtomic(user_config, *stripped, 0600); !r) return Fail(Errorf("write ssh config: {}", r.error()));
  return {};
}

bool IncludePresent(const std::string& user_config) {
  auto text = ReadFile(user_config, 64u << 20);
  return text && text->find(kBeginMarker) != std::string::npos;
}

Result<void> EnsureDir(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(Errorf("stat {}: {}", path, ErrnoText(errno)));
    return MkdirAll(path, 0700);
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error(path + " exists but is not a directory"));
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    return Fail(Errorf("stat {}: {}", path, ErrnoText(errno)));
  }
  return {};
}

Result<void> EnsureKeypair(const std::string& key_file) {
  const std::string pub_file = key_file + ".pub";
  if (::access(key_file.c_str(), F_OK) == 0 && ::access(pub_file.c_str(), F_OK) == 0) return {};
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  unsigned char priv[32], pub[32];
  size_t priv_len = sizeof priv, pub_len = sizeof pub;
  ok = ok && EVP_PKEY_get_raw_private_key(key, priv, &priv_len) == 1 &&
       EVP_PKEY_get_raw_public_key(key, pub, &pub_len) == 1;
  EVP_PKEY_free(key);
  if (!ok) return Fail(Errorf("generate ed25519: {}", Error("the key generator failed")));

  const std::string_view type = "ssh-ed25519";
  std::string blob;  // the public key as SSH encodes it
  putString(blob, type);
  putString(blob, std::string_view(reinterpret_cast<const char*>(pub), 32));
  // The "openssh-key-v1" container, unencrypted.
  uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  std::string secret;
  putU32(secret, check);
  putU32(secret, check);
  putString(secret, type);
  putString(secret, std::string_view(reinterpret_cast<const char*>(pub), 32));
  putString(secret, std::string(reinterpret_cast<const char*>(priv), 32) +
                        std::string(reinterpret_cast<const char*>(pub), 32));
  putString(secret, "tarvale-daemon");
  for (char pad = 1; secret.size() % 8 != 0; ++pad) secret += pad;
  std::string container = std::string("openssh-key-v1") + '\0';
  putString(container, "none");
  putString(container, "none");
  putString(container, "");
  putU32(container, 1);
  putString(container, blob);
  putString(container, secret);
  OPENSSL_cleanse(priv, sizeof priv);
  std::string encoded = base64(container), pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < encoded.size(); i += 70) pem += encoded.substr(i, 70) + "\n";
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(secret.data(), secret.size());
  OPENSSL_cleanse(container.data(), container.size());

  if (auto r = MkdirAll(FileDir(key_file), 0700); !r) return Fail(Errorf("write private: {}", r.error()));
  auto written = WriteFileAtomic(key_file, pem, 0600);
  OPENSSL_cleanse(pem.data(), pem.size());
  OPENSSL_cleanse(encoded.data(), encoded.size());
  if (!written) return Fail(Errorf("write private: {}", written.error()));
  if (auto r = WriteFileAtomic(pub_file, std::string(type) + " " + base64(blob) + "\n", 0644); !r) {
    ::unlink(key_file.c_str());
    return Fail(Errorf("write public: {}", r.error()));
  }
  return {};
}

Result<void> EnsureKey(const Paths& paths) {
  if (auto r = EnsureDir(paths.TarvaleDir); !r) return Fail(Errorf("ensure tarvale dir: {}", r.error()));
  if (auto r = EnsureDir(paths.KeyDir); !r) return Fail(Errorf("ensure key dir: {}", r.error()));
  if (auto r = EnsureKeypair(paths.KeyFile); !r) return Fail(Errorf("ensure keypair: {}", r.error()));
  return {};
}

std::string KeyFingerprint(const std::string& pub_file) {
  auto text = ReadFile(pub_file, 1 << 20);
  if (!text) return "";
  auto first_blank = text->find(' ');
  if (first_blank == std::string::npos) return "";
  std::string b64 = text->substr(first_blank + 1);
  b64 = b64.substr(0, b64.find_first_of(" \n\r"));
  auto blob = unbase64(b64);
  if (!blob || blob->empty()) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob->data()), blob->size(), digest);
  std::string out = base64(digest, sizeof digest);
  while (out.ends_with('=')) out.pop_back();
  return "SHA256:" + out;
}

std::string resolveTarvaleBin() {
  if (auto self = ExecutablePath()) {
    std::string exe = *self;
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    std::string beside = FileDir(exe) + "/tarvale";
    if (::access(beside.c_str(), F_OK) == 0) return beside;
  }
  if (auto found = LookPath("tarvale"); !found.empty()) return found;
  return "tarvale";
}

std::vector<std::string> editorSettingsPaths() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base = xdg && *xdg ? xdg : home() + "/.config";
  std::vector<std::string> out;
  for (const char* editor : {"Code", "Code - Insiders", "Cursor", "Windsurf", "VSCodium"}) {
    out.push_back(base + "/" + editor + "/User/settings.json");
  }
  return out;
}

std::vector<std::string> EnsureRemotePlatform() {
  std::vector<std::string> changed;
  for (const auto& path : editorSettingsPaths()) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto text = ReadFile(path, 64u << 20);
    if (!text) continue;
    auto updated = withRemotePlatform(*text);
    // Settings can hold tokens: a file kept private stays private.
    if (updated && writeAtomic(path, *updated, 0644, true).value_or(false)) changed.push_back(path);
  }
  return changed;
}

std::vector<std::string> EditorsWithRemotePlatform() {
  std::vector<std::string> out;
  for (const auto& path : editorSettingsPaths()) {
    auto text = ReadFile(path, 64u << 20);
    if (text && text->find(kPlatformKey) != std::string::npos) out.push_back(path);
  }
  return out;
}

void RemoveRemotePlatform() {
  for (const auto& path : editorSettingsPaths()) {
    auto text = ReadFile(path, 64u << 20);
    if (!text) continue;
    if (auto updated = withoutRemotePlatform(*text)) (void)writeAtomic(path, *updated, 0644, true);
  }
}

Result<void> Uninstall(const Paths& paths) {
  if (auto r = UninstallInclude(paths.UserConfig); !r) return Fail(Errorf("uninstall include: {}", r.error()));
  for (const auto* path : {&paths.ManagedConfig, &paths.KeyFile, &paths.PubKey}) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return Fail(Errorf("remove {}: {}", *path, PathError("remove", *path, errno)));
    }
  }
  ::rmdir(paths.KeyDir.c_str());  // only when empty
  RemoveRemotePlatform();
  return {};
}

}  // namespace tarvale::sshconfig
