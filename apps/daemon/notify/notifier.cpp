#include "apps/daemon/notify/notifier.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdlib>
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

namespace {

// Where sd-bus and the desktop look for the session bus. libdbus on its own
// would fall back to "autolaunch:", starting an X11 helper from a daemon
// that may have no display.
std::string SessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::string path = std::string(run) + "/bus";
    if (::access(path.c_str(), F_OK) == 0) return "unix:path=" + path;
  }
  return "";
}

// libdbus refuses (and warns about) strings that are not UTF-8; the
// sanitised text always is.
bool AppendString(DBusMessageIter* it, const std::string& s) {
  const char* p = s.c_str();
  return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

DBusMessage* NotifyCall(const std::string& title, const std::string& text) {
  DBusMessage* m = dbus_message_new_method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify");
  if (!m) return nullptr;
  DBusMessageIter it, actions, hints;
  dbus_message_iter_init_append(m, &it);
  const dbus_uint32_t replaces = 0;
  const dbus_int32_t expire = -1;
  bool ok = AppendString(&it, "tarvale") && dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replaces) &&
            AppendString(&it, "") && AppendString(&it, title) && AppendString(&it, text) &&
            dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &actions) &&
            dbus_message_iter_close_container(&it, &actions) &&
            dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
            dbus_message_iter_close_container(&it, &hints) &&
            dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &expire);
  if (!ok) {
    dbus_message_unref(m);
    return nullptr;
  }
  return m;
}

struct BusError {
  DBusError e;
  BusError() { dbus_error_init(&e); }
  ~BusError() { dbus_error_free(&e); }
  std::string Text(const char* fallback) const { return dbus_error_is_set(&e) && e.message ? e.message : fallback; }
};

}  // namespace

Result<void> SendDesktop(const std::string& body) {
  const std::string address = SessionBusAddress();
  if (address.empty()) return Fail(Error("open session bus: no session bus address"));
  BusError err;
  // A private connection: nothing is shared with another caller or thread,
  // and closing it leaves no state behind in the library.
  DBusConnection* bus = dbus_connection_open_private(address.c_str(), &err.e);
  if (!bus) return Fail(Error("open session bus: " + err.Text("cannot connect")));
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  std::string failure;
  if (!dbus_bus_register(bus, &err.e)) {
    failure = "open session bus: " + err.Text("cannot register");
  } else if (DBusMessage* call = NotifyCall(NotificationText("Tarvale"), NotificationText(body)); !call) {
    failure = "notify: out of memory";
  } else {
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, 5000, &err.e);
    dbus_message_unref(call);
    if (reply) {
      dbus_message_unref(reply);
    } else {
      failure = "notify: " + err.Text("no reply");
    }
  }
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  if (!failure.empty()) return Fail(Error(failure));
  return {};
}

Notifier::Notifier(std::string settings_path, log::Logger* logger, Sender send)
    : path_(std::move(settings_path)), logger_(logger ? logger : &log::Discard()), send_(std::move(send)) {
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
  if (auto r = send_(body); !r) {
    logger_->Warn("desktop notification failed", {{"err", r.error().Message()}});
  }
}

}  // namespace tarvale::daemon::notify
