/*
 * Serves the operator's view of the communications log and a hand-written WhatsApp send. Mount
 * binds both routes behind the operator guard. A send goes through the gateway first, then its
 * outcome is handed to the recorder, and only a successful one goes on to the audit trail and a
 * 200 answer.
 */
#include "api/platform/comms.h"

#include "api/answers/platform_b.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/platform/common.h"
#include "comms/comms.h"
#include "store/store.h"
#include "whatsapp/whatsapp.h"

namespace vostrel::api::platform {

using http::Request;
using http::ResponseWriter;
using wire::Json;

namespace {
struct SendRequest {
  std::string to, message;
  VOSTREL_FIELDS(to, message)
};
}  // namespace

void CommsGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  // Binds a member function to this object as a plain handler. The handler keeps the raw this
  // pointer, so the group must outlive the routes.
  auto h = [this](void (CommsGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /v1/platform/comms", {g.Operator()}, h(&CommsGroup::List));
  routes.Handle("POST /v1/platform/comms/whatsapp", {g.Operator(), Guards::CSRF()}, h(&CommsGroup::SendWhatsApp));
}

void CommsGroup::List(ResponseWriter& w, Request& r) {
  auto [limit, offset] = Window(r, 100, 500);
  auto rows = store_->queries.ListCommsLog(
      r.Context(), {kit::TrimSpace(r.Query("channel")), kit::TrimSpace(r.Query("recipient")), limit, offset});
  if (!rows) return kit::WriteError(w, 500, "list failed");
  answers::Comms out;
  for (const auto& c : *rows)
    out.comms.push_back(
        {c.id, c.channel, c.recipient, c.subject, c.body, c.purpose, c.status, c.error, c.provider, c.created_at});
  kit::WriteJSON(w, 200, out);
}

void CommsGroup::SendWhatsApp(ResponseWriter& w, Request& r) {
  // Tested before the body is read, so an unconfigured gateway answers 503 even to a malformed
  // request.
  if (!whatsapp_ || !whatsapp_->Configured())
    return kit::WriteError(w, 503, "WhatsApp not configured (set VOSTREL_WHATSAPP_API_KEY)");
  SendRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  std::string to = kit::TrimSpace(req.to), message = kit::TrimSpace(req.message);
  if (to.empty() || message.empty()) return kit::WriteError(w, 400, "to and message are required");
  const Context& ctx = r.Context();
  auto sent = whatsapp_->Send(ctx, to, message);
  // Runs before the failure return below, so a failed send is recorded too, with status "failed"
  // and the gateway's error text.
  if (recorder_) {
    comms::Entry e;
    e.channel = "whatsapp";
    e.recipient = to;
    e.body = message;
    e.purpose = "manual";
    e.provider = "whatskonnect";
    e.status = sent ? "sent" : "failed";
    if (!sent) e.error = sent.error().message();
    recorder_->Record(ctx, e);
  }
  if (!sent) return kit::WriteError(w, 502, "send failed: " + sent.error().message());
  // Reached only after a successful send; a failed one shows up in the recorder's entry, not here.
  kit::AuditPlatform(*store_, log_, r, "platform.comms.whatsapp", to, Json::Object());
  kit::WriteJSON(w, 200, answers::Status{"sent"});
}

}  // namespace vostrel::api::platform
