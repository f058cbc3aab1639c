/*
 * Serves stored files to visitors: a landing page, password unlock, abuse reports, a computed
 * challenge and the download itself. The steps are joined by gate tokens bound to file and
 * address: Unlock puts "pt" in a cookie, Landing moves it into the download link, Build adds "dt"
 * when hotlinking is off, and ChallengeVerify hands out "ct". Download weighs these tokens in two
 * stages, Phase1 and PostGates, and then streams from storage. In-memory members shared between
 * requests limit attempts per address, remember recent views and solved challenges, and track how
 * much of a file each download session has received.
 */
#include "api/public/store.h"

#include <chrono>

#include "api/analytics_rules.h"
#include "api/answers/public.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "auth/auth.h"
#include "capabilities/capabilities.h"
#include "embedguard/embedguard.h"
#include "filestore/access.h"
#include "filestore/gate.h"
#include "filestore/landing.h"
#include "http/cookie.h"
#include "http/parse.h"
#include "http/serve.h"
#include "settingcache/settingcache.h"
#include "storage/backend.h"
#include "storage/keys.h"
#include "storagerouter/storagerouter.h"
#include "store/queries.h"
#include "store/store.h"
#include "storethrottle/storethrottle.h"
#include "usage/usage.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;
using std::chrono::steady_clock;

namespace {

constexpr int64_t kFormCap = 64 * 1024;
// The unlock's token lives as long as the cookie that carries it to the landing page.
constexpr auto kUnlockTTL = std::chrono::minutes(5);
// Unlock sets this cookie and UnlockedToken reads it back.
constexpr const char* kUnlockCookie = "vl_store_pt";
constexpr int64_t kChallengeCap = 64 * 1024;
constexpr auto kChallengeTTL = std::chrono::minutes(5);
constexpr const char* kNotFoundTitle = "File not found";
constexpr const char* kNotFoundText = "This file does not exist or is no longer available.";

// The answer through the throttle.
class ResponseSink : public storethrottle::Writer {
 public:
  // Keeps a reference, so the response writer must outlive the throttled writer built on this
  // sink.
  explicit ResponseSink(ResponseWriter& w) : w_(w) {}
  storethrottle::WriteResult Write(std::string_view p) override {
    auto st = w_.Write(p);
    // A failed write reports 0 bytes even if some went out; Download takes its totals from
    // BytesWritten instead.
    if (!st) return {0, st.error()};
    return {p.size(), std::nullopt};
  }

