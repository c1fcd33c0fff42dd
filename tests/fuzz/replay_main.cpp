// Runs a fuzz target over files and directories of inputs, without libFuzzer:
// the starting corpora and every input a fuzzer ever crashed on run in the
// ordinary test suite (and under the sanitizers there).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/fuzz/fuzz.h"

namespace {

int Replay(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;  // no regressions yet
  if (S_ISDIR(st.st_mode)) {
    int n = 0;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return 0;
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      n += Replay(path + "/" + name);
    }
    ::closedir(dir);
    return n;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int inputs = 0;
  for (int i = 1; i < argc; ++i) inputs += Replay(argv[i]);
  std::printf("replayed %d inputs\n", inputs);
  return inputs > 0 ? 0 : 1;
}
