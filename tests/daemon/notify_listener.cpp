// A desktop notification service for tests: owns org.freedesktop.Notifications
// on the session bus and appends "<summary>|<body>" of every Notify to the
// file named by its argument. Prints "ready" once it owns the name.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>

namespace {

const char* out_path = nullptr;

int Notify(sd_bus_message* m, void*, sd_bus_error*) {
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  uint32_t replaces = 0;
  int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
  if (r < 0) return r;
  if (FILE* f = std::fopen(out_path, "a")) {
    std::fprintf(f, "%s|%s|%s\n", summary, body, icon);
    std::fclose(f);
  }
  static uint32_t id = 0;
  return sd_bus_reply_method_return(m, "u", ++id);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", Notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  out_path = argv[1];
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 1;
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                               kVtable, nullptr) < 0) {
    return 1;
  }
  if (sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
