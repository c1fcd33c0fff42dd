// Provisioning progress, readiness and the state cells of space tables.
#include <thread>

#include "apps/cli/commands/format.h"
#include "apps/cli/commands/spaces.h"
#include "apps/cli/commands/sshconfig.h"
#include "apps/cli/ui/output.h"
#include "apps/cli/ui/styles.h"

namespace tarvale::commands {
namespace {

// With a read every 3 seconds, 5 minutes allow about 100 reads in awaitProvision, and fewer when
// the calls are slow.
constexpr auto kPollWindow = std::chrono::minutes(5);
constexpr auto kPollInterval = std::chrono::seconds(3);

}  // namespace

// A state not named here keeps the warning colour and the dotted icon, so an unfamiliar one looks
// like work under way.
std::string stateTag(const Context& ctx, std::string_view state) {
  ui::Color color = ui::kWarnColor;
  const char* icon = "◌";
  if (state == "error") {
    color = ui::kErrorColor, icon = "●";
  } else if (state == "ready" || state == "running") {
    color = ui::kSuccessColor, icon = "●";
  } else if (state == "deleted" || state == "stopped") {
    color = ui::kDim, icon = "○";
  }
  return ctx.io.Paint(ui::Style(false, true, color), icon) + " " + safe(state);
}

std::string tunnelStatusTag(const Context& ctx, const std::string& status) {
  if (status == "active" || status == "connected") {
    return ctx.io.Paint(ui::Style(false, true, ui::kSuccessColor), "● " + safe(status));
  }
  if (status == "failed" || status == "error") {
    return ctx.io.Paint(ui::Style(false, true, ui::kErrorColor), "● " + safe(status));
  }
  return ctx.io.Paint(ui::Style(false, true, ui::kWarnColor), "◌ " + safe(status));
}

std::string stopReasonCell(const Context& ctx, const sdk::Space& space) {
  // The state is tested too, so that a reason left from an earlier stop does not show on a space
  // that runs again.
  if (space.State == "stopped" && space.LastStopReason && !space.LastStopReason->empty()) {
    return safe(*space.LastStopReason);
  }
  return ctx.io.Paint(ui::DimStyle, "—");
}

void printProgressEvent(const Context& ctx, const sdk::ProgressEvent& ev, ProgressLog* log) {
  if (ev.Step.empty()) return;
  // Without a terminal there is no line to redraw: a step under way gets a
  // line of its own when it or its detail is new (the line someone reads
  // when provisioning hangs), then its outcome.
  bool in_place = ctx.io.stderr_tty;
  bool outcome = ev.Status == "ready" || ev.Status == "failed" || ev.Status == "warning";
  // The emplace fails when this step and detail were written before, which drops repeats. A change
  // of percentage alone therefore adds no line, and without a log no under-way step is written at
  // all.
  if (!in_place && !outcome && (!log || !log->written.emplace(ev.Step, ev.Detail).second)) return;
  std::string icon, suffix;
  bool ends_line = true;
  if (ev.Status == "ready") {
    icon = ctx.io.Paint(ui::SuccessStyle, "✓");
    if (ev.Ms > 0) suffix = ctx.io.Paint(ui::DimStyle, fmt::format("  {}ms", ev.Ms));
  } else if (ev.Status == "failed" || ev.Status == "warning") {
    icon = ev.Status == "failed" ? ctx.io.Paint(ui::ErrorStyle, "✗") : ctx.io.Paint(ui::WarnStyle, "⚠");
    if (!ev.Error.empty()) suffix = "  " + ctx.io.Paint(ui::ErrorStyle, safe(ev.Error));
  } else {
    // The line stays open, so that on a terminal the next event can overwrite it.
    ends_line = false;
    icon = ctx.io.Paint(ui::DimStyle, "⠋");
    if (!ev.Detail.empty() && ev.Pct) {
      suffix = ctx.io.Paint(ui::DimStyle, fmt::format("  {}  {}%", safe(ev.Detail), *ev.Pct));
    } else if (!ev.Detail.empty()) {
      suffix = ctx.io.Paint(ui::DimStyle, "  " + safe(ev.Detail));
    } else if (ev.Pct) {
      suffix = ctx.io.Paint(ui::DimStyle, fmt::format("  {}%", *ev.Pct));
    }
  }
  std::string step = safe(ev.Step);
  // Padded before Paint adds its styling, which would otherwise count towards the width. A 10-byte
  // step gets 6 spaces; one longer than 16 is kept whole.
  if (step.size() < 16) step.resize(16, ' ');
  // The escape sequence erases the line and the carriage return goes back to its start, which
  // clears the under-way text.
  ctx.io.Err() << (in_place ? "\33[2K\r" : "") << fmt::format("  {}  {}{}", icon, ctx.io.Paint(ui::BoldStyle, step), suffix)
            << (ends_line || !in_place ? "\n" : "");
  ctx.io.Err().flush();
}

// Leaves three outcomes: ready and finished, finished alone after a failed step, or neither when
// the stream ended without a verdict. The callback returns false to stop the stream.
ProvisionResult streamProvisionProgress(const Context& ctx, api::Client& client, const std::string& space_id) {
  ProvisionResult result;
  ProgressLog log;
  auto streamed = client.StreamEvents(space_id, [&](const sdk::ProgressEvent& ev) {
    printProgressEvent(ctx, ev, &log);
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
  // Once the space is ready, a stream error no longer matters and is not shown.
  if (!streamed && !result.ready) ctx.io.Warn("event stream error: " + safe(streamed.error().Message()));
  if (result.ready) pokeDaemonRefresh(ctx);
  ctx.io.Err() << "\n";
  ctx.io.Err().flush();
  return result;
}

bool awaitProvision(const Context& ctx, api::Client& client, const std::string& space_id) {
  ProvisionResult streamed = streamProvisionProgress(ctx, client, space_id);
  // A failed step is final and returns false here; only a stream without a verdict goes on to
  // polling.
  if (streamed.ready || streamed.finished) return streamed.ready;
  ctx.io.Err() << "  " << ctx.io.Paint(ui::DimStyle, "progress stream dropped — polling the API for the session state") << "\n";
  ctx.io.Err().flush();
  auto deadline = std::chrono::steady_clock::now() + kPollWindow;
  bool reported = false;
  while (true) {
    auto space = client.GetSpace(space_id);
    if (!space) {
      // Warns once, then keeps trying quietly, since a failed read says nothing about the space.
      if (!reported) ctx.io.Warn("cannot read the session state: " + safe(space.error().Message()) + " — retrying");
      reported = true;
    } else if (space->State == "ready" || space->State == "running") {
      return true;
    } else if (space->State == "error" || space->State == "deleted" || space->State == "stopped" ||
               space->State == "archived") {
      return false;
    }
    // Checked after the read, so the state is read at least once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace tarvale::commands