 private:
  ResponseWriter& w_;
};

// The first value of a URL-encoded form field.
std::string FormValue(const http::QueryValues& form, const char* key) {
  // A missing key and a key without values both give "", so callers have one empty case to handle.
  auto it = form.find(key);
  return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

// Whether a form post comes from a page of this host (or says nothing of its origin).
bool SameOrigin(const Request& r) {
  std::string origin = r.Header().Get("Origin");
  if (origin.empty()) return true;
  std::string_view host = r.Host();
  // The port is dropped before comparing: "example.com:8443" gives "example.com", and "[::1]:8080"
  // gives "::1", since the colons inside the brackets must not be taken for the port's.
  if (!host.empty() && host[0] == '[') host = host.substr(1, host.find(']') - 1);
  else host = host.substr(0, host.find(':'));
  std::string from = embedguard::HostFromOrigin(origin);
  // An origin that yields no host is refused, unlike an absent header.
  return !from.empty() && kit::ToLower(from) == kit::ToLower(host);
}

// Also decides in Download whether "preview=1" is honoured, so that other file types cannot skip
// the download count with it.
bool IsImage(const store::StoreFile& f) { return f.content_type.rfind("image/", 0) == 0; }

}  // namespace

void StorePagesGroup::Mount(Routes& routes) {
  // Binds a member function to this object, so the group must outlive the routes. The landing and
  // unlock handlers also take a public slug as {id}; the other handlers take a UUID.
  auto h = [this](void (StorePagesGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /f/{id}", {}, h(&StorePagesGroup::Landing));
  routes.Handle("POST /v1/store/f/{id}/unlock", {}, h(&StorePagesGroup::Unlock));
  routes.Handle("POST /v1/store/f/{id}/report", {}, h(&StorePagesGroup::Report));
  routes.Handle("GET /v1/store/f/{id}/challenge", {}, h(&StorePagesGroup::ChallengeIssue));
  routes.Handle("POST /v1/store/f/{id}/challenge", {}, h(&StorePagesGroup::ChallengeVerify));
  routes.Handle("GET /v1/store/dl/{id}", {}, h(&StorePagesGroup::Download));
}

// ---- pages ----

void StorePagesGroup::ErrorPage(ResponseWriter& w, int status, std::string_view title, std::string_view message) {
  // Headers have to be set before WriteHeader sends them. The empty argument means that no preview
  // origin is named in the policy.
  auto& hd = w.Header();
  hd.Set("Content-Type", "text/html; charset=utf-8");
  hd.Set("X-Content-Type-Options", "nosniff");
  hd.Set("Content-Security-Policy", filestore::LandingCSP(""));
  w.WriteHeader(status);
  if (auto st = w.Write(filestore::LandingErrorPage(title, message)); !st) return;  // the visitor left
}

void StorePagesGroup::Render(ResponseWriter& w, int status, const filestore::LandingData& d) {
  auto& hd = w.Header();
  hd.Set("Content-Type", "text/html; charset=utf-8");
  hd.Set("X-Content-Type-Options", "nosniff");
  // Previews load from the edge when downloads go through it: that origin, exactly, may serve images.
  hd.Set("Content-Security-Policy", filestore::LandingCSP(s_.links.PreviewOrigin()));
  // The page can carry tokens minted for one visitor's address in its links, so it must not be
  // kept and shown to another.
  hd.Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  if (auto st = w.Write(filestore::RenderLanding(d)); !st) return;  // the visitor left
}

// Text that parses as a UUID is taken as the id without a lookup, so true does not mean that the
// file exists; ResolveFile finds that out. On false, out is left untouched.
bool StorePagesGroup::ResolveID(const Context& ctx, const std::string& text, Uuid* out) {
  if (auto id = Uuid::Parse(text)) {
    *out = *id;
    return true;
  }
  auto a = s_.store->queries.GetAssetByPublicSlug(ctx, text);
  if (!a) return false;
  *out = a->id;
  return true;
}

// On false the error page has already been sent and the caller must just return. The outputs are
// set on success alone, and an unknown size becomes 0.
bool StorePagesGroup::ResolveFile(ResponseWriter& w, Request& r, const Uuid& id, store::StoreFile* out,
                                  int64_t* size_bytes) {
  const Context& ctx = r.Context();
  auto f = s_.store->queries.GetStoreFile(ctx, id);
  if (!f) {
    ErrorPage(w, 404, kNotFoundTitle, kNotFoundText);
    return false;
  }
  auto a = s_.store->queries.GetStoreAsset(ctx, {.id = id, .tenant_id = f->tenant_id});
  // A disabled asset or one of another type gets the same page as a file that does not exist.
  if (!a || a->asset_type != "store" || !a->enabled) {
    ErrorPage(w, 404, kNotFoundTitle, kNotFoundText);
    return false;
  }
  if (f->expires_at && *f->expires_at < Now()) {
    ErrorPage(w, 410, "File expired", "This file has expired and is no longer available.");
    return false;
  }
  *out = std::move(*f);
  *size_bytes = a->size_bytes.value_or(0);
  return true;
}

// pt is the visitor's unlock token, empty while the file is locked; notice is the message to show,
// empty for none.
filestore::LandingData StorePagesGroup::Build(const Context& ctx, const std::string& pt, const std::string& notice,
                                              const std::string& ip, const Uuid& id, const store::StoreFile& f,
                                              int64_t size_bytes) {
  filestore::LandingData d;
  d.file_id = id.String();
  d.name = f.original_filename.empty() ? "download" : f.original_filename;
  d.content_type = f.content_type.empty() ? "application/octet-stream" : f.content_type;
  d.is_image = IsImage(f);
  std::string url = s_.links.Download(id);
  if (!pt.empty()) filestore::AppendQuery(url, "pt", pt);
  // Without hotlinking, a download needs proof that it began on this page. The token is bound to
  // file and address and lasts an hour, so a page left open longer holds a stale link.
  if (!f.hotlink_enabled && s_.gate && !ip.empty())
    filestore::AppendQuery(url, "dt", s_.gate->MintToken("dt", d.file_id, ip, std::chrono::hours(1)));
  d.download_url = url;
  // Copied after the tokens were appended, so that the preview passes the same checks as the
  // download.
  d.preview_url = url;
  filestore::AppendQuery(d.preview_url, "preview", "1");
  // Counts stay visible when the capabilities are absent or cannot be read.
  d.show_counts = true;
  if (s_.caps) {
    if (auto caps = s_.caps->Status(ctx, f.tenant_id))
      d.show_counts = !capabilities::Has(*caps, capabilities::kPublicCountsHidden);
  }
  // Password files are not marked for a challenge. Landing has already added the current view to
  // f, so a first visit arrives here with view_count 1.
  if (f.password_hash.empty() && f.view_count >= 1)
    d.needs_challenge = filestore::ChallengeDue(
        f, filestore::IntSetting(ctx, *s_.store, "store.abuse_ratio", filestore::kDefaultAbuseRatio));
  d.size_human = filestore::HumanBytes(size_bytes);
  d.difficulty = filestore::IntSetting(ctx, *s_.store, "store.pow_difficulty", filestore::kDefaultPowDifficulty);
  // With a valid token in hand the file is presented as having no password, so the visitor is not
  // asked again.
  d.has_password = !f.password_hash.empty() && pt.empty();
  d.error = notice;
  // The download route answers 410 past the limit: the page says so instead
  // of offering a button that fails.
  if (filestore::MaxDownloads(f))
    d.closed = "This file has reached its download limit and can no longer be downloaded.";
  d.views = f.view_count;
  d.downloads = f.download_count;
  return d;
}

void StorePagesGroup::Landing(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  Uuid id{};
  if (!ResolveID(ctx, r.PathValue("id"), &id)) return ErrorPage(w, 404, kNotFoundTitle, kNotFoundText);
  store::StoreFile f;
  int64_t size = 0;
  if (!ResolveFile(w, r, id, &f, &size)) return;
  const std::string ip = kit::ClientIP(r);
  // One address counts once per file within the window, so reloads do not inflate the views.
  if (views_.FirstViewInWindow(ip + "|" + id.String(), steady_clock::now())) {
    if (auto st = s_.store->queries.IncStoreFileView(ctx, id); !st)
      log_.Warn("store view count failed", {{"asset", id.String()}, {"err", st.error().message()}});
    // f was read before the increment, so the copy is raised by hand to include this visit on the
    // page.
    ++f.view_count;
  }
  std::string notice;
  // Download adds this reason when it sends a browser back here.
  if (r.Query("reason") == "hotlink") notice = "Direct downloads aren't allowed for this file - use the button below.";
  std::string pt = f.password_hash.empty() ? "" : UnlockedToken(r, id, ip);
  Render(w, 200, Build(ctx, pt, notice, ip, id, f, size));
}

// Several cookies of this name may arrive, some expired or meant for another file, so each is
// tried until one verifies for this file and address. An empty result means still locked.
std::string StorePagesGroup::UnlockedToken(const Request& r, const Uuid& id, const std::string& ip) const {
  if (!s_.gate) return "";
  for (const auto& c : http::ReadCookies(r.Header(), kUnlockCookie))
    if (!c.value.empty() && s_.gate->VerifyToken("pt", id.String(), ip, c.value)) return c.value;
  return "";
}

void StorePagesGroup::Unlock(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  // The form is this site's own: a post from another site's page is refused.
  if (!SameOrigin(r)) return ErrorPage(w, 403, "Forbidden", "This request was refused.");
  Uuid id{};
  if (!ResolveID(ctx, r.PathValue("id"), &id)) return ErrorPage(w, 404, kNotFoundTitle, kNotFoundText);
  store::StoreFile f;
  int64_t size = 0;
  if (!ResolveFile(w, r, id, &f, &size)) return;
  const std::string ip = kit::ClientIP(r);
  if (f.password_hash.empty()) return Render(w, 200, Build(ctx, "", "", ip, id, f, size));
  // Limits by address across files, and before the body is read and the hash computed, which is
  // the costly step.
  if (!unlocks_.allow(ip, steady_clock::now())) {
    w.Header().Set("Retry-After", "2");
    return Render(w, 429, Build(ctx, "", "Too many attempts, please try again shortly.", ip, id, f, size));
  }
  std::string body;
  // A failed read leaves the password empty, and it is then checked like any other.
  if (!kit::ReadBodyPrefix(r, kFormCap, body)) body.clear();
  std::string password = FormValue(http::ParseQuery(body), "password");
  auto ok = auth::VerifyPassword(password, f.password_hash);
  // A verification error and a wrong password get the same answer.
  if (!ok || !*ok) return Render(w, 200, Build(ctx, "", "Incorrect password. Please try again.", ip, id, f, size));
  if (!s_.gate) return Render(w, 200, Build(ctx, "", "", ip, id, f, size));
  // Post, redirect, get: the unlocked page is a GET, so that a reload does
  // not send the password again. The token goes there in a cookie of the
  // file's own landing path, never in a URL.
  http::Cookie c;
  c.name = kUnlockCookie;
  c.value = s_.gate->MintToken("pt", id.String(), ip, kUnlockTTL);
  // The path holds the UUID even when the visitor came by slug. The redirect below must use the
  // same path, because the browser would not send this cookie to "/f/" with the slug.
  c.path = "/f/" + id.String();
  // Five minutes give 300 seconds, the same life as the token inside.
  c.max_age = static_cast<int>(std::chrono::seconds(kUnlockTTL).count());
  c.http_only = true;
  c.secure = s_.cookie_secure;
  c.same_site = http::SameSite::kLax;
  http::SetCookie(w, c);
  w.Header().Set("Cache-Control", "no-store");
  http::Redirect(w, r, "/f/" + id.String(), 303);
}

void StorePagesGroup::Report(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return kit::WriteError(w, 400, "invalid id");
  store::StoreFile f;
  int64_t size = 0;
  if (!ResolveFile(w, r, *id, &f, &size)) return;
  const std::string ip = kit::ClientIP(r);
  // Taken before the form is checked, so a report without a reason also uses up an attempt.
  if (!reports_.allow(ip, steady_clock::now()))
    return Render(w, 429, Build(ctx, "", "Too many reports, please try again later.", ip, *id, f, size));
  std::string body;
  if (!kit::ReadBodyPrefix(r, kFormCap, body)) body.clear();
  auto form = http::ParseQuery(body);
  std::string reason = kit::TrimSpace(FormValue(form, "reason"));
  // The size is in bytes after trimming. An overlong reason is refused, while an overlong reporter
  // is shortened.
  if (reason.empty() || reason.size() > 4000)
    return Render(w, 400, Build(ctx, "", "Please enter a reason for your report.", ip, *id, f, size));
  std::string reporter = kit::TrimSpace(FormValue(form, "reporter"));
  if (reporter.size() > 200) {
    // Cut at 200 bytes without splitting a character.
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(reporter[cut]) & 0xC0) == 0x80) --cut;
    // With a two-byte character at positions 199 and 200, byte 200 is a continuation byte, so cut
    // steps back to 199 and the whole character is dropped.
    reporter.resize(cut);
  }
  auto st = s_.store->queries.CreateDmcaReport(ctx, {.asset_id = *id,
                                                     .tenant_id = f.tenant_id,
                                                     .asset_name = f.original_filename,
                                                     .reporter = reporter,
                                                     .reason = reason,
                                                     .reporter_ip = ip});
  if (!st) {
    log_.Warn("store report failed", {{"asset", id->String()}, {"err", st.error().message()}});
    return kit::WriteError(w, 500, "report failed");
  }
  // Built without an unlock token: that cookie is limited to the landing path and does not reach
  // this route.
  Render(w, 200, Build(ctx, "", "Thank you. Your report has been submitted.", ip, *id, f, size));
}

// ---- challenge ----

void StorePagesGroup::ChallengeIssue(ResponseWriter& w, Request& r) {
  if (!s_.gate || !s_.gate->CanMint()) return kit::WriteError(w, 503, "not configured");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return kit::WriteError(w, 404, "not found");
  // Read anew for each challenge, so a changed setting applies to the next one issued.
  int64_t d = filestore::IntSetting(r.Context(), *s_.store, "store.pow_difficulty", filestore::kDefaultPowDifficulty);
  // The cap is applied to the 64-bit value before the cast, so a huge setting cannot wrap: 5000
  // becomes 256. The nonce is tied to address and file, and ChallengeVerify must pass the same
  // two.
  auto c = s_.gate->IssueChallenge(kit::ClientIP(r), id->String(), static_cast<int>(std::min<int64_t>(d, 256)),
                                   kChallengeTTL);
  kit::WriteJSON(w, 200, answers::DownloadChallenge{c.nonce, int64_t{c.difficulty}});
}

void StorePagesGroup::ChallengeVerify(ResponseWriter& w, Request& r) {
  if (!s_.gate || !s_.gate->CanMint()) return kit::WriteError(w, 503, "not configured");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return kit::WriteError(w, 404, "not found");
  wire::Json body;
  if (!kit::DecodeBody(r, body, kChallengeCap) || !body.is_object()) return kit::WriteError(w, 400, "invalid body");
  const wire::Json* nonce = body.find("nonce");
  const wire::Json* counter = body.find("counter");
  std::optional<int64_t> c = counter && counter->is_number() ? counter->as_int() : std::nullopt;
  // A missing or null field passes as "" or 0 and is left to VerifySolution; a wrong type, or a
  // number without an integer value, is refused here.
  if ((nonce && !nonce->is_string() && !nonce->is_null()) || (counter && !counter->is_null() && !c))
    return kit::WriteError(w, 400, "invalid body");
  const std::string ip = kit::ClientIP(r);
  const std::string challenge = nonce && nonce->is_string() ? nonce->as_string() : "";
  // Checked before the nonce is marked as solved, so a wrong answer does not use up the challenge.
  if (!s_.gate->VerifySolution(ip, id->String(), challenge, c.value_or(0)))
    return kit::WriteError(w, 400, "invalid solution");
  // One solved challenge buys one challenge token.
  if (!solved_.insert(challenge, true, steady_clock::now())) return kit::WriteError(w, 400, "invalid solution");
  // The caller passes this on as the "ct" query value of the download, within five minutes.
  kit::WriteJSON(w, 200, answers::ChallengeToken{s_.gate->MintToken("ct", id->String(), ip, std::chrono::minutes(5))});
}

// ---- download ----

void StorePagesGroup::Download(ResponseWriter& w, Request& r) {
  // Repeats the tests of ResolveFile, but answers with plain API errors instead of HTML pages.
  const Context& ctx = r.Context();
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return kit::WriteError(w, 404, "not found");
  auto f = s_.store->queries.GetStoreFile(ctx, *id);
  if (!f) return kit::WriteError(w, 404, "not found");
  auto a = s_.store->queries.GetStoreAsset(ctx, {.id = *id, .tenant_id = f->tenant_id});
  if (!a || a->asset_type != "store" || !a->enabled) return kit::WriteError(w, 404, "not found");
  if (f->expires_at && *f->expires_at < Now()) return kit::WriteError(w, 410, "expired");
  {
    // If the tenant's embed settings cannot be read, these defaults leave embedding off. Otherwise
    // both the tenant's switch and the file's own flag must be on.
    bool embed = false;
    std::string domains;
    if (auto e = s_.store->queries.GetEmbedAccess(ctx, f->tenant_id)) {
      embed = e->embed_enabled && f->hotlink_enabled;
      domains = e->embed_domains;
    }
    auto refusal = embedguard::Check(r.Header().Get("Origin"), r.Header().Get("Referer"), r.Host(), embed, domains);
    if (!refusal.empty()) return kit::WriteError(w, 403, refusal);
  }
  const std::string ip = kit::ClientIP(r);
  filestore::Tokens tok{.pt = r.Query("pt"), .ct = r.Query("ct"), .dt = r.Query("dt")};
  // Returns true when it has already sent the 429, so the caller must stop.
  auto limited = [&] {
    if (downloads_.allow(ip, steady_clock::now())) return false;
    w.Header().Set("Retry-After", "1");
    kit::WriteError(w, 429, "too many requests");
    return true;
  };
  // Keeps a request that brought a password from being charged to the limiter twice.
  bool limiter_taken = false;
  const int64_t size = a->size_bytes.value_or(0);
  const std::string session = filestore::DownloadSessionKey(id->String(), ip);
  // A session that has counted a download not yet wholly sent fetches the
  // rest of it past a download limit that the count itself reached.
  const bool owed = sessions_.Owed(session, steady_clock::now());
  auto d = filestore::Phase1(s_.gate, ip, tok, *id, *f, *a, Now());
  // Lifts the download limit alone; other refusals stand even for an owed session.
  if (!d.allow && d.code == "max_downloads" && owed) d.allow = true;
  if (!d.allow) {
    // A browser opening the link is led to the landing page; other clients, which could not use
    // HTML, get the error code.
    if (d.code == "landing_required" && r.Method() == "GET" &&
        r.Header().Get("Accept").find("text/html") != std::string::npos) {
      return http::Redirect(w, r, "/f/" + id->String() + "?reason=hotlink", 302);
    }
    if (d.code != "password_required")
      return kit::WriteError(w, d.status, d.code == "max_downloads" ? "download limit reached" : d.code);
    // A password in the request itself: the limiter comes first, so the
    // hash cannot be guessed at the speed of the server. The password is
    // never logged nor written anywhere.
    if (limited()) return;
    limiter_taken = true;
    std::string pw = r.Query("pw");
    if (pw.empty()) pw = r.Header().Get("X-Store-Password");
    // An empty password fails without the cost of a hash check.
    auto ok = pw.empty() ? Result<bool>(false) : auth::VerifyPassword(pw, f->password_hash);
    if (!ok || !*ok) return kit::WriteError(w, 401, "password required");
    // Phase1 stopped at the missing password, so the limit is tested here, with the same exception
    // for an owed session.
    if (filestore::MaxDownloads(*f) && !owed) return kit::WriteError(w, 410, "download limit reached");
  }
  if (!limiter_taken && limited()) return;
  filestore::StoreAccessEnv env(*s_.store, s_.plans);
  // Besides allowing or refusing, the result carries the throttle rate and the expiry days used
  // further down.
  auto post = filestore::PostGates(ctx, env, s_.gate, ip, tok.ct, *id, *f);
  if (!post.allow)
    return kit::WriteError(w, post.status, post.code == "transfer_blocked" ? "transfer cap reached" : post.code);

  storage::Backend* be = s_.backend;
  // Holds the node's backend for the rest of the request, since be is a bare pointer into it.
  storage::BackendPtr node_be;
  if (a->storage_node_id && s_.router) {
    auto nb = s_.router->BackendOrPrimary(ctx, *a->storage_node_id);
    if (!nb || !*nb) return kit::WriteError(w, 500, "storage unavailable");
    node_be = *nb;
    be = node_be.get();
  }
  if (!be) return kit::WriteError(w, 500, "storage unavailable");

  auto& hd = w.Header();
  const std::string ctype = f->content_type.empty() ? "application/octet-stream" : f->content_type;
  hd.Set("Content-Type", ctype);
  // The name stands inside quotes in a header, hence the sanitising.
  hd.Set("Content-Disposition", "attachment; filename=\"" + filestore::SanitizeFilename(f->original_filename) + "\"");
  http::RangePlan plan;  // a file of unknown size goes whole, without ranges
  if (size > 0) {
    hd.Set("Accept-Ranges", "bytes");
    plan = http::PlanRanges(r.Header().Get("Range"), size);
    if (plan.status == 416) {
      hd.Set("Content-Range", "bytes */" + std::to_string(size));
      w.WriteHeader(416);
      return;
    }
    // For 1000 bytes, "bytes=900-" gives one range and "bytes 900-999/1000". With several ranges
    // each part states its own in its head, and Content-Length includes that framing.
    if (plan.ranges.size() == 1) hd.Set("Content-Range", plan.ranges[0].ContentRange(size));
    if (plan.ranges.size() > 1) hd.Set("Content-Type", "multipart/byteranges; boundary=" + plan.boundary);
    hd.Set("Content-Length", std::to_string(plan.BodyLength(size, ctype)));
  }
  // Returns before storage is opened, so a HEAD request records neither traffic nor a download.
  if (r.Method() == "HEAD") {
    w.WriteHeader(plan.status);
    return;
  }
  // The parts to send: each range, or the whole file (read to its end, which
  // keeps a local file seekable for a zero-copy send).
  std::vector<http::ByteRange> parts = plan.ranges;
  // A length of -1 means up to the end of the object.
  if (parts.empty()) parts.push_back({0, -1});
  const std::string key = f->object_key.empty() ? storage::AssetKey(f->tenant_id, *id, "file") : f->object_key;
  // The first part is opened before the status goes out, while a missing object can still be
  // answered with 404.
  auto rd = be->GetRange(ctx, key, parts[0].start, parts[0].length);
  if (!rd) {
    // These headers describe the file and would be wrong for the short error body.
    hd.Del("Content-Length");
    hd.Del("Content-Range");
    hd.Del("Accept-Ranges");
    hd.Del("Content-Disposition");
    return kit::WriteError(w, 404, "not found");
  }
  // From here on the status is fixed; a later failure can only cut the answer short.
  w.WriteHeader(plan.status);
  const int64_t before = w.BytesWritten();
  auto out = storethrottle::NewWriter(std::make_shared<ResponseSink>(w), post.throttle_bps);
  std::string buf;
  // Sends one part from its reader; false when the answer cannot go on.
  auto send = [&](storage::Reader& in, int64_t start, int64_t length) {
    // SendFile bypasses the throttling writer, so it is used for unthrottled downloads alone.
    if (post.throttle_bps <= 0 && in.Fd() >= 0 && in.CanSeek() && w.CanSendFile()) {
      // With 1000 bytes on disk, start 900 and length 50, n is 100 and is then cut to 50. A whole
      // file that has grown to 1200 against a recorded 1000 is cut to 1000.
      int64_t n = in.Size() - start;  // never more than Content-Length says
      if (length >= 0 && n > length) n = length;
      if (length < 0 && size > 0 && n > size) n = size;
      if (n <= 0) return true;
      auto st = w.SendFile(in.Fd(), start, n);
      // A visitor who leaves midway is normal and not logged.
      if (!st && !st.error().is(http::kConnectionClosed))
        log_.Warn("store download: send failed", {{"asset", id->String()}, {"err", st.error().message()}});
      return static_cast<bool>(st);
    }
    if (buf.empty()) buf.resize(64 * 1024);
    int64_t left = length;
    while (left != 0) {
      size_t want = buf.size();
      if (left > 0 && static_cast<int64_t>(want) > left) want = static_cast<size_t>(left);
      auto n = in.Read(buf.data(), want);
      // Running out of data is a proper end for an open length; a counted part is then short, and
      // going on would misplace everything after it.
      if (!n || *n == 0) return left < 0;
      auto wr = out->Write(std::string_view(buf.data(), *n));
      if (wr.err || wr.n < *n) return false;
      if (left > 0) left -= static_cast<int64_t>(*n);
    }
    return true;
  };
  int64_t heads = 0;  // multipart framing, sent but no part of the file
  storage::ReaderPtr first = std::move(*rd);
  for (size_t i = 0; i < parts.size(); ++i) {
    // The first reader was opened above to settle the status; later parts are opened as their turn
    // comes.
    storage::ReaderPtr in = i == 0 ? std::move(first) : nullptr;
    if (!in) {
      auto next = be->GetRange(ctx, key, parts[i].start, parts[i].length);
      if (!next) {
        log_.Warn("store download: part failed", {{"asset", id->String()}, {"err", next.error().message()}});
        break;
      }
      in = std::move(*next);
    }
    bool more = true;
    if (parts.size() > 1) {
      std::string head = plan.PartHead(i, size, ctype);
      heads += static_cast<int64_t>(head.size());
      more = static_cast<bool>(w.Write(head));
    }
    if (more) more = send(*in, parts[i].start, parts[i].length);
    // Closed even when sending failed, before the loop is left.
    if (auto c = in->Close(); !c) log_.Warn("store download: close failed", {{"err", c.error().message()}});
    if (!more) break;
    // The closing boundary follows the last part, and only if that part went out in full.
    if (i + 1 == parts.size() && parts.size() > 1) {
      heads += static_cast<int64_t>(plan.Tail().size());
      if (!w.Write(plan.Tail())) break;
    }
  }
  const int64_t sent = w.BytesWritten() - before;
  // Recorded ahead of the preview test, so previews count as traffic. Multipart framing is
  // included.
  if (sent > 0 && s_.usage) {
    if (auto u = s_.usage->Record(ctx, f->tenant_id, "egress_bytes", sent, id->String()); !u)
      log_.Warn("store download: egress record failed", {{"asset", id->String()}, {"err", u.error().message()}});
  }
  // An image preview on the landing page is a view, not a download.
  const bool preview = r.Query("preview") == "1" && IsImage(*f);
  if (preview) return;
  // Framing is taken off so that only file bytes count: 420 sent with 220 of framing adds 200. A
  // head is added to heads before it is written, so a failed write could make the difference
  // negative, hence the floor of 0.
  const int64_t counted = sessions_.Add(session, std::max<int64_t>(0, sent - heads), size, steady_clock::now());
  if (counted > 0) {
    // The answer has already gone out, so a failure here can only be logged.
    auto st = filestore::RecordDownload(ctx, *s_.store, f->tenant_id, *id, DetectCountry(r),
                                        DeviceClass(r.Header().Get("User-Agent")), sent, counted, post.expiry_days);
    if (!st) log_.Warn("store download: count failed", {{"asset", id->String()}, {"err", st.error().message()}});
  }
}

}  // namespace vostrel::api
