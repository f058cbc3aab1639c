#pragma once
// The storage node's HTTP handlers: the mutual-TLS object API (/obj/, /list,
// /healthz), token reads on /pub/ and the scoped object API (/s/, /slist),
// which the API server also mounts over its own storage.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/response.h"
#include "storage/backend.h"

namespace vostrel::storenode {

struct Options {
  std::string root;  // the node's directory as configured (disk figures only)
  bool accept_writes = true;
};

http::Handler Handler(storage::BackendPtr backend, Options opts);
http::Handler PublicReadHandler(storage::BackendPtr backend, std::string pub_key);
http::Handler ScopedHandler(storage::BackendPtr backend, std::string pub_key);
// The public listener's router: /pub/ to the read handler, /s/ and /slist to the scoped one.
http::Handler PublicRouter(storage::BackendPtr backend, std::string pub_key);

// Shared helpers.
http::Handler RejectTraversal(http::Handler next);
bool ValidKey(std::string_view key);
void WriteJson(http::ResponseWriter& w, int status, const std::string& json);
void WriteErr(http::ResponseWriter& w, int status, std::string_view msg);

struct DiskUsage {
  uint64_t total = 0, used = 0, free = 0;
  double percent = 0;
};
Result<DiskUsage> ReadDiskUsage(const Context& ctx, const std::string& path);

// Answers an object as static content: byte ranges, conditional requests,
// content type by extension or sniffing. The reader must be seekable.
void ServeContent(http::ResponseWriter& w, http::Request& r, std::string_view name, Time modtime,
                  storage::Reader& content);

}  // namespace vostrel::storenode
