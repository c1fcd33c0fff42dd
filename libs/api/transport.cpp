#include "libs/api/transport.h"

#include <curl/curl.h>

namespace tarvale::api {
namespace {

std::once_flag g_curl_init;

struct Collected {
  std::string* body;
  bool too_large = false;
};

// A reply is held in memory whole, so its size has a bound.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  if (c->body->size() + size * n > kMaxReplyBytes) {
    c->too_large = true;
    return 0;  // ends the transfer
  }
  c->body->append(data, size * n);
  return size * n;
}

struct StreamState {
  CURL* curl;
  const std::function<bool(std::string_view)>* on_data;
  long status = 0;
  bool stopped = false;
};

size_t StreamChunk(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<StreamState*>(user);
  // The status is known from the first chunk on.
  if (st->status == 0) curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &st->status);
  if (st->status != 200 || !(*st->on_data)(std::string_view(data, size * n))) {
    st->stopped = true;
    return 0;  // closes the connection
  }
  return size * n;
}

// A header value with a line break would become headers of its own.
Result<void> CheckHeaders(const Request& req) {
  for (char c : req.authorization) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail("the access token contains control characters");
    }
  }
  return {};
}

}  // namespace

struct Transport::Prepared {
  curl_slist* headers = nullptr;
  ~Prepared() { curl_slist_free_all(headers); }
};

namespace {
constexpr size_t kMaxIdleHandles = 4;
}  // namespace

Transport::Transport(bool insecure, std::chrono::milliseconds timeout)
    : insecure_(insecure), timeout_(timeout) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transport::~Transport() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Transport::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Transport::Release(void* handle) {
  {
    std::lock_guard lock(mu_);
    // Each idle handle holds a kept-alive connection: a burst of parallel
    // requests (a daemon redialling many tunnels) must not leave them all open.
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Transport::Prepared Transport::Prepare(void* handle, const Request& req, char* errbuf) {
  CURL* curl = static_cast<CURL*>(handle);
  curl_easy_reset(curl);
  Prepared p;
  if (!req.authorization.empty()) {
    p.headers = curl_slist_append(p.headers, ("Authorization: " + req.authorization).c_str());
  }
  // An empty value keeps curl from adding a form content type of its own.
  p.headers = curl_slist_append(
      p.headers, req.content_type.empty() ? "Content-Type:" : ("Content-Type: " + req.content_type).c_str());
  if (!req.accept.empty()) p.headers = curl_slist_append(p.headers, ("Accept: " + req.accept).c_str());
  p.headers = curl_slist_append(p.headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "GET") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  if (req.has_body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method == "POST" || req.method == "PATCH" || req.method == "PUT") {
    // A bodyless POST still announces an empty body.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, p.headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH,
                   req.unix_socket.empty() ? nullptr : req.unix_socket.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
  if (timeout_.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  if (insecure_) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  return p;
}

Result<Reply> Transport::Exchange(const Request& req) {
  if (auto r = CheckHeaders(req); !r) return Fail(r.error());
  CURL* curl = static_cast<CURL*>(Acquire());
  if (!curl) return Fail("curl: cannot create a handle");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Reply reply;
  Collected collected{&reply.body};
  Prepared prepared = Prepare(curl, req, errbuf);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // A body cut short (a time-out, a closed connection, fewer bytes than
  // announced) is reported as what it is, not handed on to be decoded.
  if (rc != CURLE_OK) {
    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    curl_easy_cleanup(curl);
    if (collected.too_large) return Fail(Errorf("reply larger than {} MiB", kMaxReplyBytes >> 20));
    return Fail(Error(cause));
  }
  Release(curl);
  return reply;
}

Result<long> Transport::Stream(const Request& req, const std::function<bool(std::string_view)>& on_data) {
  if (auto r = CheckHeaders(req); !r) return Fail(r.error());
  // Streams get a handle of their own: they end by closing their connection.
  CURL* curl = curl_easy_init();
  if (!curl) return Fail("curl: cannot create a handle");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Prepared prepared = Prepare(curl, req, errbuf);
  StreamState st{curl, &on_data};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, StreamChunk);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &st.status);
  std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK && !st.stopped && st.status == 0) return Fail(Error(cause));
  if (rc != CURLE_OK && !st.stopped && st.status == 200) return Fail(Error(cause));  // read error mid-body
  return st.status;
}

}  // namespace tarvale::api
