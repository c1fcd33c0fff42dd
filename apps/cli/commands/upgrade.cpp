#include "apps/cli/commands/upgrade.h"

#include <elf.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/cli/commands/common.h"
#include "apps/cli/commands/format.h"
#include "apps/cli/ui/output.h"
#include "libs/api/transport.h"
#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/base/strings.h"
#include "libs/buildinfo/buildinfo.h"
#include "libs/cli/args.h"

namespace tarvale::commands {
namespace {

using buildinfo::kArch;
using buildinfo::kOS;

// Each byte outside the unreserved set becomes a percent sign and two hex digits, so "1.2+b" gives
// "1.2%2Bb"; a bare "+" could be read as a space. The unsigned type matters: std::isalnum is
// undefined for negative values, and bytes from 0x80 up must format as two digits.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The download service's own reply check: its error text, or the status.
Error serverError(const api::Reply& reply) {
  // With exceptions off, a body that is not JSON gives a discarded value that is no object, so the
  // status text is used instead.
  auto j = nlohmann::json::parse(reply.body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty()) {
    return Error(ShortenPeerText(j["error"].get<std::string>()));
  }
  return Error(fmt::format("server returned {}", reply.status));
}

// Only status 200 counts as success. The caller sets the time limit: 30 seconds for the check, 300
// for the download.
Result<std::string> fetch(const std::string& url, std::chrono::seconds limit) {
  // Certificate checks always on: the insecure switch is for the service API only.
  api::Transport transport(false, limit);
  api::Request req;
  req.method = "GET";
  req.url = url;
  auto reply = transport.Exchange(req);
  if (!reply) return Fail(reply.error());
  if (reply->status != 200) return Fail(serverError(*reply));
  return std::move(reply->body);
}

// Gives 64 lowercase hex digits with leading zeros kept, so a byte of 10 becomes "0a". runUpgrade
// compares this text exactly with the announced digest.
std::string sha256Hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

Result<void> runUpgrade(const Context& ctx, const std::string& current, bool check_only) {
  std::optional<int64_t> server_api;
  // With a token set, the server's API version goes into both requests, and failing to learn it
  // stops the upgrade. Without a token the parameter is left out.
  if (!ctx.cfg.Token.empty()) {
    auto v = ctx.APIClient()->ServerAPIVersion();
    if (!v) return Fail(Errorf("could not determine the logged-in server's API version: {}", v.error()));
    server_api = *v;
  }
  const std::string api_param = server_api ? fmt::format("serverApi={}", *server_api) : "";
  const std::string base = downloadBaseURL();
  std::string check_query = fmt::format("arch={}&current={}&os={}", kArch, queryEscape(current), kOS);
  if (server_api) check_query += "&" + api_param;

  auto body = fetch(base + "/downloads/cli/check?" + check_query, std::chrono::seconds(30));
  if (!body) return Fail(Errorf("checking for updates: {}", body.error()));
  auto j = nlohmann::json::parse(*body, nullptr, false);
  // Needed before the lookups below, because value() throws on anything but an object.
  if (!j.is_object()) return Fail(Errorf("checking for updates: {}", Error("the reply is not a JSON object")));
  // A missing key takes its default: without "sha256" the text is empty and the install is refused
  // further down, and without "upToDate" an update counts as available.
  const std::string latest = j.value("latest", ""), announced = j.value("sha256", "");
  if (j.value("upToDate", false)) {
    ctx.io.Success("tarvale " + current + " is already the latest compatible version");
    return {};
  }
  ctx.io.Info("Update available: " + current + " → " + safe(latest));
  if (check_only) return {};

  auto bytes = fetch(fmt::format("{}/downloads/cli/latest/{}/{}?{}", base, kOS, kArch, api_param),
                     std::chrono::seconds(300));
  if (!bytes) return Fail(Errorf("downloading update: {}", bytes.error()));
  const std::string digest = sha256Hex(*bytes);
  // An executable nobody vouched for is not installed.
  if (announced.empty()) {
    return Fail(Error("the download service announced no checksum — refusing to install an unverified update"));
  }
  if (announced != digest) return Fail(Error(fmt::format("checksum mismatch (want {}, got {})", announced, digest)));
  if (auto r = replaceSelf(*bytes); !r) return Fail(Errorf("installing update: {}", r.error()));
  ctx.io.Success("Upgraded to tarvale " + safe(latest));
  return {};
}

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "no ELF machine known for this processor"
#endif

// A digest proves only that the bytes are the ones announced: what is
// installed must also be a program for this machine, and one that runs.
Result<void> checkNewClient(const std::string& path, const std::string& bytes) {
  constexpr std::string_view kKept = " — keeping the installed client";
  Elf64_Ehdr h{};
  // A download shorter than the header leaves h all zero, which then fails the magic test without
  // reading past the end of the bytes.
  if (bytes.size() >= sizeof h) std::memcpy(&h, bytes.data(), sizeof h);
  // Both file types are accepted because position-independent executables are marked ET_DYN, as
  // shared libraries are; the trial run below has to tell them apart.
  const bool elf = std::memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 && h.e_ident[EI_CLASS] == ELFCLASS64 &&
                   h.e_ident[EI_DATA] == (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB) &&
                   (h.e_type == ET_EXEC || h.e_type == ET_DYN) && h.e_machine == kMachine;
  if (!elf) return Fail(Error(fmt::format("the download is not an executable for this machine{}", kKept)));
  // Asked in an empty home of its own, so that it reads and starts nothing of the user's.
  std::error_code ignored;
  std::string home = (std::filesystem::temp_directory_path(ignored) / "tarvale-upgrade-XXXXXX").string();
  // mkdtemp replaces the X's inside home itself, so the variable holds the real directory name
  // from here on.
  if (!::mkdtemp(home.data())) return Fail(PathError("create", home, errno));
  auto r = RunProcess({.argv = {path, "version"},
                       .env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin", "NO_COLOR=1"},
                       .timeout = std::chrono::seconds(15)});
  // Removed before the outcome is judged, so a failed run leaves no directory behind either.
  std::filesystem::remove_all(home, ignored);
  std::string why;
  // The error case comes first since the other tests need a result to read. A timeout is tested
  // before the signal, so it is reported as a timeout even if a signal was recorded too.
  if (!r) {
    why = r.error().Message();
  } else if (r->timed_out) {
    why = "no answer to version";
  } else if (r->signal != 0) {
    why = fmt::format("signal {}", r->signal);
  } else if (r->exit_code != 0) {
    why = fmt::format("exit status {}", r->exit_code);
  }
  if (!why.empty()) return Fail(Error(fmt::format("the downloaded client does not run ({}){}", why, kKept)));
  return {};
}

// Makes the rename itself last through a power loss. Errors are ignored because the new file is
// already in place by then.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::string downloadBaseURL() {
  const char* env = std::getenv("TARVALE_DOWNLOAD_BASE_URL");
  // A variable that is set but empty counts as unset.
  return env && *env ? env : buildinfo::kPublicURL;
}

Result<void> replaceFile(const std::string& path, const std::string& bytes) {
  char resolved[PATH_MAX];
  // Links are followed so that the rename replaces the real file; renaming over the link would
  // turn it into a regular file. The path must exist already.
  if (!::realpath(path.c_str(), resolved)) return Fail(PathError("resolve", path, errno));
  const std::string target = resolved, dir = FileDir(target);
  // In the target's own directory, because rename cannot cross file systems.
  std::string tmp = dir + "/.tarvale-upgrade-XXXXXX";
  // Close-on-exec: a copy of a write descriptor in a child would keep the
  // new file from being run ("text file busy").
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("cannot write to {} (try sudo): {}", dir, PathError("create", tmp, errno)));
  // The error number is passed in by value, since close and unlink may change errno before the
  // message is built.
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(PathError(op, tmp, err));
  };
  if (!WriteAll(fd, bytes.data(), bytes.size())) return fail("write", errno);
  // On disk before the rename, so that a power loss never leaves a partial client.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    // Linux releases the descriptor even when close reports an error, so fail must not close it a
    // second time.
    fd = -1;
    return fail("close", errno);
  }
  fd = -1;
  // mkostemp creates the file with mode 0600, so this has to come before the trial run, which
  // needs the execute bit.
  if (::chmod(tmp.c_str(), 0755) != 0) return fail("chmod", errno);
  if (auto r = checkNewClient(tmp, bytes); !r) {
    ::unlink(tmp.c_str());
    return Fail(r.error());
  }
  // The name switches in one step, and the running process keeps its old file. Writing into that
  // file directly would fail while it is being executed.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  syncDir(dir);
  return {};
}

Result<void> replaceSelf(const std::string& bytes) {
  auto self = ExecutablePath();
  if (!self) return Fail(self.error());
  std::string exe = *self;
  // Linux adds this ten-character suffix to the link of a running executable whose file was
  // removed or replaced: "/usr/bin/tarvale (deleted)" becomes "/usr/bin/tarvale" again.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  return replaceFile(exe, bytes);
}

std::unique_ptr<cli::Command> NewUpgradeCmd(Context& ctx, const std::string& version) {
  auto cmd = newCommandWithArgs("upgrade", "Update the tarvale CLI to the latest compatible version", cli::NoArgs());
  cmd->example = "  tarvale upgrade\n  tarvale upgrade --check";
  // The flag set gets only a raw pointer; the handler's shared copy keeps the value alive after
  // this function returns.
  auto check = std::make_shared<bool>(false);
  cmd->Flags().Bool(check.get(), "check", "", false, "Only report whether an update is available");
  cmd->run = [&ctx, version, check](cli::Command&, const std::vector<std::string>&) {
    return runUpgrade(ctx, version, *check);
  };
  return cmd;
}

}  // namespace tarvale::commands
