#include "tests/devserver/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/base/strings.h"

namespace tarvale::devserver::testing {
namespace {

// Gives up silently on an error; the caller notices by the missing reply, which leaves the status
// at 0.
void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Appends what arrives; false at the end of the stream or on a read error
// (including the receive time-out), which *eof tells apart.
bool ReadMore(int fd, std::string& buf, bool* eof = nullptr) {
  char chunk[4096];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (eof) *eof = n == 0;
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

struct ReplyHead {
  int status = 0;
  std::string content_type;
  long content_length = -1;
};

ReplyHead ParseHead(const std::string& head) {
  ReplyHead out;
  auto lines = Split(head, "\r\n");
  // In "HTTP/1.1 200 OK" the code takes offsets 9 to 11, hence the minimum of 12 characters. A
  // shorter line leaves the status at 0.
  if (!lines.empty() && lines[0].size() >= 12) out.status = std::stoi(lines[0].substr(9, 3));
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    // Header names are case-insensitive, so they are lowered before comparing. Splitting at the
    // first colon keeps later colons in the value.
    std::string name = ToLower(lines[i].substr(0, colon));
    std::string value(TrimSpace(lines[i].substr(colon + 1)));
    if (name == "content-type") out.content_type = value;
    if (name == "content-length") out.content_length = std::stol(value);
  }
  return out;
}

}  // namespace

// The last argument turns parse exceptions off: a body that is not JSON gives a discarded value
// instead of throwing.
nlohmann::json Response::Json() const { return nlohmann::json::parse(body, nullptr, false); }

int HttpClient::Connect() const {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A guard against hanging forever on a broken server, not a speed check.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
  // failure the descriptor is still returned and the caller closes it.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

std::string HttpClient::Head(const std::string& method, const std::string& target,
                             const std::string& token, size_t body_size) const {
  // "Connection: close" is what ends the read loop in Do; a connection kept alive would hold each
  // call until the receive time-out.
  std::string head = method + " " + target +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nConnection: close\r\n";
  if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
  if (body_size > 0) head += "Content-Type: application/json\r\n";
  return head + "Content-Length: " + std::to_string(body_size) + "\r\n\r\n";
}

Response HttpClient::Do(const std::string& method, const std::string& target,
                        const std::string& body, const std::string& token) const {
  int fd = Connect();
  SendAll(fd, Head(method, target, token, body.size()) + body);
  std::string buf;
  while (ReadMore(fd, buf)) {
  }
  ::close(fd);
  Response out;
  auto end = buf.find("\r\n\r\n");
  // Without a complete head the reply stays at its defaults, so a test sees status 0.
  if (end == std::string::npos) return out;
  ReplyHead head = ParseHead(buf.substr(0, end));
  out.status = head.status;
  out.content_type = head.content_type;
  out.body = buf.substr(end + 4);
  return out;
}

StreamResult HttpClient::Stream(const std::string& target, const std::string& token,
                                size_t max_events) const {
  int fd = Connect();
  SendAll(fd, Head("GET", target, token, 0));
  StreamResult out;
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd, buf)) {
      ::close(fd);
      return out;
    }
  }
  ReplyHead head = ParseHead(buf.substr(0, end));
  out.status = head.status;
  out.content_type = head.content_type;
  // Event bytes may have arrived together with the head; they stay in buf for the loop below.
  buf.erase(0, end + 4);
  if (max_events == 0) {
    ::close(fd);
    return out;
  }
  std::string pending;
  for (;;) {
    size_t nl;
    // Handles complete lines only; a partial line waits in buf for the next read. "data: 7"
    // followed by an empty line yields the payload "7", while an event cut off before its empty
    // line is dropped.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (HasPrefix(line, "data: ")) {
        pending = line.substr(6);
      } else if (line.empty() && !pending.empty()) {
        out.payloads.push_back(std::move(pending));
        // A moved-from string has unspecified contents, and leftovers would count as another event
        // at the next empty line.
        pending.clear();
        if (out.payloads.size() == max_events) {
          ::close(fd);
          return out;
        }
      }
    }
    bool eof = false;
    if (!ReadMore(fd, buf, &eof)) {
      // A stream that merely went quiet until the time-out was not closed.
      out.closed_by_server = eof;
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace tarvale::devserver::testing
