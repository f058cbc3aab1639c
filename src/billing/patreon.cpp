/*
 * Talks to Patreon over OAuth and reduces its JSON answers and webhooks to one flat Membership. A
 * sign-in goes from AuthorizeURL to ExchangeCode, whose access token FetchMembership then sends to
 * get the body that ParseIdentity reads. A webhook body is checked by VerifyWebhook and read by
 * ParseWebhookMembership; the two are separate calls, so the caller must do the check first. The
 * small JSON helpers turn missing or wrongly typed members into null, empty text or an empty list,
 * so odd documents give empty fields instead of errors.
 */
#include "billing/patreon.h"

#include <map>

#include "auth/codec.h"
#include "base/strings.h"
#include "wire/json.h"
#include "wire/url.h"

namespace vostrel::billing::patreon {

namespace {

constexpr size_t kMaxAnswer = 1 << 20;

// Accepts null and answers null, which lets Path walk on after a missing step without checking
// each one.
const wire::Json* Member(const wire::Json* j, std::string_view key) {
  return j && j->is_object() ? j->get(key) : nullptr;
}
const wire::Json* Path(const wire::Json* j, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) j = Member(j, k);
  return j;
}
std::string Text(const wire::Json* j) { return j && j->is_string() ? j->as_string() : ""; }
const std::vector<wire::Json>& List(const wire::Json* j) {
  // Static, because the function returns a reference that must outlive the call.
  static const std::vector<wire::Json> kEmpty;
  return j && j->is_array() ? j->items() : kEmpty;
}

int Hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Shortens an answer for use in an error message: the text before the first newline, or at most
// 200 bytes when there is none.
std::string FirstLine(std::string_view s) {
  if (auto nl = s.find('\n'); nl != std::string_view::npos) return std::string(s.substr(0, nl));
  return std::string(s.substr(0, 200));
}

Client::Client(Config cfg, std::string base, std::chrono::milliseconds timeout)
    : cfg_(std::move(cfg)), base_(std::move(base)) {
  httpc::Options o;
  o.timeout = timeout;
  o.max_body = kMaxAnswer;
  http_ = std::make_shared<httpc::Client>(o);
}

std::string Client::AuthorizeURL(std::string_view state) const {
  wire::Values v;
  v["client_id"] = {cfg_.client_id};
  v["redirect_uri"] = {cfg_.redirect_uri};
  v["response_type"] = {"code"};
  v["scope"] = {"identity identity.memberships"};
  // The caller's own value, which OAuth hands back on the redirect so that the answer can be
  // matched to the request.
  v["state"] = {std::string(state)};
  return base_ + "/oauth2/authorize?" + wire::EncodeForm(v);
}

Result<Tokens> Client::ExchangeCode(const Context& ctx, std::string_view code) const {
  wire::Values v;
  v["code"] = {std::string(code)};
  v["grant_type"] = {"authorization_code"};
  v["client_id"] = {cfg_.client_id};
  v["client_secret"] = {cfg_.client_secret};
  // OAuth wants the same redirect URI here as in the consent address, so both take it from cfg_.
  v["redirect_uri"] = {cfg_.redirect_uri};
  httpc::Request req;
  req.method = "POST";
  req.url = base_ + "/api/oauth2/token";
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = wire::EncodeForm(v);
  VOSTREL_ASSIGN(httpc::Response resp, http_->Do(ctx, req));
  if (resp.status != 200)
    return Fail("patreon: token exchange status " + std::to_string(resp.status) + ": " + FirstLine(resp.body));
  struct Answer {
    std::string access_token, refresh_token;
    int64_t expires_in = 0;
    VOSTREL_LOCAL_FIELDS(access_token, refresh_token, expires_in)
  } a;
  VOSTREL_TRY(wire::Unmarshal(resp.body, a));
  return Tokens{a.access_token, a.refresh_token, a.expires_in};
}

Result<Membership> Client::FetchMembership(const Context& ctx, std::string_view access_token) const {
  wire::Values v;
  // Asks for just the attributes ParseIdentity reads, and includes the entitled tiers so that
  // their titles come in the same answer.
  v["fields[member]"] = {"patron_status"};
  v["fields[tier]"] = {"title"};
  v["include"] = {"memberships.currently_entitled_tiers"};
  httpc::Request req;
  req.url = base_ + "/api/oauth2/v2/identity?" + wire::EncodeForm(v);
  req.headers.Set("Authorization", "Bearer " + std::string(access_token));
  VOSTREL_ASSIGN(httpc::Response resp, http_->Do(ctx, req));
  if (resp.status != 200)
    return Fail("patreon: identity status " + std::to_string(resp.status) + ": " + FirstLine(resp.body));
  return ParseIdentity(resp.body);
}

// Works in two passes, since the user's memberships are bare ids whose details sit in "included":
// the first indexes tiers and members by id, the second follows the user's references through
// those maps.
Result<Membership> ParseIdentity(std::string_view body) {
  VOSTREL_ASSIGN(wire::Json j, wire::Parse(body));
  std::map<std::string, std::string> tier_title, member_status, member_tier;
  for (const auto& inc : List(Member(&j, "included"))) {
    std::string type = Text(Member(&inc, "type")), id = Text(Member(&inc, "id"));
    if (type == "tier") {
      tier_title[id] = Text(Path(&inc, {"attributes", "title"}));
    } else if (type == "member") {
      member_status[id] = Text(Path(&inc, {"attributes", "patron_status"}));
      const auto& tiers = List(Path(&inc, {"relationships", "currently_entitled_tiers", "data"}));
      // Only the first entitled tier counts; a member without one gets no entry, which the loop
      // below relies on.
      if (!tiers.empty()) member_tier[id] = Text(Member(&tiers.front(), "id"));
    }
  }
  Membership m;
  m.user_id = Text(Path(&j, {"data", "id"}));
  // The first membership with an entitled tier wins. With m1 (no tier), m2 (tier t9) and m3, the
  // answer is m2 with t9. If none has a tier, the last membership's id and status remain and the
  // tier fields stay empty.
  for (const auto& ref : List(Path(&j, {"data", "relationships", "memberships", "data"}))) {
    m.member_id = Text(Member(&ref, "id"));
    m.patron_status = member_status.count(m.member_id) ? member_status[m.member_id] : "";
    if (auto it = member_tier.find(m.member_id); it != member_tier.end()) {
      m.tier_id = it->second;
      m.tier_title = tier_title.count(m.tier_id) ? tier_title[m.tier_id] : "";
      break;
    }
  }
  return m;
}

bool VerifyWebhook(std::string_view secret, std::string_view body, std::string_view signature) {
  // With no secret set, every webhook is refused instead of being checked under an empty key.
  if (secret.empty() || signature.empty()) return false;
  std::string hex(TrimSpace(signature));
  // An odd length must stop here, because the loop reads digits in pairs through hex[i + 1].
  if (hex.size() % 2) return false;
  std::string got;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = Hexval(hex[i]), lo = Hexval(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    got.push_back(char(hi * 16 + lo));
  }
  // The digest is taken over the body exactly as received; a body parsed and written again would
  // no longer match.
  std::string want = auth::detail::HMAC("md5", secret, body);
  return got.size() == want.size() && auth::detail::ConstEq(got, want);
}

// Here "data" is the member record itself, not the user as in ParseIdentity, so the user id comes
// from its relationships.
Result<Membership> ParseWebhookMembership(std::string_view body) {
  VOSTREL_ASSIGN(wire::Json j, wire::Parse(body));
  const wire::Json* data = Member(&j, "data");
  Membership m;
  m.user_id = Text(Path(data, {"relationships", "user", "data", "id"}));
  m.member_id = Text(Member(data, "id"));
  m.patron_status = Text(Path(data, {"attributes", "patron_status"}));
  const auto& tiers = List(Path(data, {"relationships", "currently_entitled_tiers", "data"}));
  if (!tiers.empty()) {
    m.tier_id = Text(Member(&tiers.front(), "id"));
    // The member names its tier by id alone; the title has to be looked up among the included
    // records and stays empty if the tier is not there.
    for (const auto& inc : List(Member(&j, "included"))) {
      if (Text(Member(&inc, "type")) == "tier" && Text(Member(&inc, "id")) == m.tier_id) {
        m.tier_title = Text(Path(&inc, {"attributes", "title"}));
        break;
      }
    }
  }
  return m;
}

}  // namespace vostrel::billing::patreon
