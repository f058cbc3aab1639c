#include "comms/comms.h"

#include "store/store.h"

namespace vostrel::comms {

std::optional<Uuid> PgUuid(const Uuid& id) {
  if (id.IsZero()) return std::nullopt;
  return id;
}

std::string CutBody(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // Back off continuation bytes so the cut never splits a character: the
  // database refuses text that is not valid UTF-8, which would lose the row.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string MaskTokens(std::string_view text) {
  constexpr std::string_view kKey = "token=";
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (;;) {
    size_t k = text.find(kKey, at);
    if (k == std::string_view::npos) break;
    size_t v = k + kKey.size();
    out.append(text.substr(at, v - at));
    at = v;
    // Only a query parameter of that name, not "xtoken=" or prose.
    if (k == 0 || (text[k - 1] != '?' && text[k - 1] != '&')) continue;
    size_t end = text.find_first_of(" \t\r\n&#\"'<>", v);
    if (end == std::string_view::npos) end = text.size();
    if (end > v) out.append("****");
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

void Recorder::Record(const Context& ctx, const Entry& e) const {
  if (!store_) return;
  store::InsertCommsLogParams p;
  p.channel = e.channel;
  p.recipient = e.recipient;
  p.subject = MaskTokens(e.subject);
  p.body = CutBody(MaskTokens(e.body));
  p.purpose = e.purpose;
  p.tenant_id = PgUuid(e.tenant_id);
  p.user_id = PgUuid(e.user_id);
  p.status = e.status.empty() ? "sent" : e.status;
  p.error = e.error;
  p.provider = e.provider;
  (void)store_->queries.InsertCommsLog(ctx, p);  // the message went (or failed) already; its log row is a record only
}

namespace {
class LoggingSender : public email::Sender {
 public:
  LoggingSender(std::shared_ptr<email::Sender> inner, const Recorder* rec, std::string provider)
      : inner_(std::move(inner)), rec_(rec), provider_(std::move(provider)) {}
  Status Send(std::string_view to, std::string_view subject, std::string_view body) override {
    auto st = inner_->Send(to, subject, body);
    Entry e;
    e.channel = "email";
    e.recipient = std::string(to);
    e.subject = std::string(subject);
    e.body = std::string(body);
    e.status = st ? "sent" : "failed";
    if (!st) e.error = st.error().message();
    e.provider = provider_;
    // A fresh context: a request that has gone away still leaves its row.
    rec_->Record(Context::Background(), e);
    return st;
  }

 private:
  std::shared_ptr<email::Sender> inner_;
  const Recorder* rec_;
  std::string provider_;
};
}  // namespace

std::shared_ptr<email::Sender> WrapEmail(std::shared_ptr<email::Sender> inner, const Recorder* rec,
                                         std::string provider) {
  if (!rec) return inner;
  return std::make_shared<LoggingSender>(std::move(inner), rec, std::move(provider));
}

}  // namespace vostrel::comms
