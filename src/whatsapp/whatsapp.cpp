/*
 * Sends a text message as a form-encoded POST to a gateway, or quietly does nothing when there is
 * no API key. Both factories pick the class by whether the trimmed key is blank, so callers hold a
 * plain Sender and ask Configured() which kind they have. The two gateway variants share one
 * request path and differ in which addresses their client refuses.
 */
#include "whatsapp/whatsapp.h"

#include <cctype>

#include "base/strings.h"
#include "safehttp/safehttp.h"

namespace vostrel::whatsapp {
namespace {
// "a b&" becomes "a+b%26". The unsigned char keeps bytes from 0x80 up non-negative, which isalnum
// and the kH index need.
std::string FormEscape(std::string_view s) {
  static constexpr char kH[] = "0123456789ABCDEF";
  std::string o;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') o.push_back(static_cast<char>(c));
    else if (c == ' ') o.push_back('+');
    else {
      o.push_back('%');
      o.push_back(kH[c >> 4]);
      o.push_back(kH[c & 15]);
    }
  }
  return o;
}

class Noop : public Sender {
 public:
  bool Configured() const override { return false; }
  // Success here does not mean that anything was sent.
  Status Send(const Context&, std::string_view, std::string_view) override { return Ok(); }
};

class Gateway : public Sender {
 public:
  Gateway(Config c, std::unique_ptr<httpc::Client> client) : c_(std::move(c)), client_(std::move(client)) {
    if (c_.base_url.empty()) c_.base_url = kDefaultBaseURL;
    // The path added in Send begins with a slash, so the base must not end in one.
    c_.base_url.resize(TrimSlashes(c_.base_url).size());
  }
  bool Configured() const override { return true; }
  Status Send(const Context& ctx, std::string_view to, std::string_view message) override {
    if (std::string(TrimSpace(to)).empty()) return Fail("whatsapp: empty recipient");
    httpc::Request req;
    req.method = "POST";
    req.url = c_.base_url + "/api/v1/message/send";
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = "apikey=" + FormEscape(c_.api_key);
    if (!c_.device_id.empty()) req.body += "&from=" + FormEscape(c_.device_id);
    req.body += "&message=" + FormEscape(message) + "&to=" + FormEscape(to);
    auto r = client_->Do(ctx, req);
    if (!r) return Fail(r.error().wrap("whatsapp: send"));
    // Redirects that reach this point count as failures too.
    if (r->status < 200 || r->status > 299) return Fail("whatsapp: gateway returned " + std::to_string(r->status));
    return Ok();
  }

 private:
  Config c_;
  std::unique_ptr<httpc::Client> client_;
};
}  // namespace

std::unique_ptr<Sender> New(const Config& c) {
  if (std::string(TrimSpace(c.api_key)).empty()) return std::make_unique<Noop>();
  return std::make_unique<Gateway>(c, safehttp::NewClient(std::chrono::seconds(30)));
}

std::unique_ptr<Sender> NewForTest(const Config& c, bool allow_loopback) {
  if (std::string(TrimSpace(c.api_key)).empty()) return std::make_unique<Noop>();
  auto blocked = [allow_loopback](std::string_view ip) {
    if (allow_loopback && (ip == "127.0.0.1" || ip == "::1")) return false;
    return safehttp::IsBlockedIP(ip);
  };
  return std::make_unique<Gateway>(c, safehttp::NewClientWith(std::chrono::seconds(30), blocked));
}
}  // namespace vostrel::whatsapp
