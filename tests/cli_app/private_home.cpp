// Commands run in-process keep state under $HOME (the version sync's state
// file, saved configurations): the whole test process gets a HOME of its own,
// so no test reads or writes the real one. Tests that need a particular HOME
// still set theirs.
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tarvale::testing {
namespace {

struct PrivateHome {
  TempDir dir{"cli-app-home"};
  ScopedEnv home{"HOME", dir.Path()};
};
const PrivateHome private_home;

}  // namespace
}  // namespace tarvale::testing
