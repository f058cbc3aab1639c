/*
 * Serves the objects of a storage backend over HTTP, in a plain form under /obj/ and in
 * token-checked forms under /pub/, /s/ and /slist. Each handler factory builds its own mux and
 * wraps it in RejectTraversal, so the request target is checked before routing, and object routes
 * check the decoded key again. Reads pass through ServeObject, which hands seekable readers to
 * ServeContent, with its ranges and date checks, and others to ServeStream. PublicRouter joins
 * just the two token-checked handlers and leaves out the /obj/ routes.
 */
#include "storenode/storenode.h"

#include <strings.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "http/mime.h"
#include "http/mux.h"
#include "http/parse.h"
#include "http/serve.h"
#include "readtoken/readtoken.h"
#include "storage/agent.h"
#include "version/version.h"
#include "wire/json.h"
#include "wire/url.h"

namespace vostrel::storenode {
namespace {

// The request body as a storage reader.
class BodyReader : public storage::Reader {
 public:
  // Borrows the request, so the reader must not outlive the handler call that created it.
  explicit BodyReader(http::Request& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  http::Request& r_;
};

// A default-built Time stands for an unknown modification time. ServeContent then skips the date
// checks and sends no Last-Modified.
bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }

// HTTP dates carry whole seconds. Without the floor, an object changed at 10.7 s would look newer
// than the 10 s its own Last-Modified states, and a 304 would never match.
int64_t Secs(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Sends exactly len bytes starting at off, or fails. Callers have already announced the length, so
// a failure can only cut the body short.
Status CopyRange(http::ResponseWriter& w, storage::Reader& rd, int64_t off, int64_t len) {
  if (len <= 0) return Ok();
  // With a file descriptor and a writer that supports it, the offset goes along with the call, so
  // no Seek is needed.
  if (rd.Fd() >= 0 && w.CanSendFile()) return w.SendFile(rd.Fd(), off, len);
  VOSTREL_TRY(rd.Seek(off));
  // Large reads keep the per-record cost of TLS writes down.
  std::vector<char> buf(std::min<int64_t>(len, 1 << 20));
  while (len > 0) {
    // Never asks for more than is left of the range: 2.5 MiB is requested as 1, 1 and 0.5 MiB when
    // the reads come back full.
    VOSTREL_ASSIGN(size_t n, rd.Read(buf.data(), static_cast<size_t>(std::min<int64_t>(len, buf.size()))));
    // The object ended before the promised length; without this check the loop would spin forever
    // on empty reads.
    if (n == 0) return Fail("unexpected EOF");
    VOSTREL_TRY(w.Write(std::string_view(buf.data(), n)));
    len -= static_cast<int64_t>(n);
  }
  return Ok();
}

// Streams an object that cannot seek, as it comes.
void ServeStream(http::ResponseWriter& w, std::string_view name, storage::Reader& rd, const std::string& ct) {
  w.Header().Set("Accept-Ranges", "none");
  std::string type = ct.empty() ? http::TypeByExtension(http::ExtensionOf(name)) : ct;
  if (!type.empty()) w.Header().Set("Content-Type", type);
  // The status goes out before the first read and no length is set here, so a later read error
  // cannot change the response.
  w.WriteHeader(200);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = rd.Read(buf.data(), buf.size());
    if (!n || *n == 0) return;
    if (!w.Write(std::string_view(buf.data(), *n))) return;
  }
}

// GET of an object through a backend: shared by /obj/, /pub/ and /s/.
void ServeObject(http::ResponseWriter& w, http::Request& r, storage::Backend& b, const std::string& key,
                 bool missing_is_404_always) {
  auto obj = b.Get(r.Context(), key);
  if (!obj) {
    // /pub/ passes true, so there any Get failure reads as 404. /obj/ and /s/ pass false and
    // answer 500 unless the error means not found.
    if (missing_is_404_always || storage::IsNotFound(obj.error())) return WriteErr(w, 404, "not found");
    return WriteErr(w, 500, "get failed");
  }
  storage::ReaderPtr rd = std::move(*obj);
  Time mod{};
  std::string ct;
  // A failed Stat does not stop the response: the type stays empty and the time unknown, and the
  // object is still served with a guessed type.
  if (auto info = b.Stat(r.Context(), key)) {
    ct = info->content_type;
    mod = info->last_modified;
  }
  if (rd->CanSeek()) {
    // ServeContent reads the type back from this response header and guesses only when it is
    // empty.
    if (!ct.empty()) w.Header().Set("Content-Type", ct);
    ServeContent(w, r, key, mod, *rd);
  } else {
    ServeStream(w, key, *rd, ct);
  }
  (void)rd->Close();  // a read body has nothing left to report
}

// Answers from Stat alone and never opens the object. The size travels in X-Size, and errors carry
// a status without a JSON body because this is a HEAD.
void HeadObject(http::ResponseWriter& w, http::Request& r, storage::Backend& b, const std::string& key) {
  auto info = b.Stat(r.Context(), key);
  if (!info) {
    w.WriteHeader(storage::IsNotFound(info.error()) ? 404 : 500);
    return;
  }
  w.Header().Set("X-Size", std::to_string(info->size));
  if (!info->content_type.empty()) w.Header().Set("Content-Type", info->content_type);
  if (!info->e_tag.empty()) w.Header().Set("ETag", info->e_tag);
  if (!IsZero(info->last_modified)) w.Header().Set("Last-Modified", storage::FormatHTTPTime(info->last_modified));
  w.WriteHeader(200);
}

std::string KeysJSON(const std::vector<std::string>& keys) {
  std::vector<wire::Json> items;
  items.reserve(keys.size());
  for (auto& k : keys) items.emplace_back(k);
  return wire::Json::Object({{"keys", wire::Json::Array(std::move(items))}}).Dump();
}

void ListKeys(http::ResponseWriter& w, http::Request& r, storage::Backend& b, const std::string& prefix) {
  auto keys = b.List(r.Context(), prefix);
  if (!keys) return WriteErr(w, 500, "list failed");
  WriteJson(w, 200, KeysJSON(*keys));
}

std::shared_ptr<http::Mux> NewMux() {
  auto m = std::make_shared<http::Mux>();
  return m;
}

// The lambda holds a shared pointer to the mux, so the routes live as long as any copy of the
// handler.
http::Handler Hold(std::shared_ptr<http::Mux> m) {
  return [m](http::ResponseWriter& w, http::Request& r) { m->ServeHTTP(w, r); };
}

}  // namespace

// Compares whole segments between slashes, so "a/../b" is refused while "a..b/c" passes. An empty
// key is refused too.
bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  size_t i = 0;
  // The bound includes size() because a trailing slash leaves an empty last segment: for "a/" the
  // second pass starts at 2, which substr still accepts, and the next start, 3, ends the loop.
  while (i <= key.size()) {
    size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    if (key.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

void WriteJson(http::ResponseWriter& w, int status, const std::string& json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(json + "\n");  // a failed write: the client is gone, nobody to tell
}

// Sets headers and a status, so it must be called before the response has begun.
void WriteErr(http::ResponseWriter& w, int status, std::string_view msg) {
  WriteJson(w, status, wire::Json::Object({{"error", std::string(msg)}}).Dump());
}

http::Handler RejectTraversal(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Looks at the target after unescaping, so "%2e%2e" is caught as "..". Text that cannot be
    // unescaped is refused as well.
    auto dec = wire::PathUnescape(r.Target());
    bool bad = !dec;
    if (dec) {
      std::string_view s = *dec;
      size_t i = 0;
      while (i <= s.size() && !bad) {
        // A backslash also ends a segment here, unlike in ValidKey, so "a\..\b" is refused.
        size_t j = s.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = s.size();
        if (s.substr(i, j - i) == "..") bad = true;
        i = j + 1;
      }
    }
    if (bad) return WriteErr(w, 400, "invalid key");
    next(w, r);
  };
}

Result<DiskUsage> ReadDiskUsage(const Context& ctx, const std::string& path) {
  if (ctx.Done()) return Fail(ctx.ErrOr());
  struct statvfs s;
  if (::statvfs(path.c_str(), &s) != 0) return Fail(storage::ErrnoError(errno).wrap("statvfs " + path));
  DiskUsage u;
  u.total = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
  // f_bavail leaves out blocks reserved for the superuser, while the used figure below is based on
  // f_bfree. Used plus free can therefore be less than total.
  u.free = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  u.used = (static_cast<uint64_t>(s.f_blocks) - s.f_bfree) * s.f_frsize;
  // Measured against used plus free, not total. With 100 blocks, 20 free and 15 of those
  // available, used is 80 and the result is 80 / 95, about 84.2 percent. The zero test avoids
  // dividing by zero on an empty file system.
  u.percent = u.used + u.free == 0 ? 0 : static_cast<double>(u.used) / static_cast<double>(u.used + u.free) * 100.0;
  return u;
}

void ServeContent(http::ResponseWriter& w, http::Request& r, std::string_view name, Time modtime,
                  storage::Reader& content) {
  auto& h = r.Header();
  bool known = !IsZero(modtime);
  // Preconditions against the modification time (whole seconds).
  if (known) {
    std::string ius = h.Get("If-Unmodified-Since");
    Time t;
    // A date that does not parse is ignored, as if the header were absent.
    if (!ius.empty() && storage::ParseHTTPTime(ius, t) && Secs(modtime) > Secs(t)) {
      w.WriteHeader(412);
      return;
    }
    std::string ims = h.Get("If-Modified-Since");
    if ((r.Method() == "GET" || r.Method() == "HEAD") && !ims.empty() && storage::ParseHTTPTime(ims, t) &&
        Secs(modtime) <= Secs(t)) {
      // ServeObject may already have set a type, and a 304 has no body to describe.
      w.Header().Del("Content-Type");
      w.Header().Del("Content-Length");
      w.Header().Set("Last-Modified", storage::FormatHTTPTime(modtime));
      w.WriteHeader(304);
      return;
    }
  }
  std::string range = h.Get("Range");
  if (!range.empty()) {
    std::string ir = h.Get("If-Range");
    if (!ir.empty()) {
      Time t;
      // The range survives only if the date equals the modification time to the second. Otherwise
      // the client's partial copy may be of another version, so the whole object is sent.
      if (!known || !storage::ParseHTTPTime(ir, t) || Secs(modtime) != Secs(t)) range.clear();
    }
  }
  if (known) w.Header().Set("Last-Modified", storage::FormatHTTPTime(modtime));
  int64_t size = content.Size();
  std::string ct = w.Header().Get("Content-Type");
  if (ct.empty()) {
    ct = http::TypeByExtension(http::ExtensionOf(name));
    if (ct.empty()) {
      char buf[512];
      size_t got = 0;
      // A read may return less than asked, so the loop goes on until 512 bytes, the end of the
      // data or an error.
      while (got < sizeof buf) {
        auto n = content.Read(buf + got, sizeof buf - got);
        if (!n || *n == 0) break;
        got += *n;
      }
      ct = http::DetectContentType(std::string_view(buf, got));
      // The sniffed bytes belong to the body, so the reader goes back to the start. No status has
      // been sent yet, so a failure can still become a 500.
      if (!content.Seek(0)) {
        WriteErr(w, 500, "seek failed");
        return;
      }
    }
    w.Header().Set("Content-Type", ct);
  }
  // A malformed Range, or another unit, is ignored: the whole object is sent.
  auto plan = http::PlanRanges(range, size);
  if (plan.status == 416) {
    w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    http::Error(w, std::string(http::kRangeNoOverlap.name), 416);
    return;
  }
  w.Header().Set("Accept-Ranges", "bytes");
  bool head = r.Method() == "HEAD";
  if (plan.ranges.size() == 1) {
    auto rg = plan.ranges[0];
    // For bytes 100 to 199 of a 1000-byte object, start is 100 and length is 100; Content-Length
    // is the length of the part, not of the object.
    w.Header().Set("Content-Range", rg.ContentRange(size));
    w.Header().Set("Content-Length", std::to_string(rg.length));
    w.WriteHeader(206);
    if (!head) (void)CopyRange(w, content, rg.start, rg.length);  // a failed write: the client is gone, nobody to tell
    return;
  }
  if (plan.ranges.size() > 1) {
    // Replaces the object's own type, which stays in ct and goes into the head of each part.
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + plan.boundary);
    // The announced length must equal the part heads, ranges and tail written below; change them
    // together.
    w.Header().Set("Content-Length", std::to_string(plan.BodyLength(size, ct)));
    w.WriteHeader(206);
    if (head) return;
    for (size_t i = 0; i < plan.ranges.size(); ++i) {
      if (!w.Write(plan.PartHead(i, size, ct))) return;
      if (!CopyRange(w, content, plan.ranges[i].start, plan.ranges[i].length)) return;
    }
    (void)w.Write(plan.Tail());  // a failed write: the client is gone, nobody to tell
    return;
  }
  w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (!head) (void)CopyRange(w, content, 0, size);  // a failed write: the client is gone, nobody to tell
}

http::Handler Handler(storage::BackendPtr backend, Options opts) {
  auto m = NewMux();
  auto b = backend;
  // Handle fails only on a malformed or repeated pattern: these are fixed and tested.
  (void)m->Handle("PUT /obj/{key...}", [b, opts](http::ResponseWriter& w, http::Request& r) {
    // Refused before the key or body is looked at. The flag affects PUT alone: reads and DELETE go
    // on working when it is off.
    if (!opts.accept_writes) return WriteErr(w, 503, "node not accepting writes");
    std::string key = r.PathValue("key");
    if (!ValidKey(key)) return WriteErr(w, 400, "invalid key");
    BodyReader body(r);
    auto st = b->Put(r.Context(), key, body, r.ContentLength(), r.Header().Get("Content-Type"));
    if (!st) return WriteErr(w, 500, "put failed");
    w.WriteHeader(201);
  });
  (void)m->Handle("GET /obj/{key...}", [b](http::ResponseWriter& w, http::Request& r) {
    std::string key = r.PathValue("key");
    if (!ValidKey(key)) return WriteErr(w, 400, "invalid key");
    ServeObject(w, r, *b, key, false);
  });
  (void)m->Handle("HEAD /obj/{key...}", [b](http::ResponseWriter& w, http::Request& r) {
    std::string key = r.PathValue("key");
    if (!ValidKey(key)) return WriteErr(w, 400, "invalid key");
    HeadObject(w, r, *b, key);
  });
  (void)m->Handle("DELETE /obj/{key...}", [b](http::ResponseWriter& w, http::Request& r) {
    std::string key = r.PathValue("key");
    if (!ValidKey(key)) return WriteErr(w, 400, "invalid key");
    if (!b->Delete(r.Context(), key)) return WriteErr(w, 500, "delete failed");  // a missing key is no failure
    w.WriteHeader(204);
  });
  (void)m->Handle("GET /list",
                  [b](http::ResponseWriter& w, http::Request& r) { ListKeys(w, r, *b, r.Query("prefix")); });
  (void)m->Handle("GET /healthz", [opts](http::ResponseWriter& w, http::Request& r) {
    wire::Json o =
        wire::Json::Map({{"ok", true}, {"accept_writes", opts.accept_writes}, {"version", version::Version()}});
    // Disk figures are optional: with no root, or when reading them fails, the fields are left out
    // and the answer is still 200.
    if (!opts.root.empty()) {
      if (auto u = ReadDiskUsage(r.Context(), opts.root)) {
        o.set("disk_total", u->total);
        o.set("disk_used", u->used);
        o.set("disk_free", u->free);
        o.set("disk_percent", u->percent);
      }
    }
    WriteJson(w, 200, o.Dump());
  });
  return RejectTraversal(Hold(m));
}

http::Handler PublicReadHandler(storage::BackendPtr backend, std::string pub_key) {
  auto m = NewMux();
  auto b = backend;
  (void)m->Handle("GET /pub/{key...}", [b, pub_key](http::ResponseWriter& w, http::Request& r) {
    std::string key = r.PathValue("key");
    if (!ValidKey(key)) return WriteErr(w, 400, "invalid key");
    // The token is checked against this exact key, before the backend is touched.
    if (!readtoken::Verify(pub_key, key, r.Query("t"))) return WriteErr(w, 403, "forbidden");
    ServeObject(w, r, *b, key, true);
  });
  return RejectTraversal(Hold(m));
}

std::string ScopedToken(const http::Request& r) {
  std::string auth = r.Header().Get("Authorization");
  size_t sp = auth.find(' ');
  // The space must sit right after the six letters: "Bearer abc" gives "abc", while "BearerX abc"
  // has its space at 7 and falls through to the t query value.
  if (sp != std::string::npos && strncasecmp(auth.c_str(), "bearer", 6) == 0 && sp == 6) {
    return std::string(Trim(std::string_view(auth).substr(sp + 1), " \t\r\n"));
  }
  return r.Query("t");
}

// On false the error response has already been written, so the caller must return without writing
// anything more.
bool ScopedAuthorized(http::ResponseWriter& w, const http::Request& r, const std::string& pub, const std::string& key,
                      std::string_view op) {
  if (!ValidKey(key)) {
    WriteErr(w, 400, "invalid key");
    return false;
  }
  if (!readtoken::VerifyScope(pub, key, op, ScopedToken(r))) {
    WriteErr(w, 403, "forbidden");
    return false;
  }
  return true;
}

http::Handler ScopedHandler(storage::BackendPtr backend, std::string pub_key) {
  auto m = NewMux();
  auto b = backend;
  std::string pk = pub_key;
  (void)m->Handle("PUT /s/{key...}", [b, pk](http::ResponseWriter& w, http::Request& r) {
    std::string key = r.PathValue("key");
    // The letter names the operation the token must allow: w for PUT, r for GET, HEAD and listing,
    // d for DELETE.
    if (!ScopedAuthorized(w, r, pk, key, "w")) return;
    BodyReader body(r);
    if (!b->Put(r.Context(), key, body, r.ContentLength(), r.Header().Get("Content-Type"))) {
      return WriteErr(w, 500, "put failed");
    }
    w.WriteHeader(201);
  });
  (void)m->Handle("GET /s/{key...}", [b, pk](http::ResponseWriter& w, http::Request& r) {
    std::string key = r.PathValue("key");
    if (!ScopedAuthorized(w, r, pk, key, "r")) return;
    ServeObject(w, r, *b, key, false);
  });
  (void)m->Handle("HEAD /s/{key...}", [b, pk](http::ResponseWriter& w, http::Request& r) {
    std::string key = r.PathValue("key");
    if (!ScopedAuthorized(w, r, pk, key, "r")) return;
    HeadObject(w, r, *b, key);
  });
  (void)m->Handle("DELETE /s/{key...}", [b, pk](http::ResponseWriter& w, http::Request& r) {
    std::string key = r.PathValue("key");
    if (!ScopedAuthorized(w, r, pk, key, "d")) return;
    if (!b->Delete(r.Context(), key)) return WriteErr(w, 500, "delete failed");  // a missing key is no failure
    w.WriteHeader(204);
  });
  (void)m->Handle("GET /slist", [b, pk](http::ResponseWriter& w, http::Request& r) {
    std::string prefix = r.Query("prefix");
    // The prefix takes the place of the key in the token check. An empty prefix fails ValidKey and
    // gets a 400, so listing needs a named prefix.
    if (!ScopedAuthorized(w, r, pk, prefix, "r")) return;
    ListKeys(w, r, *b, prefix);
  });
  return RejectTraversal(Hold(m));
}

http::Handler PublicRouter(storage::BackendPtr backend, std::string pub_key) {
  auto pub = PublicReadHandler(backend, pub_key);
  auto scoped = ScopedHandler(backend, pub_key);
  return [pub, scoped](http::ResponseWriter& w, http::Request& r) {
    const std::string& p = r.Path();
    // rfind with position 0 tests for a prefix without searching the rest of the path.
    if (p.rfind("/pub/", 0) == 0) return pub(w, r);
    // /slist has no key after it and is matched whole. Other paths, /obj/ among them, end in a
    // 404.
    if (p.rfind("/s/", 0) == 0 || p == "/slist") return scoped(w, r);
    http::NotFound(w, r);
  };
}

}  // namespace vostrel::storenode
