// A request as the server reads it off a connection: the head through the
// server's own parser (with its header-block limit), the body into a fixed
// buffer, then the request built from them, its target, query and cookies.
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/reqparser.h"
#include "http/request.h"

using namespace vostrel;
using namespace vostrel::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReqParser p;
  p.header_limit(64 * 1024);
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The bytes arrive in pieces, as from a socket.
  size_t off = 0, step = size > 0 ? (data[0] % 7) + 1 : 1;
  std::string pending;
  while (!p.is_header_done() && off < size) {
    pending.append(in.substr(off, step));
    off += step;
    size_t used = p.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      continue;
    }
    if (ec) return 0;
  }
  if (!p.is_header_done()) return 0;
  pending.append(in.substr(std::min(off, size)));
  char body[512];
  p.out = body;
  p.out_size = sizeof body;
  while (!p.is_done() && !pending.empty()) {
    size_t used = p.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    if (ec == bhttp::error::need_buffer) {
      p.out_got = 0;  // the handler took the bytes
      ec = {};
      if (used == 0) break;
      continue;
    }
    if (ec == bhttp::error::need_more) break;
    if (ec) return 0;
    if (used == 0) break;
  }
  if (p.out_got > p.out_size) abort();
  Request::Init init;
  init.method = p.method;
  init.target = p.target;
  init.major = 1;
  init.minor = p.version % 10;
  init.header = p.header;
  init.remote_addr = "192.0.2.1:1234";
  init.content_length = p.chunked() ? -1 : static_cast<int64_t>(p.content_length().value_or(0));
  auto r = Request::FromInit(std::move(init));
  if (!r) return 0;
  (void)r->Path();
  (void)r->QueryParams();
  (void)r->Cookies();
  (void)r->Cookie("vl_session");
  return 0;
}
