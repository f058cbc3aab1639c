#pragma once
// A route group: one class per area of the API, built by the factory in
// groups.cpp only when the services it needs exist, registering its routes
// with their guards.
#include <string>
#include <vector>

#include "http/mux.h"
#include "http/response.h"

namespace vostrel::api {

class Guards;

// What a group registers into: the server's mux, with each route's guards
// applied outermost first.
class Routes {
 public:
  Routes(http::Mux& mux, const Guards& guards) : mux_(mux), guards_(guards) {}

  void Handle(const std::string& pattern, std::vector<http::Middleware> guards, http::Handler h,
              http::Runs runs = http::Runs::kWorker);
  // What answers the paths no route takes (outside the JSON-error prefixes).
  void Fallback(http::Handler h);
  const Guards& guards() const { return guards_; }

 private:
  http::Mux& mux_;
  const Guards& guards_;
};

class RouteGroup {
 public:
  virtual ~RouteGroup() = default;
  virtual void Mount(Routes& routes) = 0;
};

}  // namespace vostrel::api
