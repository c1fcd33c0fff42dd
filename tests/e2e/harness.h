// Runs the real executables: a development server on loopback and the client
// with a fresh HOME.
#pragma once

#include <string>
#include <vector>

#include "libs/base/process.h"

namespace tarvale::e2e {

class DevServerProcess {
 public:
  explicit DevServerProcess(std::vector<std::string> extra_args = {});
  ~DevServerProcess();
  const std::string& URL() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::string dir_;
};

class Home {
 public:
  Home();
  ~Home();
  const std::string& Path() const { return path_; }
  void WriteConfig(const std::string& json) const;
  std::string ReadConfig() const;
  // Runs tarvale with HOME set to this home and colours off.
  ProcessResult Run(const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env = {}) const;

 private:
  std::string path_;
};

}  // namespace tarvale::e2e
