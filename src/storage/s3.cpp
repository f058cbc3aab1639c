/*
 * Stores objects in an S3-style bucket over signed HTTP requests. A request starts as a Target and
 * a sigv4::Request; send adds the signed headers and opens it through curl. Operations that want
 * the whole answer use call, which reads it into memory, while get hands the open response to its
 * caller as a reader. Both need the bucket's region first, which region looks up when it is not
 * configured and then keeps under a mutex. Uploads become one PUT or a multipart sequence
 * depending on size, and listings follow continuation tokens page by page.
 */
#include "storage/s3.h"

#include <charconv>
#include <ctime>
#include <mutex>
#include <pugixml.hpp>

#include "storage/agent.h"
#include "storage/curlio.h"
#include "storage/sigv4.h"

namespace vostrel::storage {
namespace {

// SigV4 wants the time in UTC in this compact form, hence gmtime_r rather than local time. The
// result is 16 characters, so it fits the buffer with its terminator.
std::string AmzDate() {
  time_t now = std::time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Tells whether the bucket name can serve as a host name label or labels. The length test comes
// first, so front and back are never called on an empty string. For example "my-logs" passes,
// while "My-logs", "-logs" and "my..logs" do not.
bool DnsBucket(const std::string& b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return b.front() != '-' && b.front() != '.' && b.back() != '-' && b.back() != '.' &&
         b.find("..") == std::string::npos;
}

// target pastes the endpoint unchanged into both the URL and the host header, so anything that
// would add a scheme, a path, a query or user info is refused. "host:9000" passes and "host:70000"
// fails on the port range.
Status ValidEndpoint(const std::string& ep) {
  if (ep.find("://") != std::string::npos) return Fail("Endpoint url cannot have fully qualified paths.");
  for (char c : ep) {
    // The cast matters where char is signed: without it, bytes from 0x80 up would compare as
    // negative and be refused as control characters.
    if (c == '/' || c == ' ' || c == '?' || c == '#' || c == '@' || static_cast<unsigned char>(c) < 0x21) {
      return Fail("Endpoint: " + ep + " does not follow ip address or domain name standards.");
    }
  }
  std::string host = ep, port;
  if (!ep.empty() && ep[0] == '[') {
    size_t e = ep.find(']');
    if (e == std::string::npos)
      return Fail("Endpoint: " + ep + " does not follow ip address or domain name standards.");
    host = ep.substr(0, e + 1);
    if (e + 1 < ep.size()) {
      if (ep[e + 1] != ':') return Fail("Endpoint: " + ep + " does not follow ip address or domain name standards.");
      port = ep.substr(e + 2);
    }
  } else if (size_t c = ep.rfind(':'); c != std::string::npos) {
    host = ep.substr(0, c);
    port = ep.substr(c + 1);
    // The split is at the last colon, so a colon left in the host means several were given without
    // brackets: "a:b:1" leaves "a:b" and is refused.
    if (host.find(':') != std::string::npos)
      return Fail("Endpoint: " + ep + " does not follow ip address or domain name standards.");
  }
  if (host.empty()) return Fail("Endpoint: " + ep + " does not follow ip address or domain name standards.");
  // The order of these tests protects std::stoi, which throws on empty, non-numeric or oversized
  // text. By the time it runs, the port is one to five digits.
  if (ep.find(':') != std::string::npos &&
      (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
       std::stoi(port) > 65535)) {
    return Fail("invalid port in endpoint " + ep);
  }
  return Ok();
}

// The store's error answer as an error: its message, code and status kept.
Error StoreError(int status, const std::string& body, const std::string& fallback_code) {
  pugi::xml_document doc;
  std::string code = fallback_code, msg;
  if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
    auto e = doc.child("Error");
    if (e) {
      code = e.child_value("Code");
      msg = e.child_value("Message");
    }
  }
  if (msg.empty()) msg = code.empty() ? "status " + std::to_string(status) : code;
  Error err(msg);
  err.set_status(status);
  if (!code.empty()) err.set_sqlstate(code);  // the store's error code rides along
  return err;
}

// Supplies a code when the answer carries no error document, as with HEAD, whose answers have no
// body. An empty string leaves StoreError to use the status number.
std::string CodeForStatus(int st) {
  switch (st) {
    case 404:
      return "NoSuchKey";
    case 403:
      return "AccessDenied";
    case 301:
      return "PermanentRedirect";
    case 400:
      return "BadRequest";
    default:
      return "";
  }
}

class S3 : public Backend {
 public:
  S3(S3Config c, S3Tuning t) : cfg_(std::move(c)), tune_(t), client_(CurlOptions{}) {
    std::string host = cfg_.endpoint;
    bool aws = host.find("amazonaws.com") != std::string::npos;
    // The bucket goes into the host name just for AWS endpoints and DNS-compatible names. A dotted
    // bucket over TLS stays in the path, because a wildcard certificate covers a single label:
    // "a.b" in front of the endpoint would fail host verification.
    virtual_host_ = aws && DnsBucket(cfg_.bucket) && !(cfg_.use_ssl && cfg_.bucket.find('.') != std::string::npos);
    scheme_ = cfg_.use_ssl ? "https" : "http";
    region_ = cfg_.region;
  }

