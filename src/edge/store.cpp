/*
 * Answers a store download from start to end: gate checks, resolving the id through the
 * StoreSource, the embed check, headers and range plan, then the body and a report of the bytes
 * sent. Serve holds that order, and the first range is opened before the status goes out, so a
 * storage failure can still become an error answer. The body goes by file descriptor where reader
 * and connection allow it, otherwise through a pooled buffer and the throttling writer. The
 * session counts in sessions_ link one request to the next: they are read before resolving and
 * added to after sending.
 */
#include "edge/store.h"

#include <mutex>
#include <vector>

#include "edge/broker.h"
#include "edge/ident.h"
#include "embedguard/embedguard.h"
#include "filestore/download.h"
#include "http/serve.h"
#include "http/status.h"
#include "storethrottle/storethrottle.h"
#include "wire/json.h"

namespace vostrel::edge {

namespace {

// A missing field and one of the wrong type both read as empty, so the decoder has to check for
// itself the fields it cannot do without.
std::string FieldStr(const wire::Json& o, std::string_view k) {
  const wire::Json* v = o.find(k);
  return v && v->is_string() ? v->as_string() : std::string();
}
// Anything that does not come out as an integer gives 0, which StoreResolved reads as unknown size
// or no limit.
int64_t FieldInt(const wire::Json& o, std::string_view k) {
  const wire::Json* v = o.find(k);
  if (!v || !v->is_number()) return 0;
  return v->as_int().value_or(0);
}
bool FieldBool(const wire::Json& o, std::string_view k) {
  const wire::Json* v = o.find(k);
  return v && v->is_bool() && v->as_bool();
}

// A repeated parameter counts with its first value.
std::string FirstQuery(const http::Request& r, const char* key) {
  const auto& q = r.QueryParams();
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// Copy buffers handed out and taken back, keep of them kept when idle.
class BufferPool {
 public:
  BufferPool(size_t size, size_t keep) : size_(size), keep_(keep) {}
  std::unique_ptr<char[]> Take() {
    std::lock_guard lk(mu_);
    // Take does not wait for a buffer: an empty pool allocates, so keep bounds the idle buffers
    // and not those in use. A reused buffer still holds old bytes, so a caller may send only the
    // part it has filled.
    if (free_.empty()) return std::make_unique<char[]>(size_);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Give(std::unique_ptr<char[]> b) {
    std::lock_guard lk(mu_);
    // A buffer above keep is freed when b goes out of scope.
    if (free_.size() < keep_) free_.push_back(std::move(b));
  }
  size_t size() const { return size_; }

 private:
  const size_t size_, keep_;
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<char[]>> free_;
};
// Throttled downloads last long and are paced in small steps: 64 KiB each.
BufferPool& ThrottledBuffers() {
  // At most 64 idle buffers of 64 KiB stay allocated, 4 MiB in all.
  static BufferPool p(64 * 1024, 64);
  return p;
}
// A download at full speed from a remote object is copied in 1 MiB writes,
// each filled from as many reads as it takes: a write per read of the
// storage client would cost a hand-off to the connection per few KiB.
BufferPool& FullSpeedBuffers() {
  // At most 8 idle buffers of 1 MiB stay allocated, 8 MiB in all.
  static BufferPool p(1 << 20, 8);
  return p;
}

// The answer through the throttle: storethrottle writes into this.
class ResponseSink : public storethrottle::Writer {
 public:
  explicit ResponseSink(http::ResponseWriter& w) : w_(w) {}
  // All or nothing: a failed write reports 0 bytes taken, along with the error.
  storethrottle::WriteResult Write(std::string_view p) override {
    auto st = w_.Write(p);
    if (!st) return {0, st.error()};
    return {p.size(), std::nullopt};
  }

 private:
  http::ResponseWriter& w_;
};

}  // namespace

Result<StoreResolved> DecodeStoreResolved(std::string_view body) {
  VOSTREL_ASSIGN(auto j, wire::Parse(body));
  if (!j.is_object()) return Fail("edge-broker: store resolve answer is not an object");
  StoreResolved r;
  r.storage_url = FieldStr(j, "storage_url");
  r.storage_token = FieldStr(j, "storage_token");
  r.object_key = FieldStr(j, "object_key");
  r.size_bytes = FieldInt(j, "size_bytes");
  r.content_type = FieldStr(j, "content_type");
  r.filename = FieldStr(j, "filename");
  r.throttle_bps = FieldInt(j, "throttle_bps");
  r.tenant_id = FieldStr(j, "tenant_id");
  r.asset_id = FieldStr(j, "asset_id");
  r.hotlink_enabled = FieldBool(j, "hotlink_enabled");
  r.embed_enabled = FieldBool(j, "embed_enabled");
  r.embed_domains = FieldStr(j, "embed_domains");
  if (r.object_key.empty()) return Fail("edge-broker: store resolve answer without object_key");
  return r;
}

// The OPTIONS handler keeps a reference to g, so the gates must outlive the mux's routes.
Status StoreDownloads::RegisterRoute(http::Mux& mux, const Gates& g, http::Handler serve) {
  VOSTREL_TRY(mux.Handle(
      "GET /store/dl/{id}",
      [serve = std::move(serve)](http::ResponseWriter& w, http::Request& r) {
        // When HandOff returns true this call ends without serving; serve runs here only on false.
        if (http::HandOff(w)) return;
        serve(w, r);
      },
      http::Runs::kInline));
  return mux.Handle(
      "OPTIONS /store/dl/{id}", [&g](http::ResponseWriter& w, http::Request& r) { g.preflight(w, r); },
      http::Runs::kInline);
}

Status StoreDownloads::Register(http::Mux& mux) {
  // The handler captures this, so the object must stay alive as long as the route can be called.
  return RegisterRoute(mux, g_, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
}

Status StoreDownloads::RegisterUnserved(http::Mux& mux, const Gates& g) {
  return RegisterRoute(mux, g, [&g](http::ResponseWriter& w, http::Request& r) {
    if (g.CheckAsked(w, r)) return;
    http::Error(w, "store offload requires broker mode", 502);
  });
}

void StoreDownloads::Serve(http::ResponseWriter& w, http::Request& r) {
  if (g_.CheckAsked(w, r)) return;
  const Context& ctx = r.Context();
  std::string id = r.PathValue("id");
  std::string ip = g_.RealClientIp(r);
  StoreTokens tok{FirstQuery(r, "pt"), FirstQuery(r, "ct"), FirstQuery(r, "dt")};
  const std::string session = filestore::DownloadSessionKey(id, ip);
  // Asked before Resolve, because the source needs the answer in tok to decide about a download
  // limit.
  tok.owed = sessions_.Owed(session, std::chrono::steady_clock::now());
  auto res = src_->Resolve(ctx, id, tok, ip);
  if (!res) {
    int st = res.error().status();
    // A refusal keeps its status but shows the visitor only the standard text for it, not the
    // source's message.
    if (st > 0) return http::Error(w, std::string(http::StatusText(st)), st);
    return http::Error(w, "edge broker unavailable", 502);
  }
  const StoreResolved& f = *res;
  // An empty result from Check lets the request pass. The domain list applies only with both the
  // hotlink and embed flags on.
  if (!embedguard::Check(r.Header().Get("Origin"), r.Header().Get("Referer"), r.Host(),
                         f.hotlink_enabled && f.embed_enabled, f.embed_domains)
           .empty())
    return http::Error(w, "forbidden", 403);
  auto be = src_->Storage(ctx, f);
  if (!be || !*be) return http::Error(w, "edge broker unavailable", 502);

  auto& h = w.Header();
  const std::string ctype = f.content_type.empty() ? "application/octet-stream" : f.content_type;
  h.Set("Content-Type", ctype);
  h.Set("Content-Disposition", "attachment; filename=\"" + filestore::SanitizeFilename(f.filename) + "\"");
  http::RangePlan plan;  // a file of unknown size goes whole, without ranges
  if (f.size_bytes > 0) {
    h.Set("Accept-Ranges", "bytes");
    plan = http::PlanRanges(r.Header().Get("Range"), f.size_bytes);
    // No requested range fits the file: the answer names the size, so that the client can ask
    // again, and has no body.
    if (plan.status == 416) {
      h.Set("Content-Range", "bytes */" + std::to_string(f.size_bytes));
      w.WriteHeader(416);
      return;
    }
    if (plan.ranges.size() == 1) h.Set("Content-Range", plan.ranges[0].ContentRange(f.size_bytes));
    if (plan.ranges.size() > 1) h.Set("Content-Type", "multipart/byteranges; boundary=" + plan.boundary);
    h.Set("Content-Length", std::to_string(plan.BodyLength(f.size_bytes, ctype)));
  }
  // Each range, or the whole file read to its end (a local one stays seekable for a zero-copy send).
  std::vector<http::ByteRange> parts = plan.ranges;
  // Length -1 means up to the end of the object.
  if (parts.empty()) parts.push_back({0, -1});
  // Slow and throttled downloads outlive the server's answer bound.
  w.SetWriteDeadline(std::nullopt);
  // Opened before WriteHeader, while a failure can still be answered with 404 or 502.
  auto rd = (*be)->GetRange(ctx, f.object_key, parts[0].start, parts[0].length);
  if (!rd) {
    // These headers describe the file and would be false for the short error text that replaces
    // it.
    h.Del("Content-Length");
    h.Del("Content-Range");
    h.Del("Accept-Ranges");
    if (storage::IsNotFound(rd.error())) return http::Error(w, "not found", 404);
    return http::Error(w, "edge broker unavailable", 502);
  }
  w.WriteHeader(plan.status);
  // Taken after WriteHeader, so that the difference at the end covers only what was written from
  // here on.
  int64_t before = w.BytesWritten();
  BufferPool& pool = f.throttle_bps > 0 ? ThrottledBuffers() : FullSpeedBuffers();
  // One writer serves all parts, so they share one throttle. Multipart heads and the tail go to w
  // directly and are not paced.
  auto out = storethrottle::NewWriter(std::make_shared<ResponseSink>(w), f.throttle_bps);
  // Sends one part from its reader; false when the answer cannot go on.
  auto send = [&](storage::Reader& in, int64_t start, int64_t length) {
    if (f.throttle_bps <= 0 && in.Fd() >= 0 && in.CanSeek() && w.CanSendFile()) {
      // A local file at full speed: straight from the page cache to the socket.
      int64_t n = length >= 0 ? length : in.Size() - start;
      if (length < 0 && f.size_bytes > 0 && n > f.size_bytes) n = f.size_bytes;  // the declared Content-Length
      if (n <= 0) return true;
      return static_cast<bool>(w.SendFile(in.Fd(), start, n));
    }
    auto buf = pool.Take();
    // Counts down to 0 for a known length; at -1 it stays as it is and only the end of the input
    // stops the loop.
    int64_t left = length;
    bool end = false, ok = true;
    while (left != 0 && !end) {
      size_t want = pool.size();
      // The last write is cut to what is left: a range of 2.5 MiB at full speed goes out as 1 MiB,
      // 1 MiB and 0.5 MiB.
      if (left > 0 && static_cast<int64_t>(want) > left) want = static_cast<size_t>(left);
      size_t have = 0;
      while (have < want) {
        auto n = in.Read(buf.get() + have, want - have);
        if (!n || *n == 0) {
          end = true;  // a read error keeps what was read
          break;
        }
        have += *n;
        if (f.throttle_bps > 0) break;  // paced: send what came
      }
      if (have == 0) break;
      auto wr = out->Write(std::string_view(buf.get(), have));
      if (wr.err || wr.n < have) {
        ok = false;
        break;
      }
      if (left > 0) left -= static_cast<int64_t>(have);
    }
    pool.Give(std::move(buf));
    // An input that ends before a known length is used up gives false. The next part must not
    // follow then, as the client would take its head for missing file bytes.
    return ok && left <= 0;
  };
  int64_t heads = 0;  // multipart framing, sent but no part of the file
  storage::ReaderPtr first = std::move(*rd);
  for (size_t i = 0; i < parts.size(); ++i) {
    // The first part uses the reader opened above; later ones are opened in turn, so only one is
    // open at a time.
    storage::ReaderPtr in = i == 0 ? std::move(first) : nullptr;
    if (!in) {
      auto next = (*be)->GetRange(ctx, f.object_key, parts[i].start, parts[i].length);
      // The status is already out, so the answer can only stop short here.
      if (!next) break;
      in = std::move(*next);
    }
    bool more = true;
    if (parts.size() > 1) {
      std::string head = plan.PartHead(i, f.size_bytes, ctype);
      // Added before the write is known to succeed, so heads can exceed what was really sent.
      heads += static_cast<int64_t>(head.size());
      more = static_cast<bool>(w.Write(head));
    }
    if (more) more = send(*in, parts[i].start, parts[i].length);
    (void)in->Close();  // a read-only object: nothing to lose
    if (!more) break;
    if (i + 1 == parts.size() && parts.size() > 1) {
      heads += static_cast<int64_t>(plan.Tail().size());
      if (!w.Write(plan.Tail())) break;
    }
  }
  int64_t sent = w.BytesWritten() - before;
  if (sent > 0) {
    // The session counts file bytes only: 1300 sent with 300 of framing adds 1000. The max keeps a
    // failed head write from giving a negative count.
    const int64_t counted =
        sessions_.Add(session, std::max<int64_t>(0, sent - heads), f.size_bytes, std::chrono::steady_clock::now());
    // The reported bytes include the framing, unlike the session's count.
    src_->Report(ctx, {.asset = f.asset_id,
                       .tenant = f.tenant_id,
                       .country = TrustedCountry(r, cdn_secret_),
                       .device = EdgeDevice(r.Header().Get("User-Agent")),
                       .bytes = sent,
                       .real_download = counted > 0});
  }
}

// Takes the headers in the order listed and moves on when one is unusable: "XX" in the first and "
// de " in the second give "DE".
std::string ParseGeoHeaders(const http::Request& r) {
  for (const char* name : {"CF-IPCountry", "X-Country", "X-Geo-Country", "X-Geo-Country-Code", "X-AppEngine-Country",
                           "Fly-Client-Country"}) {
    std::string v = r.Header().Get(name);
    size_t b = v.find_first_not_of(" \t\r\n"), e = v.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    v = v.substr(b, e - b + 1);
    if (v.size() < 2) continue;
    std::string c;
    // Only the first two characters count, so "usa" becomes "US". The cast is needed because
    // toupper is undefined for negative char values.
    for (char ch : v.substr(0, 2)) c.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    // Both characters must be letters, so a code such as "T1" is passed over.
    if (c[0] < 'A' || c[0] > 'Z' || c[1] < 'A' || c[1] > 'Z' || c == "XX") continue;
    return c;
  }
  return "";
}

std::string TrustedCountry(const http::Request& r, std::string_view cdn_secret) {
  // With a secret set, a missing or different X-Edge-Auth gives no country at all, whatever the
  // geo headers say.
  if (!cdn_secret.empty() && !SecretEqual(r.Header().Get("X-Edge-Auth"), cdn_secret)) return "";
  return ParseGeoHeaders(r);
}

std::string EdgeDevice(std::string_view ua) {
  std::string s;
  for (char c : ua) s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (s.empty()) return "unknown";
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (s.find(w) != std::string::npos) return true;
    return false;
  };
  // The TV words are tried first because such agents may also name a mobile system: one with both
  // "Android" and "CrKey" is "tv".
  if (any({"smart-tv", "smarttv", "appletv", "crkey", "roku", "tizen", "web0s"})) return "tv";
  if (any({"mobile", "android", "iphone", "ipad"})) return "mobile";
  return "desktop";
}

Result<StoreResolved> BrokerStoreSource::Resolve(const Context& ctx, const std::string& id, const StoreTokens& t,
                                                 const std::string& ip) {
  return b_->StoreResolve(ctx, id, t, ip);
}

// The URL and token come from this very answer, so each download gets the backend its own resolve
// named.
Result<storage::BackendPtr> BrokerStoreSource::Storage(const Context&, const StoreResolved& r) {
  return b_->Scoped(r.storage_url, r.storage_token);
}

// The broker call takes no tenant, so e.tenant is not passed on.
void BrokerStoreSource::Report(const Context&, const StoreEgress& e) {
  b_->ReportStoreEgress(e.asset, e.country, e.device, e.bytes, e.real_download);
}

}  // namespace vostrel::edge
