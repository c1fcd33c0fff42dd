/*
 * Lays out rows of text as aligned columns for a terminal. Render first measures the headers and
 * the rows, then paints each line with the widths it found, so no output can be built until the
 * whole table is known.
 */
#include "apps/cli/ui/output.h"

#include <algorithm>

#include "libs/base/strings.h"

namespace tarvale::ui {

Table NewTable(std::vector<std::string> headers) { return Table(std::move(headers)); }

std::string Table::Render(ColorProfile profile) const {
  size_t ncols = headers_.size();
  // A row may have more cells than the header, or fewer; the gaps are filled with blanks.
  for (const auto& r : rows_) ncols = std::max(ncols, r.size());
  std::vector<int> widths(ncols, 0);
  auto measure = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(cells[i]));
  };
  measure(headers_);
  for (const auto& r : rows_) measure(r);
  auto render_row = [&](const std::vector<std::string>& cells, const Style& style) {
    std::string line;
    for (size_t i = 0; i < ncols; ++i) {
      std::string cell = i < cells.size() ? cells[i] : "";
      int w = DisplayWidth(cell);
      line += ' ';
      line += cell.empty() ? cell : style.Render(cell, profile);
      line += ' ';
      // Padding stays outside the styled text: in a column 5 wide, "ab" takes 1 + 2 + 1 + 3 = 7
      // columns, the w + 2 counted for the rule.
      line.append(static_cast<size_t>(widths[i] - w), ' ');
    }
    return line;
  };
  int total = 0;
  for (int w : widths) total += w + 2;
  std::string out = render_row(headers_, TableHeaderStyle);
  std::string rule;
  for (int i = 0; i < total; ++i) rule += "─";
  out += '\n';
  out += BorderStyle.Render(rule, profile);
  for (size_t i = 0; i < rows_.size(); ++i) {
    out += '\n';
    out += render_row(rows_[i], i % 2 == 0 ? TableRowStyle : TableAltRowStyle);
  }
  return out;
}

}  // namespace tarvale::ui
