// Tables: a header, a rule, striped rows.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "apps/cli/ui/styles.h"

namespace tarvale::ui {

class Table {
 public:
  explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  void AddRow(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  // Header, a rule of "─" across the full width, then striped rows; no trailing newline.
  std::string Render(ColorProfile profile) const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

Table NewTable(std::vector<std::string> headers);

}  // namespace tarvale::ui
