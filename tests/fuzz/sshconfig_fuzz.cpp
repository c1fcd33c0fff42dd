// The editors of the user's own files (the Include block of ~/.ssh/config,
// editors' JSON-with-comments settings) and the managed file rendered from
// the service's space list.
#include <unistd.h>

#include "libs/sshconfig/files.h"
#include "libs/sshconfig/format.h"
#include "libs/base/atomic_file.h"
#include "libs/sdk/json.h"
#include "libs/sdk/space.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvale;
  using namespace tarvale::sshconfig;
  fuzz::Input in(data, size);
  const uint8_t which = in.Byte();
  const std::string text(in.Rest());
  switch (which % 4) {
    case 0:
      (void)stripTarvaleBlock(text);
      (void)sameIgnoringStamp(text, text + "\n");
      break;
    case 1:
      (void)rootObjectBrace(text);
      if (auto added = withRemotePlatform(text)) {
        // What install adds, uninstall takes away again.
        if (!withoutRemotePlatform(*added)) __builtin_trap();
      }
      (void)withoutRemotePlatform(text);
      break;
    case 2:
      if (auto spaces = sdk::DecodeList<sdk::Space>(text)) {
        int count = 0;
        (void)FilterAndRender(*spaces, Time::Now(), "/home/u/.tarvale/ssh/id_tarvale", "/usr/bin/tarvale", "0.7.0",
                              &count);
      }
      break;
    case 3: {
      static const std::string path = [] {
        char dir[] = "/tmp/tarvale-fuzz-XXXXXX";
        return std::string(::mkdtemp(dir)) + "/config";
      }();
      if (!WriteFileAtomic(path, text, 0600)) break;
      if (InstallInclude(path, "/home/u/.tarvale/ssh_config")) {
        if (!IncludePresent(path)) __builtin_trap();
        (void)UninstallInclude(path);
      }
      break;
    }
  }
  return 0;
}
