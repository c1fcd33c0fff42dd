// Commands run in-process keep state under $HOME (the version sync's state
// file, saved configurations): the whole test process gets a HOME of its own,
// so no test reads or writes the real one. Tests that need a particular HOME
// still set theirs.
#include "libs/base/atomic_file.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tarvale::testing {
namespace {

struct PrivateHome {
  PrivateHome() {
    // The one-time SSH-config banner would precede every first command's
    // output; the banner's own tests use a home of their own.
    (void)MkdirAll(dir.Path() + "/.tarvale", 0700);
    (void)WriteFileAtomic(dir.Path() + "/.tarvale/seen-banners", "ssh-config-v1\n", 0600);
  }
  TempDir dir{"cli-app-home"};
  ScopedEnv home{"HOME", dir.Path()};
};
const PrivateHome private_home;

}  // namespace
}  // namespace tarvale::testing
