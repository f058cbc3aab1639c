/*
 * Carries one storage migration from claim to report, with the broker reached through posts.
 * RunOnce claims and passes the claim to RunMigrate, which opens a source and a target store from
 * the claim's URLs and tokens, copies the prefix, verifies it and posts the outcome. The migration
 * id from the claim names the job in each later post. Completion is posted only once copy and
 * verification have both succeeded; an earlier failure goes out as a fail post with its stage in
 * front of the message.
 */
#include "worker/broker_migrate.h"

#include <algorithm>

#include "storage/agent.h"
#include "storagemigrate/storagemigrate.h"
#include "wire/json.h"

namespace vostrel::worker {
namespace {
std::string StatusText(const char* what, const BrokerReply& r) {
  return std::string(what) + " status " + std::to_string(r.status) + ": " + ReadErr(r.body);
}
}  // namespace

Result<jobs::MigrateClaim> DecodeMigrateClaim(std::string_view body) {
  jobs::MigrateClaim m;
  if (auto st = wire::Unmarshal(body, m); !st) return Wrap(st.error(), "decode migrate claim");
  return m;
}

Result<std::optional<jobs::MigrateClaim>> ClaimMigrate(const Context& ctx, const BrokerClient& c) {
  VOSTREL_ASSIGN(auto r, c.Post(ctx, "/v1/broker/migrate/claim", nullptr));
  // No waiting work is a success holding an empty optional, so callers test the Result first and
  // the optional second.
  if (r.status == 204) return std::optional<jobs::MigrateClaim>();
  if (r.status != 200) return Fail(StatusText("migrate claim", r));
  VOSTREL_ASSIGN(auto m, DecodeMigrateClaim(r.body));
  return std::optional<jobs::MigrateClaim>(std::move(m));
}

Status MigrateProgress(const Context& ctx, const BrokerClient& c, const std::string& id, int64_t files_done) {
  std::string body = wire::Marshal(jobs::MigrateProgress{files_done});
  VOSTREL_TRY(c.Post(ctx, "/v1/broker/migrate/" + id + "/progress", &body));
  return Ok();
}

Status MigrateComplete(const Context& ctx, const BrokerClient& c, const std::string& id) {
  std::string body = "{}";
  VOSTREL_ASSIGN(auto r, c.Post(ctx, "/v1/broker/migrate/" + id + "/complete", &body));
  if (r.status != 200) return Fail(StatusText("migrate complete", r));
  return Ok();
}

Status MigrateFail(const Context& ctx, const BrokerClient& c, const std::string& id, const std::string& message) {
  std::string body = wire::Marshal(jobs::MigrateFailure{message});
  // Ok here means the post got an answer, whatever its status.
  VOSTREL_TRY(c.Post(ctx, "/v1/broker/migrate/" + id + "/fail", &body));
  return Ok();
}

// The client is borrowed, not owned: it must be non-null and outlive the copier.
MigrationCopier::MigrationCopier(logging::Logger log, const BrokerClient* client, OpenStorage open)
    : log_(std::move(log)), client_(client), open_(std::move(open)) {}

// True tells that a migration was run, not that it succeeded; its outcome goes to the broker and
// the log.
Result<bool> MigrationCopier::RunOnce(const Context& ctx) const {
  VOSTREL_ASSIGN(auto m, ClaimMigrate(ctx, *client_));
  if (!m) return false;
  RunMigrate(ctx, *m);
  return true;
}

void MigrationCopier::RunMigrate(const Context& ctx, const jobs::MigrateClaim& m) const {
  log_.Info("broker migrate claimed", {{"migration", m.migration_id}, {"asset", m.asset_id}});
  auto report_fail = [&](const std::string& msg) {
    if (auto st = MigrateFail(ctx, *client_, m.migration_id, msg); !st)
      log_.Warn("broker migrate fail post failed", {{"migration", m.migration_id}, {"err", st.error()}});
  };
  auto open = [&](const std::string& url, const std::string& token) {
    return open_ ? open_(url, token) : storage::NewScopedClient(url, token);
  };
  auto src = open(m.src_url, m.src_token);
  if (!src) return report_fail("scoped src client: " + src.error().message());
  auto dst = open(m.dst_url, m.dst_token);
  if (!dst) return report_fail("scoped dst client: " + dst.error().message());

  // Only rising counts are posted; a failed post still counts as posted.
  std::optional<int64_t> last;
  // Calls with 0, 3, 3, 2, 5 post 0, 3 and 5: the first count passes whatever its value, later
  // ones must exceed the last.
  auto progress = [&](int64_t done, int64_t) {
    if (last && done <= *last) return;
    last = done;
    // A failed progress post does not stop the copy.
    if (auto st = MigrateProgress(ctx, *client_, m.migration_id, done); !st)
      log_.Debug("broker migrate progress post failed", {{"migration", m.migration_id}, {"err", st.error()}});
  };
  auto out = storagemigrate::CopyAssetPrefix(ctx, **src, **dst, m.prefix, progress);
  if (out.err) {
    log_.Error("broker migrate copy failed", {{"migration", m.migration_id}, {"err", *out.err}});
    return report_fail("copy: " + out.err->message());
  }
  if (auto v = storagemigrate::VerifyCopied(ctx, **src, **dst, m.prefix); !v) {
    log_.Error("broker migrate verify failed", {{"migration", m.migration_id}, {"err", v.error()}});
    return report_fail("verify: " + v.error().message());
  }
  // No fail post follows here: the data is copied and verified, and a lost answer does not tell
  // whether the broker took the report.
  if (auto st = MigrateComplete(ctx, *client_, m.migration_id); !st) {
    log_.Error("broker migrate complete post failed", {{"migration", m.migration_id}, {"err", st.error()}});
    return;
  }
  log_.Info("broker migrate done", {{"migration", m.migration_id}});
}

}  // namespace vostrel::worker
