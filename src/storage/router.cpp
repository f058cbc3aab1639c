#include "storage/router.h"

#include <vector>

namespace vostrel::storage {
namespace {

// Split on "/" keeping empty segments, so "t//x" has an empty second segment.
std::vector<std::string_view> Segments(std::string_view key) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = key.find('/', start);
    if (p == std::string_view::npos) {
      out.push_back(key.substr(start));
      return out;
    }
    out.push_back(key.substr(start, p - start));
    start = p + 1;
  }
}

class RouterBackend : public Backend {
 public:
  RouterBackend(BackendPtr fallback, Resolver resolve) : fallback_(std::move(fallback)), resolve_(std::move(resolve)) {}

  Status Delete(const Context& ctx, std::string_view key) override { return pick(ctx, key).Delete(ctx, key); }
  Result<ReaderPtr> Get(const Context& ctx, std::string_view key) override { return pick(ctx, key).Get(ctx, key); }
  Result<ReaderPtr> GetRange(const Context& ctx, std::string_view key, int64_t offset, int64_t length) override {
    return pick(ctx, key).GetRange(ctx, key, offset, length);
  }
  Result<std::vector<std::string>> List(const Context& ctx, std::string_view prefix) override {
    return pick(ctx, prefix).List(ctx, prefix);
  }
  Result<std::string> PresignGet(const Context& ctx, std::string_view key, std::chrono::seconds lifetime) override {
    return pick(ctx, key).PresignGet(ctx, key, lifetime);
  }
  Status Put(const Context& ctx, std::string_view key, Reader& body, int64_t size,
             std::string_view content_type) override {
    return pick(ctx, key).Put(ctx, key, body, size, content_type);
  }
  Result<ObjectInfo> Stat(const Context& ctx, std::string_view key) override { return pick(ctx, key).Stat(ctx, key); }

 private:
  Backend& pick(const Context& ctx, std::string_view key) {
    if (resolve_) {
      auto be = resolve_(ctx, key);
      if (be && *be) return **be;
    }
    return *fallback_;
  }
  BackendPtr fallback_;
  Resolver resolve_;
};

}  // namespace

BackendPtr NewRouterBackend(BackendPtr fallback, Resolver resolve) {
  return std::make_shared<RouterBackend>(std::move(fallback), std::move(resolve));
}

KeyAsset AssetIDFromKey(std::string_view key) {
  auto s = Segments(key);
  if (s.size() < 4 || s[0] != "t" || (s[2] != "assets" && s[2] != "live")) return {};
  auto id = Uuid::Parse(s[3]);
  if (!id) return {};
  return {*id, std::string(s[2]), true};
}

std::optional<Uuid> TenantIDFromKey(std::string_view key) {
  auto s = Segments(key);
  if (s.size() < 2 || s[0] != "t") return std::nullopt;
  return Uuid::Parse(s[1]);
}

}  // namespace vostrel::storage
