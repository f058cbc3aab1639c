#pragma once
// The communications log (every outgoing mail, WhatsApp message and notice)
// and a WhatsApp message sent by hand through the configured gateway.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::whatsapp {
class Sender;
}
namespace vostrel::comms {
class Recorder;
}

namespace vostrel::api::platform {

class CommsGroup final : public RouteGroup {
 public:
  // whatsapp: absent (or without a gateway key), sending answers 503.
  // recorder: absent, manual sends leave no log row.
  CommsGroup(store::Store* store, whatsapp::Sender* whatsapp, const comms::Recorder* recorder, logging::Logger log)
      : store_(store), whatsapp_(whatsapp), recorder_(recorder), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void SendWhatsApp(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  whatsapp::Sender* whatsapp_;
  const comms::Recorder* recorder_;
  logging::Logger log_;
};

}  // namespace vostrel::api::platform
