// Runs a program on a real pseudo-terminal and answers its prompts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarvale::e2e {

struct PtyStep {
  std::string expect;  // wait until the screen output contains this (after the previous step)
  std::string send;    // then type this
  int rows = 0, cols = 0;  // when set, first resize the terminal (the program gets SIGWINCH)
  // When set, runs first (before a resize and the typing), given the
  // program's process ID: to drop its connection, stop it, and the like.
  std::function<void(pid_t)> action;
};

struct PtyResult {
  std::string screen;  // everything the terminal showed
  int exit_code = -1;
};

// The terminal starts at rows × cols.
PtyResult RunInPty(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::vector<PtyStep>& steps,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30), int rows = 24, int cols = 80);

}  // namespace tarvale::e2e
