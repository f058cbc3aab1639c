#pragma once
// The request-head parser of the server, apart so that a fuzz target can feed
// it bytes without sockets.
#include <boost/beast/http.hpp>
#include <cstring>
#include <string>

#include "http/header.h"

namespace vostrel::http {

namespace bhttp = boost::beast::http;

// Request parser: Beast's tokenizer with our own header map (no per-field
// size cap below the header-block limit) and body bytes copied straight into
// the handler's buffer.
class ReqParser final : public bhttp::basic_parser<true> {
 public:
  // The base's names, which the overrides below spell.
  using error_code = boost::system::error_code;   // NOLINT(readability-identifier-naming)
  using string_view = boost::beast::string_view;  // NOLINT(readability-identifier-naming)

  std::string method, target;
  int version = 11;
  Header header;
  int hosts = 0;
  char* out = nullptr;
  size_t out_size = 0, out_got = 0;
  // Set while body bytes that went around the parser (spliced into a file)
  // are counted: placeholders of the same length are fed, and dropped here.
  bool counting = false;

 private:
  void on_request_impl(bhttp::verb, string_view m, string_view t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = bhttp::error::bad_version; }
  void on_field_impl(bhttp::field, string_view name, string_view value, error_code&) override {
    header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    if (EqualFold(std::string_view(name.data(), name.size()), "Host")) ++hosts;
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  size_t Take(string_view body, error_code& ec) {
    if (counting) {
      out_got += body.size();
      return body.size();
    }
    if (!out) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    size_t n = std::min(body.size(), out_size - out_got);
    // A body read straight into `out` is parsed in place: memmove.
    if (out + out_got != body.data()) std::memmove(out + out_got, body.data(), n);
    out_got += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
  size_t on_body_impl(string_view body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return Take(body, ec); }
  void on_finish_impl(error_code&) override {}
};

}  // namespace vostrel::http
