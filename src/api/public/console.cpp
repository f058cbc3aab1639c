#include "api/public/console.h"

#include <map>
#include <optional>
#include <vector>

#include "api/kit/params.h"
#include "base/embed.h"
#include "base/strings.h"
#include "embedguard/embedguard.h"
#include "http/header.h"
#include "http/mime.h"
#include "http/response.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
struct PageMeta {
  const char *title, *desc, *og_title, *og_desc;
};
const std::map<std::string, PageMeta>& PageMetas() {
  static const std::map<std::string, PageMeta> kM = {
      {"/",
       {"Vostrel - Fast file hosting, sharing and video",
        "Upload, host, share, and stream files and video on one fast platform. Free file hosting with shareable links.",
        "Vostrel - Fast file hosting and sharing",
        "Upload, host, share, and stream files and video on one fast platform."}},
      {"/pricing",
       {"Pricing - Vostrel", "Simple, transparent pricing for file hosting, sharing, and video on Vostrel.",
        "Vostrel pricing", "Simple, transparent plans for file hosting, sharing, and video."}},
  };
  return kM;
}

std::string HTMLEscape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&':
        o += "&amp;";
        break;
      case '\'':
        o += "&#39;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&#34;";
        break;
      default:
        o += c;
    }
  }
  return o;
}

std::string XMLEscape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&':
        o += "&amp;";
        break;
      case '\'':
        o += "&apos;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&quot;";
        break;
      default:
        o += c;
    }
  }
  return o;
}

void ReplaceFirst(std::string& s, std::string_view from, const std::string& to) {
  auto p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
}

std::string Render(const std::string& index, const PageMeta& m, const std::string& canonical) {
  std::string s = index;
  ReplaceFirst(s, "<title>Vostrel - Fast file hosting, sharing and video</title>",
               "<title>" + HTMLEscape(m.title) + "</title>");
  ReplaceFirst(
      s,
      "<meta name=\"description\" content=\"Vostrel is a fast platform to upload, host, share, and stream files "
      "and video.\" />",
      "<meta name=\"description\" content=\"" + HTMLEscape(m.desc) + "\" /><link rel=\"canonical\" href=\"" +
          HTMLEscape(canonical) + "\" />");
  ReplaceFirst(s, "<meta property=\"og:title\" content=\"Vostrel\" />",
               "<meta property=\"og:title\" content=\"" + HTMLEscape(m.og_title) + "\" />");
  ReplaceFirst(
      s,
      "<meta property=\"og:description\" content=\"Upload, host, share, and stream files and video on one fast "
      "platform.\" />",
      "<meta property=\"og:description\" content=\"" + HTMLEscape(m.og_desc) + "\" />");
  return s;
}

// The API calls the console makes at once on a page, as preloads of the
// document: the browser sends them when the document arrives instead of
// after the scripts have run, and the console's first requests of the same
// URLs take their answers (webui/src/session/early.ts asks for the same
// list). Every console page but the home page and the operator console
// (whose session is its own) probes the tenant session; the dashboard's pages
// load the notices and the inbox, its upload page the folders.
std::string EarlyCallsLink(const std::string& path) {
  if (path == "/" || path == "/platform" || path.starts_with("/platform/")) return "";
  std::vector<const char*> calls = {"/v1/me"};
  bool app = path == "/app" || path.starts_with("/app/");
  if (app) calls.insert(calls.end(), {"/v1/notifications", "/v1/notifications/inbox"});
  if (path == "/app" || path == "/app/") calls.push_back("/v1/folders");
  std::string link;
  for (const char* c : calls) {
    if (!link.empty()) link += ", ";
    link += std::string("<") + c + ">; rel=preload; as=fetch; crossorigin=use-credentials";
  }
  return link;
}

void SetEarlyCalls(ResponseWriter& w, const std::string& path) {
  if (auto link = EarlyCallsLink(path); !link.empty()) w.Header().Set("Link", link);
}

// A failed write means the client is gone: there is nobody left to tell.
// a failed write: the client is gone, nobody to tell
void WriteBody(ResponseWriter& w, std::string_view body) { (void)w.Write(body); }

// Whether the client takes gzip: "gzip" (or "*" when gzip is not named)
// with a q-value above zero.
bool AcceptsGzip(const http::Header& h) {
  std::optional<bool> gzip, any;
  for (const auto& v : h.Values("Accept-Encoding")) {
    std::string_view rest(v);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      auto semi = item.find(';');
      std::string_view name = TrimOws(item.substr(0, semi));
      bool ok = true;
      if (semi != std::string_view::npos) {
        std::string params(item.substr(semi + 1));
        std::erase_if(params, [](char c) { return c == ' ' || c == '\t'; });
        // q=0, q=0.0, q=0.000: refused; any other weight takes it.
        if (params.starts_with("q=") || params.starts_with("Q=")) {
          std::string_view q = std::string_view(params).substr(2);
          q = q.substr(0, q.find(';'));
          ok = q.find_first_not_of("0.") != std::string_view::npos;
        }
      }
      if (http::EqualFold(name, "gzip")) gzip = ok;
      else if (name == "*") any = ok;
    }
  }
  return gzip.value_or(any.value_or(false));
}

