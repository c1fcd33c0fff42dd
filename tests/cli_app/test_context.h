// A command context on string streams: what commands print is read back
// from out and err, and nothing process-wide is touched.
#pragma once

#include <sstream>

#include "apps/cli/commands/context.h"
#include "apps/cli/ui/io.h"
#include "libs/config/config.h"

namespace tarvale::testing {

struct TestContext {
  explicit TestContext(ui::ColorProfile profile = ui::ColorProfile::kNone) { io.profile = profile; }
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  std::istringstream in;
  std::ostringstream out, err;
  ui::IO io{in, out, err};
  config::Config cfg;
  commands::Context ctx{cfg, io};
};

}  // namespace tarvale::testing
