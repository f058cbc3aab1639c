/*
 * Builds plain-text mail and sends it over SMTP with libcurl. New chooses the sender: one that
 * refuses each message when host or from address is missing, or one that opens a fresh curl handle
 * per Send. During a transfer curl pulls the message through ReadCb and shows its commands to
 * DebugCb; the two share a Reader on Send's stack, which lets ReadCb hold the message back until
 * AUTH has gone out.
 */
#include "email/email.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>

namespace vostrel::email {

// Without line breaks a value cannot start a header of its own: "Hi\r\nBcc: x" becomes "HiBcc: x".
std::string SanitizeHeader(std::string_view v) {
  std::string o;
  o.reserve(v.size());
  for (char c : v)
    if (c != '\r' && c != '\n') o.push_back(c);
  return o;
}

std::string BuildMessage(std::string_view from, std::string_view to, std::string_view subject, std::string_view body) {
  std::string m;
  m += "From: " + SanitizeHeader(from) + "\r\n";
  m += "To: " + SanitizeHeader(to) + "\r\n";
  m += "Subject: " + SanitizeHeader(subject) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  // The empty line ends the headers; what follows is body.
  m += "\r\n";
  // SMTP lines end in CRLF, so "a\nb" goes out as "a\r\nb".
  for (char c : body) {
    if (c == '\n') m += "\r\n";
    else m.push_back(c);
  }
  return m;
}

bool IsLocalHost(std::string_view h) {
  if (h == "localhost") return true;
  std::string s(h);
  // Strips the brackets of an IPv6 literal, "[::1]" to "::1", since inet_pton does not accept
  // them.
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  // Only a literal loopback address counts: a name such as "127.example.com"
  // resolves wherever its owner wants.
  unsigned char b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b, kOne, 16) == 0;
  }
  return false;
}

namespace {
class Unconfigured : public Sender {
 public:
  Status Send(std::string_view, std::string_view, std::string_view) override {
    return Fail(Error(kNotConfigured.name, &kNotConfigured));
  }
};

// State of one transfer. Curl holds plain pointers to it, so it must live until the transfer is
// over.
struct Reader {
  std::string data;
  size_t pos = 0;
  bool need_auth = false;
  bool auth_sent = false;
  bool refused = false;
};
// Sees the commands curl sends, to know whether AUTH went out.
int DebugCb(CURL*, curl_infotype type, char* data, size_t size, void* ud) {
  auto* r = static_cast<Reader*>(ud);
  // The data has no terminating zero, hence the size check before the compare.
  if (type == CURLINFO_HEADER_OUT && size >= 5 && std::strncmp(data, "AUTH ", 5) == 0) r->auth_sent = true;
  return 0;
}
size_t ReadCb(char* buf, size_t size, size_t n, void* ud) {
  auto* r = static_cast<Reader*>(ud);
  // With credentials configured, a server that never let us authenticate gets no message.
  if (r->need_auth && !r->auth_sent) {
    r->refused = true;
    // Aborting makes curl_easy_perform fail; the refused flag lets Send tell this case from other
    // errors.
    return CURL_READFUNC_ABORT;
  }
  // Once everything has been handed over k is 0, which tells curl that the message is complete.
  size_t k = std::min(size * n, r->data.size() - r->pos);
  std::memcpy(buf, r->data.data() + r->pos, k);
  r->pos += k;
  return k;
}

class SMTPSender : public Sender {
 public:
  explicit SMTPSender(Config c) : c_(std::move(c)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    port_ = c_.port == 0 ? 587 : c_.port;
  }
  Status Send(std::string_view to, std::string_view subject, std::string_view body) override {
    // No recipient counts as success, with nothing sent.
    if (to.empty()) return Ok();
    CURL* h = curl_easy_init();
    if (!h) return Fail("smtp: client unavailable");
    // An IPv6 address needs brackets in a URL to set its colons apart from the port's: "::1"
    // becomes "[::1]".
    std::string host = c_.host.find(':') != std::string::npos && c_.host.front() != '[' ? "[" + c_.host + "]" : c_.host;
    // 465 speaks TLS from the first byte; every other port upgrades with STARTTLS.
    std::string url = (port_ == 465 ? "smtps://" : "smtp://") + host + ":" + std::to_string(port_);
    Reader rd{BuildMessage(c_.from, to, subject, body)};
    std::string from = "<" + SanitizeHeader(c_.from) + ">";
    std::string rcpt_s = "<" + SanitizeHeader(to) + ">";
    curl_slist* rcpt = curl_slist_append(nullptr, rcpt_s.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadCb);
    curl_easy_setopt(h, CURLOPT_READDATA, &rd);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(rd.data.size()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
    if (!c_.user.empty()) {
      curl_easy_setopt(h, CURLOPT_USERNAME, c_.user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, c_.pass.c_str());
      curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
      curl_easy_setopt(h, CURLOPT_SASL_IR, 1L);
      rd.need_auth = true;
      // Curl calls the debug callback only in verbose mode. Without the callback, auth_sent would
      // stay false and ReadCb would refuse each message.
      curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
      curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, DebugCb);
      curl_easy_setopt(h, CURLOPT_DEBUGDATA, &rd);
      // A password goes out only inside TLS, unless the server is this host.
      curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(IsLocalHost(c_.host) ? CURLUSESSL_TRY : CURLUSESSL_ALL));
    } else {
      // With no password to protect, TLS is used if offered and plain text accepted otherwise.
      curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    }
    char err[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    CURLcode rc = curl_easy_perform(h);
    // Curl does not copy the recipient list, so it may be freed only after the transfer.
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(h);
    // Checked before rc, because the abort also sets rc and would give a less telling message.
    if (rd.refused) return Fail("smtp: server doesn't support AUTH");
    if (rc != CURLE_OK) return Fail("smtp: " + std::string(err[0] ? err : curl_easy_strerror(rc)));
    return Ok();
  }

 private:
  Config c_;
  int port_;
};
}  // namespace

std::unique_ptr<Sender> New(const Config& c) {
  if (c.host.empty() || c.from.empty()) return std::make_unique<Unconfigured>();
  return std::make_unique<SMTPSender>(c);
}

}  // namespace vostrel::email
