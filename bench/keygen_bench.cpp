// How long a connection waits for its RSA-2048 key when nothing overlaps the
// generation: the time from starting a PendingKey to the key, over many keys
// (the median and the tail; the time varies with the prime search).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "libs/tunnel/ssh.h"

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 50;
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    tarvale::tunnel::PendingKey key;
    if (!key.Ready()) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("rsa-2048 keys: %d, median %.1f ms, p90 %.1f ms, max %.1f ms\n", n, ms[ms.size() / 2],
              ms[ms.size() * 9 / 10], ms.back());
  return 0;
}
