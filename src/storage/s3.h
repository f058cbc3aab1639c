#pragma once
// The S3 backend: our own SigV4 client on libcurl.
#include <string>

#include "storage/backend.h"

namespace vostrel::storage {

struct S3Config {
  std::string endpoint;  // host[:port], no scheme
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::string region;  // empty: asked of the store
  bool use_ssl = false;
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
