// The shape every list command prints: the records as JSON with --json, the
// empty text when there are none, else a table of one row per record.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/cli/commands/context.h"
#include "apps/cli/commands/json_output.h"
#include "apps/cli/ui/output.h"

namespace tarvale::commands {

template <typename T, typename Row>
void printListing(const Context& ctx, const std::vector<T>& records, bool json, std::string_view empty_text,
                  std::vector<std::string> headers, Row row) {
  if (json) return printJSON(ctx, jsonArray(records));
  if (records.empty()) return ctx.io.EmptyMsg(empty_text);
  auto table = ui::NewTable(std::move(headers));
  for (const auto& r : records) table.AddRow(row(r));
  ctx.io.PrintTable(table);
}

}  // namespace tarvale::commands
