// Desktop notifications of the daemon: a space that became ready or failed,
// a tunnel that dropped for good; each can be switched off in
// ~/.tarvale/daemon-notifications.json.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "apps/daemon/log/log.h"
#include "libs/base/error.h"

namespace tarvale::daemon::notify {

struct Settings {
  bool OnReady = true;
  bool OnError = true;
  bool OnTunnelDrop = true;
};

std::string SettingsJSON(const Settings& s);
// Keys absent from the text keep the defaults.
Result<Settings> ParseSettings(const std::string& json_text);

// A notification titled "Tarvale" through the desktop's notification service
// on the user's session bus.
Result<void> SendDesktop(const std::string& body);

// Text as a notification server shows it: servers read the body as markup
// (a space's name could become a link), so "&", "<" and ">" are escaped, and
// control characters are dropped.
std::string NotificationText(std::string_view text);

class Notifier {
 public:
  using Sender = std::function<Result<void>(const std::string& body)>;
  // logger: null for log::Discard.
  Notifier(std::string settings_path, log::Logger* logger, Sender send = SendDesktop);

  Settings Config() const;
  Result<void> SetConfig(const Settings& s);
  void OnSpaceStateChange(const std::string& name, const std::string& old_state, const std::string& new_state);
  void OnTunnelDrop(const std::string& id);

 private:
  void send(const std::string& body);

  const std::string path_;
  log::Logger* logger_;
  Sender send_;
  mutable std::shared_mutex mu_;  // guards settings_
  Settings settings_;
};

}  // namespace tarvale::daemon::notify
