#pragma once
// Requests handed straight to a handler: a body read from a string, and the
// recorded answer with its JSON body and error text.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "http/request.h"
#include "http/response.h"

namespace vostrel::testsupport {

class StringBody : public http::BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - off_);
    std::copy_n(s_.data() + off_, k, buf);
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

struct Call {
  http::Recorder w;
  int status() { return w.code(); }
  nlohmann::json body() { return nlohmann::json::parse(w.body, nullptr, false); }
  std::string error() {
    auto b = body();
    return b.is_object() && b.contains("error") ? b["error"].get<std::string>() : "";
  }
};

}  // namespace vostrel::testsupport
