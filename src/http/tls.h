#pragma once
// The server's TLS: the context a TLS listener hands its connections, and
// what a finished handshake tells the handler (Request::Tls).
#include <boost/asio/ssl.hpp>
#include <memory>

#include "base/error.h"
#include "http/request.h"
#include "http/server.h"

namespace vostrel::http {

// A server context: TLS 1.2 or 1.3, ALPN http/1.1 only, and when asked,
// client certificates that verify against the given CA.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTls(const TlsConfig& t);

// The version, cipher, server name and verified peer chain of a session
// whose handshake completed.
std::shared_ptr<TlsState> DescribeSession(SSL* s);

}  // namespace vostrel::http
