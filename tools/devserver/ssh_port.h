// One space's SSH server on a plain loopback TCP port, without the gateway:
// for measuring what the gateway costs. Only keys of an authorized_keys file
// get in, since no gateway token guards this door.
#pragma once

#include <memory>
#include <string>

#include "libs/base/error.h"

namespace tarvale::devserver {

struct SshPortOptions {
  int port = 0;
  std::string space_dir;             // from PrepareSpaceDir
  bool sandbox = true;
  std::string authorized_keys_file;  // OpenSSH format, required
  int64_t delay_ms = 0;              // each way, like the gateway's
};

class SshPort {
 public:
  static Result<std::unique_ptr<SshPort>> Start(const SshPortOptions& opts);
  ~SshPort();
  int port() const;

  struct Impl;

 private:
  explicit SshPort(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvale::devserver
