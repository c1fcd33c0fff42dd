// tarvale-daemon: for now it only reads the shared configuration; the loop,
// its local API and the managers build on this.
#include <cstdio>
#include <string_view>

#include "libs/buildinfo/buildinfo.h"
#include "libs/config/config.h"

int main(int argc, char** argv) {
  using namespace tarvale;
  if (argc > 1 && (std::string_view(argv[1]) == "version" || std::string_view(argv[1]) == "--version")) {
    std::printf("tarvale-daemon %s\n", buildinfo::kVersion);
    return 0;
  }
  auto cfg = config::Load();
  if (!cfg) {
    std::fprintf(stderr, "load config: %s\n", cfg.error().Message().c_str());
    return 1;
  }
  std::printf("api_url %s\n", cfg->APIURL.c_str());
  return 0;
}
