// libcurl behind a narrow interface: one exchange in, status and body out.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "apps/cli/api/client.h"

namespace tarvale::api {

class Transport {
 public:
  // timeout 0 = none (event streams).
  Transport(bool insecure, std::chrono::milliseconds timeout);
  ~Transport();
  // Transport failures carry curl's own description.
  Result<Reply> Exchange(const Request& req);

 private:
  void* Acquire();
  void Release(void* handle);

  bool insecure_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;                // guards idle_
  std::vector<void*> idle_;      // easy handles kept for connection reuse
};

}  // namespace tarvale::api
