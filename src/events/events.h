#pragma once
// Tenant events: the event row and one delivery per subscribed webhook are
// written in one tenant transaction; after the commit the worker's delivery
// loop is woken over Redis. Callers treat Emit as best effort.
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "store/store.h"
#include "wire/json.h"

namespace vostrel::redis {
class Client;
}

namespace vostrel::events {

// The wake-up signal of the delivery loop; its message carries no data.
inline constexpr std::string_view kDeliverChannel = "vostrel:webhooks:deliver";

class Emitter {
 public:
  Emitter() = default;
  // rdb may be null: events are then recorded and delivered at the next poll.
  Emitter(store::Store st, std::shared_ptr<redis::Client> rdb) : store_(std::move(st)), rdb_(std::move(rdb)) {}

  // payload: any value with a JSON form (records, wire::Json, maps, ...).
  template <class T>
  Status Emit(const Context& ctx, Uuid tenant, std::string_view type, const T& payload) const {
    return EmitJSON(ctx, tenant, type, wire::Marshal(payload));
  }
  // No payload: stored as the JSON value null.
  Status Emit(const Context& ctx, Uuid tenant, std::string_view type) const {
    return EmitJSON(ctx, tenant, type, "null");
  }
  // payload as JSON text; text that is not one JSON value is refused with
  // "events: marshal: ..." before anything is written.
  Status EmitJSON(const Context& ctx, Uuid tenant, std::string_view type, std::string_view payload) const;

 private:
  store::Store store_;
  std::shared_ptr<redis::Client> rdb_;
};

inline Emitter New(store::Store st, std::shared_ptr<redis::Client> rdb) {
  return Emitter(std::move(st), std::move(rdb));
}

// Whether a subscription with this event list wants the type: an empty list
// wants every type, otherwise an entry equal to the whole type (case counts).
bool Wants(const std::vector<std::string>& subscribed, std::string_view type);

}  // namespace vostrel::events
