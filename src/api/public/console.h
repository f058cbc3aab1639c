#pragma once
// The web console: its pages and files for every path no route takes (the
// mux's fallback; API paths keep their JSON 404), and the crawler files
// "/robots.txt" and "/sitemap.xml".
#include <string>

#include "api/group.h"
#include "api/limiters.h"

namespace vostrel::embed {
class Tree;
}
namespace vostrel::store {
class Store;
}

namespace vostrel::api {

class ConsoleGroup final : public RouteGroup {
 public:
  // console: the embedded tree (its "webui" folder); absent or without an
  // index.html, no fallback. edge_base_url: the public base of the links
  // (else the request's own scheme and host). store: where a watch page
  // reads its tenant's embed settings (absent: only the console may frame it).
  ConsoleGroup(const embed::Tree* console, std::string edge_base_url, const store::Store* store = nullptr)
      : console_(console), edge_base_url_(std::move(edge_base_url)), store_(store) {}
  void Mount(Routes& routes) override;

 private:
  std::string PublicBaseURL(const http::Request& r) const;
  void Robots(http::ResponseWriter& w, http::Request& r);
  void Sitemap(http::ResponseWriter& w, http::Request& r);
  void WatchFraming(http::ResponseWriter& w, const http::Request& r);

  const embed::Tree* console_;
  std::string edge_base_url_;
  const store::Store* store_;
  IPRateLimiter slug_misses_{0.2, 20};  // unknown slugs: 20, then one per 5 s
};

}  // namespace vostrel::api
