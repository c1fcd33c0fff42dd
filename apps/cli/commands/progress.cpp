// Provisioning progress, readiness and the state cells of space tables.
#include <thread>

#include "apps/cli/commands/spaces.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"

namespace tarvale::commands {
namespace {

constexpr auto kPollWindow = std::chrono::minutes(5);
constexpr auto kPollInterval = std::chrono::seconds(3);

// Asks a running daemon to rewrite the managed SSH configuration; this build
// ships no daemon yet, so there is nobody to ask.
void pokeDaemonRefresh() {}

}  // namespace

std::string stateTag(std::string_view state) {
  ui::Color color = ui::kWarnColor;
  const char* icon = "◌";
  if (state == "error") {
    color = ui::kErrorColor, icon = "●";
  } else if (state == "ready" || state == "running") {
    color = ui::kSuccessColor, icon = "●";
  } else if (state == "deleted" || state == "stopped") {
    color = ui::kDim, icon = "○";
  }
  return ui::Style(false, true, color).Render(icon) + " " + std::string(state);
}

std::string stopReasonCell(const sdk::Space& space) {
  if (space.State == "stopped" && space.LastStopReason && !space.LastStopReason->empty()) {
    return *space.LastStopReason;
  }
  return ui::DimStyle.Render("—");
}

void printProgressEvent(const sdk::ProgressEvent& ev) {
  if (ev.Step.empty()) return;
  std::string icon, suffix;
  bool ends_line = true;
  if (ev.Status == "ready") {
    icon = ui::SuccessStyle.Render("✓");
    if (ev.Ms > 0) suffix = ui::DimStyle.Render(fmt::format("  {}ms", ev.Ms));
  } else if (ev.Status == "failed" || ev.Status == "warning") {
    icon = ev.Status == "failed" ? ui::ErrorStyle.Render("✗") : ui::WarnStyle.Render("⚠");
    if (!ev.Error.empty()) suffix = "  " + ui::ErrorStyle.Render(ev.Error);
  } else {
    ends_line = false;
    icon = ui::DimStyle.Render("⠋");
    if (!ev.Detail.empty() && ev.Pct) {
      suffix = ui::DimStyle.Render(fmt::format("  {}  {}%", ev.Detail, *ev.Pct));
    } else if (!ev.Detail.empty()) {
      suffix = ui::DimStyle.Render("  " + ev.Detail);
    } else if (ev.Pct) {
      suffix = ui::DimStyle.Render(fmt::format("  {}%", *ev.Pct));
    }
  }
  std::string step = ev.Step;
  if (step.size() < 16) step.resize(16, ' ');
  ui::Err() << "\33[2K\r" << fmt::format("  {}  {}{}", icon, ui::BoldStyle.Render(step), suffix)
            << (ends_line ? "\n" : "");
  ui::Err().flush();
}

ProvisionResult streamProvisionProgress(api::Client& client, const std::string& space_id) {
  ProvisionResult result;
  auto streamed = client.StreamEvents(space_id, [&](const sdk::ProgressEvent& ev) {
    printProgressEvent(ev);
    if (ev.Step == "space:ready" && ev.Status == "ready") {
      result.ready = result.finished = true;
      return false;
    }
    if (ev.Status == "failed") {
      result.finished = true;
      return false;
    }
    return true;
  });
  if (!streamed && !result.ready) ui::Warn("event stream error: " + streamed.error().Message());
  if (result.ready) pokeDaemonRefresh();
  ui::Err() << "\n";
  ui::Err().flush();
  return result;
}

bool awaitProvision(api::Client& client, const std::string& space_id) {
  ProvisionResult streamed = streamProvisionProgress(client, space_id);
  if (streamed.ready || streamed.finished) return streamed.ready;
  ui::Err() << "  " << ui::DimStyle.Render("progress stream dropped — polling the API for the session state") << "\n";
  ui::Err().flush();
  auto deadline = std::chrono::steady_clock::now() + kPollWindow;
  bool reported = false;
  while (true) {
    auto space = client.GetSpace(space_id);
    if (!space) {
      if (!reported) ui::Warn("cannot read the session state: " + space.error().Message() + " — retrying");
      reported = true;
    } else if (space->State == "ready" || space->State == "running") {
      return true;
    } else if (space->State == "error" || space->State == "deleted" || space->State == "stopped" ||
               space->State == "archived") {
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace tarvale::commands
