/*
 * Serves the embedded web console and a few small public endpoints. The handler from spaHandler
 * tries three things in order: a page listed in page_meta, whose head render rewrites, then an
 * embedded file, then index.html for paths that look like console routes. Robots and sitemap build
 * absolute links from publicBaseURL, while health and version answer with short JSON.
 */
#include <map>

#include "base/embed.h"
#include "http/mime.h"
#include "api/server.h"
#include "version/version.h"

namespace vostrel::api {

namespace {
struct PageMeta {
  const char *title, *desc, *og_title, *og_desc;
};
// Keys are matched against the whole request path, so "/pricing" is found and "/pricing/" goes on
// to the file lookup. The map is built once, on first use, and only read afterwards. The sitemap
// keeps its own list of paths, so a new page has to be added there too.
const std::map<std::string, PageMeta>& page_meta() {
  static const std::map<std::string, PageMeta> m = {
      {"/",
       {"Vostrel - Fast file hosting, sharing and video",
        "Upload, host, share, and stream files and video on one fast platform. Free file hosting with shareable links.",
        "Vostrel - Fast file hosting and sharing",
        "Upload, host, share, and stream files and video on one fast platform."}},
      {"/pricing",
       {"Pricing - Vostrel", "Simple, transparent pricing for file hosting, sharing, and video on Vostrel.",
        "Vostrel pricing", "Simple, transparent plans for file hosting, sharing, and video."}},
  };
  return m;
}

// Works on single characters in one pass, so the ampersands it inserts are not escaped again:
// a"b&c becomes a&#34;b&amp;c. Both quote signs are covered, which lets render place the result
// inside attributes.
std::string html_escape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '\'': o += "&#39;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&#34;"; break;
      default: o += c;
    }
  }
  return o;
}

// Differs from html_escape only in the quotes, which use the named entities that XML predefines.
std::string xml_escape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '\'': o += "&apos;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

// Leaves the string unchanged when the text is not found, and does not report it.
void replace_first(std::string& s, std::string_view from, const std::string& to) {
  auto p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
}

// The searched tags must match the built index.html byte for byte; one that differs keeps its
// default text. The canonical link has no tag of its own to replace and rides on the description,
// so it appears only if that tag matches.
std::string render(const std::string& index, const PageMeta& m, const std::string& canonical) {
  std::string s = index;
  replace_first(s, "<title>Vostrel - Fast file hosting, sharing and video</title>",
                "<title>" + html_escape(m.title) + "</title>");
  replace_first(s,
                "<meta name=\"description\" content=\"Vostrel is a fast platform to upload, host, share, and stream files "
                "and video.\" />",
                "<meta name=\"description\" content=\"" + html_escape(m.desc) + "\" /><link rel=\"canonical\" href=\"" +
                    html_escape(canonical) + "\" />");
  replace_first(s, "<meta property=\"og:title\" content=\"Vostrel\" />",
                "<meta property=\"og:title\" content=\"" + html_escape(m.og_title) + "\" />");
  replace_first(s,
                "<meta property=\"og:description\" content=\"Upload, host, share, and stream files and video on one fast "
                "platform.\" />",
                "<meta property=\"og:description\" content=\"" + html_escape(m.og_desc) + "\" />");
  return s;
}

// Embedded files: type by extension, whole body (they are small and carry no time).
void serve_embedded(ResponseWriter& w, Request& r, const std::string& name, std::string_view body) {
  // A type set by the caller wins; the console page uses this to add its charset.
  if (w.Header().Get("Content-Type").empty()) {
    auto dot = name.rfind('.');
    // Only the last extension counts: "app.min.js" is looked up as ".js".
    std::string type = dot == std::string::npos ? "" : http::TypeByExtension(name.substr(dot));
    w.Header().Set("Content-Type", type.empty() ? "application/octet-stream" : type);
  }
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  // HEAD gets the same headers, length included, but no body.
  if (r.Method() != "HEAD") (void)w.Write(body);
}

void not_found_text(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}
}  // namespace

// The bool is false, with a null handler, when there is no console tree or it has no index.html.
std::pair<Handler, bool> Server::spaHandler() {
  const embed::Tree* tree = deps_.Console;
  if (!tree) return {nullptr, false};
  auto idx = tree->Read("index.html");
  if (!idx) return {nullptr, false};
  std::string index(*idx);
  // The index text is copied into the handler, but the tree and the server are held by pointer and
  // must outlive it.
  Handler h = [this, tree, index](ResponseWriter& w, Request& r) {
    const std::string& path = r.Path();
    auto meta = page_meta().find(path);
    if (meta != page_meta().end() && !index.empty()) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write(render(index, meta->second, publicBaseURL(r) + path));
      return;
    }
    // Tree names have no leading slash: "/assets/app.js" becomes "assets/app.js", and "/" becomes
    // empty and skips the lookup.
    std::string rest = path.empty() ? "" : path.substr(path[0] == '/' ? 1 : 0);
    if (!rest.empty()) {
      if (rest == "index.html") return http::Redirect(w, r, "./", 301);
      if (auto f = tree->Read(rest)) {
        serve_embedded(w, r, rest, *f);
        return;
      }
      auto slash = rest.rfind('/');
      std::string last = slash == std::string::npos ? rest : rest.substr(slash + 1);
      // A directory of the tree, or a path without a file name: the console page.
      bool is_dir = !tree->List(rest).empty();
      // A dot in the last segment marks a file name: a missing "assets/gone.js" gets a 404 instead
      // of HTML, while "app/files" gets the console page.
      if (!is_dir && last.find('.') != std::string::npos) return not_found_text(w);
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    serve_embedded(w, r, "index.html", index);
  };
  return {h, true};
}

void Server::robotsHandler(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  std::string base = publicBaseURL(r);
  // The base comes from the Host header when no edge URL is set: keep it on one line.
  std::erase_if(base, [](char c) { return c == '\r' || c == '\n'; });
  (void)w.Write("User-agent: *\nAllow: /\nDisallow: /app\nDisallow: /platform\nDisallow: /v1\nDisallow: /embed\nSitemap: " +
                base + "/sitemap.xml\n");
}

void Server::sitemapHandler(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "application/xml; charset=utf-8");
  w.WriteHeader(200);
  // Escaped because it goes into element text, where a bare ampersand would make the document
  // malformed.
  std::string base = xml_escape(publicBaseURL(r));
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (const char* p : {"/", "/pricing"})
    body += "  <url><loc>" + base + p + "</loc><changefreq>weekly</changefreq></url>\n";
  body += "</urlset>\n";
  (void)w.Write(body);
}

void healthzHandler(ResponseWriter& w, Request&) { writeRawJSON(w, 200, "{\"status\":\"ok\"}"); }

void versionHandler(ResponseWriter& w, Request&) {
  writeRawJSON(w, 200, "{\"version\":" + jsonString(version::Version()) + "}");
}

}  // namespace vostrel::api
