/*
 * Forwards each storage operation to one backend picked for its key, keeping no data of its own.
 * The data operations go through pick, which may ask the resolver, while AnswersLocally consults
 * just the cached-route function. Without a resolver everything lands on the fallback. Listing
 * picks by prefix, so the result comes from a single backend and is never merged across several.
 */
#include "storage/router.h"

#include <vector>

namespace vostrel::storage {
namespace {

class RouterBackend : public Backend {
 public:
  RouterBackend(BackendPtr fallback, Resolver resolve, KnownRoute known)
      : fallback_(std::move(fallback)), resolve_(std::move(resolve)), known_(std::move(known)) {}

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
  Result<std::vector<ObjectInfo>> ListObjects(const Context& ctx, std::string_view prefix) override {
    return pick(ctx, prefix).ListObjects(ctx, prefix);
  }
  // Has no context to resolve with, so it relies on what is already known. With a resolver but no
  // known_, or with no cached route, the answer is false. A cached null backend means the
  // fallback, matching pick.
  bool AnswersLocally(std::string_view key) const override {
    if (!resolve_) return fallback_->AnswersLocally(key);
    if (!known_) return false;
    auto be = known_(key);
    if (!be) return false;
    return *be ? (*be)->AnswersLocally(key) : fallback_->AnswersLocally(key);
  }

 private:
  // A resolver error is dropped here, so the operation still runs, on the fallback.
  Backend& pick(const Context& ctx, std::string_view key) {
    if (resolve_) {
      auto be = resolve_(ctx, key);
      if (be && *be) return **be;
    }
    return *fallback_;
  }
  BackendPtr fallback_;
  Resolver resolve_;
  KnownRoute known_;
};

}  // namespace

BackendPtr NewRouterBackend(BackendPtr fallback, Resolver resolve, KnownRoute known) {
  return std::make_shared<RouterBackend>(std::move(fallback), std::move(resolve), std::move(known));
}

}  // namespace vostrel::storage
