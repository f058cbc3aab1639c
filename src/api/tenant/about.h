#pragma once
// About sections: the active list for tenant users ("/v1/about") and the
// operator's editing, switching and ordering ("/v1/platform/about-sections...").
#include <string>
#include <string_view>

#include "api/group.h"
#include "api/server.h"
#include "logging/logging.h"

namespace vostrel::api {

// The slug of a section's title or given slug: trimmed, lower-cased, every
// run of characters outside a-z and 0-9 one "-", none at the ends (may be empty).
std::string SlugifyAbout(std::string_view text);

class AboutGroup final : public RouteGroup {
 public:
  AboutGroup(store::Store* store, logging::Logger log) : store_(store), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Active(http::ResponseWriter& w, http::Request& r);
  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Update(http::ResponseWriter& w, http::Request& r);
  void SetActive(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
  void Reorder(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  logging::Logger log_;
};

}  // namespace vostrel::api