  struct Target {
    std::string url, host, path;
  };

  // The path built here is both signed and sent, so the two cannot differ. With endpoint
  // "host:9000", bucket "logs" and key "a", the path style gives "/logs/a". An empty key names the
  // bucket itself: "/logs/" in path style, "/" in virtual-host style.
  Target target(std::string_view key) const {
    Target t;
    std::string ek = sigv4::UriEncode(key, true);
    if (virtual_host_) {
      t.host = cfg_.bucket + "." + cfg_.endpoint;
      t.path = "/" + ek;
    } else {
      t.host = cfg_.endpoint;
      t.path = "/" + sigv4::UriEncode(cfg_.bucket, false) + (key.empty() ? "/" : "/" + ek);
    }
    t.url = scheme_ + "://" + t.host + t.path;
    return t;
  }

  // Returns the configured or remembered region, else asks the store. The lock is not held during
  // the request, so concurrent first callers may each ask; they then store their answers in turn.
  Result<std::string> region(const Context& ctx) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!region_.empty()) return region_;
    }
    // GetBucketLocation, signed for the default region.
    Target t = target("");
    sigv4::Request sr{"GET", t.path, {{"location", ""}}, {}, sigv4::Sha256Hex("")};
    // Calls send directly, since call would come back here for the region and recurse without end.
    auto resp = send(ctx, t, sr, "us-east-1", nullptr, 0);
    if (!resp) return Fail(resp.error());
    // This header is read whatever the status, so even a refused location request can reveal the
    // region. A parsed 200 body takes precedence over it.
    std::string found = (*resp)->Header("x-amz-bucket-region");
    int st = (*resp)->status;
    auto body = ReadAll(**resp, 1 << 20);
    (void)(*resp)->Close();  // a read body has nothing left to report
    if (st == 200 && body) {
      pugi::xml_document doc;
      if (doc.load_buffer(body->data(), body->size())) {
        std::string loc = doc.child("LocationConstraint").child_value();
        // S3 reports an empty LocationConstraint for buckets in us-east-1.
        found = loc.empty() ? "us-east-1" : loc;
      }
    }
    // The default is returned but not stored, so the next request asks again.
    if (found.empty()) return std::string("us-east-1");
    std::lock_guard<std::mutex> g(mu_);
    region_ = found;
    return region_;
  }

  // Signs and opens one request.
  Result<std::unique_ptr<CurlResponse>> send(const Context& ctx, const Target& t, sigv4::Request sr,
                                             const std::string& region, Reader* body, int64_t size,
                                             const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    // One timestamp serves both the x-amz-date header and the signature; taking the time twice
    // could make them disagree.
    std::string date = AmzDate();
    sr.headers.emplace_back("host", t.host);
    sr.headers.emplace_back("x-amz-date", date);
    sr.headers.emplace_back("x-amz-content-sha256", sr.payload_hash);
    // Extra headers must join before signing, because Authorization is computed over sr.headers.
    // Adding one after that would leave it outside the signature.
    for (auto& h : extra) sr.headers.push_back(h);
    sigv4::Credentials c{cfg_.access_key, cfg_.secret_key, region};
    CurlRequest req;
    req.method = sr.method;
    req.url = scheme_ + "://" + t.host + t.path;
    if (!sr.query.empty()) req.url += "?" + sigv4::CanonicalQuery(sr.query);
    for (auto& h : sr.headers) {
      // The host header is signed but not passed on, as curl derives it from the URL.
      if (h.first != "host") req.headers.push_back(h);
    }
    // Without an access key the request goes out unsigned, which suits buckets open to anonymous
    // access.
    if (!cfg_.access_key.empty()) req.headers.emplace_back("Authorization", sigv4::Authorization(sr, c, date));
    if (body) {
      req.body = body;
      req.body_size = size;
    }
    return client_.Open(ctx, req);
  }

  // A request whose answer is read whole (metadata and XML calls).
  struct Answer {
    int status = 0;
    std::string body;
    // Kept after the body is read, so that Stat and put_multipart can still look up headers.
    std::unique_ptr<CurlResponse> resp;
  };
  Result<Answer> call(const Context& ctx, const Target& t, sigv4::Request sr, Reader* body, int64_t size,
                      const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    // The region is settled before the request is opened, so a failed lookup returns before any of
    // the body has been read.
    VOSTREL_ASSIGN(std::string reg, region(ctx));
    VOSTREL_ASSIGN(auto resp, send(ctx, t, std::move(sr), reg, body, size, extra));
    Answer a;
    a.status = resp->status;
    VOSTREL_ASSIGN(a.body, ReadAll(*resp, 64u << 20));
    (void)resp->Close();  // a read body has nothing left to report
    a.resp = std::move(resp);
    return a;
  }

  // The caller supplies the payload hash: either the real SHA-256 of a buffered body, or the
  // literal that tells S3 the body is not covered by the signature. Success is a 2xx status.
  Status put_single(const Context& ctx, std::string_view key, Reader& body, int64_t size, std::string_view ct,
                    const std::string& hash) {
    Target t = target(key);
    std::vector<std::pair<std::string, std::string>> extra;
    if (!ct.empty()) extra.emplace_back("content-type", std::string(ct));
    sigv4::Request sr{"PUT", t.path, {}, {}, hash};
    auto a = call(ctx, t, sr, &body, size, extra);
    if (!a) return Fail(a.error());
    if (a->status < 200 || a->status > 299) return Fail(StoreError(a->status, a->body, CodeForStatus(a->status)));
    return Ok();
  }

  // Fills buf from the reader up to n bytes; fewer only at the end.
  static Result<size_t> Fill(Reader& r, std::string& buf, size_t n) {
    buf.resize(n);
    size_t got = 0;
    while (got < n) {
      VOSTREL_ASSIGN(size_t k, r.Read(buf.data() + got, n - got));
      if (k == 0) break;
      got += k;
    }
    buf.resize(got);
    return got;
  }

  // Runs the three steps of a multipart upload: start, send parts, complete. The first part
  // arrives already read, because Put had to read it to decide on this path. One part is held in
  // memory at a time, and once an upload id exists, failures leave through abort.
  Status put_multipart(const Context& ctx, std::string_view key, Reader& body, std::string first, int64_t part_size,
                       std::string_view ct) {
    Target t = target(key);
    std::vector<std::pair<std::string, std::string>> extra;
    if (!ct.empty()) extra.emplace_back("content-type", std::string(ct));
    sigv4::Request init{"POST", t.path, {{"uploads", ""}}, {}, sigv4::Sha256Hex("")};
    // An empty reader rather than null, so that send sets a body of size 0 on this POST.
    StringReader none("");
    auto a = call(ctx, t, init, &none, 0, extra);
    if (!a) return Fail(a.error());
    if (a->status != 200) return Fail(StoreError(a->status, a->body, CodeForStatus(a->status)));
    pugi::xml_document doc;
    doc.load_buffer(a->body.data(), a->body.size());
    std::string upload = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
    if (upload.empty()) return Fail("multipart upload: no upload id in the answer");
    // Deletes the started upload so the store does not keep its parts, then returns the given
    // error. It uses a background context because the caller's may already be cancelled, which
    // would stop the cleanup too.
    auto abort = [&](Error e) {
      sigv4::Request ab{"DELETE", t.path, {{"uploadId", upload}}, {}, sigv4::Sha256Hex("")};
      (void)call(Context::Background(), t, ab, nullptr, 0);  // the upload's own error is the one to report
      return std::unexpected<Error>(std::move(e));
    };
    std::vector<std::string> etags;
    std::string part = std::move(first);
    for (int n = 1;; ++n) {
      // S3 numbers parts from 1 to 10000. This point is reached with data in hand, so a body of
      // exactly 10000 parts still completes.
      if (n > 10000) return abort(Error("multipart upload: more than 10000 parts"));
      std::string hash = sigv4::Sha256Hex(part);
      sigv4::Request pr{"PUT", t.path, {{"partNumber", std::to_string(n)}, {"uploadId", upload}}, {}, hash};
      StringReader pb(part);
      auto pa = call(ctx, t, pr, &pb, static_cast<int64_t>(part.size()));
      if (!pa) return abort(pa.error());
      if (pa->status != 200) return abort(StoreError(pa->status, pa->body, CodeForStatus(pa->status)));
      // Pushed in sending order, so index i belongs to part number i + 1 when the completion
      // document is built.
      etags.push_back(pa->resp->Header("ETag"));
      auto got = Fill(body, part, static_cast<size_t>(part_size));
      if (!got) return abort(got.error());
      // Zero bytes ends the loop, so a body that is an exact multiple of the part size sends no
      // empty last part. A shorter final part goes round once more.
      if (*got == 0) break;
    }
    std::string xml = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags.size(); ++i) {
      std::string et = etags[i];
      std::string esc;
      for (char c : et) {
        // ETags normally arrive in double quotes, and the value goes back as received, with the
        // characters special to XML escaped: "a1" in quotes becomes &quot;a1&quot;.
        if (c == '"') esc += "&quot;";
        else if (c == '&') esc += "&amp;";
        else if (c == '<') esc += "&lt;";
        else esc += c;
      }
      xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + esc + "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    sigv4::Request cr{"POST", t.path, {{"uploadId", upload}}, {}, sigv4::Sha256Hex(xml)};
    StringReader cb(xml);
    auto ca = call(ctx, t, cr, &cb, static_cast<int64_t>(xml.size()), {{"content-type", "application/xml"}});
    if (!ca) return abort(ca.error());
    // The store may answer 200 with an error document.
    if (ca->status != 200 || ca->body.find("<Error>") != std::string::npos) {
      // An error document under status 200 is reported as 500, so that the error does not carry a
      // success status.
      return abort(StoreError(ca->status == 200 ? 500 : ca->status, ca->body, "InternalError"));
    }
    return Ok();
  }

  // A known size up to single_put_max streams straight through. Otherwise one part is read ahead:
  // if the input ends before filling it, a single PUT is enough, else multipart takes over with
  // that part. A negative size means the length is unknown.
  Status Put(const Context& ctx, std::string_view key, Reader& body, int64_t size, std::string_view ct) override {
    Status st;
    if (size >= 0 && size <= tune_.single_put_max) {
      // Hashing the payload would mean reading the whole body before sending its headers, so this
      // streamed path leaves it out of the signature.
      st = put_single(ctx, key, body, size, ct, "UNSIGNED-PAYLOAD");
    } else {
      int64_t ps = tune_.part_size;
      // Grows the part size, rounding up, so that a known size fits in 10000 parts. With
      // 200000000000 bytes the 16 MiB default would need 11921 parts, so parts become 20000000
      // bytes.
      if (size > 0) ps = std::max<int64_t>(ps, (size + 9999) / 10000);
      std::string first;
      auto got = Fill(body, first, static_cast<size_t>(ps));
      if (!got) return Wrap(got.error(), "storage: s3 put");
      if (static_cast<int64_t>(*got) < ps) {
        StringReader r(first);
        st = put_single(ctx, key, r, static_cast<int64_t>(first.size()), ct, sigv4::Sha256Hex(first));
      } else {
        st = put_multipart(ctx, key, body, std::move(first), ps, ct);
      }
    }
    if (!st) return Wrap(st.error(), "storage: s3 put");
    return Ok();
  }

  // On a 2xx status the response itself becomes the reader, so the object is not buffered here.
  // Otherwise up to 1 MiB of the answer is read for the error. setup and first are the prefixes
  // for errors before and after the request is sent.
  Result<ReaderPtr> get(const Context& ctx, std::string_view key, const std::string& range, const char* setup,
                        const char* first) {
    auto reg = region(ctx);
    if (!reg) return Wrap(reg.error(), setup);
    Target t = target(key);
    std::vector<std::pair<std::string, std::string>> extra;
    if (!range.empty()) extra.emplace_back("range", range);
    sigv4::Request sr{"GET", t.path, {}, {}, sigv4::Sha256Hex("")};
    auto resp = send(ctx, t, sr, *reg, nullptr, 0, extra);
    if (!resp) return Wrap(resp.error(), first);
    int st = (*resp)->status;
    if (st >= 200 && st <= 299) return ReaderPtr(std::move(*resp));
    auto body = ReadAll(**resp, 1 << 20);
    (void)(*resp)->Close();  // a read body has nothing left to report
    Error e = StoreError(st, body ? *body : "", CodeForStatus(st));
    // Returned without a prefix, so a missing object has the same error here as in Stat.
    if (st == 404 || e.sqlstate() == "NoSuchKey") return Fail(ErrNotFound());
    return Wrap(e, first);
  }

  Result<ReaderPtr> Get(const Context& ctx, std::string_view key) override {
    return get(ctx, key, "", "storage: s3 get", "storage: s3 get stat");
  }

  Result<ReaderPtr> GetRange(const Context& ctx, std::string_view key, int64_t offset, int64_t length) override {
    if (offset < 0) return Fail("storage: s3 setrange: Invalid range arguments: offset=" + std::to_string(offset));
    std::string range;
    if (length > 0) {
      // HTTP ranges include their last byte, hence the minus one: offset 5 and length 10 ask for
      // "bytes=5-14".
      range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
    } else if (length < 0 && offset > 0) {
      range = "bytes=" + std::to_string(offset) + "-";
    }
    return get(ctx, key, range, "storage: s3 getrange", "storage: s3 getrange stat");
  }

  Result<ObjectInfo> Stat(const Context& ctx, std::string_view key) override {
    Target t = target(key);
    sigv4::Request sr{"HEAD", t.path, {}, {}, sigv4::Sha256Hex("")};
    auto a = call(ctx, t, sr, nullptr, 0);
    if (!a) return Wrap(a.error(), "storage: s3 stat");
    if (a->status == 404) return Fail(ErrNotFound());
    if (a->status < 200 || a->status > 299) {
      return Wrap(StoreError(a->status, "", CodeForStatus(a->status)), "storage: s3 stat");
    }
    auto& r = *a->resp;
    ObjectInfo info;
    info.key = std::string(key);
    std::string cl = r.Header("Content-Length");
    // A missing or non-numeric header leaves the size at its initial value, as from_chars writes
    // nothing on failure.
    std::from_chars(cl.data(), cl.data() + cl.size(), info.size);
    info.content_type = r.Header("Content-Type");
    Time lm;
    if (ParseHTTPTime(r.Header("Last-Modified"), lm)) info.last_modified = lm;
    std::string et = r.Header("ETag");
    // Strips the surrounding quotes, so callers get the bare tag. The length test keeps a lone
    // quote from counting as both ends.
    if (et.size() >= 2 && et.front() == '"' && et.back() == '"') et = et.substr(1, et.size() - 2);
    info.e_tag = et;
    return info;
  }

  Status Delete(const Context& ctx, std::string_view key) override {
    Target t = target(key);
    sigv4::Request sr{"DELETE", t.path, {}, {}, sigv4::Sha256Hex("")};
    auto a = call(ctx, t, sr, nullptr, 0);
    if (!a) return Wrap(a.error(), "storage: s3 delete");
    // S3 answers a delete with 204, which the 2xx range covers.
    if (a->status < 200 || a->status > 299) {
      return Wrap(StoreError(a->status, a->body, CodeForStatus(a->status)), "storage: s3 delete");
    }
    return Ok();
  }

  Result<std::vector<std::string>> List(const Context& ctx, std::string_view prefix) override {
    VOSTREL_ASSIGN(auto objects, ListObjects(ctx, prefix));
    std::vector<std::string> keys;
    keys.reserve(objects.size());
    for (auto& o : objects) keys.push_back(std::move(o.key));
    return keys;
  }

  // The listing names each object's size: no HEAD per key.
  Result<std::vector<ObjectInfo>> ListObjects(const Context& ctx, std::string_view prefix) override {
    std::vector<ObjectInfo> objects;
    std::string token;
    Target t = target("");
    for (;;) {
      std::vector<std::pair<std::string, std::string>> q = {{"list-type", "2"}, {"prefix", std::string(prefix)}};
      if (tune_.list_page > 0) q.emplace_back("max-keys", std::to_string(tune_.list_page));
      if (!token.empty()) q.emplace_back("continuation-token", token);
      sigv4::Request sr{"GET", t.path, q, {}, sigv4::Sha256Hex("")};
      auto a = call(ctx, t, sr, nullptr, 0);
      if (!a) return Wrap(a.error(), "storage: s3 list");
      if (a->status != 200) return Wrap(StoreError(a->status, a->body, CodeForStatus(a->status)), "storage: s3 list");
      pugi::xml_document doc;
      if (!doc.load_buffer(a->body.data(), a->body.size())) {
        return Fail("storage: s3 list: malformed listing answer");
      }
      auto root = doc.child("ListBucketResult");
      for (auto c : root.children("Contents")) {
        ObjectInfo o;
        o.key = c.child_value("Key");
        o.size = c.child("Size").text().as_llong(0);
        objects.push_back(std::move(o));
      }
      std::string trunc = root.child_value("IsTruncated");
      token = root.child_value("NextContinuationToken");
      if (trunc != "true") break;
      // Going on without a token would request the first page again and never end.
      if (token.empty()) return Fail("storage: s3 list: truncated listing without a continuation token");
    }
    return objects;
  }

  // Computes the link locally; the store is contacted only if the region is still unknown. The
  // limits are those of SigV4 query signing, 604800 seconds being 7 days of 86400.
  Result<std::string> PresignGet(const Context& ctx, std::string_view key, std::chrono::seconds lifetime) override {
    if (lifetime.count() < 1) return Fail("storage: s3 presign: Expires cannot be lesser than 1 second.");
    if (lifetime.count() > 604800) return Fail("storage: s3 presign: Expires cannot be greater than 7 days.");
    auto reg = region(ctx);
    if (!reg) return Wrap(reg.error(), "storage: s3 presign");
    Target t = target(key);
    // Only the host is signed as a header, so whoever opens the link need not send special ones.
    sigv4::Request sr{"GET", t.path, {}, {{"host", t.host}}, "UNSIGNED-PAYLOAD"};
    sigv4::Credentials c{cfg_.access_key, cfg_.secret_key, *reg};
    return t.url + "?" + sigv4::PresignQuery(sr, c, AmzDate(), static_cast<long>(lifetime.count()));
  }

 private:
  S3Config cfg_;
  S3Tuning tune_;
  CurlClient client_;
  bool virtual_host_ = false;
  std::string scheme_;
  // Guards region_ alone; the other settings are fixed in the constructor.
  std::mutex mu_;
  std::string region_;
};

}  // namespace

// Checks the configuration without contacting the store, so a wrong bucket or key pair shows up at
// the first operation instead.
Result<BackendPtr> NewS3Tuned(const S3Config& cfg, S3Tuning t) {
  if (cfg.endpoint.empty() || cfg.bucket.empty()) return Fail("storage: s3 endpoint and bucket are required");
  if (auto st = ValidEndpoint(cfg.endpoint); !st) return Wrap(st.error(), "storage: s3 client");
  return BackendPtr(std::make_shared<S3>(cfg, t));
}

Result<BackendPtr> NewS3(const S3Config& cfg) { return NewS3Tuned(cfg, S3Tuning{}); }

}  // namespace vostrel::storage
