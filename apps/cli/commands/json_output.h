// --json on the list and get commands: the service's records on standard
// output, for scripts, in place of the table.
#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/cli/commands/context.h"
#include "libs/cli/command.h"
#include "libs/sdk/json.h"

namespace tarvale::commands {

// Adds --json to cmd; the flag's value lives as long as the command.
std::shared_ptr<bool> addJSONFlag(cli::Command& cmd);

// One indented JSON value and a line feed on standard output.
void printJSON(const Context& ctx, const sdk::Json& value);

template <typename T>
sdk::Json jsonArray(const std::vector<T>& records) {
  sdk::Json out = sdk::Json::array();
  for (const auto& r : records) out.push_back(ToJson(r));
  return out;
}

}  // namespace tarvale::commands
