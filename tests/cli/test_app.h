// A small command tree shaped like the application's, with captured output.
#pragma once

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libs/cli/args.h"
#include "libs/cli/command.h"

namespace tarvale::cli::testing {

struct TestApp {
  std::unique_ptr<Command> root;
  Command* spaces = nullptr;
  Command* list = nullptr;
  Command* create = nullptr;
  std::ostringstream out, err;
  // What ran, in order: "pre:<command path>" and "run:<command path> <args>".
  std::vector<std::string> calls;

  std::string token;
  bool verbose = false;
  std::chrono::nanoseconds timeout{0};
  std::string format;
  bool all = false;
  int64_t limit = 0;
  std::vector<std::string> labels;
  bool is_public = false, is_private = false;

  TestApp();
  Result<void> Run(const std::vector<std::string>& args);
  RunFunc Recorder();
};

}  // namespace tarvale::cli::testing
