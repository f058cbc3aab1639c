/*
 * Builds one HTTP answer and writes it to the connection. WriteHeader fixes the status and any
 * declared length, and Write collects body bytes in buf_ so that a short answer can go out whole
 * with a measured length. Commit sends the head once, choosing the framing, along with what is
 * buffered; later bytes go through SendBody, and Finish sends what remains when the handler is
 * done. Apart from file data and offloaded final answers, output passes through Send, and the
 * first error recorded by Failed is returned by later writes.
 */
#include "http/answer.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>

#include "http/date.h"
#include "http/mime.h"
#include "http/server_impl.h"
#include "http/status.h"

namespace vostrel::http {

using namespace std::string_view_literals;

namespace {

// The Date field's value, formatted once a second per thread.
void AppendDate(std::string& s) {
  // Being thread_local, the cached text needs no lock. Comparing with != also refreshes it when
  // the clock is set back.
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != last) {
    last = now;
    text = FormatHTTPDate(std::chrono::system_clock::from_time_t(now));
  }
  s += text;
}

std::optional<int64_t> ParseContentLength(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // Eighteen digits always fit in an int64_t, so the loop below needs no overflow check. Signs and
  // inner blanks are refused by the digit test.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

Result<size_t> BodyImpl::Read(char* buf, size_t n) { return c_->ReadBody(buf, n); }
std::optional<Result<size_t>> BodyImpl::SpliceTo(int fd, int64_t off, size_t n) { return c_->SpliceBody(fd, off, n); }

void ResponseImpl::WriteHeader(int code) {
  if (wrote_) return;
  if (code < 100 || code > 999) code = 500;
  // Interim answers go out at once with the current headers and leave wrote_ unset, so a final
  // status can still follow. 101 is treated as final.
  if (code >= 100 && code < 200 && code != 101) {
    std::string s;
    AppendStatusLine(s, code);
    AppendHeaders(s);
    s += "\r\n";
    (void)Send({s});  // a failed interim answer marks the writer failed: the final one reports it
    return;
  }
  wrote_ = true;
  code_ = code;
  // An unparsable length is dropped from the map so that it can't reach the wire; declared_ then
  // stays negative and Commit picks the framing.
  if (auto v = h_.Values("Content-Length"); !v.empty()) {
    if (auto n = ParseContentLength(v.front())) declared_ = *n;
    else h_.Del("Content-Length");
  }
}

Status ResponseImpl::Write(std::string_view d) {
  if (failed_) return Fail(err_);
  if (!wrote_) WriteHeader(200);
  if (!BodyAllowed()) return Fail("http: request method or response status code does not allow body");
  // A write that would pass the declared length is refused whole: with 10 declared and 8 written,
  // 3 more bytes fail and none of them is counted.
  if (declared_ >= 0 && written_ + static_cast<int64_t>(d.size()) > declared_)
    return Fail(vostrel::Error(kContentLength.name, &kContentLength));
  written_ += static_cast<int64_t>(d.size());
  // The first bytes, to guess a missing Content-Type: until the head is
  // sent they are in buf_, except for HEAD, which keeps no body.
  if (head_) {
    if (sniff_.size() < 512) sniff_.append(d.substr(0, 512 - sniff_.size()));
    return Ok();
  }
  if (!sent_) {
    buf_.append(d);
    // Up to and including 4096 bytes the head is held back, so Finish can still send a measured
    // length instead of chunks.
    if (buf_.size() > 4096) return Commit(false);
    return Ok();
  }
  // Once the head is out, small writes are gathered into larger ones; at 16384 bytes the buffered
  // bytes and d leave together, without copying d into buf_.
  if (buf_.size() + d.size() < 16384) {
    buf_.append(d);
    return Ok();
  }
  return SendBody(d);
}

Status ResponseImpl::Flush() {
  if (failed_) return Fail(err_);
  if (!wrote_) WriteHeader(200);
  if (!sent_) return Commit(false);
  return SendBody({});
}

bool ResponseImpl::CanSendFile() const { return c_.Plain(); }

Status ResponseImpl::SendFile(int fd, int64_t offset, int64_t len) {
  if (!c_.Plain() || head_ || len < 65536) return ResponseWriter::SendFile(fd, offset, len);
  if (failed_) return Fail(err_);
  if (!wrote_) WriteHeader(200);
  if (!BodyAllowed()) return Fail("http: request method or response status code does not allow body");
  if (declared_ >= 0 && written_ + len > declared_) return Fail(vostrel::Error(kContentLength.name, &kContentLength));
  // Commit would see no body bytes to guess the type from, so the start of the file is read here.
  // pread leaves the descriptor's position alone; if it fails, no type is guessed.
  if (!sent_ && sniff_.empty() && buf_.empty() && !h_.Has("Content-Type")) {
    std::string first(static_cast<size_t>(std::min<int64_t>(len, 512)), '\0');
    ssize_t n = ::pread(fd, first.data(), first.size(), offset);
    if (n > 0) sniff_.assign(first.data(), static_cast<size_t>(n));
  }
  c_.more_follows = true;
  // The lambda catches the early returns of VOSTREL_TRY, so more_follows is cleared on failure as
  // well.
  Status heads = [&]() -> Status {
    if (!sent_) VOSTREL_TRY(Commit(false));
    // Bytes buffered by earlier writes must go before the file. When chunked, the file then forms
    // a single chunk: 65536 bytes are announced as "10000", and the closing line break follows the
    // data.
    VOSTREL_TRY(SendBody({}));
    if (chunked_) VOSTREL_TRY(Send({ChunkHead(static_cast<size_t>(len))}));
    return Ok();
  }();
  c_.more_follows = false;
  VOSTREL_TRY(heads);
  written_ += len;
  auto st = c_.SendFileRaw(fd, offset, len);
  if (!st) return Failed(st.error());
  if (chunked_) VOSTREL_TRY(Send({"\r\n"}));
  return Ok();
}

void ResponseImpl::SetWriteDeadline(std::optional<Clock::time_point> t) {
  {
    std::lock_guard lk(c_.dl_mu);
    c_.write_deadline = t;
  }
  c_.RearmWriteTimer();
}

void ResponseImpl::SetReadDeadline(std::optional<Clock::time_point> t) {
  std::lock_guard lk(c_.dl_mu);
  c_.read_deadline = t;
}

bool ResponseImpl::MoveToWorker() {
  // A refusal changes nothing. Acceptance only sets deferred_, and is possible only while the
  // handler runs inline, the head is unsent and c_.pending is empty.
  if (!c_.inline_run || sent_ || !c_.pending.empty()) return false;
  deferred_ = true;
  return true;
}

// Replaces an unsent answer (a handler fault).
void ResponseImpl::Reset() {
  // sent_ and chunked_ are not touched: Commit sets them, so this may only be called before it has
  // run.
  h_.Clear();
  wrote_ = false;
  code_ = 0;
  declared_ = -1;
  written_ = 0;
  buf_.clear();
  sniff_.clear();
}

// Completes the answer once the handler returned.
Status ResponseImpl::Finish() {
  if (failed_) return Fail(err_);
  if (!wrote_) WriteHeader(200);
  // The whole body is still in buf_, so its length is known and head and body can leave together.
  if (!sent_) return Commit(true);
  VOSTREL_TRY(SendBody({}));
  if (chunked_) VOSTREL_TRY(Send({"0\r\n\r\n"}));
  // With the head gone and, say, 60 of 100 declared bytes written, the peer would take the next
  // answer for the missing 40, so the connection can't be reused.
  if (declared_ >= 0 && written_ < declared_ && BodyAllowed() && !head_) close_after_ = true;
  return Ok();
}

// own marks the fields that the caller writes itself or withholds; skipping them here keeps a
// field from appearing twice.
void ResponseImpl::AppendHeaders(std::string& s, unsigned own) {
  for (const auto& [k, vals] : h_) {
    if (own) {
      if ((own & kOwnLength) && EqualFold(k, "Content-Length")) continue;
      if ((own & kOwnConnection) && EqualFold(k, "Connection")) continue;
      if ((own & kOwnEncoding) && EqualFold(k, "Transfer-Encoding")) continue;
    }
    // A bad name drops the field altogether, while a bad value is only cleaned.
    if (!ValidHeaderName(k)) continue;
    for (const auto& v : vals) {
      s += k;
      s += ": "sv;
      AppendSanitized(s, v);
      s += "\r\n"sv;
    }
  }
}

void ResponseImpl::AppendSanitized(std::string& s, std::string_view v) {
  size_t at = s.size();
  s += v;
  // Most values hold neither: two fast scans find that out.
  if (!std::memchr(v.data(), '\r', v.size()) && !std::memchr(v.data(), '\n', v.size())) return;
  // Starts at the appended value so that line ends already in s survive. A line break inside a
  // value would begin a new header line; "a\r\nb" becomes "a" and "b" with two spaces between.
  for (size_t i = at; i < s.size(); ++i)
    if (s[i] == '\r' || s[i] == '\n') s[i] = ' ';
}

void ResponseImpl::AppendNumber(std::string& s, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so to_chars can't run out of room.
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, v);
  s.append(num, r.ptr);
}

void ResponseImpl::AppendStatusLine(std::string& s, int code) {
  s += "HTTP/1.1 "sv;
  AppendNumber(s, code);
  s += ' ';
  s += StatusText(code);
  s += "\r\n"sv;
}

// Writes the head. The framing fields (length, encoding, connection) and
// the date go straight into the head rather than through the header map:
// this runs for every answer.
Status ResponseImpl::Commit(bool final) {
  // Transfer-Encoding from the header map is never copied, because the framing is decided here.
  unsigned own = kOwnEncoding;
  int64_t length = -1;
  if (BodyAllowed()) {
    // With no declared length, a final answer is measured: 300 buffered bytes give
    // "Content-Length: 300". An unfinished one is chunked, or under HTTP/1.0, which has no chunks,
    // ended by closing the connection. A HEAD answer uses the count of bytes offered to Write, and
    // states no length if there were none.
    if (declared_ < 0) {
      if (final) {
        if (!head_ || written_ > 0) {
          declared_ = written_;
          length = written_;
          own |= kOwnLength;
        }
      } else if (!head_) {
        if (http10_) close_after_ = true;
        else chunked_ = true;
      }
    }
    if (!h_.Has("Content-Type")) {
      // sniff_ comes first because HEAD answers and SendFile leave their opening bytes there and
      // not in buf_.
      std::string_view sniff = sniff_;
      if (sniff.empty()) sniff = std::string_view(buf_).substr(0, 512);
      if (!sniff.empty()) h_.Set("Content-Type", DetectContentType(sniff));
    }
  } else {
    own |= kOwnLength;
  }
  if (!close_after_) {
    const auto& conn = h_.Values("Connection");
    if (!conn.empty() && EqualFold(conn.front(), "close")) close_after_ = true;
  }
  if (!keep_alive_ || c_.srv->shutting_down.load() || c_.broken.load()) close_after_ = true;
  // This must come after the last change to close_after_. Otherwise a Connection field from the
  // handler, such as one for an upgrade, passes through unchanged.
  if (close_after_ || http10_) own |= kOwnConnection;
  // The whole head (and a final body) in one allocation.
  size_t need = 160 + (final ? buf_.size() : 0);
  // The 4 covers the colon, space and line end of each field. A low estimate costs only a
  // reallocation.
  for (const auto& [k, vals] : h_)
    for (const auto& v : vals) need += k.size() + v.size() + 4;
  std::string s;
  s.reserve(need);
  AppendStatusLine(s, code_);
  AppendHeaders(s, own);
  if (length >= 0) {
    s += "Content-Length: "sv;
    AppendNumber(s, length);
    s += "\r\n"sv;
  }
  if (!h_.Has("Date")) {
    s += "Date: "sv;
    AppendDate(s);
    s += "\r\n"sv;
  }
  if (close_after_) s += "Connection: close\r\n"sv;
  else if (http10_) s += "Connection: keep-alive\r\n"sv;
  if (chunked_) s += "Transfer-Encoding: chunked\r\n"sv;
  s += "\r\n"sv;
  // Set before sending, so that a failed write can't lead to a second head.
  sent_ = true;
  std::string body = std::move(buf_);
  buf_.clear();
  if (chunked_ && !body.empty()) {
    std::string pre = ChunkHead(body.size());
    // These are four parts, the most that Send takes.
    return Send({s, pre, body, "\r\n"});
  }
  if (final) {
    // One buffer: the body of a final answer is small (it was buffered).
    s += body;
    // SendFinal takes over the string, and no outcome is looked at here: Ok means handed over, not
    // written.
    if (offload_) {
      c_.SendFinal(std::move(s));
      return Ok();
    }
    return Send({s});
  }
  return Send({s, body});
}

std::string ResponseImpl::ChunkHead(size_t n) {
  // 26 becomes "1a" plus the line end. A 64-bit size needs at most 16 hex digits, so the buffer
  // suffices.
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx\r\n", n);
  return hex;
}

// Sends the buffered body bytes and `extra` (framed as one chunk when chunked).
Status ResponseImpl::SendBody(std::string_view extra) {
  size_t total = buf_.size() + extra.size();
  // Beyond saving a write, this is needed for chunked answers: a chunk of size 0 would end the
  // body early.
  if (total == 0) return Ok();
  std::string pending = std::move(buf_);
  // A moved-from string has unspecified contents, so it is cleared before reuse.
  buf_.clear();
  if (!chunked_) return Send({pending, extra});
  std::string pre = ChunkHead(total);
  return Send({pre, pending, extra, "\r\n"});
}

Status ResponseImpl::Send(std::initializer_list<std::string_view> parts) {
  if (failed_) return Fail(err_);
  asio::const_buffer bufs[4];
  size_t n = 0;
  // Empty parts are skipped and take no slot. At most four others fit, and callers must keep to
  // that; the views must stay valid until WriteBuffers returns.
  for (auto p : parts)
    if (!p.empty() && n < std::size(bufs)) bufs[n++] = asio::const_buffer(p.data(), p.size());
  if (n == 0) return Ok();
  auto st = c_.WriteBuffers(Buffers(bufs, n));
  if (!st) return Failed(st.error());
  return Ok();
}

// Records the error for good, since part of the answer may already be on the wire, and returns it
// in a form callers can pass straight on.
std::unexpected<vostrel::Error> ResponseImpl::Failed(const vostrel::Error& e) {
  failed_ = true;
  err_ = e;
  return Fail(e);
}

}  // namespace vostrel::http