// Embedded files: type by extension, whole body (they are small and carry no
// time). A file with a gzip copy beside it ("name.gz", made by the console
// build) is sent compressed to clients that take gzip. Files under assets/
// carry a content hash in their name, so they may be kept for good; the page
// itself is checked again on every load.
void ServeEmbedded(ResponseWriter& w, Request& r, const embed::Tree& tree, const std::string& name,
                   std::string_view body) {
  auto& h = w.Header();
  if (h.Get("Content-Type").empty()) {
    auto dot = name.rfind('.');
    std::string type = dot == std::string::npos ? "" : http::TypeByExtension(name.substr(dot));
    h.Set("Content-Type", type.empty() ? "application/octet-stream" : type);
  }
  h.Set("Cache-Control", name.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  if (auto gz = tree.Read(name + ".gz")) {
    h.Set("Vary", "Accept-Encoding");
    if (AcceptsGzip(r.Header())) {
      h.Set("Content-Encoding", "gzip");
      body = *gz;
    }
  }
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.Method() != "HEAD") WriteBody(w, body);
}

void NotFoundText(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  WriteBody(w, "404 page not found\n");
}
}  // namespace

std::string ConsoleGroup::PublicBaseURL(const Request& r) const {
  if (!edge_base_url_.empty()) {
    std::string b = edge_base_url_;
    b.resize(TrimSlashes(b).size());
    return b;
  }
  std::string proto = r.Header().Get("X-Forwarded-Proto");
  if (proto.empty()) proto = "https";
  return proto + "://" + r.Host();
}

// The embed code is an iframe of the watch page, whose requests carry this
// origin: only the browser can tell which page framed it. A second policy
// beside the page's own narrows its frame-ancestors to the tenant's embed
// settings; 'self' keeps the console's own preview. An unknown slug, or
// settings that cannot be read, let only the console frame the page.
void ConsoleGroup::WatchFraming(ResponseWriter& w, const Request& r) {
  std::string_view slug = std::string_view(r.Path()).substr(std::string_view("/watch/").size());
  if (slug.ends_with('/')) slug.remove_suffix(1);
  std::string sources = "'self'";
  // Misses per address are limited as the watch page's playback limits
  // them: the answer would tell a slug that exists.
  std::string ip = kit::ClientIP(r);
  if (store_ && !slug.empty() && slug.find('/') == std::string_view::npos &&
      slug_misses_.allow(ip, std::chrono::steady_clock::now())) {
    auto asset = store_->queries.GetAssetByPublicSlug(r.Context(), std::string(slug));
    if (asset) {
      slug_misses_.refund(ip);
      if (auto e = store_->queries.GetEmbedAccess(r.Context(), asset->tenant_id))
        sources = embedguard::FrameAncestors(e->embed_enabled, e->embed_domains);
    }
  }
  w.Header().Add("Content-Security-Policy", "frame-ancestors " + sources);
}

void ConsoleGroup::Mount(Routes& routes) {
  routes.Handle("GET /robots.txt", {}, [this](ResponseWriter& w, Request& r) { Robots(w, r); });
  routes.Handle("GET /sitemap.xml", {}, [this](ResponseWriter& w, Request& r) { Sitemap(w, r); });
  if (!console_) return;
  auto idx = console_->Read("index.html");
  if (!idx) return;
  const embed::Tree* tree = console_;
  std::string index(*idx);
  routes.Fallback([this, tree, index](ResponseWriter& w, Request& r) {
    const std::string& path = r.Path();
    if (path.starts_with("/watch/")) WatchFraming(w, r);
    auto meta = PageMetas().find(path);
    if (meta != PageMetas().end() && !index.empty()) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.Header().Set("Cache-Control", "no-cache");
      SetEarlyCalls(w, path);
      w.WriteHeader(200);
      WriteBody(w, Render(index, meta->second, PublicBaseURL(r) + path));
      return;
    }
    std::string rest = path.empty() ? "" : path.substr(path[0] == '/' ? 1 : 0);
    if (!rest.empty()) {
      if (rest == "index.html") return http::Redirect(w, r, "./", 301);
      if (auto f = tree->Read(rest)) {
        ServeEmbedded(w, r, *tree, rest, *f);
        return;
      }
      auto slash = rest.rfind('/');
      std::string last = slash == std::string::npos ? rest : rest.substr(slash + 1);
      // A directory of the tree, or a path without a file name: the console page.
      bool is_dir = !tree->List(rest).empty();
      if (!is_dir && last.find('.') != std::string::npos) return NotFoundText(w);
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    SetEarlyCalls(w, path);
    ServeEmbedded(w, r, *tree, "index.html", index);
  });
}

void ConsoleGroup::Robots(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  std::string base = PublicBaseURL(r);
  // The base comes from the Host header when no edge URL is set: keep it on one line.
  std::erase_if(base, [](char c) { return c == '\r' || c == '\n'; });
  WriteBody(w,
            "User-agent: *\nAllow: /\nDisallow: /app\nDisallow: /platform\nDisallow: /v1\nDisallow: /embed\nSitemap: " +
                base + "/sitemap.xml\n");
}

void ConsoleGroup::Sitemap(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "application/xml; charset=utf-8");
  w.WriteHeader(200);
  std::string base = XMLEscape(PublicBaseURL(r));
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (const char* p : {"/", "/pricing"})
    body += "  <url><loc>" + base + p + "</loc><changefreq>weekly</changefreq></url>\n";
  body += "</urlset>\n";
  WriteBody(w, body);
}

}  // namespace vostrel::api
