// WebSocket connections seen as a plain byte stream on a file descriptor, so
// that code that wants an fd (libssh via SSH_OPTIONS_FD, a stdio relay) can
// use a WebSocket without knowing about it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/net/proxy.h"

namespace tarvale::net {

// One WebSocket connection pumped to one end of a socketpair, by a thread of
// its own or on a SharedLoop.
// fd() is the caller's end: each chunk written to it goes out as one binary
// message; the payloads of incoming data messages (binary or text) come out of
// it in order. When the remote side ends (close frame, EOF, error) the caller
// reads EOF. When the caller closes its write side (or calls Close, or
// destroys the pipe) the network connection is closed without a close frame.
// To stop only after everything written was sent: shutdown(fd(), SHUT_WR),
// then read fd() to EOF. Text messages that are not valid UTF-8 end the
// connection (the WebSocket layer enforces RFC 6455 there).
class WebSocketPipe {
 public:
  virtual ~WebSocketPipe() = default;
  virtual int fd() const = 0;  // owned by the pipe, valid until destruction
  // Stops the pump and closes the network connection; fd() stays open (reads
  // EOF) until the pipe is destroyed.
  virtual void Close() = 0;
};

// One Asio loop on one thread, shared by many pipes (the daemon's): their
// pumps run there instead of on a thread each. It must outlive its pipes.
class SharedLoop {
 public:
  SharedLoop();
  ~SharedLoop();
  SharedLoop(const SharedLoop&) = delete;
  SharedLoop& operator=(const SharedLoop&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct WebSocketDialOptions {
  // Covers everything up to the end of the WebSocket handshake: name lookup,
  // TCP, proxy CONNECT and TLS.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(15);
  bool insecure = false;             // skip TLS certificate verification
  std::optional<ProxyConfig> proxy;  // unset: from the environment
  // Set: the pipe's pump runs on this loop (the handshake still runs on the
  // caller's thread). Unset: on a thread of the pipe's own.
  SharedLoop* loop = nullptr;
};

// Dials a ws:// or wss:// URL. No subprotocol is offered and no headers are
// added beyond those of the handshake. A refused upgrade fails with
// "bad handshake: <status> <reason>".
Result<std::unique_ptr<WebSocketPipe>> DialWebSocket(const std::string& url,
                                                     const WebSocketDialOptions& opts);

}  // namespace tarvale::net
