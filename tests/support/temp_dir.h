// A directory under /tmp that lives as long as the object.
#pragma once

#include <cstdlib>
#include <string>

namespace tarvale::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarvale-test") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::system(("chmod -R u+w '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarvale::testing
