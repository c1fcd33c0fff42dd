/*
 * Turns daemon events into desktop notifications, as far as the saved settings allow. The event
 * methods copy the settings under the lock and send after releasing it, so a slow bus call does
 * not hold up SetConfig. SendDesktop loads the bus library on first use and reports its absence as
 * an ordinary error. A failed send is logged, if there is a logger, and is not returned to whoever
 * raised the event.
 */
#include "apps/daemon/notify/notifier.h"

#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "libs/base/strings.h"

namespace tarvale::daemon::notify {

std::string SettingsJSON(const Settings& s) {
  nlohmann::ordered_json j = {{"on_ready", s.OnReady}, {"on_error", s.OnError}, {"on_tunnel_drop", s.OnTunnelDrop}};
  return j.dump(2);
}

Result<Settings> ParseSettings(const std::string& json_text) {
  // With exceptions switched off, malformed text gives a discarded value, which is not an object
  // either, so the next check covers both cases.
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (!j.is_object()) return Fail(Error("not a JSON object"));
  Settings s;
  // Each key is paired with the field it fills. One value of a wrong type, null included, rejects
  // the whole text; unknown keys are ignored. {"on_error": false} yields true, false, true.
  for (auto [key, field] : {std::pair{"on_ready", &s.OnReady}, std::pair{"on_error", &s.OnError},
                            std::pair{"on_tunnel_drop", &s.OnTunnelDrop}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_boolean()) return Fail(Error(std::string(key) + " must be true or false"));
    *field = j[key].get<bool>();
  }
  return s;
}

namespace {

// The session bus library is loaded when the first notification goes out, so
// a daemon that never notifies never maps it and an executable built without
// it still runs where it is missing.
struct SdBus {
  int (*open_user)(sd_bus**) = nullptr;
  int (*set_method_call_timeout)(sd_bus*, uint64_t) = nullptr;
  int (*call_method)(sd_bus*, const char*, const char*, const char*, const char*, sd_bus_error*,
                     sd_bus_message**, const char*, ...) = nullptr;
  void (*error_free)(sd_bus_error*) = nullptr;
  sd_bus_message* (*message_unref)(sd_bus_message*) = nullptr;
  sd_bus* (*flush_close_unref)(sd_bus*) = nullptr;
  std::string missing;  // why it cannot be used, "" when it can
};

// dlsym knows nothing of signatures, so the pointer types in SdBus must match the library's own
// declarations.
template <class F>
bool Bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

// The static is filled once, even with concurrent callers, and a failure is kept too: a missing
// library is not tried again. The handle stays open because the pointers refer into it.
const SdBus& LoadSdBus() {
  static const SdBus bus = [] {
    SdBus b;
    void* lib = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      b.missing = "libsystemd.so.0 is not available";
      return b;
    }
    // The chain stops at the first missing symbol and leaves later pointers null, so callers must
    // check missing before using them.
    const bool ok = Bind(lib, "sd_bus_open_user", b.open_user) &&
                    Bind(lib, "sd_bus_set_method_call_timeout", b.set_method_call_timeout) &&
                    Bind(lib, "sd_bus_call_method", b.call_method) && Bind(lib, "sd_bus_error_free", b.error_free) &&
                    Bind(lib, "sd_bus_message_unref", b.message_unref) &&
                    Bind(lib, "sd_bus_flush_close_unref", b.flush_close_unref);
    if (!ok) b.missing = "libsystemd.so.0 lacks the sd-bus calls";
    return b;
  }();
  return bus;
}

}  // namespace

std::string NotificationText(std::string_view text) {
  std::string out;
  // One pass over the input, so the "&" of an inserted entity is not escaped again: "R&D" becomes
  // "R&amp;D".
  for (char c : StripControls(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<void> SendDesktop(const std::string& body) {
  const SdBus& api = LoadSdBus();
  if (!api.missing.empty()) return Fail(Error("notify: " + api.missing));
  sd_bus* bus = nullptr;
  int r = api.open_user(&bus);
  // sd-bus calls return a negative errno value on failure, hence the sign change for strerror.
  if (r < 0) return Fail(Error(std::string("open session bus: ") + std::strerror(-r)));
  // Bounds the wait for the reply at five seconds.
  api.set_method_call_timeout(bus, 5'000'000);  // microseconds
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const std::string title = NotificationText("Tarvale"), text = NotificationText(body);
  // The variadic arguments must follow the signature in order and width. The two zeros are the
  // element counts of the empty "as" and "a{sv}" containers, uint32_t{0} replaces no earlier
  // notification, and -1 leaves the expiry to the server.
  r = api.call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                      "org.freedesktop.Notifications", "Notify", &err, &reply, "susssasa{sv}i", "tarvale",
                      uint32_t{0}, "", title.c_str(), text.c_str(), 0, 0, int32_t{-1});
  // Copied here because error_free releases err.message.
  std::string message = r < 0 ? (err.message ? err.message : std::strerror(-r)) : "";
  api.error_free(&err);
  api.message_unref(reply);
  api.flush_close_unref(bus);
  if (r < 0) return Fail(Error("notify: " + message));
  return {};
}

Notifier::Notifier(std::string settings_path, log::Logger* logger, Sender send)
    : path_(std::move(settings_path)), logger_(logger), send_(std::move(send)) {
  // A file that cannot be read or parsed leaves the defaults, with everything switched on.
  if (auto text = ReadFile(path_, 1 << 20)) {
    if (auto s = ParseSettings(*text)) settings_ = *s;
  }
}

Settings Notifier::Config() const {
  std::shared_lock lock(mu_);
  return settings_;
}

Result<void> Notifier::SetConfig(const Settings& s) {
  // Held across the write, so concurrent calls cannot leave the file and the memory with different
  // settings. If saving fails, the new settings still apply in this process.
  std::unique_lock lock(mu_);
  settings_ = s;
  if (auto r = MkdirAll(FileDir(path_), 0700); !r) return Fail(Errorf("save notifications config: {}", r.error()));
  return WriteFileAtomic(path_, SettingsJSON(s), 0600);
}

void Notifier::OnSpaceStateChange(const std::string& name, const std::string& old_state,
                                  const std::string& new_state) {
  Settings s = Config();
  // Only the end of bootstrapping counts as news: a return to "ready" from another state is
  // silent, while "error" is announced whatever came before.
  if (new_state == "ready" && old_state == "bootstrapping" && s.OnReady) {
    send(name + " is ready");
  } else if (new_state == "error" && s.OnError) {
    send(name + " failed");
  }
}

void Notifier::OnTunnelDrop(const std::string& id) {
  if (Config().OnTunnelDrop) send("Tunnel " + id + " dropped");
}

void Notifier::send(const std::string& body) {
  if (auto r = send_(body); !r && logger_) {
    logger_->Warn("desktop notification failed", {{"err", r.error().Message()}});
  }
}

}  // namespace tarvale::daemon::notify
