/*
 * Routes requests to handlers by method and path pattern. Handle parses a pattern into segments,
 * refuses it if it conflicts with one already registered, and adds it to a tree with one level per
 * segment. Lookups split the path the same way and walk that tree, and Find turns the outcome into
 * a match, a redirect, a 405 or a 404, which ServeHTTP acts on. RunsInline may do the match early
 * and leave it in the request for ServeHTTP to pick up. A shared mutex guards the tables, and
 * patterns stay for the mux's lifetime, so pointers to them remain valid after unlocking.
 */
#include "http/mux.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "http/header.h"
#include "http/url.h"

namespace vostrel::http {
namespace {

// kLit compares decoded text, kWild takes exactly one non-empty segment, and kMulti takes the
// whole remainder and can only come last.
enum class SegKind { kLit, kWild, kMulti };
struct Seg {
  SegKind kind;
  std::string s;  // literal text (decoded; "" is the exact trailing slash) or wildcard name
};

// A parsed pattern; an empty method means any method.
struct Pat {
  std::string text;
  std::string method;
  std::vector<Seg> segs;
  Handler h;
  bool inline_run = false;
};

// One level of the routing tree. The Pat pointers do not own: Impl::pats does. The transparent
// comparators allow lookups by string_view without building a string.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> lit;
  std::unique_ptr<Node> wild;
  std::map<std::string, Pat*, std::less<>> leaf;   // method -> pattern that ends here
  std::map<std::string, Pat*, std::less<>> multi;  // method -> pattern with a multi wildcard here
};

// c | 32 folds upper-case ASCII letters onto lower-case ones. Bytes from 0x80 up are accepted, so
// names may hold UTF-8.
bool ValidParamName(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  for (unsigned char c : n)
    if (!(c == '_' || (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z') || c >= 0x80)) return false;
  return true;
}

// "GET /a/{id}/{rest...}" becomes method GET and the segments literal "a", wildcard "id" and multi
// "rest". Without a blank in the text the method stays empty.
Result<Pat> ParsePattern(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail("http: parsing pattern \"" + std::string(text) + "\": " + std::string(why));
  };
  Pat p;
  p.text = std::string(text);
  std::string_view rest = text;
  size_t sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    p.method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    if (p.method.empty()) return bad("missing method");
    for (unsigned char c : p.method)
      if (!IsTokenChar(c)) return bad("invalid method");
  }
  if (rest.empty()) return bad("empty path");
  if (rest[0] != '/') return bad("host patterns are not supported");
  if (rest.find_first_of(" \t") != std::string_view::npos) return bad("blank in path");
  // The path must be clean, or no request could ever match it.
  if (CleanPath(rest) != rest) return bad("path is not clean and could never match");
  std::set<std::string> names;
  std::string_view path = rest.substr(1);
  size_t i = 0;
  while (true) {
    size_t j = path.find('/', i);
    bool last = j == std::string_view::npos;
    std::string_view seg = path.substr(i, last ? std::string_view::npos : j - i);
    // An empty piece is allowed only at the end. The pattern "/" leaves nothing after its first
    // slash, so it becomes a single unnamed multi segment matching every path.
    if (seg.empty()) {
      if (!last) return bad("empty segment");
      p.segs.push_back({SegKind::kMulti, ""});  // trailing slash: a subtree
      break;
    }
    if (seg.front() == '{') {
      // The braces must enclose the whole segment: "{a}b", "{a}{b}" and "{a" fail here, while
      // "a{b}" is caught in the literal branch.
      if (seg.back() != '}' || seg.find('{', 1) != std::string_view::npos || seg.find('}') != seg.size() - 1)
        return bad("bad wildcard segment (must be entire segment)");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) return bad("{$} not at end");
        // The empty literal equals only the empty segment after a final slash, so "/a/{$}" matches
        // "/a/" but not "/a/b".
        p.segs.push_back({SegKind::kLit, ""});
        break;
      }
      bool multi = name.size() >= 3 && name.substr(name.size() - 3) == "...";
      if (multi) name.remove_suffix(3);
      if (!ValidParamName(name)) return bad("bad wildcard name \"" + std::string(name) + "\"");
      if (!names.insert(std::string(name)).second) return bad("duplicate wildcard name \"" + std::string(name) + "\"");
      if (multi && !last) return bad("{...} wildcard not at end");
      p.segs.push_back({multi ? SegKind::kMulti : SegKind::kWild, std::string(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos)
        return bad("bad wildcard segment (must be entire segment)");
      // Decoding comes after splitting, so an escaped slash cannot create a new segment.
      auto dec = PathUnescape(seg);
      if (!dec) return bad(dec.error().message());
      p.segs.push_back({SegKind::kLit, std::move(*dec)});
    }
    if (last) break;
    i = j + 1;
  }
  return p;
}

// How the sets of requests two patterns match relate.
enum class Rel { kEquivalent, kMoreSpecific, kMoreGeneral, kOverlaps, kDisjoint };

// Merges the relation found so far with that of one more part. "/a/{x}" against "/{y}/b" is more
// specific in the first segment and more general in the second, hence an overlap: both match
// "/a/b".
Rel Combine(Rel a, Rel b) {
  if (a == Rel::kDisjoint || b == Rel::kDisjoint) return Rel::kDisjoint;
  if (a == Rel::kEquivalent) return b;
  if (b == Rel::kEquivalent) return a;
  if (a == Rel::kOverlaps || b == Rel::kOverlaps) return Rel::kOverlaps;
  if (a == b) return a;
  return Rel::kOverlaps;  // more specific one way, more general the other
}

// The result is from a's point of view, as in the comparisons below.
Rel CompareMethods(const std::string& a, const std::string& b) {
  if (a == b) return Rel::kEquivalent;
  if (a.empty()) return Rel::kMoreGeneral;
  if (b.empty()) return Rel::kMoreSpecific;
  if (a == "GET" && b == "HEAD") return Rel::kMoreGeneral;  // GET also serves HEAD
  if (a == "HEAD" && b == "GET") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

// Expects no multi segments, which ComparePaths handles before calling this.
Rel CompareSeg(const Seg& a, const Seg& b) {
  using K = SegKind;
  if (a.kind == K::kWild && b.kind == K::kWild) return Rel::kEquivalent;
  if (a.kind == K::kWild) return b.s.empty() ? Rel::kDisjoint : Rel::kMoreGeneral;  // no wildcard matches ""
  if (b.kind == K::kWild) return a.s.empty() ? Rel::kDisjoint : Rel::kMoreSpecific;
  return a.s == b.s ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel ComparePaths(const std::vector<Seg>& a, const std::vector<Seg>& b) {
  Rel rel = Rel::kEquivalent;
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    bool am = a[i].kind == SegKind::kMulti, bm = b[i].kind == SegKind::kMulti;
    // A multi wildcard takes any non-empty remainder, so it ends the comparison.
    if (am && bm) return rel;
    if (am) return Combine(rel, Rel::kMoreGeneral);
    if (bm) return Combine(rel, Rel::kMoreSpecific);
    rel = Combine(rel, CompareSeg(a[i], b[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (a.size() == b.size()) return rel;
  // For example "/a" and "/a/b". A shorter pattern ending in a multi has already returned from the
  // loop.
  return Rel::kDisjoint;  // different lengths and the shorter has no multi at its end
}

// A request path's segments, as received and decoded: most paths are short,
// so they stay off the heap.
using RawSegs = boost::container::small_vector<std::string_view, 8>;
using DecSegs = boost::container::small_vector<std::string, 8>;

// Tells whether the pattern fits the path itself and not just as the subtree around it. "/a/" is
// exact for "/a/", where the multi took one empty segment, but not for "/a/b". Find uses the
// difference to prefer a slash redirect over an inexact match.
bool EndsExact(const Pat* p, const RawSegs& raw, size_t multi_at) {
  if (!p) return false;
  if (p->segs.back().kind != SegKind::kMulti) return true;
  return raw.size() - multi_at == 1 && raw[multi_at].empty();
}

}  // namespace

// mu guards every other member: lookups take it shared, registration and settings take it
// exclusively.
struct Mux::Impl {
  mutable std::shared_mutex mu;
  // Held through unique_ptr so that the addresses stored in the tree survive growth of the vector.
  std::vector<std::unique_ptr<Pat>> pats;
  Node root;
  // The methods named by patterns, which Allowed tries one by one; patterns without a method add
  // nothing.
  std::set<std::string> methods;
  Handler fallback;
  std::vector<std::string> json_prefixes;

  struct Hit {
    Pat* p = nullptr;
    std::vector<std::string> caps;
    // A start index while searching; MatchMethod then reduces it to a flag, 0 or SIZE_MAX.
    size_t multi_at = 0;
  };

  // Searches for one method at a time, from the most specific branch to the least: literal,
  // wildcard, multi. A branch that fails is abandoned for the next, so "/a/{x}" can still be
  // reached when the literal child leads nowhere. On failure caps is as it was on entry.
  static Pat* Dfs(const Node* n, const RawSegs& raw, const DecSegs& dec, size_t i, std::string_view method,
                  std::vector<std::string>& caps, size_t& multi_at) {
    // A multi is not tried here, because it needs at least one segment left, if only an empty one.
    if (i == raw.size()) {
      auto it = n->leaf.find(method);
      return it == n->leaf.end() ? nullptr : it->second;
    }
    if (auto it = n->lit.find(dec[i]); it != n->lit.end()) {
      if (Pat* p = Dfs(it->second.get(), raw, dec, i + 1, method, caps, multi_at)) return p;
    }
    if (n->wild && !dec[i].empty()) {
      caps.push_back(dec[i]);
      if (Pat* p = Dfs(n->wild.get(), raw, dec, i + 1, method, caps, multi_at)) return p;
      // Drops the capture of the failed branch; otherwise later captures would be paired with the
      // wrong names in Fill.
      caps.pop_back();
    }
    // The rest is joined from the raw segments and decoded once. For "/files/{p...}", the path
    // "/files/a%20b/c" gives "a b/c". If decoding fails, the raw text is kept.
    if (auto it = n->multi.find(method); it != n->multi.end()) {
      std::string rest;
      for (size_t k = i; k < raw.size(); ++k) {
        if (k > i) rest.push_back('/');
        rest.append(raw[k]);
      }
      auto d = PathUnescape(rest);
      caps.push_back(d ? std::move(*d) : rest);
      multi_at = i;
      return it->second;
    }
    return nullptr;
  }

  // Needs a path that starts with "/". raw holds views into path, so path must outlive it, while
  // dec owns its strings.
  static void Split(std::string_view path, RawSegs& raw, DecSegs& dec) {
    // "/" -> [""], "/a/b" -> [a, b], "/a/" -> [a, ""]
    std::string_view p = path.substr(1);
    size_t i = 0;
    while (true) {
      size_t j = p.find('/', i);
      raw.push_back(p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    for (auto s : raw) {
      auto d = PathUnescape(s);
      // A segment that cannot be decoded is matched by its raw text instead of failing the
      // request.
      dec.push_back(d ? std::move(*d) : std::string(s));
    }
  }

  // Tries the request's own method, then GET for a HEAD, then patterns without a method. A broader
  // path found first cannot hide a narrower one found later, because Handle refuses such pairs:
  // "GET /{x}" and "/a" overlap.
  Hit MatchMethod(std::string_view path, std::string_view method) const {
    Hit h;
    if (path.empty() || path[0] != '/') return h;
    RawSegs raw;
    DecSegs dec;
    Split(path, raw, dec);
    auto run = [&](std::string_view m) {
      // Each run starts with no captures, since an earlier one may have filled them.
      h.caps.clear();
      h.p = Dfs(&root, raw, dec, 0, m, h.caps, h.multi_at);
      if (h.p && !EndsExact(h.p, raw, h.multi_at)) h.multi_at = SIZE_MAX;
      else if (h.p) h.multi_at = 0;
      return h.p != nullptr;
    };
    if (!method.empty() && run(method)) return h;
    if (method == "HEAD" && run("GET")) return h;
    run("");
    return h;
  }
  // multi_at == SIZE_MAX marks a non-exact subtree match.
  static bool Exact(const Hit& h) { return h.p && h.multi_at != SIZE_MAX; }

  // Collects the methods that would have matched, sorted because they come out of a set. GET
  // implies HEAD.
  std::vector<std::string> Allowed(std::string_view path) const {
    std::set<std::string> out;
    auto probe = [&](std::string_view p) {
      if (p.empty() || p[0] != '/') return;
      RawSegs raw;
      DecSegs dec;
      Split(p, raw, dec);
      for (const auto& m : methods) {
        std::vector<std::string> caps;
        size_t at = 0;
        if (Dfs(&root, raw, dec, 0, m, caps, at)) {
          out.insert(m);
          if (m == "GET") out.insert("HEAD");
        }
      }
    };
    probe(path);
    // A path that exists only with a final slash counts as well.
    if (path.empty() || path.back() != '/') probe(std::string(path) + "/");
    return {out.begin(), out.end()};
  }

  // The caller holds the exclusive lock. Assigning to a slot cannot replace another pattern,
  // because an equivalent one was refused beforehand.
  void Insert(Pat* p) {
    Node* n = &root;
    for (const auto& s : p->segs) {
      if (s.kind == SegKind::kMulti) {
        n->multi[p->method] = p;
        return;
      }
      if (s.kind == SegKind::kWild) {
        if (!n->wild) n->wild = std::make_unique<Node>();
        n = n->wild.get();
      } else {
        auto& c = n->lit[s.s];
        if (!c) c = std::make_unique<Node>();
        n = c.get();
      }
    }
    n->leaf[p->method] = p;
  }

  // Captures were pushed in segment order, one for each non-literal segment. The unnamed multi of
  // a trailing slash has one too, so k advances past it without storing a value: "/a/{x}/" on
  // "/a/1/b" yields just x = 1.
  void Fill(Route& rt, const Hit& h) const {
    rt.pattern = h.p->text;
    size_t k = 0;
    for (const auto& s : h.p->segs) {
      if (s.kind == SegKind::kLit) continue;
      if (k < h.caps.size() && !s.s.empty()) rt.values.emplace_back(s.s, h.caps[k]);
      ++k;
    }
  }

  // The order of tests decides the answer: slash redirect, clean-path redirect, match, 405, 404.
  // On a match status is left alone and the handler is passed through out.
  Route Find(std::string_view method, std::string_view raw_path, std::string_view raw_query,
             const Handler** out = nullptr) const {
    Route rt;
    std::shared_lock lk(mu);
    // CONNECT is matched on the path as sent and is never redirected.
    std::string path = method == "CONNECT" ? std::string(raw_path) : CleanPath(raw_path);
    auto q = [&] {
      std::string s;
      if (!raw_query.empty()) {
        s.push_back('?');
        s.append(raw_query);
      }
      return s;
    };
    Hit h = MatchMethod(path, method);
    // With "/a/" registered, "/a" gets a 301 to "/a/". An exact match for "/a" takes precedence.
    // The location is built from the cleaned path, so one redirect covers both corrections.
    if (!Exact(h) && method != "CONNECT" && !path.empty() && path.back() != '/') {
      Hit h2 = MatchMethod(path + "/", method);
      if (Exact(h2)) {
        rt.status = 301;
        rt.location = path + "/" + q();
        return rt;
      }
    }
    // This precedes the use of h, so an unclean path is redirected even when nothing matches its
    // clean form.
    if (method != "CONNECT" && path != raw_path) {
      rt.status = 301;
      rt.location = path + q();
      return rt;
    }
    if (h.p) {
      Fill(rt, h);
      if (out) *out = &h.p->h;  // patterns are never removed
      return rt;
    }
    auto allow = Allowed(path);
    if (!allow.empty()) {
      rt.status = 405;
      for (size_t i = 0; i < allow.size(); ++i) rt.allow += (i ? ", " : "") + allow[i];
      return rt;
    }
    rt.status = 404;
    return rt;
  }
};

Mux::Mux() : impl_(std::make_unique<Impl>()) {}
Mux::~Mux() = default;

// Parsing and every check come before the first change, so a refused pattern leaves the mux as it
// was.
Status Mux::Handle(std::string_view pattern, Handler h, Runs runs) {
  if (!h) return Fail("http: nil handler for pattern \"" + std::string(pattern) + "\"");
  VOSTREL_ASSIGN(Pat p, ParsePattern(pattern));
  p.h = std::move(h);
  p.inline_run = runs == Runs::kInline;
  std::unique_lock lk(impl_->mu);
  for (const auto& q : impl_->pats) {
    // Patterns whose methods cannot meet, such as "GET /a" and "POST /a", may share a path.
    Rel m = CompareMethods(p.method, q->method);
    if (m == Rel::kDisjoint) continue;
    Rel r = Combine(m, ComparePaths(p.segs, q->segs));
    // A strict order in either direction is fine, because the search prefers the more specific
    // one; otherwise the winner would be arbitrary.
    if (r == Rel::kEquivalent || r == Rel::kOverlaps) {
      return Fail("http: pattern \"" + p.text + "\" conflicts with pattern \"" + q->text +
                  "\": both match some requests and neither is more specific");
    }
  }
  auto owned = std::make_unique<Pat>(std::move(p));
  if (!owned->method.empty()) impl_->methods.insert(owned->method);
  // The pattern is already in its final heap location, which the tree needs because it stores the
  // address.
  impl_->Insert(owned.get());
  impl_->pats.push_back(std::move(owned));
  return Ok();
}

std::vector<std::string> Mux::Patterns() const {
  std::shared_lock lk(impl_->mu);
  std::vector<std::string> out;
  for (const auto& p : impl_->pats) out.push_back(p->text);
  return out;
}

// The fallback answers requests that end in 404 or 405, except under a JSON prefix; redirects are
// sent before it is considered.
void Mux::SetFallback(Handler h) {
  std::unique_lock lk(impl_->mu);
  impl_->fallback = std::move(h);
}

// The prefix is compared as plain text, so "/api" also covers "/apix".
void Mux::JsonErrorsUnder(std::string prefix) {
  std::unique_lock lk(impl_->mu);
  impl_->json_prefixes.push_back(std::move(prefix));
}

Mux::Route Mux::Find(std::string_view method, std::string_view raw_path, std::string_view raw_query) const {
  return impl_->Find(method, raw_path, raw_query);
}

// True only if ServeHTTP would run an inline handler for this request. It repeats Find's tests
// without building a Route, so a change to the redirect rules there must be made here as well.
bool Mux::RunsInline(const Request& r) const {
  if (r.Method() == "CONNECT") return false;
  std::shared_lock lk(impl_->mu);
  // Only a clean path is served without a redirect.
  if (CleanPath(r.RawPath()) != r.RawPath()) return false;
  const std::string& path = r.RawPath();
  auto h = impl_->MatchMethod(path, r.Method());
  if (!h.p || !h.p->inline_run) return false;
  // As in Find: a pattern that matches only with a trailing slash redirects.
  if (!Impl::Exact(h) && !path.empty() && path.back() != '/' && Impl::Exact(impl_->MatchMethod(path + "/", r.Method())))
    return false;
  // This is the match Find would make: ServeHTTP takes it as it is.
  auto& memo = r.Memo();
  // Ties the stored match to this mux, so that another mux serving the same request searches for
  // itself.
  memo.mux = this;
  memo.pattern = h.p;
  memo.caps = std::move(h.caps);
  return true;
}

// The handler captures this, so the mux must outlive it.
Handler Mux::AsHandler() {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.Target() == "*") {
    if (r.ProtoMajor() > 1 || (r.ProtoMajor() == 1 && r.ProtoMinor() >= 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  // Uses the match left by RunsInline and skips the search. The memo is emptied before the handler
  // runs, so it serves for one call only.
  if (auto& memo = r.Memo(); memo.mux == this) {
    Impl::Hit hit;
    hit.p = const_cast<Pat*>(static_cast<const Pat*>(memo.pattern));  // patterns are never removed
    hit.caps = std::move(memo.caps);
    memo = {};
    Route rt;
    impl_->Fill(rt, hit);
    r.SetPattern(std::move(rt.pattern));
    for (auto& [k, v] : rt.values) r.SetPathValue(k, std::move(v));
    hit.p->h(w, r);
    return;
  }
  const Handler* h = nullptr;
  Route rt = impl_->Find(r.Method(), r.RawPath(), r.RawQuery(), &h);
  // Find has released its lock by now, so a slow handler does not block registration.
  if (rt.status == 0 && h && *h) {
    r.SetPattern(std::move(rt.pattern));
    for (auto& [k, v] : rt.values) r.SetPathValue(k, std::move(v));
    (*h)(w, r);
    return;
  }
  // Copied under the lock and called after it is released, so a concurrent SetFallback cannot
  // change it mid-call.
  Handler fallback;
  bool json = false;
  {
    std::shared_lock lk(impl_->mu);
    fallback = impl_->fallback;
    for (const auto& pre : impl_->json_prefixes)
      if (std::string_view(r.Path()).starts_with(pre)) json = true;
  }
  if (rt.status == 301) {
    Redirect(w, r, rt.location, 301);
    return;
  }
  if (!json && fallback) {
    fallback(w, r);
    return;
  }
  // Headers must be set before the status is written, in the JSON form and the plain one alike.
  if (rt.status == 405) w.Header().Set("Allow", rt.allow);
  if (json) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(rt.status);
    // a failed write: the client is gone, nobody to tell
    (void)w.Write(rt.status == 405 ? "{\"error\":\"method not allowed\"}\n" : "{\"error\":\"not found\"}\n");
    return;
  }
  if (rt.status == 405) Error(w, "Method Not Allowed", 405);
  else Error(w, "404 page not found", 404);
}

}  // namespace vostrel::http
