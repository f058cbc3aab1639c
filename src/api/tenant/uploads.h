#pragma once
// Resumable uploads: "/v1/uploads/" for every method of the upload protocol.
#include "api/group.h"

namespace vostrel::api {

class UploadsGroup final : public RouteGroup {
 public:
  explicit UploadsGroup(http::Handler tus) : tus_(std::move(tus)) {}
  void Mount(Routes& routes) override;

 private:
  http::Handler tus_;
};

}  // namespace vostrel::api
