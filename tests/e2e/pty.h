// Runs a program on a real pseudo-terminal and answers its prompts.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tarvale::e2e {

struct PtyStep {
  std::string expect;  // wait until the screen output contains this (after the previous step)
  std::string send;    // then type this
};

struct PtyResult {
  std::string screen;  // everything the terminal showed
  int exit_code = -1;
};

PtyResult RunInPty(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::vector<PtyStep>& steps,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tarvale::e2e
