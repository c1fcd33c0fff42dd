/*
 * Builds hidden temporary names beside a target: the two name builders draw a random suffix and
 * create nothing, while the local variant lets mkostemp pick the name and open the file in one
 * step.
 */
#include "apps/cli/transfer/temp_name.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <random>

#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"

namespace tarvale::transfer {
namespace {

constexpr const char* kInfix = ".tarvale-";
constexpr const char* kTemplate = "XXXXXX";

std::string randomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s(6, 'X');
  // sizeof counts the terminating zero, so 63 - 1 = 62 characters can be drawn.
  for (auto& ch : s) ch = kChars[rd() % (sizeof kChars - 1)];
  return s;
}

}  // namespace

std::string TempName(const std::string& name) { return "." + name + kInfix + randomSuffix(); }

std::string RemoteTempName(const std::string& target) {
  size_t slash = target.rfind('/');
  // "logs/a.txt" gives base 5: "logs/" stays in front of the hidden name.
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  return target.substr(0, base) + TempName(target.substr(base));
}

Result<std::string> CreateTempBeside(const std::string& target, int* fd) {
  std::string name = FileDir(target) + "/." + PathBase(target) + kInfix + kTemplate;
  *fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (*fd < 0) return Fail(PathError("open", target, errno));
  return name;
}

}  // namespace tarvale::transfer
