// The download service: whether a newer client exists, and the executable
// itself with its SHA-256, from a file the server was given. Scenario
// "download_fault" makes it misbehave the ways a client must survive.
#include <openssl/sha.h>

#include <fmt/format.h>

#include "libs/base/atomic_file.h"
#include "tools/devserver/service.h"

namespace tarvale::devserver {
namespace {

std::string hexSHA256(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

struct Release {
  std::string version, bytes, fault;
};

// What is offered for a platform, read under the lock; nothing when the
// server has no release for it.
std::optional<Release> current(Service& svc, const std::string& arch, net::ResponseWriter& w) {
  std::lock_guard lock(svc.mu);
  const auto& sc = svc.state.scenario;
  std::string version = sc.release_version.empty() ? svc.options.release_version : sc.release_version;
  const auto file = svc.options.release_files.find(arch);
  if (svc.options.release_files.empty() || version.empty()) {
    net::WriteError(w, 404, "no release is published");
    return std::nullopt;
  }
  if (file == svc.options.release_files.end()) {
    net::WriteError(w, 400, "unsupported platform for this channel");
    return std::nullopt;
  }
  auto bytes = ReadFile(file->second);
  if (!bytes) {
    net::WriteError(w, 500, bytes.error().Message());
    return std::nullopt;
  }
  return Release{version, std::move(*bytes), sc.download_fault};
}

void Check(Service& svc, net::HttpRequest& req, net::ResponseWriter& w) {
  if (req.Query("os") != "linux") return net::WriteError(w, 400, "unsupported platform for this channel");
  auto r = current(svc, req.Query("arch"), w);
  if (!r) return;
  if (r->fault == "error") return net::WriteError(w, 400, "unsupported platform for this channel");
  if (r->fault == "unavailable") {
    w.SetStatus(503);
    w.SetHeader("Content-Type", "text/html");
    w.Write("<html><body>Service Unavailable</body></html>");
    return;
  }
  std::string digest = hexSHA256(r->bytes);
  if (r->fault == "wrong_digest") digest = hexSHA256(r->bytes + "x");
  if (r->fault == "upper_digest") {
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (r->fault == "empty_digest") digest.clear();
  sdk::Json reply = {{"latest", r->version}, {"upToDate", req.Query("current") == r->version}, {"sha256", digest}};
  net::WriteJSON(w, 200, reply.dump());
}

void Latest(Service& svc, net::HttpRequest& req, net::ResponseWriter& w) {
  auto r = current(svc, req.params["arch"], w);
  if (!r) return;
  w.SetHeader("Content-Type", "application/octet-stream");
  if (r->fault == "truncated") {
    // Half the file, then the connection ends.
    w.Stream(r->bytes.substr(0, r->bytes.size() / 2));
    return;
  }
  w.Write(r->bytes);
}

}  // namespace

void RegisterDownloads(net::Router& r, Service& svc) {
  r.Handle("GET", "/downloads/cli/check", [&svc](auto& req, auto& w) { Check(svc, req, w); });
  r.Handle("GET", "/downloads/cli/latest/linux/{arch}", [&svc](auto& req, auto& w) { Latest(svc, req, w); });
}

}  // namespace tarvale::devserver
