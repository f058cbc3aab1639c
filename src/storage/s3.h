#pragma once
// The S3 backend: our own SigV4 client on libcurl.
#include <string>

#include "storage/backend.h"

namespace vostrel::storage {

struct S3Config {
  std::string Endpoint;  // host[:port], no scheme
  std::string Bucket;
  std::string AccessKey;
  std::string SecretKey;
  std::string Region;  // empty: asked of the store
  bool UseSSL = false;
};

// Tuning for tests: uploads of unknown size, or of a known size above
// single_put_max, go in parts of part_size bytes.
struct S3Tuning {
  int64_t part_size = 16ll << 20;
  int64_t single_put_max = 64ll << 20;
  int list_page = 0;  // max-keys per listing page; 0: the store's default
};

Result<BackendPtr> NewS3(const S3Config& cfg);
Result<BackendPtr> NewS3Tuned(const S3Config& cfg, S3Tuning t);

}  // namespace vostrel::storage
