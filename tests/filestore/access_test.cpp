// The download access decision: every refusal in its order, the abuse rule
// and the transfer states, through real tokens and a fake environment.
#include "filestore/access.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "auth/codec.h"

namespace vostrel::filestore {
namespace {
using std::chrono::seconds;

// Stands in for the plan and settings lookups. Tests change ratio and transfer between runs, and
// the next decision sees the new values.
class FakeEnv : public AccessEnv {
 public:
  int64_t ratio = 3;
  Transfer transfer;
  // Mutable because AbuseRatio is const and still has to count its calls.
  mutable int ratio_reads = 0;
  int64_t AbuseRatio(const Context&) const override {
    ++ratio_reads;
    return ratio;
  }
  Transfer TransferOf(const Context&, const Uuid&) const override { return transfer; }
};

// Starts in a state that is allowed without any token: store asset, enabled, hotlinking on, no
// password, no limit. Tests then change a field at a time and decide again, so the order of
// changes within a test matters.
struct Fixture {
  Gate gate;
  Uuid file = Uuid::Parse("0b6c9a8e-2f4d-4b7a-9c1e-5d3f2a1b0c9d").value();
  std::string ip = "10.0.0.7";
  store::StoreFile f;
  store::GetStoreAssetRow asset{.asset_type = "store", .enabled = true};
  FakeEnv env;
  Fixture() : gate(MakeGate()) {
    f.asset_id = file;
    f.hotlink_enabled = true;
  }
  // Makes a new Ed25519 pair for each fixture: 32 bytes public, 64 bytes secret. The lengths are
  // passed explicitly because key bytes may be zero.
  static Gate MakeGate() {
    unsigned char pk[32], sk[64];
    crypto_sign_keypair(pk, sk);
    return Gate(auth::detail::B64URL(std::string(reinterpret_cast<char*>(pk), 32)),
                auth::detail::B64URL(std::string(reinterpret_cast<char*>(sk), 64)));
  }
  // Mints a token for the fixture's file. An empty ip_ means the fixture's own address; another
  // address gives a well-signed token that must be refused.
  std::string Tok(const char* kind, std::string ip_ = "") {
    return gate.MintToken(kind, file.String(), ip_.empty() ? ip : ip_, seconds(60));
  }
  Decision Run(const Tokens& t) { return Decide(Context::Background(), env, &gate, ip, t, file, f, asset, Now()); }
};

TEST(Access, RefusalsInOrder) {
  Fixture x;
  EXPECT_TRUE(x.Run({}).allow);

  x.asset.enabled = false;
  // Valid tokens of all three kinds do not help, so the asset's state is judged ahead of them.
  EXPECT_EQ(x.Run({.pt = x.Tok("pt"), .ct = x.Tok("ct"), .dt = x.Tok("dt")}).code, "not_found");
  x.asset.enabled = true;
  x.asset.asset_type = "stream";
  EXPECT_EQ(x.Run({}).status, 404);
  x.asset.asset_type = "store";

  x.f.expires_at = Now() - std::chrono::seconds(1);
  auto d = x.Run({});
  EXPECT_EQ(d.status, 410);
  EXPECT_EQ(d.code, "expired");
  x.f.expires_at = Now() + std::chrono::hours(1);

  // Hotlinking off: the landing token comes first, even before the password.
  x.f.hotlink_enabled = false;
  // Not a complete hash, and it need not be: the decision asks for a pt token as proof of the
  // password, and the allowed run below passes with this same text.
  x.f.password_hash = "$argon2id$…";
  EXPECT_EQ(x.Run({.pt = x.Tok("pt")}).code, "landing_required");
  EXPECT_EQ(x.Run({.dt = x.Tok("dt", "10.9.9.9")}).code, "landing_required");
  EXPECT_EQ(x.Run({.dt = x.Tok("pt")}).code, "landing_required") << "a password token is no download token";
  // With the landing token in place the next refusal shows through, the missing password.
  d = x.Run({.dt = x.Tok("dt")});
  EXPECT_EQ(d.status, 401);
  EXPECT_EQ(d.code, "password_required");
  EXPECT_TRUE(x.Run({.pt = x.Tok("pt"), .dt = x.Tok("dt")}).allow);

  x.f.max_downloads = 5;
  // Reaching the limit already refuses: 5 downloads of 5 leave none. A limit of 0 means no limit,
  // even with the count still at 5.
  x.f.download_count = 5;
  d = x.Run({.pt = x.Tok("pt"), .dt = x.Tok("dt")});
  EXPECT_EQ(d.status, 410);
  EXPECT_EQ(d.code, "max_downloads");
  x.f.max_downloads = 0;
  EXPECT_TRUE(x.Run({.pt = x.Tok("pt"), .dt = x.Tok("dt")}).allow);
  // No gate: every token check refuses.
  EXPECT_EQ(Decide(Context::Background(), x.env, nullptr, x.ip, {.dt = "x"}, x.file, x.f, x.asset, Now()).code,
            "landing_required");
}

// With a ratio of 3 and 2 views the bound is 3 * 2 = 6 downloads: 6 pass and 7 call for a
// challenge. With no views the rule is skipped, even at 1000 downloads.
TEST(Access, AbuseRatio) {
  Fixture x;
  x.f.view_count = 0;
  x.f.download_count = 1000;
  EXPECT_TRUE(x.Run({}).allow);
  EXPECT_EQ(x.env.ratio_reads, 0) << "the ratio is read only with views";
  x.f.view_count = 2;
  x.f.download_count = 6;
  EXPECT_TRUE(x.Run({}).allow);
  x.f.download_count = 7;
  auto d = x.Run({});
  EXPECT_EQ(d.status, 403);
  EXPECT_EQ(d.code, "challenge_required");
  EXPECT_TRUE(x.Run({.ct = x.Tok("ct")}).allow);
  EXPECT_FALSE(x.Run({.ct = x.Tok("ct", "10.1.1.1")}).allow);
}

// Being over the cap refuses in block mode but allows at a reduced rate in throttle mode. Once
// under the cap the rate is 0 although the plan still has one set, while expiry_days is passed on
// either way.
TEST(Access, TransferStates) {
  Fixture x;
  x.env.transfer = {.exceeded = true, .over_cap_mode = "block", .throttle_bps = 1 << 20, .expiry_days = 7};
  auto d = x.Run({});
  EXPECT_EQ(d.status, 402);
  EXPECT_EQ(d.code, "transfer_blocked");
  x.env.transfer.over_cap_mode = "throttle";
  d = x.Run({});
  EXPECT_TRUE(d.allow);
  EXPECT_EQ(d.throttle_bps, 1 << 20);
  EXPECT_EQ(d.expiry_days, 7);
  x.env.transfer.exceeded = false;
  d = x.Run({});
  EXPECT_TRUE(d.allow);
  EXPECT_EQ(d.throttle_bps, 0);
  EXPECT_EQ(d.expiry_days, 7);
}

}  // namespace
}  // namespace vostrel::filestore
