// The command line as typed (flags, validators, suggestions, help) and the
// hidden completion request the shell scripts send, on a command tree with
// every kind of flag, aliases, hidden commands and completion functions.
#include "libs/cli/command.h"
#include "tests/cli/test_app.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvale::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  std::vector<std::string> args;
  if (mode % 3 == 1) args.push_back("__complete");
  if (mode % 3 == 2) args.push_back("__completeNoDesc");
  while (!in.Empty() && args.size() < 64) args.push_back(in.Piece());
  tarvale::cli::testing::TestApp app;
  (void)tarvale::cli::Execute(*app.root, args);
  return 0;
}
