#pragma once
// The request body as a storage::Reader, for routes that stream an upload
// straight into a backend. It counts what it gave and notes when the body ran
// past the request's limit, so the route can tell "too large" from a failed put.
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "http/request.h"
#include "storage/backend.h"

namespace vostrel::api::kit {

class BodyReader : public storage::Reader {
 public:
  explicit BodyReader(http::Request& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto got = r_.Read(buf, n);
    if (!got) {
      too_large = got.error().is(http::kBodyTooLarge);
      return got;
    }
    bytes += static_cast<int64_t>(*got);
    return got;
  }
  int64_t bytes = 0;
  bool too_large = false;

 private:
  http::Request& r_;
};

}  // namespace vostrel::api::kit
