#pragma once
// The communications log: one comms_log row per message the platform sends
// (mail, WhatsApp, in-app notices), and a mail sender that records each mail.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/uuid.h"
#include "email/email.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::comms {

struct Entry {
  std::string channel{};    // "email", "whatsapp" or "notification"
  std::string recipient{};  // address, phone number or audience
  std::string subject{};
  std::string body{};  // stored cut to 2000 bytes, link tokens masked
  std::string purpose{};
  Uuid tenant_id{};      // zero: NULL
  Uuid user_id{};        // zero: NULL
  std::string status{};  // "sent" (also when empty) or "failed"
  std::string error{};
  std::string provider{};
};

inline constexpr size_t kMaxBodyBytes = 2000;

class Recorder {
 public:
  explicit Recorder(const store::Store* store) : store_(store) {}
  // Writes one row on the pool; a failure is dropped.
  void Record(const Context& ctx, const Entry& e) const;

 private:
  const store::Store* store_;
};

inline Recorder New(const store::Store* store) { return Recorder(store); }

// inner itself without a recorder, else a sender that records every mail
// (status "sent" or "failed" with the error) and returns inner's result.
std::shared_ptr<email::Sender> WrapEmail(std::shared_ptr<email::Sender> inner, const Recorder* rec,
                                         std::string provider);

// The text with the value of every "token" query parameter in its links
// replaced by "****": the log keeps which link went out, never a live
// verification or reset token (those are stored only as hashes).
std::string MaskTokens(std::string_view text);

// The zero UUID as NULL.
std::optional<Uuid> PgUuid(const Uuid& id);
// At most max bytes of s, ending on a whole UTF-8 character.
std::string CutBody(const std::string& s, size_t max = kMaxBodyBytes);

}  // namespace vostrel::comms
