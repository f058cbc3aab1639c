/*
 * Null objects for two interfaces, so that a caller holds a real pointer and makes the ordinary
 * virtual calls. Neither class has any state, so one instance can serve many threads without a
 * lock. Each factory call makes a new instance, owned by the pointer it returns.
 */
#include "edge/absent.h"

namespace vostrel::edge {

namespace {

class EmptyDatabase : public Resolver {
 public:
  Result<std::string> AssetKeyHex(const Context&, const Uuid&, const Uuid&) override { return none(); }
  Result<std::string> LiveKeyHex(const Context&, const Uuid&, const Uuid&) override { return none(); }
  // The output arguments stay as the caller passed them: the lists are not cleared and the
  // duration is not set to zero.
  void Master(const Context&, const Uuid&, const Uuid&, std::vector<SubtitleRef>&, std::vector<AudioGroupRef>&,
              double&) override {}
  Result<SubtitleRecord> Subtitle(const Context&, const Uuid&, const Uuid&, const Uuid&) override { return none(); }
  UnboundInfo Unbound(const Context&, const Uuid&) override { return {}; }
  Result<bool> EgressSpent(const Context&, const Uuid&) override { return false; }
  std::optional<NodeDelivery> NodeFor(const Context&, std::string_view) override { return std::nullopt; }
  Result<playtoken::DownloadState> Downloads(const Context&, const Uuid&, const Uuid&) override { return none(); }

 private:
  // One error serves the lookups that fail, whatever value type their Result has, since an
  // unexpected Error converts to each of them.
  static std::unexpected<Error> none() { return Fail("edge: no database"); }
};

class EmptyStorage : public storage::Backend {
 public:
  Status Delete(const Context&, std::string_view) override { return refused(); }
  Result<storage::ReaderPtr> Get(const Context&, std::string_view) override { return Fail(storage::ErrNotFound()); }
  Result<storage::ReaderPtr> GetRange(const Context&, std::string_view, int64_t, int64_t) override {
    return Fail(storage::ErrNotFound());
  }
  // A listing succeeds with no names, where Get and Stat fail: an empty list is already a full
  // answer.
  Result<std::vector<std::string>> List(const Context&, std::string_view) override {
    return std::vector<std::string>{};
  }
  Result<std::string> PresignGet(const Context&, std::string_view, std::chrono::seconds) override { return refused(); }
  Status Put(const Context&, std::string_view, storage::Reader&, int64_t, std::string_view) override {
    return refused();
  }
  Result<storage::ObjectInfo> Stat(const Context&, std::string_view) override { return Fail(storage::ErrNotFound()); }
  bool AnswersLocally(std::string_view) const override { return true; }

 private:
  static std::unexpected<Error> refused() { return Fail("edge: no storage"); }
};

}  // namespace

std::shared_ptr<Resolver> NoDatabase() { return std::make_shared<EmptyDatabase>(); }

storage::BackendPtr NoStorage() { return std::make_shared<EmptyStorage>(); }

}  // namespace vostrel::edge
