/*
 * Builds requests and gives handlers their query, body, path values and cookies. Both ways of
 * making one meet in FromInit: the server passes a parsed head with a body read from the
 * connection, New a body held in memory. Read and SpliceTo share the count body_read_ and the
 * limit, so they may be mixed on one body, but only Read detects its end or an excess. The query
 * is parsed on first use and then kept.
 */
#include "http/request.h"

#include <cstring>

namespace vostrel::http {
namespace {

// Serves a body from memory. Ten bytes read four at a time give 4, 4, 2 and then 0, which is how a
// BodySource marks its end.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

}  // namespace

Result<Request> Request::FromInit(Init in) {
  Request r;
  r.method_ = std::move(in.method);
  r.target_ = std::move(in.target);
  r.proto_ = std::move(in.proto);
  r.major_ = in.major;
  r.minor_ = in.minor;
  r.header_ = std::move(in.header);
  r.remote_addr_ = std::move(in.remote_addr);
  r.tls_ = std::move(in.tls);
  r.content_length_ = in.content_length;
  r.body_ = std::move(in.body);
  r.ctx_ = std::move(in.ctx);
  // Needs the target and method already moved into r, as it reads them from there.
  VOSTREL_ASSIGN(r.target_parts_, ParseRequestTarget(r.target_, r.method_ == "CONNECT"));
  // The authority of an absolute-form target wins over the Host header.
  r.host_ = !r.target_parts_.host.empty() ? r.target_parts_.host : r.header_.Get("Host");
  // Marking the body done here keeps Read and SpliceTo away from a null body_.
  if (!r.body_ || r.content_length_ == 0) r.body_done_ = true;
  return r;
}

Result<Request> Request::New(std::string_view method, std::string_view target, std::string body) {
  Init in;
  in.method = std::string(method);
  in.target = std::string(target);
  in.remote_addr = "192.0.2.1:1234";
  // The size must be taken before the body is moved away on the next line.
  in.content_length = static_cast<int64_t>(body.size());
  if (!body.empty()) in.body = std::make_shared<StringBody>(std::move(body));
  auto r = FromInit(std::move(in));
  if (r && r->host_.empty()) r->host_ = "example.com";
  // Makes the header agree with Host(), whether the name came from the target or is the default.
  if (r) r->header_.Set("Host", r->host_);
  return r;
}

// The first call fills query_ even though the method is const, so it must not race with another.
// Malformed pairs are dropped without notice, since no err is passed.
const QueryValues& Request::QueryParams() const {
  if (!query_) query_ = ParseQuery(target_parts_.raw_query);
  return *query_;
}

// An absent parameter and an empty one both give ""; HasQuery tells them apart.
std::string Request::Query(std::string_view name) const {
  const auto& q = QueryParams();
  auto it = q.find(std::string(name));
  if (it == q.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Request::HasQuery(std::string_view name) const { return QueryParams().count(std::string(name)) > 0; }

// A result of 0 means the end of the body only when n was not 0. With a limit of 10, 8 bytes read
// and n = 100, left is 2 and want is 3: two bytes reach the limit exactly, a third fails with 413.
Result<size_t> Request::Read(char* buf, size_t n) {
  if (body_done_ || n == 0) return size_t{0};
  if (body_too_large_) return Fail(vostrel::Error(kBodyTooLarge.name, &kBodyTooLarge).set_status(413));
  size_t want = n;
  if (body_limit_ >= 0) {
    int64_t left = body_limit_ - body_read_;
    // Read one byte past the limit to tell "exactly at the limit" from "over".
    want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left + 1));
  }
  auto got = body_->Read(buf, want);
  if (!got) return got;
  if (*got == 0) {
    body_done_ = true;
    return size_t{0};
  }
  body_read_ += static_cast<int64_t>(*got);
  if (body_limit_ >= 0 && body_read_ > body_limit_) {
    // The flag is kept, so later reads fail at once without touching the transport.
    body_too_large_ = true;
    return Fail(vostrel::Error(kBodyTooLarge.name, &kBodyTooLarge).set_status(413));
  }
  return got;
}

std::optional<Result<size_t>> Request::SpliceTo(int fd, int64_t off, size_t n) {
  if (body_done_ || body_too_large_ || n == 0 || !body_) return std::nullopt;
  if (body_limit_ >= 0) {
    // Never past the limit: the read that finds it over is Read's.
    int64_t left = body_limit_ - body_read_;
    // At the limit the caller is sent to Read, whose one extra byte shows whether the body ends
    // there.
    if (left <= 0) return std::nullopt;
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left));
  }
  auto got = body_->SpliceTo(fd, off, n);
  // Two layers are tested: whether a splice took place at all, and whether it succeeded. Only then
  // do the bytes count.
  if (got && *got) body_read_ += static_cast<int64_t>(**got);
  return got;
}

// Gathers until Read returns 0. A failure, the body limit included, discards what was gathered so
// far.
Result<std::string> Request::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    VOSTREL_ASSIGN(size_t n, Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_)
    if (k == name) return v;
  return {};
}

// Replaces a value of the same name, so names stay unique and PathValue may stop at the first
// match.
void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  path_values_.emplace_back(std::string(name), std::move(value));
}

// When several cookies share the name, the first that ReadCookies returns is taken.
std::optional<http::Cookie> Request::Cookie(std::string_view name) const {
  auto v = ReadCookies(header_, name);
  if (v.empty()) return std::nullopt;
  return v.front();
}

std::vector<http::Cookie> Request::Cookies() const { return ReadCookies(header_); }

}  // namespace vostrel::http
