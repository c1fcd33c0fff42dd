// The shapes the list and get commands print: the records as JSON with
// --json; otherwise a list prints the empty text when there are none, else a
// table of one row per record, and a get prints its entry its own way.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/cli/commands/context.h"
#include "apps/cli/commands/json_output.h"
#include "apps/cli/ui/output.h"

namespace tarvale::commands {

struct Listing {
  std::string_view what;  // "manifests": a failed listing reads "list manifests: …"
  std::string_view empty_text;
  std::vector<std::string> headers;
};

template <typename T, typename Row>
Result<void> printListing(const Context& ctx, const Result<std::vector<T>>& records, bool json, const Listing& listing,
                          Row row) {
  if (!records) return Fail(Errorf("list {}: {}", listing.what, records.error()));
  if (json) {
    printJSON(ctx, jsonArray(*records));
  } else if (records->empty()) {
    ctx.io.EmptyMsg(listing.empty_text);
  } else {
    auto table = ui::NewTable(listing.headers);
    for (const auto& r : *records) table.AddRow(row(r));
    ctx.io.PrintTable(table);
  }
  return {};
}

// The plain listings of runs and deputies: JSON with --json, else the empty
// line when there are none, else one line per record.
template <typename T, typename Line>
void printLines(const Context& ctx, const std::vector<T>& records, bool json, std::string_view empty_line, Line line) {
  if (json) return printJSON(ctx, jsonArray(records));
  auto& out = ctx.io.Out();
  if (records.empty()) out << empty_line;
  for (const auto& r : records) out << line(r);
}

template <typename T, typename Print>
void printEntry(const Context& ctx, const T& entry, bool json, Print print) {
  if (json) {
    printJSON(ctx, ToJson(entry));
  } else {
    print(ctx, entry);
  }
}

// The entry as fetched: a failed fetch reads "get <what>: …".
template <typename T, typename Print>
Result<void> printEntry(const Context& ctx, const Result<T>& entry, std::string_view what, bool json, Print print) {
  if (!entry) return Fail(Errorf("get {}: {}", what, entry.error()));
  printEntry(ctx, *entry, json, print);
  return {};
}

}  // namespace tarvale::commands
