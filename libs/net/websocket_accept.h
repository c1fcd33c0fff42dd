// Server side of WebSocketPipe, for the HTTP server's connection threads only
// (it names Asio and Beast types, so only .cpp files of libs/net include it).
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "libs/base/error.h"
#include "libs/net/websocket.h"

namespace tarvale::net::detail {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Completes the handshake for req on the connection's stream, then pumps it on
// a thread that runs io (which must serve this connection only). The stream
// must outlive the returned pipe.
Result<std::unique_ptr<WebSocketPipe>> AcceptWebSocket(boost::asio::io_context& io,
                                                       boost::asio::ip::tcp::socket& stream,
                                                       const UpgradeRequest& req);
Result<std::unique_ptr<WebSocketPipe>> AcceptWebSocket(
    boost::asio::io_context& io, boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
    const UpgradeRequest& req);

}  // namespace tarvale::net::detail
