// The sharing socket's lines as either side reads them from the other: a
// stream of lines, each taken apart into the fields a request or an exit has.
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "libs/share/protocol.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvale::share;
  int sv[2];
  if (size > 100000 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int buf = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  (void)!::write(sv[0], data, size);
  ::close(sv[0]);
  {
    LineReader reader(sv[1]);
    while (auto msg = reader.Next()) {
      for (const char* key : {"op", "api_url", "user", "space", "stderr", "term", "command", "name", "value",
                              "signal", "error"}) {
        (void)Text(*msg, key);
      }
      for (const char* key : {"cols", "rows", "status"}) (void)Number(*msg, key, 0);
      if (auto it = msg->find("exit"); it != msg->end() && it->is_object()) {
        (void)Number(*it, "status", 0);
        (void)Text(*it, "signal");
      }
    }
  }
  ::close(sv[1]);
  return 0;
}
