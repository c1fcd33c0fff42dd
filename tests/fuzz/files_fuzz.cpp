// The files a user owns and the client or daemon reads back: the shared
// configuration, the daemon's desired state and its notification settings.
#include <unistd.h>

#include "apps/daemon/notify/notifier.h"
#include "apps/daemon/state/store.h"
#include "libs/base/atomic_file.h"
#include "libs/config/config.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvale;
  fuzz::Input in(data, size);
  const uint8_t which = in.Byte();
  const std::string text(in.Rest());
  switch (which % 3) {
    case 0:
      if (auto cfg = config::Decode(text)) (void)config::Decode(config::Encode(*cfg));
      break;
    case 1:
      (void)daemon::notify::ParseSettings(text);
      break;
    case 2: {
      static const std::string path = [] {
        char dir[] = "/tmp/tarvale-fuzz-XXXXXX";
        return std::string(::mkdtemp(dir)) + "/daemon-state.json";
      }();
      if (!WriteFileAtomic(path, text, 0600)) break;
      daemon::state::Store store(path);
      if (store.Load()) {
        (void)store.Tunnels();
        (void)store.RemoveSpace("x");
      }
      break;
    }
  }
  return 0;
}
